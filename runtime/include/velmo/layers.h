#pragma once
// The layer classes: LayerImpl, the common implementation of velmo::Layer, and one
// class per layer type. A layer is made by Layer::create and built when a Model adds
// it: the model gives it its inbound layers, the layer takes their output shapes as its
// inputs, computes its convolution and pooling parameters and its output shape, and
// creates every default variable it misses.
//
// Derived answers (bit widths, signedness, activation and pooling tests) are read from
// the parameters each time they are asked for, so they never contradict them. Shapes,
// computed parameters and variables are fixed when the layer is built.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <velmo/layer.h>

namespace velmo {

class Model;

// ---------------------------------------------------------------------------------
// Convolution and pooling arithmetic along one axis.

struct AxisGeometry {
  uint32_t out = 0;
  uint32_t lead = 0;
  uint32_t trail = 0;
};

// Same: out = ceil(in / stride); the padding (out-1)*stride + kernel - in (at least 0) is
// split with the extra element on the trailing side.
AxisGeometry same_axis(uint32_t in, int kernel, int stride);
// Valid: out = (in - kernel) / stride + 1, or 0 when in < kernel; no padding.
AxisGeometry valid_axis(uint32_t in, int kernel, int stride);
// Transposed: out = in * stride; lead = trail = max(kernel - stride, 0) / 2.
// std::invalid_argument when the output does not fit 32 bits.
AxisGeometry transposed_axis(uint32_t in, int kernel, int stride);
// A stride below 1 counts as 1 and a kernel below 0 as 0 in all three, so parameters
// that the rule checks refuse never make the arithmetic fail.

// What a layer's parameters say about its convolution.
struct ConvSettings {
  int kernel_x = 1;
  int kernel_y = 1;
  int stride_x = 1;
  int stride_y = 1;
  bool same = false;        // Padding::Same
  bool transposed = false;  // output = input * stride
};

// What a layer's parameters say about its pooling.
struct PoolSettings {
  PoolType type = PoolType::NoPooling;
  int window_x = 0;  // -1 with Average: global pooling
  int window_y = 0;
  int stride_x = 1;
  int stride_y = 1;
};

ConvCalculatedParams compute_conv_params(Shape const& input, ConvSettings const& conv);
// Pooling of a convolution output of the given size. No pooling (or an unknown pool
// type): strides 1, the convolution output, no padding. Average with window -1: global,
// 1x1. Otherwise out = ceil(conv_out / stride), padded by the Same rule.
PoolingCalculatedParams compute_pool_params(uint32_t conv_width, uint32_t conv_height, PoolSettings const& pool);

// The element type of weights declared with "weights_bits": 8 int8, 4 int4, 2 int2,
// 1 bit; any other value int8.
TensorType weights_tensor_type(int weights_bits);

// ---------------------------------------------------------------------------------

// A variable a layer creates when it is built and does not hold yet.
struct DefaultVariable {
  std::string name;
  TensorType type;
  Shape shape;
  Dense::Layout layout;
  double fill;  // every element's value
};

class LayerImpl : public Layer {
 public:
  ~LayerImpl() override;

  std::string get_name() const override { return name_; }
  std::vector<Shape> input_dimensions() const override;
  Shape output_dimensions() const override;

  uint8_t input_bits() const override;
  uint8_t output_bits() const override;
  bool output_signed() const override;
  int format_code() const override;
  int data_mode() const override;

  bool is_target_component(ComponentKind kind) const override { return kind == kind_; }
  bool splittable() const override;
  bool is_depthwise() const override;
  bool is_input_layer() const override;

  std::shared_ptr<const LayerParams> params() const override { return params_; }
  std::shared_ptr<LayerParams> params() override { return params_; }
  std::shared_ptr<const Variables> variables() const override { return variables_; }
  std::shared_ptr<Variables> variables() override { return variables_; }

  std::shared_ptr<const LearningParams> learning() const override { return learning_.lock(); }
  bool can_learn() const override { return learning() != nullptr; }

  bool has_activation() const override;
  bool has_activation_type(ActivationType type) const override;
  bool has_pool_type(PoolType type) const override;

  std::vector<std::shared_ptr<Layer>> inbound_layers() const override { return inbound_; }
  std::vector<std::shared_ptr<Layer>> outbound_layers() const override;

  std::shared_ptr<const Mapping> mapping() const override { return mapping_; }
  std::shared_ptr<Mapping> mapping() override { return mapping_; }

  // 0 until the layer is built.
  uint64_t macs() const override;

  // "Layer '<name>': Tensor shape size <product> exceeds maximum shape size (4294967295)"
  // for a built output holding more than Shape::max_size elements, else "": what
  // output_dimensions throws, read without throwing. Map and forward refuse such a layer
  // before they build or allocate anything for it.
  std::string output_size_refusal() const;

  // Replaces the stored mapping; the old one is released here.
  void set_mapping(std::shared_ptr<Mapping> mapping);

  LayerType layer_type() const { return params_->layer_type(); }
  // True once a model has added the layer (and stays true after it is removed again).
  bool is_built() const { return built_; }

  // Makes the build refuse a variable the layer does not hold yet instead of creating
  // its default: a loaded layer brings all of its own, and a damaged count must not
  // make the loader allocate defaults it then throws away.
  void require_variables() { require_variables_ = true; }

  // The variables the built layer needs, as its parameters and inputs give them, in
  // creation order; empty before the build.
  std::vector<DefaultVariable> needed_variables() const;
  // Refuses (std::invalid_argument "Layer '<name>': variable '<v>' ...") a needed
  // variable that is missing or whose element type, shape or layout differs from what
  // the layer needs. Variables::set checks nothing (and assign only the shape), so
  // whatever formats them (mapping, a model file) checks them first.
  void check_variables() const;

 protected:
  LayerImpl(LayerParams const& params, std::string name, ComponentKind kind);

  // The output shape for these input shapes. Checks the inputs and the parameters the
  // shape depends on (std::invalid_argument); stores nothing.
  virtual Shape compute_output(std::vector<Shape> const& inputs) const = 0;
  // Called once the build has succeeded, to keep what compute_output worked out.
  virtual void store_geometry(std::vector<Shape> const& inputs) {}
  // The variables the layer creates when built, in creation order.
  virtual std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const { return {}; }
  // Multiply-accumulate operations; only called on a built layer.
  virtual uint64_t compute_macs() const { return 0; }
  // The output bit width when there is no "output_bits" parameter.
  virtual uint8_t default_output_bits() const;
  virtual bool default_output_signed() const { return !has_activation(); }

  // How many inbound layers the type takes; an input layer without inbound layers
  // takes its input shape from its own parameters (own_input_shape).
  virtual size_t min_inbound() const { return 1; }
  virtual size_t max_inbound() const { return 1; }
  virtual Shape own_input_shape() const;

  // The first input shape, for use while building and after.
  static Shape const& first(std::vector<Shape> const& inputs) { return inputs.front(); }
  // A parameter that must be at least 1 (std::invalid_argument naming the layer).
  uint32_t positive_param(std::string const& key) const;
  // The parameter, or `fallback` when absent.
  int param_or(std::string const& key, int fallback) const { return params_->get_or(key, fallback); }
  // std::invalid_argument("Layer '<name>': <what>").
  [[noreturn]] void refuse(std::string const& what) const;
  VariablesImpl& variables_impl() { return *variables_; }
  // The first inbound layer, or null.
  std::shared_ptr<Layer> first_inbound() const { return inbound_.empty() ? nullptr : inbound_.front(); }

 private:
  friend class Model;

  // Builds the layer for these inbound layers (which the caller has checked belong to
  // its model) and links it to them. On failure nothing changes.
  void build(std::vector<std::shared_ptr<Layer>> const& inbound, std::shared_ptr<Layer> const& self);
  // Removes the layer from its producers' outbound lists and forgets its inbound
  // layers; the built shapes and variables stay.
  void unlink();
  void set_learning(std::weak_ptr<const LearningParams> learning) { learning_ = std::move(learning); }
  void remove_outbound(const Layer* layer);

  std::string name_;
  ComponentKind kind_;
  std::shared_ptr<LayerParams> params_;
  std::shared_ptr<VariablesImpl> variables_;
  std::vector<std::shared_ptr<Layer>> inbound_;
  std::vector<std::weak_ptr<Layer>> outbound_;
  std::weak_ptr<const LearningParams> learning_;
  std::shared_ptr<Mapping> mapping_;
  std::vector<Shape> inputs_;
  Shape output_;
  bool built_ = false;
  bool in_model_ = false;
  bool require_variables_ = false;
};

// ---------------------------------------------------------------------------------
// Layers that hold computed convolution and pooling parameters.

class ConvolutionLayer : public LayerImpl, public HasConvParams, public HasPoolParams {
 public:
  // Both throw std::runtime_error("The layer <name> is not built") before the build.
  ConvCalculatedParams const& conv_calculated_params() const override;
  PoolingCalculatedParams const& pool_calculated_params() const override;
  // The pooling the parameters ask for. The computed record keeps its strides as
  // signed bytes, as the registers do; a software run needs the stride itself.
  PoolSettings pooling() const { return pool_settings(); }

 protected:
  using LayerImpl::LayerImpl;

  virtual ConvSettings conv_settings() const = 0;
  virtual PoolSettings pool_settings() const = 0;
  // Output channels for this input shape.
  virtual uint32_t output_channels(Shape const& input) const = 0;
  // Elements of the weights one output position uses (kernel x channels x filters ...).
  virtual uint64_t weight_elements(Shape const& input) const = 0;

  Shape compute_output(std::vector<Shape> const& inputs) const override;
  void store_geometry(std::vector<Shape> const& inputs) override;
  // Convolution output positions x weight_elements; a transposed layer counts its input
  // positions, each of which meets the whole kernel.
  uint64_t compute_macs() const override;

 private:
  ConvCalculatedParams conv_;
  PoolingCalculatedParams pool_;
};

// First-generation convolutions: "kernel_width"/"kernel_height", "stride_x"/"stride_y",
// "padding", "pool_type", "pooling_width"/"pooling_height" and
// "pooling_stride_x"/"pooling_stride_y" (a negative or missing stride is the window).
class V1ConvolutionLayer : public ConvolutionLayer {
 protected:
  using ConvolutionLayer::ConvolutionLayer;
  ConvSettings conv_settings() const override;
  PoolSettings pool_settings() const override;
  uint8_t default_output_bits() const override;
};

// InputConvolutional (2): the first-generation input convolution on the HRC. Weights
// int8 [kernel_height, kernel_width, channels, filters] RowMajor; "threshold" int32 and
// "act_step" float32 per filter.
class InputConvolutional : public V1ConvolutionLayer {
 public:
  InputConvolutional(LayerParams const& params, std::string name);

 protected:
  size_t min_inbound() const override { return 0; }
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// Convolutional (4): a first-generation convolution on CNPs. Weights
// [filters, channels, kernel_height, kernel_width] ColMajor (filter index fastest).
class Convolutional : public V1ConvolutionLayer {
 public:
  Convolutional(LayerParams const& params, std::string name);

 protected:
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// SeparableConvolutional (5): depthwise "weights" [1, channels, kh, kw] and pointwise
// "weights_pw" [filters, channels, 1, 1], both ColMajor.
class SeparableConvolutional : public V1ConvolutionLayer {
 public:
  SeparableConvolutional(LayerParams const& params, std::string name);

 protected:
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// Second-generation convolutions: "kernel_size", "kernel_stride", "padding",
// "pool_type", "pool_size" (-1: global average) and, for the pooling stride,
// pool_stride_key() ("pool_size" unless a class says otherwise).
class V2ConvolutionLayer : public ConvolutionLayer {
 protected:
  using ConvolutionLayer::ConvolutionLayer;
  ConvSettings conv_settings() const override;
  PoolSettings pool_settings() const override;
  virtual const char* pool_stride_key() const { return "pool_size"; }
  virtual bool transposed() const { return false; }
};

// Conv2D (14). Weights [k, k, channels, filters]; the second-generation per-filter
// variables.
class Conv2D : public V2ConvolutionLayer {
 public:
  Conv2D(LayerParams const& params, std::string name);

 protected:
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// InputConv2D (15): the second-generation input convolution on the HRC; its pooling
// stride is "pool_stride". Takes its input shape from "input_width", "input_height"
// and "input_channels" when it is the first layer.
class InputConv2D : public V2ConvolutionLayer {
 public:
  InputConv2D(LayerParams const& params, std::string name);

 protected:
  size_t min_inbound() const override { return 0; }
  const char* pool_stride_key() const override { return "pool_stride"; }
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// DepthwiseConv2D (16): one filter per input channel; weights [k, k, 1, channels].
class DepthwiseConv2D : public V2ConvolutionLayer {
 public:
  DepthwiseConv2D(LayerParams const& params, std::string name);

 protected:
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// Conv2DTranspose (17): output (w * stride, h * stride, filters).
class Conv2DTranspose : public V2ConvolutionLayer {
 public:
  Conv2DTranspose(LayerParams const& params, std::string name);

 protected:
  bool transposed() const override { return true; }
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// DepthwiseConv2DTranspose (20): output (w * stride, h * stride, channels).
class DepthwiseConv2DTranspose : public V2ConvolutionLayer {
 public:
  DepthwiseConv2DTranspose(LayerParams const& params, std::string name);

 protected:
  bool transposed() const override { return true; }
  uint32_t output_channels(Shape const& input) const override;
  uint64_t weight_elements(Shape const& input) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
};

// ---------------------------------------------------------------------------------
// Layers without convolution parameters.

// InputData (1): the model's input, (input_width, input_height, input_channels), of
// "input_bits" bits, signed when "input_signed" is 1.
class InputData : public LayerImpl {
 public:
  InputData(LayerParams const& params, std::string name);

 protected:
  size_t min_inbound() const override { return 0; }
  size_t max_inbound() const override { return 0; }
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  uint8_t default_output_bits() const override { return input_bits(); }
  bool default_output_signed() const override;
};

// FullyConnected (3): first-generation dense layer on an FNP. Weights
// [units, inputs] ColMajor (neuron index fastest); "threshold", "act_step",
// "threshold_learning" and "thswap" per neuron.
class FullyConnected : public LayerImpl {
 public:
  FullyConnected(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint64_t compute_macs() const override;
  uint8_t default_output_bits() const override;
};

// Add (6): sums two inputs of the same shape; "a_shift", "b_shift" and "output_shift"
// per channel. 8-bit output unless "output_bits" says otherwise.
class Add : public LayerImpl {
 public:
  Add(LayerParams const& params, std::string name);

 protected:
  size_t min_inbound() const override { return 2; }
  size_t max_inbound() const override { return 2; }
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint8_t default_output_bits() const override { return 8; }
};

// Dense2D (7): a dense layer applied at every position: (w, h, units). Software only.
class Dense2D : public LayerImpl {
 public:
  Dense2D(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  uint64_t compute_macs() const override;
};

// Concatenate (12): joins two inputs of the same width and height along the channels.
// Its values pass through: bits and signedness are those of the first input.
class Concatenate : public LayerImpl {
 public:
  Concatenate(LayerParams const& params, std::string name);

 protected:
  size_t min_inbound() const override { return 2; }
  size_t max_inbound() const override { return 2; }
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  uint8_t default_output_bits() const override { return input_bits(); }
  bool default_output_signed() const override;
};

// ExtractToken (18): keeps one position, (1, 1, channels); values pass through.
class ExtractToken : public LayerImpl {
 public:
  ExtractToken(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  uint8_t default_output_bits() const override { return input_bits(); }
  bool default_output_signed() const override;
};

// Dequantizer (19): turns its input into float32 with one "scales" value per channel.
class Dequantizer : public LayerImpl {
 public:
  Dequantizer(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint8_t default_output_bits() const override { return 32; }
  bool default_output_signed() const override { return true; }
};

// BufferTempConv (21): a temporal convolution over "fifo_size" frames on a TNP-B;
// weights [1, 1, fifo_size * channels, filters]. A "fifo_size" below 1 sizes the
// weights as 1.
class BufferTempConv : public LayerImpl {
 public:
  BufferTempConv(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint64_t compute_macs() const override;
};

// DepthwiseBufferTempConv (22): per-channel temporal convolution; weights
// [1, 1, fifo_size, channels].
class DepthwiseBufferTempConv : public LayerImpl {
 public:
  DepthwiseBufferTempConv(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint64_t compute_macs() const override;
};

// StatefulRecurrentLegacy (23): the recurrent layer of a TNP-R; (w, h, out_channels).
class StatefulRecurrentLegacy : public LayerImpl {
 public:
  StatefulRecurrentLegacy(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
};

// Dense1D (25): second-generation dense layer on an FNP. Weights [inputs, units] (inputs
// index dimension 0); "input_shift" per input; per-neuron variables, with the clipping
// pair when the activation is ReLU.
class Dense1D : public LayerImpl {
 public:
  Dense1D(LayerParams const& params, std::string name);

 protected:
  Shape compute_output(std::vector<Shape> const& inputs) const override;
  std::vector<DefaultVariable> default_variables(std::vector<Shape> const& inputs) const override;
  uint64_t compute_macs() const override;
};

}  // namespace velmo
