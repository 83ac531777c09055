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
// SeparableConvolutional, Dense1D, FullyConnected, Add, Concatenate and Dequantizer; an
// input whose shape differs from the layer's throws std::invalid_argument "Input shape
// <s> does not match the shape <t> of layer '<name>'"; any other type, and a lookup-table
// activation, throws std::runtime_error("software forward of layer type N is not
// implemented by the runtime stand-in").
std::shared_ptr<Dense> software_forward(std::vector<std::shared_ptr<Layer>> const& layers,
                                        std::shared_ptr<const Dense> const& sample);

// One layer on one sample: `inputs` are the outputs of its inbound layers, in their
// order (the sample for a layer without inbound layer). The shape checks and refusals
// are software_forward's.
std::shared_ptr<const Dense> software_layer_forward(Layer const& layer,
                                                    std::vector<std::shared_ptr<const Dense>> const& inputs);

// Throws std::runtime_error "software forward: layer '<name>' has no output: ..." for a
// convolution whose Valid kernel leaves no output position. A run checks every layer it
// will compute with this before it does any work.
void refuse_layer_without_output(Layer const& layer);

// Why the software forward cannot run the layer (the text its run would throw: a type
// it does not cover, a lookup-table activation, an integer layer reading a float output
// (a Dequantizer's), or refuse_layer_without_output's), or "" when it can.
std::string software_forward_refusal(Layer const& layer);

}  // namespace velmo
