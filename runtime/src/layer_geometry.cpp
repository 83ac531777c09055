// Convolution and pooling arithmetic (the usual deep-learning conventions).

#include <velmo/layers.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmo {

namespace {

// Strides below 1 become 1 and negative kernels become 0, so the divisions below never divide by
// zero.
int64_t effective_stride(int stride) { return stride < 1 ? 1 : stride; }
int64_t effective_kernel(int kernel) { return kernel < 0 ? 0 : kernel; }

// Saturates to the uint32 range: negatives become 0 and oversized values become the maximum.
uint32_t to_u32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The output is ceil(in / stride). The total padding is whatever lets the last window fit, and the
// smaller half goes first. Example: in 6, kernel 3, stride 2 gives out 3 and total 2*2+3-6 = 1, so
// lead is 0 and trail is 1.
AxisGeometry same_axis(uint32_t in, int kernel, int stride) {
  const int64_t s = effective_stride(stride);
  const int64_t k = effective_kernel(kernel);
  const int64_t out = (int64_t(in) + s - 1) / s;
  // An empty input gives an all-zero geometry.
  if (out == 0) return {};
  const int64_t total = std::max<int64_t>((out - 1) * s + k - int64_t(in), 0);
  const int64_t lead = total / 2;
  return {to_u32(out), to_u32(lead), to_u32(total - lead)};
}

// The output is floor((in - k) / s) + 1, with no padding. For example, in 7, k 3, s 2 gives 3. An
// input shorter than the kernel gives an all-zero, empty result.
AxisGeometry valid_axis(uint32_t in, int kernel, int stride) {
  const int64_t s = effective_stride(stride);
  const int64_t k = effective_kernel(kernel);
  if (int64_t(in) < k) return {};
  return {to_u32((int64_t(in) - k) / s + 1), 0, 0};
}

// The output is in * s, and anything above the uint32 range throws. When the kernel exceeds the
// stride, each side is padded by (k - s) / 2. Example: in 8, k 4, s 2 gives out 16 and pad 1 on
// each side.
AxisGeometry transposed_axis(uint32_t in, int kernel, int stride) {
  const int64_t s = effective_stride(stride);
  const int64_t k = effective_kernel(kernel);
  const int64_t out = int64_t(in) * s;
  if (out > int64_t(std::numeric_limits<uint32_t>::max()))
    throw std::invalid_argument("Transposed convolution output of " + std::to_string(out) + " is too large");
  const uint32_t pad = to_u32(std::max<int64_t>(k - s, 0) / 2);
  return {to_u32(out), pad, pad};
}

ConvCalculatedParams compute_conv_params(Shape const& input, ConvSettings const& conv) {
  // The transposed flag is checked first, so a transposed layer ignores its padding setting.
  auto axis = [&](uint32_t in, int kernel, int stride) {
    if (conv.transposed) return transposed_axis(in, kernel, stride);
    return conv.same ? same_axis(in, kernel, stride) : valid_axis(in, kernel, stride);
  };
  const AxisGeometry x = axis(input[0], conv.kernel_x, conv.stride_x);
  const AxisGeometry y = axis(input[1], conv.kernel_y, conv.stride_y);
  ConvCalculatedParams params;
  params.out_width = x.out;
  params.out_height = y.out;
  // Height padding comes first, then width, with the leading side before the trailing side in
  // each.
  params.padding = {y.lead, y.trail, x.lead, x.trail};
  return params;
}

PoolingCalculatedParams compute_pool_params(uint32_t conv_width, uint32_t conv_height, PoolSettings const& pool) {
  PoolingCalculatedParams params;
  params.stride_x = 1;
  params.stride_y = 1;
  // A window of -1 with the Average type means global pooling.
  if (pool.type == PoolType::Average && pool.window_x == -1) {
    // The average of no value is no value: over an empty convolution output the
    // global pooling is empty too, and the layer is refused as that output would be.
    const bool any = conv_width > 0 && conv_height > 0;
    params.out_width = any ? 1 : 0;
    params.out_height = any ? 1 : 0;
    params.global = true;
    return params;
  }
  // Any other type means no pooling: the size passes through and the strides stay 1.
  if (pool.type != PoolType::Max && pool.type != PoolType::Average) {
    params.out_width = conv_width;
    params.out_height = conv_height;
    return params;
  }
  // Pooling always uses Same rounding. For example, a 15x15 input with window 2 and stride 2 gives
  // 8x8, with one trailing padding row and one trailing padding column.
  const AxisGeometry x = same_axis(conv_width, pool.window_x, pool.stride_x);
  const AxisGeometry y = same_axis(conv_height, pool.window_y, pool.stride_y);
  // The record keeps the strides as signed bytes, as the hardware registers do.
  params.stride_x = static_cast<int8_t>(effective_stride(pool.stride_x));
  params.stride_y = static_cast<int8_t>(effective_stride(pool.stride_y));
  params.out_width = x.out;
  params.out_height = y.out;
  params.padding = {y.lead, y.trail, x.lead, x.trail};
  return params;
}

// Widths 4, 2 and 1 map to the narrow types; every other value, including 8 and any unexpected
// width, gives int8.
TensorType weights_tensor_type(int weights_bits) {
  switch (weights_bits) {
    case 4: return TensorType::int4;
    case 2: return TensorType::int2;
    case 1: return TensorType::bit;
    default: return TensorType::int8;
  }
}

}  // namespace velmo
