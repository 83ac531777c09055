#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/mapped_layers.h"
#include "v1/program/fnp_recording.h"
#include "v1/register_images.h"

namespace {

using velmo::Dense;
using velmo::LayerType;
using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::testing::Block;
using velmo::testing::decode_record;
using velmo::test::message_of;
using velmo::test::np;
using velmo::test::np_image;
using velmo::test::space;
namespace v1 = velmo::v1;

// input (w x h x c, `bits` bits) -> "fc" on one FNP of the given type at (4, 1, slot),
// layer number 2, fed by a CNP in column 2 and feeding the DMA endpoint (1, 1, 0).
struct DenseFixture {
  velmo::test::ModelBuilder builder;
  std::shared_ptr<velmo::Layer> layer;
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v1_device();
  Ident ident;

  DenseFixture(Type type, velmo::test::Params const& params, uint32_t w, uint32_t h, uint32_t c, int bits,
               bool single_buffer = true) {
    builder.input(w, h, c, bits);
    layer = builder.add("fc", LayerType::FullyConnected, params);
    const uint8_t slot = type == Type::FNP3 ? 1 : 0;
    ident = Ident{4, 1, slot, 0};
    const auto whole = space(0, 0, Shape{w, h, c});
    auto mapping = velmo::test::map_layer(
        *layer, {np(type, 4, 1, slot, 0, uint32_t(params.at("units")), whole, whole, single_buffer)}, 2);
    mapping->sources = {std::make_shared<velmo::ComponentList>(
        velmo::ComponentList{velmo::test::component(Type::CNP1, 2, 1, 0)})};
  }

  std::vector<uint32_t> registers() const {
    return v1::format_dense_np_registers(*device, *layer, false, nullptr, false, false).at(ident);
  }
};

// 4 x 2 x 8 input of 1 bit, 3 units of 1-bit weights, activation with 2-bit output.
velmo::test::Params three_units() { return velmo::test::fully_connected_params(3, {{"act_bits", 2}}); }

TEST(FnpRegisters, WholeImageOnAnFnp3) {
  DenseFixture f(Type::FNP3, three_units(), 4, 2, 8, 1);
  // Memory image: 64 inputs = 2 groups, 2 + 4 words per neuron, 3 neurons: 18 words, one
  // block of 82 x 256 words.
  const auto expected = np_image({
      {1, 0x01500070u},   // {4-6} 1, NP2NP_CFG 1, CNP4FNP_NUM 1, {22} single buffer
      {3, 0x02019000u},   // act bits 1 << 12, activation, {23-16} 1, layer 2
      {10, 0x00040002u},  // height 2, width 4
      {11, 0x00008000u},  // 4 x 2 = 8 << 12
      {14, 0x80000002u},  // (64 + 31) >> 5 = 2 words
      {15, 3u},           // units
      {16, 0x20000000u},  // activation
      {17, 0x00100012u},  // 18 words, 1 block
      {44, 0x06080001u},  // P2P out, last layer
      {45, 0xFF100101u},  // to the DMA endpoint
      {46, 0x00000202u},  // from column 2
      {47, 0x00000401u},  // columns 1-4
  });
  EXPECT_EQ(f.registers(), expected);
}

TEST(FnpRegisters, Fnp2RoutesTheConfigurationDma) {
  // NP2NP_CFG 3 and no CNP4FNP_NUM; no weight-block word; word 49 routes the configuration
  // DMA to the mesh's dma_conf (col 1, row 1, slot 1): 1 | 1 << 8 | 2 << 16.
  DenseFixture f(Type::FNP2, three_units(), 4, 2, 8, 1);
  const auto regs = f.registers();
  EXPECT_EQ(regs[1], 0x00700070u);
  EXPECT_EQ(regs[17], 0u);
  EXPECT_EQ(regs[49], 0x00020101u);
}

TEST(FnpRegisters, BitWidthFields) {
  // Word 3 {1-0} input bits >> 1, {5-4} weight bits - 2, {7} weights wider than 1 bit.
  struct Case {
    int input_bits, weights_bits;
    uint32_t low_bits;
  };
  const Case cases[] = {{1, 1, 0x00u}, {2, 2, 0x81u}, {4, 3, 0x92u}, {1, 4, 0xA0u}};
  for (auto const& c : cases) {
    DenseFixture f(Type::FNP3, velmo::test::fully_connected_params(3, {{"weights_bits", c.weights_bits}}), 4, 2, 8,
                   c.input_bits);
    EXPECT_EQ(f.registers()[3] & 0xFFu, c.low_bits) << c.input_bits << " / " << c.weights_bits;
  }
}

TEST(FnpRegisters, FourBitInputsNeedSingleBuffer) {
  DenseFixture f(Type::FNP3, three_units(), 4, 2, 8, 4, false);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { f.registers(); }), "4-bit FNP inputs require single buffer mode");
  // Dual buffer with narrower inputs: word 1 bit 22 clear.
  DenseFixture g(Type::FNP3, three_units(), 4, 2, 8, 2, false);
  EXPECT_EQ(g.registers()[1], 0x01100070u);
}

TEST(FnpRegisters, PassFlagsAndNextPassOnTheSameNp) {
  // The next pass's first layer (a 1 x 1 x 16 FullyConnected on the same FNP3, input layer
  // number 4) reconfigures the NP: word 32 = {0} {1} {2} 1, {31-24} 4.
  DenseFixture f(Type::FNP3, three_units(), 4, 2, 8, 1);
  velmo::test::ModelBuilder next_builder;
  next_builder.input(1, 1, 16, 1);
  auto next = next_builder.add("next", LayerType::FullyConnected, velmo::test::fully_connected_params(2));
  velmo::test::map_layer(*next, {velmo::test::component(Type::FNP3, 4, 1, 1)})->input_np_layer = 4;
  const auto regs = v1::format_dense_np_registers(*f.device, *f.layer, false, next, true, true).at(f.ident);
  EXPECT_EQ(regs[2], 0x80u);
  EXPECT_EQ(regs[32], 0x04000007u);
  EXPECT_EQ(regs[44], 0x06080005u);
}

// 33 x 1 x 1 input of 1 bit -> 2 units; weight (1, 32) = 1, thresholds 5 and -1, steps 1.0
// and 0.5.
struct TwoUnits : DenseFixture {
  explicit TwoUnits(Type type) : DenseFixture(type, velmo::test::fully_connected_params(2), 33, 1, 1, 1) {
    auto weights = Dense::create(TensorType::bit, Shape{2, 33}, Dense::Layout::ColMajor);
    weights->set<int8_t>({1, 32}, 1);
    layer->variables()->set("weights", std::move(weights));
    layer->variables()->set("threshold", velmo::test::vector_tensor<int32_t>(TensorType::int32, {5, -1}));
    auto steps = Dense::create(TensorType::float32, Shape{2});
    steps->set<float>({0}, 1.0f);
    steps->set<float>({1}, 0.5f);
    layer->variables()->set("act_step", std::move(steps));
  }
};

// Neurons of 2 + 4 = 6 words: (5, 16) and (-1 = 0xFFFFF, 8) in the headers; input 32 of
// neuron 1 is bit 0 of word 6 + 4 + 1 = 11.
const std::vector<uint32_t> kTwoUnitsMemory =
    velmo::test::words(12, {{0, 5u}, {1, 16u}, {6, 0xFFFFFu}, {7, 8u}, {11, 1u}});

TEST(FnpRecording, Fnp3RegistersThenMemory) {
  TwoUnits f(Type::FNP3);
  auto record = v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {}, false);
  EXPECT_EQ(record->version, velmo::Duet_v1);
  const auto decoded = decode_record(*record);
  const auto blocks = decoded.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (Block{f.ident, Target::NpRegisters, 0, false, f.registers()}));
  EXPECT_EQ(blocks[1], (Block{f.ident, Target::FnpRam, 0, false, kTwoUnitsMemory}));
  EXPECT_FALSE(decoded.fnp2_filters);
}

TEST(FnpRecording, Fnp2MemoryGoesToTheFiltersTrack) {
  TwoUnits f(Type::FNP2);
  const auto decoded =
      decode_record(*v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {}, false));
  ASSERT_EQ(decoded.blocks().size(), 1u);
  EXPECT_EQ(decoded.blocks()[0].target, Target::NpRegisters);
  ASSERT_TRUE(decoded.fnp2_filters);
  EXPECT_EQ(decoded.fnp2_filters->col, 4);
  EXPECT_EQ(decoded.fnp2_filters->row, 1);
  EXPECT_EQ(decoded.fnp2_filters->id, 0);
  EXPECT_EQ(decoded.fnp2_filters->filters, kTwoUnitsMemory);
}

TEST(FnpRecording, ExcludedAndRegistersOnly) {
  TwoUnits f(Type::FNP3);
  auto excluded = v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {f.ident}, false);
  EXPECT_TRUE(excluded->tracks.empty());
  EXPECT_FALSE(excluded->fnp2_filters_track);
  // Another NP in the list does not exclude this one.
  auto registers = v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false,
                                                  {Ident{4, 1, 0, 0}}, true);
  const auto blocks = decode_record(*registers).blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].target, Target::NpRegisters);
}

TEST(FnpRecording, ErrorsLeaveTheRecorder) {
  TwoUnits f(Type::FNP3);
  f.layer->variables()->set("threshold", velmo::test::vector_tensor<int32_t>(TensorType::int32, {0, 524288}));
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {}, false); }),
            "524288 cannot fit in a 20 bits signed integer");
  // A FullyConnected layer placed on a CNP is refused before anything is written.
  velmo::test::map_layer(*f.layer, {velmo::test::component(Type::CNP1, 2, 1, 0)});
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {}, false); }),
            "The layer fc is mapped on (2, 1, 0), which is not a fully connected NP");
  velmo::test::map_layer(*f.layer, {});
  EXPECT_THROW(v1::record_program_dense_layer(*f.device, *f.layer, nullptr, false, false, {}, false),
               std::out_of_range);
}

}  // namespace
