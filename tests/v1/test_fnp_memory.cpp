#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "v1/errors.h"
#include "v1/fnp_memory.h"
#include "v1/dense_values.h"

namespace {

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using velmo::test::int32_tensor;
using velmo::test::int8_tensor;
using velmo::test::message_of;
using velmo::test::vector_tensor;
using velmo::test::words;
namespace v1 = velmo::v1;

std::shared_ptr<Dense> int32_values(std::vector<int> const& values) {
  return vector_tensor<int32_t>(TensorType::int32, values);
}

TEST(FnpSramSize, WordsPerNeuron) {
  struct Case {
    Shape shape;
    int bits;
    uint32_t words;
  };
  const Case cases[] = {
      // 1 bit: P = 1, G = ceil(33 / 32) = 2, W = 2 + 4 = 6; 2 neurons.
      {{2, 33}, 1, 12},
      // 4 bits: M = 3, P = 6, G = 4, W = 24 + 4 = 28.
      {{1, 100}, 4, 28},
      // 2 bits: P = 2, G = 1, W = 6; 3 neurons.
      {{3, 32}, 2, 18},
      // 3 bits: P = 4, G = 2, W = 12; 5 neurons.
      {{5, 64}, 3, 60},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v1::fnp_sram_size(c.shape, c.bits), c.words) << c.shape.to_string() << " bits " << c.bits;
  }
  EXPECT_EQ(message_of<std::invalid_argument>([] { v1::fnp_sram_size({2, 33}, 0); }),
            "weights_bits must be at least 1, got 0");
}

TEST(FnpRam, OneBitImage) {
  // N = 2, I = 33, W = 6. Neuron 0 input 5 -> word 4 bit 5; neuron 1 input 32 -> group 1:
  // word 6 + 4 + 1 = 11 bit 0. Without activation every header is 0x80000, 0.
  const std::vector<uint32_t> expected = words(12, {{0, 0x80000u}, {4, 0x20u}, {6, 0x80000u}, {11, 0x1u}});
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    auto w = int8_tensor({2, 33}, {{{0, 5}, 1}, {{1, 32}, 1}}, layout);
    // Threshold values are ignored without activation.
    auto thresholds = int32_values({5, 6});
    auto steps = int32_values({7, 8});
    EXPECT_EQ(v1::format_fnp_ram(*w, *thresholds, *steps, 1, false), expected);
  }
}

TEST(FnpRam, OneBitImageEveryBitOfItsBytes) {
  // N = 2, I = 45: G = 2 (the second group 13 inputs: a byte of 8 and one of 5), W = 6.
  //   Neuron 0 inputs 0, 7, 8, 15, 23, 24, 31 -> word 4 bytes 0x81, 0x81, 0x80, 0x81 =
  //   0x81808181; inputs 32, 39, 40, 44 -> word 5 bits 0, 7, 8, 12 = 0x1181.
  //   Neuron 1 input 3 -> word 6 + 4 = 10 bit 3; input 44 -> word 11 bit 12.
  const std::vector<uint32_t> expected =
      words(12, {{0, 0x80000u}, {4, 0x81808181u}, {5, 0x1181u}, {6, 0x80000u}, {10, 0x8u}, {11, 0x1000u}});
  std::vector<velmo::test::Element> ones;
  for (uint32_t input : {0u, 7u, 8u, 15u, 23u, 24u, 31u, 32u, 39u, 40u, 44u}) ones.push_back({{0, input}, 1});
  ones.push_back({{1, 3}, 1});
  ones.push_back({{1, 44}, 1});
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    auto w = int8_tensor({2, 45}, ones, layout);
    EXPECT_EQ(v1::format_fnp_ram(*w, *int32_values({0, 0}), *int32_values({0, 0}), 1, false), expected);
  }

  // Refused in a byte of 8 inputs and in the last one of 5: a magnitude above 1 by its
  // value, a negative weight (-128 has bit 7 alone) by its place, first of the two.
  struct Case {
    std::vector<velmo::test::Element> elements;
    bool negative;
    std::string message;
  };
  const Case cases[] = {
      {{{{0, 12}, 127}}, false, "weight 127 cannot be stored as an FNP weight of 1 bits (0 to 1)"},
      {{{{1, 44}, 3}}, false, "weight 3 cannot be stored as an FNP weight of 1 bits (0 to 1)"},
      {{{{1, 41}, -128}}, true,
       "Backend hardware(FullyConnected): weight -128 of neuron 1, input 41 cannot be stored with 1-bit weights"},
      {{{{0, 44}, 2}, {{1, 0}, -1}}, true,
       "Backend hardware(FullyConnected): weight -1 of neuron 1, input 0 cannot be stored with 1-bit weights"},
  };
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    for (auto const& c : cases) {
      auto w = int8_tensor({2, 45}, c.elements, layout);
      auto format = [&] { v1::format_fnp_ram(*w, *int32_values({0, 0}), *int32_values({0, 0}), 1, false); };
      if (c.negative) {
        EXPECT_EQ(message_of<v1::FnpError>(format), c.message);
      } else {
        EXPECT_EQ(message_of<std::logic_error>(format), c.message);
      }
    }
  }
}

TEST(FnpRam, ThousandsOfNeurons) {
  // Neurons beyond the first 2048 are packed like the first ones, in either layout.
  //   1 bit, I = 33: W = 2 + 4 = 6. (0, 0) -> word 4 bit 0; (2048, 32) -> 2048 x 6 + 4 + 1
  //   = 12293 bit 0; (2049, 31) -> 2049 x 6 + 4 = 12298 bit 31.
  //   4 bits, I = 41: M = 3, G = 2, W = 16, negative half at 4 + 6 = 10. (2048, 40) = -5
  //   (0b101, group 1, bit 8) -> 2048 x 16 + 10 + 3 = 32781 and 32783, 0x100; (2049, 1)
  //   = 6 (0b110) -> 2049 x 16 + 4 + 1 and + 2 = 32789, 32790, 0x2.
  std::vector<uint32_t> one_bit(2050 * 6, 0u), four_bits(2050 * 16, 0u);
  for (size_t n = 0; n < 2050; ++n) {
    one_bit[n * 6] = 0x80000u;
    four_bits[n * 16] = 0x80000u;
  }
  one_bit[4] = 0x1u;
  one_bit[12293] = 0x1u;
  one_bit[12298] = 0x80000000u;
  four_bits[32781] = four_bits[32783] = 0x100u;
  four_bits[32789] = four_bits[32790] = 0x2u;
  const auto thresholds = int32_values(std::vector<int>(2050, 0));
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    auto w1 = int8_tensor({2050, 33}, {{{0, 0}, 1}, {{2048, 32}, 1}, {{2049, 31}, 1}}, layout);
    EXPECT_EQ(v1::format_fnp_ram(*w1, *thresholds, *thresholds, 1, false), one_bit);
    auto w4 = int8_tensor({2050, 41}, {{{2048, 40}, -5}, {{2049, 1}, 6}}, layout);
    EXPECT_EQ(v1::format_fnp_ram(*w4, *thresholds, *thresholds, 4, false), four_bits);
  }
}

TEST(FnpRam, FourBitImageWithHeaders) {
  // N = 1, I = 100: M = 3, G = 4, W = 28; the negative half starts at 4 + 12 = 16.
  //   input 0 = 5 (0b101): bits 0 and 2 -> words 4 and 6, bit 0.
  //   input 37 = -3 (g 1, r 5; 0b011): words 16 + 3 + 0 and + 1 = 19, 20, bit 5.
  //   input 64 = 1 (g 2): word 4 + 6 = 10, bit 0.
  //   input 99 = 7 (g 3, r 3): words 13, 14, 15, bit 3.
  // Threshold -1 -> 0xFFFFF; step 0xFFFFF is the largest accepted.
  auto w = int8_tensor({1, 100}, {{{0, 0}, 5}, {{0, 37}, -3}, {{0, 64}, 1}, {{0, 99}, 7}});
  const auto image = v1::format_fnp_ram(*w, *int32_values({-1}), *int32_values({0xFFFFF}), 4, true);
  EXPECT_EQ(image, words(28, {{0, 0xFFFFFu},
                              {1, 0xFFFFFu},
                              {4, 0x1u},
                              {6, 0x1u},
                              {10, 0x1u},
                              {13, 0x8u},
                              {14, 0x8u},
                              {15, 0x8u},
                              {19, 0x20u},
                              {20, 0x20u}}));
}

TEST(FnpRam, TwoBitNegativeHalf) {
  // N = 2, I = 40: M = 1, G = 2, W = 2 x 2 + 4 = 8; the negative half is G words after the
  // positive one. Neuron 1 input 2 = -1 -> word 8 + 4 + 2 = 14 bit 2; input 33 = 1 -> word 8 + 4 + 1
  // = 13 bit 1. Thresholds 3 and -524288 (0x80000); steps 16 and 0.
  auto w = int8_tensor({2, 40}, {{{1, 2}, -1}, {{1, 33}, 1}});
  const auto image = v1::format_fnp_ram(*w, *int32_values({3, -524288}), *int32_values({16, 0}), 2, true);
  EXPECT_EQ(image, words(16, {{0, 3u}, {1, 16u}, {8, 0x80000u}, {13, 0x2u}, {14, 0x4u}}));
}

TEST(FnpRam, MagnitudesWithoutAPlaneAreRefused) {
  // M planes hold magnitudes below 2^M: 1-bit weights 0 and 1, b-bit ones -(2^(b-1) - 1)
  // to 2^(b-1) - 1. A larger magnitude would lose its high bits; the first one, neuron by
  // neuron, is named, whatever the storage order.
  struct Case {
    int bits;
    std::vector<velmo::test::Element> elements;
    std::string message;
  };
  const Case cases[] = {
      {1, {{{1, 7}, 2}}, "weight 2 cannot be stored as an FNP weight of 1 bits (0 to 1)"},
      {2, {{{0, 39}, 2}}, "weight 2 cannot be stored as an FNP weight of 2 bits (-1 to 1)"},
      {2, {{{1, 0}, -2}}, "weight -2 cannot be stored as an FNP weight of 2 bits (-1 to 1)"},
      {4, {{{1, 3}, -8}, {{0, 20}, 9}}, "weight 9 cannot be stored as an FNP weight of 4 bits (-7 to 7)"},
      {8, {{{0, 0}, -128}}, "weight -128 cannot be stored as an FNP weight of 8 bits (-127 to 127)"},
  };
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    for (auto const& c : cases) {
      auto w = int8_tensor({2, 40}, c.elements, layout);
      EXPECT_EQ(message_of<std::logic_error>(
                    [&] { v1::format_fnp_ram(*w, *int32_values({0, 0}), *int32_values({0, 0}), c.bits, false); }),
                c.message)
          << c.bits;
    }
  }
  // The ends of the range are stored: 4-bit 7 and -7 (0b111) in every plane of their half.
  //   N = 1, I = 2: M = 3, G = 1, W = 2 x 3 + 4 = 10; input 0 = 7 -> words 4-6 bit 0,
  //   input 1 = -7 -> words 7-9 bit 1.
  auto ends = int8_tensor({1, 2}, {{{0, 0}, 7}, {{0, 1}, -7}});
  EXPECT_EQ(v1::format_fnp_ram(*ends, *int32_values({0}), *int32_values({0}), 4, false),
            words(10, {{0, 0x80000u}, {4, 1u}, {5, 1u}, {6, 1u}, {7, 2u}, {8, 2u}, {9, 2u}}));
}

TEST(FnpRam, TheLargestMagnitudeIsStoredOneMoreIsRefused) {
  // b-bit weights keep magnitudes below 2^M (M = b - 1, 1 for 1 bit) in M planes per
  // half. N = 1, I = 2, so G = 1 and W = 2M + 4 (M + 4 for 1 bit), without activation:
  // word 0 = 0x80000. Input 0 = the largest magnitude 2^M - 1 sets bit 0 of the positive
  // planes, words 4 to 3 + M; input 1 = its negative sets bit 1 of the negative planes,
  // words 4 + M to 3 + 2M (1-bit weights have no negative half: input 1 = 0 there). One
  // past the range at input 1, after the largest at input 0, is refused by its value.
  struct Case {
    int bits;
    int largest;
    std::vector<std::pair<size_t, uint32_t>> image;
    std::vector<int> one_past;
    std::string range;
  };
  const Case cases[] = {
      {1, 1, {{0, 0x80000u}, {4, 1u}}, {2}, "1 bits (0 to 1)"},
      {2, 1, {{0, 0x80000u}, {4, 1u}, {5, 2u}}, {2, -2}, "2 bits (-1 to 1)"},
      {4, 7, {{0, 0x80000u}, {4, 1u}, {5, 1u}, {6, 1u}, {7, 2u}, {8, 2u}, {9, 2u}}, {8, -8}, "4 bits (-7 to 7)"},
      // 128 is not an int8: only -128 is one past.
      {8,
       127,
       {{0, 0x80000u}, {4, 1u}, {5, 1u}, {6, 1u}, {7, 1u}, {8, 1u}, {9, 1u}, {10, 1u}, {11, 2u}, {12, 2u}, {13, 2u},
        {14, 2u}, {15, 2u}, {16, 2u}, {17, 2u}},
       {-128},
       "8 bits (-127 to 127)"},
  };
  for (auto const& c : cases) {
    const int negative = c.bits == 1 ? 0 : -c.largest;
    const size_t image_words = c.bits == 1 ? 5 : 2 * size_t(c.bits - 1) + 4;
    auto largest = int8_tensor({1, 2}, {{{0, 0}, c.largest}, {{0, 1}, negative}});
    EXPECT_EQ(v1::format_fnp_ram(*largest, *int32_values({0}), *int32_values({0}), c.bits, false),
              words(image_words, c.image))
        << c.bits;
    for (int weight : c.one_past) {
      auto past = int8_tensor({1, 2}, {{{0, 0}, c.largest}, {{0, 1}, weight}});
      EXPECT_EQ(message_of<std::logic_error>(
                    [&] { v1::format_fnp_ram(*past, *int32_values({0}), *int32_values({0}), c.bits, false); }),
                "weight " + std::to_string(weight) + " cannot be stored as an FNP weight of " + c.range)
          << c.bits;
    }
  }
}

TEST(FnpRam, Refusals) {
  auto w = int8_tensor({1, 4}, {});
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_fnp_ram(*w, *int32_values({524288}), *int32_values({0}), 2, true); }),
            "524288 cannot fit in a 20 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_fnp_ram(*w, *int32_values({-524289}), *int32_values({0}), 2, true); }),
            "-524289 cannot fit in a 20 bits signed integer");
  EXPECT_EQ(message_of<v1::FnpError>(
                [&] { v1::format_fnp_ram(*w, *int32_values({0}), *int32_values({0x100000}), 2, true); }),
            "Backend hardware(FullyConnected): act_step should be between 0 and 65535. Receives act_step 65536");
  // A negative step fails as a large unsigned one; its sixteenth truncates toward zero.
  EXPECT_EQ(message_of<v1::FnpError>(
                [&] { v1::format_fnp_ram(*w, *int32_values({0}), *int32_values({-40}), 2, true); }),
            "Backend hardware(FullyConnected): act_step should be between 0 and 65535. Receives act_step -2");
  auto float_thresholds = velmo::test::dense<float>(TensorType::float32, Shape{1}, {});
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_fnp_ram(*w, *float_thresholds, *int32_values({0}), 2, true); }),
            "Wrong requested type i for a tensor of type float32.");
  EXPECT_NO_THROW(v1::format_fnp_ram(*w, *float_thresholds, *float_thresholds, 2, false));
  auto negative = int8_tensor({1, 4}, {{{0, 3}, -1}});
  EXPECT_EQ(message_of<v1::FnpError>(
                [&] { v1::format_fnp_ram(*negative, *int32_values({0}), *int32_values({0}), 1, false); }),
            "Backend hardware(FullyConnected): weight -1 of neuron 0, input 3 cannot be stored with 1-bit weights");
  // -2 has no bit in the one plane of 1-bit weights; still refused. Of several negative
  // weights the first neuron's first is named, whatever the storage order.
  for (auto layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
    auto negatives = int8_tensor({2, 40}, {{{1, 0}, -1}, {{0, 35}, -2}, {{0, 36}, -1}}, layout);
    EXPECT_EQ(message_of<v1::FnpError>(
                  [&] { v1::format_fnp_ram(*negatives, *int32_values({0}), *int32_values({0}), 1, false); }),
              "Backend hardware(FullyConnected): weight -2 of neuron 0, input 35 cannot be stored with 1-bit "
              "weights");
  }
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { v1::format_fnp_ram(*w, *int32_values({0}), *int32_values({0}), 0, false); }),
            "weights_bits must be at least 1, got 0");
}

}  // namespace
