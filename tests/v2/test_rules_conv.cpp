// Rules of the four CNP convolutions.

#include <gtest/gtest.h>

#include <v2/rules/conv_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

using Rule = MappingStatus (*)(HardwareConstraints const&, Layer const&);

// Pairs a layer case with the rule that must judge it, so one table can mix the four convolution
// rules.
struct ConvCase {
  LayerCase layer;
  Rule rule;
};

// Every layer here has an 8x8 input; only channels, input bits and the tweak vary.
LayerCase make(LayerType type, std::string label, Params params, std::string expected, uint32_t channels,
               int input_bits, std::function<void(Layer&)> tweak) {
  return {std::move(label), type, std::move(params), 8, 8, channels, input_bits, std::move(tweak),
          std::move(expected)};
}

// The label gets the layer type as prefix so that a failing row names its rule; Conv2D and
// depthwise cases may take a tweak.
ConvCase conv2d(std::string label, Params overrides, std::string expected, uint32_t channels = 3,
                int input_bits = 8, std::function<void(Layer&)> tweak = nullptr) {
  return {make(LayerType::Conv2D, "Conv2D " + label, conv2d_params(8, overrides), std::move(expected), channels,
               input_bits, std::move(tweak)),
          check_conv2d_constraints};
}
ConvCase dw(std::string label, Params overrides, std::string expected, uint32_t channels = 3, int input_bits = 8,
            std::function<void(Layer&)> tweak = nullptr) {
  return {make(LayerType::DepthwiseConv2D, "DepthwiseConv2D " + label, depthwise_conv2d_params(overrides),
               std::move(expected), channels, input_bits, std::move(tweak)),
          check_dwconv2d_constraints};
}
// Transposed cases take no tweak, so their stored weights are never altered.
ConvCase convt(std::string label, Params overrides, std::string expected, uint32_t channels = 3,
               int input_bits = 8) {
  return {make(LayerType::Conv2DTranspose, "Conv2DTranspose " + label, conv2d_transpose_params(8, overrides),
               std::move(expected), channels, input_bits, nullptr),
          check_conv2dtranspose_constraints};
}
ConvCase dwt(std::string label, Params overrides, std::string expected, uint32_t channels = 3, int input_bits = 8) {
  return {make(LayerType::DepthwiseConv2DTranspose, "DepthwiseConv2DTranspose " + label,
               depthwise_conv2d_transpose_params(overrides), std::move(expected), channels, input_bits, nullptr),
          check_dwconv2dtranspose_constraints};
}

// Every case is judged against the default constraints.
void run(std::vector<ConvCase> const& cases) {
  const auto constraints = v2_constraints();
  for (auto const& c : cases) {
    auto built = build(c.layer);
    expect_status(c.rule(constraints, *built.layer), c.layer.expected, c.layer.label);
  }
}

// `kInput4Or8` belongs to Conv2D and depthwise layers, `kInput8` to the two transposed ones;
// `kConv2dKernel`, `kDwKernel` and `kTransposeKernel` give each family its own kernel set.
const char* kInput4Or8 = "Input should be 4-bit or 8-bit.";
const char* kInput8 = "Input should be 8-bit.";
const char* kPadding = "Only padding 'Same' is supported.";
const char* kConv2dKernel = "Kernel size must be 1, 3, 5 or 7";
const char* kDwKernel = "Kernel size must be 3, 5 or 7";
const char* kTransposeKernel = "Kernel size must be 3 or 4";
const char* kTransposeStride = "Kernel stride must be 2";

// The transposed layer of `base` without a "kernel_stride" parameter: the runtime library
// takes stride 1.
ConvCase without_stride(ConvCase base) {
  // Erasing the parameter leaves the layer without a stride at all, which the transposed rules
  // refuse.
  base.layer.params.erase("kernel_stride");
  base.layer.label += ", no kernel_stride";
  return base;
}
// `kWeights4Or8` belongs to non-transposed layers and `kWeights8` to transposed ones; `kTooBig`
// occurs only for Conv2D and Conv2DTranspose, `kPotential` only for Conv2D and `kActivation` only
// for depthwise layers.
const char* kWeights4Or8 = "Weights bitwidth should be 4-bit or 8-bit.";
const char* kWeights8 = "Weights should be 8-bit.";
const char* kTooBig = "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.";
const char* kPotential = "4-bit weights and 8-bit potential is not allowed.";
const char* kActivation = "4-bit weights and 8-bit activation is not allowed.";
const char* kCommonOutput = "With activation output bitwidth should be <= 8.";
const char* kNoActivationOutput = "Without activation output bitwidth should be 8 or 28.";
const char* kActivationOutput8 = "With activation output bitwidth should be 8.";
const char* kStoredWeights = "Expected bitwidth is 4-bit but provided weights are 5-bit.";

// The CNP's one stride bit holds strides 1 and 2; a stride below 1 is computed as 1.
std::string stride_text(int stride) {
  // The message ends with the stride given, so 3, 4 and 12 each get their own text.
  return "Unsupported kernel stride. The kernel stride should be 1 or 2. " + std::to_string(stride) + " given.";
}

// Merged with `with` into cases that test the rules met when no activation is set.
const Params kNoActivation = {{"activation", 0}};

// The rows fix the Conv2D order: common rules, input bits, padding, pooling, kernel, output bits,
// weight bits, stored weights, weight fit, the 4-bit potential rule and the stride last; a row
// that breaks two rules expects the earlier one's message.
TEST(ConvRules, Conv2D) {
  run({
      conv2d("accepted", {}, ""),
      conv2d("common rules first", {{"output_bits", 16}, {"kernel_size", 4}}, kCommonOutput),
      conv2d("2-bit input, 2-bit weights", {{"weights_bits", 2}}, kInput4Or8, 3, 2),
      conv2d("2-bit input, 4-bit weights", {{"weights_bits", 4}}, "Input bits should be >= weights bits.", 3, 2),
      conv2d("4-bit input, 4-bit weights", {{"weights_bits", 4}}, "", 3, 4),
      conv2d("valid padding", {{"padding", 0}}, kPadding),
      conv2d("input before padding", {{"padding", 0}, {"weights_bits", 2}}, kInput4Or8, 3, 2),
      conv2d("padding before pooling", {{"padding", 0}, {"pool_type", 1}, {"pool_size", 3}}, kPadding),
      conv2d("pooling before kernel", {{"pool_type", 1}, {"pool_size", 3}, {"kernel_size", 4}},
             "Pooling size must be 1 or 2"),
      conv2d("kernel 1", {{"kernel_size", 1}}, ""),
      conv2d("kernel 5", {{"kernel_size", 5}}, ""),
      conv2d("kernel 7", {{"kernel_size", 7}}, ""),
      conv2d("kernel 4", {{"kernel_size", 4}}, kConv2dKernel),
      conv2d("kernel before output", with(kNoActivation, {{"kernel_size", 4}, {"output_bits", 32}}), kConv2dKernel),
      conv2d("32-bit output without activation", with(kNoActivation, {{"output_bits", 32}}), kNoActivationOutput),
      conv2d("4-bit ReLU output", {{"output_bits", 4}}, ""),
      conv2d("output before weight width", with(kNoActivation, {{"output_bits", 32}, {"weights_bits", 2}}),
             kNoActivationOutput),
      conv2d("2-bit weights", {{"weights_bits", 2}}, kWeights4Or8),
      conv2d("5-bit values in 4-bit weights", {{"weights_bits", 4}}, kStoredWeights, 3, 8, first_weight(8)),
      // Kernel 3, 8-bit weights: 6 words per input channel (the one filter counts as 8).
      conv2d("682 channels, 4092 words", {}, "", 682),
      conv2d("683 channels, 4098 words", {}, kTooBig, 683),
      // Kernel 7, 4-bit weights: 21 words per input channel.
      conv2d("195 channels at 4 bits, 4095 words", {{"kernel_size", 7}, {"weights_bits", 4}}, "", 195),
      conv2d("196 channels at 4 bits, 4116 words", {{"kernel_size", 7}, {"weights_bits", 4}}, kTooBig, 196),
      conv2d("stored weights before the fit", {{"kernel_size", 7}, {"weights_bits", 4}}, kStoredWeights, 196, 8,
             first_weight(8)),
      conv2d("4-bit weights, 8-bit potential", with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 8}}),
             kPotential),
      conv2d("fit before the potential rule",
             with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 8}, {"kernel_size", 7}}), kTooBig, 196),
      conv2d("4-bit weights, 8-bit ReLU output", {{"weights_bits", 4}}, ""),
      conv2d("4-bit weights, 28-bit potential", with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 28}}), ""),
      conv2d("8-bit weights, 8-bit potential", with(kNoActivation, {{"output_bits", 8}}), ""),
      conv2d("stride 2", {{"kernel_stride", 2}}, ""),
      conv2d("stride 3", {{"kernel_stride", 3}}, stride_text(3)),
      conv2d("stride 12", {{"kernel_stride", 12}}, stride_text(12)),
      conv2d("stride 0", {{"kernel_stride", 0}}, ""),
      conv2d("stride -1", {{"kernel_stride", -1}}, ""),
      // Judged after every older rule: the pooling rule, the fit and the potential.
      conv2d("pooling before the stride", {{"kernel_stride", 3}, {"pool_type", 1}, {"pool_size", 2}},
             "The CNP cannot support both pooling and stride."),
      conv2d("potential before the stride",
             with(kNoActivation, {{"kernel_stride", 3}, {"weights_bits", 4}, {"output_bits", 8}}), kPotential),
      conv2d("the fit before the stride", {{"kernel_stride", 3}}, kTooBig, 683),
  });
}

// Depthwise layers differ from Conv2D: kernel 1 is refused, no weight fit applies, and 4-bit
// weights fail with an 8-bit ReLU output but pass with an 8-bit potential or a 4-bit output.
TEST(ConvRules, DepthwiseConv2D) {
  run({
      dw("accepted", {}, ""),
      dw("common rules first", {{"output_bits", 16}, {"kernel_size", 1}}, kCommonOutput),
      dw("2-bit input, 2-bit weights", {{"weights_bits", 2}}, kInput4Or8, 3, 2),
      dw("valid padding", {{"padding", 0}}, kPadding),
      dw("max pooling 3", {{"pool_type", 1}, {"pool_size", 3}}, "Pooling size must be 1 or 2"),
      dw("kernel 1", {{"kernel_size", 1}}, kDwKernel),
      dw("kernel 4", {{"kernel_size", 4}}, kDwKernel),
      dw("kernel 5", {{"kernel_size", 5}}, ""),
      dw("kernel 7", {{"kernel_size", 7}}, ""),
      dw("kernel before output", with(kNoActivation, {{"kernel_size", 1}, {"output_bits", 32}}), kDwKernel),
      dw("4-bit ReLU output", {{"output_bits", 4}}, ""),
      dw("LUT with 4-bit output", {{"output_bits", 4}, {"activation", 2}},
         "4-bit activation is only supported with ReLU."),
      dw("2-bit weights", {{"weights_bits", 2}}, kWeights4Or8),
      dw("stored weights before the activation rule", {{"weights_bits", 4}}, kStoredWeights, 3, 8, first_weight(8)),
      // No weight fit on depthwise layers.
      dw("683 channels", {}, "", 683),
      dw("4-bit weights, 8-bit ReLU output", {{"weights_bits", 4}}, kActivation),
      dw("4-bit weights, 8-bit potential", with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 8}}), ""),
      dw("4-bit weights, 4-bit ReLU output", {{"weights_bits", 4}, {"output_bits", 4}}, ""),
      dw("stride 2", {{"kernel_stride", 2}}, ""),
      dw("stride 3", {{"kernel_stride", 3}}, stride_text(3)),
      dw("stride 4", {{"kernel_stride", 4}}, stride_text(4)),
      dw("stride 0", {{"kernel_stride", 0}}, ""),
      dw("activation rule before the stride", {{"kernel_stride", 3}, {"weights_bits", 4}}, kActivation),
      dw("kernel before the stride", {{"kernel_stride", 3}, {"kernel_size", 1}}, kDwKernel),
  });
}

// The transposed convolution allows only 8-bit input, weights and activation output, and kernels 3
// or 4; padding and pooling are ignored, and the order runs common rules, input, output, weights,
// kernel, fit, stride.
TEST(ConvRules, Conv2DTranspose) {
  run({
      convt("accepted", {}, ""),
      convt("common rules first", {{"output_bits", 16}, {"kernel_size", 5}}, kCommonOutput),
      convt("4-bit input", {{"weights_bits", 4}}, kInput8, 3, 4),
      convt("4-bit ReLU output", {{"output_bits", 4}}, kActivationOutput8),
      convt("output before weights", {{"output_bits", 4}, {"weights_bits", 4}}, kActivationOutput8),
      convt("28-bit output without activation", with(kNoActivation, {{"output_bits", 28}}), ""),
      convt("32-bit output without activation", with(kNoActivation, {{"output_bits", 32}}), kNoActivationOutput),
      convt("4-bit weights", {{"weights_bits", 4}}, kWeights8),
      convt("weights before kernel", {{"weights_bits", 4}, {"kernel_size", 5}}, kWeights8),
      // The whole parameter is compared: -248 is not 8, although its low byte is.
      convt("weights_bits -248", {{"weights_bits", -248}}, kWeights8),
      convt("kernel 4", {{"kernel_size", 4}}, ""),
      convt("kernel 5", {{"kernel_size", 5}}, kTransposeKernel),
      convt("kernel 1", {{"kernel_size", 1}}, kTransposeKernel),
      convt("kernel before the fit", {{"kernel_size", 5}}, kTransposeKernel, 683),
      // Neither padding nor pooling is looked at.
      convt("valid padding, max pooling 3", {{"padding", 0}, {"pool_type", 1}, {"pool_size", 3}}, ""),
      // Kernel 4: 12 words per input channel.
      convt("341 channels, 4092 words", {{"kernel_size", 4}}, "", 341),
      convt("342 channels, 4104 words", {{"kernel_size", 4}}, kTooBig, 342),
      // The CNP's transposed mode doubles the input, what stride 2 computes; judged last.
      convt("stride 1", {{"kernel_stride", 1}}, kTransposeStride),
      convt("stride 3", {{"kernel_stride", 3}}, kTransposeStride),
      without_stride(convt("stride", {}, kTransposeStride)),
      convt("the fit before the stride", {{"kernel_size", 4}, {"kernel_stride", 1}}, kTooBig, 342),
  });
}

// The depthwise transposed rule keeps the bit, kernel and stride rules of Conv2DTranspose but has
// no weight fit, so 342 channels at kernel 4 pass here.
TEST(ConvRules, DepthwiseConv2DTranspose) {
  run({
      dwt("accepted", {}, ""),
      dwt("common rules first", {{"output_bits", 16}, {"kernel_size", 5}}, kCommonOutput),
      dwt("4-bit input", {{"weights_bits", 4}}, kInput8, 3, 4),
      dwt("4-bit ReLU output", {{"output_bits", 4}}, kActivationOutput8),
      dwt("4-bit weights", {{"weights_bits", 4}}, kWeights8),
      dwt("weights before kernel", {{"weights_bits", 4}, {"kernel_size", 5}}, kWeights8),
      dwt("kernel 4", {{"kernel_size", 4}}, ""),
      dwt("kernel 5", {{"kernel_size", 5}}, kTransposeKernel),
      // No weight fit.
      dwt("342 channels", {{"kernel_size", 4}}, "", 342),
      dwt("stride 1", {{"kernel_stride", 1}}, kTransposeStride),
      without_stride(dwt("stride", {}, kTransposeStride)),
      dwt("kernel before the stride", {{"kernel_size", 5}, {"kernel_stride", 1}}, kTransposeKernel),
  });
}

}  // namespace
}  // namespace velmo::test
