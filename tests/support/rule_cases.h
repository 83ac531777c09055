#pragma once
// Shared pieces of the rule tests of both generations: a layer made from a table row
// and the two forms of expected status (plain from a rule function, or named after the
// layer as the checker reports it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <velmo/mapping_status.h>
#include <velmo/model.h>

#include "support/layer_fixtures.h"

namespace velmo::test {

// Every violation that names a layer starts like this; the rule tests build their
// single layer under the name "layer".
inline std::string layer_error(std::string const& text, std::string const& name = "layer") {
  return "Error when mapping layer '" + name + "': " + text;
}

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

// A status named after the layer: the same behind the layer-name prefix.
inline void expect_named(MappingStatus const& status, std::string const& expected, std::string const& label,
                         std::string const& name = "layer") {
  expect_plain(status, expected.empty() ? expected : layer_error(expected, name), label);
}

}  // namespace velmo::test
