/*
 * Tests for on-chip learning on a dense layer in two directions.
 * `record_program_learning_dense_layer` returns three records and a size: the learning memory in
 * neurons of 6 words, plus separate register sets for learning and for inference. On FNP2 the
 * memory goes into the record's `fnp2_filters` track instead of blocks. The reverse direction,
 * through `fnp_update_learn_vars` or `LayerRecorderImpl::sync_learning_vars`, rebuilds weights,
 * threshold_learning and thswap from a fake device's memory; on FNP3 that memory starts two words
 * later. Each fixture compiles its model for learning before mapping it onto a single FNP.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/variables.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/errors.h"
#include "v1/fake_learning_device.h"
#include "v1/mapped_layers.h"
#include "v1/program/layer_recorder.h"
#include "v1/program/learning.h"

namespace {

using velmo::Dense;
using velmo::LayerType;
using velmo::LearningParams;
using velmo::LearningType;
using velmo::Shape;
using velmo::TensorType;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::testing::decode_record;
using velmo::test::message_of;
namespace v1 = velmo::v1;

// input 33 x 1 x 1 (1 bit) -> "fc": `units` units of 1-bit weights without activation,
// compiled for learning, on one FNP at (4, 1, slot).
struct LearningFixture {
  velmo::test::ModelBuilder builder;
  std::shared_ptr<velmo::Layer> layer;
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v1_device();
  Ident ident;

  LearningFixture(Type type, int units, std::map<std::string, double> learning, velmo::test::Params overrides = {}) {
    builder.input(33, 1, 1, 1);
    layer = builder.add("fc", LayerType::FullyConnected,
                        velmo::test::fully_connected_params(units, velmo::test::with({{"activation", 0}}, overrides)));
    // Compiled with learning params before mapping; the recorded learning words come from these
    // params.
    builder.model().compile(LearningParams::create(LearningType::VelmoUnsupervised, learning));
    // FNP3 sits in slot 1 and FNP2 in slot 0, so `ident` matches the np of the decoded blocks for
    // either type.
    const uint8_t slot = type == Type::FNP3 ? 1 : 0;
    ident = Ident{4, 1, slot, 0};
    velmo::test::map_layer(*layer, {velmo::test::component(type, 4, 1, slot)}, 1)->components->front().np_details =
        velmo::hw::NpDetails{};
  }

  void set_int32(std::string const& name, std::vector<int> const& values) {
    layer->variables()->set(name, velmo::test::vector_tensor<int32_t>(TensorType::int32, values));
  }
};

// num_weights 3; word 36 = round((1 - 0) x 3) = 3, word 37 = ceil(3 x 0.5) = 2,
// word 38 = ceil(round(3 x 1) x 0.5) = 2.
std::map<std::string, double> learning_params(double num_classes, double num_weights = 3) {
  return {{"num_classes", num_classes},    {"num_weights", num_weights},   {"initial_plasticity", 1.0},
          {"learning_competition", 0.0},   {"min_plasticity", 0.5},        {"plasticity_decay", 0.5}};
}

TEST(LearningRecording, ThreeRecordsWithTheLearningState) {
  // 10 units in 5 classes: two neurons per class, labels 1, 1, 2, 2, ..., 5, 5 in header
  // word 1 bits 20-29. Neurons of ceil(33 / 32) + 4 = 6 words. Without activation word 0 is
  // 0x80000. Word 2 = num_weights 3; neuron 1: threshold_learning 2^16 + 5 puts 1 in word 2
  // bits 16-19 and 5 in word 3 bits 16-31, thswap 7 in word 3 bits 0-15. Weight (1, 32) = 1
  // is bit 0 of word 6 + 4 + 1 = 11.
  LearningFixture f(Type::FNP3, 10, learning_params(5));
  auto weights = Dense::create(TensorType::bit, Shape{10, 33}, Dense::Layout::ColMajor);
  weights->set<int8_t>({1, 32}, 1);
  f.layer->variables()->set("weights", std::move(weights));
  f.set_int32("threshold_learning", {0, 65541, 0, 0, 0, 0, 0, 0, 0, 0});
  f.set_int32("thswap", {0, 7, 0, 0, 0, 0, 0, 0, 0, 0});

  auto records = v1::record_program_learning_dense_layer(*f.device, *f.layer, true);

  const uint32_t labels[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  // 10 neurons of 6 words make the 60 words that `memory_size` must also report.
  std::vector<uint32_t> memory(60, 0u);
  for (size_t n = 0; n < 10; ++n) {
    memory[6 * n] = 0x80000u;
    memory[6 * n + 1] = labels[n] << 20;
    memory[6 * n + 2] = 3u;
  }
  // 65541 = 0x10005: its bit 16 part, 1, joins num_weights 3 in word 8 (0x00010003). Its low 16
  // bits, 5, join thswap 7 in word 9 (0x00050007).
  memory[8] = 0x00010003u;
  memory[9] = 0x00050007u;
  memory[11] = 1u;
  const auto memory_blocks = decode_record(*records.memory).blocks();
  ASSERT_EQ(memory_blocks.size(), 1u);
  EXPECT_EQ(memory_blocks[0].np, f.ident);
  EXPECT_EQ(memory_blocks[0].target, Target::FnpRam);
  EXPECT_EQ(memory_blocks[0].payload, memory);
  EXPECT_EQ(records.memory_size, 60u);

  const auto learn = decode_record(*records.learn_registers).blocks();
  const auto infer = decode_record(*records.infer_registers).blocks();
  ASSERT_EQ(learn.size(), 1u);
  ASSERT_EQ(infer.size(), 1u);
  EXPECT_EQ(learn[0].target, Target::NpRegisters);
  EXPECT_EQ(learn[0].np, f.ident);
  EXPECT_EQ(learn[0].payload[36], 0x10000003u);
  EXPECT_EQ(learn[0].payload[37], 0xFF000002u);
  EXPECT_EQ(learn[0].payload[38], 2u);
  // The inference registers clear word 36 entirely and keep only the 0xFF000000 upper byte of word
  // 37, so the learning counts are absent when not learning.
  EXPECT_EQ(infer[0].payload[36], 0u);
  EXPECT_EQ(infer[0].payload[37], 0xFF000000u);
  EXPECT_EQ(infer[0].payload[38], 0u);
  // Both carry the pass-input flag; neither leaves the pass.
  EXPECT_EQ(learn[0].payload[2], 0x80u);
  EXPECT_EQ(infer[0].payload[44] & 0x4u, 0u);
}

TEST(LearningRecording, OneClassWritesNoLabelAndFnp2UsesTheFiltersTrack) {
  LearningFixture f(Type::FNP2, 2, learning_params(1));
  auto records = v1::record_program_learning_dense_layer(*f.device, *f.layer, false);
  const auto memory = decode_record(*records.memory);
  // No blocks at all: on FNP2 the memory is only in the filters track. Its two neurons have word 1
  // at 0 because one class writes no label, leaving the activation and num_weights words.
  EXPECT_TRUE(memory.blocks().empty());
  ASSERT_TRUE(memory.fnp2_filters);
  EXPECT_EQ(memory.fnp2_filters->filters, velmo::test::words(12, {{0, 0x80000u}, {2, 3u}, {6, 0x80000u}, {8, 3u}}));
}

TEST(LearningRecording, NumWeightsIsReadAsTheRulesReadIt) {
  // Word 2 bits 0-15 of each 6-word neuron (bits 16-19 are threshold_learning's):
  // num_weights truncated to an unsigned count, negative values as 0; 2^32 and above
  // saturate to 4294967295. A count the 16-bit field cannot hold is refused, never
  // written cut. Competition 1, minimum plasticity 0 and decay 0 keep the register words
  // at 0 whatever num_weights is (NaN, which they refuse, is left to their own tests).
  auto params = [](double num_weights) {
    std::map<std::string, double> p = learning_params(1, num_weights);
    p["learning_competition"] = 1.0;
    p["min_plasticity"] = 0.0;
    p["plasticity_decay"] = 0.0;
    return p;
  };
  struct Case {
    double num_weights;
    uint32_t word2;
  } const written[] = {
      {-1.0, 0u}, {-0.5, 0u}, {0.9, 0u}, {3.7, 3u}, {65535.9, 0xFFFFu},
  };
  // Each value passes and is written as its truncated, clamped count: 65535.9 gives 0xFFFF and 0.9
  // gives 0.
  for (auto const& c : written) {
    LearningFixture f(Type::FNP2, 2, params(c.num_weights));
    auto records = v1::record_program_learning_dense_layer(*f.device, *f.layer, false);
    const auto memory = decode_record(*records.memory);
    ASSERT_TRUE(memory.fnp2_filters) << c.num_weights;
    EXPECT_EQ(memory.fnp2_filters->filters,
              velmo::test::words(12, {{0, 0x80000u}, {2, c.word2}, {6, 0x80000u}, {8, c.word2}}))
        << c.num_weights;
  }
  for (double refused : {65536.0, 1048575.0, 4294967296.0, 1e300}) {
    LearningFixture f(Type::FNP2, 2, params(refused));
    // The message shows the value after saturation: below 2^32 it is the truncated integer, so
    // 1048575.0 shows 1048575; 2^32 and 1e300 both show 4294967295.
    const std::string value = refused < 4294967296.0 ? std::to_string(static_cast<uint32_t>(refused)) : "4294967295";
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { v1::record_program_learning_dense_layer(*f.device, *f.layer, false); }),
              "Attempted to write value " + value + " into a 16-bit field, which will cause an overflow.")
        << refused;
  }
}

TEST(LearningRecording, Refusals) {
  struct Case {
    std::map<std::string, double> learning;
    std::vector<int> threshold_learning;
    std::vector<int> thswap;
    int weights_bits;
    std::string message;
  };
  // The 20-bit signed field holds up to 524287 = 2^19 - 1, so the first unit passes and the
  // second, 524288, is refused. thswap likewise fails at 65536, one past 16 bits.
  const Case cases[] = {
      {learning_params(2), {0, -1}, {0, 0}, 1,
       "Backend hardware(FullyConnected): Negative value for threshold_learning not supported"},
      {learning_params(2), {524287, 524288}, {0, 0}, 1, "524288 cannot fit in a 20 bits signed integer"},
      {learning_params(2), {0, 0}, {65535, 65536}, 1,
       "Attempted to write value 65536 into a 16-bit field, which will cause an overflow."},
      {learning_params(3), {0, 0}, {0, 0}, 1,
       "Backend hardware(FullyConnected): num_classes (3) exceeds the number of units (2)"},
      {learning_params(2), {0, 0}, {0, 0}, 2,
       "Backend hardware(FullyConnected): On-chip learning needs 1-bit weights, got 2 bits"},
  };
  for (auto const& c : cases) {
    // `weights_bits` goes through the fixture's overrides, which are merged over its `activation`
    // 0.
    LearningFixture f(Type::FNP3, 2, c.learning, {{"weights_bits", c.weights_bits}});
    f.set_int32("threshold_learning", c.threshold_learning);
    f.set_int32("thswap", c.thswap);
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { v1::record_program_learning_dense_layer(*f.device, *f.layer, false); }),
              c.message);
  }
}

// A 2 x 33 layer's learning memory (neurons of 6 words), FNP2 layout:
//   neuron 0: word 2 = 0x0001FFFF, word 3 = 0x00050007 -> threshold_learning
//             0x10000 | 5 = 65541, thswap 7; data word 4 = 0b101: inputs 0 and 2.
//   neuron 1: word 8 = 0x000A0000, word 9 = 0x0003FFFF -> 0xA0003 = 655363, thswap 65535;
//             data word 11 = 1: input 32.
std::vector<uint32_t> learned_memory() {
  return velmo::test::words(12, {{0, 0x80000u},
                                 {2, 0x0001FFFFu},
                                 {3, 0x00050007u},
                                 {4, 0x5u},
                                 {8, 0x000A0000u},
                                 {9, 0x0003FFFFu},
                                 {11, 0x1u}});
}

void expect_learned_state(velmo::Variables const& variables) {
  auto weights = variables.get("weights");
  EXPECT_EQ(weights->dimensions(), (Shape{2, 33}));
  EXPECT_EQ(weights->layout(), Dense::Layout::ColMajor);
  EXPECT_EQ(weights->type(), TensorType::bit);
  // All 66 positions are checked, so a bit decoded into the wrong neuron or column fails as well
  // as a missing one.
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t j = 0; j < 33; ++j) {
      const bool set = (n == 0 && (j == 0 || j == 2)) || (n == 1 && j == 32);
      EXPECT_EQ(weights->at<int8_t>({n, j}), set ? 1 : 0) << n << ", " << j;
    }
  }
  auto thresholds = variables.get("threshold_learning");
  auto thswap = variables.get("thswap");
  EXPECT_EQ(thresholds->at<int32_t>({0}), 65541);
  EXPECT_EQ(thresholds->at<int32_t>({1}), 655363);
  EXPECT_EQ(thswap->at<int32_t>({0}), 7);
  EXPECT_EQ(thswap->at<int32_t>({1}), 65535);
}

TEST(LearningReadBack, Fnp2ReadsFromWordZero) {
  LearningFixture f(Type::FNP2, 2, learning_params(2));
  velmo::test::FakeLearningDevice chip(learned_memory());
  auto variables = std::dynamic_pointer_cast<velmo::VariablesImpl>(f.layer->variables());
  // false selects the FNP2 layout, which reads neuron 0 from word 0.
  v1::fnp_update_learn_vars(&chip, variables.get(), false);
  expect_learned_state(*f.layer->variables());
}

TEST(LearningReadBack, Fnp3SkipsTwoWordsThroughTheLayerRecorder) {
  LearningFixture f(Type::FNP3, 2, learning_params(2));
  // Two filler words ahead of the 12-word memory; if the FNP3 reader did not skip exactly two, the
  // decoded state would be shifted and the checks would fail.
  std::vector<uint32_t> memory = {0xDEADBEEFu, 0xFFFFFFFFu};
  for (uint32_t word : learned_memory()) memory.push_back(word);
  velmo::test::FakeLearningDevice chip(memory);
  velmo::test::TestDevice device(velmo::Duet_v1, velmo::test::small_v1_mesh(), "chip", &chip);
  const velmo::HardwareConstraints constraints{};
  v1::LayerRecorderImpl recorder(device, constraints);
  // The recorder reads through the `TestDevice` that wraps `chip`, and picks the FNP3 layout from
  // the layer's mapping.
  recorder.sync_learning_vars(f.layer);
  expect_learned_state(*f.layer->variables());
}

TEST(LearningReadBack, Refusals) {
  LearningFixture f(Type::FNP3, 2, learning_params(2));
  auto variables = std::dynamic_pointer_cast<velmo::VariablesImpl>(f.layer->variables());
  // An FNP3 memory needs 2 + 12 words.
  std::vector<uint32_t> short_memory(13, 0u);
  velmo::test::FakeLearningDevice chip(short_memory);
  EXPECT_EQ(message_of<v1::FnpError>([&] { v1::fnp_update_learn_vars(&chip, variables.get(), true); }),
            "Backend hardware(FullyConnected): The learning memory holds 13 words, fewer than the 14 the layer needs");
  // A null device is refused before any memory is read.
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::fnp_update_learn_vars(nullptr, variables.get(), true); }),
            "Learned state can only be read from a device with hardware");

  // Through the layer recorder: a layer without components.
  velmo::test::map_layer(*f.layer, {});
  const velmo::HardwareConstraints constraints{};
  v1::LayerRecorderImpl recorder(*f.device, constraints);
  // With no components mapped there is no NP to read from, and the recorder throws
  // `std::out_of_range`.
  EXPECT_THROW(recorder.sync_learning_vars(f.layer), std::out_of_range);
}

}  // namespace
