#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "v1/cnp_weight_sizes.h"
#include "v1/weight_codes.h"
#include "v1/dense_values.h"

namespace {

using velmo::test::message_of;
namespace v1 = velmo::v1;

TEST(CnpInputSizes, ContainerAndSram) {
  // (5 x 4 + 7) >> 3 = 3 bytes.
  EXPECT_EQ(v1::get_cnp_channel_container_size(5, 4), 3u);
  // (32 x 1 + 7) >> 3 = 4; (33 x 1 + 7) >> 3 = 5.
  EXPECT_EQ(v1::get_cnp_channel_container_size(32, 1), 4u);
  EXPECT_EQ(v1::get_cnp_channel_container_size(33, 1), 5u);
  // 10 x ((3 x 3 x 8 + 31) >> 5) = 10 x 3 = 30.
  EXPECT_EQ(v1::get_cnp_input_sram_size(3, 3, 10), 30u);
  // 14 x ((6 x 16 x 8 + 31) >> 5) = 14 x 24 = 336.
  EXPECT_EQ(v1::get_cnp_input_sram_size(6, 16, 14), 336u);
  // Far beyond 32 bits: clamped, never wrapped to a small size.
  EXPECT_EQ(v1::get_cnp_input_sram_size(0xFFFFFFFFu, 0xFFFFFFFFu, 2), 0xFFFFFFFFu);
}

TEST(CnpWeightSizes, StandardConvolution) {
  struct Case {
    uint32_t kernel, channels, filters;
    int bits;
    uint32_t words;
  };
  const Case cases[] = {
      // F8 = 8, one plane, 5 slots a row: 2 rows, 4 words, rounded to 16.
      {3, 1, 1, 1, 16},
      // 48 slots / 5 = 10 rows, 20 words -> 32.
      {3, 1, 48, 1, 32},
      // 7x7 2-bit: F8 = 16, two planes, one slot a row: 32 rows, 64 words.
      {7, 1, 9, 2, 64},
      // 1x1 2-bit: F8 = 56, two planes, 48 slots: 3 rows, 6 words -> 16.
      {1, 1, 49, 2, 16},
      // 1x1 1-bit also has two planes: F8 = 24, 48 slots / 48 = 1 row -> 16, times 3 channels.
      {1, 3, 24, 1, 48},
      // 5x5 1-bit: F8 = 8, 2 slots a row: 4 rows, 8 words -> 16, two channels.
      {5, 2, 8, 1, 32},
      // 3x3 4-bit: F8 = 16, 6 x 2 = 12 rows -> 16, x 2 words, x 2 channels.
      {3, 2, 10, 4, 64},
      // 7x7 4-bit: F8 = 16, 42 x 2 = 84 rows -> 96, x 2.
      {7, 1, 9, 4, 192},
      // 5x5 4-bit: F8 = 8, 16 rows -> 16, x 2.
      {5, 1, 3, 4, 32},
      // 1x1 4-bit is not rounded to 8 filters: ceil(4 x 13 / 48) = 2 rows -> 16, x 2.
      {1, 1, 13, 4, 32},
      // Other bit widths do not fit at all.
      {3, 1, 8, 8, 0xFFFFFFFFu},
      {3, 1, 8, 0, 0xFFFFFFFFu},
      {3, 1, 8, -2, 0xFFFFFFFFu},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v1::get_std_cnp_sram_size(c.kernel, c.channels, c.filters, c.bits), c.words)
        << "kernel " << c.kernel << " channels " << c.channels << " filters " << c.filters << " bits " << c.bits;
  }
}

TEST(CnpWeightSizes, StandardConvolutionRefusesOtherKernels) {
  for (int bits : {1, 2, 4}) {
    for (uint32_t kernel : {0u, 2u, 4u, 9u}) {
      EXPECT_EQ(message_of<std::runtime_error>([&] { v1::get_std_cnp_sram_size(kernel, 1, 8, bits); }),
                "Unsupported kernel size")
          << "kernel " << kernel << " bits " << bits;
    }
  }
}

TEST(CnpWeightSizes, SeparableConvolution) {
  // 3x3 2-bit: d = 50 / 6 = 8 >= 6, two kernels a row; 5 channels: 3 rows, 6 words -> 16.
  EXPECT_EQ(v1::get_dw_weights_sram_size(3, 5, 2), 16u);
  // 5x5 4-bit: d = 50 / 20 = 2 < 10, ceil(5 / 2) = 3 rows a kernel; 2 channels: 12 words -> 16.
  EXPECT_EQ(v1::get_dw_weights_sram_size(5, 2, 4), 16u);
  // 3x3 4-bit: d = 4 < 6, one row a kernel: 2 x 1 x 9 = 18 words -> 32.
  EXPECT_EQ(v1::get_dw_weights_sram_size(3, 9, 4), 32u);

  // 9 filters of 2 bits: 18 bits fit one row, but 48 - 2 x 1 = 46 > 30 free bits: 2 rows.
  EXPECT_EQ(v1::get_nb_words_per_pw_channel(9, 2), 2u);
  // 30 filters: 60 bits, 2 rows; free (48 - 12) = 36, not below 48 - 12 = 36: no extra row.
  EXPECT_EQ(v1::get_nb_words_per_pw_channel(30, 2), 2u);
  // Whole groups of eight need no extra row: 32 bits, 1 row.
  EXPECT_EQ(v1::get_nb_words_per_pw_channel(8, 4), 1u);
  // 24 2-bit filters fill a row exactly.
  EXPECT_EQ(v1::get_nb_words_per_pw_channel(24, 2), 1u);

  // 16 depthwise words + 5 channels x 2 x 2 rows.
  EXPECT_EQ(v1::get_sep_cnp_sram_size(3, 5, 9, 2), 36u);
}

TEST(CnpWeightSizes, SeparableRefusesWidthsAndKernelsWithoutALayout) {
  EXPECT_EQ(message_of<std::invalid_argument>([] { v1::get_dw_weights_sram_size(3, 5, 0); }),
            "weights_bits must be at least 1, got 0");
  EXPECT_EQ(message_of<std::invalid_argument>([] { v1::get_nb_words_per_pw_channel(8, -1); }),
            "weights_bits must be at least 1, got -1");
  EXPECT_EQ(message_of<std::invalid_argument>([] { v1::get_sep_cnp_sram_size(3, 5, 9, 0); }),
            "weights_bits must be at least 1, got 0");
  EXPECT_EQ(message_of<std::runtime_error>([] { v1::get_dw_weights_sram_size(0, 5, 2); }), "Unsupported kernel size");
  // 7 x 8 = 56 bits: not one kernel row fits a 50-bit word.
  EXPECT_EQ(message_of<std::runtime_error>([] { v1::get_dw_weights_sram_size(7, 5, 8); }),
            "A kernel row of 7 weights of 8 bits does not fit a weight word");
}

TEST(TwosComplement, NarrowCodes) {
  struct Case {
    int value;
    uint32_t code;
  };
  for (auto const& c : {Case{-2, 0b10}, Case{-1, 0b11}, Case{0, 0b00}, Case{1, 0b01}}) {
    EXPECT_EQ(velmo::int32_to_intN<2>(c.value), c.code) << c.value;
  }
  for (auto const& c : {Case{-8, 0b1000}, Case{-1, 0b1111}, Case{7, 0b0111}, Case{-3, 0b1101}}) {
    EXPECT_EQ(velmo::int32_to_intN<4>(c.value), c.code) << c.value;
  }
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::int32_to_intN<2>(2); }),
            "2 cannot fit in a 2 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::int32_to_intN<2>(-3); }),
            "-3 cannot fit in a 2 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::int32_to_intN<4>(8); }),
            "8 cannot fit in a 4 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::int32_to_intN<4>(-9); }),
            "-9 cannot fit in a 4 bits signed integer");
}

}  // namespace
