// Rules of the InputConv2D layer on the HRC.

#include <gtest/gtest.h>

#include <stdexcept>

#include <v2/rules/input_conv_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

const char* kStride = "For a kernel size ";
const char* kMaxPoolStart =
    "Unsupported max-pooling size, max-pooling stride combinaison. The only supported combinaison of "
    "(Pool_size, Pool_stride) are :(2, 2) or (3, 2). Received (";
const char* kNeedsActivation =
    "The first convolutional layer of a model can only be mapped if its activations are enabled";
const char* kFourBitRelu = "4-bit activation is only supported with ReLU.";
const char* kMaxPoolLut = "Max pooling is not supported with activation LUT.";
const char* kAllZero = "All weights cannot be zeroes.";
const char* kWeights8 = "Only 8-bit weigths are supported.";

std::string kernel_text(int kernel) {
  return "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7." + std::to_string(kernel) + " given.";
}
std::string stride_text(int kernel, int bound) {
  return kStride + std::to_string(kernel) + ", the kernel stride must be smaller than " + std::to_string(bound);
}
std::string max_pool_text(int size, int stride) {
  return kMaxPoolStart + std::to_string(size) + ", " + std::to_string(stride) + ").";
}
std::string first_dim_text(int value) {
  return "Unsupported input size. Received: " + std::to_string(value) +
         " as first dimension.\n The first dimension should be >= 5";
}
std::string second_dim_text(int value) {
  return "Unsupported input size. Received: " + std::to_string(value) +
         " as second dimension.\n The second dimension should be between 5 and 384";
}
std::string pool_type_text(int type) {
  return "Unsupported pooling type.\n The pooling type should be 0 (none) or 1 (max). " + std::to_string(type) +
         " given.";
}
std::string pool_window_text(int size, int stride) {
  return "Unsupported pooling size, pooling stride combinaison. Pool_size and Pool_stride should be at most 15. "
         "Received (" +
         std::to_string(size) + ", " + std::to_string(stride) + ").";
}
std::string kernel_stride_text(int stride) {
  return "Unsupported kernel stride.\n The kernel stride should be >= 1. " + std::to_string(stride) + " given.";
}
std::string padding_text(int padding) {
  return "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). " + std::to_string(padding) +
         " given.";
}
std::string output_text(int bits) { return "Output should be 4-bit or 8-bit. " + std::to_string(bits) + " given."; }
std::string filters_text(int filters) {
  return "The filters number should be set between 1 and 512 " + std::to_string(filters) + " given.";
}

// The smallest accepted input convolution: 16 x 16 x 3, kernel 3, stride 1, no
// pooling, ReLU with 8-bit output, 4 filters of 8-bit weights, one of them non-zero.
const Params kAccepted = {{"pool_size", 2}, {"pool_stride", 2}, {"output_bits", 8}};

struct Case {
  std::string label;
  Params overrides;
  std::string expected;
  uint32_t width = 16;
  uint32_t height = 16;
  int filters = 4;
  // Applied after the build: values the layer would refuse to be built with, and
  // changes to the weights (by default the first weight is set to 1).
  std::function<void(Layer&)> tweak = first_weight(1);
};

struct BuiltInputConv {
  ModelBuilder builder;
  std::shared_ptr<Layer> layer;
};

BuiltInputConv build_input_conv(Case const& c) {
  BuiltInputConv built;
  built.layer = built.builder.add(
      "layer", LayerType::InputConv2D, input_conv2d_params(c.width, c.height, 3, c.filters, with(kAccepted, c.overrides)));
  if (c.tweak) c.tweak(*built.layer);
  return built;
}

void run(std::vector<Case> const& cases) {
  for (auto const& c : cases) {
    auto built = build_input_conv(c);
    expect_status(check_input_conv2d_constraints(*built.layer), c.expected, c.label);
  }
}

std::function<void(Layer&)> set_param(std::string key, int value, bool nonzero_weight = true) {
  return [key, value, nonzero_weight](Layer& layer) {
    layer.params()->set(key, value);
    if (nonzero_weight) first_weight(1)(layer);
  };
}

TEST(InputConvRules, KernelAndStride) {
  run({
      {"accepted", {}, ""},
      {"kernel 3", {{"kernel_size", 3}}, ""},
      {"kernel 4", {{"kernel_size", 4}}, ""},
      {"kernel 5", {{"kernel_size", 5}}, ""},
      {"kernel 7", {{"kernel_size", 7}}, ""},
      // The kernel size follows "or 7." without a blank.
      {"kernel 6", {{"kernel_size", 6}}, kernel_text(6)},
      {"kernel 1", {{"kernel_size", 1}}, kernel_text(1)},
      {"kernel 2", {{"kernel_size", 2}}, kernel_text(2)},
      {"kernel 9", {{"kernel_size", 9}}, kernel_text(9)},
      {"kernel -3", {}, kernel_text(-3), 16, 16, 4, set_param("kernel_size", -3)},
      // The stride may equal the kernel size; kernel 7 stops at 6.
      {"kernel 3, stride 3", {{"kernel_stride", 3}}, ""},
      {"kernel 3, stride 4", {{"kernel_stride", 4}}, stride_text(3, 3)},
      {"kernel 4, stride 4", {{"kernel_size", 4}, {"kernel_stride", 4}}, ""},
      {"kernel 4, stride 5", {{"kernel_size", 4}, {"kernel_stride", 5}}, stride_text(4, 4)},
      {"kernel 5, stride 5", {{"kernel_size", 5}, {"kernel_stride", 5}}, ""},
      {"kernel 5, stride 6", {{"kernel_size", 5}, {"kernel_stride", 6}}, stride_text(5, 5)},
      {"kernel 7, stride 6", {{"kernel_size", 7}, {"kernel_stride", 6}}, ""},
      {"kernel 7, stride 7", {{"kernel_size", 7}, {"kernel_stride", 7}}, stride_text(7, 6)},
      // The kernel comes first.
      {"kernel 6, stride 9", {{"kernel_size", 6}, {"kernel_stride", 9}}, kernel_text(6)},
  });
}

TEST(InputConvRules, MaxPooling) {
  const Params max = {{"pool_type", 1}};
  run({
      {"max (2, 2)", with(max, {{"pool_size", 2}, {"pool_stride", 2}}), ""},
      {"max (3, 2)", with(max, {{"pool_size", 3}, {"pool_stride", 2}}), ""},
      {"max (2, 1)", with(max, {{"pool_size", 2}, {"pool_stride", 1}}), max_pool_text(2, 1)},
      {"max (3, 3)", with(max, {{"pool_size", 3}, {"pool_stride", 3}}), max_pool_text(3, 3)},
      {"max (4, 2)", with(max, {{"pool_size", 4}, {"pool_stride", 2}}), max_pool_text(4, 2)},
      {"max (1, 2)", with(max, {{"pool_size", 1}, {"pool_stride", 2}}), max_pool_text(1, 2)},
      {"max (-1, 2)", max, max_pool_text(-1, 2), 16, 16, 4, set_param("pool_size", -1)},
      // Other pool types pass this rule whatever their sizes; average pooling is refused
      // later, as a type.
      {"average (2, 1)", {{"pool_type", 2}, {"pool_size", 2}, {"pool_stride", 1}}, pool_type_text(2)},
      {"none (4, 4)", {{"pool_type", 0}, {"pool_size", 4}, {"pool_stride", 4}}, ""},
      // The stride rule comes first.
      {"stride before pooling", with(max, {{"kernel_stride", 4}, {"pool_stride", 1}}), stride_text(3, 3)},
  });
}

TEST(InputConvRules, InputSize) {
  run({
      {"first 5", {}, "", 5, 16},
      {"first 4", {}, first_dim_text(4), 4, 16},
      {"second 5", {}, "", 16, 5},
      {"second 4", {}, second_dim_text(4), 16, 4},
      {"second 384", {}, "", 16, 384},
      {"second 385", {}, second_dim_text(385), 16, 385},
      {"first 1000", {}, "", 1000, 16},
      // First dimension before the second, pooling before both.
      {"both too small", {}, first_dim_text(4), 4, 4},
      {"pooling first", {{"pool_type", 1}, {"pool_stride", 1}}, max_pool_text(2, 1), 4, 4},
  });
}

TEST(InputConvRules, InputChannelsTheHrcTakes) {
  // The HRC's registers code one or three input channels.
  auto third_dim_text = [](int value) {
    return "Unsupported input size. Received: " + std::to_string(value) +
           " as third dimension.\n The third dimension should be 1 or 3";
  };
  struct ChannelCase {
    uint32_t channels;
    Params overrides;
    std::string expected;
    uint32_t height = 16;
  };
  const ChannelCase cases[] = {
      {1, {}, ""},
      {2, {}, third_dim_text(2)},
      {3, {}, ""},
      {4, {}, third_dim_text(4)},
      {64, {}, third_dim_text(64)},
      // After every other rule of the layer (as the settings below), and first among
      // the settings the registers have no code for.
      {2, {}, second_dim_text(4), 4},
      {2, {{"activation", 0}}, kNeedsActivation},
      {2, {{"weights_bits", 4}}, kWeights8},
      {2, {{"kernel_stride", -1}}, third_dim_text(2)},
  };
  for (auto const& c : cases) {
    ModelBuilder builder;
    auto layer = builder.add("layer", LayerType::InputConv2D,
                             input_conv2d_params(16, c.height, c.channels, 4, with(kAccepted, c.overrides)));
    first_weight(1)(*layer);
    expect_status(check_input_conv2d_constraints(*layer), c.expected, std::to_string(c.channels) + " channels");
  }
}

TEST(InputConvRules, SettingsTheHrcCanProgram) {
  // Pool types, pool windows, kernel strides and paddings the HRC's registers have no
  // code for. They are judged after every other rule, so that a layer breaking one of
  // those gets that rule's text.
  const Params none = {{"pool_type", 0}};
  const Params average = {{"pool_type", 2}, {"pool_size", 2}, {"pool_stride", 2}};
  run({
      {"none (0, 0)", with(none, {{"pool_size", 0}, {"pool_stride", 0}}), ""},
      {"none (15, 15)", with(none, {{"pool_size", 15}, {"pool_stride", 15}}), ""},
      {"none (-5, -5)", with(none, {{"pool_size", -5}, {"pool_stride", -5}}), ""},
      {"none (16, 0)", with(none, {{"pool_size", 16}, {"pool_stride", 0}}), pool_window_text(16, 0)},
      {"none (0, 16)", with(none, {{"pool_size", 0}, {"pool_stride", 16}}), pool_window_text(0, 16)},
      {"max (2, 2)", {{"pool_type", 1}}, ""},
      {"average (2, 2)", average, pool_type_text(2)},
      {"average global", {{"pool_type", 2}, {"pool_size", -1}, {"pool_stride", 0}}, pool_type_text(2)},
      {"pool type 3", {{"pool_type", 3}}, pool_type_text(3)},
      {"pool type -1", {{"pool_type", -1}}, pool_type_text(-1)},
      // The layer computes a stride of 0 as 1; the registers would hold 0.
      {"stride 1", {{"kernel_stride", 1}}, ""},
      {"stride 0", {{"kernel_stride", 0}}, kernel_stride_text(0)},
      {"stride -1", {{"kernel_stride", -1}}, kernel_stride_text(-1)},
      {"valid", {{"padding", 0}}, ""},
      {"same", {{"padding", 1}}, ""},
      {"padding 2", {{"padding", 2}}, padding_text(2)},
      {"padding -1", {{"padding", -1}}, padding_text(-1)},
      // In this order among themselves.
      {"stride and pool type", with(average, {{"kernel_stride", -1}}), kernel_stride_text(-1)},
      {"pool type and window", {{"pool_type", 2}, {"pool_size", 16}}, pool_type_text(2)},
      {"window and padding", with(none, {{"pool_stride", 16}, {"padding", 2}}), pool_window_text(2, 16)},
      // Every other rule first.
      {"average, small input", average, first_dim_text(4), 4, 16},
      {"average, no activation", with(average, {{"activation", 0}}), kNeedsActivation},
      {"average, LUT", with(average, {{"activation", 2}}), kMaxPoolLut},
      {"padding 2, 513 filters", {{"padding", 2}}, filters_text(513), 16, 16, 513},
      {"average, weights zero", average, kAllZero, 16, 16, 4, nullptr},
      {"stride -1, 4-bit weights", {{"kernel_stride", -1}, {"weights_bits", 4}}, kWeights8},
      {"stride 0, 4-bit weights", {{"kernel_stride", 0}, {"weights_bits", 4}}, kWeights8},
      {"stride 0, 513 filters", {{"kernel_stride", 0}}, filters_text(513), 16, 16, 513},
  });
}

TEST(InputConvRules, ActivationAndOutput) {
  const Params lut = {{"activation", 2}};
  run({
      {"no activation", {{"activation", 0}}, kNeedsActivation},
      {"no activation, 32-bit output", {{"activation", 0}, {"output_bits", 32}}, kNeedsActivation},
      // The input size comes first.
      {"no activation, small input", {{"activation", 0}}, first_dim_text(4), 4, 16},
      {"4-bit ReLU", {{"output_bits", 4}}, ""},
      {"2-bit output", {{"output_bits", 2}}, output_text(2)},
      {"16-bit output", {{"output_bits", 16}}, output_text(16)},
      {"-8-bit output", {}, output_text(-8), 16, 16, 4, set_param("output_bits", -8)},
      {"LUT, 8 bits, no pooling", lut, ""},
      {"LUT, 4 bits", with(lut, {{"output_bits", 4}}), kFourBitRelu},
      {"LUT, 4 bits, max pooling", with(lut, {{"output_bits", 4}, {"pool_type", 1}}), kFourBitRelu},
      {"LUT, max (2, 2)", with(lut, {{"pool_type", 1}}), kMaxPoolLut},
      {"LUT, average pooling", with(lut, {{"pool_type", 2}}), kMaxPoolLut},
      {"LUT, 16 bits", with(lut, {{"output_bits", 16}}), output_text(16)},
      {"ReLU, max (2, 2)", {{"pool_type", 1}}, ""},
  });
}

TEST(InputConvRules, FiltersAndWeights) {
  run({
      {"1 filter", {}, "", 16, 16, 1},
      {"512 filters", {}, "", 16, 16, 512},
      // One blank between the limit and the count.
      {"513 filters", {}, filters_text(513), 16, 16, 513},
      {"0 filters", {}, filters_text(0), 16, 16, 4, set_param("filters", 0)},
      {"-2 filters", {}, filters_text(-2), 16, 16, 4, set_param("filters", -2)},
      {"filters before weights", {}, filters_text(513), 16, 16, 513, nullptr},
      // Weights all zero, then the declared weight width.
      {"all zero", {}, kAllZero, 16, 16, 4, nullptr},
      {"last weight -1", {}, "", 16, 16, 4,
       [](Layer& layer) {
         auto weights = layer.variables()->get("weights");
         weights->set_index<int8_t>(weights->size() - 1, -1);
       }},
      {"all zero before weights_bits", {{"weights_bits", 4}}, kAllZero, 16, 16, 4, nullptr},
      {"4-bit weights", {{"weights_bits", 4}}, kWeights8},
      {"2-bit weights", {{"weights_bits", 2}}, kWeights8},
  });
}

TEST(InputConvRules, RuntimeFailuresPassThrough) {
  // A missing parameter keeps its exception type and names the layer. The kernel and
  // pooling settings are all read before any rule: a layer without pooling that lacks
  // "pool_size" or "pool_stride" throws although its kernel size is already wrong.
  // "output_bits" is read as a parameter, not as the layer's default width. "padding"
  // is read once every other rule has passed (kernel 3).
  struct Missing {
    const char* key;
    int kernel;
  } const missing[] = {{"pool_size", 6}, {"pool_stride", 6}, {"output_bits", 3}, {"padding", 3}};
  for (auto const& m : missing) {
    ModelBuilder b;
    auto layer = b.add("conv_in", LayerType::InputConv2D,
                       with(input_conv2d_params(16, 16, 3, 4, with(kAccepted, {{"kernel_size", m.kernel}})),
                            {{m.key, kRemove}}));
    first_weight(1)(*layer);
    try {
      check_input_conv2d_constraints(*layer);
      ADD_FAILURE() << m.key << ": no exception";
    } catch (std::invalid_argument const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error when mapping layer 'conv_in': LayerParams: no key '") +
                                           m.key + "'");
    }
  }
  {
    // Weights stored as unsigned values cannot be read as signed 8-bit ones.
    auto built = build_input_conv({"uint8 weights", {}, "", 16, 16, 4, set_u8("weights", 4, 1)});
    try {
      check_input_conv2d_constraints(*built.layer);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Wrong requested type a for a tensor of type uint8.");
    }
  }
}

}  // namespace
}  // namespace velmo::test
