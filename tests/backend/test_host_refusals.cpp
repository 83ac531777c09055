// What the host cannot compute refuses the map, so that a model fails at map and not at
// its first run: map and every host run make the same check of a layer left to the
// host, so the map without hw_only gives the run's own reason, and the unmapped forward
// (or the forward after a map on a virtual device, where no run is worked out) names
// the layer with the exception type it always had.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/device.h>
#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"
#include "support/test_devices.h"

using namespace velmo;
using Names = std::vector<std::string>;
using test::expect_unmapped;
using test::sequence_names;

namespace {

struct Chip {
  const char* name;
  sim::SimDeviceConfig (*config)();
};

sim::SimDeviceConfig bench_v2() { return sim::presets::bench_v2(true); }
sim::SimDeviceConfig bench_v2_nohrc() { return sim::presets::bench_v2(false); }
sim::SimDeviceConfig duet_v1() { return sim::presets::duet_v1(); }

// The exception's text when it is a std::invalid_argument (`invalid_argument`), else a
// std::runtime_error.
std::string run_refusal(bool invalid_argument, std::function<void()> const& f) {
  return invalid_argument ? message_of<std::invalid_argument>(f) : message_of<std::runtime_error>(f);
}

std::string left_to_the_host(std::string const& layer, std::string const& reason) {
  return "Model: layer '" + layer + "' is left to the host, which cannot compute it: " + reason;
}

// in (1 x 64 x 64, 8 bits) -> l0 (Add of in and in) -> l1 (Dequantizer); l3 joins
// `first` and `second`.
void add_dequantizer_concatenate(test::ModelBuilder& b, const char* first, const char* second) {
  b.input(1, 64, 64, 8, false, "in");
  b.add_merge("l0", "in", "in");
  b.add("l1", LayerType::Dequantizer, {});
  b.concat("l3", first, second);
}

}  // namespace

TEST(HostRefusals, TheMapRefusesWhatTheRunWouldRefuseWithTheRunsReason) {
  struct Case {
    const char* what;
    std::vector<Chip> chips;
    std::function<void(test::ModelBuilder&)> graph;
    const char* hw_only;  // map(hw_only=True): a std::runtime_error
    const char* host_layer;
    bool invalid_argument;  // the run's exception type, else std::runtime_error
    const char* run;        // the run's refusal
    std::function<std::shared_ptr<Device>()> virtual_device;
  };
  const Case cases[] = {
      {"a first-generation FullyConnected without act_bits after the input",
       {{"duet_v1", duet_v1}},
       [](test::ModelBuilder& b) {
         b.input(8, 8, 1, 1);
         b.add("second", LayerType::FullyConnected, test::fully_connected_params(4, {{"act_bits", test::kRemove}}));
       },
       "Error when mapping layer 'second': act_bits should be 1, 2 or 4.", "second", true,
       "software forward: layer 'second': LayerParams: no key 'act_bits'", test::v1_device},
      {"a Concatenate joining a Dequantizer's float output and an integer output",
       {{"bench_v2", bench_v2}, {"bench_v2_nohrc", bench_v2_nohrc}},
       [](test::ModelBuilder& b) { add_dequantizer_concatenate(b, "l0", "l1"); },
       "Error when mapping layer 'l0': Must be followed by a merge layer.", "l3", false,
       "software forward: the inputs of layer 'l3' mix float32 and integer values", test::v2_device},
      // The Concatenate joins two float outputs: c reads float values through it.
      {"an integer layer reading a Dequantizer's output through a Concatenate",
       {{"bench_v2", bench_v2}},
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8);
         b.conv("a");
         b.add("dq", LayerType::Dequantizer, {});
         b.concat("b", "dq", "dq");
         b.conv("c");
       },
       "Error when mapping layer 'c': Input should be 4-bit or 8-bit.", "c", false,
       "software forward: layer 'c' takes integer inputs, not float32", test::v2_device},
      {"a type the host does not cover",
       {{"bench_v2", bench_v2}},
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8);
         b.conv("a");
         b.add("t", LayerType::ExtractToken, {});
       },
       "Error when mapping layer 't': Unsupported layer type on v2.", "t", false,
       "software forward: layer 't' of type ExtractToken is not implemented by the runtime stand-in", test::v2_device},
      // The kernel of 4 makes the rules refuse l, which the chip would otherwise compute.
      {"a lookup-table activation",
       {{"bench_v2", bench_v2}},
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8);
         b.add("l", LayerType::Conv2D, test::conv2d_params(8, {{"activation", 2}, {"kernel_size", 4}}));
       },
       "Error when mapping layer 'l': Kernel size must be 1, 3, 5 or 7", "l", false,
       "software forward: layer 'l' of type Conv2D has a lookup-table activation, which the runtime stand-in does not "
       "implement",
       test::v2_device},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto build = [&c] {
      test::ModelBuilder b;
      c.graph(b);
      return b.release();
    };
    for (Chip const& chip_of : c.chips) {
      SCOPED_TRACE(chip_of.name);
      test::SimChip chip(chip_of.config());
      auto model = build();
      EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), true); }), c.hw_only);
      expect_unmapped(*model);
      EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), false); }),
                left_to_the_host(c.host_layer, c.run));
      expect_unmapped(*model);
    }
    auto model = build();
    const auto samples = test::counting_samples(*model, 1);
    EXPECT_EQ(run_refusal(c.invalid_argument, [&] { model->forward(samples); }), c.run);
    // A virtual device works out no run: the map succeeds and the model runs in software.
    model->map(c.virtual_device(), false);
    EXPECT_FALSE(model->sequences().empty());
    EXPECT_EQ(run_refusal(c.invalid_argument, [&] { model->forward(samples); }), c.run);
  }
}

// The same graphs mended map without hw_only and run.
TEST(HostRefusals, TheMendedGraphsMapAndRun) {
  struct Case {
    const char* what;
    sim::SimDeviceConfig (*chip)();
    std::function<void(test::ModelBuilder&)> graph;
    Names sequences;
  };
  const Case cases[] = {
      {"the FullyConnected with act_bits", duet_v1,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 1, 1);
         b.add("second", LayerType::FullyConnected, test::fully_connected_params(4));
       },
       {"HW/second"}},
      {"a Concatenate joining the Dequantizer's output with itself", bench_v2,
       [](test::ModelBuilder& b) { add_dequantizer_concatenate(b, "l1", "l1"); }, {"SW/l0-l3"}},
      {"c reading the Concatenate of a with itself", bench_v2,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8);
         b.conv("a");
         b.concat("b", "a", "a");
         b.conv("c");
       },
       {"HW/a-c"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(c.chip());
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    model->map(chip.device(), false);
    EXPECT_EQ(sequence_names(*model), c.sequences);
    test::expect_runs_to_output_shape(*model, 1);
  }
}
