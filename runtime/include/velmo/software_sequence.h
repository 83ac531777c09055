#pragma once
// The layers a model runs on the host: what is left of a model when mapping could not
// put it on hardware. No passes, no program; runs through the small software forward.

#include <memory>
#include <string>
#include <vector>

#include <velmo/sequence.h>

namespace velmo {

class Dense;

class SoftwareSequence : public ForwardableSequence {
 public:
  explicit SoftwareSequence(std::vector<std::shared_ptr<Layer>> layers);

  std::vector<std::shared_ptr<Pass>> const& passes() const override;
  BackendType backend() const override;
  Bytes program() const override { return {}; }
  ProgramParts program_parts() const override { return {}; }
  ProgramSizes program_sizes() const override { return {}; }
  // "SW/<first layer>", then "-<last layer>" when there is more than one layer.
  std::string name() const override;

  // Each sample through the layers in order; labels are ignored (the stand-in has no
  // learning rule).
  std::vector<std::shared_ptr<const Tensor>> forward_samples(std::vector<std::shared_ptr<const Tensor>> const& inputs,
                                                             std::vector<int> const* labels) override;

  std::vector<std::shared_ptr<Layer>> const& layers() const { return layers_; }

 private:
  std::vector<std::shared_ptr<Layer>> layers_;
};

// One sample, (w, h, c) or as the previous sequence gave it, through a run of layers
// (software_forward.cpp, which describes the arithmetic). A layer takes the outputs of
// its inbound layers that belong to the run, and the sample for the others. Covers
// InputData, Conv2D, InputConv2D, DepthwiseConv2D, Convolutional, InputConvolutional,
// SeparableConvolutional, Dense1D, FullyConnected, Add, Concatenate and Dequantizer.
// Every layer's host_refusal is raised before any work; then an input whose shape
// differs from the layer's throws std::invalid_argument "Input shape <s> does not match
// the shape <t> of layer '<name>'".
std::shared_ptr<Dense> software_forward(std::vector<std::shared_ptr<Layer>> const& layers,
                                        std::shared_ptr<const Dense> const& sample);

// One layer on one sample: `inputs` are the outputs of its inbound layers, in their
// order (the sample for a layer without inbound layer). The layer's host_refusal is
// raised first; the shape checks are software_forward's.
std::shared_ptr<const Dense> software_layer_forward(Layer const& layer,
                                                    std::vector<std::shared_ptr<const Dense>> const& inputs);

// Why the host cannot compute a layer, found from the model alone: what its run throws,
// a std::invalid_argument or a std::runtime_error, and the text. No text: it can.
struct HostRefusal {
  bool invalid_argument = false;
  std::string message;

  explicit operator bool() const { return !message.empty(); }
  [[noreturn]] void raise() const;
};

// The one check of a layer left to the host, which map makes for every layer it leaves
// there and every host run for every layer it will compute, before any work. It reads
// what it checks (types, parameters, shapes, element types, whether values exist) and
// builds nothing that grows with the weights or the inputs. In its order: an output no
// tensor can hold (the layer's own "Layer '<name>': Tensor shape size <n> exceeds
// maximum shape size (4294967295)"), a type the software forward does not cover
// ("software forward: layer '<name>' of type <type> is not implemented by the runtime
// stand-in"), a lookup-table activation, an integer layer reading a float output (a
// Dequantizer's, or a Concatenate's joining one), a Concatenate joining float and
// integer outputs, an input other than (w, h, c), a pooled convolution whose sums
// before pooling no tensor can hold ("software forward: layer '<name>': its sums before
// pooling, (w, h, f): Tensor shape size <n> exceeds maximum shape size (4294967295)"),
// then a parameter or variable its computation reads that is missing or does not fit
// (a library refusal such as "LayerParams: no key 'act_bits'" after "software forward:
// layer '<name>': ", keeping its std::invalid_argument).
HostRefusal host_refusal(Layer const& layer);

// Raises the layer's host_refusal, if any.
void refuse_on_host(Layer const& layer);

// The most bytes a layer's variables hold for a run to keep its setup for the next.
constexpr uint64_t kKeptSetupBytes = uint64_t(1) << 20;

// A layer set up to run on the host: what its computation reads from the layer's
// parameters and variables (converted weights, per-input shifts ...) read once, for
// every sample of a run. It refers to the layer, which must outlive it.
class HostLayer {
 public:
  virtual ~HostLayer() = default;
  // The layer on one sample: the outputs of its inbound layers, in their order; the
  // shape checks are software_forward's. An allocation the computation cannot make
  // raises std::bad_alloc "Layer '<name>': the host cannot allocate <n> bytes for its
  // output", n the bytes of the output tensor, having released what it allocated.
  virtual std::shared_ptr<const Dense> forward(std::vector<std::shared_ptr<const Dense>> const& inputs) const = 0;
  // Whether the setup can serve another run: the layer's variables hold at most
  // kKeptSetupBytes and they and its parameters are as they were when it was set up
  // (LayerParams::changes, Variables::changes). A run keeps a layer set up across calls
  // while it is, and sets it up again once it is not; a layer of larger variables is set
  // up for each run and let go after it, since its setup refers to their tensors (and
  // may hold copies of them), which would keep a replaced variable alive between runs.
  virtual bool current() const = 0;
  // For a layer that runs_batches_on_host: the layer on a batch, its one input as
  // (n, sample...), the n outputs as one (n, output...) tensor, each sample's as forward
  // computes it and with its refusals; an allocation it cannot make raises as forward's.
  virtual std::shared_ptr<const Dense> forward_batch(std::shared_ptr<const Dense> const& batch) const = 0;
};

// Raises the layer's host_refusal, if any; else the layer set up to run on the host.
std::unique_ptr<const HostLayer> prepare_on_host(Layer const& layer);

// Whether the host computes the layer on a whole batch at once (HostLayer::forward_batch):
// an input layer or a dense layer, whose sample costs little more than the bookkeeping
// of a tensor of its own.
bool runs_batches_on_host(Layer const& layer);

}  // namespace velmo
