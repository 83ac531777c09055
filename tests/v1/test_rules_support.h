#pragma once
// Shared pieces of the first-generation rule tests: the device's limits, a checker over
// a test device and tweaks of a built layer's variables (table rows and expected
// statuses: support/rule_cases.h).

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
#include "support/rule_cases.h"
#include "support/test_devices.h"
#include "v1/rules/checker.h"

namespace velmo::test {

// The limits of a first-generation device with the default SRAM: weight memory 7168
// words, input SRAM 10752 (single) / 5376 (dual) words, FNP input memory 10752 words,
// FNP3 memory 10752 words.
inline HardwareConstraints v1_constraints() { return make_hardware_constraints(IpVersion::v1, SramSize_v1); }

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

// Writes one value at a storage index of a variable (8-bit storage of any signed type).
inline std::function<void(Layer&)> set_value(std::string name, size_t index, int8_t value) {
  return [name, index, value](Layer& layer) { layer.variables()->get(name)->set_index<int8_t>(index, value); };
}

// Writes one value at the last storage index of a variable (8-bit storage).
inline std::function<void(Layer&)> set_last(std::string name, int8_t value) {
  return [name, value](Layer& layer) {
    auto const variable = layer.variables()->get(name);
    variable->set_index<int8_t>(variable->size() - 1, value);
  };
}

// Writes one value at a storage index of an int32 variable (thresholds, learning state).
inline std::function<void(Layer&)> set_int32(std::string name, size_t index, int32_t value) {
  return [name, index, value](Layer& layer) { layer.variables()->get(name)->set_index<int32_t>(index, value); };
}

// Writes one activation step (the float32 variable "act_step") at a storage index.
inline std::function<void(Layer&)> set_step(size_t index, float value) {
  return [index, value](Layer& layer) { layer.variables()->get("act_step")->set_index<float>(index, value); };
}

// Both tweaks, in order.
inline std::function<void(Layer&)> both(std::function<void(Layer&)> a, std::function<void(Layer&)> b) {
  return [a, b](Layer& layer) {
    if (a) a(layer);
    if (b) b(layer);
  };
}

}  // namespace velmo::test
