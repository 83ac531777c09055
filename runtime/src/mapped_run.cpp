// The steps of a model's run: which outputs each step reads and makes, the host's share
// of the work, and the outputs let go after each step.

#include <velmo/mapped_run.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <velmo/layer.h>
#include <velmo/sequence.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

namespace velmo {

namespace {

using Key = Layer const*;
using LayerList = MappedRun::LayerList;

// What a layer computed on the host reads: its inbound layers' outputs, or the model's
// input for a layer without inbound layer.
std::vector<Key> reads_of(Layer const& layer) {
  std::vector<Key> keys;
  for (auto const& in : layer.inbound_layers()) keys.push_back(in.get());
  if (keys.empty()) keys.push_back(nullptr);
  return keys;
}

bool is_input_data(Layer const& layer) { return layer.params()->layer_type() == LayerType::InputData; }

bool runs_on_host(Sequence const& sequence) { return dynamic_cast<SoftwareSequence const*>(&sequence) != nullptr; }

// A layer on the chip computes with the values its program was written with: one whose
// variable was set since the map would answer from the old values. Values that
// learning reads back from the chip are not assigned, so they never count.
void refuse_assigned_since_map(Layer const& layer) {
  auto const& assigned = layer.variables()->assigned();
  if (assigned.empty()) return;
  throw std::runtime_error("Model: variable '" + assigned.front() + "' of layer '" + layer.get_name() +
                           "' was set after the model was mapped; map the model again");
}

// The output a hardware sequence reads: its first layer's first inbound layer's, or the
// model's input.
Key source_of(LayerList const& sequence_layers) {
  auto const& first_inbound = sequence_layers.front()->inbound_layers();
  return first_inbound.empty() ? nullptr : first_inbound.front().get();
}

// The layers of `work` and every layer whose output they need, through their inbound
// layers.
std::unordered_set<Key> needed_for(std::vector<Key> work) {
  std::unordered_set<Key> needed;
  while (!work.empty()) {
    const Key key = work.back();
    work.pop_back();
    if (key == nullptr || !needed.insert(key).second) continue;
    for (auto const& in : key->inbound_layers()) work.push_back(in.get());
  }
  return needed;
}

// What the run needs from the host: the model's output and what each hardware sequence
// reads, with everything these need.
std::unordered_set<Key> needed_by_the_run(LayerList const& layers,
                                          std::vector<std::shared_ptr<Sequence>> const& sequences) {
  std::vector<Key> wanted;
  if (!layers.empty()) wanted.push_back(layers.back().get());
  for (auto const& sequence : sequences) {
    if (runs_on_host(*sequence)) continue;
    const LayerList sequence_layers = layers_of(*sequence);
    if (!sequence_layers.empty()) wanted.push_back(source_of(sequence_layers));
  }
  return needed_for(std::move(wanted));
}

// Follows the steps as they are added: which outputs are at hand, and which layers of
// hardware sequences keep theirs on the chip.
class Planner {
 public:
  explicit Planner(LayerList const& layers) {
    for (size_t i = 0; i < layers.size(); ++i) held_[layers[i].get()] = {layers[i], i};
    given_.insert(nullptr);
  }

  // Makes the output of `wanted`, which `reader` reads, available: the layers that
  // compute it on the host join `host_layers`, in model order.
  void need(Key wanted, Layer const& reader) {
    if (given_.count(wanted) != 0) return;
    std::vector<Key> work{wanted};
    std::vector<Key> needed;
    std::unordered_set<Key> seen;
    while (!work.empty()) {
      const Key key = work.back();
      work.pop_back();
      if (given_.count(key) != 0 || !seen.insert(key).second) continue;
      const std::string refusal = host_refusal(*key).message;
      if (!refusal.empty()) {
        throw std::runtime_error("Model: layer '" + reader.get_name() + "' reads the output of layer '" +
                                 wanted->get_name() + "', which sequence " + sequence_of(wanted) +
                                 " does not hand out, and computing it on the host needs layer '" + key->get_name() +
                                 "': " + refusal);
      }
      needed.push_back(key);
      for (Key read : reads_of(*key)) work.push_back(read);
    }
    std::sort(needed.begin(), needed.end(), [this](Key a, Key b) { return held_.at(a).index < held_.at(b).index; });
    for (Key key : needed) {
      host_layers.push_back(held_.at(key).layer);
      given_.insert(key);
    }
  }

  // The layers run on the host, or of them only those in `needed` when given: their
  // outputs are at hand from now on.
  void computed_on_host(LayerList const& layers, std::unordered_set<Key> const* needed = nullptr) {
    for (auto const& layer : layers) {
      if (needed != nullptr && needed->count(layer.get()) == 0) continue;
      const std::string refusal = host_refusal(*layer).message;
      if (!refusal.empty()) {
        throw std::runtime_error("Model: layer '" + layer->get_name() +
                                 "' is left to the host, which cannot compute it: " + refusal);
      }
      for (Key read : reads_of(*layer)) need(read, *layer);
      host_layers.push_back(layer);
      given_.insert(layer.get());
    }
  }

  // Checks that the sequence's layers read only each other's outputs and the output it
  // receives; then only its last layer's output is at hand. `index` is the sequence's
  // position in the run's list.
  Key run_on_chip(Sequence const& sequence, LayerList const& layers, size_t index) {
    if (layers.empty()) throw std::runtime_error("Model: sequence " + sequence.name() + " holds no layer");
    const Key source = source_of(layers);
    need(source, *layers.front());
    std::unordered_set<Key> inside;
    for (auto const& layer : layers) {
      for (auto const& in : layer->inbound_layers()) {
        if (in.get() == source || inside.count(in.get()) != 0) continue;
        throw UnfedSequenceError("Model: layer '" + layer->get_name() + "' of sequence " + sequence.name() +
                                     " reads the output of layer '" + in->get_name() +
                                     "', which the sequence does not receive",
                                 index);
      }
      inside.insert(layer.get());
      sequence_names_[layer.get()] = sequence.name();
    }
    given_.insert(layers.back().get());
    return source;
  }

  // Layers the host computes before the next step.
  LayerList host_layers;

 private:
  struct Held {
    std::shared_ptr<Layer> layer;
    size_t index;
  };

  std::string sequence_of(Key key) const {
    auto found = sequence_names_.find(key);
    return found != sequence_names_.end() ? found->second : "<none>";
  }

  std::unordered_map<Key, Held> held_;
  std::unordered_set<Key> given_;
  std::unordered_map<Key, std::string> sequence_names_;
};

}  // namespace

LayerList layers_of(Sequence const& sequence) {
  if (auto const* software = dynamic_cast<SoftwareSequence const*>(&sequence)) return software->layers();
  LayerList layers;
  for (auto const& pass : sequence.passes()) layers.insert(layers.end(), pass->layers.begin(), pass->layers.end());
  return layers;
}

MappedRun MappedRun::on_host(LayerList const& layers) {
  MappedRun run;
  run.output_ = layers.empty() ? nullptr : layers.back().get();
  auto first_mapped =
      std::find_if(layers.begin(), layers.end(), [](auto const& layer) { return !is_input_data(*layer); });
  LayerList computed(layers.begin(), first_mapped);
  if (first_mapped != layers.end()) {
    const std::unordered_set<Key> needed = needed_for({run.output_});
    std::copy_if(first_mapped, layers.end(), std::back_inserter(computed),
                 [&needed](auto const& layer) { return needed.count(layer.get()) != 0; });
  }
  run.steps_.push_back({nullptr, std::move(computed), nullptr, false, {}, {}, {}});
  run.plan_releases();
  return run;
}

MappedRun MappedRun::of_sequences(LayerList const& layers, std::vector<std::shared_ptr<Sequence>> const& sequences) {
  MappedRun run;
  Planner planner(layers);
  auto flush_host = [&] {
    if (planner.host_layers.empty()) return;
    run.steps_.push_back({nullptr, std::move(planner.host_layers), nullptr, false, {}, {}, {}});
    planner.host_layers.clear();
  };
  // The leading input layers check the samples on the host.
  auto first_mapped =
      std::find_if(layers.begin(), layers.end(), [](auto const& layer) { return !is_input_data(*layer); });
  planner.computed_on_host(LayerList(layers.begin(), first_mapped));
  flush_host();
  // Worked out only when the host has a share: a model wholly on the chip pays nothing.
  std::optional<std::unordered_set<Key>> needed;
  for (size_t index = 0; index < sequences.size(); ++index) {
    Sequence const& sequence = *sequences[index];
    const LayerList sequence_layers = layers_of(sequence);
    if (runs_on_host(sequence)) {
      if (!needed) needed = needed_by_the_run(layers, sequences);
      planner.computed_on_host(sequence_layers, &*needed);
      flush_host();
      continue;
    }
    const Key source = planner.run_on_chip(sequence, sequence_layers, index);
    flush_host();
    run.steps_.push_back({sequences[index], sequence_layers, source, false, {}, {}, {}});
  }
  // The labels go to the last sequence; the host has no learning rule.
  if (!sequences.empty() && !run.steps_.empty() && run.steps_.back().sequence == sequences.back()) {
    run.steps_.back().learns = true;
  }
  run.output_ = layers.empty() ? nullptr : layers.back().get();
  run.plan_releases();
  return run;
}

void MappedRun::plan_releases() {
  // A position per layer of a host step and per sequence step, in run order. Each
  // output goes after the last position that reads it, or right after it is made when
  // nothing reads it; the model's output stays.
  std::unordered_map<Key, size_t> last_use{{nullptr, 0}};
  size_t position = 0;
  for (auto const& step : steps_) {
    if (step.sequence) {
      last_use[step.source] = position;
      last_use.emplace(step.layers.back().get(), position);
      ++position;
      continue;
    }
    for (auto const& layer : step.layers) {
      for (Key read : reads_of(*layer)) last_use[read] = position;
      last_use.emplace(layer.get(), position);
      ++position;
    }
  }
  std::unordered_map<Key, size_t> slots{{nullptr, 0}};
  auto slot_of = [&slots](Key key) { return slots.emplace(key, slots.size()).first->second; };
  std::vector<std::vector<size_t>> released(position);
  for (auto const& [key, last] : last_use) {
    if (key != output_ && last < position) released[last].push_back(slot_of(key));
  }
  position = 0;
  for (auto& step : steps_) {
    const size_t count = step.sequence ? 1 : step.layers.size();
    step.released.assign(released.begin() + std::ptrdiff_t(position),
                         released.begin() + std::ptrdiff_t(position + count));
    position += count;
    if (step.sequence) {
      step.reads = {{slot_of(step.source)}};
      step.made = {slot_of(step.layers.back().get())};
      continue;
    }
    for (auto const& layer : step.layers) {
      std::vector<size_t> reads;
      for (Key read : reads_of(*layer)) reads.push_back(slot_of(read));
      step.reads.push_back(std::move(reads));
      step.made.push_back(slot_of(layer.get()));
    }
  }
  output_slot_ = slot_of(output_);
  slot_count_ = slots.size();
  runs_batches_ = steps_.size() == 1 && !steps_.front().sequence && !steps_.front().layers.empty() &&
                  !is_input_data(*steps_.front().layers.back()) &&
                  std::all_of(steps_.front().layers.begin(), steps_.front().layers.end(), [](auto const& layer) {
                    return runs_batches_on_host(*layer) && reads_of(*layer).size() == 1;
                  });
}

namespace {

// The output held in `slot` of a sample's row; std::out_of_range when it is not there.
std::shared_ptr<const Dense> const& held_in(std::vector<std::shared_ptr<const Dense>> const& row, size_t slot) {
  if (!row.at(slot)) throw std::out_of_range("Model: an output read before it was made or after its release");
  return row[slot];
}

}  // namespace

void MappedRun::prepare() const {
  // Each host layer is set up once for all the samples, before any step runs (its setup
  // refuses what the host cannot compute), and kept for the next run while its
  // parameters and variables stay as they were.
  host_layers_.resize(steps_.size());
  for (size_t k = 0; k < steps_.size(); ++k) {
    auto const& layers = steps_[k].layers;
    if (steps_[k].sequence) {
      for (auto const& layer : layers) refuse_assigned_since_map(*layer);
      continue;
    }
    auto& prepared = host_layers_[k];
    prepared.resize(layers.size());
    for (size_t j = 0; j < layers.size(); ++j) {
      if (prepared[j] && prepared[j]->current()) continue;
      // The old setup goes before the new one is made.
      prepared[j].reset();
      prepared[j] = prepare_on_host(*layers[j]);
    }
  }
}

void MappedRun::release_host_layers(size_t step) const {
  for (auto& prepared : host_layers_[step]) {
    if (prepared && !prepared->current()) prepared.reset();
  }
}

std::shared_ptr<const Dense> MappedRun::run_batch(std::shared_ptr<const Dense> batch) const {
  if (!runs_batches_) throw std::logic_error("Model: this run does not take whole batches");
  prepare();
  auto const& step = steps_.front();
  std::vector<std::shared_ptr<const Dense>> held(slot_count_);
  held[0] = std::move(batch);
  for (size_t j = 0; j < step.layers.size(); ++j) {
    held[step.made[j]] = host_layers_.front()[j]->forward_batch(held_in(held, step.reads[j].front()));
    for (size_t slot : step.released[j]) held[slot].reset();
  }
  release_host_layers(0);
  return held_in(held, output_slot_);
}

MappedRun::Samples MappedRun::run(Samples samples, std::vector<int32_t> const* labels, size_t chunk) const {
  const size_t n = samples.size();
  if (chunk == 0) chunk = n;
  prepare();
  // A row of outputs per sample.
  std::vector<std::vector<std::shared_ptr<const Dense>>> values(n);
  for (size_t i = 0; i < n; ++i) {
    values[i].resize(slot_count_);
    values[i][0] = Tensor::ensure_dense(std::move(samples[i]));
  }
  samples.clear();

  for (size_t k = 0; k < steps_.size(); ++k) {
    auto const& step = steps_[k];
    if (!step.sequence) {
      std::vector<std::shared_ptr<const Dense>> inputs;
      for (auto& row : values) {
        for (size_t j = 0; j < step.layers.size(); ++j) {
          inputs.clear();
          for (size_t read : step.reads[j]) inputs.push_back(held_in(row, read));
          row[step.made[j]] = host_layers_[k][j]->forward(inputs);
          for (size_t slot : step.released[j]) row[slot].reset();
        }
      }
      release_host_layers(k);
      continue;
    }
    auto sequence = std::dynamic_pointer_cast<ForwardableSequence>(step.sequence);
    if (!sequence) throw std::runtime_error("Model: sequence " + step.sequence->name() + " cannot run samples");
    const bool learns = labels != nullptr && step.learns;
    for (size_t start = 0; start < n; start += chunk) {
      const size_t end = std::min(n, start + chunk);
      Samples part;
      for (size_t i = start; i < end; ++i) part.push_back(held_in(values[i], step.reads[0][0]));
      std::vector<int> part_labels;
      if (learns && labels->size() == 1) part_labels.assign(labels->begin(), labels->end());
      if (learns && labels->size() == n) {
        part_labels.assign(labels->begin() + std::ptrdiff_t(start), labels->begin() + std::ptrdiff_t(end));
      }
      const Samples results = sequence->forward_samples(part, learns ? &part_labels : nullptr);
      if (results.size() != part.size()) {
        throw std::runtime_error("Model: sequence " + sequence->name() + " returned " + std::to_string(results.size()) +
                                 " outputs for " + std::to_string(part.size()) + " samples");
      }
      for (size_t i = start; i < end; ++i) values[i][step.made[0]] = Tensor::ensure_dense(results[i - start]);
    }
    for (auto& row : values) {
      for (size_t slot : step.released.front()) row[slot].reset();
    }
  }

  Samples outputs;
  outputs.reserve(n);
  for (auto& row : values) outputs.push_back(held_in(row, output_slot_));
  return outputs;
}

}  // namespace velmo
