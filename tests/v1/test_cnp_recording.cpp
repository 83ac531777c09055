#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/mapped_layers.h"
#include "v1/program/cnp_recording.h"
#include "v1/program/cnp_registers.h"

namespace {

using velmo::Dense;
using velmo::LayerType;
using velmo::NpSpace;
using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::testing::Block;
using velmo::testing::decode_record;
using velmo::test::np;
using velmo::test::space;
namespace v1 = velmo::v1;

std::shared_ptr<Dense> float_values(std::vector<float> const& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::float32, Shape{uint32_t(values.size())});
  for (uint32_t i = 0; i < values.size(); ++i) t->set<float>({i}, values[i]);
  return t;
}

// input 4 x 4 x 1 (1 bit) -> "conv": 3x3, 12 filters of 1-bit weights, on three NPs of
// four filters each, (2, 1, 0), (2, 1, 1), (3, 1, 0). The only non-zero weight is +1 at
// filter 5, channel 0, row 0, column 0; thresholds 3 and -2 for filters 4 and 5, steps 1.0
// and 0.5 (16 and 8 sixteenths), the rest 0 and 1.0.
struct StandardConv {
  velmo::test::ModelBuilder builder;
  std::shared_ptr<velmo::Layer> layer;
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v1_device();
  const Ident a{2, 1, 0, 0}, b{2, 1, 1, 0}, c{3, 1, 0, 0};

  StandardConv() {
    builder.input(4, 4, 1, 1);
    layer = builder.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(12, {{"weights_bits", 1}}));
    auto weights = Dense::create(TensorType::bit, Shape{12, 1, 3, 3}, Dense::Layout::ColMajor);
    weights->set<int8_t>({5, 0, 0, 0}, 1);
    layer->variables()->set("weights", std::move(weights));
    std::vector<int> thresholds(12, 0);
    thresholds[4] = 3;
    thresholds[5] = -2;
    layer->variables()->set("threshold", velmo::test::vector_tensor<int32_t>(TensorType::int32, thresholds));
    std::vector<float> steps(12, 1.0f);
    steps[5] = 0.5f;
    layer->variables()->set("act_step", float_values(steps));
    const NpSpace whole = space(0, 0, Shape{4, 4, 1});
    velmo::test::map_layer(*layer, {np(Type::CNP1, 2, 1, 0, 0, 4, whole, whole),
                                    np(Type::CNP1, 2, 1, 1, 4, 4, whole, whole),
                                    np(Type::CNP1, 3, 1, 0, 8, 4, whole, whole)});
  }
};

TEST(CnpRecording, StandardBlocksPerNpInComponentOrder) {
  StandardConv f;
  const auto images = v1::format_conv_np_registers(*f.layer, nullptr, false, false, {f.a});
  auto record = v1::record_program_conv_layer(*f.device, *f.layer, nullptr, false, false, {f.a}, false);
  EXPECT_EQ(record->version, velmo::Duet_v1);
  const std::vector<Block> blocks = decode_record(*record).blocks();
  ASSERT_EQ(blocks.size(), 6u);

  // NP b holds filters 4-7: one plane, 5 slots of 10 bits per row; F8 = 8 slots take 2
  // rows = 4 words, rounded to 16. Filter 5 is slot 1: bit 10 of row 0.
  std::vector<uint32_t> b_weights(16, 0u);
  b_weights[0] = 1u << 10;
  // Thresholds of filters 4-7: (3, 16), (-2 = 0xFFFFE, 8), (0, 16), (0, 16).
  const std::vector<uint32_t> b_thresholds = {3u, 16u, 0xFFFFEu, 8u, 0u, 16u, 0u, 16u};
  EXPECT_EQ(blocks[0], (Block{f.b, Target::NpRegisters, 0, false, images.at(f.b)}));
  EXPECT_EQ(blocks[1], (Block{f.b, Target::NpWeights, 0, false, b_weights}));
  EXPECT_EQ(blocks[2], (Block{f.b, Target::NpThresholds, 0, false, b_thresholds}));
  // NP c: filters 8-11, no weight set.
  EXPECT_EQ(blocks[3], (Block{f.c, Target::NpRegisters, 0, false, images.at(f.c)}));
  EXPECT_EQ(blocks[4], (Block{f.c, Target::NpWeights, 0, false, std::vector<uint32_t>(16, 0u)}));
  EXPECT_EQ(blocks[5], (Block{f.c, Target::NpThresholds, 0, false, {0u, 16u, 0u, 16u, 0u, 16u, 0u, 16u}}));
}

TEST(CnpRecording, RegistersOnly) {
  StandardConv f;
  auto record = v1::record_program_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, true);
  const std::vector<Block> blocks = decode_record(*record).blocks();
  ASSERT_EQ(blocks.size(), 3u);
  const Ident order[] = {f.a, f.b, f.c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].np, order[i]);
    EXPECT_EQ(blocks[i].target, Target::NpRegisters);
    EXPECT_EQ(blocks[i].payload.size(), 50u);
  }
}

TEST(CnpRecording, ErrorsLeaveTheRecorder) {
  StandardConv f;
  std::vector<int> thresholds(12, 0);
  thresholds[9] = 524288;
  f.layer->variables()->set("threshold", velmo::test::vector_tensor<int32_t>(TensorType::int32, thresholds));
  EXPECT_EQ(velmo::test::message_of<std::runtime_error>(
                [&] { v1::record_program_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, false); }),
            "524288 cannot fit in a 20 bits signed integer");
  // The same layer records without the threshold memory, and a separable recorder refuses it.
  EXPECT_NO_THROW(v1::record_program_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, true));
  EXPECT_THROW(v1::record_program_sep_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, false),
               std::bad_cast);
}

// input 4 x 4 x C (1 bit) -> "sep": 3x3, 9 filters of 2-bit weights on one NP (2, 1, 0).
struct SeparableConv {
  velmo::test::ModelBuilder builder;
  std::shared_ptr<velmo::Layer> layer;
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v1_device();
  const Ident ident{2, 1, 0, 0};

  explicit SeparableConv(uint32_t channels) {
    builder.input(4, 4, channels, 1);
    layer = builder.add("sep", LayerType::SeparableConvolutional,
                        velmo::test::separable_convolutional_params(9, {{"weights_bits", 2}}));
    const NpSpace whole = space(0, 0, Shape{4, 4, channels});
    velmo::test::map_layer(*layer, {np(Type::CNP1, 2, 1, 0, 0, 9, whole, whole)});
  }
};

TEST(CnpRecording, SeparableBlocks) {
  // 5 channels: depthwise 2 kernels per row, ceil(5 / 2) = 3 rows = 6 words, so the
  // pointwise block starts at 16-word block 1. Depthwise +1 at (0, 0, 0, 0): code 01 at
  // bit 0. Pointwise -1 at filter 0, channel 0: code 11 at bit 0 of channel 0's first row;
  // 2 rows (4 words) per channel, 20 words.
  SeparableConv f(5);
  auto dw = Dense::create(TensorType::int2, Shape{1, 5, 3, 3}, Dense::Layout::ColMajor);
  dw->set<int8_t>({0, 0, 0, 0}, 1);
  f.layer->variables()->set("weights", std::move(dw));
  auto pw = Dense::create(TensorType::int2, Shape{9, 5, 1, 1}, Dense::Layout::ColMajor);
  pw->set<int8_t>({0, 0, 0, 0}, -1);
  f.layer->variables()->set("weights_pw", std::move(pw));

  auto record = v1::record_program_sep_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, false);
  const std::vector<Block> blocks = decode_record(*record).blocks();
  ASSERT_EQ(blocks.size(), 4u);
  const auto images = v1::format_sep_conv_np_registers(*f.layer, nullptr, false, false, {});
  std::vector<uint32_t> pw_words(20, 0u);
  pw_words[0] = 3;
  // Default thresholds 0 and steps 1.0 (16 sixteenths) for the 9 filters.
  std::vector<uint32_t> thresholds;
  for (int i = 0; i < 9; ++i) thresholds.insert(thresholds.end(), {0u, 16u});
  EXPECT_EQ(blocks[0], (Block{f.ident, Target::NpRegisters, 0, false, images.at(f.ident)}));
  EXPECT_EQ(blocks[1], (Block{f.ident, Target::NpWeights, 0, false, {1u, 0u, 0u, 0u, 0u, 0u}}));
  EXPECT_EQ(blocks[2], (Block{f.ident, Target::NpWeights, 1, false, pw_words}));
  EXPECT_EQ(blocks[3], (Block{f.ident, Target::NpThresholds, 0, false, thresholds}));
}

TEST(CnpRecording, PointwiseOffsetFollowsTheDepthwiseWords) {
  // Depthwise words: 2 x ceil(C / 2); 16 channels give 16 words (block 1), 17 give 18
  // (block 2).
  struct Case {
    uint32_t channels;
    size_t depthwise_words;
    uint16_t offset;
  };
  for (auto const& c : {Case{16, 16, 1}, Case{17, 18, 2}}) {
    SeparableConv f(c.channels);
    auto record = v1::record_program_sep_conv_layer(*f.device, *f.layer, nullptr, false, false, {}, false);
    const std::vector<Block> blocks = decode_record(*record).blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1].payload.size(), c.depthwise_words);
    EXPECT_EQ(blocks[2].offset, c.offset) << c.channels << " channels";
  }
}

}  // namespace
