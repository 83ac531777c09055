// Building blocks of the CNP convolution rules.

#include <gtest/gtest.h>

#include <typeinfo>

#include <v2/rules/cnp_common_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

// Builds a Conv2D case on an 8x8x3 input at 8 input bits, with `overrides` merged into the layer
// parameters and an optional `tweak` run on the built layer; cases that must pass give an empty
// `expected` message.
LayerCase conv(std::string label, Params overrides, std::string expected, uint32_t width = 8, uint32_t height = 8,
               uint32_t channels = 3, int input_bits = 8, std::function<void(Layer&)> tweak = nullptr) {
  return {std::move(label), LayerType::Conv2D, conv2d_params(8, overrides), width, height, channels, input_bits,
          std::move(tweak), std::move(expected)};
}

// Same as `conv` for a depthwise layer, except that the input bits are always 8 and no tweak can
// be given, so these cases vary only parameters and input size.
LayerCase depthwise(std::string label, Params overrides, std::string expected, uint32_t width = 8,
                    uint32_t height = 8, uint32_t channels = 3) {
  return {std::move(label), LayerType::DepthwiseConv2D, depthwise_conv2d_params(overrides), width, height, channels,
          8, nullptr, std::move(expected)};
}

// Each case is built afresh and judged alone, so a case never sees a layer left by another; the
// label goes to `expect_status` so a failing row names itself.
void run(std::vector<LayerCase> const& cases,
         std::function<MappingStatus(Layer const&)> const& rule) {
  for (auto const& c : cases) {
    auto built = build(c);
    // The rule is called while `built` is still in scope, since it only gets a reference to the
    // layer that `built` holds.
    expect_status(rule(*built.layer), c.expected, c.label);
  }
}

// One table against the default constraints; beyond single limits, some rows break two rules at
// once, so the message they expect fixes which rule is judged first: output bits, then input
// against weight bits, then width, height, filters, input shifts and channels.
TEST(CnpCommonRules, Table) {
  const auto constraints = v2_constraints();
  run(
      {
          conv("accepted", {}, ""),
          // Step 1 comes before everything, even an input narrower than the weights.
          conv("activation with 16-bit output", {{"output_bits", 16}}, "With activation output bitwidth should be <= 8.",
               8, 8, 3, 4),
          conv("16-bit output without activation", {{"output_bits", 16}, {"activation", 0}}, ""),
          conv("4-bit input, 8-bit weights", {}, "Input bits should be >= weights bits.", 8, 8, 3, 4),
          conv("8-bit input, 4-bit weights", {{"weights_bits", 4}}, ""),
          conv("width 4096", {}, "", 4096, 1, 1),
          conv("width 4097 before channels", {}, "The maximum input width is 4096 (got 4097)", 4097, 1, 2049),
          conv("height 4097", {}, "The maximum input height is 4096 (got 4097)", 1, 4097, 1),
          conv("2048 filters", {{"filters", 2048}}, "", 4, 4, 1),
          conv("2049 filters", {{"filters", 2049}}, "The maximum number of filters is 2048 (got 2049)", 4, 4, 1),
          // 2048 input shifts take 256 words of 24 bits; 2049 take 257.
          conv("2048 input shifts", {}, "", 8, 8, 3, 8, set_u8("input_shift", 2048, 0)),
          conv("2049 input shifts", {}, "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes.)", 8,
               8, 3, 8, set_u8("input_shift", 2049, 0)),
          // Without a "filters" parameter the channels are the filters; the channel
          // dimension fails first.
          depthwise("2100 channels", {}, "The maximum input channel value is 2048 (got 2100)", 4, 4, 2100),
          depthwise("2048 channels", {}, "", 4, 4, 2048),
      },
      [&](Layer const& layer) { return check_cnp_common_constraints(constraints, layer); });
}

// Every limit is lowered so the messages must quote the constraint values and not fixed numbers;
// each row keeps all other dimensions and the 6 filters at or under their limits, so only the
// targeted one fails.
TEST(CnpCommonRules, LimitsComeFromTheConstraints) {
  HardwareConstraints limits = v2_constraints();
  limits.max_input_width = 16;
  limits.max_input_height = 10;
  limits.max_input_channels = 4;
  limits.max_filters = 6;
  limits.input_shift_mem_words = 1;
  // 9 shifts need 2 words, or 6 bytes, against the single word of 3 bytes allowed; the last row
  // shows that every limit is inclusive.
  run(
      {
          conv("width 17", {{"filters", 6}}, "The maximum input width is 16 (got 17)", 17, 8, 3),
          conv("height 11", {{"filters", 6}}, "The maximum input height is 10 (got 11)", 16, 11, 3),
          conv("channels 5", {{"filters", 6}}, "The maximum input channel value is 4 (got 5)", 16, 10, 5),
          conv("filters 7", {{"filters", 7}}, "The maximum number of filters is 6 (got 7)", 16, 10, 4),
          conv("9 shifts", {{"filters", 6}}, "Input shift exceeds memory. Maximum size is 3 bytes. (got 6 bytes.)", 16,
               10, 4, 8, set_u8("input_shift", 9, 0)),
          conv("at every limit", {{"filters", 6}}, "", 16, 10, 4),
      },
      [&](Layer const& layer) { return check_cnp_common_constraints(limits, layer); });
}

TEST(CnpCommonRules, Padding) {
  // Padding 1 passes and padding 0 fails, so only the value named 'Same' is accepted.
  run({conv("same", {{"padding", 1}}, ""), conv("valid", {{"padding", 0}}, "Only padding 'Same' is supported.")},
      [](Layer const& layer) { return check_cnp_padding(layer); });
}

// The table shows that `allow_4bit` changes both the accepted widths and the message: with
// activation, 4 bits pass only when allowed and with ReLU, and a LUT at 4 bits gets its own
// message.
TEST(CnpCommonRules, OutputBitwidth) {
  struct Case {
    int activation;  // 0 none, 1 ReLU, 2 LUT
    int output_bits;
    bool allow_4bit;
    const char* expected;
  };
  const Case cases[] = {
      {1, 8, true, ""},
      {1, 8, false, ""},
      {1, 4, true, ""},
      {2, 4, true, "4-bit activation is only supported with ReLU."},
      {1, 4, false, "With activation output bitwidth should be 8."},
      {1, 16, true, "With activation output bitwidth should be 4 or 8."},
      {1, 2, true, "With activation output bitwidth should be 4 or 8."},
      {1, 2, false, "With activation output bitwidth should be 8."},
      {0, 8, true, ""},
      {0, 28, false, ""},
      {0, 32, true, "Without activation output bitwidth should be 8 or 28."},
      {0, 4, true, "Without activation output bitwidth should be 8 or 28."},
  };
  for (auto const& c : cases) {
    // Only activation and output bits are set; every other parameter keeps the default of `conv`,
    // so the message depends on these two values and `allow_4bit` alone.
    auto built = build(conv("output", {{"activation", c.activation}, {"output_bits", c.output_bits}}, ""));
    expect_status(check_output_bitwidth(*built.layer, c.allow_4bit), c.expected,
                  "activation " + std::to_string(c.activation) + " output " + std::to_string(c.output_bits) +
                      (c.allow_4bit ? " 4-bit allowed" : ""));
  }
}

// Max pooling is pool type 1 with the given size, and further parameters such as a stride are
// added through `more`.
Params max_pool(int size, Params more = {}) {
  return with({{"pool_type", 1}, {"pool_size", size}}, more);
}
// Global average pooling is pool type 2 with size -1; a type 2 layer with another size fails as
// not global.
Params global_pool(Params more = {}) { return with({{"pool_type", 2}, {"pool_size", -1}}, more); }

// The stride rule is judged before the pool size and the pool type, since max size 3 and type 3
// with stride both get the stride message; global pooling passes up to 64 wide and 144 elements,
// so 12x12 passes and 13x12, 156 elements, fails.
TEST(CnpCommonRules, Pooling) {
  const auto constraints = v2_constraints();
  const std::string stride = "The CNP cannot support both pooling and stride.";
  run(
      {
          conv("no pooling with stride", {{"kernel_stride", 2}}, ""),
          conv("max pooling with stride", max_pool(3, {{"kernel_stride", 2}}), stride),
          conv("average pooling with stride", global_pool({{"kernel_stride", 2}}), stride),
          conv("max 1", max_pool(1), ""),
          conv("max 2", max_pool(2), ""),
          conv("max 3", max_pool(3), "Pooling size must be 1 or 2"),
          conv("max 2 on a 1-wide input", max_pool(2), "Pooling size cannot be greater than input dimensions", 1, 8),
          conv("max 2 on a 1-high input", max_pool(2), "Pooling size cannot be greater than input dimensions", 8, 1),
          conv("max 2 on 2x2", max_pool(2), "", 2, 2),
          conv("max with LUT", max_pool(2, {{"activation", 2}}), "Max pooling is not supported with activation LUT."),
          conv("global, 16-bit output", global_pool({{"activation", 0}, {"output_bits", 16}}),
               "With average pooling output bitwidth should be <= 8."),
          conv("average of size 2", {{"pool_type", 2}, {"pool_size", 2}}, "Global Average pooling must be global"),
          conv("global, 64 wide", global_pool(), "", 64, 2),
          conv("global, 65 wide", global_pool(), "When using Global Average Pooling, input width cannot exceed 64", 65,
               2),
          conv("global, 12x12", global_pool(), "", 12, 12),
          conv("global, 13x12", global_pool(),
               "When using Global Average Pooling, input dimensions width * height cannot exceed 144", 13, 12),
          // Other pool types pass here (check_cnp_pool_type refuses them), after the
          // stride rule.
          conv("pool type 3", {{"pool_type", 3}, {"pool_size", 7}}, ""),
          conv("pool type 3 with stride", {{"pool_type", 3}, {"kernel_stride", 2}}, stride),
      },
      [&](Layer const& layer) { return check_cnp_pooling(constraints, layer); });

  // A valid 3x3 convolution of a 2-row input yields no row, and its global average is
  // empty: add refuses such a layer, which a library that keeps it hands to the rule.
  ModelBuilder b;
  // An 8x2 input with 3 channels: a valid 3x3 convolution gives 2 - 3 + 1 = 0 output rows.
  b.input(8, 2, 3);
  // The layer is made without an output so it can reach the rule at all; it is then added to the
  // model so the rule sees it inside one.
  auto layer = make_layer_kept_without_output(LayerType::Conv2D, conv2d_params(8, global_pool({{"padding", 0}})),
                                              "layer");
  b.model().add(layer);
  expect_status(check_cnp_pooling(constraints, *layer),
                "When using Global Average Pooling, the output of the convolution must have at least 1 rows "
                "(currently 0)",
                "global, no output row");
}

// Only pool types 0, 1 and 2 pass; the message ends with the value given, negative ones included.
TEST(CnpCommonRules, PoolTypesTheRegistersHold) {
  // The registers hold no other pooling: such a layer once failed while programmed.
  const std::string other = "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). ";
  run(
      {
          conv("none", {{"pool_type", 0}}, ""),
          conv("max", max_pool(2), ""),
          conv("average", global_pool(), ""),
          conv("pool type 3", {{"pool_type", 3}, {"pool_size", 7}}, other + "3 given."),
          conv("pool type -1", {{"pool_type", -1}}, other + "-1 given."),
      },
      [&](Layer const& layer) { return check_cnp_pool_type(layer); });
}

TEST(CnpCommonRules, GlobalPoolingMustFitOneNp) {
  // 10x10x64 at 8 bits, 10 output rows: ceil(10 x 8 / 8) = 10 bytes, 3 words per row;
  // 10 x 64 x 3 = 1920 words.
  HardwareConstraints limits = v2_constraints();
  // The same layer is judged against two budgets: exactly the needed words pass, one word fewer
  // fails; `limits` is reused, so only `input_sram_single_words` changes between rounds.
  for (uint32_t words : {1920u, 1919u}) {
    limits.input_sram_single_words = words;
    auto built = build(conv("global", global_pool(), "", 10, 10, 64));
    expect_status(check_cnp_pooling(limits, *built.layer),
                  words == 1920 ? "" : "When using Global Average Pooling, spatial split is impossible",
                  "limit " + std::to_string(words));
  }
}

TEST(CnpCommonRules, PoolingNeedsComputedParameters) {
  // A TNP-B layer has neither convolution nor pooling parameters.
  auto built = build({"btc", LayerType::BufferTempConv, buffer_temp_conv_params(8)});
  // The rule throws std::bad_cast for such a layer instead of returning a status.
  EXPECT_THROW(check_cnp_pooling(v2_constraints(), *built.layer), std::bad_cast);
}

// `first_weight` sets only the first weight, so one value out of range is enough to fail, and an
// 8-bit layer accepts -128.
TEST(CnpCommonRules, WeightsBitwidth) {
  // 4-bit weights hold -8..7: 7 uses 4 bits, 8 uses 5 and -9 uses 5.
  run(
      {
          conv("zeros", {{"weights_bits", 4}}, ""),
          conv("7", {{"weights_bits", 4}}, "", 8, 8, 3, 8, first_weight(7)),
          conv("-8", {{"weights_bits", 4}}, "", 8, 8, 3, 8, first_weight(-8)),
          conv("8", {{"weights_bits", 4}}, "Expected bitwidth is 4-bit but provided weights are 5-bit.", 8, 8, 3, 8,
               first_weight(8)),
          conv("-9", {{"weights_bits", 4}}, "Expected bitwidth is 4-bit but provided weights are 5-bit.", 8, 8, 3, 8,
               first_weight(-9)),
          conv("8-bit -128", {{"weights_bits", 8}}, "", 8, 8, 3, 8, first_weight(-128)),
      },
      [](Layer const& layer) { return check_weights_bitwidth(layer); });
}

}  // namespace
}  // namespace velmo::test
