#pragma once
// Shared pieces of the first-generation rule tests: the device's limits, a checker over
// a test device, a layer made from a table row, and the two forms of expected status
// (plain from the rule functions, named by the checker).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>
#include <velmo/model.h>

#include "support/layer_fixtures.h"
#include "support/test_devices.h"
#include "v1/rules/checker.h"

namespace velmo::test {

// The limits of a first-generation device with the default SRAM: weight memory 7168
// words, input SRAM 10752 (single) / 5376 (dual) words, FNP input memory 10752 words,
// FNP3 memory 10752 words.
inline HardwareConstraints v1_constraints() { return make_hardware_constraints(IpVersion::v1, SramSize_v1); }

// Every violation the checker reports for a layer starts like this; the rule tests
// build their single layer under the name "layer".
inline std::string layer_error(std::string const& text, std::string const& name = "layer") {
  return "Error when mapping layer '" + name + "': " + text;
}

// A checker over a first-generation test device; the constraints object is the test's,
// so a test can change a limit.
struct V1Checker {
  std::shared_ptr<TestDevice> device;
  HardwareConstraints constraints;
  v1::CompatibilityCheckerImpl checker;

  explicit V1Checker(HwVersion version = Duet_v1, HardwareConstraints limits = v1_constraints())
      : device(make_test_device(version, small_v1_mesh())), constraints(limits), checker(*device, constraints) {}

  MappingStatus check(Layer const& layer) const {
    return checker.check_layer_compatibility(layer, nullptr, device->version());
  }
};

// A table row: one layer behind an input of the given size and bit width, adjusted by
// `tweak` after the build.
struct LayerCase {
  std::string label;
  LayerType type;
  Params params;
  uint32_t width = 8;
  uint32_t height = 8;
  uint32_t channels = 3;
  int input_bits = 8;
  std::function<void(Layer&)> tweak = nullptr;
  std::string expected = "";  // "" means success
};

// The model keeps the layer's inbound layers alive.
struct BuiltLayer {
  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
};

inline BuiltLayer build(LayerCase const& c) {
  BuiltLayer built;
  built.model = single_layer_model(c.type, c.params, c.width, c.height, c.channels, c.input_bits);
  built.layer = built.model->get_layer("layer");
  if (c.tweak) c.tweak(*built.layer);
  return built;
}

// A rule function's status: {1, expected} or, for "", {0, "Success"}.
inline void expect_plain(MappingStatus const& status, std::string const& expected, std::string const& label) {
  if (expected.empty()) {
    EXPECT_EQ(status.code, 0) << label << ": " << status.message;
    EXPECT_EQ(status.message, "Success") << label;
  } else {
    EXPECT_EQ(status.code, 1) << label;
    EXPECT_EQ(status.message, expected) << label;
  }
}

// The checker's status: the same behind the layer-name prefix.
inline void expect_named(MappingStatus const& status, std::string const& expected, std::string const& label,
                         std::string const& name = "layer") {
  expect_plain(status, expected.empty() ? expected : layer_error(expected, name), label);
}

// Writes one value at a storage index of a variable (8-bit storage of any signed type).
inline std::function<void(Layer&)> set_value(std::string name, size_t index, int8_t value) {
  return [name, index, value](Layer& layer) { layer.variables()->get(name)->set_index<int8_t>(index, value); };
}

// Both tweaks, in order.
inline std::function<void(Layer&)> both(std::function<void(Layer&)> a, std::function<void(Layer&)> b) {
  return [a, b](Layer& layer) {
    if (a) a(layer);
    if (b) b(layer);
  };
}

}  // namespace velmo::test
