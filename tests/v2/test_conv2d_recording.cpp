// Recording of Conv2D layers on second-generation CNPs (register images and tracks), and
// the layer recorder's dispatch, whose one built route so far leads here.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_constraints.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v2/format_values.h"
#include "v2/program/recorders.h"

namespace {

namespace v2 = velmo::v2;
using velmo::Layer;
using velmo::LayerMapping;
using velmo::LayerType;
using velmo::NpSpace;
using velmo::Shape;
using velmo::dma::Target;
using velmo::hw::Component;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::test::conv2d_params;
using velmo::test::Params;
using velmo::test::v2::byte_of;
using velmo::test::v2::message_of;
using velmo::test::v2::words;
using velmo::testing::Block;
using List = std::vector<Component>;

Component plain(uint8_t col, uint8_t row = 1, uint8_t id = 0, Type type = Type::CNP2) {
  Component c;
  c.type = type;
  c.ident = {col, row, id, 0};
  return c;
}

Component np(uint8_t col, uint8_t id, uint32_t start, uint32_t filters, NpSpace spatial, NpSpace overlapped) {
  Component c = plain(col, 1, id);
  velmo::hw::NpDetails details;
  details.start_neuron = start;
  details.filters = filters;
  details.spatial_partition = spatial;
  details.overlapped_partition = overlapped;
  details.single_buffer = true;
  c.np_details = details;
  return c;
}

// The layer "conv" of input (w x h x c, 8-bit) -> conv, mapped on `nps`: fed by the DMA
// endpoint (column 1), sending to two NPs in column 4, pass index 1, output pass 2.
struct Recorded {
  std::unique_ptr<velmo::Model> model;
  std::shared_ptr<Layer> layer;
  std::shared_ptr<LayerMapping> mapping;

  Recorded(uint32_t w, uint32_t h, uint32_t c, Params const& params, List nps)
      : Recorded(velmo::test::conv2d_model(w, h, c, params), std::move(nps)) {}
  Recorded(std::unique_ptr<velmo::Model> m, List nps, std::string const& name = "conv") : model(std::move(m)) {
    layer = model->get_layer(name);
    mapping = std::make_shared<LayerMapping>();
    mapping->components = std::make_shared<List>(std::move(nps));
    mapping->np_layer = 1;
    mapping->next_np_layer = 2;
    mapping->p2p_out = false;
    mapping->sources = {std::make_shared<List>(List{plain(1, 1, 0, Type::DMA_ENDPOINT)})};
    mapping->destinations = {std::make_shared<List>(List{plain(4), plain(4, 1, 1)})};
    dynamic_cast<velmo::LayerImpl&>(*layer).set_mapping(mapping);
  }

  std::map<Ident, std::vector<uint32_t>> images(std::vector<Ident> const& excluded = {}, bool registers_only = false,
                                                bool pass_input = false, bool padded_output = false) const {
    return v2::format_conv2d_np_registers(*layer, nullptr, pass_input, false, excluded, registers_only,
                                          padded_output);
  }
  std::vector<Block> blocks(std::vector<Ident> const& excluded = {}, bool registers_only = false) const {
    auto record = v2::record_program_conv2d_layer(*velmo::test::v2_device(), *layer, nullptr, false, false, excluded,
                                                  registers_only, false);
    return velmo::testing::decode_record(*record).blocks();
  }
  void set(std::string const& name, std::initializer_list<uint32_t> at, int value) const {
    auto t = layer->variables()->get(name);
    if (t->type() == velmo::TensorType::uint8) {
      t->set<uint8_t>(at, static_cast<uint8_t>(value));
    } else {
      t->set<int8_t>(at, static_cast<int8_t>(value));
    }
  }
};

// 8x8x4 input, 16 filters, split by rows: NP (2,1,0) rows 0-3 reads rows 0-4, NP (3,1,2)
// rows 4-7 reads rows 3-7.
Recorded row_split(Params const& overrides = {}) {
  return Recorded(8, 8, 4, conv2d_params(16, overrides),
                  {np(2, 0, 0, 16, {0, 0, Shape{8, 4, 4}}, {0, 0, Shape{8, 5, 4}}),
                   np(3, 2, 0, 16, {0, 4, Shape{8, 4, 4}}, {0, 3, Shape{8, 5, 4}})});
}

// 8x8x4 input, 16 filters, split by filters: NP (2,1,0) filters 0-7, NP (3,1,0) 8-15.
Recorded filter_split(Params const& overrides = {}) {
  return Recorded(8, 8, 4, conv2d_params(16, overrides),
                  {np(2, 0, 0, 8, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}}),
                   np(3, 0, 8, 8, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
}

std::vector<Target> targets(std::vector<Block> const& blocks) {
  std::vector<Target> t;
  for (auto const& b : blocks) t.push_back(b.target);
  return t;
}

TEST(Conv2dRegisters, FullImages) {
  auto images = row_split().images();
  ASSERT_EQ(images.size(), 2u);
  // Kernel 3, stride 1, Same padding (1 on each side), no pooling, ReLU, 8-bit in and out.
  // NP (2,1,0): input rows 0-3, overlapped rows 0-4, width 8, 4 channels.
  //  1: {7-4} 2 | {22} single buffer                             = 0x00400020
  //  3: pass 1 << 24 | IB 3 | {7} | FW 3 << 4 | OB 3 << 12 | EN_ACT | 2 NPs << 16 = 0x0102B0B3
  //  4: {31} | input words 5 rows x (row bytes 8 x 4 channels / 4)  = 0x80000028
  //  8: 4 rows | 8 columns << 16;  10: 5 cut rows | 8 << 16;  11: icont 8 | channel content
  //     6 x 16 / 8 = 12 << 12;  20: kernel 3 << 28;  21: 16 filters;  25: 4 output rows |
  //     8 columns << 16;  26: 16 filters << 16;  27: pool 1 | stride 1 << 4;  28: row bytes
  //     8 << 16 | row words 8;  29: 2 filter groups << 16
  // 44-47: not P2P, destinations in column 4, output pass 2, source the endpoint (column 1),
  //     own NPs in columns 2-3;  52: no merge {7}
  const std::vector<std::pair<size_t, uint32_t>> common = {
      {1, 0x00400020u},  {2, 8u},           {3, 0x0102B0B3u},  {4, 0x80000028u},  {5, 0x00130100u},
      {6, 0x08040000u},  {10, 0x00080005u}, {11, 0x0000C008u}, {12, 0x52000000u}, {13, 0x10u},
      {20, 0x30000000u}, {21, 16u},         {25, 0x00080004u}, {26, 0x00100000u}, {27, 0x11u},
      {28, 0x00080008u}, {29, 0x00020000u}, {37, 0xFF000000u}, {44, 0xFF080008u}, {45, 0x02000404u},
      {46, 0x00000101u}, {47, 0x00000402u}, {52, 0x80u},       {57, 64u}};
  auto first = common;
  first.push_back({8, 0x00080004u});
  first.push_back({56, 0x00800000u});
  EXPECT_EQ(images.at(Ident{2, 1, 0, 0}), words(64, first));
  // NP (3,1,2): row overlap -1 (111) in word 8, cut origin 3 in word 9, first output row 4 in
  // word 24, slot 2 in word 56.
  auto second = common;
  second.push_back({8, 0x00087004u});
  second.push_back({9, 3u});
  second.push_back({24, 4u});
  second.push_back({56, 0x01800100u});
  EXPECT_EQ(images.at(Ident{3, 1, 2, 0}), words(64, second));
}

TEST(Conv2dRegisters, FlagsFromTheArguments) {
  auto images = row_split().images({}, false, true, true);
  auto const& regs = images.at(Ident{2, 1, 0, 0});
  EXPECT_EQ(regs[2], 0x88u);        // pass input
  EXPECT_EQ(regs[1], 0x20400020u);  // {29} padded output
}

TEST(Conv2dRegisters, ExcludedNpStillCounts) {
  auto images = row_split().images({Ident{3, 1, 2, 0}});
  ASSERT_EQ(images.size(), 1u);
  auto const& regs = images.at(Ident{2, 1, 0, 0});
  EXPECT_EQ((regs[3] >> 16) & 0xFFu, 2u);  // NP_NUM counts both
  EXPECT_EQ(regs[47], 0x0402u);            // own columns 2-3 with the destinations' 4
}

TEST(Conv2dRegisters, OutputChannelOffsetOnlyInTheFirstFilter) {
  auto r = filter_split();
  r.mapping->output_channel_offset = std::make_unique<uint32_t>(32);
  auto images = r.images();
  EXPECT_EQ(images.at(Ident{2, 1, 0, 0})[26], 0x00080020u);  // 0 + 32, 8 filters
  EXPECT_EQ(images.at(Ident{3, 1, 0, 0})[26], 0x00080028u);  // 8 + 32
}

TEST(Conv2dRegisters, PoolingWord) {
  struct Case {
    const char* name;
    Params overrides;
    uint32_t word27;
  };
  const Case cases[] = {
      {"no pooling", {}, 0x11u},
      {"max 2", {{"pool_type", 1}, {"pool_size", 2}}, 0x22u},
      {"global average", {{"pool_type", 2}, {"pool_size", -1}}, 0x111u},  // {8} global
  };
  for (auto const& c : cases) {
    Recorded r(8, 8, 4, conv2d_params(16, c.overrides),
               {np(2, 0, 0, 16, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
    EXPECT_EQ(r.images().at(Ident{2, 1, 0, 0})[27], c.word27) << c.name;
  }
  // After a layer that max-pools without an activation: word 2 bit 8.
  velmo::test::ModelBuilder b;
  b.input(16, 16, 4);
  b.add("p", LayerType::Conv2D,
        conv2d_params(4, {{"pool_type", 1}, {"pool_size", 2}, {"activation", 0}, {"output_bits", 8}}));
  b.add("conv", LayerType::Conv2D, conv2d_params(8));
  Recorded after(b.release(), {np(2, 0, 0, 8, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
  EXPECT_EQ(after.images().at(Ident{2, 1, 0, 0})[2], 0x108u);
}

TEST(Conv2dRegisters, InputWordsLimit) {
  // 8-bit input 64 wide with 64 channels: 64 row bytes, 1024 words per row.
  auto share = [](uint32_t rows) {
    return np(2, 0, 0, 8, {0, 0, Shape{64, rows, 64}}, {0, 0, Shape{64, rows, 64}});
  };
  Recorded fits(64, 64, 64, conv2d_params(8), {share(63)});
  EXPECT_EQ(fits.images().at(Ident{2, 1, 0, 0})[4], 0x8000FC00u);  // 63 x 1024 = 64512
  Recorded too_many(64, 64, 64, conv2d_params(8), {share(64)});
  EXPECT_EQ(message_of<std::runtime_error>([&] { too_many.images(); }),
            "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
}

TEST(Conv2dRegisters, FilterCountLimit) {
  auto share = [](uint32_t filters) {
    return np(2, 0, 0, filters, {0, 0, Shape{8, 8, 1}}, {0, 0, Shape{8, 8, 1}});
  };
  Recorded fits(8, 8, 1, conv2d_params(1023), {share(1023)});
  auto regs = fits.images().at(Ident{2, 1, 0, 0});
  EXPECT_EQ(regs[21], 1023u);
  EXPECT_EQ(regs[29], 128u << 16);  // (1023 + 7) / 8 groups
  Recorded too_many(8, 8, 1, conv2d_params(1024), {share(1024)});
  EXPECT_EQ(message_of<std::runtime_error>([&] { too_many.images(); }),
            "Attempted to write value 1024 into a 10-bit field, which will cause an overflow.");
}

TEST(Conv2dRegisters, Failures) {
  velmo::test::ModelBuilder b;
  b.input(8, 8, 4);
  auto unmapped = b.conv("conv");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_conv2d_np_registers(*unmapped, nullptr, false, false, {}, false, false); }),
            "Layer 'conv' has no hardware mapping.");

  auto unbuilt = velmo::test::make_layer(LayerType::Conv2D, conv2d_params(4), "loose");
  auto m = std::make_shared<LayerMapping>();
  m->components = std::make_shared<List>(List{np(2, 0, 0, 4, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
  dynamic_cast<velmo::LayerImpl&>(*unbuilt).set_mapping(m);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v2::format_conv2d_np_registers(*unbuilt, nullptr, false, false, {}, false, false); }),
            "The layer loose is not built");

  auto dw = b.add("dw", LayerType::DepthwiseConv2D, velmo::test::depthwise_conv2d_params());
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v2::record_program_conv2d_layer(*velmo::test::v2_device(), *dw, nullptr, false, false, {}, false, false);
            }),
            "Invalid layer type for CNP recording.");
}

// --- tracks ------------------------------------------------------------------------------

TEST(Conv2dRecording, TracksPerNp) {
  auto r = filter_split();
  for (uint32_t f = 0; f < 16; ++f) {
    r.set("weights", {0, 0, 0, f}, int(f) + 1);
    r.set("bias", {f}, int(f));
  }
  for (uint32_t c = 0; c < 4; ++c) r.set("input_shift", {c}, int(c) + 1);
  auto blocks = r.blocks();
  ASSERT_EQ(blocks.size(), 8u);  // no skip-DMA engine: nothing after the NPs
  const Target order[] = {Target::NpRegisters, Target::NpWeights96, Target::NpInputShift, Target::NpVariables};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(blocks[i].np, (i < 4 ? Ident{2, 1, 0, 0} : Ident{3, 1, 0, 0})) << i;
    EXPECT_EQ(blocks[i].target, order[i % 4]) << i;
    EXPECT_EQ(blocks[i].offset, 0) << i;
  }
  EXPECT_EQ(blocks[0].payload.size(), 64u);
  // Weights of 8 filters, kernel 3: 6 weight words per channel, 4 channels, 3 DMA words
  // each = 72 words; byte 3f holds weight (0, 0, 0, first + f).
  ASSERT_EQ(blocks[1].payload.size(), 72u);
  EXPECT_EQ(byte_of(blocks[1].payload, 0), 1);
  EXPECT_EQ(byte_of(blocks[1].payload, 3), 2);
  EXPECT_EQ(byte_of(blocks[5].payload, 0), 9);
  EXPECT_EQ(byte_of(blocks[5].payload, 3), 10);
  // The layer's four input shifts, one byte each, padded to 8 bytes, on every NP.
  EXPECT_EQ(blocks[2].payload, (std::vector<uint32_t>{0x04030201u, 0u}));
  EXPECT_EQ(blocks[6].payload, blocks[2].payload);
  // Variables: output scale 1 | bias f << 8 in word 2f, clipping value 0 in word 2f + 1.
  ASSERT_EQ(blocks[3].payload.size(), 16u);
  EXPECT_EQ(blocks[3].payload[2], 0x101u);
  EXPECT_EQ(blocks[7].payload[0], 0x801u);
}

TEST(Conv2dRecording, LutActivationAfterAdd) {
  auto r = Recorded(8, 8, 4, conv2d_params(16, {{"activation", 2}}),
                    {np(2, 0, 0, 8, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
  auto merge = std::make_unique<velmo::MergeLayerMapInfo>();
  merge->is_add = true;
  merge->link_id = 1;
  merge->a_shift = velmo::test::v2::zeros(velmo::TensorType::uint8, Shape{16});
  merge->b_shift = velmo::test::v2::zeros(velmo::TensorType::uint8, Shape{16});
  merge->output_shift = velmo::test::v2::zeros(velmo::TensorType::int8, Shape{16});
  r.mapping->merge_info = std::move(merge);
  r.mapping->skipdma_loads = {plain(1, 1, 3, Type::SKIP_DMA_LOAD)};
  r.mapping->skipdma_loads[0].ident.channel = 4;
  r.mapping->skipdma_load_info = std::make_unique<velmo::SkipDmaLoadInfo>();

  auto blocks = r.blocks();
  ASSERT_GE(blocks.size(), 6u);
  auto first_six = targets(blocks);
  first_six.resize(6);
  EXPECT_EQ(first_six, (std::vector<Target>{Target::NpRegisters, Target::NpWeights96, Target::NpInputShift,
                                 Target::NpVariables, Target::NpLut, Target::NpMergeShift}));
  for (size_t i = 6; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].target, Target::SkipDmaRegisters) << i;
  EXPECT_EQ(blocks[4].payload.size(), 1024u);  // two 14-bit entries a word
  // Merge shifts of all 16 merged channels (not only the NP's 8 filters): a = b = 0 gives
  // byte 0x80 ({7} a <= b) per channel.
  EXPECT_EQ(blocks[5].payload, std::vector<uint32_t>(4, 0x80808080u));
  // Word 52 carries the merge link: {0} {1} {2} Add {4} {7} not first in pass, link 1.
  EXPECT_EQ(blocks[0].payload[52], 0x00010097u);
}

TEST(Conv2dRecording, RegistersOnly) {
  auto r = filter_split();
  r.mapping->merge_info = std::make_unique<velmo::MergeLayerMapInfo>();
  r.mapping->skipdma_loads = {plain(1, 1, 3, Type::SKIP_DMA_LOAD)};
  auto blocks = r.blocks({}, true);
  ASSERT_EQ(blocks.size(), 2u);  // one register image per NP, no skip-DMA blocks
  EXPECT_EQ(blocks[0].target, Target::NpRegisters);
  EXPECT_EQ(blocks[1].target, Target::NpRegisters);
  EXPECT_EQ(blocks[1].np, (Ident{3, 1, 0, 0}));
  EXPECT_EQ(blocks[0].payload[3] >> 24, 0xFEu);
  EXPECT_EQ(blocks[0].payload[52], 0u);  // the skip-DMA words keep their defaults
  EXPECT_EQ(blocks[0].payload[53], 0u);
}

TEST(Conv2dRecording, ExcludedNpGetsNoTrack) {
  auto blocks = filter_split().blocks({Ident{2, 1, 0, 0}});
  ASSERT_EQ(blocks.size(), 4u);
  for (auto const& b : blocks) EXPECT_EQ(b.np, (Ident{3, 1, 0, 0}));
}

TEST(Conv2dRecording, WeightTarget) {
  struct Case {
    int kernel;
    int weights_bits;
    Target target;
  };
  const Case cases[] = {
      {7, 8, Target::NpWeights},    // four-word form
      {3, 8, Target::NpWeights96},  // three-word form
      {1, 8, Target::NpWeights96},
      {3, 4, Target::NpWeights},  // 4-bit weights always go as halves
  };
  for (auto const& c : cases) {
    Recorded r(8, 8, 4, conv2d_params(8, {{"kernel_size", c.kernel}, {"weights_bits", c.weights_bits}}),
               {np(2, 0, 0, 8, {0, 0, Shape{8, 8, 4}}, {0, 0, Shape{8, 8, 4}})});
    EXPECT_EQ(r.blocks().at(1).target, c.target) << c.kernel << " " << c.weights_bits;
  }
}

// --- the layer recorder's dispatch ----------------------------------------------------------

struct Dispatch {
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v2_device();
  velmo::HardwareConstraints constraints =
      velmo::make_hardware_constraints(velmo::IpVersion::v2, velmo::SramSize_v2);
  v2::LayerRecorderImpl recorder{*device, constraints};

  std::unique_ptr<velmo::program::Record> record(Layer const& layer, bool registers_only = false) const {
    return recorder.record_layer(layer, layer, nullptr, false, false, {}, registers_only, false);
  }
};

TEST(V2LayerRecorder, MergeAndDequantizerLayersGetEmptyRecords) {
  auto g = velmo::test::residual_graph();
  auto cat = velmo::test::concat_graph();
  velmo::test::ModelBuilder b;
  b.input(4, 4, 3);
  b.conv("c");
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  Dispatch d;
  for (auto const& layer : {g["add"], cat["cat"], dq}) {
    auto record = d.record(*layer);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, velmo::Bench_v2) << layer->get_name();
    EXPECT_TRUE(record->tracks.empty()) << layer->get_name();
  }
}

TEST(V2LayerRecorder, UnsupportedTypes) {
  Dispatch d;
  struct Case {
    LayerType type;
    Params params;
    const char* message;
  };
  const Case cases[] = {
      {LayerType::ExtractToken, {}, "Unsupported layer type: 18"},
      {LayerType::StatefulRecurrentLegacy, velmo::test::stateful_recurrent_params(4, 4), "Unsupported layer type: 23"},
      {LayerType::InputData, velmo::test::input_params(4, 4, 1), "Unsupported layer type: 1"},
      {LayerType::Dense2D, {{"units", 4}}, "Unsupported layer type: 7"},
      {LayerType::Convolutional, velmo::test::convolutional_params(4), "Unsupported layer type: 4"},
  };
  for (auto const& c : cases) {
    auto layer = velmo::test::make_layer(c.type, c.params, "x");
    EXPECT_EQ(message_of<std::runtime_error>([&] { d.record(*layer); }), c.message);
  }
}

TEST(V2LayerRecorder, Conv2dGoesToItsRecorder) {
  auto r = filter_split();
  auto record = Dispatch{}.record(*r.layer, true);
  auto blocks = velmo::testing::decode_record(*record).blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].target, Target::NpRegisters);
}

TEST(V2LayerRecorder, NoLearning) {
  Dispatch d;
  auto r = filter_split();
  EXPECT_EQ(message_of<std::runtime_error>([&] { d.recorder.record_learning_layer(*r.layer, false); }),
            "Learning not implemented on v2.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { d.recorder.sync_learning_vars(r.layer); }),
            "Learning not implemented on v2.");
}

}  // namespace
