// The weights each second-generation NP is told are the weights the host reads: the
// weight readers against images worked out by hand from the weight formats, then every
// format on a simulated bench_v2 chip with weights that differ from position to
// position, mapped with hw_only and read back by the whole told-layer check; and the
// check reporting a weight the host reads otherwise than the chip is told it, and a
// weight block of another target or size, or none, or with bits where no weight lies.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>
#include <velmo/map_constraints.h>
#include <velmo/sim/presets.h>

#include "e2e/told_v2_rows.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v2.h"
#include "support/told_v2_weights.h"

using namespace velmo;
using velmo::testing::v2::FnpInput;
using velmo::testing::v2::FnpLayout;
using velmo::testing::v2::ReadWeights;

namespace {

// An image of `size` words, zero but for the given words.
std::vector<uint32_t> image(size_t size, std::vector<std::pair<size_t, uint32_t>> const& words) {
  std::vector<uint32_t> out(size, 0);
  for (auto const& [at, value] : words) out[at] = value;
  return out;
}

// The values zero but for the given ones.
std::vector<int32_t> values(size_t size, std::vector<std::pair<size_t, int32_t>> const& set) {
  std::vector<int32_t> out(size, 0);
  for (auto const& [at, value] : set) out[at] = value;
  return out;
}

// Index of [a][b][c][d] in extents (.., B, C, D).
size_t at4(size_t a, size_t b, size_t c, size_t d, size_t B, size_t C, size_t D) { return ((a * B + b) * C + c) * D + d; }

}  // namespace

// --- the readers against images worked out by hand ------------------------------------

TEST(V2ToldWeights, ReadersReadStandardConvolutionImages) {
  using velmo::testing::v2::read_conv_cnp_weights;
  // 8 bits, kernel 3, one channel, 2 filters: one group of 8 (6 weight words, 18 DMA
  // words); kernel row y at byte 24y, filter f's taps at 3f + x of it. Weights
  // 0x10 + 3y + x (filter 0), 0x20 + 3y + x (filter 1) but filter 1's (2, 2) = -1:
  //   bytes 0-5 10 11 12 20 21 22: word 0 = 0x20121110, word 1 = 0x00002221;
  //   bytes 24-29 13 14 15 23 24 25: words 6, 7 = 0x23151413, 0x00002524;
  //   bytes 48-53 16 17 18 26 27 FF: words 12, 13 = 0x26181716, 0x0000FF27.
  std::vector<int32_t> expected;
  for (int f : {0x10, 0x20})
    for (int t = 0; t < 9; ++t) expected.push_back(f + t);
  expected.back() = -1;
  EXPECT_EQ(read_conv_cnp_weights(image(18, {{0, 0x20121110}, {1, 0x00002221}, {6, 0x23151413}, {7, 0x00002524},
                                             {12, 0x26181716}, {13, 0x0000FF27}}),
                                  3, 8, 1, 2)
                .values,
            expected);
  // 8 bits, kernel 1, 25 filters: groups of 24 filters, 2 weight words (6 DMA words)
  // each; filter 24 is byte 0 of the second group (word 6), filter 23 byte 23 (word 5).
  auto k1 = read_conv_cnp_weights(image(12, {{5, 0x7F000000}, {6, 0x000000F0}}), 1, 8, 1, 25);
  EXPECT_EQ(k1.values, values(25, {{23, 127}, {24, -16}}));
  // 8 bits, kernel 4, one filter: rows 36 bytes apart, tap (3, 3) at byte 111 (word 27,
  // byte 3); 12 weight words.
  EXPECT_EQ(read_conv_cnp_weights(image(36, {{27, 0x09000000}}), 4, 8, 1, 1).values, values(16, {{15, 9}}));
  // 8 bits, kernel 5, 2 channels of 2 filters: a filter takes 6 bytes of a 48-byte row;
  // a channel 20 weight words (60 DMA words). Channel 0 filter 0 (0, 0) = -2 at byte 0;
  // filter 1 (4, 4) = 0x44 at 192 + 6 + 4 = 202 (word 50, byte 2); channel 1 filter 0
  // (1, 0) = 0x7F at byte 240 + 1 (word 60, byte 1).
  auto k5 = read_conv_cnp_weights(image(120, {{0, 0xFE}, {50, 0x00440000}, {60, 0x7F00}}), 5, 8, 2, 2);
  EXPECT_EQ(k5.values, values(100, {{at4(0, 0, 0, 0, 2, 5, 5), -2}, {at4(1, 0, 4, 4, 2, 5, 5), 0x44},
                                    {at4(0, 1, 0, 1, 2, 5, 5), 0x7F}}));
  EXPECT_TRUE(k5.stray_words.empty());
  // 8 bits, kernel 7 (four-word form), one filter: a row is one 16-byte weight word,
  // 128 bytes apart; taps 0-5 bytes 0-5, tap 6's bits 0-1 in byte 6 and bits 2-7 in byte
  // 8. Row 0 taps 1-6 = 1, 2, 3, 4, 5, -1: words 0-2 = 0x03020100, 0x00030504,
  // 0x0000003F; row 6 tap 6 = -128: byte 774 = 0 and byte 776 = 0x20 (word 194).
  auto k7 = read_conv_cnp_weights(image(224, {{0, 0x03020100}, {1, 0x00030504}, {2, 0x3F}, {194, 0x20}}), 7, 8, 1, 1);
  EXPECT_EQ(k7.values, values(49, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, -1}, {48, -128}}));
  // A bit in byte 7 of a kernel-7 weight word, which no tap takes, is stray.
  EXPECT_EQ(read_conv_cnp_weights(image(224, {{1, 0x01000000}}), 7, 8, 1, 1).stray_words, std::vector<size_t>{1});

  // 4 bits, kernel 1, 13 filters: 12 codes fill a 48-bit half; filter 0 = 1 (word 0),
  // filter 11 = -1 at bits 44-47 (word 1 bits 12-15), filter 12 = 6 starts the second
  // half (word 2).
  EXPECT_EQ(read_conv_cnp_weights(image(4, {{0, 0x1}, {1, 0xF000}, {2, 0x6}}), 1, 4, 1, 13).values,
            values(13, {{0, 1}, {11, -1}, {12, 6}}));
  // 4 bits, kernel 3, 9 filters: a group of 8 slots in 6 halves (kernel row y of slots
  // 0-3 in half 2y, 4-7 in 2y + 1, 12 bits a slot), filter 8 in the second group from
  // half 6. Filter 0 row 0 = 1, 2, 3: half 0 = 0x321; filter 5 (1, 2) = -1: half 3 bits
  // 20-23 (word 6 = 0x00F00000); filter 8 (2, 0) = -8: half 10 bit 0 (word 20 = 8).
  EXPECT_EQ(read_conv_cnp_weights(image(24, {{0, 0x321}, {6, 0x00F00000}, {20, 0x8}}), 3, 4, 1, 9).values,
            values(81, {{0, 1}, {1, 2}, {2, 3}, {5 * 9 + 5, -1}, {8 * 9 + 6, -8}}));
  // 4 bits, kernel 5, 3 filters: 50-bit halves, slot s of row y from bit 160y + 20s.
  // Filter 2 (2, 0) = -5 (1011) at stream bit 48: bits 0-1 end half 0 (word 1 bits
  // 16-17), bits 2-3 start half 1 (word 2 bits 0-1 = 10).
  EXPECT_EQ(read_conv_cnp_weights(image(32, {{1, 0x00030000}, {2, 0x2}}), 5, 4, 1, 3).values,
            values(75, {{2 * 25 + 2, -5}}));
  // 4 bits, kernel 7, 4 filters: each row of a group in 3 weight words of 3, 3 and 2
  // slots. Filter 3 (0, 0) = 5 starts half 2 (word 4); filter 2 (6, 0) = 7 at bit
  // 56 + 24 = 80 of the stream: half 1 bit 30 (word 2 bits 30-31 = 11, word 3 bit 0 = 1);
  // filter 1 (0, 1) = -2 at half 6 bit 28 (word 12 = 0xE0000000).
  EXPECT_EQ(read_conv_cnp_weights(image(84, {{4, 0x5}, {2, 0xC0000000}, {3, 0x1}, {12, 0xE0000000}}), 7, 4, 1, 4)
                .values,
            values(196, {{3 * 49, 5}, {2 * 49 + 6, 7}, {49 + 7, -2}}));
}

TEST(V2ToldWeights, ReadersReadDepthwiseImages) {
  using velmo::testing::v2::read_depthwise_cnp_weights;
  // 8 bits, kernel 3: taps row by row in bytes 0-8 of a 12-byte block: (2, 1) = 0x15 at
  // byte 5 (word 1, byte 1); byte 9, which no tap takes, set in the second image.
  EXPECT_EQ(read_depthwise_cnp_weights(image(3, {{1, 0x1500}}), 3, 8, 1).values, values(9, {{5, 0x15}}));
  EXPECT_EQ(read_depthwise_cnp_weights(image(3, {{2, 0x100}}), 3, 8, 1).stray_words, std::vector<size_t>{2});
  // Kernel 4: rows of 4 taps and 2 pad bytes: (0, 3) at byte 18 (word 4, byte 2).
  EXPECT_EQ(read_depthwise_cnp_weights(image(6, {{4, 0x00420000}}), 4, 8, 1).values, values(16, {{12, 0x42}}));
  // Kernel 5, 2 channels: 30-byte blocks of rows of 5 taps and a pad byte; channel 0
  // (0, 1) = 6 at byte 6 (word 1, byte 2), channel 1 (0, 0) = 5 at byte 30 (word 7,
  // byte 2).
  EXPECT_EQ(read_depthwise_cnp_weights(image(18, {{1, 0x00060000}, {7, 0x00050000}}), 5, 8, 2).values,
            values(50, {{5, 6}, {25, 5}}));
  // Kernel 7: a 12-byte row, taps 0-3, two zero bytes, taps 4-6, three zero bytes:
  // (4, 1) = 0x31 at byte 18 (word 4, byte 2); (6, 6) = -1 at byte 80 (word 20).
  EXPECT_EQ(read_depthwise_cnp_weights(image(21, {{4, 0x00310000}, {20, 0xFF}}), 7, 8, 1).values,
            values(49, {{7 + 4, 0x31}, {48, -1}}));
  // 4 bits, kernel 5, 2 channels: rows 0-1 in the first 50-bit half, 2-3 in the
  // second, 4 in the third; channel 1 from half 3. Channel 0 (4, 1) = -3 at bit 36
  // (word 1 bits 4-7 = D), (0, 4) = 7 at half 2 (word 4); channel 1 (0, 0) = 1 (word 6).
  EXPECT_EQ(read_depthwise_cnp_weights(image(12, {{1, 0xD0}, {4, 0x7}, {6, 0x1}}), 5, 4, 2).values,
            values(50, {{9, -3}, {20, 7}, {25, 1}}));
  // 4 bits, kernel 3, 3 channels: a half each, rows at bits 0, 12, 24: channel 2 (2, 2)
  // = -8 at bits 32-35 of half 2 (word 5 = 8).
  EXPECT_EQ(read_depthwise_cnp_weights(image(6, {{5, 0x8}}), 3, 4, 3).values, values(27, {{26, -8}}));
}

TEST(V2ToldWeights, ReadersReadTnpBImages) {
  // BufferTempConv, FIFO 2 over 4 rows (2 a block), 30 filters: containers of 4 weight
  // words (12 DMA words), row i 2 + j in container 2j + i: rows 0, 2, 1, 3. Row 1
  // filter 29 = -7 in container 2 byte 29 (word 31, byte 1); row 2 filter 0 = 3 in
  // container 1 (word 12).
  EXPECT_EQ(velmo::testing::v2::read_buffer_temp_conv_weights(image(48, {{31, 0xF900}, {12, 0x3}}), 2, 4, 30).values,
            values(120, {{30 + 29, -7}, {60, 3}}));
  // DepthwiseBufferTempConv, 5 channels of 3 taps (60 words): channel c tap t at byte
  // 12c + t. Channel 2 tap 1 = -1 (word 6, byte 1); channel 4 tap 2 = 9 (word 12, byte
  // 2); a bit at byte 15 (channel 1's word past its taps) is stray.
  auto read = velmo::testing::v2::read_depthwise_buffer_temp_conv_weights(
      image(60, {{6, 0xFF00}, {12, 0x00090000}, {3, 0x01000000}}), 3, 5);
  EXPECT_EQ(read.values, values(15, {{7, -1}, {14, 9}}));
  EXPECT_EQ(read.stray_words, std::vector<size_t>{3});
}

TEST(V2ToldWeights, ReadersReadFnpNeuronBlocks) {
  using velmo::testing::v2::fnp_neuron_words;
  using velmo::testing::v2::read_fnp_weights;
  // Flat, 8-bit weights, 5 inputs: neuron blocks of 2 header words and 2 weight words;
  // neuron 0 input 0 = 1 (word 2), neuron 1 input 4 = -2 (word 7, byte 0). The header
  // words (0x11223344 in word 0) are no weights and not stray.
  const FnpInput flat{1, 1, 5, 8};
  EXPECT_EQ(fnp_neuron_words(flat, FnpLayout::Flat, 8), 4u);
  auto read = read_fnp_weights(image(8, {{0, 0x11223344}, {2, 0x1}, {7, 0xFE}}), flat, FnpLayout::Flat, 8, 2);
  EXPECT_EQ(read.values, values(10, {{0, 1}, {9, -2}}));
  EXPECT_TRUE(read.stray_words.empty());
  // Row-padded, 4-bit inputs 3 wide, 2 high, 2 channels, 4-bit weights: each channel's
  // run of 3 values gets g = 1 padding value, a row l = 8 values and e = 0: 32 bits a
  // row, a neuron 2 + 2 words. Input (x, y, c) is slot 8y + 4c + x, index c + 2 (y + 2x):
  // (2, 1, 1) = -1 in slot 14 (word 3 bits 24-27), index 11; (0, 0, 1) = 3 in slot 4
  // (word 2 bits 16-19), index 1. A bit in slot 3 (the padding of channel 0's run of row
  // 0) is stray.
  const FnpInput rows{3, 2, 2, 4};
  EXPECT_EQ(fnp_neuron_words(rows, FnpLayout::RowPadded, 4), 4u);
  read = read_fnp_weights(image(4, {{3, 0x0F000000}, {2, 0x00031000}}), rows, FnpLayout::RowPadded, 4, 1);
  EXPECT_EQ(read.values, values(12, {{11, -1}, {1, 3}}));
  EXPECT_EQ(read.stray_words, std::vector<size_t>{2});
  // Channel-row-padded, 8-bit inputs 3 wide, 1 high, 2 channels: each channel's row 4
  // bytes; (2, 0, 1) at byte 6 of the weights (word 3, byte 2), index 1 + 2 x 2 = 5.
  const FnpInput padded{3, 1, 2, 8};
  EXPECT_EQ(fnp_neuron_words(padded, FnpLayout::ChannelRowPadded, 8), 4u);
  EXPECT_EQ(read_fnp_weights(image(4, {{3, 0x00650000}}), padded, FnpLayout::ChannelRowPadded, 8, 1).values,
            values(6, {{5, 0x65}}));
}

// --- every format on the chip ---------------------------------------------------------

using test::mapped;

// Every row's layer, mapped, is told the weights the host reads, and (through the whole
// check) the output stage and input shifts it computes with.
TEST(V2ToldWeights, EveryFormatIsToldTheWeightsAndValuesTheHostComputesWith) {
  test::SimChip chip(sim::presets::bench_v2());
  for (auto const& row : test::told_rows()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Model> model;
    ASSERT_NO_THROW(model = mapped(chip, row));
    auto const& mapping = model->get_layer("layer")->mapping();
    EXPECT_GE(mapping && mapping->components ? mapping->components->size() : 0, row.min_nps);
    const auto differences = velmo::testing::v2::told_differences(*model);
    EXPECT_TRUE(differences.empty()) << test::joined(differences);
  }
}

namespace {

// A weight of a row's layer that the host is made to read otherwise after the map.
struct Changed {
  std::string row;
  std::string layer;
  std::vector<uint32_t> coordinates;  // of the weights tensor
  size_t filter_axis;                 // the coordinate that picks the NPs holding the weight
  std::string weight;                 // how the check names it
};

}  // namespace

// One weight changed on the host after the map: every NP told that weight is reported,
// with the value it is told and the one the host reads, and nothing else.
TEST(V2ToldWeights, AWeightTheHostReadsOtherwiseIsReported) {
  const std::vector<Changed> cases = {
      {"Conv2D 8-bit kernel 3", "layer", {2, 1, 5, 9}, 3, "weight (filter 9, channel 5, row 1, column 2)"},
      {"Conv2D 4-bit kernel 5", "layer", {4, 3, 7, 8}, 3, "weight (filter 8, channel 7, row 3, column 4)"},
      {"DepthwiseConv2D 4-bit kernel 7", "layer", {6, 5, 0, 3}, 3, "weight (channel 3, row 5, column 6)"},
      {"DepthwiseConv2D split over channel groups", "layer", {0, 2, 0, 40}, 3, "weight (channel 40, row 2, column 0)"},
      {"Conv2DTranspose split over filters and width", "layer", {1, 0, 6, 12}, 3,
       "weight (filter 12, channel 6, row 0, column 1)"},
      {"DepthwiseConv2DTranspose kernel 4", "layer", {3, 3, 0, 7}, 3, "weight (channel 7, row 3, column 3)"},
      {"BufferTempConv fifo 3", "layer", {0, 0, 17, 29}, 3, "weight (row 17, filter 29)"},
      {"DepthwiseBufferTempConv input channels 5", "layer", {0, 0, 1, 4}, 3, "weight (channel 4, tap 1)"},
      {"BufferTempConv behind a Concatenate", "layer", {0, 0, 3, 6}, 3, "weight (row 3, filter 6)"},
      {"Dense1D rows padded, 4-bit inputs", "layer", {37, 9}, 1, "weight (neuron 9, input 37)"},
      {"Dense1D then Dense1D", "second", {9, 5}, 1, "weight (neuron 5, input 9)"},
  };
  test::SimChip chip(sim::presets::bench_v2());
  const auto all = test::told_rows();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.row);
    auto model = mapped(chip, test::told_row(all, c.row));
    auto layer = model->get_layer(c.layer);
    auto weights = layer->variables()->get("weights");
    const int told = weights->at<int8_t>(c.coordinates);
    const bool narrow = layer->params()->get("weights_bits") == 4;
    const int read = told == (narrow ? 7 : 127) ? told - 1 : told + 1;
    weights->set<int8_t>(c.coordinates, static_cast<int8_t>(read));
    std::vector<std::string> expected;
    const uint32_t filter = c.coordinates[c.filter_axis];
    for (auto const& component : *layer->mapping()->components) {
      auto const& np = *component.np_details;
      const bool holds = layer->params()->layer_type() == LayerType::Dense1D ||
                         (np.start_neuron <= filter && filter < np.start_neuron + np.filters);
      if (!holds) continue;
      expected.push_back("layer '" + c.layer + "' (" + layer_type_name(layer->params()->layer_type()) + "): " +
                         c.weight + " of NP (" + std::to_string(component.ident.col) + ", " +
                         std::to_string(component.ident.row) + ", " + std::to_string(component.ident.id) +
                         "): chip " + std::to_string(told) + ", host " + std::to_string(read) +
                         " (1 weight of the NP differs)");
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(velmo::testing::v2::told_differences(*model), expected);
  }
}

// The weight blocks themselves, against records put together by hand for a mapped
// Conv2D (8 x 8 x 8 input, 8 filters, kernel 3, 8-bit weights, all 0, on one NP): its
// 144 words (8 channels of 6 weight words in three DMA words) go to the 96-bit target,
// and its NP is told filters 0 to 7 (word 26 {25-16} = 8).
TEST(V2ToldWeights, ABlockOfAnotherTargetOrSizeOrNoneIsReported) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8));
  auto model = b.release();
  model->map(chip.device(), true);
  auto const& layer = *model->get_layer("c");
  auto weights = layer.variables()->get("weights");
  for (size_t i = 0; i < weights->size(); ++i) weights->set_index<int8_t>(i, 0);
  auto const& components = *layer_mapping(layer)->components;
  ASSERT_EQ(components.size(), 1u);
  const hw::Ident np = components.front().ident;
  const std::string told = "layer 'c' (Conv2D): ";
  const std::string np_text = velmo::testing::v2::np_text(np);
  auto registers = [&](uint32_t filters) {
    velmo::testing::Block block;
    block.np = np;
    block.target = dma::Target::NpRegisters;
    block.payload = image(64, {{26, filters << 16}});
    return block;
  };
  velmo::testing::Block weight_block;
  weight_block.np = np;
  weight_block.target = dma::Target::NpWeights;
  weight_block.payload = image(10, {});
  auto differences = [&](std::vector<velmo::testing::Block> blocks) {
    std::vector<std::string> out;
    velmo::testing::v2::weight_differences({&layer, std::move(blocks), &layer}, &out);
    return out;
  };
  // 10 words to the 4-word target (0) where 144 go to the 96-bit one (1).
  EXPECT_EQ(differences({registers(8), weight_block}),
            (std::vector<std::string>{told + "weights target of " + np_text + ": chip 0, host 1",
                                      told + "weight words of " + np_text + ": chip 10, host 144"}));
  // 144 words to the right target: nothing to report.
  weight_block.target = dma::Target::NpWeights96;
  weight_block.payload = image(144, {});
  EXPECT_EQ(differences({registers(8), weight_block}), std::vector<std::string>{});
  // Filter 0's taps (0, 0) and (0, 1) told 1 and 2 (bytes 0 and 1), and a word past the
  // 144 with a bit set.
  weight_block.payload = image(145, {{0, 0x0201}, {144, 0x4}});
  EXPECT_EQ(differences({registers(8), weight_block}),
            (std::vector<std::string>{
                told + "weight words of " + np_text + ": chip 145, host 144",
                told + "weight (filter 0, channel 0, row 0, column 0) of " + np_text +
                    ": chip 1, host 0 (2 weights of the NP differ)",
                told + "weights of " + np_text + ": bits set where no weight lies, first in word 144"}));
  weight_block.payload = image(144, {});
  // No weight block at all.
  EXPECT_EQ(differences({registers(8)}), (std::vector<std::string>{told + "weights of " + np_text + ": chip none"}));
  // An NP told 16 filters of a layer of 8.
  EXPECT_EQ(differences({registers(16), weight_block}),
            (std::vector<std::string>{told + "weights of " + np_text + ": filters 0 to 15, the layer has 8"}));
}
