// Output routing, partial reconfiguration, input-spikes flag and configuration-DMA word
// of second-generation NP images.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/layer_fixtures.h"
#include "v2/format_values.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"

namespace {

namespace v2 = velmo::v2;
using velmo::AltLayerMapInfo;
using velmo::LayerMapping;
using velmo::LayerType;
using velmo::NpSpace;
using velmo::Shape;
using velmo::hw::Component;
using velmo::hw::Type;
using velmo::test::v2::message_of;

Component comp(uint8_t col, uint8_t row = 1, uint8_t id = 0, Type type = Type::CNP2) {
  Component c;
  c.type = type;
  c.ident = {col, row, id, 0};
  return c;
}

using List = std::vector<Component>;

struct Routing {
  List sources{comp(2), comp(3, 2), comp(4)};
  List components{comp(3), comp(4, 2)};
  List destinations{comp(5), comp(5, 2, 1)};
  std::unique_ptr<AltLayerMapInfo> alt;
  uint8_t output_pass_index = 7;
  bool p2p_in = false;
  bool p2p_out = false;
  bool pass_output = false;

  std::vector<uint32_t> run(std::vector<uint32_t> regs = std::vector<uint32_t>(64, 0u)) const {
    v2::format_mesh_registers_set_output_to_NPs(&regs, sources, components, destinations, alt, output_pass_index,
                                                p2p_in, p2p_out, pass_output);
    return regs;
  }
};

TEST(OutputRouting, ColumnRanges) {
  std::vector<uint32_t> regs(64, 0u);
  regs[44] = 0x00F7FFF2u;  // bits 4-15 are kept, the others rewritten
  regs[45] = 0x00AB0000u;  // bits 16-23 are kept
  regs[46] = 0x80000000u;  // bit 31 is cleared
  regs[47] = 0x12340000u;  // bits 16-31 are kept
  regs = Routing{}.run(regs);
  // 44: {3} 1, {19} 1, {31-24} 0xFF, kept 0xFFF0 -> 0xFF08FFF8
  EXPECT_EQ(regs[44], 0xFF08FFF8u);
  // 45: destinations all in column 5 -> 0x0505; output pass 7 in {31-24}
  EXPECT_EQ(regs[45], 0x07AB0505u);
  // 46: sources span columns 2-4 -> 0x0402
  EXPECT_EQ(regs[46], 0x00000402u);
  // 47: smallest of (5, 3) and largest of (5, 4) -> 3 and 5
  EXPECT_EQ(regs[47], 0x12340503u);
  EXPECT_EQ(regs[52], 0u);  // no alternate branch
}

TEST(OutputRouting, PointToPoint) {
  Routing out;
  out.p2p_out = true;
  out.pass_output = true;
  out.destinations = {comp(3, 2, 1)};
  out.output_pass_index = 4;
  auto regs = out.run();
  EXPECT_EQ(regs[44], 0xFF08000Du);  // {0} P2P out, {2} pass output, {3}, {19}
  // Row 2, col 3 << 8, slot 1 one-hot (0b0010) in {23-20}, pass 4 << 24.
  EXPECT_EQ(regs[45], 0x04200302u);

  Routing in;
  in.p2p_in = true;
  in.sources = {comp(6, 3, 2)};
  EXPECT_EQ(in.run()[46], 0x00400603u);  // row 3, col 6 << 8, 1 << 2 in {23-20}

  Routing two_out;
  two_out.p2p_out = true;
  EXPECT_EQ(message_of<std::runtime_error>([&] { two_out.run(); }), "Cannot use P2P OUT mode for multiple NPs");
  Routing two_in;
  two_in.p2p_in = true;
  two_in.sources = {comp(4), comp(4, 2)};  // the same column does not help
  EXPECT_EQ(message_of<std::runtime_error>([&] { two_in.run(); }), "Cannot use P2P IN mode for multiple NPs");
  Routing slot4;
  slot4.p2p_out = true;
  slot4.destinations = {comp(3, 2, 4)};
  EXPECT_EQ(message_of<std::runtime_error>([&] { slot4.run(); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
}

TEST(OutputRouting, TnpBDestinationAndLoneHrc) {
  Routing r;
  r.destinations = {comp(4, 2, 0, Type::TNP_B), comp(5)};
  r.output_pass_index = 3;
  EXPECT_EQ(r.run()[45] >> 24, 2u);  // one before the TNP-B's own pass index
  r.output_pass_index = 0;
  EXPECT_EQ(message_of<std::runtime_error>([&] { r.run(); }),
            "Attempted to write value 4294967295 into a 8-bit field, which will cause an overflow.");

  Routing hrc;
  hrc.sources = {comp(7, 7, 0, Type::HRC)};
  EXPECT_EQ(hrc.run()[46], 0x0101u);  // column 1 whatever the HRC's identifier
  Routing two_hrcs;
  two_hrcs.sources = {comp(7, 7, 0, Type::HRC), comp(6, 7, 0, Type::HRC)};
  EXPECT_EQ(two_hrcs.run()[46], 0x0706u);
}

TEST(OutputRouting, NoDestination) {
  Routing r;
  r.destinations.clear();
  EXPECT_THROW(r.run(), std::out_of_range);
}

TEST(OutputRouting, AlternateBranch) {
  Routing r;
  r.alt = std::make_unique<AltLayerMapInfo>();
  r.alt->is_second = true;
  r.alt->nps_count = 6;
  r.alt->first_np_layer = 2;
  std::vector<uint32_t> regs(64, 0u);
  regs[52] = 0x80u;  // the merge word keeps its other bits
  regs = r.run(regs);
  EXPECT_EQ(regs[46], 0x00080402u);  // {19}
  EXPECT_EQ(regs[52], 0x06020090u);  // count 6 << 24, pass 2 << 16, {4} second
  r.alt->nps_count = 256;
  EXPECT_EQ(message_of<std::runtime_error>([&] { r.run(); }),
            "Attempted to write value 256 into a 8-bit field, which will cause an overflow.");

  Routing plain;
  std::vector<uint32_t> kept(64, 0u);
  kept[46] = 1u << 19;
  kept[52] = 0xABu;
  kept = plain.run(kept);
  EXPECT_EQ(kept[46], 0x00080402u);
  EXPECT_EQ(kept[52], 0xABu);
}

TEST(InputSpikesAndConfigDma, Words) {
  std::vector<uint32_t> regs(64, 0u);
  regs[2] = 8;
  v2::set_ib_spikes(&regs);
  EXPECT_EQ(regs[2], 0x88u);

  regs[49] = 0xFFF00000u;  // bits 20-31 are kept
  v2::format_mesh_cfg_dma_reg(&regs, {1, 2, 1, 0});
  EXPECT_EQ(regs[49], 0xFFF20102u);  // row 2, col 1 << 8, 1 << 1 in {19-16}
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_mesh_cfg_dma_reg(&regs, {1, 1, 4, 0}); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
}

// --- partial reconfiguration -------------------------------------------------------------

std::shared_ptr<LayerMapping> map(std::shared_ptr<velmo::Layer> const& layer, List components) {
  auto m = std::make_shared<LayerMapping>();
  m->components = std::make_shared<List>(std::move(components));
  dynamic_cast<velmo::LayerImpl&>(*layer).set_mapping(m);
  return m;
}

Component np_share(uint8_t col, uint32_t start, uint32_t filters, NpSpace spatial, NpSpace overlapped) {
  Component c = comp(col, 2, 1);
  velmo::hw::NpDetails details;
  details.start_neuron = start;
  details.filters = filters;
  details.spatial_partition = spatial;
  details.overlapped_partition = overlapped;
  c.np_details = details;
  return c;
}

// input 16x16x32 -> "a" (Conv2D, max pool 2, no activation, 8-bit out) -> "dw" (DepthwiseConv2D
// on 8x8x32)
struct DepthwiseNext {
  velmo::test::ModelBuilder b;
  std::shared_ptr<velmo::Layer> dw;
  DepthwiseNext() {
    b.input(16, 16, 32);
    b.add("a", LayerType::Conv2D,
          velmo::test::conv2d_params(32, {{"pool_type", 1}, {"pool_size", 2}, {"activation", 0}, {"output_bits", 8}}));
    dw = b.add("dw", LayerType::DepthwiseConv2D, velmo::test::depthwise_conv2d_params());
  }
};

TEST(PartialReconfiguration, DepthwiseCnpNext) {
  DepthwiseNext g;
  // The NP handles channels 16-31 of the 32: channel-group mode.
  const Component share = np_share(3, 16, 16, {0, 0, Shape{8, 8, 16}}, {3, 5, Shape{10, 6, 16}});
  auto m = map(g.dw, {share});
  m->input_np_layer = 2;
  m->sources = {std::make_shared<List>(List{comp(2), comp(4)})};
  m->merge_info = std::make_unique<velmo::MergeLayerMapInfo>();  // merge after a Concatenate

  std::vector<uint32_t> regs(64, 0u);
  regs[41] = 0x005A0000u;  // bits 16-23 are kept
  v2::update_partial_reconfig_regs(&regs, *g.dw, share, true);
  // 32: 5 | input code 8/2 - 8/8 = 3 << 4 | merge {3} | not Add {6} | channel group {10}
  //     | max pooling before, no activation {11} | input pass 2 << 24
  EXPECT_EQ(regs[32], 0x02000C7Du);
  EXPECT_EQ(regs[33], 0x00030005u);  // origin y 5, x 3
  EXPECT_EQ(regs[34], 0x000A0006u);  // height 6, width 10
  // 35: separable {15}; low = ceil(8 x 10 / 32) = 3; high = 4 x 6 x 3 = 72
  EXPECT_EQ(regs[35], 0x00488003u);
  // 40: 6 x (ceil4(ceil(8 x 10 / 8)) = 12 x 16 channels / 4) = 288
  EXPECT_EQ(regs[40], 288u);
  // 41: one component << 24, sources span columns 2-4, kept 0x5A
  EXPECT_EQ(regs[41], 0x015A0402u);
  EXPECT_EQ(regs[42], 0x00100010u);  // first channel 16, 16 channels
  EXPECT_EQ(regs[44], 0x8000u);      // {15} pass output

  // An NP with every channel: no channel group, word 42 untouched.
  const Component all = np_share(3, 0, 32, {0, 0, Shape{8, 8, 32}}, {3, 5, Shape{10, 6, 32}});
  std::vector<uint32_t> whole(64, 0u);
  v2::update_partial_reconfig_regs(&whole, *g.dw, all, false);
  EXPECT_EQ(whole[32], 0x02000C7Du & ~(1u << 10));
  EXPECT_EQ(whole[42], 0u);
  EXPECT_EQ(whole[44], 0u);
}

TEST(PartialReconfiguration, StandardCnpNext) {
  // input 8x8x4 -> "c" (Conv2D, ReLU) -> "n" (Conv2D): no max pooling before, not depthwise.
  velmo::test::ModelBuilder b;
  b.input(8, 8, 4);
  b.conv("c", {}, 8);
  auto next = b.add("n", LayerType::Conv2D, velmo::test::conv2d_params(4, {{"padding", 1}}));
  const Component share = np_share(2, 0, 4, {0, 4, Shape{8, 4, 8}}, {0, 3, Shape{8, 5, 8}});
  auto m = map(next, {share, comp(3)});
  m->input_np_layer = 1;
  m->sources = {std::make_shared<List>(List{comp(1, 1, 0, Type::HRC)})};
  std::vector<uint32_t> regs(64, 0u);
  regs[32] = 0x48u;  // merge bits 3 and 6 are cleared without merge information
  v2::update_partial_reconfig_regs(&regs, *next, share, false);
  EXPECT_EQ(regs[32], 0x01000035u);  // 5 | 3 << 4 | pass 1 << 24
  EXPECT_EQ(regs[33], 0x00000003u);
  EXPECT_EQ(regs[34], 0x00080005u);
  // high = ceil4(ceil(8 x 8 / 8)) = 8 bytes; low = 8 x 8 channels / 4 = 16
  EXPECT_EQ(regs[35], 0x00080010u);
  EXPECT_EQ(regs[40], 0u);
  EXPECT_EQ(regs[41], 0x02000101u);  // two components; a lone HRC source is column 1
}

// input 7x2x8 -> "c" (Conv2D, 16 filters, 4-bit output) -> "d" (Dense1D reading 7x2x16)
struct FnpNext {
  velmo::test::ModelBuilder b;
  std::shared_ptr<velmo::Layer> d;
  Component share;
  FnpNext() {
    b.input(7, 2, 8);
    b.add("c", LayerType::Conv2D, velmo::test::conv2d_params(16, {{"output_bits", 4}}));
    d = b.add("d", LayerType::Dense1D, velmo::test::dense1d_params(10));
    share = np_share(4, 0, 10, {0, 0, Shape{7, 2, 16}}, {0, 0, Shape{7, 2, 16}});
    share.type = Type::FNP3;
    auto m = map(d, {share});
    m->sources = {std::make_shared<List>(List{comp(2), comp(3)})};
  }
};

TEST(PartialReconfiguration, FnpNext) {
  FnpNext g;
  std::vector<uint32_t> regs(64, 0u);
  v2::update_partial_reconfig_regs(&regs, *g.d, g.share, false);
  // 32: 5 | FNP mode {1} | input code 4/2 - 4/8 = 2 << 4
  EXPECT_EQ(regs[32], 0x27u);
  EXPECT_EQ(regs[33], 0u);
  EXPECT_EQ(regs[34], 0x00070002u);  // y 2, x 7
  // Row-padded input of 4-bit values, width 7, 16 channels: r = ceil(28 / 8) = 4,
  // low = ceil(4 x 16 / 4) = 16, high = 4.
  EXPECT_EQ(regs[35], 0x00040010u);
  EXPECT_EQ(regs[41], 0x01000302u);
}

TEST(PartialReconfiguration, Failures) {
  // A Dense1D straight after a 64x64 input has no layout that fits the FNP.
  velmo::test::ModelBuilder b;
  b.input(64, 64, 1);
  auto d = b.add("d", LayerType::Dense1D, velmo::test::dense1d_params(4));
  Component fnp = np_share(4, 0, 4, {0, 0, Shape{64, 64, 1}}, {0, 0, Shape{64, 64, 1}});
  fnp.type = Type::FNP3;
  map(d, {fnp});
  std::vector<uint32_t> regs(64, 0u);
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::update_partial_reconfig_regs(&regs, *d, fnp, false); }),
            "Unsupported padding.");

  // A next layer reading 16-bit values: input code 16/2 - 16/8 = 6 does not fit 2 bits.
  velmo::test::ModelBuilder w;
  w.input(8, 8, 4);
  w.add("c", LayerType::Conv2D, velmo::test::conv2d_params(8, {{"output_bits", 16}}));
  auto n = w.add("n", LayerType::Conv2D, velmo::test::conv2d_params(4));
  const Component share = np_share(2, 0, 4, {0, 0, Shape{8, 8, 8}}, {0, 0, Shape{8, 8, 8}});
  auto m = map(n, {share});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::update_partial_reconfig_regs(&regs, *n, share, false); }),
            "Attempted to write value 6 into a 2-bit field, which will cause an overflow.");

  // 128 components in the next layer do not fit the 7-bit count.
  DepthwiseNext g;
  const Component wide = np_share(3, 0, 32, {0, 0, Shape{8, 8, 32}}, {0, 0, Shape{8, 8, 32}});
  map(g.dw, List(128, wide));
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::update_partial_reconfig_regs(&regs, *g.dw, wide, false); }),
            "Attempted to write value 128 into a 7-bit field, which will cause an overflow.");
  // An overlapped width of 2048 does not fit the 11-bit field.
  const Component too_wide = np_share(3, 0, 32, {0, 0, Shape{8, 8, 32}}, {0, 0, Shape{2048, 8, 32}});
  map(g.dw, {too_wide});
  EXPECT_EQ(
      message_of<std::runtime_error>([&] { v2::update_partial_reconfig_regs(&regs, *g.dw, too_wide, false); }),
      "Attempted to write value 2048 into a 11-bit field, which will cause an overflow.");
}

TEST(RouteNpRegisters, RunsTheStepsForTheNpsOwnIdentifier) {
  // input 8x8x4 -> "c" (Conv2D) on NPs (2,1,0) and (3,1,0); the next pass's first layer "n"
  // also runs on (3,1,0).
  velmo::test::ModelBuilder b;
  b.input(8, 8, 4);
  auto c = b.conv("c", {}, 8);
  auto n = b.conv("n", {}, 8);
  auto cm = map(c, {comp(2), comp(3)});
  cm->sources = {std::make_shared<List>(List{comp(1, 1, 0, Type::DMA_ENDPOINT)})};
  cm->destinations = {std::make_shared<List>(List{comp(1, 1, 0, Type::DMA_ENDPOINT)})};
  cm->next_np_layer = 1;
  cm->p2p_out = false;
  Component shared = np_share(3, 0, 8, {0, 0, Shape{8, 8, 8}}, {0, 0, Shape{8, 8, 8}});
  shared.ident = {3, 1, 0, 0};
  auto nm = map(n, {shared});
  nm->input_np_layer = 4;
  nm->sources = {std::make_shared<List>(List{comp(2)})};

  std::vector<uint32_t> first(64, 0u), second(64, 0u);
  v2::route_np_registers(&first, *cm, comp(2), n, true, true);
  v2::route_np_registers(&second, *cm, comp(3), n, false, true);
  EXPECT_EQ(first[45], 0x01000101u);  // routing ran: endpoint column 1, output pass 1
  EXPECT_EQ(first[32], 0u);           // (2,1,0) is not an NP of the next layer
  EXPECT_EQ(first[2], 0x80u);         // pass input
  EXPECT_EQ(second[32], 0x04000035u);
  EXPECT_EQ(second[44] & 0x8000u, 0x8000u);
  EXPECT_EQ(second[2], 0u);
}

}  // namespace
