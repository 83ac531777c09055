// Rules of the CNP convolutions, built from the common CNP rules and tests of their own
// on bit widths, kernel sizes and the weight memory.

#include <v2/rules/conv_rules.h>

#include <cstdint>
#include <string>

#include <velmo/layer.h>

#include <v2/program/layer_settings.h>
#include <v2/program/transposed_recording.h>
#include <v2/program/weight_sizes.h>
#include <v2/rules/cnp_common_rules.h>

namespace velmo::v2 {

namespace {

constexpr const char* kInput4Or8 = "Input should be 4-bit or 8-bit.";
constexpr const char* kInput8 = "Input should be 8-bit.";
constexpr const char* kConv2dKernel = "Kernel size must be 1, 3, 5 or 7";
constexpr const char* kDepthwiseKernel = "Kernel size must be 3, 5 or 7";
constexpr const char* kTransposeKernel = "Kernel size must be 3 or 4";
constexpr const char* kTransposeStride = "Kernel stride must be ";
constexpr const char* kWeights4Or8 = "Weights bitwidth should be 4-bit or 8-bit.";
constexpr const char* kWeights8 = "Weights should be 8-bit.";
constexpr const char* kFilterTooBig =
    "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.";
constexpr const char* kFourBitPotential = "4-bit weights and 8-bit potential is not allowed.";
constexpr const char* kFourBitActivation = "4-bit weights and 8-bit activation is not allowed.";

// Input and weight widths of 4 or 8 bits are the only ones these chains admit.
bool is_4_or_8(int bits) { return bits == 4 || bits == 8; }

int kernel_size(Layer const& layer) { return layer.params()->get("kernel_size"); }
int weights_bits(Layer const& layer) { return layer.params()->get("weights_bits"); }

// One input channel's kernels for one filter, times the input channels, must fit one
// NP's weight memory. Kernel and bit width have been checked before.
MappingStatus check_filter_fits_cnp(HardwareConstraints const& constraints, Layer const& layer, int kernel,
                                    int bits) {
  // The product is formed in 64 bits, so a large channel count cannot wrap before it is compared
  // with weight_mem_words. Only the first input's channel count is used.
  const uint32_t channels = layer.input_dimensions().front()[2];
  const uint64_t size =
      uint64_t(conv2d_ch_cont_100b_size(static_cast<uint32_t>(kernel), 1, static_cast<uint8_t>(bits))) * channels;
  if (size > constraints.weight_mem_words) return LayerMappingError(layer, kFilterTooBig);
  return MappingSuccess();
}

}  // namespace

// The chain is fixed: common rules, input width, padding, pooling, kernel size, output width
// (4-bit ReLU allowed), weight widths, stored weights, filter fit, 4-bit potential, pool type,
// stride. The first failure is returned.
MappingStatus check_conv2d_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  MappingStatus status = check_cnp_common_constraints(constraints, layer);
  if (!status.ok()) return status;
  // Since the common rules already required input bits >= weight bits, a 4-bit input can only pass
  // with 4-bit weights.
  if (!is_4_or_8(layer.input_bits())) return LayerMappingError(layer, kInput4Or8);
  if (!(status = check_cnp_padding(layer)).ok()) return status;
  if (!(status = check_cnp_pooling(constraints, layer)).ok()) return status;
  const int kernel = kernel_size(layer);
  // Kernel 1 is allowed for Conv2D but not for the depthwise convolution.
  if (kernel != 1 && kernel != 3 && kernel != 5 && kernel != 7) return LayerMappingError(layer, kConv2dKernel);
  if (!(status = check_output_bitwidth(layer, true)).ok()) return status;
  const int bits = weights_bits(layer);
  if (!is_4_or_8(bits)) return LayerMappingError(layer, kWeights4Or8);
  if (!(status = check_weights_bitwidth(layer)).ok()) return status;
  if (!(status = check_filter_fits_cnp(constraints, layer, kernel, bits)).ok()) return status;
  // Without an activation the 8-bit output is the potential itself.
  if (!layer.has_activation() && bits == 4 && layer.output_bits() == 8) {
    return LayerMappingError(layer, kFourBitPotential);
  }
  if (!(status = check_cnp_pool_type(layer)).ok()) return status;
  return check_cnp_kernel_stride(layer);
}

// This chain differs from Conv2D's: kernel 1 is refused, there is no filter-fit test, and the
// 4-bit weight rule applies with an activation instead of without one.
MappingStatus check_dwconv2d_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  MappingStatus status = check_cnp_common_constraints(constraints, layer);
  if (!status.ok()) return status;
  if (!is_4_or_8(layer.input_bits())) return LayerMappingError(layer, kInput4Or8);
  if (!(status = check_cnp_padding(layer)).ok()) return status;
  if (!(status = check_cnp_pooling(constraints, layer)).ok()) return status;
  const int kernel = kernel_size(layer);
  if (kernel != 3 && kernel != 5 && kernel != 7) return LayerMappingError(layer, kDepthwiseKernel);
  if (!(status = check_output_bitwidth(layer, true)).ok()) return status;
  const int bits = weights_bits(layer);
  if (!is_4_or_8(bits)) return LayerMappingError(layer, kWeights4Or8);
  if (!(status = check_weights_bitwidth(layer)).ok()) return status;
  // For example, 4-bit weights with ReLU and an 8-bit output are refused, while the same layer
  // with a 4-bit output passes.
  if (layer.has_activation() && bits == 4 && layer.output_bits() == 8) {
    return LayerMappingError(layer, kFourBitActivation);
  }
  if (!(status = check_cnp_pool_type(layer)).ok()) return status;
  return check_cnp_kernel_stride(layer);
}

namespace {

// The transposed convolutions share everything but the weight fit.
MappingStatus check_transposed_constraints(HardwareConstraints const& constraints, Layer const& layer,
                                           bool check_weight_fit) {
  // Both transposed forms need 8-bit input and weights, a kernel of 3 or 4, and an output of 8
  // bits with an activation or 8 or 28 bits without one, since allow_4bit is false.
  MappingStatus status = check_cnp_common_constraints(constraints, layer);
  if (!status.ok()) return status;
  if (layer.input_bits() != 8) return LayerMappingError(layer, kInput8);
  if (!(status = check_output_bitwidth(layer, false)).ok()) return status;
  if (weights_bits(layer) != 8) return LayerMappingError(layer, kWeights8);
  const int kernel = kernel_size(layer);
  if (kernel != 3 && kernel != 4) return LayerMappingError(layer, kTransposeKernel);
  // Only Conv2DTranspose passes check_weight_fit. The width is fixed at 8 bits because
  // weights_bits was required to be 8 above.
  if (check_weight_fit && !(status = check_filter_fits_cnp(constraints, layer, kernel, 8)).ok()) return status;
  // Judged last, so that a layer keeps the message the rules above give. A missing
  // stride is the runtime library's 1.
  if (kernel_stride_of(*layer.params()) != kTransposedStride) {
    return LayerMappingError(layer, kTransposeStride + std::to_string(kTransposedStride));
  }
  return MappingSuccess();
}

}  // namespace

// This is the transposed chain with the weight-memory fit test.
MappingStatus check_conv2dtranspose_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  return check_transposed_constraints(constraints, layer, true);
}

// This is the same transposed chain without the weight-memory fit test.
MappingStatus check_dwconv2dtranspose_constraints(HardwareConstraints const& constraints, Layer const& layer) {
  return check_transposed_constraints(constraints, layer, false);
}

}  // namespace velmo::v2
