// The second-generation checker against the width an input layer hands on: the layer
// that reads it is told the input layer's output_bits, while the host computes with
// the values fed, at its input_bits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <v2/rules/checker.h>

#include "support/test_devices.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

MappingStatus check(Layer const& layer) {
  auto device = make_test_device(Bench_v2, small_v2_mesh());
  const HardwareConstraints constraints = v2_constraints();
  CompatibilityCheckerImpl checker(*device, constraints);
  return checker.check_layer_compatibility(layer, nullptr, Bench_v2);
}

// Checked for the layer it feeds, before that layer's own rules, and named after the
// input layer; unset or equal, the layer's own rules decide.
TEST(CheckerInputWidths, InputLayerOutputBitsAreTheValuesFed) {
  const std::string kInput = "output_bits should be equal to input_bits: ";
  const std::string kBelowWeights = "Input bits should be >= weights bits.";
  struct Case {
    const char* label;
    int input_bits;
    int output_bits;  // -1: unset
    std::string expected;
    const char* named = "input";
  };
  const Case cases[] = {
      {"8 unset", 8, -1, ""},
      {"8 equal", 8, 8, ""},
      // The NPs would read the 8-bit values fed as 4-bit ones.
      {"8 told 4", 8, 4, kInput + "8 (got 4)"},
      // The layer's 8-bit weights would pass a rule that refuses them for 4-bit values.
      {"4 told 8", 4, 8, kInput + "4 (got 8)"},
      {"4 unset", 4, -1, kBelowWeights, "layer"},
      {"4 equal", 4, 4, kBelowWeights, "layer"},
      {"8 told 0", 8, 0, kInput + "8 (got 0)"},
      // The width is a byte: 264 is 8.
      {"8 told 264", 8, 264, ""},
  };
  for (Case const& row : cases) {
    const std::vector<LayerCase> kinds = {
        {std::string("Conv2D, ") + row.label, LayerType::Conv2D, conv2d_params(8), 8, 8, 4, row.input_bits},
        {std::string("DepthwiseConv2D, ") + row.label, LayerType::DepthwiseConv2D, depthwise_conv2d_params(), 8, 8,
         4, row.input_bits},
        {std::string("Dense1D, ") + row.label, LayerType::Dense1D, dense1d_params(4), 4, 4, 4, row.input_bits},
    };
    for (auto const& lc : kinds) {
      auto built = build(lc);
      if (row.output_bits >= 0) built.model->get_layer("input")->params()->set("output_bits", row.output_bits);
      expect_status(check(*built.layer), row.expected, lc.label, row.named);
    }
  }
}

TEST(CheckerInputWidths, BeforeTheLayersOwnRulesAndForEveryInputItReads) {
  // A shift the layer's own rules refuse comes after the input's width.
  auto shifted = build({"shifted", LayerType::Conv2D, conv2d_params(8), 8, 8, 4, 8, set_u8("input_shift", 4, 8)});
  const std::string kShift = "input_shift should only contain unsigned values that use no more than 3 bit, 4 detected";
  expect_status(check(*shifted.layer), kShift, "shift alone");
  shifted.model->get_layer("input")->params()->set("output_bits", 4);
  expect_status(check(*shifted.layer), "output_bits should be equal to input_bits: 8 (got 4)", "shift and width",
                "input");
  // An Add reading the input as its second operand.
  ModelBuilder b;
  b.input(8, 8, 8, 8, false, "in");
  b.conv("a");
  b.add_merge("merge", "a", "in");
  b.conv("out");
  expect_status(check(*b["merge"]), "", "Add reading the input", "merge");
  b["in"]->params()->set("output_bits", 4);
  expect_status(check(*b["merge"]), "output_bits should be equal to input_bits: 8 (got 4)", "Add reading the input",
                "in");
  // The HRC reads the bytes fed.
  ModelBuilder h;
  h.input(16, 16, 3, 8, false, "in");
  auto ic = h.add("ic", LayerType::InputConv2D,
                  input_conv2d_params(16, 16, 3, 8, {{"pool_size", 2}, {"pool_stride", 2}, {"output_bits", 8}}),
                  {"in"});
  first_weight(1)(*ic);
  expect_status(check(*ic), "", "InputConv2D", "ic");
  h["in"]->params()->set("output_bits", 4);
  expect_status(check(*ic), "output_bits should be equal to input_bits: 8 (got 4)", "InputConv2D", "in");
}

}  // namespace
}  // namespace velmo::test
