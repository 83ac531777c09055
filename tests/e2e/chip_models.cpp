#include "e2e/chip_models.h"

#include <velmo/layers.h>
#include <velmo/variables.h>

#include "support/layer_fixtures.h"

namespace velmo::test {

void fill_variable(Layer& layer, std::string const& name, int value) {
  auto variable = layer.variables()->get(name)->clone();
  for (size_t i = 0; i < variable->size(); ++i) variable->set_index<int8_t>(i, int8_t(value));
  layer.variables()->set(name, std::move(variable));
}

std::unique_ptr<Model> v1_hrc_chain() {
  ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  input_convolutional_params({{"input_width", 16}, {"input_height", 16}, {"filters", 8}}));
  fill_variable(*ic, "weights", 1);  // an all-zero HRC layer is refused
  b.add("conv", LayerType::Convolutional, convolutional_params(8));
  auto sep = b.add("sep", LayerType::SeparableConvolutional, separable_convolutional_params(8));
  fill_variable(*sep, "weights", 1);
  fill_variable(*sep, "weights_pw", 1);
  b.add("fc", LayerType::FullyConnected, fully_connected_params(4));
  return b.release();
}

std::unique_ptr<Model> v1_dense_passes() {
  ModelBuilder b;
  b.input(4, 4, 8, 1);
  b.add("f1", LayerType::FullyConnected, fully_connected_params(16));
  b.add("f2", LayerType::FullyConnected, fully_connected_params(16));
  b.add("f3", LayerType::FullyConnected, fully_connected_params(4));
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
