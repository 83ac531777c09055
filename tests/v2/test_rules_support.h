#pragma once
// Shared pieces of the second-generation rule tests: the device's limits, a layer made
// from a table row, small tensors, and the prefix every layer violation carries.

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

namespace velmo::test {

// The limits of a second-generation device with the default SRAM: weight memory 4096
// words, input SRAM 16384 (single) / 8192 (dual) words, input-shift memory 256 words.
inline HardwareConstraints v2_constraints() { return make_hardware_constraints(IpVersion::v2, SramSize_v2); }

// Every violation that names a layer starts like this; the rule tests build their
// single layer under the name "layer".
inline std::string layer_error(std::string const& text, std::string const& name = "layer") {
  return "Error when mapping layer '" + name + "': " + text;
}

// A table row: one layer behind an input of the given size and bit width, with its
// variables adjusted by `tweak` after the build.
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

// Compares a status with the whole expected message ("" for success).
inline void expect_status(MappingStatus const& status, std::string const& expected, std::string const& label,
                          std::string const& name = "layer") {
  if (expected.empty()) {
    EXPECT_EQ(status.code, 0) << label << ": " << status.message;
    EXPECT_EQ(status.message, "Success") << label;
  } else {
    EXPECT_EQ(status.code, 1) << label;
    EXPECT_EQ(status.message, layer_error(expected, name)) << label;
  }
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
