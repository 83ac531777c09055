#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <velmo/mapping_status.h>

#include "support/layer_fixtures.h"

TEST(MappingStatus, LayerErrorNamesTheLayer) {
  auto layer = velmo::test::make_layer(velmo::LayerType::Conv2D, velmo::test::conv2d_params(4), "conv_1");
  const auto status = velmo::LayerMappingError(*layer, "Kernel size must be 1, 3, 5 or 7");
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "Error when mapping layer 'conv_1': Kernel size must be 1, 3, 5 or 7");
  EXPECT_EQ(velmo::LayerMappingError(*layer, "").message, "Error when mapping layer 'conv_1': ");
}

namespace {

// What naming_layer makes of `thrown`: its type's name and its text.
template <class Thrown>
std::pair<std::string, std::string> named(velmo::Layer const& layer, Thrown thrown) {
  try {
    velmo::naming_layer(layer, [&]() -> int { throw thrown; });
  } catch (std::exception const& e) {
    return {typeid(e).name(), e.what()};
  }
  return {"", "<no exception>"};
}

template <class Thrown>
std::string type_name() {
  return typeid(Thrown).name();
}

}  // namespace

// A step's exception keeps its exact type (the Python bindings translate by type:
// std::invalid_argument to ValueError, std::out_of_range to IndexError ...) and gains
// the layer's name in front of its text.
TEST(MappingStatus, AThrownStepNamesTheLayerAndKeepsItsType) {
  auto layer = velmo::test::make_layer(velmo::LayerType::Conv2D, velmo::test::conv2d_params(4), "conv_1");
  const std::string prefix = "Error when mapping layer 'conv_1': ";
  const std::string text = "LayerParams: no key 'stride_x'";
  EXPECT_EQ(named(*layer, std::invalid_argument(text)),
            std::make_pair(type_name<std::invalid_argument>(), prefix + text));
  EXPECT_EQ(named(*layer, std::domain_error(text)), std::make_pair(type_name<std::domain_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::length_error(text)), std::make_pair(type_name<std::length_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::out_of_range(text)), std::make_pair(type_name<std::out_of_range>(), prefix + text));
  EXPECT_EQ(named(*layer, std::logic_error(text)), std::make_pair(type_name<std::logic_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::range_error(text)), std::make_pair(type_name<std::range_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::overflow_error(text)),
            std::make_pair(type_name<std::overflow_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::underflow_error(text)),
            std::make_pair(type_name<std::underflow_error>(), prefix + text));
  EXPECT_EQ(named(*layer, std::runtime_error(text)), std::make_pair(type_name<std::runtime_error>(), prefix + text));
}

// The runtime library names a layer as "Layer '<name>': ": this layer's name is not said
// twice, another layer's stays behind this one's.
TEST(MappingStatus, ARuntimeTextNamingTheLayerNamesItOnce) {
  auto layer = velmo::test::make_layer(velmo::LayerType::Conv2D, velmo::test::conv2d_params(4), "conv_1");
  const std::string size = "Tensor shape size 4294967296 exceeds maximum shape size (4294967295)";
  EXPECT_EQ(named(*layer, std::runtime_error("Layer 'conv_1': " + size)).second,
            "Error when mapping layer 'conv_1': " + size);
  EXPECT_EQ(named(*layer, std::runtime_error("Layer 'conv_0': " + size)).second,
            "Error when mapping layer 'conv_1': Layer 'conv_0': " + size);
  // Only in front, and only whole.
  EXPECT_EQ(named(*layer, std::invalid_argument("Layer 'conv_1' has no hardware mapping.")),
            std::make_pair(type_name<std::invalid_argument>(),
                           std::string("Error when mapping layer 'conv_1': Layer 'conv_1' has no hardware mapping.")));
  EXPECT_EQ(named(*layer, std::runtime_error("Layer 'conv_10': " + size)).second,
            "Error when mapping layer 'conv_1': Layer 'conv_10': " + size);
}

TEST(MappingStatus, WhatANameWouldChangeGoesThroughUnchanged) {
  auto layer = velmo::test::make_layer(velmo::LayerType::Conv2D, velmo::test::conv2d_params(4), "conv_1");
  // A text that names a layer already, this one or another.
  const std::string other = "Error when mapping layer 'conv_0': Kernel size must be 1, 3, 5 or 7";
  EXPECT_EQ(named(*layer, std::runtime_error(other)), std::make_pair(type_name<std::runtime_error>(), other));
  // Types derived from the library's: a copy would lose the refusal's status.
  const auto refusal = named(*layer, velmo::MappingRefusal({1, "Must be followed by a merge layer."}));
  EXPECT_EQ(refusal.first, type_name<velmo::MappingRefusal>());
  EXPECT_EQ(refusal.second, "Must be followed by a merge layer.");
  const auto system = named(*layer, std::system_error(std::make_error_code(std::errc::io_error), "read"));
  EXPECT_EQ(system.first, type_name<std::system_error>());
  EXPECT_EQ(system.second.rfind("read", 0), 0u) << system.second;
  // Neither std::logic_error nor std::runtime_error (a failed allocation, a caller's own
  // exception type).
  EXPECT_EQ(named(*layer, std::bad_alloc()).first, type_name<std::bad_alloc>());
  EXPECT_THROW(velmo::naming_layer(*layer, []() -> int { throw 7; }), int);
  // A step that does not throw gives its result.
  EXPECT_EQ(velmo::naming_layer(*layer, [] { return 42; }), 42);
}
