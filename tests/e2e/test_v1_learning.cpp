// On-chip learning of first-generation models on simulated chips: the learned state
// goes to the learning layer whatever the graph around it, and what a fit learned is
// what the chip holds at the next fit, whatever ran on the chip in between.
//
// The simulated chip does not learn: the driver's fit hook changes its learning memory
// where a learning chip would, one connection per fit.

#include <gtest/gtest.h>

#include <functional>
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
#include <velmo/sim/program_reader.h>
#include <velmo/variables.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"

using namespace velmo;
using test::sequence_names;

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

// The fit hook of a learning chip: the k-th fit that learns (k = 1, 2, 3) moves neuron k
// of `layer` (or of a layer laid out alike) from input k to input 0, keeping its number
// of connections; while `learns` is false the chip finds nothing to learn. Keeps the
// memory each fit found on the chip.
struct Learner {
  explicit Learner(std::shared_ptr<Layer> layer) : layer(std::move(layer)) {}

  std::shared_ptr<Layer> layer;
  bool learns = true;
  uint32_t learned = 0;
  std::vector<std::vector<uint32_t>> found;

  void attach(sim::SimDriver& driver) {
    driver.on_fit = [this](std::vector<uint32_t>* memory, std::vector<int32_t> const&) {
      found.push_back(*memory);
      if (learns) learn(memory, ++learned);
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

HardwareSequence const& only_sequence(Model const& model) {
  return dynamic_cast<HardwareSequence const&>(*model.sequences().at(0));
}

std::vector<uint32_t> learning_memory(HardwareDevice const& chip) {
  std::vector<uint32_t> memory(chip.learn_mem_size());
  if (!memory.empty()) chip.get_learn_mem(memory.data());
  return memory;
}

// The learning memory the chip loads from the sequence's program (programming it with a
// copy of the bytes, then leaving it unprogrammed).
std::vector<uint32_t> initial_memory(HardwareDevice& chip, Sequence const& sequence) {
  const std::vector<uint8_t> bytes = test::program_bytes(sequence);
  chip.program(bytes.data(), bytes.size());
  std::vector<uint32_t> memory = learning_memory(chip);
  chip.unprogram();
  return memory;
}

// Installs a program reader that reads through the one installed before and then lets
// `change` alter what the chip loads; puts the previous reader back when it goes.
class ChangedLoads {
 public:
  explicit ChangedLoads(std::function<void(sim::LoadedProgram*)> change) {
    auto previous = std::make_shared<sim::ProgramReader>();
    *previous = sim::set_program_reader([previous, change](const uint8_t* bytes, size_t size, sim::ProgramPart part) {
      sim::LoadedProgram loaded = (*previous)(bytes, size, part);
      change(&loaded);
      return loaded;
    });
    previous_ = previous;
  }
  ~ChangedLoads() { sim::set_program_reader(*previous_); }
  ChangedLoads(ChangedLoads const&) = delete;
  ChangedLoads& operator=(ChangedLoads const&) = delete;

 private:
  std::shared_ptr<sim::ProgramReader> previous_;
};

// Models a and b (learning_inside_model, b of the given thswap) mapped on one duet_v1 chip,
// whose fit hook learns in a's learning layer (b's is laid out alike).
struct TwoModels {
  explicit TwoModels(int b_thswap) : b(learning_inside_model(true, b_thswap)) {
    a->map(chip.device(), true);
    b->map(chip.device(), true);
    learner.attach(chip.driver());
  }

  test::SimChip chip{sim::presets::duet_v1()};
  std::unique_ptr<Model> a = learning_inside_model(true);
  std::unique_ptr<Model> b;
  Learner learner{a->get_layer("learn")};
  const std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{1, 4, 4, 1});
};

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
  TwoModels models(3);
  auto& [chip, a, other, learner, x] = models;
  auto const& sequence = only_sequence(*a);
  const auto program = test::program_bytes(sequence);
  Connections connected = connections(*a->get_layer("learn"));
  const Connections others = connections(*other->get_layer("learn"));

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

TEST(V1Learning, ModelsOfOneProgramEachGoOnFromWhatTheyLearned) {
  // Two models built alike share their program's bytes, never a learned state: each run
  // finds on the chip what its own model learned, or its program's initial memory
  // before the model learned anything. Programs that differ (in b's thswap) alike.
  struct Row {
    const char* name;
    int b_thswap;
    bool same_bytes;
    uint32_t uploads;  // equal bytes: a's first run, then b's for its initial memory
  };
  const Row rows[] = {
      {"the same program", 0, true, 2},
      {"programs of other thswap", 3, false, 4},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    TwoModels models(row.b_thswap);
    auto& [chip, a, b, learner, x] = models;
    ASSERT_EQ(test::program_bytes(only_sequence(*a)) == test::program_bytes(only_sequence(*b)), row.same_bytes);
    const std::vector<uint32_t> a_initial = initial_memory(chip.hardware(), only_sequence(*a));
    const std::vector<uint32_t> b_initial = initial_memory(chip.hardware(), only_sequence(*b));
    ASSERT_EQ(a_initial == b_initial, row.same_bytes);
    const uint32_t programmed = chip.driver().counts().program;
    Connections a_connected = connections(*a->get_layer("learn"));
    Connections b_connected = connections(*b->get_layer("learn"));

    a->forward(x);
    a->fit(x, {0});  // a learns neuron 1
    learner.learns = false;
    b->fit(x, {0});  // b learns nothing: it reads back its own initial state
    EXPECT_EQ(connections(*b->get_layer("learn")), b_connected);
    learner.learns = true;
    b->fit(x, {1});  // b learns neuron 2
    // An inference run of a after b's fit runs on a's learned memory.
    a->forward(x);
    std::vector<uint32_t> a_learned = a_initial;
    learner.learn(&a_learned, 1);
    EXPECT_EQ(learning_memory(chip.hardware()), a_learned);
    a->fit(x, {0});  // a learns neuron 3
    learner.learns = false;
    b->fit(x, {1});

    std::vector<uint32_t> b_learned = b_initial;
    learner.learn(&b_learned, 2);
    EXPECT_EQ(learner.found, (std::vector<std::vector<uint32_t>>{a_initial, b_initial, b_initial, a_learned, b_learned}));
    Learner::learn(&a_connected, 1);
    Learner::learn(&a_connected, 3);
    Learner::learn(&b_connected, 2);
    EXPECT_EQ(connections(*a->get_layer("learn")), a_connected);
    EXPECT_EQ(connections(*b->get_layer("learn")), b_connected);
    EXPECT_EQ(chip.driver().counts().program - programmed, row.uploads);
  }
}

TEST(V1Learning, AChipProgrammedAgainWithTheSameBytesGetsTheLearnedMemoryBack) {
  // Programming loads the program's initial learning memory, whoever programs the chip:
  // here a copy of a's own bytes, programmed outside any sequence.
  TwoModels models(3);
  auto& [chip, a, b, learner, x] = models;
  a->fit(x, {0});
  std::vector<uint32_t> learned = learner.found.at(0);
  learner.learn(&learned, 1);

  const std::vector<uint8_t> copy = test::program_bytes(only_sequence(*a));
  chip.hardware().program(copy.data(), copy.size());
  ASSERT_EQ(learning_memory(chip.hardware()), learner.found.at(0));
  a->forward(x);
  EXPECT_EQ(learning_memory(chip.hardware()), learned);
  chip.hardware().unprogram();  // before the copy goes
}

TEST(V1Learning, AFailedReadBackKeepsTheLastCopyWhichTheNextRunPutsBack) {
  TwoModels models(3);
  auto& [chip, a, b, learner, x] = models;
  auto learn = a->get_layer("learn");
  Connections connected = connections(*learn);

  a->fit(x, {0});  // learns neuron 1
  const std::vector<uint32_t> kept = only_sequence(*a).learned_memory();
  ASSERT_EQ(kept, learning_memory(chip.hardware()));

  // The read-back takes thswap as 32-bit integers: as floats it fails after the chip
  // learned neuron 2.
  auto thswap = learn->variables()->get("thswap");
  learn->variables()->set("thswap", Dense::create(TensorType::float32, thswap->dimensions()));
  EXPECT_EQ(message_of<std::runtime_error>([&] { a->fit(x, {0}); }),
            "Wrong requested type i for a tensor of type float32.");
  EXPECT_EQ(only_sequence(*a).learned_memory(), kept);
  // The layer keeps what the kept copy holds: nothing of the failed read-back reaches it.
  Learner::learn(&connected, 1);
  EXPECT_EQ(connections(*learn), connected);

  // The next run starts from the kept copy, not from what could not be read back.
  learn->variables()->set("thswap", thswap);
  a->fit(x, {0});  // learns neuron 3
  ASSERT_EQ(learner.found.size(), 3u);
  EXPECT_EQ(learner.found[2], kept);
  Learner::learn(&connected, 3);
  EXPECT_EQ(connections(*learn), connected);
}

TEST(V1Learning, AChipThatLoadsALearningMemoryOfAnotherSizeIsRefusedTheLearnedOne) {
  // The same program always loads a learning memory of the same size, so a chip that
  // loads another cannot take back what was learned: the run is refused before the
  // chip runs without it.
  TwoModels models(3);
  auto& [chip, a, other, learner, x] = models;
  a->fit(x, {0});
  // The FNP3 block's two words, then 4 neurons of 4 header words and one data word (32
  // inputs).
  ASSERT_EQ(only_sequence(*a).learned_memory().size(), 22u);

  ChangedLoads shorter([](sim::LoadedProgram* loaded) { loaded->learn_mem.pop_back(); });
  other->forward(x);
  const uint32_t runs = chip.driver().counts().prepare_run;
  EXPECT_EQ(message_of<std::runtime_error>([&] { a->forward(x); }),
            "Sequence HW/a-d cannot restore its learned memory of 22 words: the chip's learning memory holds 21");
  EXPECT_EQ(chip.driver().counts().prepare_run, runs);
}
