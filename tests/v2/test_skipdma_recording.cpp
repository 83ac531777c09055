// Skip-DMA channel programming of CNP and TNP-B layers: block offsets, order and words.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "v2/format_values.h"
#include "v2/program/skipdma_recording.h"

namespace {

using namespace velmo;
using velmo::test::v2::message_of;
using velmo::testing::Block;
using velmo::testing::decode_record;

constexpr auto kSkip = dma::Target::SkipDmaRegisters;

hw::Component np(uint8_t col, uint8_t row = 2, uint8_t id = 0, hw::Type type = hw::Type::CNP2) {
  hw::Component c;
  c.type = type;
  c.ident = {col, row, id, 0};
  c.np_details = hw::NpDetails{};
  return c;
}

hw::Component engine(hw::Type type, uint8_t col, uint8_t channel) {
  hw::Component c;
  c.type = type;
  c.ident = {col, 0, 0, channel};
  return c;
}

Block block(hw::Ident ident, uint16_t offset, std::vector<uint32_t> payload) {
  Block b;
  b.np = ident;
  b.target = kSkip;
  b.offset = offset;
  b.payload = std::move(payload);
  return b;
}

std::shared_ptr<LayerMapping> set_mapping(std::shared_ptr<Layer> const& layer, std::vector<hw::Component> nps) {
  auto m = std::make_shared<LayerMapping>();
  m->components = std::make_shared<ComponentList>(std::move(nps));
  dynamic_cast<LayerImpl&>(*layer).set_mapping(m);
  return m;
}

std::vector<Block> record_blocks(Layer const& layer) {
  auto record = program::new_record(Bench_v2);
  v2::record_skipdma(record.get(), layer);
  return decode_record(*record).blocks();
}

std::string failure(Layer const& layer) {
  return message_of<std::runtime_error>([&] { record_blocks(layer); });
}

// A Conv2D of 32 filters on a 10 x 6 x 3 input of 8 bits: Same padding, ReLU, so its
// output is 10 x 6 x 32 of 8 bits (5 x 3 x 32 with stride 2).
struct ConvFixture {
  explicit ConvFixture(int stride = 1)
      : model(test::conv2d_model(10, 6, 3, test::conv2d_params(32, {{"kernel_stride", stride}}))),
        layer(model->get_layer("conv")) {}
  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
};

// A merging layer on one NP at (3, 2, 1): load channel 0 at column 3, no merge info,
// pass index 2, load id 5.
std::shared_ptr<LayerMapping> merging(ConvFixture& f, std::vector<hw::Component> nps = {np(3, 2, 1)}) {
  auto m = set_mapping(f.layer, std::move(nps));
  m->np_layer = 2;
  m->skipdma_loads = {engine(hw::Type::SKIP_DMA_LOAD, 3, 0)};
  m->skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
  m->skipdma_load_info->np_layer = 5;
  return m;
}

TEST(SkipDmaRecording, LayerWithoutSkipDmaRecordsNothing) {
  ConvFixture f;
  set_mapping(f.layer, {np(2)});
  EXPECT_TRUE(record_blocks(*f.layer).empty());
}

TEST(SkipDmaRecording, LoadOfAMergingLayerOnOneNp) {
  ConvFixture f;
  merging(f);
  const hw::Ident load{3, 0, 0, 0};
  // Single destination (3, 2, 1): 2 | (1 << 1) << 4 | 2 << 16 | 3 << 24 = 0x03020022.
  // Link id = pass index 2: word 1 = 2 << 8; word 2 = 1 | 5 << 8 | 2 << 16 | 2 << 24.
  const std::vector<Block> expected = {
      block(load, 0x0003, {0x00020002}),
      block(load, 0x0028, {2}),
      block(load, 0x1001, {0}),
      block(load, 0x1004, {0x03020022, 0x00000200, 0x02020501, 0}),
      block(load, 0x102B, {0}),
  };
  EXPECT_EQ(record_blocks(*f.layer), expected);
}

TEST(SkipDmaRecording, LoadWordsFromTheMergeInformation) {
  ConvFixture f;
  // NPs in columns 2 to 5, unsorted: the range word 1 | 2 << 16 | 5 << 24.
  auto m = merging(f, {np(4), np(2), np(5), np(3)});
  m->merge_info = std::make_unique<MergeLayerMapInfo>();
  m->merge_info->link_id = 9;  // replaces the pass index as link id
  m->skipdma_loads[0].ident.channel = 3;
  m->skipdma_load_info->channel_offset = 4095;  // largest the 12-bit field holds
  const hw::Ident load{3, 0, 0, 3};
  const std::vector<Block> expected = {
      block(load, 0x0303, {0x00020002}),
      block(load, 0x0328, {2}),
      block(load, 0x1001, {0}),
      // 9 << 8 = 0x900; 1 | 5 << 8 | 9 << 16 | 9 << 24 = 0x09090501.
      block(load, 0x1304, {0x05020001, 0x00000900, 0x09090501, 0}),
      block(load, 0x132B, {4095}),
  };
  EXPECT_EQ(record_blocks(*f.layer), expected);
}

TEST(SkipDmaRecording, LoadFailures) {
  struct Case {
    const char* name;
    void (*change)(LayerMapping&);
    std::string message;
  } const cases[] = {
      {"slot 4 of a single destination", [](LayerMapping& m) { (*m.components)[0].ident.id = 4; },
       "Attempted to write value 16 into a 4-bit field, which will cause an overflow."},
      {"link id 256",
       [](LayerMapping& m) {
         m.merge_info = std::make_unique<MergeLayerMapInfo>();
         m.merge_info->link_id = 256;
       },
       "Attempted to write value 256 into a 8-bit field, which will cause an overflow."},
      {"channel offset 4096", [](LayerMapping& m) { m.skipdma_load_info->channel_offset = 4096; },
       "Attempted to write value 4096 into a 12-bit field, which will cause an overflow."},
  };
  for (auto const& c : cases) {
    ConvFixture f;
    c.change(*merging(f));
    EXPECT_EQ(failure(*f.layer), c.message) << c.name;
  }

  // A merging layer needs NPs with their details.
  for (auto nps : {std::vector<hw::Component>{}, std::vector<hw::Component>{np(2), np(3)}}) {
    ConvFixture f;
    auto m = merging(f, nps);
    if (!nps.empty()) (*m->components)[1].np_details.reset();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { record_blocks(*f.layer); }), "Merging layer has no CNPs.");
  }
}

TEST(SkipDmaRecording, StoreOfAConvolutionKeepsItsOutput) {
  ConvFixture f;
  auto m = set_mapping(f.layer, {np(3, 2, 1)});
  m->next_np_layer = 7;
  m->skipdma_stores = {engine(hw::Type::SKIP_DMA_STORE, 4, 1)};
  m->skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
  const hw::Ident store{4, 0, 0, 1};
  // Output 10 x 6 x 32 of 8 bits: line = ceil(10 x 8 / 32) = 3 words, total = 3 x 6 = 18.
  // Not routed: no destination word, 0x1126 = 7 << 8 with bit 0 clear.
  const std::vector<Block> not_routed = {
      block(store, 0x011C, {0x20}),
      block(store, 0x0122, {2, 2}),
      block(store, 0x013C, {0, 3, 18}),
      block(store, 0x1001, {0}),
      block(store, 0x1126, {0x0700}),
  };
  EXPECT_EQ(record_blocks(*f.layer), not_routed);

  // Routed to its own NP (3, 2, 1): destination 0x03020022 at 0x1124, bit 0 of 0x1126 set.
  m->skipdma_store_info->single_target = 1;
  std::vector<Block> routed = not_routed;
  routed.insert(routed.begin() + 4, block(store, 0x1124, {0x03020022}));
  routed.back().payload = {0x0701};
  EXPECT_EQ(record_blocks(*f.layer), routed);
}

TEST(SkipDmaRecording, DualOutputStoreKeepsTheInput) {
  ConvFixture f(2);
  auto m = set_mapping(f.layer, {np(3)});
  m->next_np_layer = 7;
  m->merge_info = std::make_unique<MergeLayerMapInfo>();
  m->merge_info->dual_output = true;
  m->merge_info->dual_output_id = 12;
  // With a dual output the only store is the dual-output one, even with routing set.
  m->skipdma_stores = {engine(hw::Type::SKIP_DMA_STORE, 4, 2)};
  m->skipdma_store_dual_output_info = std::make_unique<SkipDmaStoreInfo>();
  m->skipdma_store_dual_output_info->single_target = 1;
  const hw::Ident store{4, 0, 0, 2};
  // Input 10 x 6 x 3 of 8 bits: line = ceil(10 x 8 / 32) = 3, total = 3 x 6 = 18 (the
  // 5 x 3 output would give 2 and 6). Id = the dual-output id 12, not routed.
  const std::vector<Block> expected = {
      block(store, 0x021C, {0x20}),
      block(store, 0x0222, {2, 2}),
      block(store, 0x023C, {0, 3, 18}),
      block(store, 0x1001, {0}),
      block(store, 0x1226, {12 << 8}),
  };
  EXPECT_EQ(record_blocks(*f.layer), expected);
}

TEST(SkipDmaRecording, StoreFailures) {
  ConvFixture f;
  auto m = set_mapping(f.layer, {np(3)});
  m->skipdma_stores = {engine(hw::Type::SKIP_DMA_STORE, 4, 1)};
  // Without its record the store cannot be programmed.
  EXPECT_EQ(failure(*f.layer), "Layer 'conv' has a skip-DMA store without its record");
  m->skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
  // An output pass index of 255 (not linked) fits the 8-bit id.
  m->next_np_layer = 255;
  EXPECT_EQ(record_blocks(*f.layer).back().payload, std::vector<uint32_t>{0xFF00});
}

// A BufferTempConv with "fifo_size" 3 on a 4 x 3 x 20 input of 8 bits, on one TNP-B at
// (2, 3, 0), with its FIFO load on channel 1 and its store on channel 2 at column 2.
struct TnpBFixture {
  explicit TnpBFixture(int fifo_size)
      : model(test::single_layer_model(LayerType::BufferTempConv,
                                       test::buffer_temp_conv_params(8, {{"fifo_size", fifo_size}}), 4, 3, 20)),
        layer(model->get_layer("layer")) {
    mapping = set_mapping(layer, {np(2, 3, 0, hw::Type::TNP_B)});
    mapping->np_layer = 4;
    mapping->tnpb_skipdma = true;
    mapping->sources = {std::make_shared<ComponentList>(ComponentList{np(5, 1, 0)})};
    mapping->skipdma_loads = {engine(hw::Type::SKIP_DMA_LOAD, 2, 1)};
    mapping->skipdma_stores = {engine(hw::Type::SKIP_DMA_STORE, 2, 2)};
    mapping->skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
    mapping->skipdma_load_info->np_layer = 3;
    mapping->skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
    mapping->skipdma_store_info->single_target = 1;
  }
  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
  std::shared_ptr<LayerMapping> mapping;
};

TEST(SkipDmaRecording, TnpBLayer) {
  TnpBFixture f(3);
  const hw::Ident load{2, 0, 0, 1}, store{2, 0, 0, 2};
  const std::vector<Block> expected = {
      // The FIFO load is started twice, at (1 << 8) + 0.
      block(load, 0x0100, {0x83000601}),
      block(load, 0x0100, {0x83000601}),
      // Store: frames fifo + 1 = 4; input 4 x 3 x 20 of 8 bits: line = ceil(8 x 20 / 32) = 5
      // words (one position's channels), total = 5 x 4 = 20; depth word 3.
      block(store, 0x021C, {0x20}),
      block(store, 0x0222, {2, 4}),
      block(store, 0x023C, {3, 5, 20}),
      block(store, 0x1001, {0}),
      // Routed to the layer's inputs: the source (5, 1), the load and the store, in
      // columns 2 to 5: 1 | 2 << 16 | 5 << 24.
      block(store, 0x1224, {0x05020001}),
      // Id = pass index 4 - 1 = 3, bit 0 set on a TNP-B: 0x301.
      block(store, 0x1226, {0x0301}),
      // Load: fifo 3 << 16 | 2 and no 0x0128 entry; link id = pass index 4, load id 3;
      // destination the TNP-B (2, 3, 0): 2 | 1 << 4 | 3 << 16 | 2 << 24 = 0x02030012.
      block(load, 0x0103, {0x00030002}),
      block(load, 0x1001, {0}),
      block(load, 0x1104, {0x02030012, 0x00000400, 0x04040301, 0}),
      block(load, 0x112B, {0}),
  };
  EXPECT_EQ(record_blocks(*f.layer), expected);
}

TEST(SkipDmaRecording, TnpBFailures) {
  {
    // fifo 16: frames 17 fit 12 bits, the depth word's 4-bit field does not.
    TnpBFixture f(16);
    EXPECT_EQ(failure(*f.layer), "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  }
  {
    // Pass index 0: the store id 0 - 1 wraps round and is refused.
    TnpBFixture f(3);
    f.mapping->np_layer = 0;
    EXPECT_EQ(failure(*f.layer),
              "Attempted to write value 4294967295 into a 8-bit field, which will cause an overflow.");
  }
  {
    // Every TNP-B layer reads its input through its FIFO load.
    TnpBFixture f(3);
    f.mapping->skipdma_loads.clear();
    EXPECT_EQ(failure(*f.layer), "Skip DMA load should not be null.");
  }
}

TEST(SkipDmaRecording, ChannelsBeyondTheRegistersAreRefusedBeforeAnyBlock) {
  // Channel c's first bank is (c << 8) + register and the second bank starts at 0x1000:
  // channel 16's first bank would be channel 0's second bank (0x101C, 0x1022, 0x103C).
  struct Case {
    const char* name;
    uint8_t channel;
    bool tnp_b;
    void (*place)(LayerMapping&, uint8_t channel);
  } const cases[] = {
      {"TNP-B FIFO load", 16, true, [](LayerMapping& m, uint8_t c) { m.skipdma_loads[0].ident.channel = c; }},
      // The FIFO load's two start blocks would come first; nothing is written at all.
      {"TNP-B store", 16, true, [](LayerMapping& m, uint8_t c) { m.skipdma_stores[0].ident.channel = c; }},
      {"TNP-B store 127", 127, true, [](LayerMapping& m, uint8_t c) { m.skipdma_stores[0].ident.channel = c; }},
      {"TNP-B store 255", 255, true, [](LayerMapping& m, uint8_t c) { m.skipdma_stores[0].ident.channel = c; }},
      {"merging load", 16, false, [](LayerMapping& m, uint8_t c) { m.skipdma_loads[0].ident.channel = c; }},
      {"dual-output store", 16, false,
       [](LayerMapping& m, uint8_t c) {
         m.merge_info = std::make_unique<MergeLayerMapInfo>();
         m.merge_info->dual_output = true;
         m.skipdma_stores = {engine(hw::Type::SKIP_DMA_STORE, 4, c)};
         m.skipdma_store_dual_output_info = std::make_unique<SkipDmaStoreInfo>();
       }},
  };
  for (auto const& c : cases) {
    TnpBFixture tnp_b(3);
    ConvFixture conv;
    std::shared_ptr<Layer> layer = c.tnp_b ? tnp_b.layer : conv.layer;
    c.place(c.tnp_b ? *tnp_b.mapping : *merging(conv), c.channel);
    auto record = program::new_record(Bench_v2);
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::record_skipdma(record.get(), *layer); }),
              "Layer '" + layer->get_name() + "': skip-DMA channel " + std::to_string(c.channel) +
                  " is beyond the 16 channels the skip-DMA registers address")
        << c.name;
    EXPECT_TRUE(decode_record(*record).blocks().empty()) << c.name;
  }

  // Channel 15, the last one, is programmed: its second bank 0x1F1C.. stays its own.
  TnpBFixture f(3);
  f.mapping->skipdma_stores[0].ident.channel = 15;
  const auto blocks = record_blocks(*f.layer);
  ASSERT_EQ(blocks.size(), 12u);
  EXPECT_EQ(blocks[2].offset, 0x0F1C);
  EXPECT_EQ(blocks[7].offset, 0x1F26);
}

TEST(SkipDmaRecording, DestinationWord) {
  // (col 3, row 2, id 3): 2 | 8 << 4 | 2 << 16 | 3 << 24.
  EXPECT_EQ(v2::skipdma_destination_word({np(3, 2, 3)}), 0x03020082u);
  // Two NPs in one column: a range of one column; rows and ids are not encoded.
  EXPECT_EQ(v2::skipdma_destination_word({np(6, 1, 3), np(6, 4, 0)}), 0x06060001u);
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::skipdma_destination_word({}); }),
            "Skip DMA channel has no destination.");
}

}  // namespace
