#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "v1/cnp_weights.h"
#include "v1/dense_values.h"

namespace {

using velmo::Dense;
using velmo::Shape;
using velmo::test::int8_tensor;
using velmo::test::message_of;
using velmo::test::words;
namespace v1 = velmo::v1;

constexpr auto kColMajor = Dense::Layout::ColMajor;

// Weights [filters, channels, rows, columns], stored filter-fastest as the layers keep them.
std::shared_ptr<Dense> conv_weights(Shape const& shape, std::vector<velmo::test::Element> const& elements) {
  return int8_tensor(shape, elements, kColMajor);
}

TEST(StdCnpWeights, OneAndTwoBitSlots) {
  // Three 3x3 filters on one channel:
  //   f0: +1 at (0,0), -1 at (2,2); f1: +1 at (1,2); f2: +1 at (0,1), -1 at (2,0).
  // A 3x3 kernel of 1-bit weights has no "-" plane: its filters take the +1s alone.
  const std::vector<velmo::test::Element> plus = {{{0, 0, 0, 0}, 1}, {{1, 0, 1, 2}, 1}, {{2, 0, 0, 1}, 1}};
  std::vector<velmo::test::Element> both_signs = plus;
  both_signs.push_back({{0, 0, 2, 2}, -1});
  both_signs.push_back({{2, 0, 2, 0}, -1});
  struct Case {
    const char* name;
    std::shared_ptr<Dense> weights;
    bool two_bit;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // Two planes, 10-bit slots (9 + pad), 5 a row; F8 = 8 -> 16 slots, 4 rows, 8 words -> 16.
      //   f0+ slot 0: bit 0; f0- slot 1 at 10: (2,2) -> 10 + 8 = 18; f1+ slot 2 at 20: (1,2) -> 25;
      //   f2+ slot 4 at 40: (0,1) -> 41 = word 1 bit 9; f2- slot 5 opens row 1: (2,0) -> bit 6 of word 2.
      {"two planes", conv_weights({3, 1, 3, 3}, both_signs), true,
       words(16, {{0, 0x02040001u}, {1, 0x00000200u}, {2, 0x00000040u}})},
      // One plane: f0 slot 0: bit 0; f1 slot 1 at 10: 15; f2 slot 2 at 20: 21.
      // 8 slots, 2 rows, 4 words -> 16.
      {"one plane", conv_weights({3, 1, 3, 3}, plus), false, words(16, {{0, 0x00208001u}})},
      // Enough filters that the packer works on many of them at once, bits set past the
      // sixteenth. Filter i's planes are slots i x planes (+) and the next (-).
      // 1x1, two planes, 48 one-bit slots a row; F8 = 40 -> 80 slots, 2 rows -> 16 words.
      //   f20- slot 41: word 1 bit 9; f39+ slot 78: row 1 bit 30 = word 2.
      {"1x1, 40 filters", conv_weights({40, 1, 1, 1}, {{{20, 0, 0, 0}, -1}, {{39, 0, 0, 0}, 1}}), false,
       words(16, {{1, 0x200u}, {2, 0x40000000u}})},
      // 3x3, two planes, 10-bit slots, 5 a row; F8 = 40 -> 80 slots, 16 rows, 32 words a
      // channel. Channel 0: f17+ slot 34 = row 6 bit 40, (2,2) -> bit 48 = word 13 bit 16;
      // f33+ slot 66 = row 13 bit 10, (1,2) -> 15; f33- slot 67 = row 13 bit 20, (0,0) -> 20:
      // word 26 0x00108000. Channel 1: f0+ (0,0) -> word 32 bit 0.
      {"3x3, 40 filters",
       conv_weights({40, 2, 3, 3}, {{{17, 0, 2, 2}, 1}, {{33, 0, 1, 2}, 1}, {{33, 0, 0, 0}, -1}, {{0, 1, 0, 0}, 1}}),
       true, words(64, {{13, 0x10000u}, {26, 0x00108000u}, {32, 0x1u}})},
      // 5x5, one plane, 25-bit slots, 2 a row; F8 = 40 -> 20 rows, 40 words -> 48.
      //   f18 slot 18 = row 9 bit 0, (0,0): word 18; f37 slot 37 = row 18 bit 25, (4,3) -> 23:
      //   bit 48 = word 37 bit 16.
      {"5x5, 40 filters", conv_weights({40, 1, 5, 5}, {{{18, 0, 0, 0}, 1}, {{37, 0, 4, 3}, 1}}), false,
       words(48, {{18, 0x1u}, {37, 0x10000u}})},
      // 7x7, two planes, a 50-bit slot a row; F8 = 24 -> 48 rows, 96 words.
      //   f19+ row 38, (6,6) -> bit 48 = word 77 bit 16; f19- row 39, (3,4) -> bit 25 of word 78.
      {"7x7, 20 filters", conv_weights({20, 1, 7, 7}, {{{19, 0, 6, 6}, 1}, {{19, 0, 3, 4}, -1}}), true,
       words(96, {{77, 0x10000u}, {78, 0x02000000u}})},
  };
  // The weights are read through their strides: stored column-fastest, they pack alike.
  for (auto const& c : cases) {
    const uint32_t filters = c.weights->dimensions()[0];
    std::shared_ptr<Dense> row_major = c.weights->relayout(Dense::Layout::RowMajor);
    EXPECT_EQ(v1::format_std_cnp_weights(c.weights, c.two_bit, 0, filters), c.expected) << c.name;
    EXPECT_EQ(v1::format_std_cnp_weights(row_major, c.two_bit, 0, filters), c.expected) << c.name << ", row-major";
  }
}

TEST(StdCnpWeights, ValuesThePlanesCannotSayAreRefused) {
  // A plane bit says +1 or -1: any other weight would be stored as 0. The first one, in
  // filter, channel, row, column order, is named.
  struct Case {
    const char* name;
    Shape shape;
    std::vector<velmo::test::Element> elements;
    bool two_bit;
    uint32_t first, count;
    std::string message;
  };
  const std::string kTwoPlanes = "cannot be stored as a \"+\" or \"-\" plane bit (-1 to 1)";
  const std::string kOnePlane = "cannot be stored as a \"+\" plane bit (0 to 1)";
  const Case cases[] = {
      {"2-bit 2", {2, 1, 3, 3}, {{{1, 0, 2, 1}, 2}}, true, 0, 2, "weight 2 " + kTwoPlanes},
      {"2-bit -2", {2, 1, 3, 3}, {{{0, 0, 1, 1}, -2}}, true, 0, 2, "weight -2 " + kTwoPlanes},
      {"1x1 1-bit 2", {3, 2, 1, 1}, {{{2, 1, 0, 0}, 2}}, false, 0, 3, "weight 2 " + kTwoPlanes},
      {"3x3 1-bit -1", {1, 2, 3, 3}, {{{0, 1, 2, 2}, -1}}, false, 0, 1, "weight -1 " + kOnePlane},
      {"5x5 1-bit -1", {1, 1, 5, 5}, {{{0, 0, 4, 0}, -1}}, false, 0, 1, "weight -1 " + kOnePlane},
      {"7x7 1-bit -1", {1, 1, 7, 7}, {{{0, 0, 0, 6}, -1}}, false, 0, 1, "weight -1 " + kOnePlane},
      {"7x7 1-bit 127", {1, 1, 7, 7}, {{{0, 0, 3, 3}, 127}}, false, 0, 1, "weight 127 " + kOnePlane},
      // The first in filter order, both stored.
      {"first named", {2, 1, 3, 3}, {{{1, 0, 0, 0}, -3}, {{0, 0, 2, 2}, 3}}, true, 0, 2, "weight 3 " + kTwoPlanes},
      // The ends of int8, among many filters: of several, the first in filter order is
      // named, whatever the channel, tap or place among the filters.
      {"2-bit 127 first of three", {40, 2, 3, 3}, {{{38, 0, 0, 0}, -128}, {{25, 1, 2, 2}, 127}, {{30, 0, 1, 1}, 2}},
       true, 0, 40, "weight 127 " + kTwoPlanes},
      {"2-bit -128 first of two", {40, 2, 3, 3}, {{{39, 0, 0, 0}, 2}, {{21, 1, 0, 1}, -128}}, true, 0, 40,
       "weight -128 " + kTwoPlanes},
      {"3x3 1-bit -128 before -1", {40, 1, 3, 3}, {{{39, 0, 1, 1}, -1}, {{17, 0, 2, 0}, -128}}, false, 0, 40,
       "weight -128 " + kOnePlane},
      {"1x1 from filter 3, three refused", {40, 1, 1, 1}, {{{3, 0, 0, 0}, 5}, {{12, 0, 0, 0}, -2}, {{30, 0, 0, 0}, 9}},
       false, 3, 37, "weight 5 " + kTwoPlanes},
      {"5x5 1-bit 2", {40, 1, 5, 5}, {{{36, 0, 4, 4}, 2}}, false, 0, 40, "weight 2 " + kOnePlane},
      {"7x7 2-bit -2", {20, 1, 7, 7}, {{{19, 0, 6, 5}, -2}}, true, 0, 20, "weight -2 " + kTwoPlanes},
  };
  for (auto const& c : cases) {
    auto w = conv_weights(c.shape, c.elements);
    EXPECT_EQ(message_of<std::logic_error>([&] { v1::format_std_cnp_weights(w, c.two_bit, c.first, c.count); }),
              c.message)
        << c.name;
    EXPECT_EQ(message_of<std::logic_error>(
                  [&] { v1::format_std_cnp_weights(w->relayout(Dense::Layout::RowMajor), c.two_bit, c.first, c.count); }),
              c.message)
        << c.name << ", row-major";
  }
  // Only the NP's own filters are packed, and so only they are looked at.
  auto outside = conv_weights({3, 1, 3, 3}, {{{0, 0, 0, 0}, 2}, {{1, 0, 0, 0}, 1}});
  EXPECT_EQ(v1::format_std_cnp_weights(outside, true, 1, 2), words(16, {{0, 0x1u}}));
}

TEST(StdCnpWeights, OneByOneKeepsBothPlanesAndFilterRange) {
  // 1x1, 25 filters on 2 channels. Filter f of the NP takes bits 2f ("+") and 2f + 1 ("-"),
  // 24 filters a row.
  auto w = conv_weights({26, 2, 1, 1}, {{{0, 0, 0, 0}, 1},
                                        {{2, 0, 0, 0}, 1},
                                        {{3, 0, 0, 0}, -1},
                                        {{4, 1, 0, 0}, -1},
                                        {{25, 0, 0, 0}, 1}});
  // first 2, count 3: filter 2 is slot 0. F8 = 8, 16 slots: 1 row -> 16 words a channel.
  //   ch0: f2 +1 -> bit 0; f3 -1 -> bit 2 x 1 + 1 = 3: 0x9. f0 and f25 are outside the range.
  //   ch1: f4 -1 -> bit 2 x 2 + 1 = 5: 0x20.
  // A single plane is not asked for (two_bit false), yet a 1x1 kernel keeps "-".
  EXPECT_EQ(v1::format_std_cnp_weights(w, false, 2, 3), words(32, {{0, 0x9u}, {16, 0x20u}}));
  // first 1, count 25: filter 25 is the NP's 24th: slot 48 opens row 1 (word 2).
  //   ch0: f2 -> slot 2 bit 2; f3 -> slot 5 bit 5; ch1: f4 -> slot 7 bit 7.
  //   F8 = 32 -> 64 slots, 2 rows, 4 words -> 16.
  EXPECT_EQ(v1::format_std_cnp_weights(w, false, 1, 25),
            words(32, {{0, 0x24u}, {2, 0x1u}, {16, 0x80u}}));
}

TEST(StdCnpWeights, LargerKernels) {
  // 5x5, one plane: 25-bit slots, two a row. f0 +1 at (4,4) -> bit 24; f1 +1 at (0,0) -> bit 25.
  // F8 = 8 -> 8 slots, 4 rows, 8 words -> 16.
  auto w5 = conv_weights({2, 1, 5, 5}, {{{0, 0, 4, 4}, 1}, {{1, 0, 0, 0}, 1}});
  EXPECT_EQ(v1::format_std_cnp_weights(w5, false, 0, 2), words(16, {{0, 0x03000000u}}));
  // 7x7: 50-bit slots (49 + pad), one a row. Two planes: f0- is row 1.
  //   f0+ at (6,6) -> bit 48 = word 1 bit 16; f0- at (0,0) -> row 1 bit 0 = word 2.
  //   F8 = 8 -> 16 slots, 16 rows, 32 words.
  auto w7 = conv_weights({1, 1, 7, 7}, {{{0, 0, 6, 6}, 1}, {{0, 0, 0, 0}, -1}});
  EXPECT_EQ(v1::format_std_cnp_weights(w7, true, 0, 1), words(32, {{1, 0x00010000u}, {2, 0x1u}}));
}

TEST(StdCnpWeights, Refusals) {
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v1::format_std_cnp_weights(conv_weights({1, 1, 3, 5}, {}), false, 0, 1); }),
            "CNP: width and height must be equal");
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v1::format_std_cnp_weights(conv_weights({1, 1, 2, 2}, {}), false, 0, 1); }),
            "Unsupported kernel size");
  EXPECT_EQ(message_of<std::out_of_range>(
                [] { v1::format_std_cnp_weights(conv_weights({4, 1, 3, 3}, {}), false, 2, 3); }),
            "Filters 2 to 4 are outside the 4 filters of the weights");
  auto int32_weights = velmo::test::int32_tensor({1, 1, 3, 3}, {});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_std_cnp_weights(int32_weights, false, 0, 1); }),
            "Wrong requested type a for a tensor of type int32.");
  EXPECT_THROW(v1::format_std_cnp_weights(nullptr, false, 0, 1), std::invalid_argument);
}

TEST(FourBitCnpWeights, Layouts) {
  struct Case {
    const char* name;
    std::shared_ptr<Dense> weights;
    uint32_t first, count;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // 5x5: p = 160r + 20g + 4j + b. Filter 2, (0,2) = -7 -> code 0b0111: p = 48, 49, 50:
      // bits 48, 49 of row 0 (word 1 bits 16, 17) and bit 0 of row 1 (word 2).
      // F8 = 8 -> 16 rows -> 16, B = 32.
      {"5x5 straddle", conv_weights({3, 1, 5, 5}, {{{2, 0, 0, 2}, -7}}), 0, 3,
       words(32, {{1, 0x00030000u}, {2, 0x1u}})},
      // 3x3: row 6G + 2r + g/4, bit 12(g mod 4) + 4j + b.
      //   f5 (G0, g5), (1,2) = 3 -> code 0b1011: row 3, bits 20 + {0,1,3}: word 6 = 0x00B00000.
      //   f8 (G1, g0), (2,1) = 1 -> code 0b1001: row 6 + 4 = 10, bits 4 + {0,3}: word 20 = 0x90.
      //   f9 (G1, g1), (0,0) = -7 -> code 0b0111: row 6, bits 12 + {0,1,2}: word 12 = 0x7000.
      //   F8 = 16 -> 12 rows -> 16, B = 32.
      {"3x3 groups", conv_weights({10, 1, 3, 3}, {{{5, 0, 1, 2}, 3}, {{8, 0, 2, 1}, 1}, {{9, 0, 0, 0}, -7}}), 0, 10,
       words(32, {{6, 0x00B00000u}, {12, 0x7000u}, {20, 0x90u}})},
      // first 1: filter 6 becomes g5; (1,2) = 3 lands as f5 above, in a 6-filter NP (F8 = 8, 6 rows -> 16).
      {"3x3 from first", conv_weights({7, 1, 3, 3}, {{{6, 0, 1, 2}, 3}, {{0, 0, 1, 2}, 7}}), 1, 6,
       words(32, {{6, 0x00B00000u}})},
      // 7x7: s = g/3, i = g mod 3, p = 28i + 4j + b, row 42G + 6r + 2s + p/50.
      //   f4 (s1, i1), (2,6) = 5 -> code 0b1101: p = 52 + b -> row 12 + 2 + 1 = 15, bits 2, 4, 5: word 30 = 0x34.
      //   F8 = 8 -> 42 rows -> 48, B = 96.
      {"7x7 sub-groups", conv_weights({5, 1, 7, 7}, {{{4, 0, 2, 6}, 5}}), 0, 5, words(96, {{30, 0x34u}})},
      // 1x1: p = 4f' + b, 12 filters a row. ch0: f1 = -1 -> code 0b0001 at 4: word 0 = 0x10;
      //   f12 = 1 -> code 0b1001 at 48: row 1 bits 0, 3: word 2 = 0x9. ch1: f0 = 7 -> 0xF: word 32.
      //   ceil(52 / 48) = 2 rows -> 16, B = 32, two channels.
      {"1x1", conv_weights({13, 2, 1, 1}, {{{1, 0, 0, 0}, -1}, {{12, 0, 0, 0}, 1}, {{0, 1, 0, 0}, 7}}), 0, 13,
       words(64, {{0, 0x10u}, {2, 0x9u}, {32, 0xFu}})},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v1::format_4bits_std_cnp_weights(*c.weights, c.first, c.count), c.expected) << c.name;
    // Kernels of 3 and more are read through the strides: stored column-fastest, they
    // pack alike.
    if (c.weights->dimensions()[3] == 1) continue;
    EXPECT_EQ(v1::format_4bits_std_cnp_weights(*c.weights->relayout(Dense::Layout::RowMajor), c.first, c.count),
              c.expected)
        << c.name << ", row-major";
  }
}

TEST(FourBitCnpWeights, ValuesWithoutACodeAreRefused) {
  // Sign and magnitude in 4 bits holds -7 to 7: -8 has no code (it would be stored as 0),
  // and wider values none either. Every kernel layout refuses them.
  const std::string kRange = " cannot be stored as a 4-bit sign-and-magnitude code (-7 to 7)";
  struct Case {
    Shape shape;
    velmo::test::Element element;
  };
  const Case cases[] = {
      {{2, 1, 1, 1}, {{1, 0, 0, 0}, -8}}, {{2, 1, 3, 3}, {{1, 0, 2, 2}, -8}}, {{1, 2, 5, 5}, {{0, 1, 0, 4}, 8}},
      {{1, 1, 7, 7}, {{0, 0, 6, 6}, -128}}, {{3, 1, 3, 3}, {{2, 0, 0, 0}, 127}},
  };
  for (auto const& c : cases) {
    auto w = conv_weights(c.shape, {c.element});
    EXPECT_EQ(message_of<std::logic_error>([&] { v1::format_4bits_std_cnp_weights(*w, 0, c.shape[0]); }),
              "weight " + std::to_string(c.element.value) + kRange)
        << c.shape.to_string();
  }
  // Of several, the first the packer reads is named: kernel row by kernel row, channel
  // by channel, then filter by filter ([filter, channel, row, column] below). Filter by
  // filter the other weight would come first in both; in storage order too in the 3x3.
  auto two = conv_weights({2, 1, 3, 3}, {{{0, 0, 1, 0}, 9}, {{1, 0, 0, 2}, -8}});
  EXPECT_EQ(message_of<std::logic_error>([&] { v1::format_4bits_std_cnp_weights(*two, 0, 2); }),
            "weight -8" + kRange);
  auto two_1x1 = conv_weights({2, 2, 1, 1}, {{{0, 1, 0, 0}, -9}, {{1, 0, 0, 0}, 8}});
  EXPECT_EQ(message_of<std::logic_error>([&] { v1::format_4bits_std_cnp_weights(*two_1x1, 0, 2); }),
            "weight 8" + kRange);
  // -7 and 7, the ends of the range: 7 -> 0xF, -7 -> 0x7 (1x1, filters 0 and 1 at bits 0
  // and 4; one row, rounded to 16 rows: 32 words).
  auto ends = conv_weights({2, 1, 1, 1}, {{{0, 0, 0, 0}, 7}, {{1, 0, 0, 0}, -7}});
  EXPECT_EQ(v1::format_4bits_std_cnp_weights(*ends, 0, 2), words(32, {{0, 0x7Fu}}));
}

TEST(FourBitCnpWeights, Refusals) {
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v1::format_4bits_std_cnp_weights(*conv_weights({1, 1, 2, 2}, {}), 0, 1); }),
            "Unsupported kernel size");
  EXPECT_EQ(message_of<std::out_of_range>(
                [] { v1::format_4bits_std_cnp_weights(*conv_weights({8, 1, 1, 1}, {}), 4, 5); }),
            "Filters 4 to 8 are outside the 8 filters of the weights");
}

TEST(SeparableCnpWeights, Depthwise) {
  // 3x3 2-bit, 5 channels: d = 8 >= 6, two kernels (36 bits) a row; 2 x ceil(5 / 2) = 6 words.
  //   ch0 rows at 0, 6, 12; ch1 at 18, 24, 30 (then 36 + 18 > 50: next row);
  //   ch2 row 1 at 0; ch3 row 1 at 18; ch4 row 2 at 0.
  //   ch0 (0,0) = 1 -> 0b01 at 0; ch1 (0,0) = -2 -> 0b10 at 18 (bit 19);
  //   ch1 (2,2) = -1 -> 0b11 at 34 (word 1 bits 2, 3); ch3 (1,1) = 1 -> row 1 at 18 + 6 + 2 = 26;
  //   ch4 (2,0) = -1 -> row 2 at 12 (bits 12, 13).
  auto dw3 = int8_tensor({1, 5, 3, 3}, {{{0, 0, 0, 0}, 1},
                                        {{0, 1, 0, 0}, -2},
                                        {{0, 1, 2, 2}, -1},
                                        {{0, 3, 1, 1}, 1},
                                        {{0, 4, 2, 0}, -1}});
  EXPECT_EQ(v1::format_sep_cnp_dw_weights(*dw3, 2),
            words(6, {{0, 0x00080001u}, {1, 0xCu}, {2, 0x04000000u}, {4, 0x3000u}}));

  // 5x5 4-bit, 2 channels: 20-bit kernel rows, two a word; 3 rows a kernel: 2 x 3 x 2 = 12 words.
  //   ch0 rows: (0: 0, 20) (1: 0, 20) (2: 0); ch1 likewise from row 3.
  //   ch0 (1,0) = -8 -> 0b1000 at 20 (bit 23); ch0 (4,4) = 7 -> 0b0111 at row 2, 16;
  //   ch1 (0,4) = -1 -> 0b1111 at row 3, 16; ch1 (3,1) = 1 -> row 4 at 20 + 4 = 24.
  auto dw5 = int8_tensor({1, 2, 5, 5}, {{{0, 0, 1, 0}, -8},
                                        {{0, 0, 4, 4}, 7},
                                        {{0, 1, 0, 4}, -1},
                                        {{0, 1, 3, 1}, 1}});
  EXPECT_EQ(v1::format_sep_cnp_dw_weights(*dw5, 4),
            words(12, {{0, 0x00800000u}, {4, 0x00070000u}, {6, 0x000F0000u}, {8, 0x01000000u}}));

  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v1::format_sep_cnp_dw_weights(*int8_tensor({1, 1, 3, 3}, {{{0, 0, 1, 1}, 2}}), 2); }),
            "2 cannot fit in a 2 bits signed integer");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v1::format_sep_cnp_dw_weights(*dw3, 0); }),
            "weights_bits must be at least 1, got 0");
}

TEST(SeparableCnpWeights, Pointwise) {
  // 30 filters on 2 channels, stored filter-fastest. 2-bit codes, 24 a row in bits 0-47.
  auto pw = conv_weights({30, 2, 1, 1}, {{{0, 0, 0, 0}, 1},
                                         {{23, 0, 0, 0}, -1},
                                         {{24, 0, 0, 0}, -2},
                                         {{29, 1, 0, 0}, 1}});
  // All 30: 2 rows (4 words) a channel.
  //   ch0 f0 -> bit 0; f23 = 0b11 at 46 (word 1 bits 14, 15); f24 = 0b10 opens row 1 (word 2 bit 1).
  //   ch1 f29 -> row 1 at 10: word 4 + 2 = 6, 0x400.
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*pw, 2, 0, 30),
            words(8, {{0, 0x1u}, {1, 0xC000u}, {2, 0x2u}, {6, 0x400u}}));
  // Filters 24-29: one row a channel (12 bits; 36 free bits are enough for the 6-filter group).
  //   ch0 f24 -> bit 0: 0x2; ch1 f29 -> the NP's 5th at 10: word 2 = 0x400.
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*pw, 2, 24, 6), words(4, {{0, 0x2u}, {2, 0x400u}}));

  // 4-bit codes, 12 a row: 13 filters on one channel take 2 rows.
  //   f11 = -8 -> 0b1000 at 44 (word 1 bit 15); f12 = 7 -> 0b0111 opens row 1 (word 2).
  auto pw4 = conv_weights({13, 1, 1, 1}, {{{11, 0, 0, 0}, -8}, {{12, 0, 0, 0}, 7}});
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*pw4, 4, 0, 13), words(4, {{1, 0x8000u}, {2, 0x7u}}));

  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_sep_cnp_pw_weights(*pw4, 2, 0, 13); }),
            "-8 cannot fit in a 2 bits signed integer");
  EXPECT_EQ(message_of<std::out_of_range>([&] { v1::format_sep_cnp_pw_weights(*pw, 2, 29, 2); }),
            "Filters 29 to 30 are outside the 30 filters of the weights");
}

TEST(SeparableCnpWeights, PointwiseWholeRowsAndTheirEdges) {
  // Rows of 12 4-bit or 24 2-bit codes are filled whole; the codes after the last whole
  // row one by one. The range's ends are stored in both, one past them refused.
  // 4 bits, 25 filters on one channel: 100 bits, 3 rows (the last group's one filter fits
  // the 44 free bits), 6 words.
  //   f0 = -8 -> 0b1000 at 0; f7 = 3 -> 0b0011 at 28 (0x30000000); f9 = 1 -> at 36 (word 1,
  //   0x10); f11 = 7 -> at 44 (word 1, 0x7000); f12 = -1 -> 0b1111 opens row 1; f23 = -8 ->
  //   at 44 of row 1 (word 3, 0x8000); f24 = 7 -> row 2 (word 4).
  auto four = conv_weights({25, 1, 1, 1}, {{{0, 0, 0, 0}, -8},
                                           {{7, 0, 0, 0}, 3},
                                           {{9, 0, 0, 0}, 1},
                                           {{11, 0, 0, 0}, 7},
                                           {{12, 0, 0, 0}, -1},
                                           {{23, 0, 0, 0}, -8},
                                           {{24, 0, 0, 0}, 7}});
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*four, 4, 0, 25),
            words(6, {{0, 0x30000008u}, {1, 0x7010u}, {2, 0xFu}, {3, 0x8000u}, {4, 0x7u}}));
  // 2 bits, 49 filters on one channel: 98 bits, 3 rows, 6 words.
  //   f0 = -2 -> 0b10 at 0; f15 = 1 -> at 30 (0x40000000); f16 = -1 -> 0b11 at 32 (word 1,
  //   0x3); f23 = -2 -> at 46 (word 1, 0x8000); f24 = 1 opens row 1; f47 = -1 -> at 46 of
  //   row 1 (word 3, 0xC000); f48 = -2 -> row 2 (word 4).
  auto two = conv_weights({49, 1, 1, 1}, {{{0, 0, 0, 0}, -2},
                                          {{15, 0, 0, 0}, 1},
                                          {{16, 0, 0, 0}, -1},
                                          {{23, 0, 0, 0}, -2},
                                          {{24, 0, 0, 0}, 1},
                                          {{47, 0, 0, 0}, -1},
                                          {{48, 0, 0, 0}, -2}});
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*two, 2, 0, 49),
            words(6, {{0, 0x40000002u}, {1, 0x8003u}, {2, 0x1u}, {3, 0xC000u}, {4, 0x2u}}));

  // A last row of more than 8 codes. 4 bits, 23 filters: 92 bits, 2 rows and one more
  // for the last group (4 free bits < 4 x 7), 6 words; f12 = -8 opens row 1 (word 2);
  // f20 = 7 -> at 32 (word 3, 0x7); f22 = -1 -> at 40 (word 3, 0xF00).
  // 2 bits, 47 filters: 94 bits, 3 rows likewise, 6 words; f24 = 1 opens row 1; f40 = -2
  // -> at 32 (word 3, 0x2); f46 = -1 -> at 44 (word 3, 0x3000).
  auto four_tail = conv_weights({23, 1, 1, 1}, {{{12, 0, 0, 0}, -8}, {{20, 0, 0, 0}, 7}, {{22, 0, 0, 0}, -1}});
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*four_tail, 4, 0, 23), words(6, {{2, 0x8u}, {3, 0xF07u}}));
  auto two_tail = conv_weights({47, 1, 1, 1}, {{{24, 0, 0, 0}, 1}, {{40, 0, 0, 0}, -2}, {{46, 0, 0, 0}, -1}});
  EXPECT_EQ(v1::format_sep_cnp_pw_weights(*two_tail, 2, 0, 47), words(6, {{2, 0x1u}, {3, 0x3002u}}));
  auto four_past = conv_weights({23, 1, 1, 1}, {{{21, 0, 0, 0}, 8}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_sep_cnp_pw_weights(*four_past, 4, 0, 23); }),
            "8 cannot fit in a 4 bits signed integer");
  auto two_past = conv_weights({47, 1, 1, 1}, {{{45, 0, 0, 0}, -3}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_sep_cnp_pw_weights(*two_past, 2, 0, 47); }),
            "-3 cannot fit in a 2 bits signed integer");

  // The first weight without code, channel by channel, filter by filter, is named,
  // wherever it and later ones lie (25 4-bit or 49 2-bit filters on two channels).
  struct Refusal {
    int bits;
    std::vector<velmo::test::Element> outside;
    const char* message;
  };
  const Refusal refusals[] = {
      {4, {{{5, 0, 0, 0}, 8}}, "8 cannot fit in a 4 bits signed integer"},
      {4, {{{13, 0, 0, 0}, -9}}, "-9 cannot fit in a 4 bits signed integer"},
      {4, {{{24, 0, 0, 0}, -128}}, "-128 cannot fit in a 4 bits signed integer"},
      // A whole row's before the one after the rows; a channel's before the next one's.
      {4, {{{24, 0, 0, 0}, 8}, {{13, 0, 0, 0}, 127}}, "127 cannot fit in a 4 bits signed integer"},
      {4, {{{0, 1, 0, 0}, -9}, {{24, 0, 0, 0}, 8}}, "8 cannot fit in a 4 bits signed integer"},
      {4, {{{11, 1, 0, 0}, 8}, {{3, 1, 0, 0}, -9}}, "-9 cannot fit in a 4 bits signed integer"},
      {2, {{{30, 0, 0, 0}, 2}}, "2 cannot fit in a 2 bits signed integer"},
      {2, {{{47, 0, 0, 0}, -3}}, "-3 cannot fit in a 2 bits signed integer"},
      {2, {{{48, 0, 0, 0}, 127}}, "127 cannot fit in a 2 bits signed integer"},
      {2, {{{48, 0, 0, 0}, 2}, {{1, 1, 0, 0}, -3}}, "2 cannot fit in a 2 bits signed integer"},
      {2, {{{23, 1, 0, 0}, -128}, {{48, 1, 0, 0}, 2}}, "-128 cannot fit in a 2 bits signed integer"},
  };
  for (auto const& r : refusals) {
    auto weights = conv_weights({r.bits == 4 ? 25u : 49u, 2, 1, 1}, r.outside);
    const uint32_t filters = r.bits == 4 ? 25 : 49;
    EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_sep_cnp_pw_weights(*weights, r.bits, 0, filters); }),
              r.message);
  }
}

}  // namespace
