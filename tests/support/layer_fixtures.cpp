/*
 * Builds parameter maps, layers and small models for tests. with copies a base map and applies
 * overrides, setting keys or dropping those given kRemove. The per-type parameter functions start
 * from defaults (kV2Conv for the second-generation convolutions, kV1Conv for two first-generation
 * ones), add filters or units, then apply the caller's overrides last so those win. ModelBuilder
 * owns a Model and adds layers by name. The fixture functions use it to build graphs: the *_model
 * functions hand back the released Model, and the *_graph functions return the builder so callers
 * can add or look up layers.
 */
#include "layer_fixtures.h"

#include "field_edges.h"

#include <algorithm>
#include <stdexcept>

namespace velmo::test {

// base is taken by value, so the caller's map is unchanged. For example, with({{"a", 1}, {"b",
// 2}}, {{"a", kRemove}, {"c", 3}}) gives {{"b", 2}, {"c", 3}}. Erasing a key the base lacks does
// nothing.
Params with(Params base, Params const& overrides) {
  for (auto const& [key, value] : overrides) {
    if (value == kRemove) {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base;
}

Params input_params(uint32_t width, uint32_t height, uint32_t channels, int bits, bool is_signed) {
  // Params holds ints only, so the sizes are cast to int and the signed flag is stored as 1 or 0.
  return {{"input_width", int(width)}, {"input_height", int(height)}, {"input_channels", int(channels)},
          {"input_bits", bits},        {"input_signed", is_signed ? 1 : 0}};
}

namespace {

// kV2Conv has no "filters" key: conv2d_params and input_conv2d_params add it, and
// depthwise_conv2d_params uses the set without one.
const Params kV2Conv = {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 1},
                        {"pool_type", 0},   {"weights_bits", 8},  {"activation", 1}};

const Params kV1Conv = {{"kernel_width", 3}, {"kernel_height", 3}, {"stride_x", 1},  {"stride_y", 1},
                        {"padding", 1},      {"pool_type", 0},     {"weights_bits", 4}, {"activation", 1},
                        {"act_bits", 1}};

}  // namespace

Params conv2d_params(int filters, Params const& overrides) {
  // The overrides are applied after filters, so an override can still replace "filters" or remove
  // it with kRemove.
  return with(with(kV2Conv, {{"filters", filters}}), overrides);
}

Params input_conv2d_params(uint32_t width, uint32_t height, uint32_t channels, int filters, Params const& overrides) {
  Params base = with(kV2Conv, {{"filters", filters},
                               {"input_width", int(width)},
                               {"input_height", int(height)},
                               {"input_channels", int(channels)}});
  return with(base, overrides);
}

Params depthwise_conv2d_params(Params const& overrides) { return with(kV2Conv, overrides); }

Params conv2d_transpose_params(int filters, Params const& overrides) {
  return with({{"filters", filters}, {"kernel_size", 3}, {"kernel_stride", 2}, {"weights_bits", 8}, {"activation", 1}},
              overrides);
}

Params depthwise_conv2d_transpose_params(Params const& overrides) {
  return with({{"kernel_size", 3}, {"kernel_stride", 2}, {"weights_bits", 8}, {"activation", 1}}, overrides);
}

Params buffer_temp_conv_params(int filters, Params const& overrides) {
  return with({{"filters", filters}, {"fifo_size", 2}, {"weights_bits", 8}, {"activation", 1}}, overrides);
}

Params depthwise_buffer_temp_conv_params(Params const& overrides) {
  return with({{"fifo_size", 2}, {"weights_bits", 8}, {"activation", 1}}, overrides);
}

Params dense1d_params(int units, Params const& overrides) {
  return with({{"units", units}, {"weights_bits", 8}, {"activation", 1}}, overrides);
}

Params stateful_recurrent_params(int stateful_channels, int out_channels, int subsample_ratio,
                                 Params const& overrides) {
  return with({{"stateful_channels", stateful_channels},
               {"out_channels", out_channels},
               {"subsample_ratio", subsample_ratio}},
              overrides);
}

Params convolutional_params(int filters, Params const& overrides) {
  // This builds the same map as separable_convolutional_params below; only the layer type passed
  // alongside differs.
  return with(with(kV1Conv, {{"filters", filters}}), overrides);
}

Params separable_convolutional_params(int filters, Params const& overrides) {
  return with(with(kV1Conv, {{"filters", filters}}), overrides);
}

Params input_convolutional_params(Params const& overrides) {
  return with({{"input_width", 8},      {"input_height", 8},     {"input_channels", 1},   {"kernel_width", 3},
               {"kernel_height", 3},    {"padding", 1},          {"stride_x", 2},         {"stride_y", 2},
               {"filters", 1},          {"weights_bits", 1},     {"padding_value", 0},    {"activation", 1},
               {"act_bits", 1},         {"pooling_width", 2},    {"pooling_height", 2},   {"pool_type", 1},
               {"pooling_stride_x", 2}, {"pooling_stride_y", 2}},
              overrides);
}

Params fully_connected_params(int units, Params const& overrides) {
  return with({{"units", units}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, overrides);
}

std::shared_ptr<Layer> make_layer(LayerType type, Params const& params, std::string const& name) {
  auto layer = Layer::create(*LayerParams::create(type, params), name);
  // A null layer becomes a logic_error naming the numeric layer type, which stops the test at its
  // cause.
  if (!layer) throw std::logic_error("no layer class for type " + std::to_string(static_cast<uint32_t>(type)));
  return layer;
}

namespace {

template <class Convolution>
class KeptWithoutOutput final : public Convolution {
 public:
  using Convolution::Convolution;

  Shape output_dimensions() const override {
    // The base result is used when the layer is not built yet or its own computed output has
    // elements. Otherwise the stored output came from the clamped compute_output below, so reading
    // it throws instead.
    if (!this->is_built() || Convolution::compute_output(this->input_dimensions()).num_elements() > 0) {
      return Convolution::output_dimensions();
    }
    throw std::runtime_error("Cannot get output size before it is set.");
  }

 protected:
  // What the build checks and stores: every extent at least 1.
  Shape compute_output(std::vector<Shape> const& inputs) const override {
    const Shape own = Convolution::compute_output(inputs);
    // For example, if the base computes 0x0x8 for a Valid kernel larger than its input, 1x1x8 is
    // stored, so the build accepts the layer. The channel count is kept as computed.
    return Shape{std::max(own[0], 1u), std::max(own[1], 1u), own[2]};
  }
};

}  // namespace

std::shared_ptr<Layer> make_layer_kept_without_output(LayerType type, Params const& params, std::string const& name) {
  auto const made = LayerParams::create(type, params);
  switch (type) {
    // Only these three convolution types are wrapped; any other type throws logic_error.
    case LayerType::InputConvolutional: return std::make_shared<KeptWithoutOutput<InputConvolutional>>(*made, name);
    case LayerType::InputConv2D: return std::make_shared<KeptWithoutOutput<InputConv2D>>(*made, name);
    case LayerType::Conv2D: return std::make_shared<KeptWithoutOutput<Conv2D>>(*made, name);
    default: throw std::logic_error("no layer kept without output for type " + std::to_string(uint32_t(type)));
  }
}

// ---------------------------------------------------------------------------------------

ModelBuilder::ModelBuilder() : model_(Model::create()) {}

ModelBuilder& ModelBuilder::input(uint32_t width, uint32_t height, uint32_t channels, int bits, bool is_signed,
                                  std::string const& name) {
  // The created layer is dropped and *this returned, so calls can be chained.
  add(name, LayerType::InputData, input_params(width, height, channels, bits, is_signed));
  return *this;
}

std::shared_ptr<Layer> ModelBuilder::add(std::string const& name, LayerType type, Params const& params,
                                         std::vector<std::string> const& inbound) {
  auto layer = make_layer(type, params, name);
  std::vector<std::shared_ptr<Layer>> in;
  // Inbound layers are looked up by name in the order given, so add_merge("add", "y", "x") links y
  // first and then x.
  for (auto const& n : inbound) in.push_back(model_->get_layer(n));
  model_->add(layer, in);
  return layer;
}

std::shared_ptr<Layer> ModelBuilder::conv(std::string const& name, std::vector<std::string> const& inbound,
                                          int filters) {
  return add(name, LayerType::Conv2D, conv2d_params(filters), inbound);
}

std::shared_ptr<Layer> ModelBuilder::add_merge(std::string const& name, std::string const& a, std::string const& b) {
  return add(name, LayerType::Add, {}, {a, b});
}

std::shared_ptr<Layer> ModelBuilder::concat(std::string const& name, std::string const& a, std::string const& b) {
  return add(name, LayerType::Concatenate, {}, {a, b});
}

std::shared_ptr<Layer> ModelBuilder::tnp_b(std::string const& name, std::vector<std::string> const& inbound,
                                           int filters) {
  return add(name, LayerType::BufferTempConv, buffer_temp_conv_params(filters), inbound);
}

std::shared_ptr<Layer> ModelBuilder::operator[](std::string const& name) const { return model_->get_layer(name); }

std::vector<std::shared_ptr<Layer>> ModelBuilder::list(std::initializer_list<const char*> names) const {
  std::vector<std::shared_ptr<Layer>> layers;
  for (const char* name : names) layers.push_back(model_->get_layer(name));
  return layers;
}

std::unique_ptr<Model> single_layer_model(LayerType type, Params const& params, uint32_t width, uint32_t height,
                                          uint32_t channels, int input_bits) {
  ModelBuilder b;
  b.input(width, height, channels, input_bits);
  // single_layer_model gives no inbound names, so "layer" follows the input just added.
  b.add("layer", type, params);
  return b.release();
}

std::unique_ptr<Model> conv2d_model(uint32_t width, uint32_t height, uint32_t channels, Params const& params) {
  ModelBuilder b;
  b.input(width, height, channels);
  b.add("conv", LayerType::Conv2D, params);
  return b.release();
}

std::unique_ptr<Model> hrc_probe_model() {
  ModelBuilder b;
  // This model has no InputData layer: the InputConvolutional takes its own 8x8x1 input from its
  // parameters.
  auto layer = b.add("inputconv", LayerType::InputConvolutional, input_convolutional_params());
  const std::vector<int8_t> ones(9, 1);
  // The nine ones fill the 3x3x1x1 weights exactly (3*3*1*1 = 9 elements).
  layer->variables()->set("weights", Dense::copy(ones.data(), ones.size(), TensorType::int8, Shape{3, 3, 1, 1}));
  return b.release();
}

std::unique_ptr<Model> every_layer_type_model() {
  // max2 overrides switch the two first-generation convolutions to 2x2 max pooling.
  const Params max2 = {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}};
  ModelBuilder b;
  b.input(8, 8, 3, 8, false, "in");
  b.add("ic2", LayerType::InputConv2D, input_conv2d_params(8, 8, 3, 4), {"in"});
  b.add("c2", LayerType::Conv2D, conv2d_params(4));
  b.add("dw", LayerType::DepthwiseConv2D, depthwise_conv2d_params());
  b.add_merge("add", "dw", "c2");
  b.concat("cat", "add", "c2");
  b.add("ct", LayerType::Conv2DTranspose, conv2d_transpose_params(4));
  b.add("dwt", LayerType::DepthwiseConv2DTranspose, depthwise_conv2d_transpose_params());
  b.add("btc", LayerType::BufferTempConv, buffer_temp_conv_params(4));
  b.add("dbtc", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params());
  b.add("rnn", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(4, 4));
  b.add("d2", LayerType::Dense2D, {{"units", 4}});
  b.add("conv", LayerType::Convolutional, convolutional_params(4, max2));
  b.add("sep", LayerType::SeparableConvolutional, separable_convolutional_params(4, max2));
  b.add("iconv", LayerType::InputConvolutional, input_convolutional_params());
  b.add("tok", LayerType::ExtractToken, {});
  b.add("d1", LayerType::Dense1D, dense1d_params(4));
  b.add("dq", LayerType::Dequantizer, {});
  b.add("fc", LayerType::FullyConnected, fully_connected_params(3));
  // The learning parameters ask for 3 classes, the same count as the 3 units of "fc", the last
  // layer added.
  b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised,
                                           {{"num_classes", 3}, {"num_weights", 4}, {"initial_plasticity", 1},
                                            {"learning_competition", 0}, {"min_plasticity", 0.1},
                                            {"plasticity_decay", 0.25}}));
  return b.release();
}

ModelBuilder chain_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.conv("b");
  b.conv("c");
  // The builder itself is returned, unreleased, so a test can add more layers or look them up by
  // name before releasing the model.
  return b;
}

ModelBuilder residual_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("x");
  b.conv("y");
  b.add_merge("add", "y", "x");
  b.conv("z");
  return b;
}

ModelBuilder shifted_add_graph(std::string const& add, int a_shift, int b_shift, int output_shift) {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.conv("b");
  auto merge = b.add_merge(add, "b", "a");
  // Every element of each of the Add's three shift variables is set through fill_with, which
  // writes each in its own element type.
  fill_with(*merge, "a_shift", a_shift);
  fill_with(*merge, "b_shift", b_shift);
  fill_with(*merge, "output_shift", output_shift);
  return b;
}

ModelBuilder split_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("s");
  // Both branches name "s" explicitly; without it, "r1" would follow "l2", the last layer added.
  b.conv("l1", {"s"});
  b.conv("l2", {"l1"});
  b.conv("r1", {"s"});
  b.conv("r2", {"r1"});
  return b;
}

ModelBuilder concat_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.conv("b");
  b.concat("cat", "b", "a");
  b.conv("d");
  return b;
}

ModelBuilder tnp_b_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  // tnp_b uses its default of 8 filters, the same as the conv layers around it.
  b.tnp_b("t");
  b.conv("b");
  return b;
}

}  // namespace velmo::test
