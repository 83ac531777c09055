#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/np_registers.h"
#include "v1/program/hrc_recording.h"

namespace {

using velmo::ConvCalculatedParams;
using velmo::Dense;
using velmo::LayerParams;
using velmo::LayerType;
using velmo::PaddingParams;
using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::testing::Block;
using velmo::testing::decode_record;
using velmo::test::message_of;
namespace v1 = velmo::v1;

const Ident kConfig{0, 0, 0, 0};

std::shared_ptr<Dense> float_values(std::vector<float> const& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::float32, Shape{uint32_t(values.size())});
  for (uint32_t i = 0; i < values.size(); ++i) t->set<float>({i}, values[i]);
  return t;
}

std::shared_ptr<Dense> int32_values(std::vector<int> const& values) {
  return velmo::test::vector_tensor<int32_t>(TensorType::int32, values);
}

TEST(HrcRecording, ProbeLayerProgram) {
  // The probe: 8 x 8 x 1, 3x3, stride 2, Same, one filter, max pooling 2 x 2, 1-bit
  // activation, all-ones weights. Same padding of 8 by stride 2: out 4, padding
  // (4 - 1) x 2 + 3 - 8 = 1, on the trailing side.
  //   word 0: {0} 1, {12} one channel, {16} {17} 2 x 2 max pooling   -> 0x00031001
  //   word 1: stride_y 2 in {2-0}, stride_x 2 in {6-4}              -> 0x22
  //   word 3: trailing x 1 in {6-4}, trailing y 1 in {14-12}        -> 0x1010
  // Bank 0: nine weight bytes 0x01 in one 3-word chunk. Threshold -1 -> 0xFFFFFF, step 2.0
  // -> 32 sixteenths.
  auto model = velmo::test::hrc_probe_model();
  auto layer = model->get_layer("inputconv");
  layer->variables()->set("threshold", int32_values({-1}));
  layer->variables()->set("act_step", float_values({2.0f}));
  auto device = velmo::test::v1_device();

  auto record = v1::record_program_hrc_layer(*device, *layer);
  EXPECT_EQ(record->version, velmo::Duet_v1);
  const std::vector<Block> expected = {
      {kConfig, Target::ConfigRegisters, 8, false, {0x00031001u, 0x22u, 0u, 0x1010u, 0u, 0u, 0u, 0u}},
      {kConfig, Target::ConfigRegisters, 32, false, {0x1u}},
      {kConfig, Target::HrcSram, 40, false, {0x01010101u, 0x01010101u, 0x01u}},
      {kConfig, Target::ConfigRegisters, 32, false, {0x80000000u}},
      {kConfig, Target::HrcSram, 40, false, {0xFFFFFFu, 32u}},
      {kConfig, Target::ConfigRegisters, 8, false, {0x00031000u}},
      {kConfig, Target::ConfigRegisters, 0, false, {1u}},
      {kConfig, Target::ConfigRegisters, 0, false, {0u}},
  };
  EXPECT_EQ(decode_record(*record).blocks(), expected);
}

TEST(HrcRecording, ThreeChannelsLoadThreeBanks) {
  velmo::test::ModelBuilder builder;
  auto layer = builder.add("ic", LayerType::InputConvolutional,
                           velmo::test::input_convolutional_params({{"input_channels", 3}}));
  auto device = velmo::test::v1_device();
  const auto blocks = decode_record(*v1::record_program_hrc_layer(*device, *layer)).blocks();
  std::vector<uint32_t> selects;
  for (auto const& b : blocks) {
    if (b.target == Target::ConfigRegisters && b.offset == 32) selects.push_back(b.payload.at(0));
  }
  EXPECT_EQ(selects, (std::vector<uint32_t>{0x1u, 0x2u, 0x4u, 0x80000000u}));
  // One channel per bank: word 0 bit 12 clear.
  EXPECT_EQ(blocks.at(0).payload.at(0), 0x00030001u);
}

TEST(HrcRecording, SramSize) {
  // 3x3 on one channel, 16 filters: one bank of 16 chunks (48 words) and 2 x 16 threshold
  // words: 80.
  velmo::test::ModelBuilder builder;
  auto layer =
      builder.add("ic", LayerType::InputConvolutional, velmo::test::input_convolutional_params({{"filters", 16}}));
  EXPECT_EQ(v1::get_hrc_sram_size(*layer), 80u);
  auto blocks = decode_record(*v1::record_program_hrc_layer(*velmo::test::v1_device(), *layer)).blocks();
  EXPECT_EQ(blocks.at(2).payload.size(), 48u);
  EXPECT_EQ(blocks.at(4).payload.size(), 32u);
  // 100 filters: 300 + 200 = 500 words, above 255, rounded to 512.
  velmo::test::ModelBuilder big;
  auto hundred =
      big.add("ic", LayerType::InputConvolutional, velmo::test::input_convolutional_params({{"filters", 100}}));
  EXPECT_EQ(v1::get_hrc_sram_size(*hundred), 512u);
}

std::vector<uint32_t> registers(velmo::test::Params const& overrides, PaddingParams padding = {}) {
  auto params = LayerParams::create(LayerType::InputConvolutional, velmo::test::input_convolutional_params(overrides));
  const ConvCalculatedParams conv{4, 4, padding};
  return v1::format_hrc_registers(params.get(), &conv);
}

TEST(HrcRegisters, Fields) {
  // Valid padding: bits 13, 20, 21 of word 0; Same: none of them.
  EXPECT_EQ(registers({{"padding", 0}})[0] & 0x00302000u, 0x00302000u);
  EXPECT_EQ(registers({{"padding", 1}})[0] & 0x00302000u, 0u);
  // stride_x 2, stride_y 1 -> word 1 = 0x21.
  EXPECT_EQ(registers({{"stride_x", 2}, {"stride_y", 1}})[1], 0x21u);
  // Kernel 5 and 7 codes; act bits 4 -> 2 in bits 8-9; 3 channels clear bit 12; average
  // pooling sets no pooling bit.
  EXPECT_EQ(registers({{"kernel_height", 5}, {"pool_type", 2}})[0], 0x1011u);
  EXPECT_EQ(registers({{"kernel_height", 7}, {"act_bits", 4}, {"input_channels", 3}, {"pool_type", 0}})[0], 0x221u);
  // 2 x 1 max pooling: only the column bit.
  EXPECT_EQ(registers({{"pooling_height", 1}})[0], 0x00021001u);
  // Without "pooling_height" the layer pools as many rows as columns: 2 x 2, both bits.
  EXPECT_EQ(registers({{"pooling_height", velmo::test::kRemove}})[0], 0x00031001u);
  EXPECT_EQ(registers({{"pooling_height", velmo::test::kRemove}, {"pooling_width", 1}})[0], 0x00001001u);
  // padding_value 255 three times; 512 filters -> 511 in word 4 bits 16-24.
  EXPECT_EQ(registers({{"padding_value", 255}})[2], 0x00FFFFFFu);
  EXPECT_EQ(registers({{"filters", 512}})[4], 0x01FF0000u);
  // Paddings: lead x {2-0}, trail x {6-4}, lead y {10-8}, trail y {14-12}.
  EXPECT_EQ(registers({}, PaddingParams{1, 2, 3, 4})[3], 0x2143u);
}

TEST(HrcRecording, WithoutPaddingValueThePaddingIsZero) {
  // The layer pads its input with 0 when it has no "padding_value"; so does the chip:
  // register word 2 (three 8-bit padding values) is 0. 255 beside it for contrast.
  for (auto const& [value, word2] : {std::pair<int, uint32_t>{velmo::test::kRemove, 0u}, {255, 0x00FFFFFFu}}) {
    velmo::test::ModelBuilder builder;
    auto layer = builder.add("ic", LayerType::InputConvolutional,
                             velmo::test::input_convolutional_params({{"padding_value", value}}));
    const auto blocks = decode_record(*v1::record_program_hrc_layer(*velmo::test::v1_device(), *layer)).blocks();
    ASSERT_EQ(blocks.at(0).offset, 8u);
    EXPECT_EQ(blocks.at(0).payload.at(2), word2) << value;
  }
}

TEST(HrcRegisters, Overflows) {
  struct Case {
    velmo::test::Params overrides;
    PaddingParams padding;
    std::string message;
  };
  const Case cases[] = {
      {{{"padding_value", 256}}, {}, "Attempted to write value 256 into a 8-bit field, which will cause an overflow."},
      {{{"filters", 0}}, {}, "Attempted to write value 4294967295 into a 9-bit field, which will cause an overflow."},
      {{{"filters", 513}}, {}, "Attempted to write value 512 into a 9-bit field, which will cause an overflow."},
      {{{"act_bits", 8}}, {}, "Attempted to write value 4 into a 2-bit field, which will cause an overflow."},
      {{{"stride_x", 8}}, {}, "Attempted to write value 8 into a 3-bit field, which will cause an overflow."},
      {{}, PaddingParams{0, 8, 0, 0}, "Attempted to write value 8 into a 3-bit field, which will cause an overflow."},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { registers(c.overrides, c.padding); }), c.message);
  }
}

TEST(HrcThresholds, RangeAndTypes) {
  // Steps (sixteenths) take 24 bits: 0xFFFFFF is the largest.
  EXPECT_EQ(v1::format_hrc_thresholds(*int32_values({-1, 8388607, -8388608}), *int32_values({7, 0xFFFFFF, 0})),
            (std::vector<uint32_t>{0xFFFFFFu, 7u, 0x7FFFFFu, 0xFFFFFFu, 0x800000u, 0u}));
  // A step its field cannot hold is never written cut: the writer refuses it.
  EXPECT_EQ(message_of<std::logic_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({0, 0}), *int32_values({1, 0x1000000})); }),
            "act_step 16777216 (in sixteenths) does not fit the HRC's 24-bit step field");
  EXPECT_EQ(message_of<std::logic_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({0}), *int32_values({-3})); }),
            "act_step -3 (in sixteenths) does not fit the HRC's 24-bit step field");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({-8388609}), *int32_values({0})); }),
            "-8388609 cannot fit in a 24 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({8388608}), *int32_values({0})); }),
            "8388608 cannot fit in a 24 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({0}), *float_values({1.0f})); }),
            "Wrong requested type i for a tensor of type float32.");
  // Fewer steps than thresholds: the first filter without a step is refused, after its
  // threshold is checked.
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({0, 0}), *int32_values({1})); }),
            "Coordinates are out-of-range");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_hrc_thresholds(*int32_values({0, 8388608}), *int32_values({1})); }),
            "8388608 cannot fit in a 24 bits signed integer");
}

TEST(HrcRecording, NotBuiltAndEmptyBanks) {
  // A layer never added to a model has no convolution parameters.
  auto layer =
      velmo::test::make_layer(LayerType::InputConvolutional, velmo::test::input_convolutional_params(), "lone");
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::record_program_hrc_layer(*velmo::test::v1_device(), *layer); }),
            "The layer lone is not built");
  // An empty bank records nothing.
  auto record = velmo::program::new_record(velmo::Duet_v1);
  v1::write_hrc_sram(*record, v1::HRC_SRAM_SELECT_G, {});
  EXPECT_TRUE(record->tracks.empty());
}

}  // namespace
