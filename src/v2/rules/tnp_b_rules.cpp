// Rules of BufferTempConv and DepthwiseBufferTempConv layers.

#include <v2/rules/tnp_b_rules.h>

#include <cstdint>
#include <string>

#include <velmo/layer.h>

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
  return MappingSuccess();
}

MappingStatus check_buffer_temp_conv_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

MappingStatus check_depthwise_buffer_temp_conv_constraints(HardwareConstraints const& constraints,
                                                           Layer const& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

}  // namespace velmo::v2
