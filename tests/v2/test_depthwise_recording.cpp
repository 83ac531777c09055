// Recording of DepthwiseConv2D layers on CNPs: register images (channel-group mode, input
// container words) and the per-NP tracks.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/test_devices.h"
#include "v2/format_values.h"
#include "v2/np_recording_fixtures.h"
#include "v2/program/depthwise_recording.h"
#include "v2/program/recorders.h"

namespace {

using namespace velmo;
using namespace velmo::test::v2;
using T = dma::Target;

// A DepthwiseConv2D (kernel 3, stride 1, Same, ReLU, 8-bit weights) on a w x h x c input
// of 8 bits.
struct DwLayer {
  DwLayer(uint32_t w, uint32_t h, uint32_t c, test::Params const& overrides = {})
      : model(test::single_layer_model(LayerType::DepthwiseConv2D, test::depthwise_conv2d_params(overrides), w, h,
                                       c)),
        layer(model->get_layer("layer")) {}
  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
};

std::map<hw::Ident, std::vector<uint32_t>> images(Layer const& layer, bool registers_only = false,
                                                  std::vector<hw::Ident> const& excluded = {}) {
  return v2::format_dwconv2d_np_registers(layer, nullptr, false, false, excluded, registers_only, false);
}

const hw::Ident kNp0{2, 3, 0, 0}, kNp1{3, 3, 0, 0};

// Two NPs of 8 channels each over the whole 8 x 8 input of 16 channels.
std::shared_ptr<LayerMapping> two_groups(DwLayer& f) {
  return map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 8, space(0, 0, 8, 8, 8)),
                             np_component(hw::Type::CNP2, kNp1, 8, 8, space(0, 0, 8, 8, 8))});
}

TEST(DepthwiseRecording, FullImageOfAnNpWithAllChannels) {
  DwLayer f(8, 8, 16);
  map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 16, space(0, 0, 8, 8, 16))});
  // Kernel 3, stride 1, Same: padding 1 all round; one NP over the whole input: input
  // 8 x 8, no overlap, 8 x 8 outputs from (0, 0); container 8 wide.
  const auto expected = words(64, {
      {1, 0x00400020},   // {7-4} 2, {22} single buffer
      {2, 8},            // default
      // {1-0} 3 8-bit input, {2} depthwise, {5-4} 3 and {7} 8-bit weights, {13-12} 3
      // 8-bit output, {15} ReLU, {23-16} 1 NP, {31-24} pass index 1.
      {3, 0x0101B0B7},
      // {31} set; input words: row bytes ceil(8 x 8 / 8) = 8, x 16 channels / 4 = 32 per
      // row, x 8 rows = 256.
      {4, 0x80000100},
      {5, 0x00130100},
      {6, 0x08040000},
      {8, 0x00080008},   // input height 8, width 8, overlaps 0
      {10, 0x00080008},  // overlapped height 8, width 8
      // {7-0} container 8; {29-12} weight words of 16 channels, kernel 3: 16.
      {11, 0x00010008},
      {12, 0x52000000},
      {13, 0x10},
      {20, 0x30000000},  // kernel 3, stride 1, not transposed
      {25, 0x00080008},  // 8 output rows and columns
      {26, 0x00100000},  // first filter 0, 16 filters
      {27, 0x11},        // no pooling: size 1, stride 1
      // Plane bytes 4 x ceil(8 x 8 / 32) x 8 rows = 64 in {31-16}; words per row 2.
      {28, 0x00400002},
      {29, 0x00010000},  // {23-16} 1
      {37, 0xFF000000},
      {44, 0xFF080008},  // routing defaults: {3}, {19}, {31-24} 0xFF
      {45, 0x02000101},  // to column 1, output pass index 2
      {46, 0x00000101},  // from column 1
      {47, 0x00000201},  // columns 1 (endpoint) to 2 (the NP)
      {52, 0x80},        // no merge information
      {56, 0x00800000},
      {57, 64},
  });
  auto result = images(*f.layer);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.at(kNp0), expected);
}

TEST(DepthwiseRecording, ChannelGroups) {
  DwLayer f(8, 8, 16);
  auto m = two_groups(f);
  m->output_channel_offset = std::make_unique<uint32_t>(16);
  auto result = images(*f.layer);
  ASSERT_EQ(result.size(), 2u);
  for (auto const& [np, first] : {std::pair{kNp0, 0u}, std::pair{kNp1, 8u}}) {
    auto const& r = result.at(np);
    // Bits 2 and 10 on top of the common fields ({1-0}, {5-4}, {7}, {13-12}, {15},
    // 2 NPs, pass index 1).
    EXPECT_EQ(r[3], 0x0102B4B7u);
    // The raw first channel and 8 channels; the first filter of word 26 has the offset.
    EXPECT_EQ(r[22], first | 8u << 16);
    EXPECT_EQ(r[26], (first + 16) | 8u << 16);
    // 8 rows x (8 row bytes x 8 channels / 4) = 128 input words.
    EXPECT_EQ(r[4], 0x80000080u);
    // 8 channels of kernel 3: 8 weight words.
    EXPECT_EQ(r[11], 0x00008008u);
    EXPECT_EQ(r[21], 0u);  // not written for a depthwise layer
    EXPECT_EQ(r[28], 0x00400002u);
    EXPECT_EQ(r[29], 0x00010000u);
  }
}

TEST(DepthwiseRecording, PlaneBytes) {
  {
    // 64 wide: 16 words per row; 256 rows: a plane of 4 x 16 x 256 = 16384 bytes.
    DwLayer f(64, 256, 1);
    map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 1, space(0, 0, 64, 256, 1))});
    EXPECT_EQ(images(*f.layer).at(kNp0)[28], 16384u << 16 | 16u);
  }
  {
    // 1024 rows (stride 2 keeps the output within its fields): 65536 bytes.
    DwLayer f(64, 1024, 1, {{"kernel_stride", 2}});
    map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 1, space(0, 0, 64, 1024, 1))});
    EXPECT_EQ(message_of<std::runtime_error>([&] { images(*f.layer); }),
              "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
  }
  {
    // The input words fail first: 64 channels of 64 x 64 8-bit values take
    // 64 x (64 x 64 / 4) = 65536 words.
    DwLayer f(64, 64, 64);
    map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 64, space(0, 0, 64, 64, 64))});
    EXPECT_EQ(message_of<std::runtime_error>([&] { images(*f.layer); }),
              "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
  }
}

// Input shifts 1..16, output scales 1..16, weights of channel c all c + 1; merge shifts
// a 2, b 3, o 0 on channels 0-7 (byte 0xB1) and a 3, b 1, o -7 on 8-15 (byte 0x42).
void fill_variables(DwLayer& f, LayerMapping& m) {
  std::vector<int> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[size_t(i)] = i + 1;
  auto vars = f.layer->variables();
  vars->set("input_shift", u8(ramp));
  vars->set("output_scales", u8(ramp));
  vars->set("weights", weights4(3, 3, 1, 16, [](uint32_t, uint32_t, uint32_t, uint32_t c) { return int(c + 1); }));
  m.merge_info = std::make_unique<MergeLayerMapInfo>();
  m.merge_info->is_add = true;
  m.merge_info->link_id = 6;
  m.merge_info->a_shift = u8({2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3});
  m.merge_info->b_shift = u8({3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1});
  m.merge_info->output_shift = s8({0, 0, 0, 0, 0, 0, 0, 0, -7, -7, -7, -7, -7, -7, -7, -7});
  m.skipdma_loads = {skipdma_engine(hw::Type::SKIP_DMA_LOAD, 4, 0)};
  m.skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
}

TEST(DepthwiseRecording, TracksOfEachNp) {
  DwLayer f(8, 8, 16, {{"activation", 2}});  // a lookup-table activation
  auto m = two_groups(f);
  fill_variables(f, *m);
  auto device = test::v2_device();
  auto record = v2::record_program_dwconv2d_layer(*device, *f.layer, nullptr, false, false, {}, false, false);

  const hw::Ident load{4, 0, 0, 0};
  const std::vector<std::pair<hw::Ident, T>> order = {
      {kNp0, T::NpRegisters}, {kNp0, T::NpWeights96}, {kNp0, T::NpInputShift}, {kNp0, T::NpVariables},
      {kNp0, T::NpLut},       {kNp0, T::NpMergeShift}, {kNp1, T::NpRegisters}, {kNp1, T::NpWeights96},
      {kNp1, T::NpInputShift}, {kNp1, T::NpVariables}, {kNp1, T::NpLut},       {kNp1, T::NpMergeShift},
      // The merge's skip-DMA load: 0x0003, 0x0028, 0x1001, 0x1004, 0x102B.
      {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters},
      {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters},
  };
  EXPECT_EQ(track_order(*record), order);

  // Each NP gets the input shifts and merge shifts of its own channels.
  EXPECT_EQ(payload_of(*record, kNp0, T::NpInputShift), (std::vector<uint32_t>{0x04030201, 0x08070605}));
  EXPECT_EQ(payload_of(*record, kNp1, T::NpInputShift), (std::vector<uint32_t>{0x0C0B0A09, 0x100F0E0D}));
  EXPECT_EQ(payload_of(*record, kNp0, T::NpMergeShift), (std::vector<uint32_t>{0xB1B1B1B1, 0xB1B1B1B1}));
  EXPECT_EQ(payload_of(*record, kNp1, T::NpMergeShift), (std::vector<uint32_t>{0x42424242, 0x42424242}));
  // Channels 8-15 of kernel 3: 12 bytes each, the 9 taps (value 9 + i) then 3 zero bytes.
  std::vector<uint32_t> weights(24, 0u);
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t v = 9 + i;
    weights[3 * i] = weights[3 * i + 1] = v * 0x01010101u;
    weights[3 * i + 2] = v;
  }
  EXPECT_EQ(payload_of(*record, kNp1, T::NpWeights96), weights);
  // Filters 8-15: word 2i the output scale 9 + i, word 2i + 1 zero.
  std::vector<uint32_t> variables(16, 0u);
  for (uint32_t i = 0; i < 8; ++i) variables[2 * i] = 9 + i;
  EXPECT_EQ(payload_of(*record, kNp1, T::NpVariables), variables);
  EXPECT_EQ(payload_of(*record, kNp1, T::NpLut).size(), 1024u);
}

TEST(DepthwiseRecording, RegistersOnlyAndExcludedNps) {
  DwLayer f(8, 8, 16);
  auto m = two_groups(f);
  auto device = test::v2_device();
  // Registers only: one track per NP, nothing else, even without a merge's skip DMA.
  auto record = v2::record_program_dwconv2d_layer(*device, *f.layer, nullptr, false, false, {}, true, false);
  const std::vector<std::pair<hw::Ident, T>> registers = {{kNp0, T::NpRegisters}, {kNp1, T::NpRegisters}};
  EXPECT_EQ(track_order(*record), registers);
  // The skip-DMA words keep their defaults (word 52 without bit 7) and word 3 starts
  // from 0xFE000000.
  const auto image = payload_of(*record, kNp0, T::NpRegisters);
  EXPECT_EQ(image[52], 0u);
  EXPECT_EQ(image[3] & 0xFF000000u, 0xFE000000u);

  // An excluded NP gets nothing; the other still counts both NPs.
  record = v2::record_program_dwconv2d_layer(*device, *f.layer, nullptr, false, false, {kNp0}, false, false);
  const std::vector<std::pair<hw::Ident, T>> one = {
      {kNp1, T::NpRegisters}, {kNp1, T::NpWeights96}, {kNp1, T::NpInputShift}, {kNp1, T::NpVariables}};
  EXPECT_EQ(track_order(*record), one);
  EXPECT_EQ((payload_of(*record, kNp1, T::NpRegisters)[3] >> 16) & 0xFF, 2u);
}

TEST(DepthwiseRecording, WeightTargetAndLayerType) {
  auto device = test::v2_device();
  {
    // 4-bit weights go to the four-word form.
    DwLayer f(8, 8, 16, {{"weights_bits", 4}});
    map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 16, space(0, 0, 8, 8, 16))});
    auto record = v2::record_program_dwconv2d_layer(*device, *f.layer, nullptr, false, false, {}, false, false);
    EXPECT_EQ(track_order(*record)[1].second, T::NpWeights);
  }
  {
    auto model = test::conv2d_model(8, 8, 3, test::conv2d_params(4));
    auto conv = model->get_layer("conv");
    map_layer(conv, {np_component(hw::Type::CNP2, kNp0, 0, 4, space(0, 0, 8, 8, 3))});
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                v2::record_program_dwconv2d_layer(*device, *conv, nullptr, false, false, {}, false, false);
              }),
              "Invalid layer type for CNP recording.");
  }
}

}  // namespace
