#pragma once
// Shared pieces of the second-generation rule tests: the device's limits and small
// tensors (table rows and expected statuses: support/rule_cases.h).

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

namespace velmo::test {

// The limits of a second-generation device with the default SRAM: weight memory 4096
// words, input SRAM 16384 (single) / 8192 (dual) words, input-shift memory 256 words.
inline HardwareConstraints v2_constraints() { return make_hardware_constraints(IpVersion::v2, SramSize_v2); }

// Compares a status with the whole expected message behind the layer-name prefix
// ("" for success).
inline void expect_status(MappingStatus const& status, std::string const& expected, std::string const& label,
                          std::string const& name = "layer") {
  expect_named(status, expected, label, name);
}

// A one-dimensional tensor holding these values.
inline std::shared_ptr<Dense> u8_tensor(std::vector<uint8_t> const& values) {
  return Dense::copy(values.data(), values.size(), TensorType::uint8, Shape{uint32_t(values.size())});
}
inline std::shared_ptr<Dense> i8_tensor(std::vector<int8_t> const& values) {
  return Dense::copy(values.data(), values.size(), TensorType::int8, Shape{uint32_t(values.size())});
}

// Sets a variable to a tensor of `count` copies of one value.
inline std::function<void(Layer&)> set_u8(std::string name, uint32_t count, uint8_t value) {
  return [name, count, value](Layer& layer) {
    layer.variables()->set(name, u8_tensor(std::vector<uint8_t>(count, value)));
  };
}
inline std::function<void(Layer&)> set_i8(std::string name, uint32_t count, int8_t value) {
  return [name, count, value](Layer& layer) {
    layer.variables()->set(name, i8_tensor(std::vector<int8_t>(count, value)));
  };
}

// Writes one value into the first element of the layer's stored weights (of their own
// element type, 8-bit storage).
inline std::function<void(Layer&)> first_weight(int8_t value) {
  return [value](Layer& layer) { layer.variables()->get("weights")->set_index<int8_t>(0, value); };
}

}  // namespace velmo::test
