// Software operations that slide a window over the first two axes of an input:
// convolutions (plain, input, transposed and depthwise) and max pooling.

#include <velmo/ops.h>

#include <algorithm>
#include <string>
#include <vector>

#include <velmo/tensor.h>

#include "ops_common.h"

namespace velmo::ops {

using detail::fail;
using detail::make_tensor;
using detail::RowMajor;
using detail::wide;

namespace {

// Outputs are allocated at once; an absurd size from inconsistent arguments is refused
// rather than attempted.
constexpr uint64_t kMaxOutputElements = uint64_t(1) << 28;

void check_output(const char* op, uint32_t out0, uint32_t out1, uint32_t depth) {
  // The product is formed in 64 bits, so three 32-bit extents cannot wrap before they are compared
  // against the limit of 2^28 elements.
  const uint64_t count = uint64_t(out0) * out1 * depth;
  if (count > kMaxOutputElements) {
    fail(op, "an output of " + std::to_string(out0) + " x " + std::to_string(out1) + " x " + std::to_string(depth) +
                 " elements is too large");
  }
}

void check_stride(const char* op, int64_t stride) {
  // Strides are widened to int64 here, so negative int8 and zero strides are both refused.
  if (stride < 1) fail(op, "strides must be at least 1, got " + std::to_string(stride));
}

// Every window of `kernel` elements, the last one starting at (out - 1) * stride - lead,
// must lie inside the padded extent [-lead, in + trail).
void check_window_fit(const char* op, int axis, uint32_t in, int32_t lead, int32_t trail, uint32_t out,
                      int64_t stride, int64_t kernel) {
  const std::string where = " along axis " + std::to_string(axis);
  if (lead < 0 || trail < 0) fail(op, "negative padding" + where);
  // For example, in = 5 with lead 1 and trail 1 gives a padded extent of 7. Then out = 3, stride 2
  // and kernel 3 need 2·2 + 3 = 7 and pass, while out = 4 needs 9 and fails.
  if ((int64_t(out) - 1) * stride + kernel > int64_t(in) + lead + trail) {
    fail(op, std::to_string(out) + " windows of " + std::to_string(kernel) + " with stride " +
                 std::to_string(stride) + " overrun the padded input of " + std::to_string(in) + where);
  }
}

struct Extent3 {
  uint32_t d0, d1, channels;
};

// Only three axes are read, so callers check for a 3-D input before calling this.
Extent3 extent3(Dense const& x) {
  const Shape s = x.dimensions();
  return {s[0], s[1], s[2]};
}

// Input position of a window element; outside [0, in) when it falls in the padding.
int64_t position(uint32_t out_index, int64_t stride, uint32_t k, int64_t lead) {
  // For example, out_index 2 with stride 2, k 0 and lead 1 gives input position 3.
  return int64_t(out_index) * stride + k - lead;
}

// Kernel extents and filter count of [k0, k1, channels, filters] weights, which must
// match the input's channel count.
struct Kernel {
  uint32_t k0, k1, filters;
};

Kernel kernel_of(const char* op, Dense const& weights, uint32_t channels) {
  const Shape ws = weights.dimensions();
  // The weights are [k0, k1, channels, filters], and only the channel axis is checked against the
  // input.
  if (ws[2] != channels) {
    fail(op, "weights of " + std::to_string(ws[2]) + " channels for an input of " + std::to_string(channels));
  }
  return {ws[0], ws[1], ws[3]};
}

}  // namespace

DensePtr conv2d_v2(Dense const& x, int8_t stride0, int8_t stride1, int32_t pad0, int32_t pad1, uint32_t out0,
                   uint32_t out1, Dense const& weights, int32_t bits) {
  const char* op = "conv2d_v2";
  detail::check_signed_bits(op, bits);
  detail::expect_ndims(op, "the input", x, 3);
  detail::expect_ndims(op, "the weights", weights, 4);
  check_stride(op, stride0);
  check_stride(op, stride1);
  const RowMajor in(x), w(weights);
  const Extent3 e = extent3(*in);
  // There is no window-fit check here. Taps that fall outside the input are skipped, which acts as
  // zero padding, so out0 and out1 are limited only by check_output.
  const auto [k0, k1, filters] = kernel_of(op, *w, e.channels);
  check_output(op, out0, out1, filters);
  const int32_t* xv = in->data<int32_t>();
  const int8_t* wv = w->data<int8_t>();
  DensePtr out = make_tensor(TensorType::int32, {out0, out1, filters});
  int32_t* result = out->data<int32_t>();
  // One accumulator per filter is reused for every output position and is cleared before each one.
  std::vector<wide> sums(filters);
  for (uint32_t ox = 0; ox < out0; ++ox) {
    for (uint32_t oy = 0; oy < out1; ++oy) {
      std::fill(sums.begin(), sums.end(), 0);
      for (uint32_t i = 0; i < k0; ++i) {
        const int64_t u = position(ox, stride0, i, pad0);
        if (u < 0 || u >= int64_t(e.d0)) continue;
        for (uint32_t j = 0; j < k1; ++j) {
          const int64_t v = position(oy, stride1, j, pad1);
          if (v < 0 || v >= int64_t(e.d1)) continue;
          for (uint32_t ch = 0; ch < e.channels; ++ch) {
            const wide value = xv[(size_t(u) * e.d1 + size_t(v)) * e.channels + ch];
            // The weights are laid out [k0][k1][channels][filters], so all filters of one tap and
            // channel sit contiguously and the innermost loop walks them in order.
            const int8_t* row = wv + ((size_t(i) * k1 + j) * e.channels + ch) * filters;
            for (uint32_t f = 0; f < filters; ++f) sums[f] += value * row[f];
          }
        }
      }
      int32_t* dst = result + (size_t(ox) * out1 + oy) * filters;
      for (uint32_t f = 0; f < filters; ++f) dst[f] = detail::saturate(sums[f], bits);
    }
  }
  return out;
}

DensePtr linearize_filters(Dense const& weights) {
  detail::expect_ndims("linearize_filters", "the weights", weights, 4);
  const RowMajor w(weights);
  const Shape s = w->dimensions();
  // Merging the first three axes turns [k0, k1, channels, filters] into [k0·k1·channels, filters].
  // Row (i·k1 + j)·channels + ch is exactly the row that input_conv2d reads for tap (i, j) and
  // channel ch.
  const uint64_t rows = uint64_t(s[0]) * s[1] * s[2];
  if (rows > UINT32_MAX) fail("linearize_filters", "too many filter rows");
  return Dense::copy(w->buffer().data(), w->size_bytes(), w->type(), Shape{uint32_t(rows), s[3]},
                     Dense::Layout::RowMajor);
}

// The input is read as unsigned bytes and the filters as the 2-D matrix linearize_filters
// produces. Note that the padding arguments for axis 1 come before those for axis 0.
DensePtr input_conv2d(Dense const& x, Dense const& pad_values, int8_t stride0, int8_t stride1, int32_t pad1_lead,
                      int32_t pad1_trail, int32_t pad0_lead, int32_t pad0_trail, uint32_t out0, uint32_t out1,
                      int32_t kernel0, int32_t kernel1, Dense const& filters) {
  const char* op = "input_conv2d";
  detail::expect_ndims(op, "the input", x, 3);
  detail::expect_ndims(op, "the filters", filters, 2);
  check_stride(op, stride0);
  check_stride(op, stride1);
  if (kernel0 < 1 || kernel1 < 1) {
    fail(op, "kernel sizes must be at least 1, got " + std::to_string(kernel0) + " x " + std::to_string(kernel1));
  }
  const RowMajor in(x), l(filters);
  const Extent3 e = extent3(*in);
  const uint32_t count = l->dimensions()[1];
  if (uint64_t(l->dimensions()[0]) != uint64_t(kernel0) * uint64_t(kernel1) * e.channels) {
    fail(op, "filters of " + std::to_string(l->dimensions()[0]) + " rows for a " + std::to_string(kernel0) + " x " +
                 std::to_string(kernel1) + " kernel over " + std::to_string(e.channels) + " channels");
  }
  // These checks refuse negative padding and any window that runs past the padded input, so out0
  // and out1 must agree with the padding and the strides.
  check_window_fit(op, 0, e.d0, pad0_lead, pad0_trail, out0, stride0, kernel0);
  check_window_fit(op, 1, e.d1, pad1_lead, pad1_trail, out1, stride1, kernel1);
  check_output(op, out0, out1, count);
  const std::vector<int64_t> padding = detail::per_channel<uint8_t>(op, "padding values", pad_values, e.channels);
  const uint8_t* xv = in->data<uint8_t>();
  const int8_t* lv = l->data<int8_t>();
  DensePtr out = make_tensor(TensorType::int32, {out0, out1, count});
  int32_t* result = out->data<int32_t>();
  std::vector<wide> sums(count);
  for (uint32_t ox = 0; ox < out0; ++ox) {
    for (uint32_t oy = 0; oy < out1; ++oy) {
      std::fill(sums.begin(), sums.end(), 0);
      for (int32_t i = 0; i < kernel0; ++i) {
        const int64_t u = position(ox, stride0, uint32_t(i), pad0_lead);
        const bool u_inside = u >= 0 && u < int64_t(e.d0);
        for (int32_t j = 0; j < kernel1; ++j) {
          const int64_t v = position(oy, stride1, uint32_t(j), pad1_lead);
          const bool inside = u_inside && v >= 0 && v < int64_t(e.d1);
          for (uint32_t ch = 0; ch < e.channels; ++ch) {
            // A tap in the padding contributes the channel's padding value instead of being
            // skipped. This is what separates this operation from conv2d_v2.
            const wide value = inside ? wide(xv[(size_t(u) * e.d1 + size_t(v)) * e.channels + ch]) : padding[ch];
            const int8_t* row = lv + ((size_t(i) * size_t(kernel1) + size_t(j)) * e.channels + ch) * count;
            for (uint32_t f = 0; f < count; ++f) sums[f] += value * row[f];
          }
        }
      }
      int32_t* dst = result + (size_t(ox) * out1 + oy) * count;
      // Unlike conv2d_v2, there is no `bits` argument, so the sums always saturate to the full 32
      // bits.
      for (uint32_t f = 0; f < count; ++f) dst[f] = detail::saturate(sums[f], 32);
    }
  }
  return out;
}

// The input is scattered rather than gathered: input row ix with tap i adds into output row
// ix·stride + i − pad0. For example, stride 2, pad 1, ix 1 and tap 0 land on output row 1. One
// stride serves both axes.
DensePtr conv2d_transpose(Dense const& x, Dense const& weights, uint8_t stride, int32_t pad0, int32_t pad1,
                          uint32_t out0, uint32_t out1) {
  const char* op = "conv2d_transpose";
  detail::expect_ndims(op, "the input", x, 3);
  detail::expect_ndims(op, "the weights", weights, 4);
  check_stride(op, stride);
  const RowMajor in(x), w(weights);
  const Extent3 e = extent3(*in);
  const auto [k0, k1, filters] = kernel_of(op, *w, e.channels);
  check_output(op, out0, out1, filters);
  const int32_t* xv = in->data<int32_t>();
  const int8_t* wv = w->data<int8_t>();
  // Contributions to one output overlap from several inputs, so the whole output is accumulated in
  // `wide` before anything is saturated.
  std::vector<wide> sums(size_t(out0) * out1 * filters, 0);
  for (uint32_t ix = 0; ix < e.d0; ++ix) {
    for (uint32_t i = 0; i < k0; ++i) {
      const int64_t u = position(ix, stride, i, pad0);
      // Outputs that fall outside out0 by out1 are dropped instead of refused.
      if (u < 0 || u >= int64_t(out0)) continue;
      for (uint32_t iy = 0; iy < e.d1; ++iy) {
        for (uint32_t j = 0; j < k1; ++j) {
          const int64_t v = position(iy, stride, j, pad1);
          if (v < 0 || v >= int64_t(out1)) continue;
          wide* dst = sums.data() + (size_t(u) * out1 + size_t(v)) * filters;
          for (uint32_t ch = 0; ch < e.channels; ++ch) {
            const wide value = xv[(size_t(ix) * e.d1 + iy) * e.channels + ch];
            const int8_t* row = wv + ((size_t(i) * k1 + j) * e.channels + ch) * filters;
            for (uint32_t f = 0; f < filters; ++f) dst[f] += value * row[f];
          }
        }
      }
    }
  }
  DensePtr out = make_tensor(TensorType::int32, {out0, out1, filters});
  int32_t* result = out->data<int32_t>();
  for (size_t n = 0; n < sums.size(); ++n) result[n] = detail::saturate(sums[n], 32);
  return out;
}

DensePtr depthwise_conv2d(Dense const& x, int8_t stride0, int8_t stride1, int32_t pad0, int32_t pad1, uint32_t out0,
                          uint32_t out1, Dense const& weights) {
  const char* op = "depthwise_conv2d";
  detail::expect_ndims(op, "the input", x, 3);
  detail::expect_ndims(op, "the weights", weights, 4);
  check_stride(op, stride0);
  check_stride(op, stride1);
  const RowMajor in(x), w(weights);
  const Extent3 e = extent3(*in);
  const Shape ws = w->dimensions();
  const uint32_t k0 = ws[0], k1 = ws[1];
  // Each channel has its own k0 by k1 filter, so the weights must be [k0, k1, 1, channels] with
  // the channel count on the last axis.
  if (ws[2] != 1 || ws[3] != e.channels) {
    fail(op, "weights of shape " + ws.to_string() + " for an input of " + std::to_string(e.channels) +
                 " channels (expected (k0, k1, 1, " + std::to_string(e.channels) + "))");
  }
  check_output(op, out0, out1, e.channels);
  const int32_t* xv = in->data<int32_t>();
  const int8_t* wv = w->data<int8_t>();
  DensePtr out = make_tensor(TensorType::int32, {out0, out1, e.channels});
  int32_t* result = out->data<int32_t>();
  std::vector<wide> sums(e.channels);
  for (uint32_t ox = 0; ox < out0; ++ox) {
    for (uint32_t oy = 0; oy < out1; ++oy) {
      std::fill(sums.begin(), sums.end(), 0);
      for (uint32_t i = 0; i < k0; ++i) {
        const int64_t u = position(ox, stride0, i, pad0);
        if (u < 0 || u >= int64_t(e.d0)) continue;
        for (uint32_t j = 0; j < k1; ++j) {
          const int64_t v = position(oy, stride1, j, pad1);
          if (v < 0 || v >= int64_t(e.d1)) continue;
          const int32_t* src = xv + (size_t(u) * e.d1 + size_t(v)) * e.channels;
          // The weight index leaves out the size-1 third axis, so channel ch of tap (i, j) is at
          // (i·k1 + j)·channels + ch.
          const int8_t* row = wv + (size_t(i) * k1 + j) * e.channels;
          for (uint32_t ch = 0; ch < e.channels; ++ch) sums[ch] += wide(src[ch]) * row[ch];
        }
      }
      int32_t* dst = result + (size_t(ox) * out1 + oy) * e.channels;
      for (uint32_t ch = 0; ch < e.channels; ++ch) dst[ch] = detail::saturate(sums[ch], 32);
    }
  }
  return out;
}

DensePtr max_pooling(std::shared_ptr<const Dense> x, int8_t window0, int8_t window1, bool pad_as_zero, uint32_t out0,
                     uint32_t out1, int8_t stride0, int8_t stride1, int32_t pad1_lead, int32_t pad1_trail,
                     int32_t pad0_lead, int32_t pad0_trail, int32_t bits) {
  const char* op = "max_pooling";
  if (!x) fail(op, "no input");
  detail::check_signed_bits(op, bits);
  detail::expect_ndims(op, "the input", *x, 3);
  if (window0 < 1 || window1 < 1) {
    fail(op, "windows must be at least 1, got " + std::to_string(window0) + " x " + std::to_string(window1));
  }
  check_stride(op, stride0);
  check_stride(op, stride1);
  const RowMajor in(*x);
  const Extent3 e = extent3(*in);
  // check_window_fit allows windows that lie entirely in the padding, so empty windows are caught
  // below instead.
  check_window_fit(op, 0, e.d0, pad0_lead, pad0_trail, out0, stride0, window0);
  check_window_fit(op, 1, e.d1, pad1_lead, pad1_trail, out1, stride1, window1);
  check_output(op, out0, out1, e.channels);
  const int32_t* xv = in->data<int32_t>();
  DensePtr out = make_tensor(TensorType::int32, {out0, out1, e.channels});
  int32_t* result = out->data<int32_t>();
  std::vector<int64_t> best(e.channels);
  for (uint32_t ox = 0; ox < out0; ++ox) {
    for (uint32_t oy = 0; oy < out1; ++oy) {
      bool any = false;
      for (int32_t i = 0; i < window0; ++i) {
        const int64_t u = position(ox, stride0, uint32_t(i), pad0_lead);
        const bool u_inside = u >= 0 && u < int64_t(e.d0);
        for (int32_t j = 0; j < window1; ++j) {
          const int64_t v = position(oy, stride1, uint32_t(j), pad1_lead);
          const bool inside = u_inside && v >= 0 && v < int64_t(e.d1);
          // With pad_as_zero, a padding tap takes part as the value 0. Otherwise it is skipped and
          // cannot win the maximum.
          if (!inside && !pad_as_zero) continue;
          for (uint32_t ch = 0; ch < e.channels; ++ch) {
            const int64_t value = inside ? xv[(size_t(u) * e.d1 + size_t(v)) * e.channels + ch] : 0;
            // The first tap that takes part initialises best for every channel, so no sentinel
            // minimum value is needed.
            best[ch] = any ? std::max(best[ch], value) : value;
          }
          any = true;
        }
      }
      // For example, with lead 2 and a window of 2 at ox = 0, both taps fall at −2 and −1. Unless
      // padding counts as zero, such a window has nothing to pool.
      if (!any) {
        fail(op, "the window at (" + std::to_string(ox) + ", " + std::to_string(oy) + ") holds no input element");
      }
      int32_t* dst = result + (size_t(ox) * out1 + oy) * e.channels;
      // The maximum is saturated to the signed range of `bits`, so an input wider than that range
      // is clipped.
      for (uint32_t ch = 0; ch < e.channels; ++ch) dst[ch] = detail::saturate(best[ch], bits);
    }
  }
  return out;
}

}  // namespace velmo::ops
