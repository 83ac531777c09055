// Rules of BufferTempConv and DepthwiseBufferTempConv layers.

#include <v2/rules/tnp_b_rules.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <velmo/layer.h>

#include <v2/program/np_registers.h>
#include <v2/program/tnpb_recording.h>
#include <v2/program/tnpb_weights.h>
#include <v2/program/variables_format.h>

namespace velmo::v2 {

namespace {

constexpr const char* kInput8 = "Input should be 8-bit.";
constexpr const char* kOutput8 = "Output should be 8-bit.";
constexpr const char* kWeights8 = "Only 8-bit weights are supported.";
constexpr const char* kMaxFilters = "The maximum number of filters is ";
constexpr const char* kMaxWidth = "The maximum input width is ";
constexpr const char* kMaxHeight = "The maximum input height is ";
constexpr const char* kMaxChannels = "The maximum input channel value is ";
constexpr const char* kMinFifoSize = "The minimum FIFO size is ";
constexpr const char* kMaxFifoSize = "The maximum FIFO size is ";
constexpr const char* kGot = " (got ";
constexpr const char* kGotEnd = ")";
constexpr const char* kInputShiftMemory = "Input shift exceeds memory. Maximum size is ";
constexpr const char* kInputShiftGot = " bytes. (got ";
constexpr const char* kInputShiftEnd = " bytes.)";

// Fixed limits of the TNP-B, whatever the device.
constexpr uint32_t kMaxInputWidth = 4096;
constexpr uint32_t kMaxInputHeight = 4096;
constexpr uint32_t kMaxInputChannels = 2048;
constexpr uint32_t kMaxFilterCount = 2048;

bool is_depthwise(Layer const& layer) { return layer.params()->layer_type() == LayerType::DepthwiseBufferTempConv; }

// The FIFO depth the registers hold; a depthwise layer's taps (one per FIFO frame) must
// also fit the weight word of their channel.
uint32_t max_fifo_size(Layer const& layer) {
  return is_depthwise(layer) ? std::min(kTnpBMaxFifoSize, kTnpBMaxDepthwiseTaps) : kTnpBMaxFifoSize;
}

std::string limit_text(const char* what, uint32_t limit, uint32_t value) {
  return what + std::to_string(limit) + kGot + std::to_string(value) + kGotEnd;
}

}  // namespace

MappingStatus check_tnp_b_input_dimensions(Layer const& layer) {
  const Shape input = layer.input_dimensions().front();
  if (input[0] > kMaxInputWidth) return LayerMappingError(layer, limit_text(kMaxWidth, kMaxInputWidth, input[0]));
  if (input[1] > kMaxInputHeight) {
    return LayerMappingError(layer, limit_text(kMaxHeight, kMaxInputHeight, input[1]));
  }
  if (input[2] > kMaxInputChannels) {
    return LayerMappingError(layer, limit_text(kMaxChannels, kMaxInputChannels, input[2]));
  }
  return MappingSuccess();
}

namespace {

// What the registers hold, judged after the other rules so that a layer keeps the
// message they give: the FIFO depth (at least one frame), and for a standard layer,
// whose NPs read every input channel and count them in their registers, the channel
// count (a depthwise NP counts only its share of them).
MappingStatus check_tnp_b_registers_take(Layer const& layer) {
  const int fifo_size = layer.params()->get("fifo_size");
  if (fifo_size < kTnpBMinFifoSize) {
    return LayerMappingError(layer, kMinFifoSize + std::to_string(kTnpBMinFifoSize) + kGot +
                                        std::to_string(fifo_size) + kGotEnd);
  }
  const uint32_t max_fifo = max_fifo_size(layer);
  if (static_cast<uint32_t>(fifo_size) > max_fifo) {
    return LayerMappingError(layer, kMaxFifoSize + std::to_string(max_fifo) + kGot + std::to_string(fifo_size) +
                                        kGotEnd);
  }
  const uint32_t channels = layer.input_dimensions().front()[2];
  const uint32_t max_channels = field_mask(kTnpBChannelsBits);
  if (!is_depthwise(layer) && channels > max_channels) {
    return LayerMappingError(layer, limit_text(kMaxChannels, max_channels, channels));
  }
  return MappingSuccess();
}

}  // namespace

MappingStatus check_tnp_b_common_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  if (layer.input_bits() != 8) return LayerMappingError(layer, kInput8);
  if (layer.output_bits() != 8) return LayerMappingError(layer, kOutput8);
  MappingStatus status = check_tnp_b_input_dimensions(layer);
  if (!status.ok()) return status;

  auto params = layer.params();
  if (params->get("weights_bits") != 8) return LayerMappingError(layer, kWeights8);
  const uint32_t filters = params->has("filters") ? static_cast<uint32_t>(params->get("filters"))
                                                  : layer.input_dimensions().front()[2];
  if (filters > kMaxFilterCount) return LayerMappingError(layer, limit_text(kMaxFilters, kMaxFilterCount, filters));

  // Three bytes per 24-bit word of the input-shift memory.
  const uint32_t words = cnp_tnp_input_shift_24b_size(*layer.variables()->get("input_shift"));
  if (words > constraints.input_shift_mem_words) {
    return LayerMappingError(layer, kInputShiftMemory + std::to_string(3ull * constraints.input_shift_mem_words) +
                                        kInputShiftGot + std::to_string(3ull * words) + kInputShiftEnd);
  }
  return check_tnp_b_registers_take(layer);
}

MappingStatus check_buffer_temp_conv_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

MappingStatus check_depthwise_buffer_temp_conv_constraints(HardwareConstraints const& constraints,
                                                           Layer const& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

}  // namespace velmo::v2
