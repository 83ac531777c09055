#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/layer_fixtures.h"
#include "v1/dense_values.h"
#include "v1/mapped_layers.h"
#include "v1/program/output_routing.h"

namespace {

using velmo::Shape;
using velmo::hw::Component;
using velmo::hw::Type;
using velmo::test::component;
using velmo::test::message_of;
using velmo::test::space;
namespace v1 = velmo::v1;

std::vector<uint32_t> zero_image() { return std::vector<uint32_t>(50, 0u); }

Component cnp_at(uint8_t col, uint8_t row = 1, uint8_t id = 0) { return component(Type::CNP1, col, row, id); }

TEST(MeshRouting, SingleP2pDestinationToTheLastLayer) {
  // Destination: the DMA endpoint in column 3, row 1, slot 0; P2P out, last layer (255).
  //   word 44: {0} 1  {19} 1  {31-24} 0x06                      -> 0x06080001
  //   word 45: row 1, col 3 << 8, slot mask 1 << 20, 255 << 24  -> 0xFF100301
  //   word 47: own column 2, destination column 3               -> 0x0302
  auto regs = zero_image();
  v1::format_mesh_registers_set_output_to_NPs(&regs, {}, {cnp_at(2)}, {component(Type::DMA_ENDPOINT, 3, 1, 0)}, 255,
                                              false, true, false);
  EXPECT_EQ(regs[44], 0x06080001u);
  EXPECT_EQ(regs[45], 0xFF100301u);
  EXPECT_EQ(regs[46], 0u);
  EXPECT_EQ(regs[47], 0x0302u);
}

TEST(MeshRouting, SpansWithoutP2p) {
  // Destinations in columns 4-6, next layer 7, pass output: word 44 = {2} 1 {19} 1 {31-24}
  // 0xFF; word 45 = 0x0604 | 7 << 24. Sources: the HRC alone spans (1, 1) whatever its
  // column. Word 47: own columns 2-3 with destinations 4-6 -> (2, 6).
  auto regs = zero_image();
  const std::vector<Component> sources = {component(Type::HRC, 9, 0, 0)};
  v1::format_mesh_registers_set_output_to_NPs(&regs, sources, {cnp_at(2), cnp_at(3)},
                                              {cnp_at(5), cnp_at(4), cnp_at(6)}, 7, false, false, true);
  EXPECT_EQ(regs[44], 0xFF080004u);
  EXPECT_EQ(regs[45], 0x07000604u);
  EXPECT_EQ(regs[46], 0x0101u);
  EXPECT_EQ(regs[47], 0x0602u);
}

TEST(MeshRouting, ColumnSpans) {
  struct Case {
    std::vector<Component> list;
    uint8_t first, last;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{component(Type::HRC, 5, 0, 0)}, 1, 1},
      // The HRC among others counts by its column.
      {{component(Type::HRC, 0, 0, 0), cnp_at(7)}, 0, 7},
      // Columns compare as unsigned bytes.
      {{cnp_at(200), cnp_at(100)}, 100, 200},
  };
  for (auto const& c : cases) {
    const v1::ColumnSpan span = v1::column_span(c.list);
    EXPECT_EQ(span.first, c.first);
    EXPECT_EQ(span.last, c.last);
  }
}

TEST(MeshRouting, KeptBitsAndEmptyDestinations) {
  // Word 44 keeps bits 3-15; word 45 (no P2P) keeps bits 16-23; word 46 keeps 16-29 and
  // clears 30-31; word 47 is replaced whole. No destination: span (0, 0), which pulls the
  // first column of word 47 down to 0.
  auto regs = zero_image();
  regs[44] = 0xFFFFFFFFu;
  regs[45] = 0xFFFFFFFFu;
  regs[46] = 0xFFFFFFFFu;
  regs[47] = 0xFFFFFFFFu;
  v1::format_mesh_registers_set_output_to_NPs(&regs, {cnp_at(2)}, {cnp_at(3)}, {}, 255, false, false, false);
  EXPECT_EQ(regs[44], 0x0608FFF8u);
  EXPECT_EQ(regs[45], 0xFFFF0000u);
  EXPECT_EQ(regs[46], 0x3FFF0202u);
  EXPECT_EQ(regs[47], 0x0300u);
}

TEST(MeshRouting, P2pRoutesAndTheirLimits) {
  // P2P in from (col 2, row 1, slot 3): row 1, col 2, mask 8 << 20; bits 16-19 and 24-29
  // kept, 30-31 cleared.
  auto regs = zero_image();
  regs[46] = 0xFFFFFFFFu;
  v1::format_mesh_registers_set_output_to_NPs(&regs, {cnp_at(2, 1, 3)}, {cnp_at(3)}, {cnp_at(4)}, 255, true, true,
                                              false);
  EXPECT_EQ(regs[46], 0x3F8F0201u);
  EXPECT_EQ(regs[45], 0xFF100401u);

  regs = zero_image();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v1::format_mesh_registers_set_output_to_NPs(&regs, {}, {cnp_at(3)}, {cnp_at(4, 1, 4)}, 255, false, true,
                                                          false);
            }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  // Word 44 is written before the route is checked; word 45 is left as it was.
  EXPECT_EQ(regs[44], 0x06080001u);
  EXPECT_EQ(regs[45], 0u);

  regs = zero_image();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v1::format_mesh_registers_set_output_to_NPs(&regs, {}, {cnp_at(3)}, {cnp_at(4), cnp_at(5)}, 255, false,
                                                          true, false);
            }),
            "Cannot use P2P mode for multiple NPs");
  regs = zero_image();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v1::format_mesh_registers_set_output_to_NPs(&regs, {}, {cnp_at(3)}, {cnp_at(4)}, 255, true, true, false);
            }),
            "Cannot use P2P mode for multiple NPs");
  // The output route is written before the input check fails.
  EXPECT_EQ(regs[45], 0xFF100401u);
}

TEST(MeshRouting, ConfigurationDmaAndInputSpikes) {
  // (col 1, row 1, slot 1): row 1, col 1 << 8, mask 2 << 16; bits 20-31 kept.
  auto regs = zero_image();
  regs[49] = 0xFFF00000u;
  v1::format_mesh_cfg_dma_reg(&regs, velmo::hw::Ident{1, 1, 1, 0});
  EXPECT_EQ(regs[49], 0xFFF20101u);
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_mesh_cfg_dma_reg(&regs, velmo::hw::Ident{1, 1, 4, 0}); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");

  regs[2] = 1;
  v1::set_ib_spikes(&regs);
  EXPECT_EQ(regs[2], 129u);
}

// The first layer of a next pass, fed by an InputData of w x h x c at `bits` bits.
std::shared_ptr<velmo::Layer> next_layer(velmo::LayerType type, velmo::test::Params const& params, uint32_t w,
                                         uint32_t h, uint32_t c, int bits, velmo::test::ModelBuilder& builder) {
  builder.input(w, h, c, bits);
  return builder.add("next", type, params);
}

TEST(PartialReconfig, TowardsAnFnp2) {
  // Next layer: 5 x 6 x 64 input of 2 bits, input layer number 9, on an FNP2.
  //   word 32: {0} {1} {2} 1, {5-4} 1 -> 0x17, {31-24} 9
  //   word 34: height 6, width 5 << 16; word 35: 5 x 6 = 30
  //   need (1920 + 31) >> 5 = 60, below the dual-buffer floor 9473 (word 1 bit 4 clear).
  velmo::test::ModelBuilder builder;
  auto next =
      next_layer(velmo::LayerType::FullyConnected, velmo::test::fully_connected_params(4), 5, 6, 64, 2, builder);
  const Component fnp = component(Type::FNP2, 4, 1, 0);
  velmo::test::map_layer(*next, {fnp})->input_np_layer = 9;

  auto regs = zero_image();
  regs[33] = 0xFFFFFFFFu;
  v1::update_partial_reconfig_regs(&regs, *next, fnp);
  EXPECT_EQ(regs[32], 0x09000017u);
  EXPECT_EQ(regs[33], 0xF000F000u);
  EXPECT_EQ(regs[34], 0x00050006u);
  EXPECT_EQ(regs[35], 30u);
  EXPECT_EQ(regs[4], 9473u);
  EXPECT_EQ(regs[14], 9473u);

  // Single buffer (word 1 bit 4 set): no floor, the need alone.
  regs = zero_image();
  regs[1] = 0x10;
  v1::update_partial_reconfig_regs(&regs, *next, fnp);
  EXPECT_EQ(regs[4], 60u);
  EXPECT_EQ(regs[14], 60u);
}

TEST(PartialReconfig, TowardsACnp) {
  // Next layer: 20 x 22 x 16 input of 4 bits; its NP reads x 2, y 4, 12 x 14, and holds 16
  // channels.
  //   word 32: {0} {2} 1, {5-4} 2 -> 0x25, {31-24} 3
  //   word 33: y 4, x 2 << 16; word 34: height 14, width 12 << 16
  //   container (12 x 4 + 7) >> 3 = 6; word 35: (6 x 16 + 3) >> 2 = 24, 6 << 16
  //   input SRAM 14 x ((6 x 16 x 8 + 31) >> 5) = 14 x 24 = 336 > need (7040 + 31) >> 5 = 220.
  // Word 4 keeps bit 31.
  velmo::test::ModelBuilder builder;
  auto next = next_layer(velmo::LayerType::Convolutional, velmo::test::convolutional_params(8), 20, 22, 16, 4, builder);
  const Component cnp = velmo::test::np(Type::CNP1, 2, 1, 0, 0, 8, space(0, 0, Shape{12, 14, 16}),
                                        space(2, 4, Shape{12, 14, 16}));
  velmo::test::map_layer(*next, {cnp})->input_np_layer = 3;

  auto regs = zero_image();
  regs[4] = 0x80000000u;
  v1::update_partial_reconfig_regs(&regs, *next, cnp);
  EXPECT_EQ(regs[32], 0x03000025u);
  EXPECT_EQ(regs[33], 0x00020004u);
  EXPECT_EQ(regs[34], 0x000C000Eu);
  EXPECT_EQ(regs[35], 0x00060018u);
  EXPECT_EQ(regs[4], 0x80000150u);
  EXPECT_EQ(regs[14], 336u);

  // A larger size already in word 14 wins and goes to both words.
  regs = zero_image();
  regs[14] = 1000;
  v1::update_partial_reconfig_regs(&regs, *next, cnp);
  EXPECT_EQ(regs[4], 1000u);
  EXPECT_EQ(regs[14], 1000u);
}

TEST(PartialReconfig, EightBitInputsOverflowTheBitsField) {
  velmo::test::ModelBuilder builder;
  auto next = next_layer(velmo::LayerType::FullyConnected, velmo::test::fully_connected_params(4), 2, 2, 2, 8, builder);
  const Component fnp = component(Type::FNP3, 4, 1, 1);
  velmo::test::map_layer(*next, {fnp});
  auto regs = zero_image();
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::update_partial_reconfig_regs(&regs, *next, fnp); }),
            "Attempted to write value 4 into a 2-bit field, which will cause an overflow.");
  EXPECT_EQ(regs[32], 0u);
}

}  // namespace
