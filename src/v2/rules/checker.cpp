// The second-generation rule checker: per-layer dispatch, the component check, and the
// size questions of the split planner.

#include <v2/rules/checker.h>

#include <limits>
#include <stdexcept>
#include <string>

#include <velmo/device.h>
#include <velmo/hrc_formats.h>
#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/mesh.h>
#include <velmo/shared_rules.h>

#include <v2/rules/add_rules.h>
#include <v2/rules/cnp_common_rules.h>
#include <v2/rules/conv_rules.h>
#include <v2/rules/dense_rules.h>
#include <v2/rules/input_conv_rules.h>
#include <v2/rules/tnp_b_rules.h>
#include <v2/rules/tnp_r_rules.h>
#include <v2/program/bounded_fields.h>
#include <v2/program/np_registers.h>
#include <v2/program/variables_format.h>
#include <v2/program/weight_sizes.h>

namespace velmo::v2 {

namespace {

constexpr const char* kUnsupportedLayerType = "Unsupported layer type on v2.";
constexpr const char* kNpInputWidth = " exceeds the maximum value for NP input width: ";
constexpr const char* kNpTypeNotSupported = "Type of NP not supported.";

constexpr const char* kUnexpectedWeightLayer = "Unexpected layer type for CNP or TNP-B.";

// An NP's input part, rounded up to its row container, within the split caps.
constexpr uint32_t kMaxNpInputWidth = kNpSplitCaps.width;
constexpr uint32_t kMaxChannelContentWords = field_mask(kChannelContentField.width);

// The shift variables and the most bits each may use, in checking order: all but the
// input shift are fields of the per-filter words.
constexpr VariableBitLimit kShiftLimits[] = {
    {"input_shift", 3},
    {"max_value_shift", kClipShiftBits},
    {"output_shift", kOutputShiftBits},
    {"bias_shift", kBiasShiftBits},
};
// An input convolution's shifts go to the HRC's activation words, held by the same rule.
static_assert(kHrcClipShiftBits == kClipShiftBits && kHrcOutputShiftBits == kOutputShiftBits &&
                  kHrcBiasShiftBits == kBiasShiftBits,
              "the HRC's shift fields are as wide as the NPs'");

// Products of share sizes are taken in 64 bits and stick at the top instead of
// wrapping, so that a huge share never looks small enough to fit.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t round_up(uint64_t a, uint64_t multiple) { return ceil_div(a, multiple) * multiple; }

// The rules of the layer's own type.
MappingStatus check_layer_type_rules(HardwareConstraints const& constraints, Layer const& layer,
                                     std::shared_ptr<Layer> const& previous) {
  switch (layer.params()->layer_type()) {
    case LayerType::Add: return check_add_constraints(layer);
    case LayerType::Concatenate: return check_concatenate_constraints(layer);
    case LayerType::Conv2D: return check_conv2d_constraints(constraints, layer);
    case LayerType::InputConv2D: return check_input_conv2d_constraints(layer);
    case LayerType::DepthwiseConv2D: return check_dwconv2d_constraints(constraints, layer);
    case LayerType::Conv2DTranspose: return check_conv2dtranspose_constraints(constraints, layer);
    case LayerType::Dequantizer: return MappingSuccess();
    case LayerType::DepthwiseConv2DTranspose: return check_dwconv2dtranspose_constraints(constraints, layer);
    case LayerType::BufferTempConv: return check_buffer_temp_conv_constraints(constraints, layer);
    case LayerType::DepthwiseBufferTempConv:
      return check_depthwise_buffer_temp_conv_constraints(constraints, layer);
    case LayerType::StatefulRecurrentLegacy: return check_tnp_r_constraints(layer);
    case LayerType::Dense1D: return check_fnp_constraints(constraints, layer, previous);
    default: return LayerMappingError(layer, kUnsupportedLayerType);
  }
}

// Rules of the layer's own type added after the lookup-table and output rules, so that a
// layer those refuse keeps their message.
MappingStatus check_layer_type_later_rules(Layer const& layer) {
  switch (layer.params()->layer_type()) {
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose: return check_transposed_pooling(layer);
    case LayerType::Add: return check_add_shifts_held(layer);
    case LayerType::StatefulRecurrentLegacy: return check_tnp_r_programmed(layer);
    default: return MappingSuccess();
  }
}

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_layer_compatibility(Layer const& layer,
                                                                  std::shared_ptr<Layer> const& previous,
                                                                  HwVersion version) const {
  // The input layers stay on the host, so their rules are the first mapped layer's.
  const MappingStatus input = check_inbound_input_widths(layer);
  if (!input.ok()) return input;
  for (VariableBitLimit const& limit : kShiftLimits) {
    MappingStatus status = check_variable_bitwidth(layer, limit.max_bits, limit.name);
    if (!status.ok()) return status;
  }
  MappingStatus status = check_supported_activation(layer);
  if (!status.ok()) return status;

  status = check_layer_type_rules(constraints, layer, previous);
  if (!status.ok()) return status;
  // The rules below came after the refusal of an HRC layer on a device without one,
  // which the backend gives next: such a layer keeps that message.
  if (layer.is_target_component(ComponentKind::HRC) && !device.mesh().has_hrc) return MappingSuccess();
  status = check_lut_values(layer);
  if (!status.ok()) return status;
  status = check_has_output(layer);
  if (!status.ok()) return status;
  status = check_layer_type_later_rules(layer);
  if (!status.ok()) return status;
  return check_known_activation(layer);
}

// check_layer_sequence is defined with the sequence rules (sequence_rules.cpp).

MappingStatus CompatibilityCheckerImpl::check_layer_mappings(Layer const& layer,
                                                             std::vector<hw::Component> const& components) const {
  for (hw::Component const& component : components) {
    if (component.type != hw::Type::CNP1 && component.type != hw::Type::CNP2) continue;
    // A component without NP details has no input share to measure.
    if (!component.np_details) continue;
    const uint64_t width = round_up(component.np_details->spatial_partition.shape[0], 4);
    if (width > kMaxNpInputWidth) {
      return {1, std::to_string(width) + kNpInputWidth + std::to_string(kMaxNpInputWidth)};
    }
  }
  return MappingSuccess();
}

bool is_sram_input_fit(hw::Type type, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo_size,
                       uint8_t input_bits, uint32_t reserved_words, uint32_t limit_words) {
  uint64_t size = 0;
  switch (type) {
    case hw::Type::CNP1:
    case hw::Type::CNP2: {
      // Every row of every channel starts on a 32-bit word.
      const uint64_t row_bytes = ceil_div(uint64_t(width) * input_bits, 8);
      const uint64_t row_words = ceil_div(row_bytes, 4);
      // A Conv2D NP takes one row of all its channels in a 14-bit register field: a share
      // whose row takes more words does not fit, even when the SRAM would hold it.
      if (mul_sat(channels, row_words) > field_mask(CNP8_CPK_ICONT_SIZE.width)) return false;
      size = mul_sat(mul_sat(height, channels), row_words);
      break;
    }
    case hw::Type::TNP_B: {
      // The FIFO holds fifo_size past frames next to the current one, each frame
      // aligned on 64 words.
      const uint64_t bits = mul_sat(mul_sat(mul_sat(round_up(channels, 4), height), width), input_bits);
      const uint64_t frame = round_up(ceil_div(bits, 32), 64);
      size = mul_sat(uint64_t(fifo_size) + 1, frame);
      break;
    }
    default: throw std::runtime_error(kNpTypeNotSupported);
  }
  // A reservation above the limit leaves room for nothing.
  if (reserved_words > limit_words) return false;
  return size <= limit_words - reserved_words;
}

bool CompatibilityCheckerImpl::is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                               uint32_t channels, uint32_t fifo_size,
                                                               uint8_t input_bits,
                                                               uint32_t reserved_words) const {
  return is_sram_input_fit(type, height, width, channels, fifo_size, input_bits, reserved_words,
                           constraints.input_sram_single_words);
}

bool CompatibilityCheckerImpl::is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                             uint32_t channels, uint32_t fifo_size,
                                                             uint8_t input_bits,
                                                             uint32_t reserved_words) const {
  return is_sram_input_fit(type, height, width, channels, fifo_size, input_bits, reserved_words,
                           constraints.input_sram_dual_words);
}

bool CompatibilityCheckerImpl::is_weights_size_fit_np(Layer const& layer, uint32_t filters) const {
  const uint32_t size = get_weights_100b_size(layer, filters);
  // The weight content of one input channel is written to an 18-bit register field.
  auto params = layer.params();
  switch (params->layer_type()) {
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose: {
      const uint32_t channel = conv2d_ch_cont_100b_size(static_cast<uint32_t>(params->get("kernel_size")), filters,
                                                        static_cast<uint8_t>(params->get("weights_bits")));
      if (channel > kMaxChannelContentWords) return false;
      break;
    }
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      if (size > kMaxChannelContentWords) return false;
      break;
    case LayerType::BufferTempConv:
      if (buffer_temp_conv_ch_cont_100b_size(filters) > kMaxChannelContentWords) return false;
      break;
    case LayerType::DepthwiseBufferTempConv: break;
    default: throw std::invalid_argument(kUnexpectedWeightLayer);
  }
  return size <= constraints.weight_mem_words;
}

NpSplitParams CompatibilityCheckerImpl::np_split_params(hw::Type type, LayerParams const& params) const {
  NpSplitParams split;
  split.filters = params.has("filters") ? static_cast<uint32_t>(params.get("filters")) : 0;
  split.pool_type = params.has("pool_type") ? static_cast<uint32_t>(params.get("pool_type")) : 0;
  const uint32_t pool_size = params.has("pool_size") ? static_cast<uint32_t>(params.get("pool_size")) : 0;
  split.pool_width = pool_size;
  split.pool_height = pool_size;
  // A TNP-B convolves along time only: its share borrows nothing from its neighbours.
  const uint32_t margin = type == hw::Type::TNP_B ? 0 : static_cast<uint32_t>(params.get("kernel_size")) / 2;
  split.margin_left = margin;
  split.margin_right = margin;
  split.margin_top = margin;
  split.margin_bottom = margin;
  return split;
}

bool CompatibilityCheckerImpl::check_fnp3_sram_size(HardwareConstraints const& constraints,
                                                    Layer const& layer) const {
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

}  // namespace velmo::v2
