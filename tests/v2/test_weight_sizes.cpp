#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <velmo/layers.h>

#include "support/layer_fixtures.h"
#include "v2/format_values.h"
#include "v2/program/fnp_input_geometry.h"
#include "v2/program/weight_sizes.h"

namespace {

using velmo::LayerType;
using velmo::test::v2::message_of;
namespace v2 = velmo::v2;
namespace t = velmo::test;

struct SizeCase {
  uint32_t kernel;
  uint32_t count;
  uint32_t expected;
};

TEST(Conv2dWeightSizes, EightBitChannelContent) {
  // m = filters rounded up to 8; kernel 1: 2 words per started 24 filters; kernel k:
  // 6, 12, 20, 56 words per 8 filters (k*k*8 bytes in rows padded to 12-byte words).
  const SizeCase cases[] = {
      {1, 0, 0},  {1, 1, 2},  {1, 24, 2},  {1, 25, 4}, {3, 1, 6},  {3, 8, 6},   {3, 9, 12},
      {4, 8, 12}, {4, 16, 24}, {5, 8, 20}, {5, 9, 40}, {7, 8, 56}, {7, 9, 112},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v2::conv2d_8bit_ch_cont_100b_size(c.kernel, c.count), c.expected) << c.kernel << "/" << c.count;
    EXPECT_EQ(v2::conv2d_ch_cont_100b_size(c.kernel, c.count, 8), c.expected) << c.kernel << "/" << c.count;
  }
}

TEST(Conv2dWeightSizes, FourBitChannelContent) {
  // Kernel 1: 24 filters (two 48-bit halves of 12) a word; kernels 3, 5, 7: 3, 8, 21 words
  // per started group of 8 filters.
  const SizeCase cases[] = {{1, 0, 0}, {1, 24, 1}, {1, 25, 2}, {3, 8, 3},
                            {3, 9, 6}, {5, 8, 8},   {7, 8, 21},  {7, 17, 63}};
  for (auto const& c : cases) {
    EXPECT_EQ(v2::conv2d_4bit_ch_cont_100b_size(c.kernel, c.count), c.expected) << c.kernel << "/" << c.count;
    // Any width other than 8 takes the 4-bit sizes.
    EXPECT_EQ(v2::conv2d_ch_cont_100b_size(c.kernel, c.count, 4), c.expected) << c.kernel << "/" << c.count;
    EXPECT_EQ(v2::conv2d_ch_cont_100b_size(c.kernel, c.count, 2), c.expected) << c.kernel << "/" << c.count;
  }
}

TEST(Conv2dWeightSizes, WholeLayerSizes) {
  // 5 channels of kernel 3, 8 filters: 8-bit 5 x 6 = 30 words; 4-bit 5 x 3 = 15.
  EXPECT_EQ(v2::conv2d_cnp_formatted_weight_100b_size(3, 8, 5, 8), 30u);
  EXPECT_EQ(v2::conv2d_cnp_formatted_weight_100b_size(3, 8, 5, 4), 15u);
  EXPECT_EQ(v2::conv2d_cnp_formatted_4bit_weight_100b_size(3, 8, 5), 15u);
  struct Case {
    uint32_t kernel, filters, channels;
    uint8_t bits;
    uint32_t expected;
  } const cases[] = {
      {3, 8, 5, 8, 90},    // 3 DMA words x 6 x 5, a normal block
      {5, 8, 1, 8, 60},    // 3 x 20
      {7, 8, 1, 8, 224},   // 4 DMA words for kernel 7: 4 x 56
      {3, 8, 15, 8, 272},  // 3 x 6 x 15 = 270 > 255: XL, padded to 272
      {3, 8, 5, 4, 60},    // 4-bit: 4 x 15
      {3, 8, 30, 4, 360},  // 4-bit: 4 x 90 = 360, never padded
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v2::conv2d_cnp_formatted_weight_32b_size(c.kernel, c.filters, c.channels, c.bits), c.expected)
        << c.kernel << "/" << c.channels << "/" << int(c.bits);
  }
  EXPECT_EQ(v2::conv2d_cnp_formatted_4bit_weight_32b_size(3, 8, 30), 360u);
}

TEST(Conv2dWeightSizes, HugeSizesSaturateInsteadOfWrapping) {
  // 0xFFFFFFF8 filters of kernel 7 on 2^32 - 1 channels cannot be counted in 32 bits.
  EXPECT_EQ(v2::conv2d_cnp_formatted_weight_100b_size(7, 0xFFFFFFF8u, 0xFFFFFFFFu, 8), UINT32_MAX);
  // 2^32 - 1 filters round up to 2^32 (0 in 32 bits): 6 x 2^32 / 8 = 0xC0000000 words.
  EXPECT_EQ(v2::conv2d_ch_cont_100b_size(3, 0xFFFFFFFFu, 8), 0xC0000000u);
}

TEST(Conv2dWeightSizes, UnsupportedKernels) {
  for (uint32_t k : {0u, 2u, 6u, 9u}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::conv2d_ch_cont_100b_size(k, 8, 8); }),
              "ch_cont_size: Unexpected kernel size");
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::conv2d_cnp_formatted_weight_32b_size(k, 8, 1, 8); }),
              "ch_cont_size: Unexpected kernel size");
  }
  for (uint32_t k : {0u, 2u, 4u, 6u}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::conv2d_ch_cont_100b_size(k, 8, 4); }),
              "Unsupported kernel size");
  }
}

TEST(DepthwiseWeightSizes, ChannelContentAndDmaWords) {
  // 8-bit: 1, 2, 3, 7 words a channel; 4-bit: (n+1)/2, (3n+1)/2, (7n+1)/2.
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(3, 5, 8), 5u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(4, 5, 8), 10u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(5, 5, 8), 15u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(7, 5, 8), 35u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(3, 3, 4), 2u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(5, 3, 4), 5u);
  EXPECT_EQ(v2::dwc_ch_cont_100b_size(7, 3, 4), 11u);
  EXPECT_EQ(v2::dwc_4bit_ch_cont_100b_size(7, 3), 11u);

  EXPECT_EQ(v2::dwc_cnp_formatted_weight_32b_size(3, 1, 8), 3u);
  EXPECT_EQ(v2::dwc_cnp_formatted_weight_32b_size(7, 1, 8), 21u);
  EXPECT_EQ(v2::dwc_cnp_formatted_weight_32b_size(5, 2, 8), 18u);
  EXPECT_EQ(v2::dwc_cnp_formatted_weight_32b_size(7, 13, 8), 288u);  // 3 x 91 = 273: XL, 288
  // 4-bit: 2, 6, 14 words a channel, always rounded up to 16.
  EXPECT_EQ(v2::dwc_cnp_formatted_weight_32b_size(3, 3, 4), 16u);
  EXPECT_EQ(v2::dwc_cnp_formatted_4bit_weight_32b_size(5, 3), 32u);
  EXPECT_EQ(v2::dwc_cnp_formatted_4bit_weight_32b_size(7, 2), 32u);
  EXPECT_EQ(v2::dwc_cnp_formatted_4bit_weight_32b_size(7, 16), 224u);
}

TEST(DepthwiseWeightSizes, UnsupportedKernels) {
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_ch_cont_100b_size(1, 4, 8); }),
            "ch_cont_size: Unexpected kernel size");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_ch_cont_100b_size(4, 4, 4); }), "Invalid kernel size.");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_cnp_formatted_4bit_weight_32b_size(4, 4); }),
            "Invalid kernel size.");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::dwc_cnp_formatted_weight_32b_size(6, 4, 8); }),
            "ch_cont_size: Unexpected kernel size");
}

TEST(TnpBWeightSizes, ContainersAndImages) {
  // Filters rounded up to 8, then two words per started 24.
  const std::pair<uint32_t, uint32_t> containers[] = {{0, 0},  {1, 2},  {8, 2},  {24, 2},
                                                      {25, 4}, {48, 4}, {49, 6}, {2048, 172}};
  for (auto const& [filters, words] : containers) {
    EXPECT_EQ(v2::buffer_temp_conv_ch_cont_100b_size(filters), words) << filters;
  }
  // (fifo 2 + 1) x 3 input channels x 4 words for 30 filters.
  EXPECT_EQ(v2::buffer_temp_conv_tnp_formatted_weight_100b_size(2, 30, 3), 36u);
  // 6 rows x 4 words x 3 DMA words; 50 rows x 2 x 3 = 300: XL, 304.
  EXPECT_EQ(v2::tnp_b_buffer_temp_conv_formatted_weight_32b_size(30, 6), 72u);
  EXPECT_EQ(v2::tnp_b_buffer_temp_conv_formatted_weight_32b_size(24, 50), 304u);
  // Depthwise: (fifo + 1) words a channel; image 3 x (taps + 1) x channels.
  EXPECT_EQ(v2::depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(2, 5), 15u);
  EXPECT_EQ(v2::depthwise_buffer_temp_conv_formatted_weight_32b_size(3, 5), 60u);
  EXPECT_EQ(v2::depthwise_buffer_temp_conv_formatted_weight_32b_size(12, 7), 288u);  // 273: XL, 288
}

// --- per layer ---------------------------------------------------------------------------

TEST(WeightsOfLayer, ByLayerType) {
  struct Case {
    const char* name;
    LayerType type;
    t::Params params;
    uint32_t filters;
    uint32_t expected;
  } const cases[] = {
      // 3 input channels x conv2d content(3, 8 filters) = 3 x 6.
      {"conv2d", LayerType::Conv2D, t::conv2d_params(8), 8, 18},
      // 4-bit kernel 5: 3 x 8.
      {"conv2d 4-bit", LayerType::Conv2D, t::conv2d_params(8, {{"kernel_size", 5}, {"weights_bits", 4}}), 8, 24},
      {"conv2d transpose", LayerType::Conv2DTranspose, t::conv2d_transpose_params(8), 9, 36},
      // Depthwise: the channel count is the filter count: 5 x 1.
      {"depthwise", LayerType::DepthwiseConv2D, t::depthwise_conv2d_params(), 5, 5},
      {"depthwise transpose 7", LayerType::DepthwiseConv2DTranspose,
       t::depthwise_conv2d_transpose_params({{"kernel_size", 7}}), 2, 14},
      // (2 + 1) x 3 channels x 4 words for 30 filters.
      {"buffer temp conv", LayerType::BufferTempConv, t::buffer_temp_conv_params(30), 30, 36},
      // (2 + 1) x 5.
      {"depthwise buffer temp conv", LayerType::DepthwiseBufferTempConv, t::depthwise_buffer_temp_conv_params(), 5,
       15},
  };
  for (auto const& c : cases) {
    auto model = t::single_layer_model(c.type, c.params, 8, 8, 3);
    EXPECT_EQ(v2::get_weights_100b_size(*model->get_layer("layer"), c.filters), c.expected) << c.name;
  }
}

TEST(WeightsOfLayer, OtherTypesAreRefused) {
  auto model = t::single_layer_model(LayerType::Dense1D, t::dense1d_params(4));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v2::get_weights_100b_size(*model->get_layer("layer"), 4); }),
            "Unexpected layer type for CNP or TNP-B.");
}

// FNP memory image of a Dense1D layer, counted as its recorder lays it out.
TEST(FnpSramSize, FirstLayerCountsTheFlattenedInput) {
  // 28 x 28 x 1 8-bit input, 10 neurons of 8-bit weights. The recorder flattens it to
  // 1 x 1 x 784: a neuron is ceil(8 x 784 / 32) + 2 = 198 words, the layer 1980, padded for
  // the XL block to 1984. Counted on the unflattened shape (only C = 1 enters the Flat
  // neuron size) it would be 3 words a neuron, 30 in all.
  auto model = t::single_layer_model(LayerType::Dense1D, t::dense1d_params(10), 28, 28, 1);
  auto const& dense = *model->get_layer("layer");
  EXPECT_EQ(v2::get_fnp_sram_size(dense), 1984u);
  EXPECT_EQ(v2::get_fnp_sram_size(dense, true), 1984u);
  EXPECT_EQ(v2::get_fnp_sram_size(dense, false), 30u);
}

TEST(FnpSramSize, AfterAConvolutionCountsThePaddedLayout) {
  // Conv2D 5 x 2 x 3 (8-bit out) -> Dense1D of 2 neurons, 8-bit weights: ChannelRowPadded,
  // a neuron is Y x (ceil4(5) x 3 / 4) + 2 = 2 x 6 + 2 = 14 words, 28 in all. Flattened
  // (30 values) it would be ceil(240 / 32) + 2 = 10 a neuron.
  t::ModelBuilder b;
  b.input(5, 2, 4);
  b.add("conv", LayerType::Conv2D, t::conv2d_params(3));
  auto dense = b.add("dense", LayerType::Dense1D, t::dense1d_params(2));
  EXPECT_EQ(v2::get_fnp_sram_size(*dense), 28u);
  EXPECT_EQ(v2::get_fnp_sram_size(*dense, true), 20u);
}

TEST(FnpSramSize, AfterAConvolutionWithoutAPaddedLayoutCountsTheFlattenedInput) {
  // Conv2D 33 x 31 x 2 (8-bit out) -> Dense1D of 2 neurons, 8-bit weights. Neither padded
  // layout holds the input (ceil4(33) x 2 x 31 = 2232 and (66 + 2) x 31 = 2108 positions,
  // over 2048), so the rules take the layer only as the first of its sequence, which
  // reads it flat: 1 x 1 x 2046, a neuron ceil(8 x 2046 / 32) + 2 = 514 words, 1028 in
  // all, padded for the XL block to 1040.
  t::ModelBuilder b;
  b.input(33, 31, 4);
  b.add("conv", LayerType::Conv2D, t::conv2d_params(2));
  auto dense = b.add("dense", LayerType::Dense1D, t::dense1d_params(2));
  EXPECT_EQ(v2::get_fnp_supported_padding(*dense, false), v2::InputPadding::Undefined);
  EXPECT_EQ(v2::get_fnp_sram_size(*dense), 1040u);
}

TEST(FnpSramSize, MissingWeightsNameTheLayer) {
  // A layer never built has no variables at all.
  auto dense = t::make_layer(LayerType::Dense1D, t::dense1d_params(2), "fc");
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::get_fnp_sram_size(*dense); }),
            "Layer 'fc' has no variable 'weights'.");
}

}  // namespace
