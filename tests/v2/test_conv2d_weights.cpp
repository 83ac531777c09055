#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "v2/format_values.h"
#include "v2/program/conv2d_weights.h"

namespace {

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::test::v2::byte_of;
using velmo::test::v2::message_of;
using velmo::test::v2::weights4;
using velmo::test::v2::words;
using velmo::test::v2::zeros;
namespace v2 = velmo::v2;

TEST(Conv2dWeightFormat, LayoutRowsAndTargets) {
  struct Case {
    uint32_t k, taps_before_pad, pad, filters_per_group, words_per_group, row_stride, dma_words;
    Target target;
  } const cases[] = {
      {1, 0, 0, 24, 6, 0, 3, Target::NpWeights96}, {3, 0, 0, 8, 18, 24, 3, Target::NpWeights96},
      {4, 0, 0, 8, 36, 36, 3, Target::NpWeights96}, {5, 5, 1, 8, 60, 48, 3, Target::NpWeights96},
      {7, 7, 9, 8, 224, 128, 4, Target::NpWeights},
  };
  for (auto const& c : cases) {
    const auto row = v2::conv2d_cnp_weight_format(c.k);
    EXPECT_EQ(row.taps_before_pad, c.taps_before_pad) << c.k;
    EXPECT_EQ(row.pad_bytes, c.pad) << c.k;
    EXPECT_EQ(row.filters_per_group, c.filters_per_group) << c.k;
    EXPECT_EQ(row.words_per_group, c.words_per_group) << c.k;
    EXPECT_EQ(row.row_stride, c.row_stride) << c.k;
    EXPECT_EQ(row.dma_words_per_100b, c.dma_words) << c.k;
    EXPECT_EQ(row.target, c.target) << c.k;
    EXPECT_EQ(v2::conv2d_dma_target(c.k, 8), c.target) << c.k;
  }
  // 4-bit weights always travel in the four-word form, whatever the kernel.
  for (uint32_t k : {1u, 2u, 3u, 4u, 7u}) EXPECT_EQ(v2::conv2d_dma_target(k, 4), Target::NpWeights) << k;
  for (uint32_t k : {0u, 2u, 6u}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::conv2d_cnp_weight_format(k); }),
              "cnp_weight_format: Unexpected kernel size");
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::conv2d_dma_target(k, 8); }),
              "cnp_weight_format: Unexpected kernel size");
  }
}

// Where the 8-bit layout puts tap (x, y) of the NP's i-th filter of channel c, from the
// layout rows: channel blocks of `channel_words` words, groups of 8 filters (24 for
// kernel 1) `group_bytes` apart, kernel rows `row_stride` bytes apart, filters
// `filter_bytes` apart inside a row.
struct Layout8 {
  uint32_t channel_words, group_filters, group_bytes, row_stride, filter_bytes;
  uint64_t byte(uint32_t x, uint32_t y, uint32_t c, uint32_t i) const {
    return 4ull * channel_words * c + uint64_t{group_bytes} * (i / group_filters) + uint64_t{row_stride} * y +
           uint64_t{filter_bytes} * (i % group_filters) + x;
  }
};

TEST(Conv2dWeights8Bit, BytesFollowTheLayoutRows) {
  // Distinct values: tap (x, y) of filter f on channel c holds x + 3y + 9f + 81c + 1, read
  // back as its byte (values above 127 are negative int8 and come out as the same byte).
  const auto value = [](uint32_t x, uint32_t y, uint32_t c, uint32_t f) { return int(x + 3 * y + 9 * f + 81 * c + 1); };
  struct Case {
    const char* name;
    uint32_t k, channels, filters, first, count;
    size_t total;
    Layout8 layout;
  } const cases[] = {
      // One group of 8 filters: 6 weight words = 18 DMA words; byte 24y + 3f + x.
      {"k3, 8 filters", 3, 1, 8, 0, 8, 18, {18, 8, 72, 24, 3}},
      // 9 filters: two groups (36 words a channel); filter 8 opens the second group's rows.
      {"k3, 9 filters, 2 channels", 3, 2, 9, 0, 9, 72, {36, 8, 72, 24, 3}},
      // The NP's share: filters 4 to 8 of 12 take slots 0 to 4.
      {"k3, filters 4-8", 3, 1, 12, 4, 5, 18, {18, 8, 72, 24, 3}},
      // Kernel 1: 8 filters use bytes 0-7 of the 24-byte group (6 DMA words a channel).
      {"k1, 8 filters, 2 channels", 1, 2, 8, 0, 8, 12, {6, 24, 24, 0, 1}},
      // Kernel 1, 25 filters: two groups of 24, 12 words a channel.
      {"k1, 25 filters", 1, 1, 25, 0, 25, 12, {12, 24, 24, 0, 1}},
      // Kernel 4: 36-byte rows, bytes 32-35 of each stay 0.
      {"k4, 8 filters", 4, 1, 8, 0, 8, 36, {36, 8, 144, 36, 4}},
      // Kernel 5: a pad byte after each filter's 5 taps, 48-byte rows.
      {"k5, 8 filters", 5, 1, 8, 0, 8, 60, {60, 8, 240, 48, 6}},
      // 15 channels x 18 words = 270 words needs the XL header: padded to 272.
      {"k3, XL", 3, 15, 8, 0, 8, 272, {18, 8, 72, 24, 3}},
  };
  for (auto const& c : cases) {
    auto w = weights4(c.k, c.k, c.channels, c.filters, value);
    std::vector<uint32_t> expected(c.total, 0u);
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      for (uint32_t i = 0; i < c.count; ++i)
        for (uint32_t y = 0; y < c.k; ++y)
          for (uint32_t x = 0; x < c.k; ++x) {
            const uint64_t at = c.layout.byte(x, y, ch, i);
            expected[at / 4] |= uint32_t(uint8_t(value(x, y, ch, c.first + i))) << (8 * (at % 4));
          }
    EXPECT_EQ(v2::format_conv2d_cnp_weights(*w, c.first, c.count, 8), expected) << c.name;
  }
}

TEST(Conv2dWeights8Bit, LiteralWords) {
  const auto value = [](uint32_t x, uint32_t y, uint32_t, uint32_t f) { return int(x + 3 * y + 9 * f + 1); };
  // Kernel 3: word 0 = taps 0-2 of filter 0 (1, 2, 3) and tap 0 of filter 1 (10).
  auto image = v2::format_conv2d_cnp_weights(*weights4(3, 3, 1, 8, value), 0, 8, 8);
  EXPECT_EQ(image[0], 0x0A030201u);
  // Word 6 = bytes 24-27: row 1 of filter 0 (4, 5, 6) and row 1 tap 0 of filter 1 (13).
  EXPECT_EQ(image[6], 0x0D060504u);
  // Kernel 5: bytes 0-7 = taps of filter 0 (1..5), pad 0, filter 1's taps 0-1 (10, 11).
  auto k5 = v2::format_conv2d_cnp_weights(*weights4(5, 5, 1, 8, [](uint32_t x, uint32_t, uint32_t, uint32_t f) {
                                            return int(x + 9 * f + 1);
                                          }),
                                          0, 8, 8);
  EXPECT_EQ(k5[0], 0x04030201u);
  EXPECT_EQ(k5[1], 0x0B0A0005u);
}

TEST(Conv2dWeights8Bit, KernelSevenSplitsTheLastTap) {
  // Filter 0, row 0: taps 1..6 and -1; filter 1, row 1: tap 6 = 0x55; all else 0.
  auto w = weights4(7, 7, 1, 8, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    if (f == 0 && y == 0) return x < 6 ? int(x + 1) : -1;
    if (f == 1 && y == 1 && x == 6) return 0x55;
    return 0;
  });
  // Filter 0 row 0 is the unit at byte 0: bytes 0-5 = 1..6, byte 6 = bits 0-1 of 0xFF (3),
  // byte 8 = bits 2-7 (0x3F). Filter 1 row 1 is the unit at byte 128 + 16 = 144: byte 150 =
  // 0x55 & 3 = 1 (word 37, byte 2), byte 152 = 0x55 >> 2 = 0x15 (word 38).
  // 8 filters x 7 rows x 16 bytes = 224 words.
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*w, 0, 8, 8),
            words(224, {{0, 0x04030201u}, {1, 0x00030605u}, {2, 0x3Fu}, {37, 0x00010000u}, {38, 0x15u}}));
}

TEST(Conv2dWeights4Bit, KernelOneFillsTwelveValuesAHalf) {
  // 13 filters of values f - 6 (-6 .. 6): filters 0-11 fill half 0 (48 bits), filter 12
  // starts half 1. Nibbles of half 0, f0 lowest: A B C D E F 0 1 | 2 3 4 5.
  auto w = weights4(1, 1, 1, 13, [](uint32_t, uint32_t, uint32_t, uint32_t f) { return int(f) - 6; });
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w, 0, 13), words(4, {{0, 0x10FEDCBAu}, {1, 0x5432u}, {2, 0x6u}}));
  // The ends of the 4-bit range are stored as their codes (-8: 0x8, 7: 0x7); a value
  // past them is refused rather than cut to its low bits (0x35 would be written as 5).
  const auto one = [](int value) {
    return weights4(1, 1, 1, 1, [=](uint32_t, uint32_t, uint32_t, uint32_t) { return value; });
  };
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*one(-8), 0, 1, 4), words(4, {{0, 0x8u}}));
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*one(7), 0, 1, 4), words(4, {{0, 0x7u}}));
  for (int bad : {-9, 8, 0x35}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*one(bad), 0, 1, 4); }),
              std::to_string(bad) + " cannot fit in a 4 bits signed integer");
  }
  // Of several, the first placed is named: kernel row (second axis) by kernel row, then
  // filter by filter, tap by tap. In storage order, or filter by filter, -9 would be.
  auto two = weights4(3, 3, 1, 2, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    if (x == 2 && y == 0 && f == 1) return 9;
    return x == 0 && y == 1 && f == 0 ? -9 : 0;
  });
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_4bit_weights(*two, 0, 2); }),
            "9 cannot fit in a 4 bits signed integer");
  // 25 filters need a second weight word: filter 24 is at bit 0 of word 4.
  auto w25 = weights4(1, 1, 2, 25, [](uint32_t, uint32_t, uint32_t c, uint32_t f) { return f == 24 ? int(c + 1) : 0; });
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w25, 0, 25), words(16, {{4, 1u}, {12, 2u}}));
}

TEST(Conv2dWeights4Bit, ManyFiltersOfOneNp) {
  // Enough filters that their weights are looked at many at once. The ends of the range
  // are kept: 40 filters of -8 and 7 in turn, 12 codes a half (8 7 8 7 ..., filter 0
  // lowest); half 3 holds filters 36-39.
  auto ends = weights4(1, 1, 1, 40, [](uint32_t, uint32_t, uint32_t, uint32_t f) { return f % 2 ? 7 : -8; });
  const std::vector<uint32_t> image = v2::format_conv2d_4bit_weights(*ends, 0, 40);
  ASSERT_GE(image.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(image.begin(), image.begin() + 8),
            (std::vector<uint32_t>{0x78787878u, 0x7878u, 0x78787878u, 0x7878u, 0x78787878u, 0x7878u, 0x7878u, 0u}));
  // Of several weights past them, the first placed is named: channel by channel, then
  // for kernels 3-7 group of 8 filters by group, kernel row by row, filter, tap.
  struct Case {
    const char* name;
    uint32_t k, channels, filters;
    std::vector<std::pair<std::array<uint32_t, 4>, int>> set;  // (x, y, channel, filter), value
    std::string message;
  };
  const Case cases[] = {
      {"1x1, filter 20 before 35", 1, 1, 40, {{{0, 0, 0, 35}, -9}, {{0, 0, 0, 20}, 8}}, "8"},
      {"3x3, group 1 before group 4", 3, 1, 40, {{{0, 0, 0, 33}, 100}, {{2, 2, 0, 9}, -100}}, "-100"},
      {"5x5, channel 0 before 1", 5, 2, 24, {{{0, 0, 1, 3}, 127}, {{4, 4, 0, 20}, -128}}, "-128"},
      {"7x7, filter 16", 7, 1, 17, {{{6, 6, 0, 16}, 8}}, "8"},
      // Alone in the last filter of a whole group, or past the last 8 filters of a kernel 1.
      {"3x3, filter 15 alone", 3, 1, 16, {{{1, 2, 0, 15}, -9}}, "-9"},
      {"5x5, filter 7 alone", 5, 1, 8, {{{4, 0, 0, 7}, 64}}, "64"},
      {"1x1, filter 12 alone", 1, 1, 13, {{{0, 0, 0, 12}, -65}}, "-65"},
  };
  for (auto const& c : cases) {
    auto w = weights4(c.k, c.k, c.channels, c.filters, [&](uint32_t x, uint32_t y, uint32_t ch, uint32_t f) {
      for (auto const& [at, value] : c.set) {
        if (at == std::array<uint32_t, 4>{x, y, ch, f}) return value;
      }
      return 0;
    });
    const std::string expected = c.message + " cannot fit in a 4 bits signed integer";
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_4bit_weights(*w, 0, c.filters); }), expected)
        << c.name;
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { v2::format_conv2d_4bit_weights(*w->relayout(Dense::Layout::ColMajor), 0, c.filters); }),
              expected)
        << c.name << ", column-major";
  }
}

TEST(Conv2dWeights4Bit, KernelThreeRowsFillTwoHalves) {
  // A row of 8 filters x 3 taps = 96 bits = two 48-bit halves: row y in halves 2y, 2y + 1.
  // Value index in a row = 3 f + x, at bit 4 x index of the row's stream.
  auto w = weights4(3, 3, 1, 8, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    if (y == 0 && f == 0 && x == 0) return 1;   // index 0 -> half 0 bit 0
    if (y == 0 && f == 3 && x == 2) return -1;  // index 11 -> half 0 bits 44-47 -> word 1 bits 12-15
    if (y == 0 && f == 4 && x == 0) return 7;   // index 12 -> bit 48 -> half 1 bit 0 -> word 2
    if (y == 1 && f == 0 && x == 1) return 2;   // row 1, index 1 -> half 2 bit 4 -> word 4
    if (y == 2 && f == 7 && x == 2) return 3;   // row 2, index 23 -> half 5 bit 44 -> word 11 bits 12-15
    return 0;
  });
  const auto expected = words(12, {{0, 0x1u}, {1, 0xF000u}, {2, 0x7u}, {4, 0x20u}, {11, 0x3000u}});
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*w, 0, 8, 4), expected);
  // Read through the strides: stored kernel-column-fastest, the weights pack alike.
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*w->relayout(Dense::Layout::ColMajor), 0, 8, 4), expected);
}

TEST(Conv2dWeights4Bit, KernelFiveSplitsAValueAcrossHalves) {
  // 50-bit halves; a row is 8 x 5 x 4 = 160 bits and the stream runs on across rows.
  auto w = weights4(5, 5, 1, 9, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    if (y == 0 && f == 2 && x == 2) return -3;  // index 12 -> bits 48-51: 01 ends half 0, 11 starts half 1
    if (y == 1 && f == 0 && x == 0) return 5;   // stream bit 160 = half 3 bit 10 -> word 6 bits 10-13
    if (y == 0 && f == 8 && x == 0) return 6;   // second group of 8 starts at word 32
    return 0;
  });
  // Two groups of 8 words (32 DMA words each).
  const auto expected = words(64, {{1, 0x00010000u}, {2, 0x3u}, {6, 5u << 10}, {32, 6u}});
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w, 0, 9), expected);
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w->relayout(Dense::Layout::ColMajor), 0, 9), expected);
}

TEST(Conv2dWeights4Bit, KernelSevenRestartsAfterEveryThirdFilter) {
  // A row of 8 filters takes 3 weight words: filters 0-2, 3-5, 6-7, each run from a fresh
  // word (DMA words 0, 4, 8 of the row); row y starts at DMA word 12 y.
  auto w = weights4(7, 7, 1, 8, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    if (y == 0 && x == 0 && f == 3) return 1;  // second run -> word 4
    if (y == 0 && x == 0 && f == 6) return 2;  // third run -> word 8
    if (y == 1 && x == 0 && f == 0) return 3;  // row 1 -> word 12
    if (y == 0 && x == 6 && f == 2) return -1;  // index 20 -> bits 80-83 = half 1 bits 30-33
    if (y == 6 && x == 6 && f == 7) return 4;  // row 6 third run (word 80), index 13 -> half 41 bits 2-5
    return 0;
  });
  const auto expected = words(84, {{2, 0xC0000000u}, {3, 0x3u}, {4, 1u}, {8, 2u}, {12, 3u}, {82, 0x10u}});
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w, 0, 8), expected);
  EXPECT_EQ(v2::format_conv2d_4bit_weights(*w->relayout(Dense::Layout::ColMajor), 0, 8), expected);
}

TEST(Conv2dWeights, Failures) {
  auto k2 = zeros(TensorType::int8, Shape{2, 2, 1, 8});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*k2, 0, 8, 8); }),
            "ch_cont_size: Unexpected kernel size");
  auto k4 = zeros(TensorType::int8, Shape{4, 4, 1, 8});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*k4, 0, 8, 4); }),
            "Unsupported kernel size");
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*k4, 0, 8, 8).size(), 36u);  // 8-bit takes kernel 4
  // Element types not stored as signed bytes ("a" names int8_t).
  for (auto type : {TensorType::int32, TensorType::uint8, TensorType::float32}) {
    auto w = zeros(type, Shape{3, 3, 1, 8});
    const std::string expected =
        std::string("Wrong requested type a for a tensor of type ") + velmo::tensor_type_name(type) + ".";
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*w, 0, 8, 8); }), expected);
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*w, 0, 8, 4); }), expected);
  }
  // Narrow signed types are stored as bytes and accepted.
  auto int4 = zeros(TensorType::int4, Shape{3, 3, 1, 8});
  EXPECT_EQ(v2::format_conv2d_cnp_weights(*int4, 0, 8, 4).size(), 12u);
  // Filters beyond the tensor, or a kernel with fewer rows than columns, are never read.
  auto w = zeros(TensorType::int8, Shape{3, 3, 1, 8});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*w, 4, 5, 8); }),
            "Coordinates are out-of-range");
  auto flat = zeros(TensorType::int8, Shape{3, 2, 1, 8});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_conv2d_cnp_weights(*flat, 0, 8, 4); }),
            "Coordinates are out-of-range");
}

}  // namespace
