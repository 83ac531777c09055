// The layer classes that hold computed convolution and pooling parameters.

#include <velmo/layers.h>

#include <algorithm>
#include <stdexcept>

#include "layer_variables.h"

namespace velmo {

using layer_vars::variable;

namespace {

// Reads an integer parameter with a missing key taken as 0 and negatives clamped to 0, then widens
// it to 64 bits, so the MAC products below never turn a negative value into a huge unsigned
// factor. For example, a kernel_width of -3 gives 0, and the weight count becomes 0.
uint64_t non_negative(LayerParams const& params, const char* key) {
  return static_cast<uint64_t>(std::max(params.get_or(key, 0), 0));
}

}  // namespace

// ---------------------------------------------------------------------------------
// ConvolutionLayer

ConvCalculatedParams const& ConvolutionLayer::conv_calculated_params() const {
  // conv_ is assigned in store_geometry; before the layer is built this throws instead of handing
  // out default-constructed values.
  if (!is_built()) throw std::runtime_error("The layer " + get_name() + " is not built");
  return conv_;
}

// The same built guard as above, for pool_.
PoolingCalculatedParams const& ConvolutionLayer::pool_calculated_params() const {
  if (!is_built()) throw std::runtime_error("The layer " + get_name() + " is not built");
  return pool_;
}

// Chains the two geometry steps: the convolution's output width and height feed the pooling, and
// the channel count comes from the subclass. For example, a 32x32 input with a Valid 3x3 kernel at
// stride 1 gives 30x30, and a Max pool with window 2 and stride 2 then gives 15x15.
Shape ConvolutionLayer::compute_output(std::vector<Shape> const& inputs) const {
  const Shape& input = first(inputs);
  const ConvCalculatedParams conv = compute_conv_params(input, conv_settings());
  const PoolingCalculatedParams pool = compute_pool_params(conv.out_width, conv.out_height, pool_settings());
  // An empty output (input smaller than a Valid kernel) is kept for the build to refuse.
  return Shape::unchecked({pool.out_width, pool.out_height, output_channels(input)});
}

// Recomputes what compute_output derives, but keeps it in conv_ and pool_ for the accessors and
// for compute_macs, which reads conv_. It must therefore run before compute_macs.
void ConvolutionLayer::store_geometry(std::vector<Shape> const& inputs) {
  conv_ = compute_conv_params(first(inputs), conv_settings());
  pool_ = compute_pool_params(conv_.out_width, conv_.out_height, pool_settings());
}

// MACs are output positions times the weight elements used at each position. A transposed
// convolution counts positions on the input grid, since each input pixel spreads one kernel; the
// others count the convolution output before pooling. Example: a 30x30 output with weight_elements
// 3*3*16*32 = 4608 gives 900 * 4608 = 4,147,200.
uint64_t ConvolutionLayer::compute_macs() const {
  const Shape input = input_dimensions().front();
  // Each factor is cast to uint64_t before multiplying, so large extents do not overflow 32-bit
  // arithmetic.
  const uint64_t positions = conv_settings().transposed ? uint64_t(input[0]) * input[1]
                                                        : uint64_t(conv_.out_width) * conv_.out_height;
  return positions * weight_elements(input);
}

// ---------------------------------------------------------------------------------
// First generation

ConvSettings V1ConvolutionLayer::conv_settings() const {
  // First-generation layers read the kernel width and height separately. Both keys are required,
  // because get throws when one is missing, and the strides default to 1.
  ConvSettings conv;
  conv.kernel_x = params()->get("kernel_width");
  conv.kernel_y = params()->get("kernel_height");
  conv.stride_x = param_or("stride_x", 1);
  conv.stride_y = param_or("stride_y", 1);
  // Any padding value other than Padding::Same selects valid convolution in compute_conv_params.
  conv.same = param_or("padding", 0) == static_cast<int>(Padding::Same);
  return conv;
}

PoolSettings V1ConvolutionLayer::pool_settings() const {
  PoolSettings pool;
  // pool_type defaults to 0. A type that is neither Max nor Average makes compute_pool_params pass
  // the convolution size through unchanged.
  pool.type = static_cast<PoolType>(param_or("pool_type", 0));
  pool.window_x = param_or("pooling_width", 0);
  // The window height defaults to the width. A pooling_width of -1 with the Average type selects
  // global pooling in compute_pool_params.
  pool.window_y = param_or("pooling_height", pool.window_x);
  const int stride_x = param_or("pooling_stride_x", -1);
  const int stride_y = param_or("pooling_stride_y", -1);
  // A negative stride, including the -1 used for a missing key, makes the stride equal to the
  // window, so windows do not overlap. For example, window 3 with no stride keys gives stride 3.
  // An explicit 0 is kept here and later treated as 1 by effective_stride.
  pool.stride_x = stride_x < 0 ? pool.window_x : stride_x;
  pool.stride_y = stride_y < 0 ? pool.window_y : stride_y;
  return pool;
}

uint8_t V1ConvolutionLayer::default_output_bits() const {
  // With an activation, the width comes from act_bits, which get requires to be present. Without
  // one, the output is 32 bits wide.
  return has_activation() ? static_cast<uint8_t>(params()->get("act_bits")) : 32;
}

InputConvolutional::InputConvolutional(LayerParams const& params, std::string name)
    : V1ConvolutionLayer(params, std::move(name), ComponentKind::HRC) {}

uint32_t InputConvolutional::output_channels(Shape const&) const { return positive_param("filters"); }

// Kernel width times kernel height times input channels times filters. Example: a 3x3 kernel over
// 3 channels with 16 filters gives 432.
uint64_t InputConvolutional::weight_elements(Shape const& input) const {
  return non_negative(*params(), "kernel_width") * non_negative(*params(), "kernel_height") * input[2] *
         non_negative(*params(), "filters");
}

// Weights are int8 whatever weights_bits says, in the order [height, width, channels, filters],
// and are followed by the per-filter threshold variables.
std::vector<DefaultVariable> InputConvolutional::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t filters = positive_param("filters");
  std::vector<DefaultVariable> vars;
  vars.push_back(variable("weights", TensorType::int8,
                       Shape{positive_param("kernel_height"), positive_param("kernel_width"), first(inputs)[2], filters}));
  layer_vars::append_thresholds(&vars, filters);
  return vars;
}

Convolutional::Convolutional(LayerParams const& params, std::string name)
    : V1ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {
  // Registers "weights" as column-major, the same layout its default variable declares.
  variables_impl().set_colmajor_names({"weights"});
}

uint32_t Convolutional::output_channels(Shape const&) const { return positive_param("filters"); }

uint64_t Convolutional::weight_elements(Shape const& input) const {
  return non_negative(*params(), "kernel_width") * non_negative(*params(), "kernel_height") * input[2] *
         non_negative(*params(), "filters");
}

std::vector<DefaultVariable> Convolutional::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t filters = positive_param("filters");
  std::vector<DefaultVariable> vars;
  // The order here is [filters, channels, height, width], with filters outermost, unlike
  // InputConvolutional's [height, width, channels, filters]. weights_bits picks the element type
  // and defaults to 8.
  vars.push_back(variable("weights", weights_tensor_type(param_or("weights_bits", 8)),
                       Shape{filters, first(inputs)[2], positive_param("kernel_height"), positive_param("kernel_width")},
                       0, Dense::Layout::ColMajor));
  layer_vars::append_thresholds(&vars, filters);
  return vars;
}

SeparableConvolutional::SeparableConvolutional(LayerParams const& params, std::string name)
    : V1ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {
  variables_impl().set_colmajor_names({"weights", "weights_pw"});
}

uint32_t SeparableConvolutional::output_channels(Shape const&) const { return positive_param("filters"); }

// Example: a 3x3 kernel over 32 channels with 64 filters gives 288 + 2048 = 2336.
uint64_t SeparableConvolutional::weight_elements(Shape const& input) const {
  // The depthwise kernels, then the pointwise mix of every channel into every filter.
  return non_negative(*params(), "kernel_width") * non_negative(*params(), "kernel_height") * input[2] +
         uint64_t(input[2]) * non_negative(*params(), "filters");
}

// Both tensors share one element type: the depthwise tensor [1, channels, kh, kw] and the
// pointwise tensor [filters, channels, 1, 1]. Thresholds are sized by filters, because the
// pointwise stage sets the output channels.
std::vector<DefaultVariable> SeparableConvolutional::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t filters = positive_param("filters");
  const uint32_t channels = first(inputs)[2];
  const TensorType type = weights_tensor_type(param_or("weights_bits", 8));
  std::vector<DefaultVariable> vars;
  vars.push_back(variable("weights", type, Shape{1, channels, positive_param("kernel_height"), positive_param("kernel_width")},
                       0, Dense::Layout::ColMajor));
  vars.push_back(variable("weights_pw", type, Shape{filters, channels, 1, 1}, 0, Dense::Layout::ColMajor));
  layer_vars::append_thresholds(&vars, filters);
  return vars;
}

// ---------------------------------------------------------------------------------
// Second generation

ConvSettings V2ConvolutionLayer::conv_settings() const {
  ConvSettings conv;
  // Second-generation layers use one square kernel_size (required) and one stride for both axes.
  conv.kernel_x = conv.kernel_y = params()->get("kernel_size");
  conv.stride_x = conv.stride_y = param_or("kernel_stride", 1);
  conv.same = param_or("padding", 0) == static_cast<int>(Padding::Same);
  // A true flag makes compute_conv_params use transposed_axis, and makes compute_macs count input
  // positions.
  conv.transposed = transposed();
  return conv;
}

PoolSettings V2ConvolutionLayer::pool_settings() const {
  PoolSettings pool;
  pool.type = static_cast<PoolType>(param_or("pool_type", 0));
  // The window is square. The stride key's name comes from pool_stride_key(), and the stride
  // defaults to the window size.
  pool.window_x = pool.window_y = param_or("pool_size", 0);
  pool.stride_x = pool.stride_y = param_or(pool_stride_key(), pool.window_x);
  return pool;
}

namespace {

// [k, k, channels, filters]
Shape v2_kernel_shape(uint32_t k, uint32_t channels, uint32_t filters) { return Shape{k, k, channels, filters}; }

// The kernel side is clamped at zero and squared in 64 bits; for example, 5 gives 25.
uint64_t square(LayerParams const& params) {
  const uint64_t k = non_negative(params, "kernel_size");
  return k * k;
}

}  // namespace

Conv2D::Conv2D(LayerParams const& params, std::string name)
    : V2ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {}

uint32_t Conv2D::output_channels(Shape const&) const { return positive_param("filters"); }

uint64_t Conv2D::weight_elements(Shape const& input) const {
  // For example, k=3 with 8 input channels and 16 filters gives 9*8*16 = 1152.
  return square(*params()) * input[2] * non_negative(*params(), "filters");
}

std::vector<DefaultVariable> Conv2D::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  const uint32_t filters = positive_param("filters");
  // The standard variable set is built by v2_np_variables from the kernel [k, k, channels,
  // filters], the channel and filter counts, and the activation parameter, which defaults to 0.
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     v2_kernel_shape(positive_param("kernel_size"), channels, filters), channels,
                                     filters, param_or("activation", 0));
}

InputConv2D::InputConv2D(LayerParams const& params, std::string name)
    : V2ConvolutionLayer(params, std::move(name), ComponentKind::HRC) {}

uint32_t InputConv2D::output_channels(Shape const&) const { return positive_param("filters"); }

uint64_t InputConv2D::weight_elements(Shape const& input) const {
  return square(*params()) * input[2] * non_negative(*params(), "filters");
}

// Builds its own list rather than calling v2_np_variables. It adds a uint8 padding_value for each
// input channel, then the per-filter variables with the flag set to true, where Dense1D passes
// false.
std::vector<DefaultVariable> InputConv2D::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  const uint32_t filters = positive_param("filters");
  std::vector<DefaultVariable> vars;
  vars.push_back(variable("weights", weights_tensor_type(param_or("weights_bits", 8)),
                       v2_kernel_shape(positive_param("kernel_size"), channels, filters)));
  vars.push_back(variable("padding_value", TensorType::uint8, Shape{channels}));
  layer_vars::append_per_filter(&vars, filters, param_or("activation", 0), true);
  return vars;
}

DepthwiseConv2D::DepthwiseConv2D(LayerParams const& params, std::string name)
    : V2ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {}

// One kernel per channel, so the channel count passes through unchanged.
uint32_t DepthwiseConv2D::output_channels(Shape const& input) const { return input[2]; }

// There is no filter factor: k*k weights per channel, for example 3*3*32 = 288.
uint64_t DepthwiseConv2D::weight_elements(Shape const& input) const { return square(*params()) * input[2]; }

std::vector<DefaultVariable> DepthwiseConv2D::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  // The kernel shape [k, k, 1, channels] gives each kernel a single input channel, and channels is
  // passed as both the input count and the output count.
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     v2_kernel_shape(positive_param("kernel_size"), 1, channels), channels, channels,
                                     param_or("activation", 0));
}

Conv2DTranspose::Conv2DTranspose(LayerParams const& params, std::string name)
    : V2ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {}

uint32_t Conv2DTranspose::output_channels(Shape const&) const { return positive_param("filters"); }

uint64_t Conv2DTranspose::weight_elements(Shape const& input) const {
  // Counted like Conv2D; only the positions compute_macs multiplies by differ, when the conv
  // settings are transposed.
  return square(*params()) * input[2] * non_negative(*params(), "filters");
}

std::vector<DefaultVariable> Conv2DTranspose::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  const uint32_t filters = positive_param("filters");
  // Same variable layout as Conv2D.
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     v2_kernel_shape(positive_param("kernel_size"), channels, filters), channels,
                                     filters, param_or("activation", 0));
}

DepthwiseConv2DTranspose::DepthwiseConv2DTranspose(LayerParams const& params, std::string name)
    : V2ConvolutionLayer(params, std::move(name), ComponentKind::CNP) {}

uint32_t DepthwiseConv2DTranspose::output_channels(Shape const& input) const { return input[2]; }

// Counted like DepthwiseConv2D: k*k weights per channel.
uint64_t DepthwiseConv2DTranspose::weight_elements(Shape const& input) const { return square(*params()) * input[2]; }

std::vector<DefaultVariable> DepthwiseConv2DTranspose::default_variables(std::vector<Shape> const& inputs) const {
  const uint32_t channels = first(inputs)[2];
  // Same variable layout as DepthwiseConv2D.
  return layer_vars::v2_np_variables(weights_tensor_type(param_or("weights_bits", 8)),
                                     v2_kernel_shape(positive_param("kernel_size"), 1, channels), channels, channels,
                                     param_or("activation", 0));
}

}  // namespace velmo
