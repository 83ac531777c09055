// Recording of Conv2DTranspose and DepthwiseConv2DTranspose layers on CNPs.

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
#include "v2/program/recorders.h"
#include "v2/program/transposed_recording.h"

namespace {

using namespace velmo;
using namespace velmo::test::v2;
using T = dma::Target;

const hw::Ident kNp0{2, 3, 0, 0}, kNp1{3, 3, 0, 0};

// A transposed layer (kernel 3, stride 2, ReLU, 8-bit weights) on a 4 x 4 x 8 input of
// 8 bits: Conv2DTranspose with 16 filters or DepthwiseConv2DTranspose.
struct TransposedLayer {
  explicit TransposedLayer(bool depthwise, test::Params const& overrides = {})
      : model(depthwise ? test::single_layer_model(LayerType::DepthwiseConv2DTranspose,
                                                   test::depthwise_conv2d_transpose_params(overrides), 4, 4, 8)
                        : test::single_layer_model(LayerType::Conv2DTranspose,
                                                   test::conv2d_transpose_params(16, overrides), 4, 4, 8)),
        layer(model->get_layer("layer")),
        depthwise(depthwise) {}

  std::map<hw::Ident, std::vector<uint32_t>> images(bool registers_only = false) const {
    return depthwise ? v2::format_transposed_dwconv2d_np_registers(*layer, nullptr, false, false, {}, registers_only,
                                                                   false)
                     : v2::format_transposed_conv2d_np_registers(*layer, nullptr, false, false, {}, registers_only,
                                                                 false);
  }
  std::unique_ptr<program::Record> record(bool registers_only = false) const {
    auto device = test::v2_device();
    return depthwise ? v2::record_program_transposed_dwconv2d_layer(*device, *layer, nullptr, false, false, {},
                                                                    registers_only, false)
                     : v2::record_program_transposed_conv2d_layer(*device, *layer, nullptr, false, false, {},
                                                                  registers_only, false);
  }

  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
  bool depthwise;
};

TEST(TransposedRecording, FullImageOfATransposedConv2d) {
  TransposedLayer f(false);
  map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 16, space(0, 0, 4, 4, 8))});
  // The transposed split of a whole 4 x 4 share: input 4 x 4 from (0, 0), no overlap,
  // output 8 x 8 from (0, 0), container 2 x 4 = 8 columns.
  const auto expected = words(64, {
      {1, 0x00400020},  // {7-4} 2, {22} single buffer
      {2, 8},
      // {1-0} 3, {5-4} 3 and {7} for 8-bit weights, {13-12} 3, {15} ReLU, 1 NP, pass 1.
      {3, 0x0101B0B3},
      // {31}; row bytes ceil(8 x 4 / 8) = 4, x 8 channels / 4 = 8 words a row, x 4 rows.
      {4, 0x80000020},
      {5, 0x00130100},
      {6, 0x08040000},
      {8, 0x00040004},
      {10, 0x00040004},
      // Container 8; weight words per channel for 16 filters of kernel 3: 6 x 16 / 8 = 12.
      {11, 0x0000C008},
      {12, 0x52000000},
      {13, 0x10},
      {20, 0x30000200},  // kernel 3, {9} transposed, {8} clear: stride 1
      {21, 16},          // filters
      {25, 0x00080008},  // 8 output rows and columns
      {26, 0x00100000},  // filters 0-15
      {27, 0x11},        // pool size 1, stride 1
      {28, 0x00040008},  // row bytes 4; row bytes x channels / 4 = 8
      {29, 0x00020000},  // (16 + 7) / 8 = 2 filter groups
      {37, 0xFF000000},
      {44, 0xFF080008},
      {45, 0x02000101},
      {46, 0x00000101},
      {47, 0x00000201},
      {52, 0x80},
      {56, 0x00800000},
      {57, 64},
  });
  EXPECT_EQ(f.images().at(kNp0), expected);
}

TEST(TransposedRecording, DepthwiseChannelGroups) {
  TransposedLayer f(true);
  auto m = map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 4, space(0, 0, 4, 4, 4)),
                               np_component(hw::Type::CNP2, kNp1, 4, 4, space(0, 0, 4, 4, 4))});
  m->output_channel_offset = std::make_unique<uint32_t>(16);
  auto result = f.images();
  for (auto const& [np, first] : {std::pair{kNp0, 0u}, std::pair{kNp1, 4u}}) {
    auto const& r = result.at(np);
    EXPECT_EQ(r[3], 0x0102B4B7u);                 // {2} and {10} set, 2 NPs
    EXPECT_EQ(r[22], first | 4u << 16);           // raw first channel, 4 channels
    EXPECT_EQ(r[26], (first + 16) | 4u << 16);    // the offset only here
    EXPECT_EQ(r[4], 0x80000010u);                 // 4 rows x (4 row bytes x 4 channels / 4)
    EXPECT_EQ(r[11], 0x00004008u);                // 4 channels of kernel 3: 4 weight words
    EXPECT_EQ(r[21], 0u);                         // not written
    EXPECT_EQ(r[28], 0x00100001u);                // plane 4 x 1 word x 4 rows = 16 bytes; 1 word a row
    EXPECT_EQ(r[29], 0x00010000u);
    EXPECT_EQ(r[20], 0x30000200u);
  }

  // An NP with every channel: bit 2 only, word 22 untouched.
  map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 8, space(0, 0, 4, 4, 8))});
  auto const r = f.images().at(kNp0);
  EXPECT_EQ(r[3], 0x0101B0B7u);
  EXPECT_EQ(r[22], 0u);
}

TEST(TransposedRecording, PreviousMaxPoolingWithoutActivation) {
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("pool", LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 2}, {"activation", 0}}));
  auto t = b.add("t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(16));
  map_layer(t, {np_component(hw::Type::CNP2, kNp0, 0, 16, space(0, 0, 4, 4, 8))});
  auto r = v2::format_transposed_conv2d_np_registers(*t, nullptr, false, false, {}, false, false).at(kNp0);
  EXPECT_EQ(r[2], 0x108u);  // bit 8 on the default 8
  EXPECT_EQ(r[27], 0x11u);  // still no pooling of its own
}

TEST(TransposedRecording, InputWordsLimit) {
  // 64 x 64 x 64 at 8 bits: 64 rows x (64 row bytes x 64 channels / 4) = 65536 words.
  auto model = test::single_layer_model(LayerType::Conv2DTranspose, test::conv2d_transpose_params(4), 64, 64, 64);
  auto layer = model->get_layer("layer");
  map_layer(layer, {np_component(hw::Type::CNP2, kNp0, 0, 4, space(0, 0, 64, 64, 64))});
  EXPECT_EQ(
      message_of<std::runtime_error>([&] {
        v2::format_transposed_conv2d_np_registers(*layer, nullptr, false, false, {}, false, false);
      }),
      "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
}

// Input shifts 1..8, output scales 1..16, merge shifts of 8 channels (a 2, b 3, o 0:
// byte 0xB1) behind an Add, with the merge's skip-DMA load.
void fill_variables(TransposedLayer& f, LayerMapping& m) {
  auto vars = f.layer->variables();
  vars->set("input_shift", u8({1, 2, 3, 4, 5, 6, 7, 8}));
  m.merge_info = std::make_unique<MergeLayerMapInfo>();
  m.merge_info->is_add = true;
  m.merge_info->a_shift = u8({2, 2, 2, 2, 2, 2, 2, 2});
  m.merge_info->b_shift = u8({3, 3, 3, 3, 3, 3, 3, 3});
  m.merge_info->output_shift = s8({0, 0, 0, 0, 0, 0, 0, 0});
  m.skipdma_loads = {skipdma_engine(hw::Type::SKIP_DMA_LOAD, 4, 0)};
  m.skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
}

TEST(TransposedRecording, Conv2dTracksShareTheLayerShifts) {
  TransposedLayer f(false);
  auto m = map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 8, space(0, 0, 4, 4, 8)),
                               np_component(hw::Type::CNP2, kNp1, 8, 8, space(0, 0, 4, 4, 8))});
  fill_variables(f, *m);
  auto record = f.record();
  const hw::Ident load{4, 0, 0, 0};
  const std::vector<std::pair<hw::Ident, T>> order = {
      {kNp0, T::NpRegisters},  {kNp0, T::NpWeights96},      {kNp0, T::NpInputShift},      {kNp0, T::NpVariables},
      {kNp0, T::NpMergeShift}, {kNp1, T::NpRegisters},      {kNp1, T::NpWeights96},       {kNp1, T::NpInputShift},
      {kNp1, T::NpVariables},  {kNp1, T::NpMergeShift},     {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters},
      {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters}, {load, T::SkipDmaRegisters},
  };
  EXPECT_EQ(track_order(*record), order);
  // All input channels and all merged channels on every NP.
  for (auto np : {kNp0, kNp1}) {
    EXPECT_EQ(payload_of(*record, np, T::NpInputShift), (std::vector<uint32_t>{0x04030201, 0x08070605}));
    EXPECT_EQ(payload_of(*record, np, T::NpMergeShift), (std::vector<uint32_t>{0xB1B1B1B1, 0xB1B1B1B1}));
    // 8 filters of kernel 3 on 8 channels: 18 words per channel.
    EXPECT_EQ(payload_of(*record, np, T::NpWeights96).size(), 8u * 18u);
  }
}

TEST(TransposedRecording, DepthwiseTracksOfTheNpChannels) {
  TransposedLayer f(true);
  auto m = map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 4, space(0, 0, 4, 4, 4)),
                               np_component(hw::Type::CNP2, kNp1, 4, 4, space(0, 0, 4, 4, 4))});
  fill_variables(f, *m);
  m->merge_info->a_shift = u8({2, 2, 2, 2, 3, 3, 3, 3});
  m->merge_info->b_shift = u8({3, 3, 3, 3, 1, 1, 1, 1});
  m->merge_info->output_shift = s8({0, 0, 0, 0, -7, -7, -7, -7});
  auto record = f.record();
  EXPECT_EQ(payload_of(*record, kNp0, T::NpInputShift), (std::vector<uint32_t>{0x04030201, 0}));
  EXPECT_EQ(payload_of(*record, kNp1, T::NpInputShift), (std::vector<uint32_t>{0x08070605, 0}));
  // Channels 0-3: 0xB1; channels 4-7: a 3, b 1, o -7 give m = -4 and the byte 0x42.
  EXPECT_EQ(payload_of(*record, kNp0, T::NpMergeShift), (std::vector<uint32_t>{0xB1B1B1B1}));
  EXPECT_EQ(payload_of(*record, kNp1, T::NpMergeShift), (std::vector<uint32_t>{0x42424242}));
  // 4 channels of kernel 3: 3 words each.
  EXPECT_EQ(payload_of(*record, kNp1, T::NpWeights96).size(), 12u);
}

TEST(TransposedRecording, RegistersOnlyAndLayerType) {
  for (bool depthwise : {false, true}) {
    TransposedLayer f(depthwise);
    map_layer(f.layer, {np_component(hw::Type::CNP2, kNp0, 0, 8, space(0, 0, 4, 4, 8)),
                        np_component(hw::Type::CNP2, kNp1, 8, 8, space(0, 0, 4, 4, 8))});
    const std::vector<std::pair<hw::Ident, T>> registers = {{kNp0, T::NpRegisters}, {kNp1, T::NpRegisters}};
    EXPECT_EQ(track_order(*f.record(true)), registers) << depthwise;
  }
  TransposedLayer dw(true);
  map_layer(dw.layer, {np_component(hw::Type::CNP2, kNp0, 0, 8, space(0, 0, 4, 4, 8))});
  auto device = test::v2_device();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v2::record_program_transposed_conv2d_layer(*device, *dw.layer, nullptr, false, false, {}, false, false);
            }),
            "Invalid layer type for CNP recording.");
}

}  // namespace
