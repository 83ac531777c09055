// On-chip learning of first-generation models on simulated chips: the learned state
// goes to the learning layer whatever the graph around it, and what a fit learned is
// what the chip holds at the next fit, whatever ran on the chip in between.
//
// The simulated chip does not learn: the driver's fit hook changes its learning memory
// where a learning chip would, one connection per fit.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/hardware_sequence.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/sim/presets.h>
#include <velmo/variables.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"

using namespace velmo;

namespace {

std::shared_ptr<LearningParams> learning_params() {
  return LearningParams::create(LearningType::VelmoUnsupervised, {{"num_classes", 2},
                                                                  {"num_weights", 4},
                                                                  {"initial_plasticity", 1.0},
                                                                  {"learning_competition", 0.0},
                                                                  {"min_plasticity", 0.5},
                                                                  {"plasticity_decay", 0.5}});
}

using Connections = std::set<std::pair<uint32_t, uint32_t>>;

// The (neuron, input) pairs whose weight is 1.
Connections connections(Layer const& layer) {
  auto weights = layer.variables()->get("weights");
  Connections found;
  const Shape shape = weights->dimensions();
  for (uint32_t n = 0; n < shape[0]; ++n) {
    for (uint32_t j = 0; j < shape[1]; ++j) {
      if (weights->at<int8_t>({n, j}) != 0) found.emplace(n, j);
    }
  }
  return found;
}

// Connects each of the 4 neurons of a learning layer of I inputs to 4 of them, as its
// num_weights asks: neuron n to inputs n + k I / 4 (k < 4), so that only neuron 0
// reads input 0. Sets `thswap` for every neuron.
void connect_four(Layer& layer, int thswap = 0) {
  auto weights = layer.variables()->get("weights")->clone();
  const uint32_t quarter = weights->dimensions()[1] / 4;
  for (uint32_t n = 0; n < 4; ++n) {
    for (uint32_t k = 0; k < 4; ++k) weights->set<int8_t>({n, n + k * quarter}, 1);
  }
  layer.variables()->set("weights", std::move(weights));
  auto swaps = layer.variables()->get("thswap")->clone();
  for (size_t i = 0; i < swaps->size(); ++i) swaps->set_index<int32_t>(i, thswap);
  layer.variables()->set("thswap", std::move(swaps));
}

// in (4 x 4 x 1, 1 bit) -> a (Convolutional, 2 filters) -> learn (FullyConnected, 4
// units, 1-bit weights) reading a's 4 x 4 x 2 = 32 outputs -> d (FullyConnected, 2
// units): the learning layer is not the last layer of the sequence. `thswap` tells
// models apart.
std::unique_ptr<Model> learning_inside_model(bool compiled, int thswap = 0) {
  test::ModelBuilder b;
  b.input(4, 4, 1, 1);
  b.add("a", LayerType::Convolutional, test::convolutional_params(2));
  connect_four(*b.add("learn", LayerType::FullyConnected, test::fully_connected_params(4)), thswap);
  // Compiled while it is the last layer.
  if (compiled) b.model().compile(learning_params());
  b.add("d", LayerType::FullyConnected, test::fully_connected_params(2));
  return b.release();
}

// in (4 x 4 x 8, 1 bit) -> f1 (16 units) -> f2 (16 units) -> f3 (4 units, compiled):
// f3 needs an FNP again after f1 and f2, which a Halvo v2 chip gives it in a second
// sequence.
std::unique_ptr<Model> dense_chain() {
  test::ModelBuilder b;
  b.input(4, 4, 8, 1);
  b.add("f1", LayerType::FullyConnected, test::fully_connected_params(16));
  b.add("f2", LayerType::FullyConnected, test::fully_connected_params(16));
  connect_four(*b.add("f3", LayerType::FullyConnected, test::fully_connected_params(4)));
  b.model().compile(learning_params());
  return b.release();
}

// Where the learning layer's neuron n keeps its first data word (inputs 0-31, input j
// at bit j) in the chip's learning memory: an FNP3 memory starts with two words before
// the image; a neuron holds 4 header words, then ceil(inputs / 32) data words.
size_t first_data_word(Layer const& layer, uint32_t neuron) {
  const bool fnp3 = layer.mapping()->components->front().type == hw::Type::FNP3;
  const uint32_t inputs = layer.variables()->get("weights")->dimensions()[1];
  return (fnp3 ? 2 : 0) + neuron * ((inputs + 31) / 32 + 4) + 4;
}

// The fit hook of a learning chip: fit k (1, 2, 3) moves neuron k of `layer` from input
// k to input 0, keeping its number of connections. Keeps the memory each fit found on
// the chip.
struct Learner {
  explicit Learner(std::shared_ptr<Layer> layer) : layer(std::move(layer)) {}

  std::shared_ptr<Layer> layer;
  std::vector<std::vector<uint32_t>> found;

  void attach(sim::SimDriver& driver) {
    driver.on_fit = [this](std::vector<uint32_t>* memory, std::vector<int32_t> const&) {
      found.push_back(*memory);
      learn(memory, uint32_t(found.size()));
    };
  }
  void learn(std::vector<uint32_t>* memory, uint32_t fit) const {
    uint32_t& word = memory->at(first_data_word(*layer, fit));
    word = (word & ~(1u << fit)) | 1u;
  }
  // What that does to the layer's connections.
  static void learn(Connections* connections, uint32_t fit) {
    connections->erase({fit, fit});
    connections->emplace(fit, 0);
  }
};

std::vector<std::string> sequence_names(Model const& model) {
  std::vector<std::string> names;
  for (auto const& sequence : model.sequences()) names.push_back(sequence->name());
  return names;
}

}  // namespace

TEST(V1Learning, ALayerAfterTheLearningLayerLeavesTheReadBackToTheLearningLayer) {
  struct Chip {
    const char* name;
    sim::SimDeviceConfig config;
  };
  const Chip chips[] = {
      {"duet_v1", sim::presets::duet_v1()},
      {"tz318_v1_flash", sim::presets::tz318_v1_flash()},
      {"halvo_v2_soc", sim::presets::halvo_v2_soc()},
  };
  const std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{2, 4, 4, 1});
  for (auto const& chip_case : chips) {
    for (bool hw_only : {true, false}) {
      SCOPED_TRACE(std::string(chip_case.name) + (hw_only ? " hw_only" : ""));
      test::SimChip chip(chip_case.config);

      // Not compiled: no layer of the sequence learns. Refused before the first chunk's
      // labels reach the chip.
      auto plain = learning_inside_model(false);
      plain->map(chip.device(), hw_only);
      EXPECT_EQ(sequence_names(*plain), (std::vector<std::string>{"HW/a-d"}));
      EXPECT_EQ(message_of<std::runtime_error>([&] { plain->fit(x, {0, 1}, 1); }),
                "Sequence HW/a-d has no learning layer: the model must be compiled before it is mapped");
      EXPECT_TRUE(chip.driver().last_labels().empty());
      EXPECT_FALSE(chip.hardware().learn_enabled());

      auto model = learning_inside_model(true);
      model->map(chip.device(), hw_only);
      EXPECT_EQ(sequence_names(*model), (std::vector<std::string>{"HW/a-d"}));
      auto learn = model->get_layer("learn");
      EXPECT_EQ(learn->mapping()->components->front().ident, (hw::Ident{5, 4, 0, 0}));  // the FNP3
      Connections expected = connections(*learn);
      Learner::learn(&expected, 1);
      Learner learner(learn);
      learner.attach(chip.driver());
      model->fit(x, {0, 1});
      EXPECT_EQ(chip.driver().last_labels(), (std::vector<int32_t>{0, 1}));
      EXPECT_EQ(connections(*learn), expected);
    }
  }
}

TEST(V1Learning, AFitGoesOnFromTheLastFitWhenAnotherModelRanInBetween) {
  test::SimChip chip(sim::presets::duet_v1());
  auto a = learning_inside_model(true);
  auto other = learning_inside_model(true, 3);
  a->map(chip.device(), true);
  other->map(chip.device(), true);
  auto const& sequence = dynamic_cast<HardwareSequence const&>(*a->sequences().at(0));
  const auto program = test::program_bytes(sequence);
  Connections connected = connections(*a->get_layer("learn"));
  const Connections others = connections(*other->get_layer("learn"));
  Learner learner(a->get_layer("learn"));
  learner.attach(chip.driver());
  const std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{1, 4, 4, 1});

  a->fit(x, {0});
  std::vector<uint32_t> learned = learner.found.at(0);
  learner.learn(&learned, 1);
  other->forward(x);
  a->fit(x, {0});

  // Each run programmed the chip: a's second fit found what its first one learned and
  // read back, and learned on from there.
  EXPECT_EQ(chip.driver().counts().program, 3u);
  ASSERT_EQ(learner.found.size(), 2u);
  EXPECT_NE(learner.found[0], learned);
  EXPECT_EQ(learner.found[1], learned);
  Learner::learn(&connected, 1);
  Learner::learn(&connected, 2);
  EXPECT_EQ(connections(*a->get_layer("learn")), connected);
  EXPECT_EQ(connections(*other->get_layer("learn")), others);
  // The program's bytes stay as mapped.
  EXPECT_EQ(test::program_bytes(sequence), program);
}

TEST(V1Learning, ALearningLayerInASecondSequenceKeepsWhatItLearnedAcrossRuns) {
  test::SimChip chip(sim::presets::halvo_v2_soc());
  auto model = dense_chain();
  model->map(chip.device(), true);
  ASSERT_EQ(sequence_names(*model), (std::vector<std::string>{"HW/f1-f2", "HW/f3"}));
  auto f3 = model->get_layer("f3");
  Connections connected = connections(*f3);
  Learner learner(f3);
  learner.attach(chip.driver());
  const std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{1, 4, 4, 8});

  model->fit(x, {1});
  std::vector<uint32_t> learned = learner.found.at(0);
  learner.learn(&learned, 1);
  model->forward(x);
  model->fit(x, {0});
  model->fit(x, {1});

  // Every run programs the chip twice, once per sequence; each fit found on the chip
  // what the fit before it left there.
  EXPECT_EQ(chip.driver().counts().program, 8u);
  ASSERT_EQ(learner.found.size(), 3u);
  EXPECT_EQ(learner.found[1], learned);
  learner.learn(&learned, 2);
  EXPECT_EQ(learner.found[2], learned);
  for (uint32_t fit : {1u, 2u, 3u}) Learner::learn(&connected, fit);
  EXPECT_EQ(connections(*f3), connected);
}
