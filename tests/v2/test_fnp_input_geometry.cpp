#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <velmo/layers.h>

#include "support/layer_fixtures.h"
#include "v2/format_values.h"
#include "v2/program/fnp_input_geometry.h"

namespace {

using velmo::LayerType;
using velmo::Shape;
using velmo::TensorType;
using velmo::v2::InputPadding;
using velmo::test::v2::message_of;
using velmo::test::v2::u8;
using velmo::test::v2::words;
using velmo::test::v2::zeros;
namespace v2 = velmo::v2;
namespace t = velmo::test;

// Shifts 1, 2, 3 ... by element index (element e holds e + 1).
std::shared_ptr<velmo::Dense> counting_shifts(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(i + 1);
  return u8(values);
}

// input (x, y, c at `bits`) -> "dense" on an FNP.
std::unique_ptr<velmo::Model> dense_after_input(uint32_t x, uint32_t y, uint32_t c, int bits = 8,
                                                t::Params const& dense = t::dense1d_params(2)) {
  t::ModelBuilder b;
  b.input(x, y, c, bits);
  b.add("dense", LayerType::Dense1D, dense);
  return b.release();
}

// input -> "src" of the given type and parameters -> "dense".
std::unique_ptr<velmo::Model> dense_after(LayerType type, t::Params const& params, uint32_t x, uint32_t y,
                                          uint32_t c, t::Params const& dense = t::dense1d_params(2)) {
  t::ModelBuilder b;
  b.input(x, y, c);
  b.add("src", type, params);
  b.add("dense", LayerType::Dense1D, dense);
  return b.release();
}

TEST(FnpInputLayout, ChoiceByInputAndSource) {
  const auto w4 = t::dense1d_params(2, {{"weights_bits", 4}});
  struct Case {
    const char* name;
    std::unique_ptr<velmo::Model> model;
    bool is_first;
    InputPadding expected;
  };
  Case cases[] = {
      // From the pass input: n + padding bytes of the last word <= 2048.
      {"1x1x2048 8-bit", dense_after_input(1, 1, 2048), false, InputPadding::Flat},
      {"1x1x2049 8-bit", dense_after_input(1, 1, 2049), false, InputPadding::Undefined},
      // 4-bit 2047: 1024 bytes, no padding -> 2047.
      {"1x1x2047 4-bit", dense_after_input(1, 1, 2047, 4, w4), false, InputPadding::Flat},
      // 8-bit 2047: one padding byte -> 2048.
      {"1x1x2047 8-bit", dense_after_input(1, 1, 2047), false, InputPadding::Flat},
      // After a CNP, 8-bit inputs and weights: ceil4(8) x 32 x 8 = 2048.
      {"conv 8x8x32", dense_after(LayerType::Conv2D, t::conv2d_params(32), 8, 8, 3), false,
       InputPadding::ChannelRowPadded},
      // ceil4(5) x 4 x 100 = 3200 does not fit; row-padded (20 + 0) x 100 = 2000 does.
      {"conv 5x100x4", dense_after(LayerType::Conv2D, t::conv2d_params(4), 5, 100, 3), false,
       InputPadding::RowPadded},
      // 8 x 8 x 33: 2112 either way.
      {"conv 8x8x33", dense_after(LayerType::Conv2D, t::conv2d_params(33), 8, 8, 3), false, InputPadding::Undefined},
      // 4-bit weights never take ChannelRowPadded: 112 bytes a row, 448.
      {"conv 7x4x16, 4-bit weights", dense_after(LayerType::Conv2D, t::conv2d_params(16), 7, 4, 3, w4), false,
       InputPadding::RowPadded},
      // After the HRC, always row-padded.
      {"input conv", dense_after(LayerType::InputConv2D, t::input_conv2d_params(8, 8, 3, 8), 8, 8, 3), false,
       InputPadding::RowPadded},
      // A TNP-B counts like a CNP.
      {"tnp-b", dense_after(LayerType::BufferTempConv, t::buffer_temp_conv_params(8), 4, 4, 3), false,
       InputPadding::ChannelRowPadded},
      // The first layer of a pass reads flat whatever precedes it.
      {"conv, first of pass", dense_after(LayerType::Conv2D, t::conv2d_params(32), 8, 8, 3), true,
       InputPadding::Flat},
      // After another FNP: flat.
      {"dense", dense_after(LayerType::Dense1D, t::dense1d_params(16), 1, 1, 8), false, InputPadding::Flat},
  };
  for (auto const& c : cases) {
    auto const& dense = *c.model->get_layer("dense");
    EXPECT_EQ(v2::get_fnp_supported_padding(dense, c.is_first), c.expected) << c.name;
  }
}

TEST(FnpInputLayout, InputShapeAndMemory) {
  auto first = dense_after_input(28, 28, 1);
  auto const& dense = *first->get_layer("dense");
  EXPECT_EQ(v2::get_fnp_input_dim(dense, true), (Shape{1, 1, 784}));
  EXPECT_EQ(v2::get_fnp_input_dim(dense, false), (Shape{28, 28, 1}));
  // Flat 1 x 1 x 784 8-bit values: 196 words.
  EXPECT_EQ(v2::get_fnp_input_size(dense, true), 196u);
  // After a CNP, 8 x 8 x 32 channel-row-padded: 8 x (8 x 32 / 4) = 512.
  auto conv = dense_after(LayerType::Conv2D, t::conv2d_params(32), 8, 8, 3);
  EXPECT_EQ(v2::get_fnp_input_size(*conv->get_layer("dense"), false), 512u);
  EXPECT_TRUE(v2::fnp_takes_flat_input(dense));
  EXPECT_FALSE(v2::fnp_takes_flat_input(*conv->get_layer("dense")));
}

TEST(FnpInputLayout, MemoryWords) {
  struct Case {
    uint32_t rows, width, channels;
    uint8_t bits;
    InputPadding padding;
    uint32_t expected;
  } const cases[] = {
      {1, 1, 100, 8, InputPadding::Flat, 25},
      {2, 3, 5, 4, InputPadding::Flat, 4},              // 120 bits -> 4 words
      {4, 7, 16, 4, InputPadding::RowPadded, 64},       // 4 x ceil(4 bytes x 16 / 4)
      {4, 7, 16, 4, InputPadding::ChannelRowPadded, 64},  // 4 x (4 x 16 / 4)
      {2, 5, 3, 8, InputPadding::RowPadded, 8},         // 2 x ceil(15 / 4)
      {2, 5, 3, 8, InputPadding::ChannelRowPadded, 12},  // 2 x (8 x 3 / 4)
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v2::get_fpksram_size(c.rows, c.width, c.channels, c.bits, c.padding), c.expected)
        << c.rows << "x" << c.width << "x" << c.channels << " padding " << int(c.padding);
  }
  for (auto padding : {InputPadding::Undefined, static_cast<InputPadding>(7)}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::get_fpksram_size(1, 1, 1, 8, padding); }),
              "Unsupported padding.");
  }
}

TEST(FnpInputLayout, RowPaddedGeometry) {
  struct Case {
    uint32_t width, channels;
    uint8_t bits;
    uint64_t g, l, e;
  } const cases[] = {
      {7, 3, 4, 1, 24, 0},  // 7 4-bit values close their byte with one more; 3 x 8 = 24 = 3 words
      {8, 3, 4, 0, 24, 0},
      {3, 1, 4, 1, 4, 4},   // 4 values = 2 bytes; 4 more close the word
      {5, 1, 8, 0, 5, 3},   // 5 bytes; 3 more close the word
  };
  for (auto const& c : cases) {
    const auto row = v2::row_padded_layout(c.width, c.channels, c.bits);
    EXPECT_EQ(row.channel_pad, c.g) << c.width << "/" << int(c.bits);
    EXPECT_EQ(row.values, c.l) << c.width << "/" << int(c.bits);
    EXPECT_EQ(row.row_pad, c.e) << c.width << "/" << int(c.bits);
  }
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::row_padded_layout(3, 1, 3); }),
            "FNP input values must be 1, 2, 4 or 8 bits wide, not 3.");
}

TEST(FnpInputShifts, MemoryWords) {
  // Flat: one word per started 8 shifts.
  auto hundred = zeros(TensorType::uint8, Shape{100});
  EXPECT_EQ(v2::fnp_input_shift_24b_size(*hundred, Shape{1, 1, 100}, InputPadding::Flat, 8), 13u);
  auto shifts = zeros(TensorType::uint8, Shape{42});
  // RowPadded 4-bit 7 x 2 x 3: 3 words a row, 2 rows = 48 positions -> 6.
  EXPECT_EQ(v2::fnp_input_shift_24b_size(*shifts, Shape{7, 2, 3}, InputPadding::RowPadded, 4), 6u);
  // ChannelRowPadded 8-bit 5 x 2 x 3: 6 words a row, 48 positions -> 6.
  EXPECT_EQ(v2::fnp_input_shift_24b_size(*shifts, Shape{5, 2, 3}, InputPadding::ChannelRowPadded, 8), 6u);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::fnp_input_shift_24b_size(*shifts, Shape{5, 2, 3}, InputPadding::Undefined, 8); }),
            "Unsupported padding.");
}

TEST(FnpInputShifts, BytesInLayoutOrder) {
  // The shift of input (x, y, c) is element c + C y + C Y x; element e holds e + 1.
  struct Case {
    const char* name;
    Shape shape;
    InputPadding padding;
    uint8_t bits;
    std::vector<uint32_t> expected;
  } const cases[] = {
      {"flat", Shape{1, 1, 3}, InputPadding::Flat, 8, words(2, {{0, 0x030201u}})},
      // 8-bit 3 x 2 x 2: a row is 2 runs of 3 bytes and 2 zero bytes. Row 0: (x, 0, 0) are
      // elements 0, 4, 8 -> 1, 5, 9; (x, 0, 1) -> 2, 6, 10. Row 1: 3, 7, 11 and 4, 8, 12.
      {"row padded 8-bit", Shape{3, 2, 2}, InputPadding::RowPadded, 8,
       words(4, {{0, 0x02090501u}, {1, 0x0A06u}, {2, 0x040B0703u}, {3, 0x0C08u}})},
      // 4-bit 3 x 1 x 2: each run of 3 closes its byte with one zero position: 1 3 5 0 | 2 4 6 0.
      {"row padded 4-bit", Shape{3, 1, 2}, InputPadding::RowPadded, 4, words(2, {{0, 0x050301u}, {1, 0x060402u}})},
      // 8-bit 5 x 1 x 2: each channel row takes ceil4(5) = 8 bytes: 1 3 5 7 9 0 0 0 | 2 4 6 8 10.
      {"channel row padded", Shape{5, 1, 2}, InputPadding::ChannelRowPadded, 8,
       words(4, {{0, 0x07050301u}, {1, 9u}, {2, 0x08060402u}, {3, 10u}})},
      // One word of shifts is rounded up to an even count.
      {"channel row padded, odd", Shape{4, 1, 1}, InputPadding::ChannelRowPadded, 8, words(2, {{0, 0x04030201u}})},
      {"row padded, odd", Shape{4, 1, 1}, InputPadding::RowPadded, 8, words(2, {{0, 0x04030201u}})},
  };
  for (auto const& c : cases) {
    auto shifts = counting_shifts(int(c.shape.num_elements()));
    EXPECT_EQ(v2::format_input_shift_fnp(*shifts, c.shape, c.padding, c.bits), c.expected) << c.name;
  }
}

TEST(FnpInputShifts, Failures) {
  auto shifts = counting_shifts(12);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_input_shift_fnp(*shifts, Shape{3, 2, 2}, InputPadding::Undefined, 8); }),
            "Unsupported padding.");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_input_shift_fnp(*shifts, Shape{3, 2, 3}, InputPadding::RowPadded, 8); }),
            "Coordinates are out-of-range");
  auto signed_shifts = zeros(TensorType::int8, Shape{12});
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_input_shift_fnp(*signed_shifts, Shape{3, 2, 2}, InputPadding::RowPadded, 8); }),
            "Wrong requested type h for a tensor of type int8.");
  // One byte per value: a channel row of 4-bit values would not hold its shifts.
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_input_shift_fnp(*shifts, Shape{3, 2, 2}, InputPadding::ChannelRowPadded, 4); }),
            "The ChannelRowPadded layout takes 8-bit inputs, not 4-bit ones.");
  // A row whose byte count cannot be rounded up to whole words in 32 bits.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v2::format_input_shift_fnp(*shifts, Shape{0xFFFFFFFDu, 1, 1}, InputPadding::ChannelRowPadded, 8);
            }),
            "Error when formatting the FNP inputs, the padding is undefined.");
}

TEST(FnpNeuronWords, ByLayout) {
  // Flat: only C counts, ceil(w C / 32) + 2.
  EXPECT_EQ(v2::get_neuron_word_size(Shape{1, 1, 784}, InputPadding::Flat, 8, 8), 198u);
  EXPECT_EQ(v2::get_neuron_word_size(Shape{1, 1, 100}, InputPadding::Flat, 8, 4), 15u);
  // RowPadded 4-bit 7 x 4 x 16: l = 16 x 8 = 128, e = 0: 128 x 4 x 4 / 32 + 2 = 66.
  EXPECT_EQ(v2::get_neuron_word_size(Shape{7, 4, 16}, InputPadding::RowPadded, 4, 4), 66u);
  // ChannelRowPadded 8 x 8 x 32: 8 x (8 x 32 / 4) + 2 = 514.
  EXPECT_EQ(v2::get_neuron_word_size(Shape{8, 8, 32}, InputPadding::ChannelRowPadded, 8, 8), 514u);
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v2::get_neuron_word_size(Shape{8, 8, 32}, InputPadding::Undefined, 8, 8); }),
            "Unsupported padding.");
  // Three neurons of 198 words.
  auto weights = zeros(TensorType::int8, Shape{784, 3});
  EXPECT_EQ(v2::get_layer_word_size(*weights, 8, Shape{1, 1, 784}, InputPadding::Flat, 8), 594u);
}

}  // namespace
