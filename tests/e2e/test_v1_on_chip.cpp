// First-generation models mapped with hw_only onto a simulated duet_v1 chip, their
// programs read back through the program-information reader, and run.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/sim/presets.h>
#include <velmo/variables.h>

#include "e2e/chip_models.h"
#include "support/layer_fixtures.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"

using namespace velmo;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::testing::Block;
using velmo::testing::DecodedRecord;

namespace {

hw::Type np_type(Model const& model, std::string const& name) {
  return model.get_layer(name)->mapping()->components->front().type;
}

Ident np_of(Model const& model, std::string const& name) {
  return model.get_layer(name)->mapping()->components->front().ident;
}

// The register image of a record: its NpRegisters block at offset 0.
std::vector<uint32_t> register_image(DecodedRecord const& record) {
  for (auto const& block : record.blocks()) {
    if (block.target == Target::NpRegisters && block.offset == 0) return block.payload;
  }
  ADD_FAILURE() << "no register block";
  return std::vector<uint32_t>(50, 0u);
}

}  // namespace

TEST(V1OnChip, HrcConvolutionsAndDenseInOnePass) {
  test::SimChip chip(sim::presets::duet_v1());
  auto model = test::v1_hrc_chain();
  model->map(chip.device(), true);

  ASSERT_EQ(model->sequences().size(), 1u);
  ASSERT_EQ(model->sequences()[0]->passes().size(), 1u);
  EXPECT_EQ(np_type(*model, "ic"), hw::Type::HRC);
  for (const char* cnp : {"conv", "sep"}) {
    const hw::Type type = np_type(*model, cnp);
    EXPECT_TRUE(type == hw::Type::CNP1 || type == hw::Type::CNP2) << cnp;
  }
  EXPECT_EQ(np_type(*model, "fc"), hw::Type::FNP3);
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model);
}

TEST(V1OnChip, OnlyTheNpSharedWithTheNextPassIsReconfigured) {
  test::SimChip chip(sim::presets::duet_v1());
  auto model = test::v1_dense_passes();
  model->map(chip.device(), true);

  // f1 and f3 share the FNP3; the FNP2 serves f2 only.
  ASSERT_EQ(model->sequences().size(), 1u);
  auto const& passes = model->sequences()[0]->passes();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(test::names_of(passes[0]->layers), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(test::names_of(passes[1]->layers), (std::vector<std::string>{"f3"}));
  EXPECT_EQ(np_of(*model, "f1"), np_of(*model, "f3"));
  EXPECT_EQ(np_type(*model, "f1"), hw::Type::FNP3);
  EXPECT_EQ(np_type(*model, "f2"), hw::Type::FNP2);

  auto programs = test::expect_layers_where_mapped(*model);
  ASSERT_EQ(programs.size(), 1u);
  auto const& pass0 = programs[0].passes.at(0);
  auto const& pass1 = programs[0].passes.at(1);
  // Pass 0: io record, f1, f2, and the unused NPs of f3 (none: its FNP3 is f1's).
  ASSERT_EQ(pass0.size(), 4u);
  EXPECT_TRUE(pass0[3].blocks().empty());
  const auto f1 = register_image(pass0[1]);
  const auto f2 = register_image(pass0[2]);
  const auto f3 = register_image(pass1.at(0));

  // f1 hands its FNP3 to f3, whose input is 1 x 1 x 16 of 1 bit (W = H = 1, C = 16):
  // word 32 = bits 0, 2 + FNP bit 1 + input bits 1 >> 1 = 0 in bits 4-5 = 0x07, and f3's
  // input layer number in bits 24-31: f2's np_layer 2 + 1 = 3.
  // Word 33 (CNP partition origin) = 0; word 34 = H 1 | W 1 << 16; word 35 = W x H = 1.
  // Packet SRAM: need (1 x 1 x 16 + 31) >> 5 = 1, current = f1's own packet size
  // (4 x 4 x 8 + 31) >> 5 = 4 (word 4 is 0); word 1 bit 4 is set for an FNP, so no floor:
  // words 4 and 14 hold 4 (word 14 with its bit 31).
  EXPECT_EQ(f1[32], 0x03000007u);
  EXPECT_EQ(f1[33], 0u);
  EXPECT_EQ(f1[34], 0x00010001u);
  EXPECT_EQ(f1[35], 1u);
  EXPECT_EQ(f1[4], 4u);
  EXPECT_EQ(f1[14], 0x80000004u);
  // f2 and f3 keep the reset words 32-35 and 4; f3 takes the pass input (word 2 bit 7).
  for (auto const* image : {&f2, &f3}) {
    for (int word : {32, 33, 34, 35, 4}) EXPECT_EQ((*image)[word], 0u) << word;
  }
  EXPECT_EQ(f1[2] & 0x80u, 0u);
  EXPECT_EQ(f2[2] & 0x80u, 0u);
  EXPECT_EQ(f3[2] & 0x80u, 0x80u);

  test::expect_runs_to_output_shape(*model);
}

namespace {

// input (33 x 1 x 1, 1 bit) [-> pre (FullyConnected, 33 units, on the FNP3)] -> fc: 4
// units of 1-bit weights without activation, compiled for learning with 2 classes and
// 3 weights per neuron. Neuron n has weights 1 on inputs n, 10 + n and 32.
struct LearningModel {
  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> fc;

  explicit LearningModel(bool behind_fnp3) {
    test::ModelBuilder b;
    b.input(33, 1, 1, 1);
    if (behind_fnp3) b.add("pre", LayerType::FullyConnected, test::fully_connected_params(33));
    fc = b.add("fc", LayerType::FullyConnected, test::fully_connected_params(4, {{"activation", 0}}));
    auto weights = fc->variables()->get("weights")->clone();
    for (uint32_t n = 0; n < 4; ++n) {
      for (uint32_t j : {n, 10 + n, 32u}) weights->set<int8_t>({n, j}, 1);
    }
    fc->variables()->set("weights", std::move(weights));
    set_int32("threshold_learning", {0, 0x10005, 2, 0x7FFFF});
    set_int32("thswap", {1, 7, 0, 0xFFFF});
    b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised,
                                             {{"num_classes", 2},
                                              {"num_weights", 3},
                                              {"initial_plasticity", 1.0},
                                              {"learning_competition", 0.0},
                                              {"min_plasticity", 0.5},
                                              {"plasticity_decay", 0.5}}));
    model = b.release();
  }

  void set_int32(std::string const& name, std::vector<int32_t> const& values) {
    auto tensor = fc->variables()->get(name)->clone();
    for (size_t i = 0; i < values.size(); ++i) tensor->set_index<int32_t>(i, values[i]);
    fc->variables()->set(name, std::move(tensor));
  }
  std::vector<int32_t> int32s(std::string const& name) const {
    auto tensor = fc->variables()->get(name);
    std::vector<int32_t> values;
    for (size_t i = 0; i < tensor->size(); ++i) values.push_back(tensor->at_index<int32_t>(i));
    return values;
  }
  // The inputs whose weight is 1, per neuron.
  std::vector<std::vector<uint32_t>> ones() const {
    auto weights = fc->variables()->get("weights");
    std::vector<std::vector<uint32_t>> found(4);
    for (uint32_t n = 0; n < 4; ++n) {
      for (uint32_t j = 0; j < 33; ++j) {
        if (weights->at<int8_t>({n, j}) != 0) found[n].push_back(j);
      }
    }
    return found;
  }
};

// The memory image of the learning layer. Neurons of ceil(33 / 32) + 4 = 6 words:
//   0: threshold field 0x80000 (no activation)
//   1: class label n / (4 units / 2 classes) + 1 in bits 20-29
//   2: num_weights 3 in bits 0-15, threshold_learning bits 16-19 in bits 16-19
//   3: thswap in bits 0-15, threshold_learning bits 0-15 in bits 16-31
//   4, 5: the weights of inputs 0-31 and 32 (input j at bit j mod 32)
const std::vector<uint32_t> kLearningImage = {
    0x80000, 1u << 20, 0x00003, 0x00000001, 1u << 0 | 1u << 10, 1,  // tl 0, thswap 1
    0x80000, 1u << 20, 0x10003, 0x00050007, 1u << 1 | 1u << 11, 1,  // tl 0x10005, thswap 7
    0x80000, 2u << 20, 0x00003, 0x00020000, 1u << 2 | 1u << 12, 1,  // tl 2, thswap 0
    0x80000, 2u << 20, 0x70003, 0xFFFFFFFF, 1u << 3 | 1u << 13, 1,  // tl 0x7FFFF, thswap 0xFFFF
};

}  // namespace

TEST(V1OnChip, LearningStateRoundTripsThroughTheChip) {
  struct Case {
    const char* name;
    bool behind_fnp3;
    hw::Type type;
    Ident np;
    // Words of the chip's learning memory before the image.
    std::vector<uint32_t> header;
  };
  const Case cases[] = {
      // The FNP3 image is loaded with its DMA header: word 0 = col 5 | row 4 << 8,
      // word 1 = target FnpRam 6 | 24 words << 4.
      {"fnp3", false, hw::Type::FNP3, Ident{5, 4, 0, 0}, {0x0405, 0x186}},
      {"fnp2", true, hw::Type::FNP2, Ident{5, 4, 1, 0}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimChip chip(sim::presets::duet_v1());
    LearningModel m(c.behind_fnp3);
    m.model->map(chip.device(), true);
    ASSERT_EQ(m.model->sequences().size(), 1u);
    EXPECT_EQ(np_type(*m.model, "fc"), c.type);
    EXPECT_EQ(np_of(*m.model, "fc"), c.np);
    auto programs = test::expect_layers_where_mapped(*m.model);
    ASSERT_EQ(programs.size(), 1u);
    ASSERT_TRUE(programs[0].learning.has_value());

    // Learning words: num_weights 3; word 36 = round((1 - 0) x 3) = 3, word 37 =
    // ceil(3 x 0.5) = 2, word 38 = ceil(round(3 x 1) x 0.5) = 2; learning on in bit 28
    // of word 36 and off in the inference image, which keeps the reset words.
    auto const& learning = *programs[0].learning;
    const auto learn = register_image(learning.learn_registers);
    const auto infer = register_image(learning.infer_registers);
    EXPECT_EQ(std::vector<uint32_t>(learn.begin() + 36, learn.begin() + 39),
              (std::vector<uint32_t>{0x10000003, 0xFF000002, 2}));
    EXPECT_EQ(std::vector<uint32_t>(infer.begin() + 36, infer.begin() + 39),
              (std::vector<uint32_t>{0, 0xFF000000, 0}));
    EXPECT_EQ(learning.memory_size, kLearningImage.size());

    // The chip holds the image the program carries; fit reads it back unchanged.
    const auto x = test::counting_samples(*m.model, 2);
    const auto before = m.ones();
    auto out = Tensor::ensure_dense(m.model->fit(x, {1, 2}));
    EXPECT_EQ(out->dimensions(), (Shape{2, 1, 1, 4}));
    std::vector<uint32_t> memory(chip.hardware().learn_mem_size());
    chip.hardware().get_learn_mem(memory.data());
    std::vector<uint32_t> expected = c.header;
    expected.insert(expected.end(), kLearningImage.begin(), kLearningImage.end());
    EXPECT_EQ(memory, expected);
    EXPECT_EQ(m.ones(), before);
    EXPECT_EQ(m.int32s("threshold_learning"), (std::vector<int32_t>{0, 0x10005, 2, 0x7FFFF}));
    EXPECT_EQ(m.int32s("thswap"), (std::vector<int32_t>{1, 7, 0, 0xFFFF}));

    // The chip learns: neuron 1 moves its weight from input 11 to input 20, neuron 3
    // gets threshold_learning 0x12345 and thswap 0xAB. The next fit reads that back.
    const size_t at = c.header.size();
    memory[at + 6 + 4] = 1u << 1 | 1u << 20;
    memory[at + 18 + 2] = 0x10003;
    memory[at + 18 + 3] = 0x234500AB;
    chip.hardware().set_learn_mem(memory.data());
    m.model->fit(x, {1, 2});
    EXPECT_EQ(m.ones(), (std::vector<std::vector<uint32_t>>{{0, 10, 32}, {1, 20, 32}, {2, 12, 32}, {3, 13, 32}}));
    EXPECT_EQ(m.int32s("threshold_learning"), (std::vector<int32_t>{0, 0x10005, 2, 0x12345}));
    EXPECT_EQ(m.int32s("thswap"), (std::vector<int32_t>{1, 7, 0, 0xAB}));
    EXPECT_EQ(chip.driver().counts().program, 1u);

    // Mapped again, the program's memory image is the learned one.
    m.model->map(chip.device(), true);
    auto again = test::expect_layers_where_mapped(*m.model);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(again[0].learning.has_value());
    auto const& record = again[0].learning->memory;
    const std::vector<uint32_t> image =
        record.fnp2_filters ? record.fnp2_filters->filters : record.blocks().at(0).payload;
    EXPECT_EQ(image, std::vector<uint32_t>(memory.begin() + at, memory.end()));
  }
}
