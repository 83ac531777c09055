#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "v2/format_values.h"
#include "v2/program/tnpb_weights.h"

namespace {

using velmo::Shape;
using velmo::TensorType;
using velmo::test::v2::message_of;
using velmo::test::v2::weights4;
using velmo::test::v2::words;
using velmo::test::v2::zeros;
namespace v2 = velmo::v2;

// Weights [1, 1, rows, filters] with row k, filter f holding 10k + f + 1.
std::shared_ptr<velmo::Dense> rows_tensor(uint32_t rows, uint32_t filters) {
  return weights4(1, 1, rows, filters, [](uint32_t, uint32_t, uint32_t k, uint32_t f) { return int(10 * k + f + 1); });
}

TEST(BufferTempConvWeights, RowsComeOutGroupedByPositionInTheBlock) {
  struct Case {
    const char* name;
    uint32_t rows, filters, fifo, first, count;
    size_t total;
    uint32_t container_bytes;
    std::vector<int> order;  // weight row of each container, -1: left zero
  } const cases[] = {
      // fifo 2, 6 rows (Q = 3): row i x 3 + j goes to container j x 2 + i: rows 0, 3, 1, 4, 2, 5.
      // 30 filters: containers of 4 words (48 bytes), bytes 30-47 zero; 6 x 12 = 72 words.
      {"30 filters, Q 3", 6, 30, 2, 0, 30, 72, 48, {0, 3, 1, 4, 2, 5}},
      // 7 rows: Q = 3 still, row 6 is not written and the last container stays 0.
      {"7 rows", 7, 8, 2, 0, 8, 42, 24, {0, 3, 1, 4, 2, 5, -1}},
      // The NP's filters 2 to 4 take bytes 0-2 of each container.
      {"filters 2-4", 4, 8, 2, 2, 3, 24, 24, {0, 2, 1, 3}},
      // 50 rows of 24 filters: 300 words, padded for the XL header to 304.
      {"XL", 50, 24, 1, 0, 24, 304, 24, {}},
  };
  for (auto const& c : cases) {
    std::vector<int> order = c.order;
    if (order.empty())
      for (int k = 0; k < int(c.rows); ++k) order.push_back(k);  // fifo 1: rows in order
    std::vector<uint32_t> expected(c.total, 0u);
    for (size_t p = 0; p < order.size(); ++p) {
      if (order[p] < 0) continue;
      for (uint32_t r = 0; r < c.count; ++r) {
        const uint64_t at = uint64_t{c.container_bytes} * p + r;
        expected[at / 4] |= uint32_t(uint8_t(10 * order[p] + c.first + r + 1)) << (8 * (at % 4));
      }
    }
    auto w = rows_tensor(c.rows, c.filters);
    EXPECT_EQ(v2::format_tnp_b_buffer_temp_conv_weights(*w, c.fifo, c.first, c.count), expected) << c.name;
  }
  // Literal check of the first case: container 1 (word 12) opens with row 3, filters 0-3:
  // 31, 32, 33, 34.
  EXPECT_EQ(v2::format_tnp_b_buffer_temp_conv_weights(*rows_tensor(6, 30), 2, 0, 30)[12], 0x2221201Fu);
}

TEST(BufferTempConvWeights, NoBlocksGiveTheZeroImage) {
  // fifo 0, or a fifo deeper than the rows (Q = 0): zeros of the computed length, 6 x 2 x 3.
  EXPECT_EQ(v2::format_tnp_b_buffer_temp_conv_weights(*rows_tensor(6, 8), 0, 0, 8), words(36));
  EXPECT_EQ(v2::format_tnp_b_buffer_temp_conv_weights(*rows_tensor(6, 8), 8, 0, 8), words(36));
  EXPECT_TRUE(v2::format_tnp_b_buffer_temp_conv_weights(*rows_tensor(6, 8), 2, 0, 0).empty());
}

TEST(BufferTempConvWeights, Failures) {
  auto wrong = zeros(TensorType::uint8, Shape{1, 1, 4, 8});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_tnp_b_buffer_temp_conv_weights(*wrong, 2, 0, 8); }),
            "Wrong requested type a for a tensor of type uint8.");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_tnp_b_buffer_temp_conv_weights(*rows_tensor(4, 8), 2, 4, 5); }),
            "Coordinates are out-of-range");
}

TEST(DepthwiseBufferTempConvWeights, OneWeightWordPerChannel) {
  const auto value = [](uint32_t, uint32_t, uint32_t t, uint32_t c) { return int(1 + t + 12 * c); };
  // 5 channels of 3 taps: 3 x 4 x 5 = 60 words; channel c in bytes 12c .. 12c + 2 (word 3c),
  // words 15-59 zero.
  EXPECT_EQ(v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*weights4(1, 1, 3, 5, value), 0, 5),
            words(60, {{0, 0x030201u}, {3, 0x0F0E0Du}, {6, 0x1B1A19u}, {9, 0x272625u}, {12, 0x333231u}}));
  // 12 taps fill the channel's word: 2 channels, 3 x 13 x 2 = 78 words.
  EXPECT_EQ(v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*weights4(1, 1, 12, 2, value), 0, 2),
            words(78, {{0, 0x04030201u},
                       {1, 0x08070605u},
                       {2, 0x0C0B0A09u},
                       {3, 0x100F0E0Du},
                       {4, 0x14131211u},
                       {5, 0x18171615u}}));
  // The NP's channels 1-2 of 3: channel 1 (13, 14) in word 0, channel 2 (25, 26) in word 3.
  EXPECT_EQ(v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*weights4(1, 1, 2, 3, value), 1, 2),
            words(18, {{0, 0x0E0Du}, {3, 0x1A19u}}));
  // 3 taps x 22 channels: 264 words, padded for the XL header to 272.
  EXPECT_EQ(v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*zeros(TensorType::int8, Shape{1, 1, 3, 22}), 0, 22)
                .size(),
            272u);
}

TEST(DepthwiseBufferTempConvWeights, Failures) {
  // A 13th tap would overwrite the next channel's first tap.
  auto taps13 = zeros(TensorType::int8, Shape{1, 1, 13, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*taps13, 0, 2); }),
            "DepthwiseBufferTempConv weights have 13 taps; a TNP-B holds at most 12 taps per channel.");
  auto wrong = zeros(TensorType::float32, Shape{1, 1, 3, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*wrong, 0, 2); }),
            "Wrong requested type a for a tensor of type float32.");
  auto w = zeros(TensorType::int8, Shape{1, 1, 3, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_tnp_b_depthwise_buffer_temp_conv_weights(*w, 1, 2); }),
            "Coordinates are out-of-range");
}

}  // namespace
