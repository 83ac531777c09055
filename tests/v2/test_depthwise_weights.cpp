#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2/format_values.h"
#include "v2/program/depthwise_weights.h"

namespace {

using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::test::v2::message_of;
using velmo::test::v2::weights4;
using velmo::test::v2::words;
using velmo::test::v2::zeros;
namespace v2 = velmo::v2;

TEST(DepthwiseWeightFormat, LayoutRowsAndTargets) {
  struct Case {
    uint32_t k, taps_before_pad, pad, row_end_pad, block_bytes;
  } const cases[] = {{3, 3, 0, 0, 12}, {4, 4, 0, 2, 24}, {5, 5, 0, 1, 30}, {7, 4, 2, 3, 84}};
  for (auto const& c : cases) {
    const auto row = v2::dwc_cnp_weight_format(c.k);
    EXPECT_EQ(row.taps_before_pad, c.taps_before_pad) << c.k;
    EXPECT_EQ(row.pad_bytes, c.pad) << c.k;
    EXPECT_EQ(row.row_end_pad_bytes, c.row_end_pad) << c.k;
    EXPECT_EQ(row.block_bytes, c.block_bytes) << c.k;
    EXPECT_EQ(row.dma_words_per_100b, 3u) << c.k;
    EXPECT_EQ(row.target, Target::NpWeights96) << c.k;
    EXPECT_EQ(v2::dwc_dma_target(c.k, 8), Target::NpWeights96) << c.k;
    EXPECT_EQ(v2::dwc_dma_target(c.k, 4), Target::NpWeights) << c.k;
  }
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_cnp_weight_format(1); }),
            "cnp_weight_format: Unexpected kernel size");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_dma_target(6, 8); }),
            "cnp_weight_format: Unexpected kernel size");
}

TEST(DepthwiseWeights8Bit, LiteralImages) {
  // Kernel 3, one channel: taps 1..9 row by row in bytes 0-8, bytes 9-11 zero.
  auto k3 = weights4(3, 3, 1, 1, [](uint32_t x, uint32_t y, uint32_t, uint32_t) { return int(1 + x + 3 * y); });
  EXPECT_EQ(v2::format_depthwise_conv_cnp_weights(*k3, 0, 1, 8),
            words(3, {{0, 0x04030201u}, {1, 0x08070605u}, {2, 9u}}));
  // Kernel 7, one channel, tap (x, y) = 1 + x + 7y: row y is bytes 12y .. 12y + 11 with taps
  // 0-3, two zero bytes, taps 4-6, three zero bytes.
  auto k7 = weights4(7, 7, 1, 1, [](uint32_t x, uint32_t y, uint32_t, uint32_t) { return int(1 + x + 7 * y); });
  EXPECT_EQ(v2::format_depthwise_conv_cnp_weights(*k7, 0, 1, 8),
            words(21, {{0, 0x04030201u},
                       {1, 0x06050000u},
                       {2, 0x07u},
                       {3, 0x0B0A0908u},
                       {4, 0x0D0C0000u},
                       {5, 0x0Eu},
                       {6, 0x1211100Fu},
                       {7, 0x14130000u},
                       {8, 0x15u},
                       {9, 0x19181716u},
                       {10, 0x1B1A0000u},
                       {11, 0x1Cu},
                       {12, 0x201F1E1Du},
                       {13, 0x22210000u},
                       {14, 0x23u},
                       {15, 0x27262524u},
                       {16, 0x29280000u},
                       {17, 0x2Au},
                       {18, 0x2E2D2C2Bu},
                       {19, 0x302F0000u},
                       {20, 0x31u}}));
}

TEST(DepthwiseWeights8Bit, BlocksFollowTheLayoutRows) {
  // Tap (x, y) of channel c holds 1 + x + 7y + 50c (its byte); channel i of the NP starts
  // at byte i x block bytes, a row takes `row_bytes`, taps after taps-before-pad move by
  // the pad bytes.
  const auto value = [](uint32_t x, uint32_t y, uint32_t, uint32_t c) { return int(1 + x + 7 * y + 50 * c); };
  struct Case {
    const char* name;
    uint32_t k, channels, first, count;
    size_t total;
    uint32_t block_bytes, row_bytes, taps_before_pad, pad;
  } const cases[] = {
      // Kernel 5, two channels: 30-byte blocks, bytes 60-71 stay 0.
      {"k5, 2 channels", 5, 2, 0, 2, 18, 30, 6, 5, 0},
      // Kernel 4: 4 taps and 2 zero bytes a row, 24 bytes a channel.
      {"k4, channels 1-2 of 3", 4, 3, 1, 2, 12, 24, 6, 4, 0},
      {"k3, 3 channels", 3, 3, 0, 3, 9, 12, 3, 3, 0},
      // Kernel 7, 13 channels: 3 x 91 = 273 words, padded for the XL header to 288.
      {"k7, XL", 7, 13, 0, 13, 288, 84, 12, 4, 2},
  };
  for (auto const& c : cases) {
    auto w = weights4(c.k, c.k, 1, c.channels, value);
    std::vector<uint32_t> expected(c.total, 0u);
    for (uint32_t i = 0; i < c.count; ++i)
      for (uint32_t y = 0; y < c.k; ++y)
        for (uint32_t x = 0; x < c.k; ++x) {
          const uint64_t at = uint64_t{c.block_bytes} * i + c.row_bytes * y + x + (x >= c.taps_before_pad ? c.pad : 0);
          expected[at / 4] |= uint32_t(uint8_t(value(x, y, 0, c.first + i))) << (8 * (at % 4));
        }
    EXPECT_EQ(v2::format_depthwise_conv_cnp_weights(*w, c.first, c.count, 8), expected) << c.name;
  }
}

TEST(DepthwiseWeights4Bit, RowsAreNeverSplit) {
  // Kernel 3: each channel in its own half, rows at bits 0, 12, 24.
  auto k3 = weights4(3, 3, 1, 3, [](uint32_t x, uint32_t y, uint32_t, uint32_t c) {
    if (c == 0 && x == 0 && y == 0) return 1;   // half 0 bit 0
    if (c == 0 && x == 2 && y == 2) return -1;  // bits 32-35 -> word 1
    if (c == 1 && x == 1 && y == 0) return 7;   // half 1 bits 4-7 -> word 2
    if (c == 2 && x == 0 && y == 1) return -8;  // half 2 bits 12-15 = 1000 -> word 4
    return 0;
  });
  EXPECT_EQ(v2::format_depthwise_conv_cnp_weights(*k3, 0, 3, 4),
            words(6, {{0, 1u}, {1, 0xFu}, {2, 0x70u}, {4, 0x8000u}}));

  // Kernel 5: rows 0-1 in half 0 (bits 0-39), rows 2-3 in half 1, row 4 in half 2; the next
  // channel starts half 3.
  auto k5 = weights4(5, 5, 1, 2, [](uint32_t x, uint32_t y, uint32_t, uint32_t c) {
    if (c == 0 && x == 0 && y == 1) return 3;  // half 0 bit 20 -> word 0
    if (c == 0 && x == 4 && y == 3) return 2;  // half 1 bit 36 -> word 3 bits 4-7
    if (c == 0 && x == 1 && y == 4) return 1;  // half 2 bit 4 -> word 4
    if (c == 1 && x == 0 && y == 0) return 5;  // half 3 bit 0 -> word 6
    return 0;
  });
  EXPECT_EQ(v2::format_depthwise_conv_cnp_4bit_weights(*k5, 0, 2),
            words(12, {{0, 3u << 20}, {3, 0x20u}, {4, 0x10u}, {6, 5u}}));

  // Kernel 7: one row a half, seven halves (14 words) a channel.
  auto k7 = weights4(7, 7, 1, 1, [](uint32_t x, uint32_t y, uint32_t, uint32_t) {
    if (x == 6 && y == 0) return -2;  // bits 24-27 = 0xE
    if (x == 0 && y == 6) return 4;   // half 6 -> word 12
    return 0;
  });
  EXPECT_EQ(v2::format_depthwise_conv_cnp_weights(*k7, 0, 1, 4), words(14, {{0, 0x0E000000u}, {12, 4u}}));
}

TEST(DepthwiseWeights, Failures) {
  for (int bad : {8, -9, 127}) {
    auto w = weights4(3, 3, 1, 1,
                      [&](uint32_t x, uint32_t y, uint32_t, uint32_t) { return x == 1 && y == 1 ? bad : 0; });
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_depthwise_conv_cnp_weights(*w, 0, 1, 4); }),
              std::to_string(bad) + " cannot fit in a 4 bits signed integer");
  }
  auto k4 = zeros(TensorType::int8, Shape{4, 4, 1, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_depthwise_conv_cnp_weights(*k4, 0, 2, 4); }),
            "Invalid kernel size.");
  auto k2 = zeros(TensorType::int8, Shape{2, 2, 1, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_depthwise_conv_cnp_weights(*k2, 0, 2, 8); }),
            "ch_cont_size: Unexpected kernel size");
  auto wrong = zeros(TensorType::int16, Shape{3, 3, 1, 2});
  for (uint8_t bits : {4, 8}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_depthwise_conv_cnp_weights(*wrong, 0, 2, bits); }),
              "Wrong requested type a for a tensor of type int16.");
  }
  auto w = zeros(TensorType::int8, Shape{3, 3, 1, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_depthwise_conv_cnp_weights(*w, 1, 2, 8); }),
            "Coordinates are out-of-range");
}

}  // namespace
