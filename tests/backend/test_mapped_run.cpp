// Running a mapped model on a simulated chip: every layer reads its own inbound layers'
// outputs, whichever sequence made them. The sequences are cut by scripted rules; the
// expected output of each graph is worked out from the chip's documented answer for
// the last layer of each hardware sequence, (sum of the bytes it reads + flat index)
// mod 2^bits, and the software forward, layer by layer, for every other layer.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_backend.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"

using namespace velmo;
using Names = std::vector<std::string>;
using test::sequence_names;

namespace {

// Weights 0, 1, 2, 0, 1, 2 ... in every layer that has them, so that each output
// depends on what the layer reads.
void weigh(Model& model) {
  for (auto const& layer : model.layers()) {
    auto held = layer->variables()->find("weights");
    if (!held) continue;
    std::shared_ptr<Dense> weights = held->clone();
    for (size_t i = 0; i < weights->size(); ++i) weights->set_index<int8_t>(i, int8_t(i % 3));
    layer->variables()->set("weights", weights);
  }
}

// The chip's answer for a sequence ending with `last` that reads `input`.
std::shared_ptr<const Dense> chip_answer(Layer const& last, Dense const& input) {
  uint64_t sum = 0;
  for (size_t i = 0; i < input.size_bytes(); ++i) sum += input.buffer().data()[i];
  const uint32_t bits = last.output_bits();
  const uint64_t mask = bits >= 32 ? 0xffffffffu : (uint64_t(1) << bits) - 1;
  const bool narrow = last.has_activation() && bits <= 8;
  std::shared_ptr<Dense> out = Dense::create(narrow ? TensorType::uint8 : TensorType::int32, last.output_dimensions());
  for (size_t i = 0; i < out->size(); ++i) {
    if (narrow) {
      out->set_index<uint8_t>(i, uint8_t((sum + i) & mask));
    } else {
      out->set_index<int32_t>(i, int32_t(uint32_t((sum + i) & mask)));
    }
  }
  return out;
}

// What the model's output must be for one sample when the hardware sequences are
// `hardware` (layer names, in order): each layer computed from its inbound layers'
// outputs in software, except the last layer of a hardware sequence, which takes the
// chip's answer for the output its sequence's first layer reads.
std::shared_ptr<const Dense> expected_output(Model const& model, std::vector<Names> const& hardware,
                                             std::shared_ptr<const Dense> const& sample) {
  std::map<std::string, std::string> source_of_last;  // last layer -> first layer
  for (auto const& names : hardware) source_of_last[names.back()] = names.front();
  std::map<Layer const*, std::shared_ptr<const Dense>> done;
  std::function<std::shared_ptr<const Dense>(std::shared_ptr<Layer> const&)> output_of;
  auto read = [&](std::shared_ptr<Layer> const& layer) {
    std::vector<std::shared_ptr<const Dense>> inputs;
    for (auto const& in : layer->inbound_layers()) inputs.push_back(output_of(in));
    if (inputs.empty()) inputs.push_back(sample);
    return inputs;
  };
  output_of = [&](std::shared_ptr<Layer> const& layer) {
    auto found = done.find(layer.get());
    if (found != done.end()) return found->second;
    auto last = source_of_last.find(layer->get_name());
    std::shared_ptr<const Dense> out =
        last == source_of_last.end() ? software_layer_forward(*layer, read(layer))
                                     : chip_answer(*layer, *read(model.get_layer(last->second)).front());
    done[layer.get()] = out;
    return out;
  };
  return output_of(model.layers().back());
}

// The bytes of a row-major tensor, as numbers (so that a mismatch prints readably).
std::vector<int> bytes_of(Dense const& t) {
  EXPECT_EQ(t.layout(), Dense::Layout::RowMajor);
  return std::vector<int>(t.buffer().data(), t.buffer().data() + t.size_bytes());
}

// n samples of the model's input shape, values 0..3.
std::shared_ptr<Dense> samples(Model const& model, uint32_t n) {
  const Shape in = model.input_shape();
  std::shared_ptr<Dense> batch = Dense::create(TensorType::uint8, Shape{n, in[0], in[1], in[2]});
  for (size_t i = 0; i < batch->size(); ++i) batch->set_index<uint8_t>(i, uint8_t((i * 5 + i / 7) % 4));
  return batch;
}

// Maps on a simulated chip with scripted rules: the layers of `refused` are refused
// (they and every layer after them run in software), and a hardware sequence holds
// layers of one group only (a layer without group joins any run).
struct Split {
  std::map<std::string, int> groups;
  std::set<std::string> refused;
};

void map_split(Model& model, std::shared_ptr<Device> const& device, Split const& split) {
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
  model.map_with(backend, std::make_shared<MapConstraints>(device));
}

struct GraphCase {
  const char* what;
  std::function<void(test::ModelBuilder&)> graph;
  Split split;
  std::vector<Names> sequences;  // as named by the model
  std::vector<Names> hardware;   // the layers of each hardware sequence
};

void check_cases(std::vector<GraphCase> const& cases, sim::SimDeviceConfig const& config) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(config);
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    weigh(*model);
    map_split(*model, chip.device(), c.split);
    ASSERT_EQ(sequence_names(*model), c.sequences);

    auto batch = samples(*model, 3);
    auto parts = Dense::split(*batch);
    for (uint32_t chunk : {0u, 2u}) {
      auto out = Tensor::ensure_dense(model->forward(batch, chunk));
      ASSERT_EQ(out->dimensions()[0], 3u);
      auto rows = Dense::split(*out);
      for (size_t i = 0; i < rows.size(); ++i) {
        auto expected = expected_output(*model, c.hardware, std::shared_ptr<const Dense>(parts[i]));
        EXPECT_EQ(rows[i]->type(), expected->type()) << "sample " << i << ", chunk " << chunk;
        EXPECT_EQ(rows[i]->dimensions(), expected->dimensions()) << "sample " << i << ", chunk " << chunk;
        EXPECT_EQ(bytes_of(*rows[i]), bytes_of(*expected)) << "sample " << i << ", chunk " << chunk;
      }
    }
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
       {{"HW/a"}, {"SW/b"}},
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
       {{"HW/a-b"}, {"SW/c-d"}},
       {{"a", "b"}}},
      {"a merge in software reads a layer inside a hardware sequence: computed on the host too",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.concat("c", "b", "a");
       },
       {{}, {"c"}},
       {{"HW/a-b"}, {"SW/c"}},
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
       {{"HW/a"}, {"HW/b-c"}, {"SW/d"}},
       {{"a"}, {"b", "c"}}},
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
       {{"HW/a"}, {"SW/b"}},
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
       {{"HW/a-b"}, {"SW/c-d"}},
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
       {{"HW/a"}, {"HW/b-c"}, {"SW/d"}},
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
  ASSERT_EQ(sequence_names(*model), (std::vector<Names>{{"HW/a"}, {"HW/b-c"}}));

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
       "Model: layer 'c' reads the output of layer 't', which sequence HW/t-b does not hand out, and computing it on "
       "the host needs layer 't': software forward of layer type 17 is not implemented by the runtime stand-in"},
      {"a layer that the layer read needs has a lookup-table activation",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.add("l", LayerType::Conv2D, test::conv2d_params(8, {{"activation", 2}}));
         b.conv("m");
         b.conv("n");
         b.concat("c", "n", "m");
       },
       {{}, {"c"}},
       "Model: layer 'c' reads the output of layer 'm', which sequence HW/l-n does not hand out, and computing it on "
       "the host needs layer 'l': software forward of layer type 14 is not implemented by the runtime stand-in"},
      {"a hardware sequence opens with a merge that reads two sequences",
       [](test::ModelBuilder& b) {
         b.input(4, 4, 2);
         b.conv("a");
         b.conv("b");
         b.add_merge("m", "b", "a");
         b.conv("c");
       },
       {{{"a", 1}, {"b", 1}, {"m", 2}, {"c", 2}}, {}},
       "Model: layer 'm' of sequence HW/m-c reads the output of layer 'a', which the sequence does not receive"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>([&] { map_split(*model, chip.device(), c.split); }), c.message);
    // Left unmapped: no sequence, no device, no layer holding a mapping.
    EXPECT_TRUE(model->sequences().empty());
    EXPECT_EQ(model->device(), nullptr);
    for (auto const& layer : model->layers()) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
  }
}
