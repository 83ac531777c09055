// Rules of first-generation convolutions on CNPs: input limits, the common rules, and
// the standard and separable rules, with their precedence and the Halvo_v2 difference.

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include <velmo/layers.h>

#include "v1/dense_values.h"
#include "v1/rules/cnp_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

const char* kFilterTooBig = "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth";
const char* kSepZeros = "All weights in a separable cnp layer cannot be zeroes.";

Params max_pool(int size, Params more = {}) {
  return with({{"pool_type", 1}, {"pooling_width", size}, {"pooling_height", size}}, more);
}
Params global_average(Params more = {}) { return with({{"pool_type", 2}, {"pooling_width", -1}}, more); }

// Rows read a 4-bit input unless they say otherwise.
LayerCase conv(std::string label, Params overrides, std::string expected, uint32_t width = 8, uint32_t height = 8,
               uint32_t channels = 3, int input_bits = 4, std::function<void(Layer&)> tweak = nullptr) {
  return {std::move(label), LayerType::Convolutional, convolutional_params(8, overrides), width, height, channels,
          input_bits, std::move(tweak), std::move(expected)};
}

// Separable rows get non-zero weights unless they say otherwise.
const auto kNonZero = both(set_value("weights", 0, 1), set_value("weights_pw", 0, 1));
LayerCase sep(std::string label, Params overrides, std::string expected, uint32_t width = 8, uint32_t height = 8,
              uint32_t channels = 3, std::function<void(Layer&)> tweak = kNonZero, int input_bits = 4) {
  return {std::move(label), LayerType::SeparableConvolutional, separable_convolutional_params(8, overrides), width,
          height, channels, input_bits, std::move(tweak), std::move(expected)};
}

void run_std(V1Checker const& c, std::vector<LayerCase> const& cases) {
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_plain(c.checker.check_std_cnp_constraints(*built.layer, c.device->version()), lc.expected, lc.label);
  }
}

void run_sep(V1Checker const& c, std::vector<LayerCase> const& cases) {
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_plain(c.checker.check_sep_cnp_constraints(*built.layer, c.device->version()), lc.expected, lc.label);
  }
}

TEST(V1CnpRules, InputDimensions) {
  struct Case {
    Shape shape;
    const char* expected;
  };
  const Case cases[] = {
      {Shape{4096, 4096, 2048}, ""},
      {Shape{4097, 1, 1}, "The maximum input width is 4096 (got 4097)"},
      // Only the first dimension over its limit is reported.
      {Shape{4097, 4097, 2049}, "The maximum input width is 4096 (got 4097)"},
      {Shape{1, 4097, 2049}, "The maximum input height is 4096 (got 4097)"},
      {Shape{1, 1, 2049}, "The maximum input channel value is 2048 (got 2049)"},
  };
  for (auto const& c : cases) expect_plain(check_cnp_input_dimensions(c.shape), c.expected, c.shape.to_string());
}

TEST(V1CnpRules, CommonRulesThroughStandardConvolution) {
  V1Checker c;
  auto negative_filters = [](Layer& layer) { layer.params()->set("filters", -1); };
  run_std(c, {
                 conv("accepted", {}, ""),
                 conv("2048 filters", {{"filters", 2048}}, ""),
                 conv("2049 filters", {{"filters", 2049}}, "The maximum number of filters is 2048 (got 2049)"),
                 // Taken as unsigned -1 is far too many; the message shows it as given.
                 conv("-1 filters", {}, "The maximum number of filters is 2048 (got -1)", 8, 8, 3, 4,
                      negative_filters),
                 conv("width 4097", {{"filters", 1}}, "The maximum input width is 4096 (got 4097)", 4097, 1, 1),
                 // A layer cannot hold an input too deep as well (see InputDimensions for that).
                 conv("too wide and high", {{"filters", 1}}, "The maximum input width is 4096 (got 4097)", 4097, 4097,
                      1),
                 // Input limits come before the filter count.
                 conv("channels before filters", {{"filters", 2049}},
                      "The maximum input channel value is 2048 (got 2049)", 1, 1, 2049),
                 conv("kernel 3x5", {{"kernel_height", 5}}, "Kernel width and height must be equal"),
                 conv("strides 1 and 2", {{"stride_y", 2}}, "Horizontal and vertical strides must be equal"),
                 conv("stride 3", {{"stride_x", 3}, {"stride_y", 3}}, "Convolution stride must be 1 or 2"),
                 // No CNP has a stride of 0 either.
                 conv("stride 0", {{"stride_x", 0}, {"stride_y", 0}}, "Convolution stride must be 1 or 2"),
                 conv("stride 2, 3x3", {{"stride_x", 2}, {"stride_y", 2}}, ""),
                 conv("stride 2, 5x5", {{"stride_x", 2}, {"stride_y", 2}, {"kernel_width", 5}, {"kernel_height", 5}},
                      "Convolution stride 2 is only supported for 3x3 kernels."),
                 conv("valid padding", {{"padding", 0}}, "Only padding same is supported"),
                 conv("no pooling keys at all", {{"pool_type", kRemove}}, ""),
             });
}

TEST(V1CnpRules, MaxPooling) {
  V1Checker c;
  run_std(c, {
                 conv("size 1", max_pool(1), ""),
                 conv("size 2", max_pool(2), ""),
                 conv("size 3 off Halvo_v2", max_pool(3), ""),
                 conv("size 0", max_pool(0), "Pooling size must be 1, 2 or 3"),
                 conv("size 4", max_pool(4), "Pooling size must be 1, 2 or 3"),
                 // The whole parameter counts: 257 is not 1.
                 conv("size 257", max_pool(257, {{"pooling_height", 1}}), "Pooling size must be 1, 2 or 3"),
                 conv("2 x 3", max_pool(2, {{"pooling_height", 3}}), "Pooling width and height must be equal"),
                 // The strides are the computed ones: -1 stands for the window.
                 conv("strides -1", max_pool(2, {{"pooling_stride_x", -1}, {"pooling_stride_y", -1}}), ""),
                 conv("strides 2 and 1", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 1}}),
                      "Pooling stride x and y must be equal"),
                 conv("strides 1 and 1", max_pool(2, {{"pooling_stride_x", 1}, {"pooling_stride_y", 1}}), ""),
                 conv("strides 3 and 3", max_pool(2, {{"pooling_stride_x", 3}, {"pooling_stride_y", 3}}),
                      "Pooling stride must be equal or lower than pooling size"),
                 // The record's signed bytes wrap: 128 reads -128 and 256 reads 0 there. The
                 // layer's own strides are held to the window too.
                 conv("strides 128", max_pool(2, {{"pooling_stride_x", 128}, {"pooling_stride_y", 128}}),
                      "Pooling stride must be equal or lower than pooling size"),
                 conv("strides 256", max_pool(2, {{"pooling_stride_x", 256}, {"pooling_stride_y", 256}}),
                      "Pooling stride must be equal or lower than pooling size"),
                 conv("stride y 200", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 200}}),
                      "Pooling stride x and y must be equal"),
                 conv("stride y 258", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 258}}),
                      "Pooling stride must be equal or lower than pooling size"),
                 conv("2 x 2 input", max_pool(2), "", 2, 2),
                 conv("one row", max_pool(2), "Pooling size cannot be greater than input dimensions", 8, 1),
                 conv("one column", max_pool(2), "Pooling size cannot be greater than input dimensions", 1, 8),
             });
}

TEST(V1CnpRules, MaxPoolingOnHalvoV2) {
  V1Checker c(Halvo_v2);
  run_std(c, {
                 conv("size 2", max_pool(2), ""),
                 conv("size 3", max_pool(3), "Pooling size 3 is not supported on Halvo_v2"),
                 // Before the shape of the window.
                 conv("size 3 x 2", max_pool(3, {{"pooling_height", 2}}),
                      "Pooling size 3 is not supported on Halvo_v2"),
                 conv("size 4", max_pool(4), "Pooling size must be 1, 2 or 3"),
             });
}

TEST(V1CnpRules, GlobalAveragePooling) {
  V1Checker c;
  run_std(c, {
                 conv("global", global_average(), ""),
                 conv("window 2", global_average({{"pooling_width", 2}}), "Average pooling must be global"),
                 conv("32 wide", global_average(), "", 32, 8),
                 conv("33 wide", global_average(), "With average pooling, input width cannot exceed 32", 33, 8),
                 // Same padding, stride 1: the convolution has as many rows as the input.
                 conv("3 rows", global_average(), "", 8, 3),
                 conv("2 rows", global_average(),
                      "When using Global Average Pooling, the output of the convolution must have at least 3 rows "
                      "(currently 2)",
                      8, 2),
                 // 32 wide at 4 bits: 16 bytes a row; 64 channels: (16 x 64 x 8 + 31) / 32 = 256 words a
                 // row. 42 rows: 10752 words, the limit; 43 rows: 11008; 100 rows: 25600.
                 conv("42 rows of 256 words", global_average(), "", 32, 42, 64, 4),
                 conv("43 rows of 256 words", global_average(), "With average pooling, spatial split is impossible",
                      32, 43, 64, 4),
                 conv("100 rows of 256 words", global_average(), "With average pooling, spatial split is impossible",
                      32, 100, 64, 4),
                 conv("30 rows of 256 words", global_average(), "", 32, 30, 64, 4),
             });
}

TEST(V1CnpRules, CommonRulesReadTheComputedRecords) {
  // The pooling strides and the convolution rows come from the records, not from the
  // parameters.
  const auto params = LayerParams::create(LayerType::Convolutional, convolutional_params(8, max_pool(2)));
  ConvCalculatedParams conv;
  conv.out_height = 8;
  PoolingCalculatedParams pool;
  pool.stride_x = 2;
  pool.stride_y = 1;
  const uint8_t bits = 4;
  expect_plain(check_cnp_common_constraints(bits, Shape{8, 8, 3}, *params, conv, pool, Duet_v1),
               "Pooling stride x and y must be equal", "strides from the record");
  pool.stride_x = 1;
  expect_plain(check_cnp_common_constraints(bits, Shape{8, 8, 3}, *params, conv, pool, Duet_v1), "", "equal strides");

  const auto gap = LayerParams::create(LayerType::Convolutional, convolutional_params(8, global_average()));
  conv.out_height = 0;
  expect_plain(check_cnp_common_constraints(bits, Shape{8, 8, 3}, *gap, conv, pool, Duet_v1),
               "When using Global Average Pooling, the output of the convolution must have at least 3 rows "
               "(currently 0)",
               "rows from the record");
}

TEST(V1CnpRules, StandardConvolution) {
  V1Checker c;
  run_std(c, {
                 conv("1x1", {{"kernel_width", 1}, {"kernel_height", 1}}, ""),
                 conv("7x7", {{"kernel_width", 7}, {"kernel_height", 7}}, ""),
                 conv("9x9", {{"kernel_width", 9}, {"kernel_height", 9}}, "Kernel size must be 1, 3, 5 or 7"),
                 conv("4x4", {{"kernel_width", 4}, {"kernel_height", 4}}, "Kernel size must be 1, 3, 5 or 7"),
                 conv("1-bit weights", {{"weights_bits", 1}}, ""),
                 conv("2-bit weights", {{"weights_bits", 2}}, ""),
                 conv("8-bit weights", {{"weights_bits", 8}}, "Standard CNP weights bitwidth must be 1, 2 or 4"),
                 conv("3-bit weights", {{"weights_bits", 3}}, "Standard CNP weights bitwidth must be 1, 2 or 4"),
                 // A 7x7 4-bit filter takes 42 rows, rounded to 48, of two words: 96 words a channel.
                 // 149 channels: 14304 words, 7152 weight words <= 7168; 150: 14400, 7200 > 7168.
                 conv("one filter of 149 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, "", 8, 8, 149),
                 conv("one filter of 150 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, kFilterTooBig, 8, 8,
                      150),
                 // Precedence: common rules, kernel, weight width, fit.
                 conv("stride 2 with 9x9",
                      {{"kernel_width", 9}, {"kernel_height", 9}, {"stride_x", 2}, {"stride_y", 2}},
                      "Convolution stride 2 is only supported for 3x3 kernels."),
                 conv("9x9 with 8-bit weights", {{"kernel_width", 9}, {"kernel_height", 9}, {"weights_bits", 8}},
                      "Kernel size must be 1, 3, 5 or 7"),
                 conv("8-bit weights of 150 channels",
                      {{"kernel_width", 7}, {"kernel_height", 7}, {"weights_bits", 8}},
                      "Standard CNP weights bitwidth must be 1, 2 or 4", 8, 8, 150),
             });
}

TEST(V1CnpRules, SeparableConvolution) {
  V1Checker c;
  run_sep(c, {
                 sep("accepted", {}, ""),
                 sep("1x1", {{"kernel_width", 1}, {"kernel_height", 1}}, "Kernel size must be 3, 5 or 7"),
                 sep("7x7", {{"kernel_width", 7}, {"kernel_height", 7}}, ""),
                 sep("1-bit weights", {{"weights_bits", 1}}, "Separable CNP weights bitwidth must be 2 or 4"),
                 sep("2-bit weights", {{"weights_bits", 2}}, ""),
                 sep("global average pooling", global_average(), ""),
                 // 7x7 4-bit: 50 / 28 = one kernel row a word, 7 rows of two words a kernel:
                 // round16(14 x C) words; one 4-bit pointwise filter takes one row of two words a
                 // channel: 2 x C. C = 896: 12544 + 1792 = 14336 words, 7168 weight words, the limit.
                 // C = 897: 12560 + 1794 = 14354, above it.
                 sep("896 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, "", 8, 8, 896),
                 sep("897 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, kFilterTooBig, 8, 8, 897),
                 sep("all weights zero", {}, kSepZeros, 8, 8, 3, nullptr),
                 sep("depthwise weights zero", {}, kSepZeros, 8, 8, 3, set_value("weights_pw", 0, 1)),
                 sep("pointwise weights zero", {}, kSepZeros, 8, 8, 3, set_value("weights", 0, 1)),
                 sep("last weight non-zero", {}, "", 8, 8, 3,
                     both(set_value("weights", 26, -1), set_value("weights_pw", 23, 1))),
                 // Precedence: common rules, kernel, weight width, fit, zeros.
                 sep("valid padding, 1x1", {{"padding", 0}, {"kernel_width", 1}, {"kernel_height", 1}},
                     "Only padding same is supported"),
                 sep("1x1 with 1-bit weights", {{"kernel_width", 1}, {"kernel_height", 1}, {"weights_bits", 1}},
                     "Kernel size must be 3, 5 or 7"),
                 sep("1-bit zero weights", {{"weights_bits", 1}}, "Separable CNP weights bitwidth must be 2 or 4", 8,
                     8, 3, nullptr),
                 sep("zero weights of 897 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, kFilterTooBig, 8, 8,
                     897, nullptr),
             });
}

TEST(V1CnpRules, SeparableWeightsNotZero) {
  expect_plain(check_sep_cnp_weights_not_zero(*int8_tensor(Shape{2, 3}, {})), kSepZeros, "all zero");
  expect_plain(check_sep_cnp_weights_not_zero(*int8_tensor(Shape{2, 3}, {{{1, 2}, -1}})), "", "last non-zero");
  expect_plain(check_sep_cnp_weights_not_zero(*int8_tensor(Shape{1}, {{{0}, 1}})), "", "one value");
  // Weights are read as signed bytes; other tensors are refused by the typed read.
  EXPECT_EQ(message_of<std::runtime_error>([] { check_sep_cnp_weights_not_zero(*uint8_tensor(Shape{2}, {})); }),
            "Wrong requested type a for a tensor of type uint8.");
}

TEST(V1CnpRules, BitWidthsWithinTheirRegisterFields) {
  // The NP takes the input width and "act_bits" halved, in 2-bit fields (word 3 bits 0-1
  // and 12-13): 1, 2 and 4 bits are the widths a CNP computes in.
  const char* kInputBits = "Input bitwidth should be 1, 2 or 4.";
  const char* kActBits = "act_bits should be 1, 2 or 4.";
  const Params off = {{"activation", 0}};
  V1Checker c;
  const std::vector<LayerCase> cases = {
      conv("1-bit input", {}, "", 8, 8, 3, 1),
      conv("2-bit input", {}, "", 8, 8, 3, 2),
      conv("4-bit input", {}, "", 8, 8, 3, 4),
      conv("3-bit input", {}, kInputBits, 8, 8, 3, 3),
      conv("8-bit input", {}, kInputBits, 8, 8, 3, 8),
      // An input without activation: the 32-bit potential of the layer before.
      conv("32-bit input", {}, kInputBits, 8, 8, 3, 32),
      conv("act_bits 1", {{"act_bits", 1}}, ""),
      conv("act_bits 2", {{"act_bits", 2}}, ""),
      conv("act_bits 4", {{"act_bits", 4}}, ""),
      conv("act_bits 3", {{"act_bits", 3}}, kActBits),
      conv("act_bits 8", {{"act_bits", 8}}, kActBits),
      conv("act_bits 0", {{"act_bits", 0}}, kActBits),
      // Without activation the field is still written: only what it cannot hold is refused.
      conv("no activation, act_bits 3", with(off, {{"act_bits", 3}}), ""),
      conv("no activation, act_bits 7", with(off, {{"act_bits", 7}}), ""),
      conv("no activation, act_bits 8", with(off, {{"act_bits", 8}}), kActBits),
      conv("no activation, act_bits -1", with(off, {{"act_bits", -1}}), kActBits),
      conv("no activation, no act_bits", with(off, {{"act_bits", kRemove}}), ""),
      // Precedence: the other common rules, then the input, then act_bits.
      conv("8-bit input, valid padding", {{"padding", 0}}, "Only padding same is supported", 8, 8, 3, 8),
      conv("8-bit input, max pooling 4", max_pool(4), "Pooling size must be 1, 2 or 3", 8, 8, 3, 8),
      conv("8-bit input, act_bits 8", {{"act_bits", 8}}, kInputBits, 8, 8, 3, 8),
      // The kernel is a rule of the standard list, which comes first.
      conv("act_bits 8, 9x9", {{"act_bits", 8}, {"kernel_width", 9}, {"kernel_height", 9}},
           "Kernel size must be 1, 3, 5 or 7"),
  };
  run_std(c, cases);
  run_sep(c, {
                 sep("separable, 8-bit input", {}, kInputBits, 8, 8, 3, kNonZero, 8),
                 sep("separable, act_bits 8", {{"act_bits", 8}}, kActBits),
             });
}

TEST(V1CnpRules, FieldRulesComeAfterTheRulesOfEachKind) {
  // The input width and act_bits are checked after every rule of the standard and
  // separable lists, and the pool type after those, so a layer the older rules refuse
  // keeps their message.
  const char* kInputBits = "Input bitwidth should be 1, 2 or 4.";
  const char* kPoolType3 = "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). 3 given.";
  const Params nine = {{"kernel_width", 9}, {"kernel_height", 9}};
  V1Checker c;
  run_std(c, {
                 conv("9x9, 8-bit input", nine, "Kernel size must be 1, 3, 5 or 7", 8, 8, 3, 8),
                 conv("3-bit weights, 8-bit input", {{"weights_bits", 3}},
                      "Standard CNP weights bitwidth must be 1, 2 or 4", 8, 8, 3, 8),
                 conv("filters too big, 8-bit input", {{"kernel_width", 7}, {"kernel_height", 7}}, kFilterTooBig, 8, 8,
                      150, 8),
                 conv("9x9, pool type 3", with(nine, {{"pool_type", 3}}), "Kernel size must be 1, 3, 5 or 7"),
                 conv("9x9, act_bits 8", with(nine, {{"act_bits", 8}}), "Kernel size must be 1, 3, 5 or 7"),
                 // Among the field rules: the input, act_bits, the pool type.
                 conv("pool type 3, 8-bit input", {{"pool_type", 3}}, kInputBits, 8, 8, 3, 8),
                 conv("8-bit input, act_bits 8", {{"act_bits", 8}}, kInputBits, 8, 8, 3, 8),
                 conv("pool type 3, 4-bit input", {{"pool_type", 3}}, kPoolType3, 8, 8, 3, 4),
             });
  run_sep(c, {
                 sep("1x1, 8-bit input", {{"kernel_width", 1}, {"kernel_height", 1}}, "Kernel size must be 3, 5 or 7",
                     8, 8, 3, kNonZero, 8),
                 sep("1-bit weights, 8-bit input", {{"weights_bits", 1}},
                     "Separable CNP weights bitwidth must be 2 or 4", 8, 8, 3, kNonZero, 8),
                 sep("zero weights, 8-bit input", {}, kSepZeros, 8, 8, 3, nullptr, 8),
                 sep("zero weights, pool type 3", {{"pool_type", 3}}, kSepZeros, 8, 8, 3, nullptr),
                 sep("pool type 3, 8-bit input", {{"pool_type", 3}}, kInputBits, 8, 8, 3, kNonZero, 8),
                 sep("pool type 3, 4-bit input", {{"pool_type", 3}}, kPoolType3, 8, 8, 3, kNonZero, 4),
             });
}

TEST(V1CnpRules, NewerRulesComeAfterOlderOnes) {
  // Each rule added to the lists comes after those older than itself: the bit widths and
  // the threshold memory, then the max pooling strides as the layer computes with them,
  // then the standard weight codes, then the pool type. A layer that two of them refuse
  // gets the older one's message.
  const char* kActBits = "act_bits should be 1, 2 or 4.";
  const char* kInputBits = "Input bitwidth should be 1, 2 or 4.";
  const char* kThreshold600000 = "threshold should be between -524288 and 524287. Receives threshold 600000";
  const char* kStep65536 = "act_step should be between 0 and 65535. Receives act_step 65536";
  const char* kPoolStride = "Pooling stride must be equal or lower than pooling size";
  const char* kPoolType3 = "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). 3 given.";
  const Params type3 = {{"pool_type", 3}};
  const Params off = {{"activation", 0}};
  // Max pooling 2 x 2 whose strides (128) wrap in the computed record's signed bytes.
  const Params stride128 = max_pool(2, {{"pooling_stride_x", 128}, {"pooling_stride_y", 128}});
  const auto threshold600000 = set_int32("threshold", 0, 600000);
  // 2 has no 2-bit code: standard weights are -1 .. 1, separable ones -2 .. 1.
  const Params two_bits = {{"weights_bits", 2}};
  V1Checker c;
  run_std(c, {
                 // The pool type last of all.
                 conv("pool type 3, threshold 600000", type3, kThreshold600000, 8, 8, 3, 4, threshold600000),
                 conv("pool type 3, 2-bit weight 2", with(two_bits, type3),
                      "weights contain values out of range (-1, 1) (e.g.: 2)", 8, 8, 3, 4, set_last("weights", 2)),
                 conv("pool type 3, act_bits 8", with(type3, {{"act_bits", 8}}), kActBits),
                 conv("pool type 3, no activation, step 65536", with(type3, off), kStep65536, 8, 8, 3, 4,
                      set_step(0, 65536.0f)),
                 conv("pool type 3, 2-bit weight 1", with(two_bits, type3), kPoolType3, 8, 8, 3, 4,
                      set_last("weights", 1)),
                 // The pooling strides after the lists, the bit widths and the thresholds,
                 // before the weight codes.
                 conv("strides 128, 9x9", with(stride128, {{"kernel_width", 9}, {"kernel_height", 9}}),
                      "Kernel size must be 1, 3, 5 or 7"),
                 conv("strides 128, one row", stride128, "Pooling size cannot be greater than input dimensions", 8,
                      1),
                 conv("strides 128, 8-bit input", stride128, kInputBits, 8, 8, 3, 8),
                 conv("strides 128, threshold 600000", stride128, kThreshold600000, 8, 8, 3, 4, threshold600000),
                 conv("strides 128, 2-bit weight 2", with(two_bits, stride128), kPoolStride, 8, 8, 3, 4,
                      set_last("weights", 2)),
                 conv("strides 2, 2-bit weight 2", with(two_bits, max_pool(2)),
                      "weights contain values out of range (-1, 1) (e.g.: 2)", 8, 8, 3, 4, set_last("weights", 2)),
             });
  auto weight = [](const char* name, int8_t value) { return both(kNonZero, set_value(name, 1, value)); };
  run_sep(c, {
                 sep("pool type 3, threshold 600000", type3, kThreshold600000, 8, 8, 3,
                     both(kNonZero, threshold600000)),
                 sep("pool type 3, 2-bit weight 2", with(two_bits, type3),
                     "weights contain values out of range (-2, 1) (e.g.: 2)", 8, 8, 3, weight("weights", 2)),
                 sep("pool type 3, pointwise 2-bit weight -3", with(two_bits, type3),
                     "weights_pw contain values out of range (-2, 1) (e.g.: -3)", 8, 8, 3, weight("weights_pw", -3)),
                 sep("pool type 3, 2-bit weight -2", with(two_bits, type3), kPoolType3, 8, 8, 3,
                     weight("weights", -2)),
                 sep("strides 128, 1x1", with(stride128, {{"kernel_width", 1}, {"kernel_height", 1}}),
                     "Kernel size must be 3, 5 or 7"),
                 sep("strides 128, zero weights", stride128, kSepZeros, 8, 8, 3, nullptr),
                 sep("strides 128, 2-bit weight 2", with(two_bits, stride128),
                     "weights contain values out of range (-2, 1) (e.g.: 2)", 8, 8, 3, weight("weights", 2)),
                 sep("strides 128, threshold 600000", stride128, kThreshold600000, 8, 8, 3,
                     both(kNonZero, threshold600000)),
                 sep("strides 128", stride128, kPoolStride),
             });
}

TEST(V1CnpRules, PoolTypesTheNpHas) {
  // 0 (none), 1 (max) and 2 (global average) are the NP's; any other value would program
  // a pooling the layer does not compute.
  auto refused = [](int type) {
    return "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). " +
           std::to_string(type) + " given.";
  };
  V1Checker c;
  run_std(c, {
                 conv("none", {{"pool_type", 0}}, ""),
                 conv("no pool_type key", {{"pool_type", kRemove}}, ""),
                 conv("max 2", max_pool(2), ""),
                 conv("global average", global_average(), ""),
                 conv("3", {{"pool_type", 3}}, refused(3)),
                 conv("4", {{"pool_type", 4}}, refused(4)),
                 conv("-1", {{"pool_type", -1}}, refused(-1)),
                 conv("3 with a window of 8", {{"pool_type", 3}, {"pooling_width", 8}, {"pooling_height", 8}},
                      refused(3)),
                 conv("3 with a window of 2", {{"pool_type", 3}, {"pooling_width", 2}, {"pooling_height", 2}},
                      refused(3)),
             });
  run_sep(c, {
                 sep("none", {{"pool_type", 0}}, ""),
                 sep("max 2", max_pool(2), ""),
                 sep("global average", global_average(), ""),
                 sep("3", {{"pool_type", 3}}, refused(3)),
                 sep("-1", {{"pool_type", -1}}, refused(-1)),
             });
  // Through the checker, named after the layer.
  auto built = build(conv("4", {{"pool_type", 4}}, ""));
  expect_named(c.check(*built.layer), refused(4), "through the checker");
}

TEST(V1CnpRules, ThresholdMemoryValues) {
  // The values' limits are the shared field rules' (V1FieldRules); a CNP checks its
  // thresholds with an activation and its steps always, after every other rule.
  const char* kThreshold524288 = "threshold should be between -524288 and 524287. Receives threshold 524288";
  const char* kStep65536 = "act_step should be between 0 and 65535. Receives act_step 65536";
  const Params off = {{"activation", 0}};
  V1Checker c;
  auto threshold = [](int32_t value) { return set_int32("threshold", 7, value); };
  run_std(c, {
                 conv("threshold 524288", {}, kThreshold524288, 8, 8, 3, 4, threshold(524288)),
                 conv("no activation, step 65536", off, kStep65536, 8, 8, 3, 4, set_step(0, 65536.0f)),
                 // Precedence: every other rule first.
                 conv("8-bit weights, threshold 524288", {{"weights_bits", 8}},
                      "Standard CNP weights bitwidth must be 1, 2 or 4", 8, 8, 3, 4, threshold(524288)),
             });
  run_sep(c, {
                 sep("separable, threshold -524289", {},
                     "threshold should be between -524288 and 524287. Receives threshold -524289", 8, 8, 3,
                     both(kNonZero, threshold(-524289))),
                 sep("separable, step 65536", {}, kStep65536, 8, 8, 3, both(kNonZero, set_step(2, 65536.0f))),
             });
}

TEST(V1CnpRules, SeparableWeightsWithinTheirWidth) {
  // Separable weights are packed as two's complement values: -2 .. 1 in 2 bits, -8 .. 7
  // in 4 bits.
  V1Checker c;
  auto weights = [](const char* name, int8_t value) { return both(kNonZero, set_value(name, 1, value)); };
  run_sep(c, {
                 sep("2-bit -2", {{"weights_bits", 2}}, "", 8, 8, 3, weights("weights", -2)),
                 sep("2-bit 1", {{"weights_bits", 2}}, "", 8, 8, 3, weights("weights", 1)),
                 sep("2-bit 2", {{"weights_bits", 2}}, "weights contain values out of range (-2, 1) (e.g.: 2)", 8,
                     8, 3, weights("weights", 2)),
                 sep("2-bit -3", {{"weights_bits", 2}}, "weights contain values out of range (-2, 1) (e.g.: -3)", 8,
                     8, 3, weights("weights", -3)),
                 sep("4-bit -8", {}, "", 8, 8, 3, weights("weights", -8)),
                 sep("4-bit 7", {}, "", 8, 8, 3, weights("weights_pw", 7)),
                 sep("4-bit 8", {}, "weights contain values out of range (-8, 7) (e.g.: 8)", 8, 8, 3,
                     weights("weights", 8)),
                 sep("pointwise 4-bit -9", {}, "weights_pw contain values out of range (-8, 7) (e.g.: -9)", 8, 8, 3,
                     weights("weights_pw", -9)),
                 // Depthwise first; both come after the all-zero test and before the thresholds.
                 sep("both out of range", {}, "weights contain values out of range (-8, 7) (e.g.: 100)", 8, 8, 3,
                     both(weights("weights_pw", -9), set_value("weights", 2, 100))),
                 sep("zero pointwise, depthwise out of range", {}, kSepZeros, 8, 8, 3,
                     set_value("weights", 0, 100)),
                 sep("out of range, threshold", {}, "weights contain values out of range (-8, 7) (e.g.: 8)", 8, 8, 3,
                     both(weights("weights", 8), set_int32("threshold", 0, 524288))),
             });
}

TEST(V1CnpRules, StandardWeightsTheCodesCanHold) {
  // 4-bit codes are sign and magnitude, -7 .. 7 (-8 would read 0). 1- and 2-bit weights
  // are a "+" and a "-" plane, -1 .. 1; a 1-bit layer has the "-" plane only with 1x1
  // kernels, so with larger ones its weights are 0 or 1. The packers refuse any other
  // value.
  struct Case {
    int bits, kernel;
    int8_t value;
    const char* expected;
  };
  const Case cases[] = {
      {4, 3, 7, ""},
      {4, 3, -7, ""},
      {4, 3, 8, "weights contain values out of range (-7, 7) (e.g.: 8)"},
      {4, 3, -8, "weights contain values out of range (-7, 7) (e.g.: -8)"},
      {4, 1, 7, ""},
      {4, 1, -7, ""},
      {4, 1, 8, "weights contain values out of range (-7, 7) (e.g.: 8)"},
      {4, 1, -8, "weights contain values out of range (-7, 7) (e.g.: -8)"},
      {2, 3, 1, ""},
      {2, 3, -1, ""},
      {2, 3, 2, "weights contain values out of range (-1, 1) (e.g.: 2)"},
      {2, 3, -2, "weights contain values out of range (-1, 1) (e.g.: -2)"},
      {2, 1, 1, ""},
      {2, 1, -1, ""},
      {2, 1, 2, "weights contain values out of range (-1, 1) (e.g.: 2)"},
      {2, 1, -2, "weights contain values out of range (-1, 1) (e.g.: -2)"},
      {1, 3, 1, ""},
      {1, 3, -1, "weights contain values out of range (0, 1) (e.g.: -1)"},
      {1, 3, 2, "weights contain values out of range (0, 1) (e.g.: 2)"},
      {1, 5, -1, "weights contain values out of range (0, 1) (e.g.: -1)"},
      {1, 7, -1, "weights contain values out of range (0, 1) (e.g.: -1)"},
      {1, 1, 1, ""},
      {1, 1, -1, ""},
      {1, 1, 2, "weights contain values out of range (-1, 1) (e.g.: 2)"},
      {1, 1, -2, "weights contain values out of range (-1, 1) (e.g.: -2)"},
  };
  std::vector<LayerCase> rows;
  for (auto const& k : cases) {
    rows.push_back(conv(std::to_string(k.bits) + "-bit " + std::to_string(k.kernel) + "x" + std::to_string(k.kernel) +
                            " " + std::to_string(k.value),
                        {{"weights_bits", k.bits}, {"kernel_width", k.kernel}, {"kernel_height", k.kernel}},
                        k.expected, 8, 8, 3, 4, set_last("weights", k.value)));
  }
  const auto minus_8 = set_last("weights", -8);
  // The first value out of range in storage order is shown.
  rows.push_back(conv("two out of range", {{"weights_bits", 2}},
                      "weights contain values out of range (-1, 1) (e.g.: 3)", 8, 8, 3, 4,
                      both(set_value("weights", 4, 3), set_last("weights", -5))));
  // Last of the standard rules: after every other rule, the thresholds and steps.
  rows.push_back(conv("-8, threshold 524288", {},
                      "threshold should be between -524288 and 524287. Receives threshold 524288", 8, 8, 3, 4,
                      both(minus_8, set_int32("threshold", 0, 524288))));
  rows.push_back(conv("-8, step 65536", {}, "act_step should be between 0 and 65535. Receives act_step 65536", 8, 8,
                      3, 4, both(minus_8, set_step(0, 65536.0f))));
  rows.push_back(conv("-8 of 150 channels", {{"kernel_width", 7}, {"kernel_height", 7}}, kFilterTooBig, 8, 8, 150, 4,
                      minus_8));
  rows.push_back(conv("-8, valid padding", {{"padding", 0}}, "Only padding same is supported", 8, 8, 3, 4, minus_8));
  V1Checker c;
  run_std(c, rows);
  // Through the checker the refusal names the layer.
  auto built = build(conv("named", {}, "", 8, 8, 3, 4, minus_8));
  expect_named(c.check(*built.layer), "weights contain values out of range (-7, 7) (e.g.: -8)", "named");
}

TEST(V1CnpRules, LayersThatCannotBeChecked) {
  V1Checker c;
  auto separable = build(sep("separable", {}, ""));
  EXPECT_THROW(c.checker.check_std_cnp_constraints(*separable.layer, Duet_v1), std::bad_cast);
  auto standard = build(conv("standard", {}, ""));
  EXPECT_THROW(c.checker.check_sep_cnp_constraints(*standard.layer, Duet_v1), std::bad_cast);

  auto loose = make_layer(LayerType::Convolutional, convolutional_params(8), "loose");
  EXPECT_EQ(message_of<std::runtime_error>([&] { c.checker.check_std_cnp_constraints(*loose, Duet_v1); }),
            "Cannot get input size before it is set.");
}

}  // namespace
}  // namespace velmo::test
