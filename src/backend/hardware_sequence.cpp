#include <velmo/hardware_sequence.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include <velmo/hardware_device.h>
#include <velmo/ip_version_backend.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/tensor.h>

namespace velmo {

namespace {

bool is_dequantizer(Layer const& layer) {
  auto params = layer.params();
  return params && params->layer_type() == LayerType::Dequantizer;
}

bool holds_same_bytes(Bytes const& current, std::vector<uint8_t> const& program) {
  if (current.data == nullptr || current.size != program.size()) return false;
  return current.size == 0 || std::memcmp(current.data, program.data(), current.size) == 0;
}

// For each chip, the sequence whose run on it last succeeded and the program pointer the
// chip held after that run. While both still hold, nothing ran or programmed the chip
// since, and its learning memory is that sequence's own: sequences with equal bytes
// share a program but never a learning memory. An entry goes when the chip is about to
// be touched and when its sequence is destroyed, so a later sequence at the same address
// is never taken for it. The engine runs on one thread: no lock.
class LastRuns {
 public:
  bool ran_last(HardwareDevice const& chip, HardwareSequence const& sequence) const {
    auto found = runs_.find(&chip);
    return found != runs_.end() && found->second.sequence == &sequence &&
           found->second.program == chip.program().data;
  }
  void record(HardwareDevice const& chip, HardwareSequence const& sequence) {
    runs_[&chip] = {&sequence, chip.program().data};
  }
  void forget(HardwareDevice const& chip) {
    runs_.erase(&chip);
  }
  void forget(HardwareDevice const& chip, HardwareSequence const& sequence) {
    auto found = runs_.find(&chip);
    if (found != runs_.end() && found->second.sequence == &sequence) runs_.erase(found);
  }

 private:
  struct Run {
    HardwareSequence const* sequence;
    const uint8_t* program;
  };
  std::map<HardwareDevice const*, Run> runs_;
};

// Never destroyed: sequences may still be released while static objects go.
LastRuns& last_runs() {
  static LastRuns* runs = new LastRuns;
  return *runs;
}

}  // namespace

HardwareSequence::HardwareSequence(std::shared_ptr<Device> device, HardwareConstraints const& constraints,
                                   LayerList const& layers, PassList const& passes, std::vector<uint8_t> program,
                                   ProgramSizes sizes)
    : device_(std::move(device)),
      constraints_(constraints),
      layers_(layers),
      passes_(passes),
      program_(std::move(program)),
      program_sizes_(std::move(sizes)) {
  // The builder records the learning layers in this order, the last one's records
  // replacing any earlier ones.
  for (auto const& layer : layers_) {
    if (layer && layer->can_learn()) learning_layer_ = layer;
  }
}

HardwareSequence::~HardwareSequence() {
  // The chip keeps a pointer into program_: it must not run freed bytes. An empty
  // program never was uploaded, and the chip of a device that runs another program is
  // left alone.
  if (!device_) return;
  try {
    HardwareDevice* hw = device_->hardware();
    if (hw != nullptr) last_runs().forget(*hw, *this);
    if (program_.empty()) return;
    if (hw != nullptr && hw->program().data == program_.data()) hw->unprogram();
  } catch (...) {
    // A destructor cannot report; the chip's own errors surface on its next use.
  }
}

BackendType HardwareSequence::backend() const { return BackendType::Hardware; }

Sequence::ProgramParts HardwareSequence::program_parts() const {
  if (program_.size() < 4) throw std::runtime_error("Invalid program");
  uint32_t prefix = 0;
  for (int i = 3; i >= 0; --i) prefix = prefix << 8 | program_[size_t(i)];
  const uint64_t info_size = 4 + uint64_t(prefix);
  if (info_size > program_.size()) throw std::runtime_error("Invalid program");
  ProgramParts parts;
  parts.program_info = {program_.data(), size_t(info_size)};
  parts.program_data = {program_.data() + info_size, program_.size() - size_t(info_size)};
  return parts;
}

std::string HardwareSequence::name() const {
  std::string name = "HW/";
  if (layers_.empty()) return name;
  name += layers_.front()->get_name();
  if (layers_.size() > 1) name += "-" + layers_.back()->get_name();
  return name;
}

std::vector<std::shared_ptr<const Tensor>> HardwareSequence::forward_samples(
    std::vector<std::shared_ptr<const Tensor>> const& inputs, std::vector<int> const* labels) {
  HardwareDevice* hw = device_ ? device_->hardware() : nullptr;
  if (hw == nullptr) throw std::runtime_error("An actual hardware device is required.");
  const bool learn = labels != nullptr;
  // A chip must not learn what could not be read back.
  if (learn) learning_layer_on_one_np();

  // Until this run has succeeded no sequence knows what the chip's learning memory holds.
  const bool ran_last = last_runs().ran_last(*hw, *this);
  last_runs().forget(*hw);
  load_onto(*hw, ran_last);
  hw->prepare_run(inputs.size(), true);

  if (hw->learn_enabled() != learn) hw->set_learn_enabled(learn);

  std::vector<std::shared_ptr<Dense>> outputs;
  if (learn) {
    outputs = hw->fit(inputs, std::vector<int32_t>(labels->begin(), labels->end()));
    std::vector<uint32_t> learned(hw->learn_mem_size(), 0u);
    if (!learned.empty()) hw->get_learn_mem(learned.data());
    sync_learning_vars();
    learned_memory_ = std::move(learned);
  } else if (!layers_.empty() && is_dequantizer(*layers_.back())) {
    outputs = hw->predict(inputs);
  } else {
    outputs = hw->forward(inputs);
  }
  last_runs().record(*hw, *this);
  return std::vector<std::shared_ptr<const Tensor>>(outputs.begin(), outputs.end());
}

void HardwareSequence::load_onto(HardwareDevice& hw, bool ran_last) {
  // Bytes are compared, not only sizes: another program of the same size must be
  // uploaded too. Uploading loads the program's initial learning memory, which is how a
  // learning sequence that has not learned yet gets its own back after another sequence
  // with the same bytes ran.
  const bool needs_initial_memory = !ran_last && learning_layer_ && learned_memory_.empty();
  const bool upload = needs_initial_memory || !holds_same_bytes(hw.program(), program_);
  if (upload) hw.program(program_.data(), program_.size());
  if (learned_memory_.empty() || (ran_last && !upload)) return;
  // The same program always gives a learning memory of the same size; a chip that
  // says otherwise would run without what was learned.
  if (hw.learn_mem_size() != learned_memory_.size()) {
    throw std::runtime_error("Sequence " + name() + " cannot restore its learned memory of " +
                             std::to_string(learned_memory_.size()) + " words: the chip's learning memory holds " +
                             std::to_string(hw.learn_mem_size()));
  }
  hw.set_learn_mem(learned_memory_.data());
}

std::shared_ptr<Layer> const& HardwareSequence::learning_layer_on_one_np() const {
  if (!learning_layer_) {
    // No second-generation layer can be compiled for learning.
    const bool second_generation = device_ && device_ip_generation(*device_) == IpVersion::v2;
    throw std::runtime_error("Sequence " + name() + " has no learning layer: " +
                             (second_generation ? "the layers of a second-generation model do not learn"
                                                : "the model must be compiled before it is mapped"));
  }
  auto mapping = learning_layer_->mapping();
  if (!mapping || !mapping->components || mapping->components->size() != 1) {
    throw std::runtime_error("Learning is not supported for layers mapped on more than 1 NP");
  }
  return learning_layer_;
}

void HardwareSequence::sync_learning_vars() {
  std::shared_ptr<Layer> const& layer = learning_layer_on_one_np();
  const auto recorder = make_layer_recorder(device_ip_generation(*device_), *device_, constraints_);
  recorder->sync_learning_vars(layer);
}

}  // namespace velmo
