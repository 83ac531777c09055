// Rules shared by the CNP convolutions.

#include <v2/rules/cnp_common_rules.h>

#include <cstdint>
#include <string>

#include <velmo/layer.h>
#include <velmo/runtime_info.h>
#include <velmo/shared_rules.h>

#include <v2/program/bounded_fields.h>
#include <v2/program/layer_settings.h>
#include <v2/program/variables_format.h>

namespace velmo::v2 {

namespace {

constexpr const char* kActivationOutputAtMost8 = "With activation output bitwidth should be <= 8.";
constexpr const char* kInputBelowWeights = "Input bits should be >= weights bits.";
constexpr const char* kMaxFilters = "The maximum number of filters is ";
constexpr const char* kGot = " (got ";
constexpr const char* kGotEnd = ")";
constexpr const char* kInputShiftMemory = "Input shift exceeds memory. Maximum size is ";
constexpr const char* kInputShiftGot = " bytes. (got ";
constexpr const char* kInputShiftEnd = " bytes.)";
constexpr const char* kMaxWidth = "The maximum input width is ";
constexpr const char* kMaxHeight = "The maximum input height is ";
constexpr const char* kMaxChannels = "The maximum input channel value is ";
constexpr const char* kPaddingSame = "Only padding 'Same' is supported.";
constexpr const char* kActivationOutput4Or8 = "With activation output bitwidth should be 4 or 8.";
constexpr const char* kActivationOutput8 = "With activation output bitwidth should be 8.";
constexpr const char* kFourBitNeedsRelu = "4-bit activation is only supported with ReLU.";
constexpr const char* kNoActivationOutput = "Without activation output bitwidth should be 8 or 28.";
constexpr const char* kPoolingAndStride = "The CNP cannot support both pooling and stride.";
constexpr const char* kPoolSize = "Pooling size must be 1 or 2";
constexpr const char* kKernelStride = "Unsupported kernel stride. The kernel stride should be 1 or 2. ";
constexpr const char* kPoolType =
    "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). ";
constexpr const char* kGiven = " given.";
constexpr const char* kNoPooling = "Transposed convolutions have no pooling. The pooling type should be 0 (none). ";
constexpr const char* kPoolStrides = "Pooling stride x and y must be equal";
constexpr const char* kPoolLargerThanInput = "Pooling size cannot be greater than input dimensions";
constexpr const char* kMaxPoolLut = "Max pooling is not supported with activation LUT.";
constexpr const char* kAvgPoolOutput = "With average pooling output bitwidth should be <= 8.";
constexpr const char* kAvgPoolGlobal = "Global Average pooling must be global";
constexpr const char* kGapWidth = "When using Global Average Pooling, input width cannot exceed ";
constexpr const char* kGapRows = "When using Global Average Pooling, the output of the convolution must have at least ";
constexpr const char* kGapRowsCurrently = " rows (currently ";
constexpr const char* kGapArea = "When using Global Average Pooling, input dimensions width * height cannot exceed ";
constexpr const char* kGapSplit = "When using Global Average Pooling, spatial split is impossible";
constexpr const char* kExpectedBitwidth = "Expected bitwidth is ";
constexpr const char* kProvidedWeights = "-bit but provided weights are ";
constexpr const char* kBitEnd = "-bit.";

// Global average pooling runs on one NP over the whole input.
constexpr uint32_t kGapMaxWidth = 64;
// The convolution output must keep at least this many rows under global average pooling.
constexpr uint32_t kGapMinRows = 1;
// This bounds width times height, not width alone. A 12x12 input (144) passes, while a 64x3 input
// (192) fails although its width is within kGapMaxWidth.
constexpr uint32_t kGapMaxArea = 144;

// Joins the pieces into one message. For example, limit_text(kMaxWidth, 64, 80) gives "The maximum
// input width is 64 (got 80)".
std::string limit_text(const char* what, uint64_t limit, uint64_t value) {
  return what + std::to_string(limit) + kGot + std::to_string(value) + kGotEnd;
}

}  // namespace

std::string max_filters_text(uint64_t limit, uint64_t filters) { return limit_text(kMaxFilters, limit, filters); }

// Each check returns as soon as one fails, so a layer that breaks several of these rules gets only
// the first message: the activation output width, then input bits against weight bits, then the
// input dimensions, then the filter count, then the input-shift memory.
MappingStatus check_cnp_common_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  auto params = layer.params();
  // Here a layer with an activation and an output wider than 8 bits is refused. The exact widths
  // (4 or 8) are judged later, by check_output_bitwidth in each convolution's chain.
  if (layer.has_activation() && layer.output_bits() > 8) return LayerMappingError(layer, kActivationOutputAtMost8);
  // The input width is cast to int so that it compares signed against the int "weights_bits". For
  // example, a 4-bit input with 8-bit weights is refused.
  if (int(layer.input_bits()) < params->get("weights_bits")) return LayerMappingError(layer, kInputBelowWeights);

  MappingStatus status = check_cnp_input_dimensions(constraints, layer);
  if (!status.ok()) return status;

  // A layer without a "filters" parameter takes the channel count of its first input, which is
  // index 2 of the shape.
  const uint32_t filters = params->has("filters") ? static_cast<uint32_t>(params->get("filters"))
                                                  : layer.input_dimensions().front()[2];
  if (filters > constraints.max_filters) {
    return LayerMappingError(layer, max_filters_text(constraints.max_filters, filters));
  }

  // Three bytes per 24-bit word of the input-shift memory.
  const uint32_t words = cnp_tnp_input_shift_24b_size(*layer.variables()->get("input_shift"));
  // The message gives byte counts. The 3ull factor makes each product 64-bit, so a large word
  // count cannot wrap in 32 bits. A limit of 1024 words reads as 3072 bytes.
  if (words > constraints.input_shift_mem_words) {
    return LayerMappingError(layer, kInputShiftMemory + std::to_string(3ull * constraints.input_shift_mem_words) +
                                        kInputShiftGot + std::to_string(3ull * words) + kInputShiftEnd);
  }
  return MappingSuccess();
}

// Only the first input is checked: index 0 is the width, 1 the height and 2 the channels. Each
// test uses >, so a dimension equal to its limit passes.
MappingStatus check_cnp_input_dimensions(HardwareConstraints const& constraints, Layer const& layer) {
  const Shape input = layer.input_dimensions().front();
  if (input[0] > constraints.max_input_width) {
    return LayerMappingError(layer, limit_text(kMaxWidth, constraints.max_input_width, input[0]));
  }
  if (input[1] > constraints.max_input_height) {
    return LayerMappingError(layer, limit_text(kMaxHeight, constraints.max_input_height, input[1]));
  }
  if (input[2] > constraints.max_input_channels) {
    return LayerMappingError(layer, limit_text(kMaxChannels, constraints.max_input_channels, input[2]));
  }
  return MappingSuccess();
}

MappingStatus check_cnp_padding(Layer const& layer) {
  // Any padding value other than Padding::Same is refused, whatever it stands for.
  if (layer.params()->get("padding") == static_cast<int>(Padding::Same)) return MappingSuccess();
  return LayerMappingError(layer, kPaddingSame);
}

// With an activation, an 8-bit output always passes, and a 4-bit output passes only when
// allow_4bit is set and the activation is ReLU. For example, a 4-bit output with a lookup table
// gets kFourBitNeedsRelu when allow_4bit is set, and kActivationOutput8 when it is not. Without an
// activation, only 8 or 28 bits pass.
MappingStatus check_output_bitwidth(Layer const& layer, bool allow_4bit) {
  const uint8_t output_bits = layer.output_bits();
  if (layer.has_activation()) {
    if (output_bits == 8) return MappingSuccess();
    if (output_bits == 4 && allow_4bit) {
      if (layer.params()->get("activation") == static_cast<int>(ActivationType::ReLU)) return MappingSuccess();
      return LayerMappingError(layer, kFourBitNeedsRelu);
    }
    return LayerMappingError(layer, allow_4bit ? kActivationOutput4Or8 : kActivationOutput8);
  }
  if (output_bits == 8 || output_bits == 28) return MappingSuccess();
  return LayerMappingError(layer, kNoActivationOutput);
}

MappingStatus check_cnp_pooling(HardwareConstraints const& constraints, Layer const& layer) {
  // Both records are fetched first: a layer without them is a caller's mistake.
  ConvCalculatedParams const& conv = dynamic_cast<HasConvParams const&>(layer).conv_calculated_params();
  PoolingCalculatedParams const& pool = dynamic_cast<HasPoolParams const&>(layer).pool_calculated_params();

  auto params = layer.params();
  const int pool_type = params->get("pool_type");
  // A strided convolution without pooling returns here, so the stride test below applies only to
  // pooling layers.
  if (pool_type == static_cast<int>(PoolType::NoPooling)) return MappingSuccess();
  // Any pooling type other than none reaches this test, even one that check_cnp_pool_type refuses
  // later. A stride-2 layer with an unknown pooling type therefore gets kPoolingAndStride.
  if (kernel_stride_of(*params) > 1) return LayerMappingError(layer, kPoolingAndStride);

  const Shape input = layer.input_dimensions().front();
  const uint32_t width = input[0];
  const uint32_t height = input[1];

  if (pool_type == static_cast<int>(PoolType::Max)) {
    const int pool_size = params->get("pool_size");
    if (pool_size != 1 && pool_size != 2) return LayerMappingError(layer, kPoolSize);
    if (pool.stride_x != pool.stride_y) return LayerMappingError(layer, kPoolStrides);
    // Both sides are widened to int64_t so the unsigned width is not compared in unsigned
    // arithmetic. For example, width 1 with pool_size 2 is refused.
    if (int64_t(width) < pool_size || int64_t(height) < pool_size) {
      return LayerMappingError(layer, kPoolLargerThanInput);
    }
    if (layer.has_activation_type(ActivationType::LUT)) return LayerMappingError(layer, kMaxPoolLut);
    return MappingSuccess();
  }

  if (pool_type == static_cast<int>(PoolType::Average)) {
    if (layer.output_bits() > 8) return LayerMappingError(layer, kAvgPoolOutput);
    // A pool_size of -1 marks global average pooling; any other size is refused.
    if (params->get("pool_size") != -1) return LayerMappingError(layer, kAvgPoolGlobal);
    if (width > kGapMaxWidth) return LayerMappingError(layer, kGapWidth + std::to_string(kGapMaxWidth));
    // The rows counted are the convolution's output rows (out_height), not the input height.
    const uint32_t rows = conv.out_height;
    if (rows < kGapMinRows) {
      return LayerMappingError(layer, kGapRows + std::to_string(kGapMinRows) + kGapRowsCurrently +
                                          std::to_string(rows) + kGotEnd);
    }
    if (uint64_t(width) * height > kGapMaxArea) {
      return LayerMappingError(layer, kGapArea + std::to_string(kGapMaxArea));
    }
    // The whole input must fit one NP in single-buffer mode, each row of each channel
    // starting on a 32-bit word.
    const uint64_t row_bytes = (uint64_t(width) * layer.input_bits() + 7) / 8;
    const uint64_t row_words = (row_bytes + 3) / 4;
    const uint64_t size = uint64_t(rows) * input[2] * row_words;
    if (size > constraints.input_sram_single_words) return LayerMappingError(layer, kGapSplit);
    return MappingSuccess();
  }
  // Any other type is refused by check_cnp_pool_type, after the rest of the layer's rules.
  return MappingSuccess();
}

MappingStatus check_cnp_pool_type(Layer const& layer) {
  const int pool_type = layer.params()->get("pool_type");
  if (pool_type == static_cast<int>(PoolType::NoPooling) || pool_type == static_cast<int>(PoolType::Max) ||
      pool_type == static_cast<int>(PoolType::Average)) {
    return MappingSuccess();
  }
  // The text carries the value, e.g. "... 2 (average). 3 given."
  return LayerMappingError(layer, kPoolType + std::to_string(pool_type) + kGiven);
}

MappingStatus check_cnp_kernel_stride(Layer const& layer) {
  // The CNP computes any stride below 1 as 1, as the layer does.
  const int stride = kernel_stride_of(*layer.params());
  // For example, stride 3 gives "Unsupported kernel stride. The kernel stride should be 1 or 2. 3
  // given."
  if (stride <= kCnpMaxKernelStride) return MappingSuccess();
  return LayerMappingError(layer, kKernelStride + std::to_string(stride) + kGiven);
}

MappingStatus check_transposed_pooling(Layer const& layer) {
  // A layer without the key does not pool, as the runtime library computes it.
  const int pool_type = layer.params()->get_or("pool_type", static_cast<int>(PoolType::NoPooling));
  if (pool_type == static_cast<int>(PoolType::NoPooling)) return MappingSuccess();
  // A type no CNP has keeps check_cnp_pool_type's message. A max or average type then falls
  // through to kNoPooling, e.g. "... should be 0 (none). 1 given."
  MappingStatus status = check_cnp_pool_type(layer);
  if (!status.ok()) return status;
  return LayerMappingError(layer, kNoPooling + std::to_string(pool_type) + kGiven);
}

MappingStatus check_weights_bitwidth(Layer const& layer) {
  const int used = evaluate_bitwidth(*layer.variables()->get("weights"));
  const int declared = layer.params()->get("weights_bits");
  // Declaring more bits than the weights use passes: declared 8 with 4 used is fine. Declared 4
  // with 6 used gives "Expected bitwidth is 4-bit but provided weights are 6-bit."
  if (declared >= used) return MappingSuccess();
  return LayerMappingError(layer, kExpectedBitwidth + std::to_string(declared) + kProvidedWeights +
                                      std::to_string(used) + kBitEnd);
}

MappingStatus check_has_output(Layer const& layer) {
  MappingStatus status = check_has_output_plain(layer);
  // A success is returned as it is. A failure is rebuilt as a LayerMappingError for this layer,
  // keeping the message of check_has_output_plain.
  if (status.ok()) return status;
  return LayerMappingError(layer, status.message);
}

}  // namespace velmo::v2
