// Rules of the first-generation input convolution on the HRC.

#include "v1/rules/hrc_rules.h"

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <string>

#include <velmo/register_field.h>
#include <velmo/runtime_info.h>
#include <velmo/shared_rules.h>

#include "v1/program/hrc_recording.h"
#include "v1/rules/field_rules.h"
#include "v1/rules/pool_params.h"

namespace velmo::v1 {

namespace {

constexpr const char* kKernelNotSymmetric = "kernel size should be symmetric.";
constexpr const char* kKernelSize = "kernel size should be 3, 5 or 7";
constexpr const char* kActBits = "act_bits should be 1, 2 or 4";
constexpr const char* kInputChannels = "input_channels must be 1 or 3";
constexpr const char* kStrideX = "stride_x should be 1, 2 or 3";
constexpr const char* kStrideY = "stride_y should be 1, 2 or 3";
constexpr const char* kNeurons = "num_neurons should be set between 1 and ";
constexpr const char* kValidHeight1 = "With valid padding, a ";
constexpr const char* kValidHeight2 = " kernel size and a ";
constexpr const char* kValidHeight3 = " kernel stride, input second dimension size cannot be smaller than ";
constexpr const char* kMinHeight = "input second dimension size cannot be smaller than ";
constexpr const char* kMinWidth = "input first dimension size cannot be smaller than ";
constexpr const char* kWidthBelowKernel = "input first dimension size cannot be smaller than kernel size";
constexpr const char* kMaxHeight = "The maximum input second dimension size is ";
constexpr const char* kAveragePool = "pool_type cannot be Average";
constexpr const char* kPoolY = "pooling_y should be 1 or 2";
constexpr const char* kPoolX = "pooling_x should be 1 or 2";
constexpr const char* kPoolStride = "pool_size and pool_stride should be equal";
constexpr const char* kPoolOutputRows = "with max pooling, output second dimension size must be at least 2";
constexpr const char* kNoActivation =
    "The first convolutional layer of a model can only be mapped if its activations are enabled";
constexpr const char* kWeightsZero = "All weights in a hrc layer cannot be zeroes.";
constexpr const char* kActStep = "act_step should be between 0 and ";
constexpr const char* kActStepReceives = ". Receives act_step ";
constexpr const char* kPaddingValue = "padding_value should be between 0 and ";
constexpr const char* kPaddingValueReceives = ". Receives padding_value ";

// The HRC reads its input through a window of at least five rows and columns.
constexpr int kMinInputSize = 5;
constexpr int kMaxInputHeight = 256;
// The fields of the HRC's thresholds, steps and padding value (hrc_recording.h).
constexpr int32_t kMaxActStepT16 = static_cast<int32_t>(field_mask(kHrcActStepBits));
constexpr int kMaxPaddingValue = static_cast<int>(field_mask(kHrcPaddingValueBits));

// A linear search over a short accepted list, used where the accepted values are not one
// contiguous range, such as kernel sizes 3, 5 and 7.
bool one_of(int value, std::initializer_list<int> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// A layer without output has no rows, where its output shape would throw.
uint32_t output_rows(Layer const& layer) { return has_output(layer) ? layer.output_dimensions()[1] : 0; }

// Reads the tensor as int8 values. std::all_of is true on an empty range, so a weights tensor with
// no elements counts as all zero and is refused too.
bool all_zero(Dense const& tensor) {
  const int8_t* values = tensor.data<int8_t>();
  return std::all_of(values, values + tensor.size(), [](int8_t v) { return v == 0; });
}

}  // namespace

// Returns at the first broken rule, so the order decides which message a layer gets. The kernel,
// channels and strides are settled first because later steps index a table and build texts from
// them.
MappingStatus check_hrc_constraints(Layer const& layer) {
  LayerParams const& params = *layer.params();

  // The whole kernel parameter is tested: 259 is no 3x3 kernel.
  const int k = params.get("kernel_width");
  const int kernel_height = params.get("kernel_height");
  if (kernel_height != k) return MappingError(kKernelNotSymmetric);
  if (!one_of(k, {3, 5, 7})) return MappingError(kKernelSize);

  const bool activation = params.get("activation") != 0;
  // act_bits is only read when activation is on. A layer without activation passes here and is
  // refused later, after the size and pooling rules.
  if (activation && !one_of(params.get("act_bits"), {1, 2, 4})) return MappingError(kActBits);

  const int channels = params.get("input_channels");
  if (!one_of(channels, {1, 3})) return MappingError(kInputChannels);
  const int stride_x = params.get("stride_x");
  if (stride_x < 1 || stride_x > 3) return MappingError(kStrideX);
  const int stride_y = params.get("stride_y");
  if (stride_y < 1 || stride_y > 3) return MappingError(kStrideY);

  // Row 0 is for three channels and row 1 for one. k is 3, 5 or 7 here, so the column is 0, 2 or
  // 4, never a zero entry. For example, one channel and k = 5 gives hrc_max_neurons[1][2] = 192.
  const uint32_t max_neurons = hrc_max_neurons[channels == 3 ? 0 : 1][k - 3];
  const int filters = params.get("filters");
  // filters below 1 is tested before the cast. Otherwise a negative count would become a large
  // unsigned value and be judged by the upper bound instead.
  if (filters < 1 || static_cast<uint32_t>(filters) > max_neurons) {
    return MappingError(kNeurons + std::to_string(max_neurons));
  }

  const int width = params.get("input_width");
  const int height = params.get("input_height");
  if (params.get("padding") == static_cast<int>(Padding::Valid)) {
    // Valid padding needs kernel plus stride rows, never fewer than five. With k = 3 and stride 1
    // that is 4, raised to 5; with k = 7 and stride 3 it is 10.
    const int64_t min_height = std::max<int64_t>(int64_t{kernel_height} + stride_y, kMinInputSize);
    if (height < min_height) {
      return MappingError(kValidHeight1 + std::to_string(k) + kValidHeight2 + std::to_string(stride_y) +
                          kValidHeight3 + std::to_string(min_height));
    }
  } else if (height < kMinInputSize) {
    return MappingError(kMinHeight + std::to_string(kMinInputSize));
  }
  if (width < kMinInputSize) return MappingError(kMinWidth + std::to_string(kMinInputSize));
  // Width is already at least 5, so this only refuses a 7x7 kernel on a 5- or 6-column input.
  if (width < k) return MappingError(kWidthBelowKernel);
  if (height > kMaxInputHeight) {
    return MappingError(limit_text(kMaxHeight, kMaxInputHeight, height));
  }

  const int pool = pool_type(params);
  // Any pool type other than Average and Max passes without pooling rules.
  if (pool == static_cast<int>(PoolType::Average)) return MappingError(kAveragePool);
  if (pool == static_cast<int>(PoolType::Max)) {
    const int pool_x = pool_width(params);
    const int pool_y = pool_height(params);
    if (!one_of(pool_y, {1, 2})) return MappingError(kPoolY);
    if (!one_of(pool_x, {1, 2})) return MappingError(kPoolX);
    // A missing or negative stride reads as the window, so pooling_width 2 with no stride keys
    // passes this test.
    if (pool_stride_x(params) != pool_x || pool_stride_y(params) != pool_y) return MappingError(kPoolStride);
    // With max pooling, a layer that has no output gets 0 rows from output_rows and is refused by
    // this rule.
    if (output_rows(layer) < 2) return MappingError(kPoolOutputRows);
  }

  // Tested only after every shape and pooling rule, so their messages take precedence for a layer
  // with activations off.
  if (!activation) return MappingError(kNoActivation);
  if (all_zero(*layer.variables()->get("weights"))) return MappingError(kWeightsZero);

  std::unique_ptr<Dense> steps = get_threshold_t16_from_act_steps(*layer.variables()->get("act_step"));
  const int32_t* t16 = steps->data<int32_t>();
  for (size_t i = 0; i < steps->size(); ++i) {
    // Each converted value must lie in 0 to kMaxActStepT16. The message divides both the limit and
    // the value by 16 with integer division, so a value of 40 is reported as 2.
    if (t16[i] < 0 || t16[i] > kMaxActStepT16) {
      return MappingError(kActStep + std::to_string(kMaxActStepT16 / 16) + kActStepReceives +
                          std::to_string(t16[i] / 16));
    }
  }
  // Thresholds are checked against kHrcThresholdBits, and a failing status is passed on with its
  // own message.
  MappingStatus status = check_thresholds_range(*layer.variables()->get("threshold"), kHrcThresholdBits);
  if (!status.ok()) return status;
  // A layer without the key pads with 0, as it computes.
  const int padding_value = params.get_or("padding_value", 0);
  // Accepts 0 to kMaxPaddingValue inclusive, and the message reports the received value unchanged.
  if (padding_value < 0 || padding_value > kMaxPaddingValue) {
    return MappingError(kPaddingValue + std::to_string(kMaxPaddingValue) + kPaddingValueReceives +
                        std::to_string(padding_value));
  }
  // Added after the rules above, which keep their messages. The layer computes any
  // padding but Same as Valid, the registers any but Valid as Same: only these two agree.
  status = check_has_output_plain(layer);
  if (!status.ok()) return status;
  const int padding = params.get("padding");
  // hrc_takes_padding decides which padding codes are accepted, and hrc_padding_text builds the
  // refusal from the given code.
  if (!hrc_takes_padding(padding)) return MappingError(hrc_padding_text(padding));
  return MappingSuccess();
}

}  // namespace velmo::v1
