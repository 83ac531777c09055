// Hardware sequences: names, program parts, and runs on a simulated chip (uploads only
// when the chip holds other bytes, unprogramming on destruction, learning mode).

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <velmo/hardware_device.h>
#include <velmo/hardware_sequence.h>
#include <velmo/ip_version_backend.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/program_info.h>
#include <velmo/sequence_builder.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/program_fixtures.h"
#include "support/test_devices.h"

using namespace velmo;

namespace {

hw::Component np_at(uint8_t col, uint8_t id = 0) {
  hw::Component c;
  c.type = hw::Type::CNP2;
  c.ident = {col, 2, id, 0};
  c.np_details = hw::NpDetails{};
  return c;
}

std::shared_ptr<Layer> conv_layer(std::string const& name) {
  return test::make_layer(LayerType::Conv2D, test::conv2d_params(8), name);
}

std::shared_ptr<const Tensor> sample_of(std::vector<uint8_t> const& bytes) {
  return Dense::copy(bytes.data(), bytes.size(), TensorType::uint8, Shape{uint32_t(bytes.size())});
}

// A simulated bench_v2 chip behind a host device, and sequences for it built by the
// sequence builder with the scripted recorders.
class SimSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { install_sim_program_reader(); }

  // input (8 x 8 x 8) -> conv of `filters` filters [-> dq], on the given NPs.
  std::shared_ptr<HardwareSequence> sequence(int filters, std::vector<hw::Component> nps = {np_at(2)},
                                             bool dequantizer = false) {
    test::ModelBuilder b;
    b.input(8, 8, 8);
    std::vector<std::shared_ptr<Layer>> layers{b.conv("conv", {}, filters)};
    std::vector<std::vector<hw::Component>> components{nps};
    if (dequantizer) {
      layers.push_back(b.add("dq", LayerType::Dequantizer, {}));
      components.push_back({});
    }
    models.push_back(b.release());
    HardwareSequenceBuilder builder(device, constraints, io, recorder);
    builder.add_layers(layers, layers, components);
    auto [status, built] = builder.build_sequence();
    if (!status.ok()) throw std::runtime_error(status.message);
    return built;
  }

  // input (8 x 8 x 8) -> fc (FullyConnected, 4 units) on the given NPs, compiled for
  // learning.
  std::shared_ptr<HardwareSequence> learning_sequence(std::vector<hw::Component> nps) {
    test::ModelBuilder b;
    b.input(8, 8, 8);
    auto fc = b.add("fc", LayerType::FullyConnected, test::fully_connected_params(4));
    b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised, {{"num_classes", 2}}));
    models.push_back(b.release());
    HardwareSequenceBuilder builder(device, constraints, io, recorder);
    builder.add_layers({fc}, {fc}, {nps});
    auto [status, built] = builder.build_sequence();
    if (!status.ok()) throw std::runtime_error(status.message);
    return built;
  }

  HardwareDevice& chip() { return *device->hardware(); }

  sim::SimDriver driver{sim::presets::bench_v2(true)};
  std::shared_ptr<Device> device = test::make_sim_host_device(&driver);
  HardwareConstraints constraints = device_hardware_constraints(*device);
  velmo::testing::ScriptedIoRecorder io{*device};
  velmo::testing::ScriptedLayerRecorder recorder{*device, constraints};
  std::vector<std::unique_ptr<Model>> models;
  const std::vector<std::shared_ptr<const Tensor>> samples{sample_of({1, 2, 3, 4}), sample_of({5, 5})};
};

}  // namespace

TEST(HardwareSequence, Names) {
  auto device = test::v2_device();
  const HardwareConstraints constraints = device_hardware_constraints(*device);
  auto conv1 = conv_layer("conv1"), conv2 = conv_layer("conv2");
  auto dense = test::make_layer(LayerType::Dense1D, test::dense1d_params(4), "dense");
  EXPECT_EQ(HardwareSequence(device, constraints, {conv1}, {}, {}, {}).name(), "HW/conv1");
  EXPECT_EQ(HardwareSequence(device, constraints, {conv1, conv2, dense}, {}, {}, {}).name(), "HW/conv1-dense");
  EXPECT_EQ(HardwareSequence(device, constraints, {}, {}, {}, {}).name(), "HW/");
  EXPECT_EQ(HardwareSequence(device, constraints, {conv1}, {}, {}, {}).backend(), BackendType::Hardware);
}

TEST(HardwareSequence, ProgramParts) {
  auto device = test::v2_device();
  const HardwareConstraints constraints = device_hardware_constraints(*device);
  // Size prefix 100 (little-endian): 104 bytes of information, the other 146 of data.
  std::vector<uint8_t> program(250, 0xab);
  program[0] = 100;
  program[1] = program[2] = program[3] = 0;
  HardwareSequence sequence(device, constraints, {}, {}, program, {});
  const Bytes whole = sequence.program();
  EXPECT_EQ(whole.size, 250u);
  const auto parts = sequence.program_parts();
  EXPECT_EQ(parts.program_info.data, whole.data);
  EXPECT_EQ(parts.program_info.size, 104u);
  EXPECT_EQ(parts.program_data.data, whole.data + 104);
  EXPECT_EQ(parts.program_data.size, 146u);

  // A prefix past the end, or no prefix at all, is not a program.
  program.resize(103);
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              HardwareSequence(device, constraints, {}, {}, program, {}).program_parts();
            }),
            "Invalid program");
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              HardwareSequence(device, constraints, {}, {}, {1, 0}, {}).program_parts();
            }),
            "Invalid program");
}

TEST(HardwareSequence, RunsNeedAChip) {
  auto device = test::v2_device();
  HardwareSequence sequence(device, device_hardware_constraints(*device), {conv_layer("c")}, {}, {1, 2, 3, 4}, {});
  EXPECT_EQ(message_of<std::runtime_error>([&] { sequence.forward_samples({}, nullptr); }),
            "An actual hardware device is required.");
}

TEST_F(SimSequenceTest, TwoRunsUploadOnce) {
  auto a = sequence(8);
  auto first = a->forward_samples(samples, nullptr);
  auto second = a->forward_samples(samples, nullptr);
  EXPECT_EQ(driver.counts().program, 1u);
  EXPECT_EQ(driver.counts().prepare_run, 2u);
  // The chip keeps the sequence's own bytes, not a copy.
  EXPECT_EQ(chip().program().data, a->program().data);
  EXPECT_FALSE(chip().learn_enabled());

  // One output per sample, of the program's output shape, 8-bit with the activation:
  // value i is (sum of the sample's bytes + i) mod 256.
  ASSERT_EQ(second.size(), 2u);
  auto out = Tensor::ensure_dense(second[0]);
  EXPECT_EQ(out->dimensions(), (Shape{8, 8, 8}));
  EXPECT_EQ(out->type(), TensorType::uint8);
  EXPECT_EQ(out->at<uint8_t>({0, 0, 0}), 10);   // 1 + 2 + 3 + 4
  EXPECT_EQ(out->at<uint8_t>({0, 0, 5}), 15);
  EXPECT_EQ(Tensor::ensure_dense(second[1])->at<uint8_t>({0, 0, 1}), 11);  // 5 + 5 + 1
}

TEST_F(SimSequenceTest, AnotherProgramIsUploadedAgain) {
  auto a = sequence(8);
  auto b = sequence(16);
  a->forward_samples(samples, nullptr);
  b->forward_samples(samples, nullptr);
  a->forward_samples(samples, nullptr);
  EXPECT_EQ(driver.counts().program, 3u);
  EXPECT_EQ(driver.counts().unprogram, 0u);  // no unprogram before a new upload
  EXPECT_EQ(chip().program().data, a->program().data);

  // Another sequence with the very same bytes runs on what the chip holds.
  auto twin = sequence(8);
  ASSERT_NE(twin->program().data, a->program().data);
  twin->forward_samples(samples, nullptr);
  EXPECT_EQ(driver.counts().program, 3u);
}

TEST_F(SimSequenceTest, SameSizeDifferentBytesIsUploadedAgain) {
  // 8 and 9 filters: output shapes (8, 8, 8) and (8, 8, 9) take the same room.
  auto a = sequence(8);
  auto c = sequence(9);
  ASSERT_EQ(a->program().size, c->program().size);
  ASSERT_NE(std::memcmp(a->program().data, c->program().data, a->program().size), 0);
  a->forward_samples(samples, nullptr);
  auto out = c->forward_samples(samples, nullptr);
  EXPECT_EQ(driver.counts().program, 2u);
  EXPECT_EQ(Tensor::ensure_dense(out[0])->dimensions(), (Shape{8, 8, 9}));
}

TEST_F(SimSequenceTest, DestroyingTheRunningSequenceUnprogramsTheChip) {
  auto a = sequence(8);
  auto b = sequence(16);
  a->forward_samples(samples, nullptr);
  b->forward_samples(samples, nullptr);
  a.reset();  // the chip runs b's program
  EXPECT_EQ(driver.counts().unprogram, 0u);
  EXPECT_EQ(chip().program().data, b->program().data);
  b.reset();
  EXPECT_EQ(driver.counts().unprogram, 1u);
  EXPECT_EQ(chip().program().data, nullptr);

  // A sequence that never ran leaves an idle chip alone.
  sequence(8).reset();
  EXPECT_EQ(driver.counts().unprogram, 1u);
}

TEST_F(SimSequenceTest, LearningIsRefusedBeforeTheChipSeesALabel) {
  // Without a learning layer, or with one on two NPs, the learned state could not be
  // read back: the chip is not touched.
  struct Case {
    const char* name;
    std::shared_ptr<HardwareSequence> sequence;
    std::string message;
  };
  const Case cases[] = {
      {"no learning layer on a second-generation chip", sequence(8),
       "Sequence HW/conv has no learning layer: the layers of a second-generation model do not learn"},
      {"two NPs", learning_sequence({np_at(2), np_at(3)}),
       "Learning is not supported for layers mapped on more than 1 NP"},
  };
  const std::vector<int> labels{4, 7};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<std::runtime_error>([&] { c.sequence->forward_samples(samples, &labels); }), c.message);
    EXPECT_TRUE(driver.last_labels().empty());
    EXPECT_EQ(driver.counts().program, 0u);
    EXPECT_EQ(driver.counts().prepare_run, 0u);
  }
}

TEST_F(SimSequenceTest, LearningModeFollowsTheLabels) {
  // On one NP the chip learns, then the read-back goes to the generation's layer
  // recorder, which has no learning on IP v2.
  auto a = learning_sequence({np_at(2)});
  EXPECT_EQ(a->learning_layer(), models.back()->get_layer("fc"));
  a->forward_samples(samples, nullptr);
  EXPECT_FALSE(chip().learn_enabled());
  const std::vector<int> labels{4, 7};
  EXPECT_EQ(message_of<std::runtime_error>([&] { a->forward_samples(samples, &labels); }),
            "Learning not implemented on v2.");
  EXPECT_TRUE(chip().learn_enabled());
  EXPECT_EQ(driver.last_labels(), (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(driver.counts().program, 1u);  // the mode changes without an upload
  EXPECT_TRUE(a->learned_memory().empty());

  // What the chip learned could not be read back: the next run loads the program's own
  // learning memory again.
  a->forward_samples(samples, nullptr);
  EXPECT_FALSE(chip().learn_enabled());
  EXPECT_EQ(driver.counts().program, 2u);
}

TEST_F(SimSequenceTest, DequantizerLastRunsPredict) {
  auto dq = sequence(8, {np_at(2)}, true);
  auto out = dq->forward_samples(samples, nullptr);
  ASSERT_EQ(out.size(), 2u);
  // predict: (x - 0) * 1.0 with the Dequantizer's default scales.
  auto first = Tensor::ensure_dense(out[0]);
  EXPECT_EQ(first->type(), TensorType::float32);
  EXPECT_EQ(first->at<float>({0, 0, 3}), 13.0f);
}
