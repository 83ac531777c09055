// What the host can compute: the types and activations the software forward covers, the
// inputs it reads, the convolutions without output, then whatever each kind's setup
// reads (host_layer_kinds.cpp), and the texts of each refusal.

#include "host_check.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer.h>
#include <velmo/layers.h>

#include "host_layer_kinds.h"

namespace velmo {

namespace host_forward {

namespace {

// The same with the layer's type: "... of type <type>".
std::string typed_layer_text(Layer const& layer) {
  return layer_text(layer) + " of type " + layer_type_name(layer.params()->layer_type());
}

bool covered(LayerType type) {
  switch (type) {
    case LayerType::InputData:
    case LayerType::Dequantizer:
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Dense1D:
    case LayerType::Convolutional:
    case LayerType::InputConvolutional:
    case LayerType::SeparableConvolutional:
    case LayerType::FullyConnected:
    case LayerType::Add:
    case LayerType::Concatenate: return true;
    default: return false;
  }
}

bool second_generation(LayerType type) {
  return type == LayerType::Conv2D || type == LayerType::InputConv2D || type == LayerType::DepthwiseConv2D ||
         type == LayerType::Dense1D;
}

// The second generation's output stage here has no lookup table: no activation or ReLU.
bool v2_activation_covered(Layer const& layer) {
  const int activation = layer.params()->get_or("activation", 0);
  return activation == static_cast<int>(ActivationType::NoActivation) ||
         activation == static_cast<int>(ActivationType::ReLU);
}

std::string uncovered_activation_message(Layer const& layer) {
  const int activation = layer.params()->get_or("activation", 0);
  if (activation != static_cast<int>(ActivationType::LUT)) {
    return typed_layer_text(layer) + " has an activation of type " + std::to_string(activation) +
           ", which the runtime stand-in does not implement";
  }
  return typed_layer_text(layer) + " has a lookup-table activation, which the runtime stand-in does not implement";
}

std::string not_three_dimensional_message(Layer const& layer) {
  return layer_text(layer) + " needs (w, h, c) inputs";
}

// Whether the layer's output is float32 whatever the sample: a Dequantizer's, or a
// Concatenate's that joins one.
bool gives_float(Layer const& layer) {
  std::vector<Layer const*> work{&layer};
  while (!work.empty()) {
    Layer const* next = work.back();
    work.pop_back();
    const LayerType type = next->params()->layer_type();
    if (type == LayerType::Dequantizer) return true;
    if (type != LayerType::Concatenate) continue;
    for (auto const& in : next->inbound_layers()) work.push_back(in.get());
  }
  return false;
}

// The text refusing a layer whose output no tensor can hold: the layer's own
// (LayerImpl::output_size_refusal); "" when it fits.
std::string oversized_output_message(Layer const& layer) {
  auto const* impl = dynamic_cast<LayerImpl const*>(&layer);
  return impl == nullptr ? std::string() : impl->output_size_refusal();
}

// A pooled convolution holds its sums at every position of the convolution (w, h,
// filters) before it pools them, a tensor larger than its output: the message refusing
// one that no tensor can hold, or "". Unpooled, those sums are the output itself.
std::string oversized_sums_message(Layer const& layer) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) return {};
  const ConvCalculatedParams& geometry = conv->conv_calculated_params();
  const uint32_t filters = layer.is_depthwise() ? layer.input_dimensions().at(0)[2]
                                                : uint32_t(std::max(layer.params()->get_or("filters", 1), 1));
  const Shape sums = Shape::unchecked({geometry.out_width, geometry.out_height, filters});
  const std::string oversize = sums.oversize_message();
  if (oversize.empty()) return {};
  return layer_text(layer) + ": its sums before pooling, " + sums.to_string() + ": " + oversize;
}

}  // namespace

std::string layer_text(Layer const& layer) { return "software forward: layer '" + layer.get_name() + "'"; }

std::string not_implemented_message(Layer const& layer) {
  return typed_layer_text(layer) + " is not implemented by the runtime stand-in";
}

void not_implemented(Layer const& layer) { throw std::runtime_error(not_implemented_message(layer)); }

std::string float_input_message(Layer const& layer) {
  return layer_text(layer) + " takes integer inputs, not float32";
}

std::string mixed_inputs_message(Layer const& layer) {
  return "software forward: the inputs of layer '" + layer.get_name() + "' mix float32 and integer values";
}

void shape_mismatch(Layer const& layer, Shape const& actual, Shape const& expected) {
  throw std::invalid_argument("Input shape " + actual.to_string() + " does not match the shape " +
                              expected.to_string() + " of layer '" + layer.get_name() + "'");
}

bool reads_integers(LayerType type) {
  return type != LayerType::InputData && type != LayerType::Dequantizer && type != LayerType::Concatenate;
}

HostRefusal prepare(Layer const& layer, Reading reading, Setup* setup) {
  const LayerType type = layer.params()->layer_type();
  std::string oversized = oversized_output_message(layer);
  if (!oversized.empty()) return {false, std::move(oversized)};
  if (!covered(type)) return {false, not_implemented_message(layer)};
  if (second_generation(type) && !v2_activation_covered(layer)) return {false, uncovered_activation_message(layer)};
  auto const inbound = layer.inbound_layers();
  if (reads_integers(type)) {
    for (auto const& in : inbound) {
      if (gives_float(*in)) return {false, float_input_message(layer)};
    }
    for (Shape const& input : layer.input_dimensions()) {
      if (input.ndims() != 3) return {false, not_three_dimensional_message(layer)};
    }
  }
  if (type == LayerType::Concatenate && inbound.size() == 2 && gives_float(*inbound[0]) != gives_float(*inbound[1])) {
    return {false, mixed_inputs_message(layer)};
  }
  std::string oversized_sums = oversized_sums_message(layer);
  if (!oversized_sums.empty()) return {false, std::move(oversized_sums)};
  try {
    *setup = setup_of(layer, reading);
  } catch (std::invalid_argument const& e) {
    return {true, layer_text(layer) + ": " + e.what()};
  } catch (std::runtime_error const& e) {
    return {false, e.what()};
  }
  return {};
}

}  // namespace host_forward

void HostRefusal::raise() const {
  if (invalid_argument) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

HostRefusal host_refusal(Layer const& layer) {
  host_forward::Setup unused;
  return host_forward::prepare(layer, host_forward::Reading::Check, &unused);
}

void refuse_on_host(Layer const& layer) {
  if (HostRefusal refusal = host_refusal(layer)) refusal.raise();
}

}  // namespace velmo
