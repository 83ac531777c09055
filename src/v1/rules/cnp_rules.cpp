// Rules of first-generation convolutions on CNPs.

#include "v1/rules/cnp_rules.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <velmo/layers.h>

#include "v1/bounded_fields.h"
#include "v1/cnp_weight_sizes.h"
#include "v1/cnp_weights.h"
#include "v1/rules/checker.h"
#include "v1/rules/field_rules.h"
#include "v1/rules/pool_params.h"

namespace velmo::v1 {

namespace {

constexpr const char* kMaxInputWidth = "The maximum input width is ";
constexpr const char* kMaxInputHeight = "The maximum input height is ";
constexpr const char* kMaxInputChannels = "The maximum input channel value is ";
constexpr const char* kMaxFilters = "The maximum number of filters is ";
// Closes the parenthesis that kGapRows opens before the row count.
constexpr const char* kGotEnd = ")";
constexpr const char* kKernelNotSquare = "Kernel width and height must be equal";
constexpr const char* kStridesDiffer = "Horizontal and vertical strides must be equal";
constexpr const char* kStride = "Convolution stride must be 1 or 2";
constexpr const char* kStride2Kernel = "Convolution stride 2 is only supported for 3x3 kernels.";
constexpr const char* kPaddingSame = "Only padding same is supported";
constexpr const char* kPoolSize = "Pooling size must be 1, 2 or 3";
constexpr const char* kPoolSize3HalvoV2 = "Pooling size 3 is not supported on Halvo_v2";
constexpr const char* kPoolNotSquare = "Pooling width and height must be equal";
constexpr const char* kPoolStridesDiffer = "Pooling stride x and y must be equal";
constexpr const char* kPoolStrideAboveSize = "Pooling stride must be equal or lower than pooling size";
constexpr const char* kPoolAboveInput = "Pooling size cannot be greater than input dimensions";
constexpr const char* kAveragePoolGlobal = "Average pooling must be global";
constexpr const char* kAveragePoolWidth = "With average pooling, input width cannot exceed ";
constexpr const char* kGapRows =
    "When using Global Average Pooling, the output of the convolution must have at least 3 rows (currently ";
constexpr const char* kAveragePoolSplit = "With average pooling, spatial split is impossible";
constexpr const char* kStdKernel = "Kernel size must be 1, 3, 5 or 7";
constexpr const char* kStdWeightsBits = "Standard CNP weights bitwidth must be 1, 2 or 4";
constexpr const char* kFilterTooBig =
    "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth";
constexpr const char* kSepKernel = "Kernel size must be 3, 5 or 7";
constexpr const char* kSepWeightsBits = "Separable CNP weights bitwidth must be 2 or 4";
constexpr const char* kSepGap1x1 = "Separable CNP with Global Average Pooling does not support 1x1 inputs";
constexpr const char* kSepWeightsZero = "All weights in a separable cnp layer cannot be zeroes.";
// The given type is placed between this text and kPoolTypeEnd.
constexpr const char* kPoolType =
    "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). ";
constexpr const char* kPoolTypeEnd = " given.";

// These are limits on input width, height, channels and filter count, and each is inclusive: a
// width of 4096 passes and 4097 fails.
constexpr uint32_t kMaxWidth = 4096;
constexpr uint32_t kMaxHeight = 4096;
constexpr uint32_t kMaxChannels = 2048;
constexpr uint32_t kMaxFilterCount = 2048;
// Global average pooling runs on one NP over the whole input, so the input must fit
// one NP's input SRAM whatever the device's own sizes.
constexpr uint32_t kGapMaxWidth = 32;
// This limit applies to the convolution's output height, not its input.
constexpr uint32_t kGapMinRows = 3;
// The input-SRAM limit for global average pooling; a size equal to it still passes.
constexpr uint32_t kGapMaxInputWords = 10752;

// A linear scan; an empty list accepts nothing.
bool one_of(int value, std::initializer_list<int> accepted) {
  for (int a : accepted) {
    if (value == a) return true;
  }
  return false;
}

MappingStatus check_max_pooling(Shape const& input, LayerParams const& params, PoolingCalculatedParams const& pool,
                                HwVersion version) {
  // The whole parameter is tested: a window of 257 is not a window of 1.
  const int p = pool_width(params);
  static_assert(3 <= field_max(Field::PoolSize) && 3 <= field_max(Field::PoolStride),
                "the largest window and stride fit the pooling fields");
  // The rules run in the order written, and the first one broken sets the message.
  if (!one_of(p, {1, 2, 3})) return MappingError(kPoolSize);
  // A window of 3 passes the size rule above but is refused on Halvo_v2.
  if (version == Halvo_v2 && p == 3) return MappingError(kPoolSize3HalvoV2);
  if (pool_height(params) != p) return MappingError(kPoolNotSquare);
  if (pool.stride_x != pool.stride_y) return MappingError(kPoolStridesDiffer);
  // stride_x is equal to stride_y by the check above, so testing stride_y holds both strides to
  // the window.
  if (pool.stride_y > p) return MappingError(kPoolStrideAboveSize);
  const uint32_t size = static_cast<uint32_t>(p);
  // Example: a 3-wide window over a 2-wide input fails. The window is checked against both
  // input[0] and input[1].
  if (size > input[0] || size > input[1]) return MappingError(kPoolAboveInput);
  return MappingSuccess();
}

MappingStatus check_global_average_pooling(uint8_t input_bits, Shape const& input, LayerParams const& params,
                                           ConvCalculatedParams const& conv) {
  // Only a pool width of -1 is taken as global.
  if (pool_width(params) != -1) return MappingError(kAveragePoolGlobal);
  if (input[0] > kGapMaxWidth) return MappingError(kAveragePoolWidth + std::to_string(kGapMaxWidth));
  // The row count is the convolution's output height, which the message also shows.
  if (conv.out_height < kGapMinRows) {
    return MappingError(kGapRows + std::to_string(conv.out_height) + kGotEnd);
  }
  // The whole input is sized: every channel (input[2]) over the full height (input[1]). Global
  // average pooling must fit it all at once.
  const uint32_t words = get_cnp_input_sram_size(get_cnp_channel_container_size(input[0], input_bits), input[2],
                                                 input[1]);
  if (words > kGapMaxInputWords) return MappingError(kAveragePoolSplit);
  return MappingSuccess();
}

// The standard packers hold only what their codes can say (cnp_weights.h).
MappingStatus check_std_cnp_weights_range(Layer const& layer) {
  LayerParams const& params = *layer.params();
  // The accepted range depends on the weight width and the kernel width, and the bounds are passed
  // on to check_weights_range.
  const ValueRange range =
      std_cnp_weight_range(params.get("weights_bits"), static_cast<uint32_t>(params.get("kernel_width")));
  return check_weights_range(*layer.variables()->get("weights"), range.lowest, range.highest, "weights");
}

// Rules added after the list of each convolution kind, each after those older than
// itself, so that a layer the older rules refuse keeps their message.

// Both bit widths, which the NP's registers take halved in 2-bit fields.
MappingStatus check_cnp_bit_widths(uint8_t input_bits, LayerParams const& params) {
  // Input bits are checked before activation bits, and only the first failure is returned.
  MappingStatus status = check_input_bits(input_bits);
  if (!status.ok()) return status;
  return check_act_bits(params);
}

// The computed record keeps the max pooling strides in signed bytes, so that 128 and
// more pass the pooling rules wrapped; the NP takes them in 3 bits. The strides the
// layer computes with (a negative one being the window) are held to the window.
MappingStatus check_max_pooling_strides(LayerParams const& params) {
  // Layers without max pooling pass; their strides are not checked here.
  if (pool_type(params) != static_cast<int>(PoolType::Max)) return MappingSuccess();
  const int p = pool_width(params);
  if (pool_stride_x(params) > p || pool_stride_y(params) > p) return MappingError(kPoolStrideAboveSize);
  return MappingSuccess();
}

// The pool types the NP has.
MappingStatus check_cnp_pool_type(LayerParams const& params) {
  // Any other value, negative ones included, is reported with the value as given.
  const int type = pool_type(params);
  if (type != static_cast<int>(PoolType::NoPooling) && type != static_cast<int>(PoolType::Max) &&
      type != static_cast<int>(PoolType::Average)) {
    return MappingError(kPoolType + std::to_string(type) + kPoolTypeEnd);
  }
  return MappingSuccess();
}

}  // namespace

MappingStatus check_input_dimensions(Shape const& input_shape, uint32_t max_width, uint32_t max_height,
                                     uint32_t max_channels) {
  // Width, height and channels are tested in that order, each limit inclusive, and the first one
  // exceeded is reported.
  if (input_shape[0] > max_width) return MappingError(limit_text(kMaxInputWidth, max_width, input_shape[0]));
  if (input_shape[1] > max_height) return MappingError(limit_text(kMaxInputHeight, max_height, input_shape[1]));
  if (input_shape[2] > max_channels) {
    return MappingError(limit_text(kMaxInputChannels, max_channels, input_shape[2]));
  }
  return MappingSuccess();
}

MappingStatus check_cnp_input_dimensions(Shape const& input_shape) {
  return check_input_dimensions(input_shape, kMaxWidth, kMaxHeight, kMaxChannels);
}

MappingStatus check_cnp_common_constraints(uint8_t const& input_bits, Shape const& input_shape,
                                           LayerParams const& params, ConvCalculatedParams const& conv,
                                           PoolingCalculatedParams const& pool, HwVersion version) {
  MappingStatus status = check_cnp_input_dimensions(input_shape);
  if (!status.ok()) return status;

  // Taken as unsigned, a negative count is refused too; the message shows it as given.
  const int filters = params.get("filters");
  // Example: a filter count of -1 becomes 4294967295 here and exceeds 2048.
  if (static_cast<uint32_t>(filters) > kMaxFilterCount) {
    return MappingError(limit_text(kMaxFilters, kMaxFilterCount, filters));
  }

  const int kernel = params.get("kernel_width");
  // Only the kernel width is checked further by the kernel-size rules, so the two must be equal
  // first.
  if (kernel != params.get("kernel_height")) return MappingError(kKernelNotSquare);
  const int stride = params.get("stride_x");
  if (stride != params.get("stride_y")) return MappingError(kStridesDiffer);
  // A stride below 1 is no stride the CNP has either.
  if (stride > 2 || stride < 1) return MappingError(kStride);
  // Stride 2 is accepted only together with a 3-wide kernel.
  if (stride == 2 && kernel != 3) return MappingError(kStride2Kernel);
  if (params.get("padding") != static_cast<int>(Padding::Same)) return MappingError(kPaddingSame);

  // A type other than max or average passes here. check_cnp_pool_type, which runs last in both
  // convolution rules, refuses the types the NP lacks.
  switch (pool_type(params)) {
    case static_cast<int>(PoolType::Max): return check_max_pooling(input_shape, params, pool, version);
    case static_cast<int>(PoolType::Average):
      return check_global_average_pooling(input_bits, input_shape, params, conv);
    default: return MappingSuccess();
  }
}

// Values are read as int8_t. One non-zero value is enough to pass, and an empty tensor is refused
// like an all-zero one.
MappingStatus check_sep_cnp_weights_not_zero(Dense const& weights) {
  const int8_t* values = weights.data<int8_t>();
  for (size_t i = 0; i < weights.size(); ++i) {
    if (values[i] != 0) return MappingSuccess();
  }
  return MappingError(kSepWeightsZero);
}

MappingStatus CompatibilityCheckerImpl::check_std_cnp_constraints(Layer const& layer, HwVersion version) const {
  const uint8_t input_bits = layer.input_bits();
  const Shape input = layer.input_dimensions().at(0);
  auto const& conv_layer = dynamic_cast<Convolutional const&>(layer);
  LayerParams const& params = *layer.params();
  ConvCalculatedParams const& conv = conv_layer.conv_calculated_params();
  PoolingCalculatedParams const& pool = conv_layer.pool_calculated_params();

  MappingStatus status = check_cnp_common_constraints(input_bits, input, params, conv, pool, version);
  if (!status.ok()) return status;
  // The kernel width alone is tested, since the common rules already required a square kernel.
  if (!one_of(params.get("kernel_width"), {1, 3, 5, 7})) return MappingError(kStdKernel);
  if (!one_of(params.get("weights_bits"), {1, 2, 4})) return MappingError(kStdWeightsBits);
  // Asked with a count of one filter. The planner asks the same function through
  // is_weights_size_fit_np with its chosen count.
  if (!check_weights_size_fit_cnp(constraints, layer, 1)) return MappingError(kFilterTooBig);
  status = check_cnp_bit_widths(input_bits, params);
  if (!status.ok()) return status;
  // true marks the CNP case; the FullyConnected rules pass false.
  status = check_threshold_memory(layer, true);
  if (!status.ok()) return status;
  status = check_max_pooling_strides(params);
  if (!status.ok()) return status;
  // The weight values are checked only after every parameter rule has passed.
  status = check_std_cnp_weights_range(layer);
  if (!status.ok()) return status;
  return check_cnp_pool_type(params);
}

MappingStatus CompatibilityCheckerImpl::check_sep_cnp_constraints(Layer const& layer, HwVersion version) const {
  const uint8_t input_bits = layer.input_bits();
  const Shape input = layer.input_dimensions().at(0);
  auto const& sep_layer = dynamic_cast<SeparableConvolutional const&>(layer);
  LayerParams const& params = *layer.params();
  // Both tensors are fetched before any rule runs. The depthwise weights are "weights" and the
  // pointwise weights "weights_pw".
  std::shared_ptr<Dense> depthwise = layer.variables()->get("weights");
  std::shared_ptr<Dense> pointwise = layer.variables()->get("weights_pw");
  ConvCalculatedParams const& conv = sep_layer.conv_calculated_params();
  PoolingCalculatedParams const& pool = sep_layer.pool_calculated_params();

  MappingStatus status = check_cnp_common_constraints(input_bits, input, params, conv, pool, version);
  if (!status.ok()) return status;
  if (!one_of(params.get("kernel_width"), {3, 5, 7})) return MappingError(kSepKernel);
  static_assert((4 >> 1) <= field_max(Field::SeparableWeightsBitsHalvedDw) &&
                    (4 >> 1) <= field_max(Field::SeparableWeightsBitsHalvedPw),
                "4-bit weights fit the separable CNP's fields");
  if (!one_of(params.get("weights_bits"), {2, 4})) return MappingError(kSepWeightsBits);
  // Refused only when pooling is average and the input is 1 x 1.
  if (pool_type(params) == static_cast<int>(PoolType::Average) && input[0] == 1 && input[1] == 1) {
    return MappingError(kSepGap1x1);
  }
  if (!check_weights_size_fit_cnp(constraints, layer, 1)) return MappingError(kFilterTooBig);
  // The depthwise tensor is tested first, so its message wins when both tensors are all zero.
  status = check_sep_cnp_weights_not_zero(*depthwise);
  if (!status.ok()) return status;
  status = check_sep_cnp_weights_not_zero(*pointwise);
  if (!status.ok()) return status;
  status = check_cnp_bit_widths(input_bits, params);
  if (!status.ok()) return status;
  // One range, derived from weights_bits, holds both tensors. The names given select which tensor
  // a message reports.
  const ValueRange range = sep_cnp_weight_range(params.get("weights_bits"));
  status = check_weights_range(*depthwise, range.lowest, range.highest, "weights");
  if (!status.ok()) return status;
  status = check_weights_range(*pointwise, range.lowest, range.highest, "weights_pw");
  if (!status.ok()) return status;
  // The threshold-memory and pooling rules come after all the weight checks.
  status = check_threshold_memory(layer, true);
  if (!status.ok()) return status;
  status = check_max_pooling_strides(params);
  if (!status.ok()) return status;
  return check_cnp_pool_type(params);
}

}  // namespace velmo::v1
