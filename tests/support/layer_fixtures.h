#pragma once
// Small layers and models for tests.
//
// Parameter sets: one function per layer type giving the usual keys with plain values;
// pass overrides to change or add keys, e.g.
//     conv2d_params(16, {{"kernel_size", 5}, {"pool_type", 1}, {"pool_size", 2}})
// A key overridden with kRemove is dropped (to test a missing parameter).
//
// Models: ModelBuilder adds layers by name and finds them again; the *_model functions
// build the graphs most tests need, e.g.
//     auto m = conv2d_model(16, 16, 3, conv2d_params(8));   // input -> "conv"
//     auto& conv = layer_as<velmo::Conv2D>(*m, "conv");
//
// The graph fixtures name their layers as their comments draw them; all convolutions
// are Conv2D layers (CNP) unless said otherwise.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>

namespace velmo::test {

using Params = std::map<std::string, int>;

// An override value that removes the key.
inline constexpr int kRemove = -0x7fffffff - 1;

// `base` with every key of `overrides` set (or removed with kRemove).
Params with(Params base, Params const& overrides);

// --- parameter sets --------------------------------------------------------------------

// InputData: "input_width", "input_height", "input_channels", "input_bits", "input_signed".
Params input_params(uint32_t width, uint32_t height, uint32_t channels, int bits = 8, bool is_signed = false);

// Second generation. Convolutions default to Same padding, stride 1, no pooling, 8-bit
// weights and a ReLU activation; no "output_bits" (so 8 bits with the activation).
Params conv2d_params(int filters, Params const& overrides = {});
Params input_conv2d_params(uint32_t width, uint32_t height, uint32_t channels, int filters,
                           Params const& overrides = {});
Params depthwise_conv2d_params(Params const& overrides = {});
// Transposed: kernel 3, stride 2.
Params conv2d_transpose_params(int filters, Params const& overrides = {});
Params depthwise_conv2d_transpose_params(Params const& overrides = {});
// TNP-B: "fifo_size" 2, 8-bit weights, ReLU.
Params buffer_temp_conv_params(int filters, Params const& overrides = {});
Params depthwise_buffer_temp_conv_params(Params const& overrides = {});
// Dense1D: 8-bit weights, ReLU.
Params dense1d_params(int units, Params const& overrides = {});
// TNP-R: "stateful_channels", "out_channels", "subsample_ratio".
Params stateful_recurrent_params(int stateful_channels, int out_channels, int subsample_ratio = 1,
                                 Params const& overrides = {});

// First generation. Convolutions: kernel 3x3, stride 1, Same, no pooling, 4-bit weights,
// activation with 1-bit output ("act_bits" 1).
Params convolutional_params(int filters, Params const& overrides = {});
Params separable_convolutional_params(int filters, Params const& overrides = {});
// The input convolution of the HRC probe: 8x8x1 input, kernel 3, stride 2, Same, one
// filter, max pooling 2 with stride 2, 1-bit weights, 1-bit activation.
Params input_convolutional_params(Params const& overrides = {});
// "units", "weights_bits" 1, "activation" 1, "act_bits" 1.
Params fully_connected_params(int units, Params const& overrides = {});

// --- layers ---------------------------------------------------------------------------

// Layer::create; fails the test (throws) when the factory gives no layer.
std::shared_ptr<Layer> make_layer(LayerType type, Params const& params, std::string const& name);

// A convolution (InputConvolutional, InputConv2D or Conv2D) as a platform library whose
// add keeps a layer without output hands it to the rules: `add` takes it whatever its
// output, its computed convolution and pooling parameters are its own (empty when its
// Valid kernel does not fit its input), and reading an empty output throws "Cannot get
// output size before it is set.". With an output it is the layer make_layer gives.
std::shared_ptr<Layer> make_layer_kept_without_output(LayerType type, Params const& params, std::string const& name);

// --- models ---------------------------------------------------------------------------

class ModelBuilder {
 public:
  ModelBuilder();

  // InputData of w x h x c named `name`.
  ModelBuilder& input(uint32_t width, uint32_t height, uint32_t channels, int bits = 8, bool is_signed = false,
                      std::string const& name = "input");
  // Adds a layer; without inbound names it follows the last layer added.
  std::shared_ptr<Layer> add(std::string const& name, LayerType type, Params const& params,
                             std::vector<std::string> const& inbound = {});
  // Shorthands for the kinds the graph tests use: a Conv2D of `filters` filters, an Add
  // or Concatenate of two named layers, a BufferTempConv.
  std::shared_ptr<Layer> conv(std::string const& name, std::vector<std::string> const& inbound = {}, int filters = 8);
  std::shared_ptr<Layer> add_merge(std::string const& name, std::string const& a, std::string const& b);
  std::shared_ptr<Layer> concat(std::string const& name, std::string const& a, std::string const& b);
  std::shared_ptr<Layer> tnp_b(std::string const& name, std::vector<std::string> const& inbound = {}, int filters = 8);

  std::shared_ptr<Layer> operator[](std::string const& name) const;
  // Layers by name, in the order given.
  std::vector<std::shared_ptr<Layer>> list(std::initializer_list<const char*> names) const;
  Model& model() { return *model_; }
  std::unique_ptr<Model> release() { return std::move(model_); }

 private:
  std::unique_ptr<Model> model_;
};

// input (w x h x c, 8 bits) -> "layer" of the given type and parameters.
std::unique_ptr<Model> single_layer_model(LayerType type, Params const& params, uint32_t width = 8,
                                          uint32_t height = 8, uint32_t channels = 3, int input_bits = 8);
// input -> "conv" (Conv2D).
std::unique_ptr<Model> conv2d_model(uint32_t width, uint32_t height, uint32_t channels, Params const& params);
// The HRC probe model: one InputConvolutional "inputconv" with its all-ones 3x3x1x1 weights.
std::unique_ptr<Model> hrc_probe_model();

// One layer of every type (19), chained: in (InputData 8x8x3) -> ic2 (InputConv2D) ->
// c2 (Conv2D) -> dw (DepthwiseConv2D) -> add (Add of dw and c2) -> cat (Concatenate of
// add and c2) -> ct (Conv2DTranspose) -> dwt (DepthwiseConv2DTranspose) -> btc
// (BufferTempConv) -> dbtc (DepthwiseBufferTempConv) -> rnn (StatefulRecurrentLegacy)
// -> d2 (Dense2D) -> conv (Convolutional, max pool 2) -> sep (SeparableConvolutional,
// max pool 2) -> iconv (InputConvolutional) -> tok (ExtractToken) -> d1 (Dense1D) -> dq
// (Dequantizer) -> fc (FullyConnected), compiled with {"num_classes": 3}.
std::unique_ptr<Model> every_layer_type_model();

// A layer of a model by name, cast to its class (std::bad_cast when it is another).
template <class T>
T& layer_as(Model const& model, std::string const& name) {
  return dynamic_cast<T&>(*model.get_layer(name));
}

// Graphs (every arrow is one inbound link; "input" is an 8x8x8 InputData):
// chain:        input -> a -> b -> c
ModelBuilder chain_graph();
// residual:     input -> x -> y -> add(y, x) -> z
ModelBuilder residual_graph();
// shifted add:  input -> a -> b -> `add`(b, a), the Add's shifts set on every channel
//               (the caller adds the layer that reads it)
ModelBuilder shifted_add_graph(std::string const& add, int a_shift, int b_shift, int output_shift);
// split:        input -> s -> (l1 -> l2), (r1 -> r2)   (two branches of equal depth)
ModelBuilder split_graph();
// concatenate:  input -> a -> b -> cat(b, a) -> d     (cat: 16 channels)
ModelBuilder concat_graph();
// tnp-b:        input -> a -> t (BufferTempConv) -> b
ModelBuilder tnp_b_graph();

}  // namespace velmo::test
