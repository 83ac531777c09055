// The host's check of a layer (host_refusal): its reasons come in one order, so a layer
// with two reasons gives the earlier one, and the check, which copies no value, finds
// what the run would find while reading the layer's variables.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::ModelBuilder;

namespace {

const test::Params kLookUpTable = {{"activation", 2}};
// A 3 x 3 Valid kernel, which does not fit the 2 x 2 inputs below.

// in (2 x 2 x 2) -> a (Conv2D, 2 filters) -> dq (Dequantizer): "dq" gives float values.
void float_source(ModelBuilder& b) {
  b.input(2, 2, 2);
  b.add("a", LayerType::Conv2D, test::conv2d_params(2));
  b.add("dq", LayerType::Dequantizer, {});
}

void set(ModelBuilder& b, const char* layer, const char* name, TensorType type, Shape const& shape) {
  b[layer]->variables()->set(name, Dense::create(type, shape));
}

struct Case {
  const char* what;
  std::function<void(ModelBuilder&)> graph;  // "l" is the layer with the reasons
  bool invalid_argument;                     // else a std::runtime_error
  const char* message;
};

std::string run_refusal(bool invalid_argument, std::function<void()> const& f) {
  return invalid_argument ? message_of<std::invalid_argument>(f) : message_of<std::runtime_error>(f);
}

void expect_refusals(std::vector<Case> const& cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    const HostRefusal refusal = host_refusal(*model->get_layer("l"));
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_EQ(refusal.invalid_argument, c.invalid_argument);
    // The run raises the same, before any layer runs.
    const std::shared_ptr<const Dense> sample = Dense::create(TensorType::uint8, Shape{2, 2, 2});
    EXPECT_EQ(run_refusal(c.invalid_argument, [&] { software_forward(model->layers(), sample); }), c.message);
  }
}

}  // namespace

// Each row's layer has two reasons; the earlier one in the check's order is given: a type
// not covered, a lookup-table activation, an integer layer reading float values, then
// what its computation reads.
TEST(HostCheck, OfTwoReasonsTheEarlierIsGiven) {
  expect_refusals({
      {"a type not covered, with a lookup-table activation",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Conv2DTranspose, test::conv2d_transpose_params(2, kLookUpTable));
       },
       false, "software forward: layer 'l' of type Conv2DTranspose is not implemented by the runtime stand-in"},
      {"a type not covered, reading float values",
       [](ModelBuilder& b) {
         float_source(b);
         b.add("l", LayerType::Conv2DTranspose, test::conv2d_transpose_params(2));
       },
       false, "software forward: layer 'l' of type Conv2DTranspose is not implemented by the runtime stand-in"},
      {"a lookup-table activation on an integer layer reading float values",
       [](ModelBuilder& b) {
         float_source(b);
         b.add("l", LayerType::Conv2D, test::conv2d_params(2, kLookUpTable));
       },
       false,
       "software forward: layer 'l' of type Conv2D has a lookup-table activation, which the runtime stand-in does not "
       "implement"},
  });
}

// What the computation reads, in the order it reads it; the check reads the same without
// copying a value: a size, an element type, a shape, a missing parameter.
TEST(HostCheck, WhatTheComputationReads) {
  expect_refusals({
      // The weights are read before the input shifts, then the output stage.
      {"Dense1D weights of another shape and input shifts of another size",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Dense1D, test::dense1d_params(3));
         set(b, "l", "weights", TensorType::int8, Shape{3, 8});
         set(b, "l", "input_shift", TensorType::uint8, Shape{7});
       },
       false, "software forward: variable 'weights' of layer 'l' has the shape (3, 8), expected (8, 3)"},
      {"Dense1D input shifts of another size and float biases",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Dense1D, test::dense1d_params(3));
         set(b, "l", "input_shift", TensorType::uint8, Shape{7});
         set(b, "l", "bias", TensorType::float32, Shape{3});
       },
       false, "software forward: variable 'input_shift' of layer 'l' holds 7 values, expected 8"},
      {"Conv2D float biases",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Conv2D, test::conv2d_params(2));
         set(b, "l", "bias", TensorType::float32, Shape{2});
       },
       false, "software forward: cannot read float32 values as integers"},
      // The first generation reads its output stage before its weights.
      {"SeparableConvolutional without act_bits and float pointwise weights",
       [](ModelBuilder& b) {
         b.input(2, 2, 2, 1);
         b.add("l", LayerType::SeparableConvolutional,
               test::separable_convolutional_params(3, {{"act_bits", test::kRemove}}));
         set(b, "l", "weights_pw", TensorType::float32, Shape{3, 2, 1, 1});
       },
       true, "software forward: layer 'l': LayerParams: no key 'act_bits'"},
      {"SeparableConvolutional float pointwise weights",
       [](ModelBuilder& b) {
         b.input(2, 2, 2, 1);
         b.add("l", LayerType::SeparableConvolutional, test::separable_convolutional_params(3));
         set(b, "l", "weights_pw", TensorType::float32, Shape{3, 2, 1, 1});
       },
       false, "software forward: variable 'weights_pw' of layer 'l' holds float32 values"},
      {"FullyConnected float activation steps of another size",
       [](ModelBuilder& b) {
         b.input(2, 2, 2, 1);
         b.add("l", LayerType::FullyConnected, test::fully_connected_params(3));
         set(b, "l", "act_step", TensorType::float32, Shape{4});
       },
       false, "software forward: variable 'act_step' of layer 'l' holds 4 values, expected 3"},
      // The values the layer needs, as one row: the map refuses the shape too.
      {"FullyConnected thresholds of the shape (1, 3)",
       [](ModelBuilder& b) {
         b.input(2, 2, 2, 1);
         b.add("l", LayerType::FullyConnected, test::fully_connected_params(3));
         set(b, "l", "threshold", TensorType::int32, Shape{1, 3});
       },
       false, "software forward: variable 'threshold' of layer 'l' has the shape (1, 3), expected (3)"},
      {"Add output shifts of another size",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Add, {}, {"input", "input"});
         set(b, "l", "output_shift", TensorType::int8, Shape{3});
       },
       false, "software forward: variable 'output_shift' of layer 'l' holds 3 values, expected 2"},
      {"Dequantizer int32 scales of another size",
       [](ModelBuilder& b) {
         b.input(2, 2, 2);
         b.add("l", LayerType::Dequantizer, {});
         set(b, "l", "scales", TensorType::int32, Shape{1});
       },
       false, "software forward: variable 'scales' of layer 'l' holds 1 values, expected 2"},
  });
}
