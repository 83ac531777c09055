// The layer classes without convolution parameters.

#include <velmo/layers.h>

#include <algorithm>
#include <limits>

#include "layer_variables.h"

namespace velmo {

using layer_vars::variable;

namespace {

// Elements of one input sample, which dense layers flatten (compute_output has checked
// that they fit a tensor extent).
uint32_t flattened(Shape const& input) { return static_cast<uint32_t>(input.num_elements()); }

// Guards counts that must become a uint32 tensor extent.
bool fits_u32(uint64_t value) { return value <= std::numeric_limits<uint32_t>::max(); }

// fifo_size defaults to 1, and values below 1 are raised to 1, so weight rows and MAC counts
// always include at least one FIFO row.
uint32_t fifo_rows(LayerParams const& params) { return static_cast<uint32_t>(std::max(params.get_or("fifo_size", 1), 1)); }

}  // namespace

// ---------------------------------------------------------------------------------

InputData::InputData(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::NONE) {}

// The input shape passes through unchanged.
Shape InputData::compute_output(std::vector<Shape> const& inputs) const { return first(inputs); }

// A nonzero input_signed marks the output as signed.
bool InputData::default_output_signed() const { return param_or("input_signed", 0) != 0; }

// ---------------------------------------------------------------------------------

FullyConnected::FullyConnected(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::FNP) {
  // Registers "weights" as column-major, matching the layout its default variable declares.
  variables_impl().set_colmajor_names({"weights"});
}

Shape FullyConnected::compute_output(std::vector<Shape> const& inputs) const {
  // flattened() relies on this check for its cast. The output is always 1x1 by units.
  if (!fits_u32(first(inputs).num_elements())) refuse("too many inputs");
  return Shape{1, 1, positive_param("units")};
}

std::vector<DefaultVariable> FullyConnected::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t units = positive_param("units");
  const uint32_t in = flattened(first(inputs));
  std::vector<DefaultVariable> vars;
  // For example, a 4x4x8 input (128 elements) with 10 units gives weights Shape{10, 128}.
  vars.push_back(variable("weights", weights_tensor_type(param_or("weights_bits", 8)), Shape{units, in}, 0,
                       Dense::Layout::ColMajor));
  layer_vars::append_thresholds(&vars, units);
  // Besides the thresholds, there are two int32 vectors per unit.
  vars.push_back(variable("threshold_learning", TensorType::int32, Shape{units}));
  vars.push_back(variable("thswap", TensorType::int32, Shape{units}));
  return vars;
}

uint64_t FullyConnected::compute_macs() const {
  // Every input element meets every unit. A missing or negative units value counts as 0.
  return input_dimensions().front().num_elements() * static_cast<uint64_t>(std::max(param_or("units", 0), 0));
}

uint8_t FullyConnected::default_output_bits() const {
  // With an activation, the width comes from the required act_bits; otherwise it is 32 bits.
  return has_activation() ? static_cast<uint8_t>(params()->get("act_bits")) : 32;
}

// ---------------------------------------------------------------------------------

Add::Add(LayerParams const& params, std::string name) : LayerImpl(params, std::move(name), ComponentKind::SKIP_DMA) {}

Shape Add::compute_output(std::vector<Shape> const& inputs) const {
  // Only the first two inputs are compared, and their shapes must match exactly; indexing assumes
  // at least two inputs.
  if (inputs[0] != inputs[1])
    refuse("inputs of different shapes " + inputs[0].to_string() + " and " + inputs[1].to_string());
  return inputs[0];
}

std::vector<DefaultVariable> Add::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  // Three shift vectors, each with one entry per channel of the first input.
  return {variable("a_shift", TensorType::uint8, Shape{channels}), variable("b_shift", TensorType::uint8, Shape{channels}),
          variable("output_shift", TensorType::int8, Shape{channels})};
}

// ---------------------------------------------------------------------------------

Dense2D::Dense2D(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::NONE) {}

Shape Dense2D::compute_output(std::vector<Shape> const& inputs) const {
  // Keeps the spatial extent and replaces the channels with units, without flattening; for
  // example, 8x8x16 with 32 units gives 8x8x32.
  return Shape{first(inputs)[0], first(inputs)[1], positive_param("units")};
}

uint64_t Dense2D::compute_macs() const {
  // Every input element times units, for example 8*8*16*32 = 32768.
  return input_dimensions().front().num_elements() * static_cast<uint64_t>(std::max(param_or("units", 0), 0));
}

// ---------------------------------------------------------------------------------

Concatenate::Concatenate(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::SKIP_DMA) {}

Shape Concatenate::compute_output(std::vector<Shape> const& inputs) const {
  // Concatenation runs along channels, so widths and heights must match. The channel sum is taken
  // in 64 bits and refused above the uint32 range. For example, 8x8x16 with 8x8x32 gives 8x8x48.
  if (inputs[0][0] != inputs[1][0] || inputs[0][1] != inputs[1][1])
    refuse("inputs of different sizes " + inputs[0].to_string() + " and " + inputs[1].to_string());
  const uint64_t channels = uint64_t(inputs[0][2]) + inputs[1][2];
  if (!fits_u32(channels)) refuse("too many channels");
  return Shape{inputs[0][0], inputs[0][1], static_cast<uint32_t>(channels)};
}

bool Concatenate::default_output_signed() const {
  // Signedness follows the first inbound layer, and the output is unsigned when there is none.
  auto in = first_inbound();
  return in && in->output_signed();
}

// ---------------------------------------------------------------------------------

ExtractToken::ExtractToken(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::NONE) {}

// A single token keeps only the channel extent: 1x1 by channels.
Shape ExtractToken::compute_output(std::vector<Shape> const& inputs) const { return Shape{1, 1, first(inputs)[2]}; }

bool ExtractToken::default_output_signed() const {
  auto in = first_inbound();
  return in && in->output_signed();
}

// ---------------------------------------------------------------------------------

Dequantizer::Dequantizer(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::NONE) {}

Shape Dequantizer::compute_output(std::vector<Shape> const& inputs) const { return first(inputs); }

std::vector<DefaultVariable> Dequantizer::default_variables(std::vector<Shape> const& inputs) const {
  // One float32 scale per input channel.
  return {variable("scales", TensorType::float32, Shape{first(inputs)[2]}, 1.0)};
}

// ---------------------------------------------------------------------------------

BufferTempConv::BufferTempConv(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::TNP_B) {}

Shape BufferTempConv::compute_output(std::vector<Shape> const& inputs) const {
  // Keeps the spatial extent, with filters as the new channel count.
  return Shape{first(inputs)[0], first(inputs)[1], positive_param("filters")};
}

std::vector<DefaultVariable> BufferTempConv::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  const uint32_t filters = positive_param("filters");
  // Weight rows are FIFO depth times channels, computed in 64 bits. For example, fifo 4 with 64
  // channels gives 256 rows and weights Shape{1, 1, 256, filters}.
  const uint64_t rows = uint64_t(fifo_rows(*params())) * channels;
  if (!fits_u32(rows)) refuse("too many weight rows");
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     Shape{1, 1, static_cast<uint32_t>(rows), filters}, channels, filters,
                                     param_or("activation", 0));
}

uint64_t BufferTempConv::compute_macs() const {
  const Shape input = input_dimensions().front();
  // Input elements times FIFO depth times filters; missing or negative filters count as 0.
  return input.num_elements() * fifo_rows(*params()) * static_cast<uint64_t>(std::max(param_or("filters", 0), 0));
}

// ---------------------------------------------------------------------------------

DepthwiseBufferTempConv::DepthwiseBufferTempConv(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::TNP_B) {}

Shape DepthwiseBufferTempConv::compute_output(std::vector<Shape> const& inputs) const { return first(inputs); }

std::vector<DefaultVariable> DepthwiseBufferTempConv::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  // The kernel [1, 1, fifo, channels] holds one weight per FIFO row for each channel.
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     Shape{1, 1, fifo_rows(*params()), channels}, channels, channels,
                                     param_or("activation", 0));
}

uint64_t DepthwiseBufferTempConv::compute_macs() const {
  // There is no filter factor: each element meets only its own channel's FIFO rows.
  return input_dimensions().front().num_elements() * fifo_rows(*params());
}

// ---------------------------------------------------------------------------------

StatefulRecurrentLegacy::StatefulRecurrentLegacy(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::TNP_R) {}

Shape StatefulRecurrentLegacy::compute_output(std::vector<Shape> const& inputs) const {
  // Keeps the spatial extent, with out_channels as the channel count.
  return Shape{first(inputs)[0], first(inputs)[1], positive_param("out_channels")};
}

// ---------------------------------------------------------------------------------

Dense1D::Dense1D(LayerParams const& params, std::string name)
    : LayerImpl(params, std::move(name), ComponentKind::FNP) {}

Shape Dense1D::compute_output(std::vector<Shape> const& inputs) const {
  // The same check as FullyConnected: the flattened input must fit a uint32 extent.
  if (!fits_u32(first(inputs).num_elements())) refuse("too many inputs");
  return Shape{1, 1, positive_param("units")};
}

std::vector<DefaultVariable> Dense1D::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t units = positive_param("units");
  const uint32_t in = flattened(first(inputs));
  std::vector<DefaultVariable> vars;
  // The weights are [in, units] with no column-major layout, unlike FullyConnected's [units, in].
  // A uint8 shift per input element follows.
  vars.push_back(variable("weights", weights_tensor_type(param_or("weights_bits", 8)), Shape{in, units}));
  vars.push_back(variable("input_shift", TensorType::uint8, Shape{in}));
  // A dense layer has no lookup table (the rules refuse one on an FNP).
  layer_vars::append_per_filter(&vars, units, param_or("activation", 0), false);
  return vars;
}

uint64_t Dense1D::compute_macs() const {
  // Every input element times units, with missing or negative units counted as 0.
  return input_dimensions().front().num_elements() * static_cast<uint64_t>(std::max(param_or("units", 0), 0));
}

}  // namespace velmo
