#pragma once
// How a model's layers get their inputs when it runs: which output each sequence reads,
// which layers the host computes, and when each output can be let go. Worked out once
// (when the model is mapped), then used by every run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmo {

class Layer;
class Sequence;
class Tensor;
class Dense;
class HostLayer;

// The refusal of a hardware sequence with a layer that reads an output the sequence
// does not receive: `index` is the sequence's position in the list given to
// MappedRun::of_sequences, so that a caller can leave it and the sequences after it to
// the host.
class UnfedSequenceError : public std::runtime_error {
 public:
  UnfedSequenceError(std::string const& message, size_t index) : std::runtime_error(message), index(index) {}
  size_t index;
};

// The layers of a sequence: a software sequence's, or those of a hardware sequence's
// passes, in order.
std::vector<std::shared_ptr<Layer>> layers_of(Sequence const& sequence);

class MappedRun {
 public:
  using LayerList = std::vector<std::shared_ptr<Layer>>;
  using Samples = std::vector<std::shared_ptr<const Tensor>>;

  // The whole model on the host, layer by layer: the leading InputData layers, then
  // every layer the last layer's output needs (a layer whose output nothing needs is
  // not computed).
  static MappedRun on_host(LayerList const& layers);

  // The model's leading InputData layers on the host, then the sequences in order. A
  // hardware sequence reads the output of its first layer's first inbound layer (the
  // model's input when it has none) and hands back its last layer's output; a software
  // sequence runs on the host those of its layers whose output the model's output or a
  // hardware sequence needs. Every layer reads the outputs of its own inbound layers.
  // An output a layer needs but no sequence hands back (one inside a hardware sequence)
  // is computed on the host as well, before the sequence that needs it.
  // std::runtime_error naming the layers when that cannot be done: a needed layer of a
  // software sequence, or a layer on the way to an output no sequence hands back, that
  // the software forward does not cover; UnfedSequenceError for a layer of a hardware
  // sequence that reads an output the sequence does not receive.
  static MappedRun of_sequences(LayerList const& layers, std::vector<std::shared_ptr<Sequence>> const& sequences);

  // One output per sample: the model's last layer's. A sequence runs the samples in
  // chunks of `chunk` (0: all at once); `labels` (null for inference: none, one for
  // every sample, or one per sample, sliced with the chunks) go to the last sequence.
  // An output is released as soon as its last reader ran. Refuses before anything runs
  // when a layer of a hardware sequence holds a variable assigned since the map
  // (Variables::assigned): the chip would compute with the values of its program.
  Samples run(Samples samples, std::vector<int32_t> const* labels, size_t chunk) const;

  // Whether run_batch takes the run: one host step whose every layer runs_batches_on_host,
  // ending in a layer other than an input layer.
  bool runs_batches() const { return runs_batches_; }
  // For a run that runs_batches: the samples of `batch`, (n, sample...) with n at least 1,
  // through the host step a layer at a time, each layer taking the whole batch; the
  // model's outputs as one (n, output...) tensor, the values, refusals and releases as
  // run gives them.
  std::shared_ptr<const Dense> run_batch(std::shared_ptr<const Dense> batch) const;

 private:
  // Outputs are keyed by the layer that makes them; null stands for the model's input.
  using Key = Layer const*;

  struct Step {
    // Null: the host computes `layers` in order. Otherwise the sequence runs on the
    // output of `source` and `layers.back()` receives its output.
    std::shared_ptr<Sequence> sequence;
    LayerList layers;
    Key source = nullptr;
    bool learns = false;
    // Each output has a slot, the same in every sample's row. Per layer of a host step,
    // or for the sequence: the slots it reads, the slot it fills, and the slots
    // released after it.
    std::vector<std::vector<size_t>> reads;
    std::vector<size_t> made;
    std::vector<std::vector<size_t>> released;
  };

  MappedRun() = default;
  void plan_releases();
  // Sets up the host layers that are not current and checks the hardware sequences'
  // variables, before any step runs.
  void prepare() const;
  // Lets go of the host layers of step `step` that cannot serve the next run.
  void release_host_layers(size_t step) const;

  std::vector<Step> steps_;
  // Per host step, its layers set up on the host, kept from one run to the next while
  // they stay current (HostLayer::current).
  mutable std::vector<std::vector<std::unique_ptr<const HostLayer>>> host_layers_;
  Key output_ = nullptr;
  size_t slot_count_ = 1;  // slot 0 holds the model's input
  size_t output_slot_ = 0;
  bool runs_batches_ = false;
};

}  // namespace velmo
