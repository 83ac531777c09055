// Rules of the buffered temporal convolutions on TNP-B processors.

#include <gtest/gtest.h>

#include <v2/rules/tnp_b_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

// A BufferTempConv behind an input of the given size and bit width.
LayerCase btc(std::string label, Params overrides, std::string expected, uint32_t width = 8, uint32_t height = 8,
              uint32_t channels = 8, int input_bits = 8, std::function<void(Layer&)> tweak = nullptr) {
  return {std::move(label), LayerType::BufferTempConv, buffer_temp_conv_params(8, overrides), width, height,
          channels, input_bits, std::move(tweak), std::move(expected)};
}

TEST(TnpBRules, Table) {
  const auto constraints = v2_constraints();
  const std::vector<LayerCase> cases = {
      btc("accepted", {}, ""),
      btc("4-bit output", {{"output_bits", 4}}, "Output should be 8-bit."),
      btc("4-bit output without activation", {{"output_bits", 4}, {"activation", 0}}, "Output should be 8-bit."),
      btc("32-bit output without activation", {{"activation", 0}}, "Output should be 8-bit."),
      btc("4-bit input whatever the output", {{"output_bits", 4}}, "Input should be 8-bit.", 8, 8, 8, 4),
      // Each dimension at its limit (the stand-in cannot build all three at once).
      btc("width 4096", {}, "", 4096, 8, 8),
      btc("height 4096", {}, "", 8, 4096, 8),
      // A standard NP counts every input channel in an 11-bit register field; that limit
      // is judged after the others, 2048 channels with the input dimensions.
      btc("channels 2047", {}, "", 8, 8, 2047),
      btc("channels 2048", {}, "The maximum input channel value is 2047 (got 2048)", 8, 8, 2048),
      btc("width 4097 before channels", {}, "The maximum input width is 4096 (got 4097)", 4097, 8, 2049),
      btc("height 4097", {}, "The maximum input height is 4096 (got 4097)", 8, 4097, 8),
      btc("channels 2049", {}, "The maximum input channel value is 2048 (got 2049)", 8, 8, 2049),
      btc("weights before 2048 channels", {{"weights_bits", 4}}, "Only 8-bit weights are supported.", 8, 8, 2048),
      btc("FIFO size before 2048 channels", {{"fifo_size", 15}}, "The maximum FIFO size is 14 (got 15)", 8, 8, 2048),
      btc("4-bit weights", {{"weights_bits", 4}}, "Only 8-bit weights are supported."),
      btc("dimensions before weights", {{"weights_bits", 4}}, "The maximum input height is 4096 (got 4097)", 8,
          4097),
      btc("2048 filters", {{"filters", 2048}}, ""),
      btc("2049 filters", {{"filters", 2049}}, "The maximum number of filters is 2048 (got 2049)"),
      // The registers hold the FIFO size and the size plus one in 4 bits each; the layer
      // keeps at least one weight row, which a FIFO of size 0 would not hold.
      btc("fifo_size 1", {{"fifo_size", 1}}, ""),
      btc("fifo_size 0", {{"fifo_size", 0}}, "The minimum FIFO size is 1 (got 0)"),
      btc("fifo_size -1", {{"fifo_size", -1}}, "The minimum FIFO size is 1 (got -1)"),
      btc("fifo_size 14", {{"fifo_size", 14}}, ""),
      btc("fifo_size 15", {{"fifo_size", 15}}, "The maximum FIFO size is 14 (got 15)"),
      btc("filters before fifo_size", {{"filters", 2049}, {"fifo_size", 15}},
          "The maximum number of filters is 2048 (got 2049)"),
      btc("filters before fifo_size 0", {{"filters", 2049}, {"fifo_size", 0}},
          "The maximum number of filters is 2048 (got 2049)"),
      btc("fifo_size 0 before 2048 channels", {{"fifo_size", 0}}, "The minimum FIFO size is 1 (got 0)", 8, 8, 2048),
      // 2048 shifts take 256 words of 24 bits, 2049 take 257 (three bytes each).
      btc("2048 input shifts", {}, "", 8, 8, 8, 8, set_u8("input_shift", 2048, 0)),
      btc("2049 input shifts", {},
          "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes.)", 8, 8, 8, 8,
          set_u8("input_shift", 2049, 0)),
      btc("input shifts before fifo_size", {{"fifo_size", 15}},
          "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes.)", 8, 8, 8, 8,
          set_u8("input_shift", 2049, 0)),
      btc("input shifts before fifo_size 0", {{"fifo_size", 0}},
          "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes.)", 8, 8, 8, 8,
          set_u8("input_shift", 2049, 0)),
  };
  for (auto const& c : cases) {
    auto built = build(c);
    expect_status(check_buffer_temp_conv_constraints(constraints, *built.layer), c.expected, c.label);
  }
}

TEST(TnpBRules, DepthwiseCountsChannelsAsFilters) {
  const auto constraints = v2_constraints();
  LayerCase c{"2048 channels", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 4, 4, 2048};
  auto built = build(c);
  expect_status(check_depthwise_buffer_temp_conv_constraints(constraints, *built.layer), "", c.label);
}

TEST(TnpBRules, DepthwiseTapsFitTheirWeightWord) {
  // One tap per FIFO frame, 12 to a channel's weight word, and at least one frame.
  const auto constraints = v2_constraints();
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "The minimum FIFO size is 1 (got -1)"},
      {0, "The minimum FIFO size is 1 (got 0)"},
      {1, ""},
      {12, ""},
      {13, "The maximum FIFO size is 12 (got 13)"},
      {15, "The maximum FIFO size is 12 (got 15)"},
  };
  for (auto const& [fifo_size, expected] : cases) {
    LayerCase c{"fifo_size " + std::to_string(fifo_size), LayerType::DepthwiseBufferTempConv,
                depthwise_buffer_temp_conv_params({{"fifo_size", fifo_size}}), 4, 4, 8};
    auto built = build(c);
    expect_status(check_depthwise_buffer_temp_conv_constraints(constraints, *built.layer), expected, c.label);
  }
}

// Apart from the channel and FIFO-size limits, both types are judged alike.
TEST(TnpBRules, BothTypesGiveTheSameStatus) {
  const auto constraints = v2_constraints();
  const std::vector<std::pair<Params, int>> variants = {
      {{}, 8},
      {{{"output_bits", 4}}, 8},
      {{{"weights_bits", 4}}, 8},
      {{}, 4},
      // A FIFO size below 1, after the older rules of both kinds.
      {{{"fifo_size", 0}}, 8},
      {{{"fifo_size", 0}, {"weights_bits", 4}}, 8},
      {{{"fifo_size", 0}}, 4},
  };
  for (auto const& [overrides, input_bits] : variants) {
    auto a = build({"btc", LayerType::BufferTempConv, buffer_temp_conv_params(8, overrides), 8, 8, 8, input_bits});
    auto b = build({"dbtc", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(overrides), 8, 8, 8,
                    input_bits});
    const MappingStatus sa = check_buffer_temp_conv_constraints(constraints, *a.layer);
    const MappingStatus sb = check_depthwise_buffer_temp_conv_constraints(constraints, *b.layer);
    EXPECT_EQ(sa.code, sb.code);
    EXPECT_EQ(sa.message, sb.message);
  }
}

TEST(TnpBRules, LimitsAreFixedWhateverTheDevice) {
  // Only the input-shift memory comes from the device.
  HardwareConstraints small = v2_constraints();
  small.max_input_width = 4;
  small.max_filters = 4;
  small.input_shift_mem_words = 1;
  auto built = build(btc("9 shifts", {}, "", 8, 8, 9));
  expect_status(check_tnp_b_common_constraints(small, *built.layer),
                "Input shift exceeds memory. Maximum size is 3 bytes. (got 6 bytes.)", "small device");
}

}  // namespace
}  // namespace velmo::test
