#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <velmo/hrc_formats.h>

#include "v1/dense_values.h"

namespace {

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using velmo::test::Element;
using velmo::test::int8_tensor;
using velmo::test::message_of;
using velmo::test::vector_tensor;
using velmo::test::words;

using Banks = std::vector<std::vector<uint32_t>>;

std::shared_ptr<Dense> int8_values(std::vector<int> const& values) {
  return vector_tensor<int8_t>(TensorType::int8, values);
}
std::shared_ptr<Dense> uint8_values(std::vector<int> const& values) {
  return vector_tensor<uint8_t>(TensorType::uint8, values);
}

// Row-major weights [k, k, channels, filters] with every weight of filter f set to f + 1.
std::shared_ptr<Dense> numbered_filters(uint32_t k, uint32_t channels, uint32_t filters) {
  std::vector<Element> elements;
  for (uint32_t p = 0; p < k; ++p)
    for (uint32_t q = 0; q < k; ++q)
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t f = 0; f < filters; ++f) elements.push_back({{p, q, c, f}, static_cast<int>(f + 1)});
  return int8_tensor({k, k, channels, filters}, elements);
}

TEST(HrcWeights, ThreeByThreeOneChannel) {
  // k = 3, C = 1, F = 2: one chunk a filter, all in bank 0. Filter 0 holds 1 ... 9 at
  // bytes 0 ... 8; filter 1 holds -1 at (0,0) (byte 0xFF) and 127 at (2,2) (byte 8).
  std::vector<Element> elements;
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t q = 0; q < 3; ++q) elements.push_back({{p, q, 0, 0}, static_cast<int>(3 * p + q + 1)});
  elements.push_back({{0, 0, 0, 1}, -1});
  elements.push_back({{2, 2, 0, 1}, 127});
  const Banks expected = {{0x04030201u, 0x08070605u, 0x09u, 0xFFu, 0u, 0x7Fu}, {}, {}};
  EXPECT_EQ(velmo::format_hrc_weights(*int8_tensor({3, 3, 1, 2}, elements)), expected);
}

TEST(HrcWeights, ThreeByThreeFillsBankAfterBank) {
  // F = 200: filters 0-191 fill bank 0 (576 words), 192-199 take 24 words of bank 1.
  // Filter 191 (2,2) = 6: bank 0 word 3 x 191 + 2 = 575, byte 0; filter 192 (0,0) = 5: bank 1 word 0.
  auto w = int8_tensor({3, 3, 1, 200}, {{{2, 2, 0, 191}, 6}, {{0, 0, 0, 192}, 5}});
  const Banks banks = velmo::format_hrc_weights(*w);
  ASSERT_EQ(banks.size(), 3u);
  EXPECT_EQ(banks[0], words(576, {{575, 6u}}));
  EXPECT_EQ(banks[1], words(24, {{0, 5u}}));
  EXPECT_TRUE(banks[2].empty());

  // 576 filters fill the three banks exactly; one more has no bank.
  const Banks full = velmo::format_hrc_weights(*int8_tensor({3, 3, 1, 576}, {}));
  EXPECT_EQ(full[0].size(), 576u);
  EXPECT_EQ(full[1].size(), 576u);
  EXPECT_EQ(full[2].size(), 576u);
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::format_hrc_weights(*int8_tensor({3, 3, 1, 577}, {})); }),
            "No HRC weight layout for 577 filters of a 3x3 kernel on one channel");
}

TEST(HrcWeights, ChunksSpreadOverBanks) {
  struct Case {
    const char* name;
    std::shared_ptr<Dense> weights;
    Banks expected;
  };
  const uint32_t ones = 0x01010101u;
  const Case cases[] = {
      // k = 5, F = 1: chunks of 9, 9, 7 weights to banks 0, 1, 2 at word 0; the last chunk's
      // word 1 has three bytes and its word 2 none.
      {"5x5", numbered_filters(5, 1, 1), {{ones, ones, 0x01u}, {ones, ones, 0x01u}, {ones, 0x00010101u, 0u}}},
      // k = 4, F = 3: two chunks a filter (9 + 7). Filter f's first chunk is bank 0 word 3f, its
      // second bank 1 word 3f. Weights of filter f are f + 1.
      {"4x4",
       numbered_filters(4, 1, 3),
       {{ones, ones, 0x01u, 2 * ones, 2 * ones, 0x02u, 3 * ones, 3 * ones, 0x03u},
        {ones, 0x00010101u, 0u, 2 * ones, 0x00020202u, 0u, 3 * ones, 0x00030303u, 0u},
        {}}},
      // k = 7, F = 1: six chunks (9 x 5 + 4) go to banks 0, 1, 2, 0, 1, 2; the sixth chunk
      // (bank 2 word 3) holds four weights.
      {"7x7",
       numbered_filters(7, 1, 1),
       {{ones, ones, 0x01u, ones, ones, 0x01u},
        {ones, ones, 0x01u, ones, ones, 0x01u},
        {ones, ones, 0x01u, ones, 0u, 0u}}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(velmo::format_hrc_weights(*c.weights), c.expected) << c.name;
  }
}

TEST(HrcWeights, ThreeChannelsTakeABankEach) {
  // Column-major [F, C, k, k]: weight (p, q, c, f) is element (f, c, q, p).
  // k = 4, F = 1: two chunks (6 words) in each channel's bank.
  //   (p 3, q 0, c 2) = -1: byte 12 = chunk 1 byte 3 -> bank 2 word 3 bits 24-31.
  //   (p 0, q 3, c 1) = 0x11: byte 3 -> bank 1 word 0 bits 24-31.
  auto w = int8_tensor({1, 3, 4, 4}, {{{0, 2, 0, 3}, -1}, {{0, 1, 3, 0}, 0x11}}, Dense::Layout::ColMajor);
  const Banks expected = {words(6, {}), words(6, {{0, 0x11000000u}}), words(6, {{3, 0xFF000000u}})};
  EXPECT_EQ(velmo::format_hrc_weights(*w), expected);
  // A kernel without a one-channel layout is still formatted on three channels: k = 9 is 9
  // chunks a filter, 27 words a bank.
  const Banks nine = velmo::format_hrc_weights(*int8_tensor({9, 9, 3, 1}, {}));
  EXPECT_EQ(nine, Banks(3, words(27, {})));
}

TEST(HrcWeights, Refusals) {
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::format_hrc_weights(*int8_tensor({9, 9, 1, 1}, {})); }),
            "Wrong kernel_size at HRC recording.");
  EXPECT_EQ(message_of<std::runtime_error>([] { velmo::format_hrc_weights(*int8_tensor({3, 3, 2, 1}, {})); }),
            "No HRC weight layout for 2 input channels");
  auto int32_weights = velmo::test::int32_tensor({3, 3, 1, 1}, {});
  EXPECT_EQ(message_of<std::runtime_error>([&] { velmo::format_hrc_weights(*int32_weights); }),
            "Wrong requested type a for a tensor of type int32.");
}

TEST(HrcActivations, Records) {
  // Record 0: output_shift -32 -> 0b100000 (0x20); scale 0xAB << 6 = 0x2AC0;
  //   max_value_shift 31 << 14 = 0x7C000; max_value 3: bit 0 -> bit 19 (0x80000), bits 1-7 -> 1.
  //   Odd word: 1 | bias_shift 17 << 7 (0x880) | bias -2 (0xFE) << 12 (0xFE000).
  // Record 1: output_shift 31 = 0x1F; scale 1 << 6 = 0x40; max_value 0xFF: bit 19 and 0x7F;
  //   bias 127 << 12 = 0x7F000.
  auto output_shift = int8_values({-32, 31});
  auto output_scales = uint8_values({0xAB, 1});
  auto max_value_shift = uint8_values({31, 0});
  auto max_value = uint8_values({3, 0xFF});
  auto bias_shift = uint8_values({17, 0});
  auto bias = int8_values({-2, 127});
  EXPECT_EQ(velmo::format_hrc_activations(*output_shift, *output_scales, max_value_shift.get(), max_value.get(),
                                          *bias_shift, *bias),
            (std::vector<uint32_t>{0xFEAE0u, 0xFE881u, 0x8005Fu, 0x7F07Fu}));
  // Without the max-value tensors their fields are 0.
  EXPECT_EQ(velmo::format_hrc_activations(*output_shift, *output_scales, nullptr, nullptr, *bias_shift, *bias),
            (std::vector<uint32_t>{0x2AE0u, 0xFE880u, 0x5Fu, 0x7F000u}));
  // The record count follows bias.
  EXPECT_EQ(velmo::format_hrc_activations(*output_shift, *output_scales, nullptr, nullptr, *bias_shift,
                                          *int8_values({-2}))
                .size(),
            2u);
}

TEST(HrcActivations, Refusals) {
  auto ok_u = uint8_values({0});
  auto ok_s = int8_values({0});
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_activations(*int8_values({-33}), *ok_u, nullptr, nullptr, *ok_u, *ok_s);
            }),
            "-33 cannot fit in a 6 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_activations(*ok_s, *ok_u, uint8_values({32}).get(), nullptr, *ok_u, *ok_s);
            }),
            "32 cannot fit in a 5 bits unsigned integer");
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_activations(*ok_s, *ok_u, nullptr, nullptr, *uint8_values({40}), *ok_s);
            }),
            "40 cannot fit in a 5 bits unsigned integer");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { velmo::format_hrc_activations(*ok_u, *ok_u, nullptr, nullptr, *ok_u, *ok_s); }),
            "Wrong requested type a for a tensor of type uint8.");
}

TEST(HrcLutVariables, Records) {
  // scale 0x12; bias -1 -> 0xFF << 8; bias_shift 17: bits 0-3 (1) << 16, bit 4 -> odd bit 0;
  // output_shift -1 -> 0x3F << 1 = 0x7E; activation_shift 5 << 7 = 0x280; activation_scales 0xC3 << 13.
  const auto words =
      velmo::format_hrc_lut_variables(*uint8_values({0x12}), *int8_values({-1}), *uint8_values({17}),
                                      *int8_values({-1}), *int8_values({5}), *uint8_values({0xC3}));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x1FF12u, 0x1862FFu}));

  auto ok_u = uint8_values({0});
  auto ok_s = int8_values({0});
  // bias_shift 32: its upper part 32 >> 4 = 2 does not fit the one-bit field.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_lut_variables(*ok_u, *ok_s, *uint8_values({32}), *ok_s, *ok_s, *ok_u);
            }),
            "2 cannot fit in a 1 bits unsigned integer");
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_lut_variables(*ok_u, *ok_s, *ok_u, *int8_values({32}), *ok_s, *ok_u);
            }),
            "32 cannot fit in a 6 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              velmo::format_hrc_lut_variables(*ok_u, *ok_s, *ok_u, *ok_s, *int8_values({-40}), *ok_u);
            }),
            "-40 cannot fit in a 6 bits signed integer");
}

TEST(HrcPositionalWords, ParamsTokensEmbeddings) {
  // a 31 | c 0xAA << 8 | b -32 (0b100000) << 16 = 0x20AA1F; a 0 | c 1 << 8 | b 31 << 16 = 0x1F0100.
  EXPECT_EQ(velmo::format_hrc_pos_embs_params(*uint8_values({31, 0}), *int8_values({-32, 31}),
                                              *uint8_values({0xAA, 1})),
            (std::vector<uint32_t>{0x20AA1Fu, 0x1F0100u}));
  EXPECT_EQ(message_of<std::runtime_error>([] {
              velmo::format_hrc_pos_embs_params(*uint8_values({32}), *int8_values({0}), *uint8_values({0}));
            }),
            "32 cannot fit in a 5 bits unsigned integer");
  EXPECT_EQ(message_of<std::runtime_error>([] {
              velmo::format_hrc_pos_embs_params(*uint8_values({0}), *int8_values({-33}), *uint8_values({0}));
            }),
            "-33 cannot fit in a 6 bits signed integer");

  // Tokens, (i, j) row by row: a byte | b << 8.
  auto a = velmo::test::int8_tensor({2, 3}, {{{0, 0}, 1}, {{0, 1}, -1}, {{1, 0}, 5}, {{1, 1}, 6}, {{1, 2}, -128}});
  auto b = velmo::test::uint8_tensor({2, 3}, {{{0, 1}, 31}, {{0, 2}, 2}, {{1, 0}, 3}, {{1, 1}, 4}, {{1, 2}, 5}});
  EXPECT_EQ(velmo::format_hrc_tokens(*a, *b),
            (std::vector<uint32_t>{0x001u, 0x1FFFu, 0x200u, 0x305u, 0x406u, 0x580u}));
  auto b32 = velmo::test::uint8_tensor({2, 3}, {{{1, 0}, 32}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { velmo::format_hrc_tokens(*a, *b32); }),
            "32 cannot fit in a 5 bits unsigned integer");

  // Embeddings: four bytes a word, byte 0 lowest. Row 0 = 1 2 3 4 | -1 0 0 -128; row 1 = 0 ... 0x7F.
  auto e = velmo::test::int8_tensor({2, 8}, {{{0, 0}, 1},
                                             {{0, 1}, 2},
                                             {{0, 2}, 3},
                                             {{0, 3}, 4},
                                             {{0, 4}, -1},
                                             {{0, 7}, -128},
                                             {{1, 7}, 0x7F}});
  EXPECT_EQ(velmo::format_hrc_pos_embeddings(*e), (std::vector<uint32_t>{0x04030201u, 0x800000FFu, 0u, 0x7F000000u}));
  // A last group of two values is padded with zero bytes.
  auto six = velmo::test::int8_tensor({1, 6},
                                      {{{0, 0}, 1}, {{0, 1}, 2}, {{0, 2}, 3}, {{0, 3}, 4}, {{0, 4}, 5}, {{0, 5}, 6}});
  EXPECT_EQ(velmo::format_hrc_pos_embeddings(*six), (std::vector<uint32_t>{0x04030201u, 0x00000605u}));
}

}  // namespace
