// The runtime side of mapping: Model::map / map_with (default constraints, old
// sequences released first, hw_only, the trailing software sequence) and running a
// mapped model on a simulated chip.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_backend.h>
#include <velmo/hardware_device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/program_info.h>
#include <velmo/program_memory.h>
#include <velmo/program_record.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"
#include "support/test_devices.h"

using namespace velmo;
using test::expect_unmapped;
using test::names_of;
using test::sequence_names;
using Names = std::vector<std::string>;

namespace {

// input (8 x 8 x 8) -> a -> b -> c -> d
std::unique_ptr<Model> chain_model() {
  test::ModelBuilder b;
  b.input(8, 8, 8);
  for (const char* name : {"a", "b", "c", "d"}) b.conv(name);
  return b.release();
}

std::shared_ptr<Dense> uint8_batch(Shape const& shape, std::vector<uint8_t> const& values) {
  return Dense::copy(values.data(), values.size(), TensorType::uint8, shape);
}

}  // namespace

TEST(ModelMap, InputLayersStayOnTheHostAndOldSequencesGoFirst) {
  auto model = chain_model();
  auto device = test::v2_device();
  test::ScriptedHardwareBackend backend;
  model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)));
  EXPECT_EQ(backend.mapped_names, (std::vector<Names>{{"a", "b", "c", "d"}}));
  EXPECT_EQ(sequence_names(*model), (Names{"HW/a-d"}));
  EXPECT_EQ(model->device(), device);
  EXPECT_NE(model->get_layer("a")->mapping(), nullptr);

  // Mapping again: by the time the backend runs, the old sequences are gone and their
  // passes have cleared the mappings.
  bool checked = false;
  backend.on_map = [&](std::vector<std::shared_ptr<Layer>> const& layers) {
    EXPECT_TRUE(model->sequences().empty());
    EXPECT_EQ(model->device(), nullptr);
    for (auto const& layer : layers) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
    checked = true;
  };
  model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)));
  EXPECT_TRUE(checked);
  EXPECT_EQ(model->sequences().size(), 1u);
  EXPECT_NE(model->get_layer("a")->mapping(), nullptr);

  // Changing the model drops the mapping.
  model->add(test::make_layer(LayerType::Conv2D, test::conv2d_params(8), "e"));
  EXPECT_TRUE(model->sequences().empty());
  EXPECT_EQ(model->device(), nullptr);
  EXPECT_EQ(model->get_layer("a")->mapping(), nullptr);
}

TEST(ModelMap, VariablesOfAnotherFormThanTheLayerNeedsAreRefusedBeforeTheBackend) {
  // conv(): 3 x 3 kernels over 8 channels, 8 filters: weights int8 (3, 3, 8, 8) RowMajor.
  struct Case {
    const char* what;
    std::shared_ptr<Dense> weights;
    const char* message;
  };
  const Case cases[] = {
      {"larger kernel, more filters", Dense::create(TensorType::int8, Shape{5, 5, 8, 64}),
       "Layer 'b': variable 'weights' has the shape (5, 5, 8, 64), expected (3, 3, 8, 8)"},
      {"dimensions swapped", Dense::create(TensorType::int8, Shape{8, 8, 3, 3}),
       "Layer 'b': variable 'weights' has the shape (8, 8, 3, 3), expected (3, 3, 8, 8)"},
      {"element type", Dense::create(TensorType::int4, Shape{3, 3, 8, 8}),
       "Layer 'b': variable 'weights' holds int4, expected int8"},
      {"layout", Dense::create(TensorType::int8, Shape{3, 3, 8, 8}, Dense::Layout::ColMajor),
       "Layer 'b': variable 'weights' is stored column-major, expected row-major"},
  };
  auto device = test::v2_device();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = chain_model();
    test::ScriptedHardwareBackend backend;
    model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)));
    ASSERT_EQ(model->sequences().size(), 1u);
    model->get_layer("b")->variables()->set("weights", c.weights);
    backend.mapped_names.clear();
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)));
              }),
              c.message);
    // Refused before anything changed: the backend never saw the layers.
    EXPECT_TRUE(backend.mapped_names.empty());
    EXPECT_EQ(model->sequences().size(), 1u);
  }
}

// A layer whose output no tensor can hold (more than 4294967295 elements) refuses the
// map, hw_only or not, and every run of the model by its own text, before the backend
// sees the model and before a sample is copied: the host would allocate 8 bytes an
// element for it. The last layer's output is not read while the model is built, and an
// input layer's is not until a layer reads it.
TEST(ModelMap, OutputsNoTensorHoldsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    uint32_t width, height, filters;  // filters 0: the input layer alone
    const char* message;
  };
  const Case cases[] = {
      {"65,536 filters over 65536 x 1 x 1", 65536, 1, 65536,
       "Layer 'big': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)"},
      {"2,097,152 filters over 65535 x 1 x 1", 65535, 1, 2097152,
       "Layer 'big': Tensor shape size 137436856320 exceeds maximum shape size (4294967295)"},
      {"an input of 65536 x 65536 x 1", 65536, 65536, 0,
       "Layer 'in': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)"},
  };
  auto device = test::v2_device();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::ModelBuilder b;
    b.input(c.width, c.height, 1, 8, false, "in");
    if (c.filters > 0) b.add("big", LayerType::Conv2D, test::conv2d_params(int(c.filters), {{"kernel_size", 1}}));
    auto model = b.release();
    for (bool hw_only : {true, false}) {
      test::ScriptedHardwareBackend backend;
      EXPECT_EQ(message_of<std::runtime_error>([&] {
                  model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)),
                                  hw_only);
                }),
                c.message);
      EXPECT_TRUE(backend.mapped_names.empty());
      EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(device, hw_only); }), c.message);
      EXPECT_TRUE(model->sequences().empty());
    }
    // One byte, not even a batch: the refusal comes before the samples are split.
    auto const sample = uint8_batch(Shape{1}, {0});
    EXPECT_EQ(message_of<std::runtime_error>([&] { model->forward(sample); }), c.message);
    EXPECT_EQ(message_of<std::runtime_error>([&] { model->fit(sample, {0}); }), c.message);
  }
}

TEST(ModelMap, FailingLayersRunInSoftwareUnlessHardwareOnly) {
  auto device = test::v2_device();
  test::ScriptedHardwareBackend backend;
  backend.configure = [](test::ScriptedBackend& s) {
    s.rules->layer_failures["c"] = {1, "Error when mapping layer 'c': refused"};
  };

  auto model = chain_model();
  model->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)));
  EXPECT_EQ(sequence_names(*model), (Names{"HW/a-b", "SW/c-d"}));
  auto const& software = *model->sequences().back();
  EXPECT_EQ(software.backend(), BackendType::Software);
  EXPECT_EQ(software.program().data, nullptr);
  EXPECT_TRUE(software.passes().empty());
  EXPECT_EQ(names_of(dynamic_cast<SoftwareSequence const&>(software).layers()), (Names{"c", "d"}));

  auto strict = chain_model();
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              strict->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)), true);
            }),
            "Error when mapping layer 'c': refused");
  EXPECT_TRUE(strict->sequences().empty());
  EXPECT_EQ(strict->device(), nullptr);
  EXPECT_EQ(strict->get_layer("a")->mapping(), nullptr);
}

TEST(ModelMap, WhatTheLibraryThrowsIsARefusalUnlessHardwareOnly) {
  // The backend maps a and b, refuses c, then, as a pass builder failing half-way
  // would, leaves a mapping on c and throws; without an exception to throw it answers
  // its failed status, which every library exception is handled like.
  struct ThrowingBackend : Backend {
    MappingStatus map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                      std::shared_ptr<MapConstraints> constraints) override {
      const MappingStatus status = scripted.map(layers, sequences, std::move(constraints));
      dynamic_cast<LayerImpl&>(*layers->front()).set_mapping(std::make_shared<LayerMapping>());
      if (!raise) return status;
      raise();
      return MappingSuccess();
    }
    BackendType type() const override { return BackendType::Hardware; }
    test::ScriptedHardwareBackend scripted;
    std::function<void()> raise;
  };
  // Not the library's: what a Python hook's exception is to the mapper.
  struct CallersError : std::exception {
    const char* what() const noexcept override { return "raised by a hook"; }
  };
  struct Case {
    const char* what;
    std::function<void()> raise;
    // The message of the exception when it is of the expected type.
    std::function<std::string(std::function<void()>)> caught;
    const char* message;
    bool refusal;  // without hw_only
  };
  const Case cases[] = {
      {"a failed status", nullptr, [](std::function<void()> f) { return message_of<std::runtime_error>(f); },
       "refused", true},
      {"runtime_error", [] { throw std::runtime_error("not yet implemented"); },
       [](std::function<void()> f) { return message_of<std::runtime_error>(f); }, "not yet implemented", true},
      {"invalid_argument", [] { throw std::invalid_argument("no key"); },
       [](std::function<void()> f) { return message_of<std::invalid_argument>(f); }, "no key", true},
      {"out_of_range", [] { throw std::out_of_range("vector::_M_range_check"); },
       [](std::function<void()> f) { return message_of<std::out_of_range>(f); }, "vector::_M_range_check", true},
      {"another exception", [] { throw CallersError(); },
       [](std::function<void()> f) { return message_of<CallersError>(f); }, "raised by a hook", false},
  };
  auto device = test::v2_device();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ThrowingBackend backend;
    backend.scripted.configure = [](test::ScriptedBackend& s) { s.rules->layer_failures["c"] = {1, "refused"}; };
    backend.raise = c.raise;
    auto map = [&](Model& model, bool hw_only) {
      model.map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)), hw_only);
    };

    // A refusal: the completed sequence stays; c and d go to the host without c's
    // mapping.
    auto model = chain_model();
    if (c.refusal) {
      map(*model, false);
      EXPECT_EQ(sequence_names(*model), (Names{"HW/a-b", "SW/c-d"}));
      EXPECT_EQ(model->device(), device);
      EXPECT_NE(model->get_layer("b")->mapping(), nullptr);
      EXPECT_EQ(model->get_layer("c")->mapping(), nullptr);
    } else {
      EXPECT_EQ(c.caught([&] { map(*model, false); }), c.message);
      expect_unmapped(*model);
    }

    // With hw_only the exception goes through as it is (the failed status is thrown),
    // the model left unmapped.
    auto strict = chain_model();
    EXPECT_EQ(c.caught([&] { map(*strict, true); }), c.message);
    expect_unmapped(*strict);
  }
}

// What the hardware backend answers when an attempt throws. A layer not yet mapped that
// its own rules refuse is the answer, as a failed status, whatever the attempt threw
// after it; with no such layer the exception is the answer. A rule on a run of layers
// that throws is named after the run's last layer. Without hw_only each is a refusal,
// and as no sequence was completed every layer goes to the host.
TEST(ModelMap, AThrowingAttemptAnswersWithTheLayerToMend) {
  // The recorder throws on a, when the first sequence is built.
  auto recording_throws = [](test::ScriptedBackend& s) {
    s.recorder->on_record = [](Layer const&) -> std::unique_ptr<program::Record> {
      throw std::runtime_error("not yet implemented");
    };
  };
  struct Case {
    const char* what;
    std::function<void(test::ScriptedBackend&)> configure;
    std::function<std::string(std::function<void()>)> caught;
    const char* message;
  };
  const Case cases[] = {
      {"c refused, then the recording throws",
       [&](test::ScriptedBackend& s) {
         recording_throws(s);
         s.rules->layer_failures["c"] = {1, "Error when mapping layer 'c': refused"};
       },
       [](std::function<void()> f) { return message_of<std::runtime_error>(f); },
       "Error when mapping layer 'c': refused"},
      {"no layer refused, the recording throws", recording_throws,
       [](std::function<void()> f) { return message_of<std::runtime_error>(f); },
       "Error when programming layer 'a': not yet implemented"},
      // The whole list a-d fails its run rule; piecewise, the rule on a-b-c throws.
      {"the rule on the run a-c throws",
       [](test::ScriptedBackend& s) {
         s.rules->sequence_rule = [](Names const& names) -> MappingStatus {
           if (names.size() == 4) return {1, "bad run"};
           if (names.back() == "c") throw std::invalid_argument("LayerParams: no key 'pool_size'");
           return MappingSuccess();
         };
       },
       [](std::function<void()> f) { return message_of<std::invalid_argument>(f); },
       "Error when mapping layer 'c': LayerParams: no key 'pool_size'"},
  };
  auto device = test::v2_device();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedHardwareBackend backend;
    backend.configure = c.configure;
    auto map = [&](Model& model, bool hw_only) {
      model.map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(device)), hw_only);
    };
    auto strict = chain_model();
    EXPECT_EQ(c.caught([&] { map(*strict, true); }), c.message);
    expect_unmapped(*strict);

    auto model = chain_model();
    map(*model, false);
    EXPECT_EQ(sequence_names(*model), (Names{"SW/a-d"}));
    for (auto const& layer : model->layers()) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
  }
}

TEST(ModelMap, AnUnaddressableSkipDmaChannelRunsInSoftwareUnlessHardwareOnly) {
  // The skip-DMA engines report 20 channels and the constraints always pick channel 16,
  // which the skip-DMA registers cannot address.
  Mesh mesh = test::small_v2_mesh();
  for (auto& engine : mesh.skip_dmas) engine.ident.channel = 20;
  std::shared_ptr<Device> device = test::make_test_device(Bench_v2, std::move(mesh));
  auto constraints = std::make_shared<test::ScriptedMapConstraints>(device);
  constraints->on_select = [&constraints](std::vector<hw::Ident> const& source, size_t n, hw::Type type) {
    if (type == hw::Type::SKIP_DMA_STORE) return std::vector<hw::Ident>{source.at(16)};
    return constraints->MapConstraints::select_nps(source, n, type);
  };
  auto residual = [] { return test::residual_graph().release(); };  // input -> x -> y -> add(y, x) -> z
  test::ScriptedHardwareBackend backend;

  auto model = residual();
  model->map_with(backend, constraints);
  EXPECT_EQ(sequence_names(*model), (Names{"SW/x-z"}));
  EXPECT_EQ(model->get_layer("x")->mapping(), nullptr);

  auto strict = residual();
  EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map_with(backend, constraints, true); }),
            "Error when mapping layer 'x': skip-DMA channel 16 is beyond the 16 channels the skip-DMA registers "
            "address");
  EXPECT_TRUE(strict->sequences().empty());
}

TEST(ModelMap, DefaultConstraintsAndTheLinkedBackend) {
  // Without constraints the device's defaults are made and the linked hardware backend
  // maps the whole chain into one sequence whose program the device can read.
  auto model = chain_model();
  model->map(test::v2_device(), true);
  ASSERT_EQ(model->sequences().size(), 1u);
  const auto& sequence = *model->sequences().front();
  EXPECT_EQ(sequence.name(), "HW/a-d");
  EXPECT_EQ(sequence.backend(), BackendType::Hardware);
  const Bytes program = sequence.program();
  ASSERT_NE(program.data, nullptr);
  EXPECT_NO_THROW(ProgramInfo(program.data, program.size));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { model->map(nullptr); }),
            "Invalid device passed to MapConstraints.");
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              test::ScriptedHardwareBackend backend;
              model->map_with(backend, nullptr);
            }),
            "Model: no map constraints given");
}

TEST(ModelMap, SecondGenerationRulesRefuseWithTheirMessage) {
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", 4}}));
  auto model = b.release();
  EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(test::v2_device(), true); }),
            "Error when mapping layer 'c': Kernel size must be 1, 3, 5 or 7");
  EXPECT_TRUE(model->sequences().empty());
  EXPECT_EQ(model->get_layer("a")->mapping(), nullptr);

  // Without hw_only the refused layer runs in software after the hardware part.
  model->map(test::v2_device(), false);
  ASSERT_EQ(model->sequences().size(), 2u);
  EXPECT_EQ(model->sequences()[0]->name(), "HW/a");
  EXPECT_EQ(model->sequences()[1]->name(), "SW/c");
}

TEST(ModelMap, AFullyConnectedInputWiderThanItsRegistersRunsInSoftware) {
  // 3000 x 2 x 1 fits the FNP's input memory, but its registers hold the width in 11
  // bits: the rules refuse it instead of the programming failing.
  test::ModelBuilder b;
  b.input(3000, 2, 1, 1);
  b.add("fc", LayerType::FullyConnected, test::fully_connected_params(2));
  auto model = b.release();
  EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(test::v1_device(), true); }),
            "Error when mapping layer 'fc': The maximum input width is 2047 (got 3000)");
  model->map(test::v1_device(), false);
  ASSERT_EQ(model->sequences().size(), 1u);
  EXPECT_EQ(model->sequences()[0]->name(), "SW/fc");
}

TEST(ModelMap, AProgramLargerThanTheChipIsRefusedAtMap) {
  // in (224 x 16 x 16, 2 bits) -> a (a dead end), and fc reading the input: 1,024 units
  // of 4-bit weights over 57,344 inputs, whose program needs 88,171,992 bytes, more
  // than the chip's 64 MiB: 1,792 groups of 32 inputs, 6 x 1,792 + 4 = 10,756 words per
  // unit, 44,056,576 bytes of FNP2 filters, in the program and again beside it; the
  // 57,344-byte input, the 1,024-byte output and the rest of the program make up the
  // remainder. a does not lead to fc, so each gets a sequence of its own.
  auto build = [] {
    test::ModelBuilder b;
    b.input(224, 16, 16, 2, false, "in");
    b.add("a", LayerType::Convolutional, test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}}));
    b.add("fc", LayerType::FullyConnected,
          test::fully_connected_params(1024, {{"weights_bits", 4}, {"act_bits", 2}}), {"in"});
    return b.release();
  };
  const std::string refusal = "Invalid program: it needs 88171992 bytes of device memory, the device has 67108864";
  test::SimChip chip(sim::presets::duet_v1());
  auto strict = build();
  EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map(chip.device(), true); }),
            "Error when mapping layer 'fc': " + refusal);
  EXPECT_TRUE(strict->sequences().empty());
  for (auto const& layer : strict->layers()) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();

  // Without hw_only the sequence before it stays on the chip.
  auto model = build();
  model->map(chip.device(), false);
  EXPECT_EQ(sequence_names(*model), (Names{"HW/a", "SW/fc"}));
  EXPECT_NE(model->get_layer("a")->mapping(), nullptr);
  EXPECT_EQ(model->get_layer("fc")->mapping(), nullptr);

  // A virtual device runs nothing: its programs are left as they are, to be read.
  auto virtual_map = build();
  virtual_map->map(test::v1_device(), true);
  EXPECT_EQ(sequence_names(*virtual_map), (Names{"HW/a", "HW/fc"}));
  // The map refused fc's program with the figures of the sizes it was written with; the
  // chip, reading the bytes when programmed with them, refuses them alike.
  auto const& fc = *virtual_map->sequences()[1];
  EXPECT_EQ(device_memory_needed(fc.program_sizes()), 88171992u);
  const Bytes program = fc.program();
  EXPECT_EQ(message_of<std::runtime_error>([&] { chip.hardware().program(program.data, program.size); }), refusal);
}

// a, b and c each record 3,000,000 words of FNP2 filters, which a program holds in its
// data part and the chip again beside it: 24,000,000 bytes a layer. One or two fit the
// chip's 67,108,864 bytes, three do not, so the sequence a-d stops fitting at c.
TEST(ModelMap, AProgramTheChipCannotHoldNamesTheLayerWhereItStopsFitting) {
  test::SimChip chip(sim::presets::bench_v2(true));
  test::ScriptedHardwareBackend backend;
  backend.configure = [](test::ScriptedBackend& s) {
    const HwVersion version = s.device->version();
    s.recorder->on_record = [version](Layer const& layer) {
      auto record = program::new_record(version);
      if (layer.get_name() != "d") record->add_fnp2_filters_track({1, 1, 0, 0}, std::vector<uint32_t>(3000000, 7));
      return record;
    };
  };
  auto constraints = std::make_shared<MapConstraints>(chip.device());

  // What the chip answers when programmed with the program of a-c: a map on a virtual
  // device keeps it, unchecked.
  auto through_c = chain_model();
  through_c->pop_layer();
  through_c->map_with(backend, std::make_shared<MapConstraints>(std::shared_ptr<Device>(test::v2_device())));
  ASSERT_EQ(sequence_names(*through_c), (Names{"HW/a-c"}));
  const Bytes program = through_c->sequences()[0]->program();
  const std::string cause =
      message_of<std::runtime_error>([&] { chip.hardware().program(program.data, program.size); });
  const std::string prefix = "Invalid program: it needs ";
  const std::string suffix = " bytes of device memory, the device has 67108864";
  ASSERT_EQ(cause.rfind(prefix, 0), 0u) << cause;
  ASSERT_GT(cause.size(), prefix.size() + suffix.size()) << cause;
  ASSERT_EQ(cause.substr(cause.size() - suffix.size()), suffix) << cause;
  // Three layers' 24,000,000 bytes, and the registers, input, output and descriptors.
  const uint64_t needed = std::stoull(cause.substr(prefix.size()));
  EXPECT_GT(needed, 72000000u);
  EXPECT_LT(needed, 72100000u);

  auto strict = chain_model();
  EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map_with(backend, constraints, true); }),
            "Error when mapping layer 'c': " + cause);
  expect_unmapped(*strict);

  // Without hw_only a and b stay on the chip; c and d go to the host.
  auto model = chain_model();
  model->map_with(backend, constraints, false);
  EXPECT_EQ(sequence_names(*model), (Names{"HW/a-b", "SW/c-d"}));
  for (const char* name : {"a", "b"}) EXPECT_NE(model->get_layer(name)->mapping(), nullptr) << name;
  for (const char* name : {"c", "d"}) EXPECT_EQ(model->get_layer(name)->mapping(), nullptr) << name;
}

TEST(ModelMap, RunsHardwareThenSoftwareSequences) {
  test::SimChip chip(sim::presets::bench_v2(true));

  // input (2 x 2 x 2) -> c (4 filters, on the chip) -> dq (refused: on the host).
  test::ModelBuilder b;
  b.input(2, 2, 2);
  b.conv("c", {}, 4);
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  const float scales[] = {1.0f, 2.0f, 0.5f, 1.0f};
  dq->variables()->set("scales", Dense::copy(scales, 16, TensorType::float32, Shape{4}));
  auto model = b.release();
  test::ScriptedHardwareBackend backend;
  backend.configure = [](test::ScriptedBackend& s) { s.rules->layer_failures["dq"] = {1, "no"}; };
  model->map_with(backend, std::make_shared<MapConstraints>(chip.device()));
  EXPECT_EQ(sequence_names(*model), (Names{"HW/c", "SW/dq"}));

  // Three samples in chunks of two: two runs on the chip.
  std::vector<uint8_t> values(24);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i);
  auto out = Tensor::ensure_dense(model->forward(uint8_batch(Shape{3, 2, 2, 2}, values), 2));
  EXPECT_EQ(chip.driver().counts().program, 1u);
  EXPECT_EQ(chip.driver().counts().prepare_run, 2u);
  EXPECT_EQ(out->dimensions(), (Shape{3, 2, 2, 4}));
  EXPECT_EQ(out->type(), TensorType::float32);
  // Chip output (sum of the sample's bytes + index) mod 256, then times scales[c].
  // Sample 0 sums 0..7 = 28, sample 2 sums 16..23 = 156.
  EXPECT_EQ(out->at<float>({0, 0, 0, 0}), 28.0f);
  EXPECT_EQ(out->at<float>({0, 0, 0, 1}), 29.0f * 2.0f);
  EXPECT_EQ(out->at<float>({2, 1, 1, 2}), float(156 + 14) * 0.5f);

  // A label count that is neither 0, 1 nor one per sample.
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              model->fit(uint8_batch(Shape{3, 2, 2, 2}, values), {1, 2});
            }),
            "Model: 2 labels for 3 samples; expected 0, 1 or one per sample");
  // A wrong sample shape is refused by the input layer.
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              model->forward(uint8_batch(Shape{1, 2, 2, 3}, std::vector<uint8_t>(12)));
            }),
            "Input shape (2, 2, 3) does not match the shape (2, 2, 2) of layer 'input'");
}

TEST(ModelMap, UnmappedModelsRunInSoftware) {
  test::ModelBuilder b;
  b.input(1, 1, 2);
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  const float scales[] = {0.5f, 3.0f};
  dq->variables()->set("scales", Dense::copy(scales, 8, TensorType::float32, Shape{2}));
  auto model = b.release();
  auto out = Tensor::ensure_dense(model->predict(uint8_batch(Shape{1, 1, 1, 2}, {4, 5})));
  EXPECT_EQ(out->dimensions(), (Shape{1, 1, 1, 2}));
  EXPECT_EQ(out->at<float>({0, 0, 0, 0}), 2.0f);
  EXPECT_EQ(out->at<float>({0, 0, 0, 1}), 15.0f);

  // Transposed convolutions have no software forward.
  test::ModelBuilder t;
  t.input(2, 2, 2);
  t.add("t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(4));
  auto transposed = t.release();
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { transposed->forward(uint8_batch(Shape{1, 2, 2, 2}, std::vector<uint8_t>(8))); }),
            "software forward: layer 't' of type Conv2DTranspose is not implemented by the runtime stand-in");
}
