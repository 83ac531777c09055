/*
 * Builds the models that the end-to-end tests map onto simulated chips. The builder functions add
 * layers with fixture parameters, fill any variables whose all-zero default a layer refuses, and
 * release the model. set_values writes a repeating list of values into a cloned variable and
 * stores it back; fill_variable is its single-value case. The learning model also sets 1-bit
 * weights and its learning variables before compiling for unsupervised learning, so the tweak sees
 * those values and can still change them before compile.
 */
#include "e2e/chip_models.h"

#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/variables.h>

#include "support/layer_fixtures.h"

namespace velmo::test {

void set_values(Layer& layer, std::string const& name, std::vector<double> const& values) {
  // Edits a clone and stores it back with set at the end, so the layer's variable changes only
  // once every element is written.
  auto variable = layer.variables()->get(name)->clone();
  for (size_t i = 0; i < variable->size(); ++i) {
    // The values repeat by index: with four values, element 5 takes values[1].
    const double v = values[i % values.size()];
    switch (variable->type()) {
      case TensorType::float32: variable->set_index<float>(i, float(v)); break;
      case TensorType::int32: variable->set_index<int32_t>(i, int32_t(v)); break;
      // Every type other than float32 and int32 is written as a signed byte.
      default: variable->set_index<int8_t>(i, int8_t(v)); break;
    }
  }
  layer.variables()->set(name, std::move(variable));
}

void fill_variable(Layer& layer, std::string const& name, int value) { set_values(layer, name, {double(value)}); }

std::unique_ptr<Model> v1_hrc_chain() {
  ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  input_convolutional_params({{"input_width", 16}, {"input_height", 16}, {"filters", 8}}));
  fill_variable(*ic, "weights", 1);  // an all-zero HRC layer is refused
  b.add("conv", LayerType::Convolutional, convolutional_params(8));
  // Both the depthwise and the pointwise weights are filled, since each defaults to zero.
  auto sep = b.add("sep", LayerType::SeparableConvolutional, separable_convolutional_params(8));
  fill_variable(*sep, "weights", 1);
  fill_variable(*sep, "weights_pw", 1);
  b.add("fc", LayerType::FullyConnected, fully_connected_params(4));
  return b.release();
}

std::unique_ptr<Model> v1_dense_passes() {
  ModelBuilder b;
  // The 1-bit input matches the 1-bit weights and activations the dense chain is built with.
  b.input(4, 4, 8, 1);
  b.add("f1", LayerType::FullyConnected, fully_connected_params(16));
  b.add("f2", LayerType::FullyConnected, fully_connected_params(16));
  b.add("f3", LayerType::FullyConnected, fully_connected_params(4));
  return b.release();
}

// input (33 x 1 x 1, 1 bit) [-> pre (FullyConnected, 33 units, on the FNP3)] -> f: 4
// units of 1-bit weights, 3 of them 1 per neuron, compiled for learning with 2 classes.
std::unique_ptr<Model> v1_learning_model(bool behind_fnp3, Params const& overrides,
                                         std::function<void(Layer&)> const& tweak) {
  ModelBuilder b;
  b.input(33, 1, 1, 1);
  if (behind_fnp3) b.add("pre", LayerType::FullyConnected, fully_connected_params(33));
  auto f = b.add("f", LayerType::FullyConnected,
                 fully_connected_params(4, with({{"activation", 0}}, overrides)));
  auto weights = f->variables()->get("weights")->clone();
  for (uint32_t n = 0; n < 4; ++n) {
    // Neuron n gets weights at inputs n, 10 + n and 32, so neuron 2 has 2, 12 and 32; input 32 is
    // shared by all four. That makes three weights per neuron, matching num_weights below.
    for (uint32_t j : {n, 10 + n, 32u}) weights->set<int8_t>({n, j}, 1);
  }
  f->variables()->set("weights", std::move(weights));
  set_values(*f, "threshold_learning", {0, 0x10005, 2, 0x7FFFF});
  set_values(*f, "thswap", {1, 7, 0, 0xFFFF});
  // Runs after the weights and learning variables are set and before compile, so a test can
  // override any of them.
  if (tweak) tweak(*f);
  b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised,
                                           {{"num_classes", 2},
                                            {"num_weights", 3},
                                            {"initial_plasticity", 1.0},
                                            {"learning_competition", 0.25},
                                            {"min_plasticity", 0.5},
                                            {"plasticity_decay", 0.5}}));
  return b.release();
}

std::unique_ptr<Model> v2_hrc_chain() {
  ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConv2D,
                  input_conv2d_params(16, 16, 3, 8, {{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}}));
  fill_variable(*ic, "weights", 1);  // an all-zero input convolution is refused
  b.conv("c");
  b.add("d", LayerType::Dense1D, dense1d_params(10));
  b.add("dq", LayerType::Dequantizer, {});
  return b.release();
}

}  // namespace velmo::test
