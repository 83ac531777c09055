/*
 * Computes, from a host layer's parameters, shapes and variables, the Computation that
 * host_convolution, host_input_convolution and host_dense compare against the chip's registers,
 * using the same texts the chip side writes so that equal settings give equal strings. Small
 * helpers fill in absent parameters and turn activation, output width, stride and pooling into
 * those texts. dense_input derives the FNP input and layout that host_dense then sizes rows,
 * memory and neurons from. The order of the set calls is the order compare walks the host entries
 * in.
 */
#include "support/told_v2_host.h"

#include <algorithm>

#include <velmo/model.h>

#include "support/told_layers.h"
#include "support/told_v2_hrc.h"
#include "support/told_v2_sizes.h"

namespace velmo::testing::v2 {

// Absent keys give the fallback, so each caller picks its own default, e.g. kernel_size 1 for a
// convolution but 0 for the input convolution.
int param_or(Layer const& layer, const char* key, int fallback) {
  auto params = layer.params();
  return params->has(key) ? params->get(key) : fallback;
}

std::string host_output_bits(Layer const& layer) {
  const uint32_t bits = layer.output_bits();
  // Widths up to 8 are written as their number; anything wider collapses to "above 8", e.g. 16
  // gives "above 8".
  if (bits <= 4) return bits == 4 ? "4" : std::to_string(bits);
  if (bits <= 8) return bits == 8 ? "8" : std::to_string(bits);
  return "above 8";
}

std::string host_activation(Layer const& layer) {
  if (!layer.has_activation()) return "none";
  if (layer.has_activation_type(ActivationType::LUT)) return "lookup table";
  if (layer.has_activation_type(ActivationType::ReLU)) return "ReLU";
  // The raw "activation" parameter, 0 when absent, names any activation that is neither ReLU nor a
  // lookup table.
  return "type " + std::to_string(param_or(layer, "activation", 0)) + " (neither ReLU nor lookup table)";
}

// e.g. a kernel_stride of 0, or none at all, gives 1.
long long host_stride(Layer const& layer) { return std::max(param_or(layer, "kernel_stride", 1), 1); }

std::string host_pooling(Layer const& layer) {
  // Only convolution layers pool; any other layer reads as "none".
  auto const* conv = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (!conv) return "none";
  const PoolSettings pool = conv->pooling();
  switch (pool.type) {
    case PoolType::Max:
      // Only the x window and stride are read; a window of 2 with stride 1 still gives "max 2
      // stride 1".
      if (pool.window_x <= 1 && pool.stride_x <= 1) return "none";
      return pooling_text("max", pool.window_x, pool.stride_x);
    case PoolType::Average:
      // A window of -1 marks global average pooling, which has no size or stride text.
      if (pool.window_x == -1) return "global average";
      return pooling_text("average", pool.window_x, pool.stride_x);
    default:
      return "none";
  }
}

Shape input_shape(Layer const& layer) {
  auto inputs = layer.input_dimensions();
  // Only the first input is used; a layer without inputs gets a default Shape.
  return inputs.empty() ? Shape{} : inputs.front();
}

Computation host_convolution(Layer const& layer, bool buffered) {
  Computation host;
  const Shape in = input_shape(layer);
  const Shape out = layer.output_dimensions();
  // in and out are indexed as [0] and [1] for the size and [2] for channels.
  host.set("input bits", std::to_string(host_input_bits(layer)));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input size", pair_text(in[0], in[1]));
  host.set("input channels", in[2]);
  host.set("output size", pair_text(out[0], out[1]));
  host.set("output channels", out[2]);
  const LayerType type = layer.params()->layer_type();
  const bool transposed = type == LayerType::Conv2DTranspose || type == LayerType::DepthwiseConv2DTranspose;
  host.set("weights bits", std::to_string(param_or(layer, "weights_bits", 8)));
  host.set("kernel", param_or(layer, "kernel_size", 1));
  host.set("transposed", transposed ? "yes" : "no");
  if (buffered) {
    // A temporal convolution over the frames of one position: kernel 1, stride 1. The
    // layer counts a FIFO below 1 as one frame.
    host.set("stride", 1);
    // A fifo_size of 0, or none, counts as depth 1; the early return leaves out padding and
    // pooling entries.
    host.set("FIFO depth", std::max(param_or(layer, "fifo_size", 0), 1));
    return host;
  }
  host.set("stride", host_stride(layer));
  // Layers without conv parameters set no padding entry, so a chip entry of that name would be
  // reported against "none".
  if (auto const* conv = dynamic_cast<HasConvParams const*>(&layer)) {
    auto const& padding = conv->conv_calculated_params().padding;
    host.set("leading padding (y x x)", pair_text(padding.lead_y, padding.lead_x));
  }
  // A transposed convolution's output is its input scattered from whole positions.
  if (transposed) host.set("stride phase (y x x)", pair_text(0, 0));
  host.set("pooling", host_pooling(layer));
  if (auto const* pool = dynamic_cast<HasPoolParams const*>(&layer)) {
    const std::string pooled = host_pooling(layer);
    auto const& padding = pool->pool_calculated_params().padding;
    // Only window pooling pads; for "none" and "global average" every edge reads 0 whatever
    // padding was calculated, e.g. max pooling with trail_y 1 and trail_x 0 gives "bottom 1, right
    // 0".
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
  // Any padding parameter other than Same, including an absent one read as 0, is written "Valid".
  host.set("padding", param_or(layer, "padding", 0) == int(Padding::Same) ? "Same" : "Valid");
  host.set("stride", host_stride(layer));
  host.set("pooling", host_pooling(layer));
  if (auto const* conv = dynamic_cast<HasConvParams const*>(&layer)) {
    auto const& p = conv->conv_calculated_params().padding;
    // Same order as the chip side's word-3 fields, so equal paddings give equal text.
    host.set("padding (lead y, trail y, lead x, trail x)", std::to_string(p.lead_y) + ", " + std::to_string(p.trail_y) +
                                                               ", " + std::to_string(p.lead_x) + ", " +
                                                               std::to_string(p.trail_x));
  }
  // The value each input channel is padded with (three told, 0 beyond the input's).
  std::string values;
  auto vars = layer.variables();
  auto padding_values = vars ? vars->get("padding_value") : nullptr;
  for (uint32_t c = 0; c < 3; ++c) {
    // Channels beyond the first dimension of "padding_value", or all three when the variable is
    // absent, read 0.
    const uint32_t value = padding_values && c < padding_values->dimensions()[0] ? padding_values->at<uint8_t>({c}) : 0;
    values += (c ? ", " : "") + std::to_string(value);
  }
  host.set("padding values", values);
  host.set("output channels", layer.output_dimensions()[2]);
  // The host expects the fixed closing sequence; the chip side builds its text from the record's
  // actual writes.
  host.set("closing writes", kHrcClosingWrites);
  return host;
}

DenseInput dense_input(Layer const& layer, bool first_of_pass) {
  const Shape in = input_shape(layer);
  FnpInput fnp{in[0], in[1], in[2], layer.input_bits()};
  // The first layer of a pass sees its input as one position holding every value, e.g. 4 x 4 x 8
  // becomes 1 x 1 x 128; the uint64_t keeps the product from overflowing int.
  if (first_of_pass) fnp = {1, 1, uint64_t(in[0]) * in[1] * in[2], layer.input_bits()};
  bool from_np = false, from_hrc = false;
  // Only the first inbound layer decides the source; the first layer of a pass leaves both flags
  // false.
  if (!first_of_pass && !layer.inbound_layers().empty()) {
    auto const& inbound = *layer.inbound_layers().front();
    from_np = inbound.is_target_component(ComponentKind::CNP) || inbound.is_target_component(ComponentKind::TNP_B);
    from_hrc = inbound.is_target_component(ComponentKind::HRC);
  }
  const uint32_t weights_bits = uint32_t(param_or(layer, "weights_bits", 8));
  // fnp_layout is passed whether no NP or HRC feeds the layer, and whether an NP does.
  return {fnp, fnp_layout(fnp, weights_bits, !from_np && !from_hrc, from_np)};
}

Computation host_dense(Layer const& layer, bool first_of_pass) {
  Computation host;
  const uint32_t weights_bits = uint32_t(param_or(layer, "weights_bits", 8));
  host.set("input bits", std::to_string(host_input_bits(layer)));
  host.set("weights bits", std::to_string(weights_bits));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  const auto [fnp, layout] = dense_input(layer, first_of_pass);
  host.set("input size", pair_text(fnp.width, fnp.height));
  host.set("input row bytes", fnp_row_bytes(fnp, layout));
  // A flat layout has no row words; otherwise the row bytes of all channels are rounded up to
  // whole 4-byte words, e.g. 10 bytes times 3 channels gives 30, so 8 words.
  host.set("input row words", layout == FnpLayout::Flat ? 0 : ceil_div(fnp_row_bytes(fnp, layout) * fnp.channels, 4));
  host.set("input memory words", fnp_input_words(fnp, layout));
  host.set("units", layer.output_dimensions()[2]);
  host.set("neuron words", fnp_neuron_words(fnp, layout, weights_bits));
  return host;
}

}  // namespace velmo::testing::v2
