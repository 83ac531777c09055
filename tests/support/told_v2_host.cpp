#include "support/told_v2_host.h"

#include <algorithm>

#include <velmo/model.h>

namespace velmo::testing::v2 {

int param_or(Layer const& layer, const char* key, int fallback) {
  auto params = layer.params();
  return params->has(key) ? params->get(key) : fallback;
}

std::string host_output_bits(Layer const& layer) {
  const uint32_t bits = layer.output_bits();
  if (bits <= 4) return bits == 4 ? "4" : std::to_string(bits);
  if (bits <= 8) return bits == 8 ? "8" : std::to_string(bits);
  return "above 8";
}

std::string host_activation(Layer const& layer) {
  if (!layer.has_activation()) return "none";
  if (layer.has_activation_type(ActivationType::LUT)) return "lookup table";
  if (layer.has_activation_type(ActivationType::ReLU)) return "ReLU";
  return "type " + std::to_string(param_or(layer, "activation", 0)) + " (neither ReLU nor lookup table)";
}

long long host_stride(Layer const& layer) { return std::max(param_or(layer, "kernel_stride", 1), 1); }

std::string host_pooling(Layer const& layer) {
  auto const* conv = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (!conv) return "none";
  const PoolSettings pool = conv->pooling();
  switch (pool.type) {
    case PoolType::Max:
      if (pool.window_x <= 1 && pool.stride_x <= 1) return "none";
      return pooling_text("max", pool.window_x, pool.stride_x);
    case PoolType::Average:
      if (pool.window_x == -1) return "global average";
      return pooling_text("average", pool.window_x, pool.stride_x);
    default:
      return "none";
  }
}

Shape input_shape(Layer const& layer) {
  auto inputs = layer.input_dimensions();
  return inputs.empty() ? Shape{} : inputs.front();
}

Computation host_convolution(Layer const& layer, bool buffered) {
  Computation host;
  const Shape in = input_shape(layer);
  const Shape out = layer.output_dimensions();
  host.set("input bits", std::to_string(layer.input_bits()));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input size", pair_text(in[0], in[1]));
  host.set("input channels", in[2]);
  host.set("output size", pair_text(out[0], out[1]));
  host.set("output channels", out[2]);
  if (buffered) {
    // The layer counts a FIFO below 1 as one frame.
    host.set("FIFO depth", std::max(param_or(layer, "fifo_size", 0), 1));
    return host;
  }
  host.set("weights bits", std::to_string(param_or(layer, "weights_bits", 8)));
  host.set("kernel", param_or(layer, "kernel_size", 0));
  host.set("stride", host_stride(layer));
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  const LayerType type = layer.params()->layer_type();
  const bool transposed = type == LayerType::Conv2DTranspose || type == LayerType::DepthwiseConv2DTranspose;
  host.set("transposed", transposed ? "yes" : "no");
  if (conv && !transposed) {
    auto const& padding = conv->conv_calculated_params().padding;
    host.set("leading padding (y x x)", pair_text(padding.lead_y, padding.lead_x));
  }
  host.set("pooling", host_pooling(layer));
  if (auto const* pool = dynamic_cast<HasPoolParams const*>(&layer)) {
    const std::string pooled = host_pooling(layer);
    auto const& padding = pool->pool_calculated_params().padding;
    const bool pads = pooled != "none" && pooled != "global average";
    host.set("pooling padding at the top-left corner",
             edges_text("top", pads && padding.lead_y > 0, "left", pads && padding.lead_x > 0));
    host.set("pooling padding at the bottom-right corner",
             edges_text("bottom", pads && padding.trail_y > 0, "right", pads && padding.trail_x > 0));
  }
  return host;
}

Computation host_input_convolution(Layer const& layer) {
  Computation host;
  host.set("kernel", param_or(layer, "kernel_size", 0));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input channels", input_shape(layer)[2]);
  host.set("padding", param_or(layer, "padding", 0) == int(Padding::Same) ? "Same" : "Valid");
  host.set("stride", host_stride(layer));
  host.set("pooling", host_pooling(layer));
  if (auto const* conv = dynamic_cast<HasConvParams const*>(&layer)) {
    auto const& p = conv->conv_calculated_params().padding;
    host.set("padding (lead y, trail y, lead x, trail x)", std::to_string(p.lead_y) + ", " + std::to_string(p.trail_y) +
                                                               ", " + std::to_string(p.lead_x) + ", " +
                                                               std::to_string(p.trail_x));
  }
  host.set("output channels", layer.output_dimensions()[2]);
  return host;
}

Computation host_dense(Layer const& layer) {
  Computation host;
  const Shape in = input_shape(layer);
  host.set("input bits", std::to_string(layer.input_bits()));
  host.set("weights bits", std::to_string(param_or(layer, "weights_bits", 8)));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input size", pair_text(in[0], in[1]));
  host.set("units", layer.output_dimensions()[2]);
  return host;
}

}  // namespace velmo::testing::v2
