// The second-generation memory sizer: input, weight and external bytes of a component.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <velmo/layers.h>

#include "support/layer_fixtures.h"
#include "v2/format_values.h"
#include "v2/program/input_conv_recording.h"
#include "v2/program/recorders.h"
#include "v2/program/weight_sizes.h"

namespace {

namespace v2 = velmo::v2;
using velmo::Layer;
using velmo::LayerType;
using velmo::NpSpace;
using velmo::Shape;
using velmo::hw::Component;
using velmo::hw::Type;
using velmo::test::conv2d_params;
using velmo::test::ModelBuilder;
using velmo::test::v2::message_of;

// A component of `type` with `filters` filters and the given partitions.
Component share(Type type, uint32_t filters, NpSpace spatial = {0, 0, Shape{8, 8, 8}},
                NpSpace overlapped = {0, 0, Shape{8, 8, 8}}) {
  Component c;
  c.type = type;
  c.ident = {2, 1, 0, 0};
  velmo::hw::NpDetails details;
  details.filters = filters;
  details.spatial_partition = spatial;
  details.overlapped_partition = overlapped;
  c.np_details = details;
  return c;
}

Component engine(Type type) {
  Component c;
  c.type = type;
  c.ident = {1, 1, 3, 4};
  return c;
}

const v2::MemorySizerImpl sizer;

uint32_t weight(std::shared_ptr<Layer> const& layer, Component const& c) {
  return sizer.get_weight_memory_size(layer, c);
}
uint32_t input(std::shared_ptr<Layer> const& layer, Component const& c) {
  return sizer.get_input_memory_size(layer, c, nullptr);
}

TEST(V2MemorySizer, WeightBytes) {
  ModelBuilder b;
  b.input(8, 8, 4);
  auto conv = b.add("conv", LayerType::Conv2D, conv2d_params(16));
  auto dw = b.add("dw", LayerType::DepthwiseConv2D, velmo::test::depthwise_conv2d_params());
  auto t = b.add("t", LayerType::BufferTempConv, velmo::test::buffer_temp_conv_params(8));
  auto dt = b.add("dt", LayerType::DepthwiseBufferTempConv, velmo::test::depthwise_buffer_temp_conv_params());
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    Component component;
    uint32_t bytes;
  };
  const Case cases[] = {
      // Kernel 3, 16 filters: 6 x 16 / 8 = 12 words per channel, 4 channels: 48 words of
      // 100 bits = (4800 + 7) / 8 = 600 bytes.
      {"conv on CNP2", conv, share(Type::CNP2, 16), 600},
      {"conv on CNP1", conv, share(Type::CNP1, 16), 600},
      {"conv on TNP-B", conv, share(Type::TNP_B, 16), 0},
      {"conv on FNP3", conv, share(Type::FNP3, 16), 0},
      // Depthwise kernel 3: one word per channel; 10 channels: (1000 + 7) / 8 = 125.
      {"depthwise", dw, share(Type::CNP2, 10), 125},
      {"depthwise on TNP-B", dw, share(Type::TNP_B, 10), 0},
      // FIFO 2, 8 filters (2 words per channel row), 16 input channels: 3 x 16 x 2 = 96
      // words = (9600 + 7) / 8 = 1200 bytes.
      {"buffer temp conv", t, share(Type::TNP_B, 8), 1200},
      {"buffer temp conv on CNP", t, share(Type::CNP2, 8), 0},
      // FIFO 2, 5 channels: 3 x 5 = 15 words = (1500 + 7) / 8 = 188 bytes.
      {"depthwise buffer temp conv", dt, share(Type::TNP_B, 5), 188},
  };
  for (auto const& c : cases) EXPECT_EQ(weight(c.layer, c.component), c.bytes) << c.name;
}

TEST(V2MemorySizer, InputConvAndDenseWeights) {
  ModelBuilder b;
  b.add("ic", LayerType::InputConv2D, velmo::test::input_conv2d_params(8, 8, 3, 4));
  b.add("c", LayerType::Conv2D, conv2d_params(16, {{"output_bits", 4}}));
  auto d = b.add("d", LayerType::Dense1D, velmo::test::dense1d_params(10));
  auto ic = b["ic"];
  // The HRC's SRAM words, whatever the component.
  const uint32_t hrc = 4 * v2::get_hrc_sram_size(*ic);
  EXPECT_GT(hrc, 0u);
  EXPECT_EQ(weight(ic, share(Type::HRC, 4)), hrc);
  EXPECT_EQ(weight(ic, share(Type::CNP2, 4)), hrc);
  // A Dense1D keeps its weights inside an FNP3, outside an FNP2.
  const uint32_t fnp = 4 * v2::get_fnp_sram_size(*d);
  EXPECT_GT(fnp, 0u);
  EXPECT_EQ(weight(d, share(Type::FNP3, 10)), fnp);
  EXPECT_EQ(weight(d, share(Type::FNP2, 10)), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(d, share(Type::FNP2, 10), false, false), fnp);
  EXPECT_EQ(sizer.get_external_memory_size(d, share(Type::FNP3, 10), false, false), 0u);
}

TEST(V2MemorySizer, CnpInputBytes) {
  // Overlapped 10 x 6, 5 channels: rows of ceil(ceil(b x 10 / 8) / 4) words.
  const Component c = share(Type::CNP2, 8, {0, 0, Shape{9, 5, 5}}, {0, 0, Shape{10, 6, 5}});
  ModelBuilder b;
  b.input(10, 6, 5);
  auto reads8 = b.add("reads8", LayerType::Conv2D, conv2d_params(5, {{"output_bits", 4}}));
  auto reads4 = b.add("reads4", LayerType::Conv2D, conv2d_params(8));
  EXPECT_EQ(input(reads8, c), 360u);  // 8-bit: 3 words x 5 x 6 = 90 words
  EXPECT_EQ(input(reads4, c), 240u);  // 4-bit: ceil(5 / 4) = 2 words x 30 = 60 words
  EXPECT_EQ(input(reads8, share(Type::TNP_B, 8)), 0u);

  // After an Add 512 more words: 4 x (90 + 512).
  auto g = velmo::test::residual_graph();
  EXPECT_EQ(input(g["z"], c), 2408u);
}

TEST(V2MemorySizer, TnpBInputBytes) {
  // Overlapped 5 x 3, 6 channels (counted as 8), 8-bit: 8 x 8 x 3 x 5 / 32 = 30 words, a
  // frame of 64; FIFO 2 keeps 3 frames.
  const Component c = share(Type::TNP_B, 8, {0, 0, Shape{5, 3, 6}}, {0, 0, Shape{5, 3, 6}});
  ModelBuilder b;
  b.input(5, 3, 6);
  auto t = b.add("t", LayerType::BufferTempConv, velmo::test::buffer_temp_conv_params(8));
  auto no_fifo = b.add("nf", LayerType::DepthwiseBufferTempConv,
                       velmo::test::depthwise_buffer_temp_conv_params({{"fifo_size", velmo::test::kRemove}}));
  EXPECT_EQ(input(t, c), 768u);
  EXPECT_EQ(input(no_fifo, c), 256u);  // no "fifo_size": one frame
  EXPECT_EQ(input(t, share(Type::CNP2, 8)), 0u);
}

TEST(V2MemorySizer, DenseInputBytes) {
  // input 7x2x8 -> c (Conv2D, 16 filters, 4-bit out) -> d (Dense1D reading 7x2x16).
  ModelBuilder b;
  b.input(7, 2, 8);
  b.add("c", LayerType::Conv2D, conv2d_params(16, {{"output_bits", 4}}));
  auto d = b.add("d", LayerType::Dense1D, velmo::test::dense1d_params(10));
  const Component fnp = share(Type::FNP3, 10);
  // Not the first layer: row-padded, 2 rows x ceil(4 bytes x 16 channels / 4) = 32 words.
  EXPECT_EQ(sizer.get_input_memory_size(d, fnp, b["c"]), 128u);
  // The first layer reads 224 values flat: ceil(224 x 4 / 32) = 28 words.
  EXPECT_EQ(sizer.get_input_memory_size(d, fnp, d), 112u);
}

TEST(V2MemorySizer, TypesWithoutMemoryAndUnknownTypes) {
  auto g = velmo::test::residual_graph();
  auto cat = velmo::test::concat_graph();
  ModelBuilder b;
  b.input(4, 4, 3);
  b.conv("c");
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  auto rnn = velmo::test::make_layer(LayerType::StatefulRecurrentLegacy,
                                     velmo::test::stateful_recurrent_params(4, 4), "rnn");
  auto ic = velmo::test::make_layer(LayerType::InputConv2D, velmo::test::input_conv2d_params(8, 8, 3, 4), "ic");
  const Component c = share(Type::CNP2, 4);
  for (auto const& layer : {g["add"], cat["cat"], dq, rnn}) {
    EXPECT_EQ(weight(layer, c), 0u) << layer->get_name();
    EXPECT_EQ(input(layer, c), 0u) << layer->get_name();
  }
  EXPECT_EQ(input(ic, share(Type::HRC, 4)), 0u);

  for (auto type : {LayerType::InputData, LayerType::Dense2D, LayerType::ExtractToken, LayerType::FullyConnected,
                    LayerType::Convolutional}) {
    auto layer = velmo::test::make_layer(type, {}, "x");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { weight(layer, c); }), "Invalid v2 layer type.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { input(layer, c); }), "Invalid v2 layer type.");
  }
}

TEST(V2MemorySizer, SkipDmaStoreBytes) {
  const Component store = engine(Type::SKIP_DMA_STORE);
  // input 8x8x8 -> "wide" (Conv2D, 16 filters, 8-bit out), no consumer.
  ModelBuilder b;
  b.input(8, 8, 8);
  auto wide = b.add("wide", LayerType::Conv2D, conv2d_params(16));
  // Output frame: ceil(8 x 8 / 32) = 2 words per row, 8 rows, 16 channels = 256 words;
  // 3 frames in one pass, 2 between passes.
  EXPECT_EQ(sizer.get_external_memory_size(wide, store, false, false), 3072u);
  EXPECT_EQ(sizer.get_external_memory_size(wide, store, false, true), 2048u);
  // The dual output keeps the input (8 channels): 128 words a frame.
  EXPECT_EQ(sizer.get_external_memory_size(wide, store, true, false), 1536u);
  // Only stores and FNP2s have external memory.
  EXPECT_EQ(sizer.get_external_memory_size(wide, share(Type::CNP2, 16), false, false), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(wide, engine(Type::SKIP_DMA_LOAD), false, false), 0u);

  // residual: x (depth 2) feeds y (depth 3) and add (depth 4): 3 + 2 frames of 128 words.
  auto g = velmo::test::residual_graph();
  EXPECT_EQ(sizer.get_external_memory_size(g["x"], store, false, false), 2560u);
}

TEST(V2MemorySizer, TnpBStoreBytes) {
  const Component store = engine(Type::SKIP_DMA_STORE);
  // input 4x3x10 (8-bit): each position ceil(10 x 8 / 32) = 3 words; FIFO 2 keeps 3 frames of
  // 4 x 3 positions: 4 x 3 x 12 x 3 = 432 bytes, whatever dual_output says.
  ModelBuilder b;
  b.input(4, 3, 10);
  auto t = b.add("t", LayerType::BufferTempConv, velmo::test::buffer_temp_conv_params(8));
  auto nf = b.add("nf", LayerType::DepthwiseBufferTempConv,
                  velmo::test::depthwise_buffer_temp_conv_params({{"fifo_size", velmo::test::kRemove}}));
  EXPECT_EQ(sizer.get_external_memory_size(t, store, false, false), 432u);
  EXPECT_EQ(sizer.get_external_memory_size(t, store, true, true), 432u);
  EXPECT_EQ(sizer.get_external_memory_size(nf, store, false, false), 0u);  // no "fifo_size"
}

}  // namespace
