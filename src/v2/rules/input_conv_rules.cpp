// Rules of the InputConv2D layer on the HRC.

#include <v2/rules/input_conv_rules.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <velmo/layer.h>
#include <velmo/shared_rules.h>

#include <v2/program/input_conv_recording.h>

namespace velmo::v2 {

namespace {

// Each error text below is joined with std::to_string values and other constants, so the wording
// of a constant is the exact start, middle or end of the message it builds.
constexpr const char* kKernelSize = "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7.";
constexpr const char* kGiven = " given.";
constexpr const char* kStrideForKernel = "For a kernel size ";
constexpr const char* kStrideBound = ", the kernel stride must be smaller than ";
constexpr const char* kMaxPooling =
    "Unsupported max-pooling size, max-pooling stride combinaison. The only supported combinaison of "
    "(Pool_size, Pool_stride) are :(2, 2) or (3, 2). Received (";
constexpr const char* kMaxPoolingSeparator = ", ";
constexpr const char* kMaxPoolingEnd = ").";
constexpr const char* kInputSizeReceived = "Unsupported input size. Received: ";
constexpr const char* kFirstDimension = " as first dimension.\n The first dimension should be >= ";
constexpr const char* kSecondDimension = " as second dimension.\n The second dimension should be between ";
constexpr const char* kAnd = " and ";
constexpr const char* kThirdDimension = " as third dimension.\n The third dimension should be 1 or 3";
constexpr const char* kNeedsActivation =
    "The first convolutional layer of a model can only be mapped if its activations are enabled";
constexpr const char* kOutput4Or8 = "Output should be 4-bit or 8-bit. ";
constexpr const char* kFourBitNeedsRelu = "4-bit activation is only supported with ReLU.";
constexpr const char* kMaxPoolLut = "Max pooling is not supported with activation LUT.";
constexpr const char* kFilters = "The filters number should be set between 1 and ";
constexpr const char* kAllWeightsZero = "All weights cannot be zeroes.";
constexpr const char* kWeights8 = "Only 8-bit weigths are supported.";
constexpr const char* kKernelStride = "Unsupported kernel stride.\n The kernel stride should be >= ";
constexpr const char* kKernelStrideEnd = ". ";
constexpr const char* kPoolType = "Unsupported pooling type.\n The pooling type should be 0 (none) or 1 (max). ";
constexpr const char* kPoolWindow =
    "Unsupported pooling size, pooling stride combinaison. Pool_size and Pool_stride should be at most ";
constexpr const char* kReceived = ". Received (";

// The HRC's stride may reach the kernel size, except for kernel 7 where it stops at 6.
constexpr int kKernel7StrideBound = 6;
constexpr uint32_t kMinFirstDimension = 5;
constexpr uint32_t kMinSecondDimension = 5;
// Both bounds are inclusive: a second dimension of 5 or 384 passes, while 4 or 385 is refused.
constexpr uint32_t kMaxSecondDimension = 384;
constexpr int kMinFilters = 1;
constexpr int kMaxFilters = kHrcMaxFilters;

// The fourth accepted size is kHrcMaxKernel; the stride rule gives a lower bound only when the
// kernel equals 7.
bool is_supported_kernel(int kernel) { return kernel == 3 || kernel == 4 || kernel == 5 || kernel == kHrcMaxKernel; }

// Only the pairs (2, 2) and (3, 2) pass; (3, 3) or (2, 1) are refused.
bool is_supported_max_pooling(int size, int stride) { return (size == 2 || size == 3) && stride == 2; }

// The stored weights are all zero bytes. The typed read refuses weights that are not
// stored as signed 8-bit values.
bool all_weights_zero(Dense const& weights) {
  // The returned pointer is thrown away, because the call runs only for its type check before the
  // raw bytes are scanned.
  static_cast<void>(weights.data<int8_t>());
  const uint8_t* bytes = weights.buffer().data();
  // The scan covers size_bytes() bytes. std::all_of on an empty range is true, so a weight tensor
  // with no bytes also counts as all zero.
  return std::all_of(bytes, bytes + weights.size_bytes(), [](uint8_t byte) { return byte == 0; });
}

// A missing parameter keeps the runtime library's exception type, and says which layer
// lacks it.
int parameter(Layer const& layer, const char* key) {
  // Only std::invalid_argument is caught and rethrown with the layer's name in front of the
  // original text. Any other exception passes through unchanged.
  try {
    return layer.params()->get(key);
  } catch (std::invalid_argument const& e) {
    throw std::invalid_argument("Error when mapping layer '" + layer.get_name() + "': " + e.what());
  }
}

// Settings the rules above let through but the HRC's registers have no code for: they
// would only fail when programmed. Judged last, so that any other fault of the layer is
// reported by its own rule.
MappingStatus check_hrc_registers_take(Layer const& layer, int stride, int pool_type, int pool_size,
                                       int pool_stride) {
  // The register codes one or three input channels.
  const uint32_t channels = layer.input_dimensions().front()[2];
  // The third input dimension goes to the register check. An unsupported count reuses the text of
  // the third-dimension input-size error.
  if (!hrc_takes_channels(channels)) {
    return LayerMappingError(layer, kInputSizeReceived + std::to_string(channels) + kThirdDimension);
  }
  if (!hrc_takes_kernel_stride(stride)) {
    return LayerMappingError(layer, kKernelStride + std::to_string(kHrcMinKernelStride) + kKernelStrideEnd +
                                        std::to_string(stride) + kGiven);
  }
  // Any pool type that the max-pooling rule let through, such as a value other than max, is judged
  // here.
  if (!hrc_takes_pool_type(pool_type)) return LayerMappingError(layer, kPoolType + std::to_string(pool_type) + kGiven);
  if (!hrc_takes_pool_window(pool_size, pool_stride)) {
    return LayerMappingError(layer, kPoolWindow + std::to_string(kHrcMaxPoolField) + kReceived +
                                        std::to_string(pool_size) + kMaxPoolingSeparator +
                                        std::to_string(pool_stride) + kMaxPoolingEnd);
  }
  // Padding is read only at this point, so a missing padding parameter throws only after every
  // other rule has passed.
  const int padding = parameter(layer, "padding");
  // hrc_padding_text supplies the whole message for a refused padding.
  if (!hrc_takes_padding(padding)) return LayerMappingError(layer, hrc_padding_text(padding));
  return MappingSuccess();
}

}  // namespace

MappingStatus check_input_conv2d_constraints(Layer const& layer) {
  // The kernel and pooling settings are all read before any rule runs.
  const int kernel = parameter(layer, "kernel_size");
  const int stride = parameter(layer, "kernel_stride");
  const int pool_type = parameter(layer, "pool_type");
  const int pool_size = parameter(layer, "pool_size");
  const int pool_stride = parameter(layer, "pool_stride");

  if (!is_supported_kernel(kernel)) return LayerMappingError(layer, kKernelSize + std::to_string(kernel) + kGiven);

  // For example, kernel 7 with stride 7 gives a bound of 6 and is refused, while kernel 5 with
  // stride 5 passes, since the stride may equal the bound.
  const int stride_bound = kernel == 7 ? kKernel7StrideBound : kernel;
  if (stride > stride_bound) {
    return LayerMappingError(layer, kStrideForKernel + std::to_string(kernel) + kStrideBound +
                                        std::to_string(stride_bound));
  }

  // Only max pooling is checked against the supported windows here. Other pool types skip this
  // rule.
  if (pool_type == static_cast<int>(PoolType::Max) && !is_supported_max_pooling(pool_size, pool_stride)) {
    return LayerMappingError(layer, kMaxPooling + std::to_string(pool_size) + kMaxPoolingSeparator +
                                        std::to_string(pool_stride) + kMaxPoolingEnd);
  }

  // Only the first input's shape is judged, and input[0] must be at least 5.
  const Shape input = layer.input_dimensions().front();
  if (input[0] < kMinFirstDimension) {
    return LayerMappingError(layer, kInputSizeReceived + std::to_string(input[0]) + kFirstDimension +
                                        std::to_string(kMinFirstDimension));
  }
  if (input[1] < kMinSecondDimension || input[1] > kMaxSecondDimension) {
    return LayerMappingError(layer, kInputSizeReceived + std::to_string(input[1]) + kSecondDimension +
                                        std::to_string(kMinSecondDimension) + kAnd +
                                        std::to_string(kMaxSecondDimension));
  }
  // Activation is required before its width and kind are tested, so a layer without one never has
  // output_bits read.
  if (!layer.has_activation()) return LayerMappingError(layer, kNeedsActivation);

  const int output_bits = parameter(layer, "output_bits");
  if (output_bits != 4 && output_bits != 8) {
    return LayerMappingError(layer, kOutput4Or8 + std::to_string(output_bits) + kGiven);
  }

  // Only the LUT activation adds rules: it refuses 4-bit output and any pool type other than
  // NoPooling.
  if (parameter(layer, "activation") == static_cast<int>(ActivationType::LUT)) {
    if (output_bits == 4) return LayerMappingError(layer, kFourBitNeedsRelu);
    if (pool_type != static_cast<int>(PoolType::NoPooling)) return LayerMappingError(layer, kMaxPoolLut);
  }

  const int filters = parameter(layer, "filters");
  // The range is inclusive, so 0 filters is refused.
  if (filters < kMinFilters || filters > kMaxFilters) {
    return LayerMappingError(layer, kFilters + std::to_string(kMaxFilters) + " " + std::to_string(filters) + kGiven);
  }

  // The typed int8 read inside this check runs before the weights_bits rule. A weight tensor
  // stored in another type is therefore refused here first.
  if (all_weights_zero(*layer.variables()->get("weights"))) return LayerMappingError(layer, kAllWeightsZero);

  if (parameter(layer, "weights_bits") != 8) return LayerMappingError(layer, kWeights8);
  // The register check comes last so that every earlier fault is reported with its own message.
  return check_hrc_registers_take(layer, stride, pool_type, pool_size, pool_stride);
}

}  // namespace velmo::v2
