// Running a mapped model on a simulated chip: every layer reads its own inbound layers'
// outputs, whichever sequence made them. The sequences are cut by scripted rules (the
// linked backend's own rules: test_mapped_run_linked.cpp); the expected output of each
// graph is worked out from the chip's documented answer for the last layer of each
// hardware sequence, (sum of the bytes it reads + flat index) mod 2^bits, and the
// software forward, layer by layer, for every other layer the output needs
// (support/mapped_run_check.h).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_backend.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/mapped_run.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/mapped_run_check.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"

using namespace velmo;
using Names = std::vector<std::string>;
using test::expect_forward_as_documented;
using test::expect_unmapped;
using test::samples;
using test::sequence_names;
using test::weigh;
using test::weighed_model;

namespace {

// Maps on a simulated chip with scripted rules: the layers of `refused` are refused
// (they and every layer after them run in software), and a hardware sequence holds
// layers of one group only (a layer without group joins any run).
struct Split {
  std::map<std::string, int> groups;
  std::set<std::string> refused;
};

void map_split(Model& model, std::shared_ptr<Device> const& device, Split const& split, bool hw_only = false) {
  test::ScriptedHardwareBackend backend;
  backend.configure = [&split](test::ScriptedBackend& s) {
    for (auto const& name : split.refused) s.rules->layer_failures[name] = {1, "refused"};
    s.rules->sequence_rule = [&split](Names const& names) -> MappingStatus {
      std::set<int> groups;
      for (auto const& name : names) {
        auto found = split.groups.find(name);
        if (found != split.groups.end()) groups.insert(found->second);
      }
      return groups.size() <= 1 ? MappingSuccess() : MappingStatus{1, "two groups"};
    };
  };
  model.map_with(backend, std::make_shared<MapConstraints>(device), hw_only);
}

struct GraphCase {
  const char* what;
  std::function<void(test::ModelBuilder&)> graph;
  Split split;
  Names sequences;               // as named by the model
  std::vector<Names> hardware;   // the layers of each hardware sequence
};

void check_cases(std::vector<GraphCase> const& cases, sim::SimDeviceConfig const& config) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(config);
    auto model = weighed_model(c.graph);
    map_split(*model, chip.device(), c.split);
    ASSERT_EQ(sequence_names(*model), c.sequences);
    expect_forward_as_documented(*model, c.hardware);
  }
}

}  // namespace

TEST(MappedRun, EachLayerReadsItsOwnInboundLayersOnASecondGenerationChip) {
  // Inputs 4 x 4 x 2; conv() is a 3 x 3 Same Conv2D with ReLU, 8 filters.
  const std::vector<GraphCase> cases = {
      {"a branch from the input beside a hardware branch",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b", {"input"}, 4);
       },
       {{}, {"b"}},
       {"HW/a", "SW/b"},
       {{"a"}}},
      {"a software layer reads the input after a hardware sequence, a merge joins both",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.conv("c", {"input"}, 4);
         b.concat("d", "b", "c");
       },
       {{}, {"c"}},
       {"HW/a-b", "SW/c-d"},
       {{"a", "b"}}},
      {"a merge in software reads a layer inside a hardware sequence: computed on the host too",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.concat("c", "b", "a");
       },
       {{}, {"c"}},
       {"HW/a-b", "SW/c"},
       {{"a", "b"}}},
      {"a hardware sequence reads the input rather than the sequence before it",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b", {"input"});
         b.conv("c");
         b.add_merge("d", "c", "a");
       },
       {{{"a", 1}, {"b", 2}, {"c", 2}}, {"d"}},
       {"HW/a", "HW/b-c", "SW/d"},
       {{"a"}, {"b", "c"}}},
      {"a hardware sequence the run cannot feed goes to the host with the sequences after it",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.add_merge("m", "b", "a");
         b.conv("c");
         b.conv("d");
       },
       {{{"a", 1}, {"b", 1}, {"m", 2}, {"c", 2}, {"d", 3}}, {}},
       {"HW/a-b", "SW/m-d"},
       {{"a", "b"}}},
  };
  check_cases(cases, sim::presets::bench_v2(true));
}

TEST(MappedRun, EachLayerReadsItsOwnInboundLayersOnAFirstGenerationChip) {
  // Convolutional: 3 x 3 Same, 4-bit activations; the input is 4 x 4 x 2.
  auto conv = [](test::ModelBuilder& b, const char* name, std::vector<std::string> inbound = {}) {
    b.add(name, LayerType::Convolutional, test::convolutional_params(4, {{"act_bits", 4}}), inbound);
  };
  const std::vector<GraphCase> cases = {
      {"a branch from the input beside a hardware branch",
       [&](test::ModelBuilder& b) {
         b.input(4, 4, 2, 4);
         conv(b, "a");
         conv(b, "b", {"input"});
       },
       {{}, {"b"}},
       {"HW/a", "SW/b"},
       {{"a"}}},
      // (A layer read by a merge or outside its sequence other than from its last layer
      // needs a skip-DMA engine, which first-generation meshes lack: no such sequence is
      // made there.)
      {"a software layer reads the input after a hardware sequence, a merge joins both",
       [&](test::ModelBuilder& b) {
         b.input(4, 4, 2, 4);
         conv(b, "a");
         conv(b, "b");
         conv(b, "c", {"input"});
         b.concat("d", "b", "c");
       },
       {{}, {"c"}},
       {"HW/a-b", "SW/c-d"},
       {{"a", "b"}}},
      {"a hardware sequence reads the input rather than the sequence before it",
       [&](test::ModelBuilder& b) {
         b.input(4, 4, 2, 4);
         conv(b, "a");
         conv(b, "b", {"input"});
         conv(b, "c");
         conv(b, "d");
       },
       {{{"a", 1}, {"b", 2}, {"c", 2}}, {"d"}},
       {"HW/a", "HW/b-c", "SW/d"},
       {{"a"}, {"b", "c"}}},
  };
  check_cases(cases, sim::presets::duet_v1());
}

TEST(MappedRun, LabelsGoToTheLastSequenceOnly) {
  test::SimChip chip(sim::presets::bench_v2(true));
  // HW/a, then HW/b-c, which reads the input and ends on c, compiled for learning.
  test::ModelBuilder b;
  b.input(4, 4, 2);
  b.conv("a");
  b.conv("b", {"input"});
  b.add("c", LayerType::FullyConnected, test::fully_connected_params(4));
  b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised, {}));
  auto model = b.release();
  map_split(*model, chip.device(), {{{"a", 1}, {"b", 2}, {"c", 2}}, {}});
  ASSERT_EQ(sequence_names(*model), (Names{"HW/a", "HW/b-c"}));

  // Three samples in chunks of two: HW/a runs both chunks without labels, then the
  // first chunk of HW/b-c learns with its labels (and stops there: the second
  // generation has no learning to read back).
  EXPECT_EQ(message_of<std::runtime_error>([&] { model->fit(samples(*model, 3), {4, 5, 6}, 2); }),
            "Learning not implemented on v2.");
  EXPECT_EQ(chip.driver().last_labels(), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(chip.driver().counts().prepare_run, 3u);
  EXPECT_EQ(chip.driver().counts().program, 2u);
}

TEST(MappedRun, AnOutputNoSequenceGivesAndTheHostCannotComputeRefusesTheMap) {
  test::SimChip chip(sim::presets::bench_v2(true));
  struct Case {
    const char* what;
    std::function<void(test::ModelBuilder&)> graph;
    Split split;
    bool hw_only;
    const char* message;
  };
  const Case cases[] = {
      {"the layer read has no software forward",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.add("t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(4));
         b.conv("b");
         b.concat("c", "b", "t");
       },
       {{}, {"c"}},
       false,
       "Model: layer 'c' reads the output of layer 't', which sequence HW/t-b does not hand out, and computing it on "
       "the host needs layer 't': software forward: layer 't' of type Conv2DTranspose is not implemented by the "
       "runtime stand-in"},
      {"a layer that the layer read needs has a lookup-table activation",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.add("l", LayerType::Conv2D, test::conv2d_params(8, {{"activation", 2}}));
         b.conv("m");
         b.conv("n");
         b.concat("c", "n", "m");
       },
       {{}, {"c"}},
       false,
       "Model: layer 'c' reads the output of layer 'm', which sequence HW/l-n does not hand out, and computing it on "
       "the host needs layer 'l': software forward: layer 'l' of type Conv2D has a lookup-table activation, which "
       "the runtime stand-in does not implement"},
      {"the software layer the output needs has no software forward",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.add("t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(4));
         b.conv("c");
       },
       {{}, {"t"}},
       false,
       "Model: layer 't' is left to the host, which cannot compute it: software forward: layer 't' of type "
       "Conv2DTranspose is not implemented by the runtime stand-in"},
      // Without hw_only the sequence goes to the host instead (see the graph tables).
      {"with hw_only, a hardware sequence opens with a merge that reads two sequences",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.add_merge("m", "b", "a");
         b.conv("c");
       },
       {{{"a", 1}, {"b", 1}, {"m", 2}, {"c", 2}}, {}},
       true,
       "Model: layer 'm' of sequence HW/m-c reads the output of layer 'a', which the sequence does not receive"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>([&] { map_split(*model, chip.device(), c.split, c.hw_only); }),
              c.message);
    expect_unmapped(*model);
  }
}

TEST(MappedRun, AHostLayerWhoseOutputNothingNeedsIsNotComputed) {
  // b is refused and runs on the host with what follows; t (no software forward) and
  // its reader u are dead ends, as is v, a lookup-table activation the host does not
  // compute. The map accepts them and no run computes them, mapped or not.
  auto graph = [] {
    test::ModelBuilder b;
    b.input(4, 4, 2);
    b.conv("a");
    b.conv("b");
    b.add("t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(4));
    b.conv("u");
    b.add("v", LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", 5}, {"activation", 2}}), {"b"});
    b.conv("c", {"b"});
    auto model = b.release();
    weigh(*model);
    return model;
  };
  test::SimChip chip(sim::presets::bench_v2(true));
  auto model = graph();
  map_split(*model, chip.device(), {{}, {"b"}});
  ASSERT_EQ(sequence_names(*model), (Names{"HW/a", "SW/b-c"}));
  expect_forward_as_documented(*model, {{"a"}});
  expect_forward_as_documented(*graph(), {});
}

// The documented run, told the wrong sequences, reports the outputs that differ: the
// mapped model's a checked as if the host computed it, the unmapped model's as if the
// chip did.
TEST(MappedRun, TheDocumentedRunSeesOutputsThatDiffer) {
  auto failures_of = [](std::function<void()> const& check) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      check();
    }
    std::vector<std::string> failed;
    for (int i = 0; i < results.size(); ++i) failed.push_back(results.GetTestPartResult(i).message());
    return failed;
  };
  auto graph = [](test::ModelBuilder& b) {
    b.input(4, 4, 2);
    b.conv("a");
    b.conv("b");
  };
  test::SimChip chip(sim::presets::bench_v2(true));
  auto mapped = weighed_model(graph);
  map_split(*mapped, chip.device(), {{}, {"b"}});
  ASSERT_EQ(sequence_names(*mapped), (Names{"HW/a", "SW/b"}));
  EXPECT_EQ(failures_of([&] { expect_forward_as_documented(*mapped, {{"a"}}); }), std::vector<std::string>{});
  auto unmapped = weighed_model(graph);
  for (auto const& failed : {failures_of([&] { expect_forward_as_documented(*mapped, {}); }),
                             failures_of([&] { expect_forward_as_documented(*unmapped, {{"a"}}); })}) {
    // Each sample's bytes, at once and in chunks of two.
    ASSERT_EQ(failed.size(), 6u);
    for (auto const& message : failed) EXPECT_NE(message.find("bytes_of"), std::string::npos) << message;
  }
}
