// Recording of BufferTempConv and DepthwiseBufferTempConv layers on TNP-Bs.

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
#include "v2/program/tnpb_recording.h"

namespace {

using namespace velmo;
using namespace velmo::test::v2;
using T = dma::Target;

const hw::Ident kNp0{2, 3, 0, 0}, kNp1{3, 3, 0, 0};
const hw::Ident kLoad{2, 0, 0, 1}, kStore{2, 0, 0, 2};

// A TNP-B layer ("fifo_size" 2 unless overridden, ReLU) on a 10 x 5 x 6 input of 8 bits:
// BufferTempConv with 30 filters or DepthwiseBufferTempConv.
struct TnpBLayer {
  explicit TnpBLayer(bool depthwise, test::Params const& overrides = {})
      : model(depthwise ? test::single_layer_model(LayerType::DepthwiseBufferTempConv,
                                                   test::depthwise_buffer_temp_conv_params(overrides), 10, 5, 6)
                        : test::single_layer_model(LayerType::BufferTempConv,
                                                   test::buffer_temp_conv_params(30, overrides), 10, 5, 6)),
        layer(model->get_layer("layer")),
        depthwise(depthwise) {}

  // Maps the layer on NPs as layer 4 of its pass with its FIFO load (channel 1) and store
  // (channel 2) in column 2.
  std::shared_ptr<LayerMapping> map(ComponentList nps) {
    auto m = map_layer(layer, std::move(nps), 4, 5);
    m->tnpb_skipdma = true;
    m->skipdma_loads = {skipdma_engine(hw::Type::SKIP_DMA_LOAD, 2, 1)};
    m->skipdma_stores = {skipdma_engine(hw::Type::SKIP_DMA_STORE, 2, 2)};
    m->skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
    m->skipdma_load_info->np_layer = 3;
    m->skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
    m->skipdma_store_info->single_target = 1;
    return m;
  }

  std::map<hw::Ident, std::vector<uint32_t>> images(bool registers_only = false) const {
    return depthwise ? v2::format_depthwise_buffer_temp_conv_np_registers(*layer, nullptr, false, false, {},
                                                                          registers_only, false)
                     : v2::format_buffer_temp_conv_np_registers(*layer, nullptr, false, false, {}, registers_only,
                                                                false);
  }
  std::unique_ptr<program::Record> record(bool registers_only = false) const {
    auto device = test::v2_device();
    return depthwise ? v2::record_program_depthwise_buffer_temp_conv_layer(*device, *layer, nullptr, false, false,
                                                                           {}, registers_only, false)
                     : v2::record_program_buffer_temp_conv_layer(*device, *layer, nullptr, false, false, {},
                                                                 registers_only, false);
  }

  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
  bool depthwise;
};

TEST(TnpBRecording, FullImageOfABufferTempConvNp) {
  TnpBLayer f(false);
  f.map({np_component(hw::Type::TNP_B, kNp0, 0, 30, space(0, 0, 10, 5, 6))});
  const auto expected = words(64, {
      {1, 0x10400020},  // {7-4} 2, {22} single buffer, {28} TNP-B
      {2, 8},
      // {1-0} 3, {5-4} 3 and {7} for 8-bit weights, {13-12} 3, {15} ReLU, 1 NP, pass 4.
      {3, 0x0401B0B3},
      {4, 0x80000002},  // {31}; the FIFO size 2
      {5, 0x00130100},
      {6, 0x08040000},
      {8, 0x000A0005},   // input height 5, width 10
      {10, 0x000A0005},  // overlapped height 5, width 10
      // Container 12 (10 rounded up to 4); weight words of 30 filters: 30 rounded up to
      // 32, two words per started 24: 4.
      {11, 0x0000400C},
      {12, 0x52000000},
      {13, 0x10},
      {20, 0x10000000},  // kernel 1, stride field 0
      {21, 6},           // the NP's channels
      // Kernel 1, stride 1, no padding, pool size 0 and stride 1: rows 0..4 give
      // 1 + (4 + 1 - 0) / 1 = 6 output rows, columns 0..9 give 11.
      {25, 0x000B0006},
      {26, 0x001E0000},  // filters 0-29
      {28, 0x00080014},  // 6 channels rounded up to 8; 8 x 10 / 4 = 20
      {29, 0x00040000},  // (30 + 7) / 8 = 4
      {30, 0x00030202},  // {1-0} 2, {11-8} fifo 2, {19-16} fifo + 1 = 3
      {37, 0xFF000000},
      {44, 0xFF080008},
      {45, 0x05000101},  // to the endpoint, output pass index 5 (no TNP-B destination)
      // From the endpoint (column 1), the FIFO load and store (column 2).
      {46, 0x00000201},
      {47, 0x00000201},
      // Frame: 10 x 5 x 8 bits x 8 channels = 3200 bits = 100 words, 2 blocks of 64, in
      // bits 16-24 (replacing the default's bit 23); bit 31 clear.
      {56, 0x00020000},
      {57, 64},
  });
  // No pooling word (27) and no merge or skip-DMA words (47 beyond routing, 48, 52, 53).
  EXPECT_EQ(f.images().at(kNp0), expected);
}

TEST(TnpBRecording, DepthwiseChannelGroups) {
  TnpBLayer f(true);
  f.map({np_component(hw::Type::TNP_B, kNp0, 0, 6, space(0, 0, 10, 5, 6))});
  auto all = f.images().at(kNp0);
  EXPECT_EQ(all[3], 0x0401B0B7u);  // bit 2 set, bit 10 clear
  EXPECT_EQ(all[22], 0u);
  EXPECT_EQ(all[11], 0x0000100Cu);  // one weight word
  EXPECT_EQ(all[29], 0x00010000u);
  EXPECT_EQ(all[21], 6u);

  f.map({np_component(hw::Type::TNP_B, kNp0, 0, 3, space(0, 0, 10, 5, 3)),
         np_component(hw::Type::TNP_B, kNp1, 3, 3, space(0, 0, 10, 5, 3))});
  auto groups = f.images();
  EXPECT_EQ(groups.at(kNp0)[3], 0x0402B4B7u);  // bit 10, 2 NPs
  EXPECT_EQ(groups.at(kNp0)[22], 3u << 16);
  EXPECT_EQ(groups.at(kNp1)[22], 3u | 3u << 16);
  EXPECT_EQ(groups.at(kNp1)[26], 3u | 3u << 16);
  // 3 channels: container 4 x 10 / 4 = 10; frame 10 x 5 x 8 x 4 / 32 = 50 words: 1 block.
  EXPECT_EQ(groups.at(kNp1)[28], 4u << 16 | 10u);
  EXPECT_EQ(groups.at(kNp1)[56], 0x00010000u);
}

TEST(TnpBRecording, FifoSizeLimits) {
  {
    TnpBLayer f(false, {{"fifo_size", 14}});
    f.map({np_component(hw::Type::TNP_B, kNp0, 0, 30, space(0, 0, 10, 5, 6))});
    auto r = f.images().at(kNp0);
    EXPECT_EQ(r[30], 2u | 14u << 8 | 15u << 16);
    EXPECT_EQ(r[4], 0x8000000Eu);
  }
  {
    // 15 fits its own field; 15 + 1 does not.
    TnpBLayer f(false, {{"fifo_size", 15}});
    f.map({np_component(hw::Type::TNP_B, kNp0, 0, 30, space(0, 0, 10, 5, 6))});
    EXPECT_EQ(message_of<std::runtime_error>([&] { f.images(); }),
              "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  }
  {
    // 1023 filters, the most word 26 takes: (1023 + 7) / 8 = 128 groups in word 29.
    TnpBLayer f(false);
    f.map({np_component(hw::Type::TNP_B, kNp0, 0, 1023, space(0, 0, 10, 5, 6))});
    EXPECT_EQ(f.images().at(kNp0)[29], 128u << 16);
  }
}

TEST(TnpBRecording, SkipDmaFirstThenFourTracksPerNp) {
  for (bool depthwise : {false, true}) {
    TnpBLayer f(depthwise, {{"activation", 2}});  // a LUT activation records no table
    f.map({np_component(hw::Type::TNP_B, kNp0, 0, 3, space(0, 0, 10, 5, 6)),
           np_component(hw::Type::TNP_B, kNp1, 3, 3, space(0, 0, 10, 5, 6))});
    f.layer->variables()->set("input_shift", u8({1, 2, 3, 4, 5, 6}));
    auto record = f.record();
    const std::vector<std::pair<hw::Ident, T>> order = {
        // Two FIFO-load starts, the store's 6 blocks, the load's 4 blocks.
        {kLoad, T::SkipDmaRegisters},  {kLoad, T::SkipDmaRegisters},  {kStore, T::SkipDmaRegisters},
        {kStore, T::SkipDmaRegisters}, {kStore, T::SkipDmaRegisters}, {kStore, T::SkipDmaRegisters},
        {kStore, T::SkipDmaRegisters}, {kStore, T::SkipDmaRegisters}, {kLoad, T::SkipDmaRegisters},
        {kLoad, T::SkipDmaRegisters},  {kLoad, T::SkipDmaRegisters},  {kLoad, T::SkipDmaRegisters},
        {kNp0, T::NpRegisters},        {kNp0, T::NpWeights96},        {kNp0, T::NpInputShift},
        {kNp0, T::NpVariables},        {kNp1, T::NpRegisters},        {kNp1, T::NpWeights96},
        {kNp1, T::NpInputShift},       {kNp1, T::NpVariables},
    };
    EXPECT_EQ(track_order(*record), order) << depthwise;
    if (depthwise) {
      // The NP's own channels.
      EXPECT_EQ(payload_of(*record, kNp0, T::NpInputShift), (std::vector<uint32_t>{0x00030201, 0}));
      EXPECT_EQ(payload_of(*record, kNp1, T::NpInputShift), (std::vector<uint32_t>{0x00060504, 0}));
      // 2 taps, 3 channels: 3 x (2 + 1) x 3 = 27 words.
      EXPECT_EQ(payload_of(*record, kNp1, T::NpWeights96).size(), 27u);
    } else {
      // Every NP gets the whole layer's shifts.
      for (auto np : {kNp0, kNp1})
        EXPECT_EQ(payload_of(*record, np, T::NpInputShift), (std::vector<uint32_t>{0x04030201, 0x00000605}));
      // 2 x 6 weight rows of 3 filters: 12 x 2 x 3 = 72 words.
      EXPECT_EQ(payload_of(*record, kNp1, T::NpWeights96).size(), 72u);
    }
    EXPECT_EQ(payload_of(*record, kNp1, T::NpVariables).size(), 6u);
  }
}

TEST(TnpBRecording, RegistersOnlyAndLayerType) {
  TnpBLayer f(false);
  f.map({np_component(hw::Type::TNP_B, kNp0, 0, 30, space(0, 0, 10, 5, 6))});
  const std::vector<std::pair<hw::Ident, T>> registers = {{kNp0, T::NpRegisters}};
  EXPECT_EQ(track_order(*f.record(true)), registers);

  auto device = test::v2_device();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v2::record_program_depthwise_buffer_temp_conv_layer(*device, *f.layer, nullptr, false, false, {}, false,
                                                                  false);
            }),
            "Invalid layer type for TNP-B recording.");
}

}  // namespace
