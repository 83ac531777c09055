// Mapping a model onto a device and running it: the runtime side of the hardware
// backend, the sequences and their run (mapped_run.cpp routes the outputs between
// them), and the stacking of the per-sample outputs.

#include <velmo/model.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <velmo/device.h>
#include <velmo/hw.h>
#include <velmo/layers.h>
#include <velmo/map_constraints.h>
#include <velmo/mapped_run.h>
#include <velmo/mapping_status.h>
#include <velmo/program_memory.h>
#include <velmo/sequence.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "host_memory.h"

namespace velmo {

// Until the backend core is linked in, mapping fails plainly.
namespace rt {
__attribute__((weak)) std::unique_ptr<Backend> make_hardware_backend() {
  throw std::runtime_error("hardware backend not linked");
}
__attribute__((weak)) std::shared_ptr<MapConstraints> make_default_map_constraints(std::shared_ptr<Device>) {
  throw std::runtime_error("hardware backend not linked");
}
}  // namespace rt

namespace {

using Samples = std::vector<std::shared_ptr<const Tensor>>;

using LayerList = std::vector<std::shared_ptr<Layer>>;
using SequenceList = std::vector<std::shared_ptr<Sequence>>;

bool is_input_data(Layer const& layer) { return layer.params()->layer_type() == LayerType::InputData; }

// The layers from `first` on that no sequence holds, in model order.
LayerList left_to_host(LayerList::const_iterator first, LayerList::const_iterator last,
                       SequenceList const& sequences) {
  std::unordered_set<Layer const*> placed;
  for (auto const& sequence : sequences) {
    for (auto const& layer : layers_of(*sequence)) placed.insert(layer.get());
  }
  LayerList left;
  std::copy_if(first, last, std::back_inserter(left),
               [&placed](auto const& layer) { return placed.count(layer.get()) == 0; });
  return left;
}

// A layer whose output no tensor can hold (more than Shape::max_size elements) is refused
// before anything is mapped, copied or allocated for the model: what computes it would
// allocate its output first.
void refuse_oversized_outputs(LayerList const& layers) {
  for (auto const& layer : layers) {
    const std::string refusal = static_cast<LayerImpl const&>(*layer).output_size_refusal();
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
}

// Forgets the mappings a failed attempt may have left on the layers.
void unmap(LayerList const& layers) {
  for (auto const& layer : layers) {
    if (auto* impl = dynamic_cast<LayerImpl*>(layer.get())) impl->set_mapping(nullptr);
  }
}

// The first sequence whose program the device could not hold, with its refusal (the
// one programming the device makes, from the sizes the program was written with); none
// when all fit.
struct ProgramRefusal {
  size_t index;
  std::string message;
};
std::optional<ProgramRefusal> first_oversized_program(SequenceList const& sequences) {
  for (size_t i = 0; i < sequences.size(); ++i) {
    if (sequences[i]->program().size == 0) continue;
    if (auto refusal = device_memory_refusal(sequences[i]->program_sizes())) {
      return ProgramRefusal{i, std::move(*refusal)};
    }
  }
  return std::nullopt;
}

// A refusal of the library (std::runtime_error or std::logic_error), as opposed to a
// Python exception raised in a caller's constraints hook or a failed allocation.
bool is_refusal(std::exception const& thrown) {
  return dynamic_cast<std::runtime_error const*>(&thrown) != nullptr ||
         dynamic_cast<std::logic_error const*>(&thrown) != nullptr;
}

// `subset` in the order of `layers`.
LayerList in_model_order(LayerList const& layers, LayerList const& subset) {
  std::unordered_set<Layer const*> wanted;
  for (auto const& layer : subset) wanted.insert(layer.get());
  LayerList ordered;
  std::copy_if(layers.begin(), layers.end(), std::back_inserter(ordered),
               [&wanted](auto const& layer) { return wanted.count(layer.get()) != 0; });
  return ordered;
}

// A refusal in the hardware backend's form, naming the layer at fault.
std::string mapping_error(Layer const& layer, std::string const& cause) {
  return "Error when mapping layer '" + layer.get_name() + "': " + cause;
}

// Where a sequence whose program the device cannot hold stops fitting: its layers in
// model order, the first of them whose program, holding it and the sequence's layers
// before it, exceeds the device memory, with that program's refusal; and how many
// leading layers the chip holds in programs that fit (0 when no shorter run maps).
struct OversizedCut {
  std::shared_ptr<Layer> layer;
  std::string refusal;
  size_t fitting;
};

// Maps `layers` on their own into `sequences`: whether the backend took them all. A
// refusal, as a status or thrown, is a false answer; other exceptions go through.
bool map_alone(Backend& backend, std::shared_ptr<MapConstraints> const& constraints, LayerList layers,
               SequenceList* sequences) {
  try {
    return backend.map(&layers, sequences, constraints).ok() && layers.empty();
  } catch (std::exception const& thrown) {
    if (!is_refusal(thrown)) throw;
    return false;
  }
}

// Maps each leading run of `layers` (the sequence's, in model order) on its own until a
// program does not fit. A run the backend refuses, or that throws a refusal, is passed
// over: its program size is unknown. `whole_refusal` is the sequence's own, the answer
// when every shorter run fits or is refused. The trial sequences go at once; a pass
// clears only the mappings still its own.
OversizedCut cut_oversized(Backend& backend, std::shared_ptr<MapConstraints> const& constraints,
                           LayerList const& layers, std::string const& whole_refusal) {
  size_t fitting = 0;
  for (size_t count = 1; count < layers.size(); ++count) {
    SequenceList trial;
    if (!map_alone(backend, constraints, LayerList(layers.begin(), layers.begin() + std::ptrdiff_t(count)), &trial)) {
      continue;
    }
    if (auto oversized = first_oversized_program(trial)) {
      return {layers[count - 1], std::move(oversized->message), fitting};
    }
    fitting = count;
  }
  return {layers.back(), whole_refusal, fitting};
}

Samples split_samples(Dense const& inputs) {
  auto parts = Dense::split(inputs);
  return Samples(parts.begin(), parts.end());
}

// The per-sample outputs as one (n, ...) tensor.
std::shared_ptr<Tensor> stack(Samples const& outputs) {
  if (outputs.empty()) throw std::runtime_error("Model: no output to return");
  auto first = Tensor::ensure_dense(outputs.front());
  const Shape sample_shape = first->dimensions();
  if (sample_shape.ndims() >= Shape::max_dims) throw std::runtime_error("Model: the outputs have too many dimensions");
  std::vector<uint32_t> extents{uint32_t(outputs.size())};
  for (uint32_t d : sample_shape.extents()) extents.push_back(d);
  std::shared_ptr<Dense> stacked = Dense::unfilled(first->type(), Shape(extents));
  uint8_t* dst = stacked->buffer().data();
  for (auto const& output : outputs) {
    auto dense = Tensor::ensure_dense(output);
    if (!dense || dense->type() != first->type() || dense->dimensions() != sample_shape) {
      throw std::runtime_error("Model: the sample outputs differ in type or shape");
    }
    std::shared_ptr<const Dense> rows = dense;
    if (dense->layout() != Dense::Layout::RowMajor) rows = dense->relayout(Dense::Layout::RowMajor);
    std::memcpy(dst, rows->buffer().data(), rows->size_bytes());
    dst += rows->size_bytes();
  }
  return stacked;
}

// The model's output made by `gather`: "Model: the host cannot allocate <n> bytes to
// gather its output", n the size of the request that failed.
template <class Gather>
std::shared_ptr<Tensor> gathered(Gather&& gather) {
  return host_memory::within("Model", std::nullopt, "to gather its output", gather);
}

std::shared_ptr<Tensor> to_float32(std::shared_ptr<Tensor> const& result) {
  auto dense = Tensor::ensure_dense(result);
  if (dense->type() == TensorType::float32) return result;
  auto const source = dense->layout() == Dense::Layout::RowMajor ? std::shared_ptr<const Dense>(dense)
                                                                 : std::shared_ptr<const Dense>(dense->relayout(Dense::Layout::RowMajor));
  std::shared_ptr<Dense> out = Dense::create(TensorType::float32, source->dimensions());
  float* values = out->data<float>();
  for (size_t i = 0; i < out->size(); ++i) {
    switch (source->type()) {
      case TensorType::int32: values[i] = float(source->at_index<int32_t>(i)); break;
      case TensorType::int16: values[i] = float(source->at_index<int16_t>(i)); break;
      case TensorType::uint8:
      case TensorType::uint4:
      case TensorType::uint2: values[i] = float(source->at_index<uint8_t>(i)); break;
      default: values[i] = float(source->at_index<int8_t>(i)); break;
    }
  }
  return out;
}

}  // namespace

void Model::drop_mapping() {
  // Called whenever a layer comes or goes: the host's plan goes too.
  host_run_.reset();
  mapped_run_.reset();
  sequences_.clear();
  device_.reset();
}

void Model::map(std::shared_ptr<Device> device, bool hw_only, std::shared_ptr<MapConstraints> constraints) {
  // A model mapped without constraints (the HRC probe does so) gets the device's
  // defaults: the backend refuses empty constraints.
  if (!constraints) constraints = rt::make_default_map_constraints(std::move(device));
  auto backend = rt::make_hardware_backend();
  map_with(*backend, std::move(constraints), hw_only);
}

void Model::map_with(Backend& backend, std::shared_ptr<MapConstraints> constraints, bool hw_only) {
  if (!constraints) throw std::invalid_argument("Model: no map constraints given");
  refuse_oversized_outputs(layers_);
  // Variables are set without a shape check; weights of the wrong shape must never be
  // formatted into a program, whatever backend maps them.
  for (auto const& layer : layers_) static_cast<LayerImpl const&>(*layer).check_variables();
  // The programs about to be written hold the values set until now.
  for (auto const& layer : layers_) layer->variables()->forget_assigned();
  // A pass clears its layers' mappings when it goes: an old pass released after mapping
  // again would wipe the new mappings.
  drop_mapping();

  auto const first_mapped =
      std::find_if(layers_.cbegin(), layers_.cend(), [](auto const& layer) { return !is_input_data(*layer); });
  LayerList rest(first_mapped, layers_.cend());
  SequenceList sequences;
  MappingStatus status;
  if (!rest.empty()) {
    try {
      status = backend.map(&rest, &sequences, constraints);
    } catch (std::exception const& thrown) {
      // Without hw_only what the library throws (a std::runtime_error or
      // std::logic_error) is a refusal, as a failed status is: the sequences completed
      // before it stay, and every other layer goes to the host, holding no mapping from
      // the failed attempt. Anything else, such as a Python exception raised in a
      // caller's constraints hook (an interrupt among them) or a failed allocation, is
      // no refusal and goes through, the model left unmapped.
      if (hw_only || !is_refusal(thrown)) {
        sequences.clear();
        unmap(layers_);
        throw;
      }
      rest = left_to_host(first_mapped, layers_.cend(), sequences);
      unmap(rest);
    }
  }

  // A refused map leaves no layer mapped.
  auto refuse = [&](std::string const& message) {
    sequences.clear();
    unmap(layers_);
    throw std::runtime_error(message);
  };
  if (!status.ok()) {
    if (hw_only) refuse(status.message);
    unmap(rest);
  }
  if (!rest.empty()) {
    if (hw_only) refuse("Model: the backend left layers unmapped");
    sequences.push_back(std::make_shared<SoftwareSequence>(std::move(rest)));
  }
  // Without hw_only a hardware sequence the device cannot take goes to the host, with
  // every sequence after it, but for the sequences in `kept` that replace it.
  auto to_host_from = [&](size_t index, SequenceList kept = {}) {
    sequences.erase(sequences.begin() + std::ptrdiff_t(index), sequences.end());
    sequences.insert(sequences.end(), kept.begin(), kept.end());
    rest = left_to_host(first_mapped, layers_.cend(), sequences);
    unmap(rest);
    sequences.push_back(std::make_shared<SoftwareSequence>(std::move(rest)));
  };
  // Only a chip runs the sequences; elsewhere the whole model runs on the host.
  std::shared_ptr<Device> device = constraints->device();
  std::shared_ptr<const MappedRun> run;
  if (device->hardware() != nullptr) {
    // A program larger than the chip's memory is refused here rather than when it is
    // first run.
    if (auto const oversized = first_oversized_program(sequences)) {
      try {
        const LayerList held = in_model_order(layers_, layers_of(*sequences[oversized->index]));
        // Its passes go before the trials map its layers again.
        sequences.resize(oversized->index);
        OversizedCut cut = cut_oversized(backend, constraints, held, oversized->message);
        if (hw_only) refuse(mapping_error(*cut.layer, cut.refusal));
        // The layers before the one that does not fit stay on the chip, when they map
        // again as they did in the trial.
        const LayerList fitting(held.begin(), held.begin() + std::ptrdiff_t(cut.fitting));
        SequenceList kept;
        if (!fitting.empty() && (!map_alone(backend, constraints, fitting, &kept) || first_oversized_program(kept))) {
          kept.clear();
        }
        to_host_from(oversized->index, std::move(kept));
      } catch (...) {
        sequences.clear();
        unmap(layers_);
        throw;
      }
    }
    try {
      run = std::make_shared<MappedRun>(MappedRun::of_sequences(layers_, sequences));
    } catch (UnfedSequenceError const& unfed) {
      if (hw_only) {
        sequences.clear();
        unmap(layers_);
        throw;
      }
      // Nor can a hardware sequence the run cannot feed.
      to_host_from(unfed.index);
      run = std::make_shared<MappedRun>(MappedRun::of_sequences(layers_, sequences));
    }
  }
  mapped_run_ = std::move(run);
  sequences_ = std::move(sequences);
  device_ = std::move(device);
}

std::shared_ptr<Tensor> Model::forward(std::shared_ptr<Dense> inputs, uint32_t batch) {
  return run(inputs, nullptr, batch);
}

std::shared_ptr<Tensor> Model::predict(std::shared_ptr<Dense> inputs, uint32_t batch) {
  const std::shared_ptr<Tensor> output = run(inputs, nullptr, batch);
  return gathered([&] { return to_float32(output); });
}

std::shared_ptr<Tensor> Model::fit(std::shared_ptr<Dense> inputs, std::vector<int32_t> labels, uint32_t batch) {
  return run(inputs, &labels, batch);
}

std::shared_ptr<Tensor> Model::run(std::shared_ptr<Dense> const& inputs, std::vector<int32_t> const* labels,
                                   uint32_t batch) {
  if (!inputs) throw std::invalid_argument("Model: no inputs given");
  if (layers_.empty()) throw std::runtime_error("Model: the model has no layer");
  refuse_oversized_outputs(layers_);
  auto const* chip = device_ ? device_->hardware() : nullptr;
  // Not mapped, or mapped on a device without a chip: everything on the host.
  std::shared_ptr<const MappedRun> steps = mapped_run_;
  if (chip == nullptr || !mapped_run_) {
    if (!host_run_) host_run_ = std::make_shared<MappedRun>(MappedRun::on_host(layers_));
    steps = host_run_;
  }
  // A run of layers that each take a whole batch needs neither the split into samples
  // nor the gathering of their outputs.
  if (labels == nullptr && steps->runs_batches() && inputs->dimensions().ndims() >= 2 &&
      inputs->dimensions()[0] >= 1) {
    std::shared_ptr<const Dense> output = steps->run_batch(inputs);
    return std::const_pointer_cast<Dense>(output);
  }
  Samples samples = host_memory::within("Model", inputs->size_bytes(), "to split its input into samples",
                                        [&] { return split_samples(*inputs); });
  const size_t n = samples.size();
  if (labels && labels->size() > 1 && labels->size() != n) {
    throw std::invalid_argument("Model: " + std::to_string(labels->size()) + " labels for " + std::to_string(n) +
                                " samples; expected 0, 1 or one per sample");
  }

  Samples outputs = steps->run(std::move(samples), labels, batch);
  return gathered([&] { return stack(outputs); });
}

}  // namespace velmo
