// The convolution and pooling kernels of the software forward.
//
// Kernels and pooling windows visit only their taps that land inside their input, so a
// layer costs what its output needs whatever the size of its windows: a window larger
// than its input costs what the smallest window covering the input costs.

#include "host_kernels.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <velmo/layers.h>

#include "host_check.h"
#include "saturating.h"

namespace velmo::host_forward {

namespace {

// The taps [first, end) of a window of `size` that land inside [0, extent) when its tap 0
// lands on `start`; empty for a size below 1. Window starts are an index (below 2^32)
// times a stride (below 2^31) less a lead (below 2^32), so they and these differences
// stay inside int64 whatever the strides and paddings.
struct Taps {
  int64_t first = 0;
  int64_t end = 0;
};

Taps taps_inside(int64_t start, int64_t size, int64_t extent) {
  Taps taps;
  taps.first = std::min(std::max<int64_t>(-start, 0), std::max<int64_t>(size, 0));
  taps.end = std::max(std::min(size, extent - start), taps.first);
  return taps;
}

// The taps that at least one of `count` windows, `stride` apart from -lead, reads
// inside [0, extent): the first window reads the last ones, the last window the first.
Taps taps_read(uint32_t count, int64_t stride, int64_t lead, int64_t extent, int64_t size) {
  if (count == 0) return {};
  Taps taps = taps_inside(int64_t(count - 1) * stride - lead, size, extent);
  taps.end = std::max(taps_inside(-lead, size, extent).end, taps.first);
  return taps;
}

}  // namespace

// Accumulators (out_w, out_h, filters) of the convolution over the layer's computed
// output and padding. A padded tap adds pad[c] * w; summed over a window that is
// sum_inside (v - pad[c]) * w + pad[c] * (sum of the whole kernel), so the padding taps
// are never visited and the kernel's sums are taken once.
Activations convolve(Layer const& layer, Activations const& in, ConvKernel const& k) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) not_implemented(layer);
  const ConvCalculatedParams& geometry = conv->conv_calculated_params();
  Activations acc;
  acc.w = geometry.out_width;
  acc.h = geometry.out_height;
  acc.c = k.filters;
  acc.values.assign(size_t(acc.w) * acc.h * acc.c, 0);
  const int64_t lead_x = geometry.padding.lead_x;
  const int64_t lead_y = geometry.padding.lead_y;
  const uint32_t kernel_channels = k.depthwise ? 1 : in.c;
  auto input_channel = [&](uint32_t f, uint32_t c) { return k.depthwise ? f : c; };

  // The block of taps some output position reads, copied out once as (f, y, x, c): the
  // channels of a tap are contiguous, as they are in the samples. Kernel elements are
  // stored in 32 bits at most, so the block holds int32 (half the bytes of int64 to
  // write and to read again), and every element is written once, not cleared first.
  const Taps cols = taps_read(acc.w, k.sx, lead_x, in.w, k.kx);
  const Taps rows = taps_read(acc.h, k.sy, lead_y, in.h, k.ky);
  const size_t ncols = size_t(cols.end - cols.first);
  const size_t nrows = size_t(rows.end - rows.first);
  const size_t block_size = size_t(k.filters) * kernel_channels * nrows * ncols;
  const std::unique_ptr<int32_t[]> block(new int32_t[block_size]);
  auto tap = [&](uint32_t f, uint32_t c, int64_t j, int64_t i) {
    return ((size_t(f) * nrows + size_t(j - rows.first)) * ncols + size_t(i - cols.first)) * kernel_channels + c;
  };
  // Copied in runs of channels across all filters: a kernel stored with its filters or
  // its channels contiguous is then read a few cache lines at a time either way. The
  // largest magnitude in the block is taken on the way, not in a pass of its own.
  constexpr uint32_t kChannelRun = 64;
  int64_t low = 0, high = 0;
  for (int64_t j = rows.first; j < rows.end; ++j)
    for (int64_t i = cols.first; i < cols.end; ++i)
      for (uint32_t run = 0; run < kernel_channels; run += kChannelRun)
        for (uint32_t f = 0; f < k.filters; ++f)
          for (uint32_t c = run; c < std::min(kernel_channels, run + kChannelRun); ++c) {
            const int64_t v = k.weights.at(f, c, j, i);
            block[tap(f, c, j, i)] = int32_t(v);
            low = std::min(low, v);
            high = std::max(high, v);
          }
  const sat::wide weight = std::max(sat::magnitude(low), sat::magnitude(high));
  std::vector<sat::wide> whole(size_t(k.filters) * kernel_channels, 0);
  for (uint32_t f = 0; f < k.filters; ++f) {
    for (uint32_t c = 0; c < kernel_channels; ++c) {
      if (k.pad[input_channel(f, c)] == 0) continue;
      sat::Accumulator sum;
      for (uint32_t j = 0; j < k.ky; ++j)
        for (uint32_t i = 0; i < k.kx; ++i) sum.add(k.weights.at(f, c, j, i));
      whole[size_t(f) * kernel_channels + c] = sum.exact();
    }
  }

  // Every sum the windows take, as `Sum` (exact either way).
  auto take_sums = [&](auto empty) {
    using Sum = decltype(empty);
    using Term = typename Sum::Term;
    for (uint32_t ox = 0; ox < acc.w; ++ox) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      for (uint32_t oy = 0; oy < acc.h; ++oy) {
        const int64_t y0 = int64_t(oy) * k.sy - lead_y;
        const Taps ty = taps_inside(y0, k.ky, in.h);
        for (uint32_t f = 0; f < k.filters; ++f) {
          Sum sum;
          for (uint32_t c = 0; c < kernel_channels; ++c) {
            const uint32_t channel = input_channel(f, c);
            const Term pad = k.pad[channel];
            for (int64_t j = ty.first; j < ty.end; ++j) {
              for (int64_t i = tx.first; i < tx.end; ++i) {
                sum.add_product(Term(in.at(uint32_t(x0 + i), uint32_t(y0 + j), channel)) - pad,
                                block[tap(f, c, j, i)]);
              }
            }
            sum.add_product(pad, Term(whole[size_t(f) * kernel_channels + c]));
          }
          acc.values[(size_t(ox) * acc.h + oy) * acc.c + f] = sum.value();
        }
      }
    }
  };

  // The same sums in int64, for a kernel over every input channel, with the channels
  // innermost: there the differences from the padding and the block are both
  // contiguous. The order of the terms differs from take_sums; within int64 each sum is
  // exact in any order, so the values are the same.
  auto take_channel_sums = [&] {
    const size_t channels = in.c;
    std::vector<int64_t> differences(in.values.size());
    for (size_t p = 0; p < differences.size(); ++p) differences[p] = in.values[p] - k.pad[p % channels];
    // Each filter's padding term, the sum over the channels of pad * (kernel sum).
    std::vector<int64_t> padding(k.filters, 0);
    for (uint32_t f = 0; f < k.filters; ++f)
      for (size_t c = 0; c < channels; ++c) padding[f] += k.pad[c] * int64_t(whole[f * channels + c]);

    auto output = [&](uint32_t ox, uint32_t oy, uint32_t f) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const int64_t y0 = int64_t(oy) * k.sy - lead_y;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      const Taps ty = taps_inside(y0, k.ky, in.h);
      int64_t sum = 0;
      for (int64_t j = ty.first; j < ty.end; ++j) {
        for (int64_t i = tx.first; i < tx.end; ++i) {
          const int64_t* d = &differences[(size_t(x0 + i) * in.h + size_t(y0 + j)) * channels];
          const int32_t* w = &block[tap(f, 0, j, i)];
          for (size_t c = 0; c < channels; ++c) sum += d[c] * w[c];
        }
      }
      acc.values[(size_t(ox) * acc.h + oy) * acc.c + f] = sum + padding[f];
    };
    // Whichever of the kernel and the input is the larger is read once: the other is
    // read again for each filter, or for each output position, from the cache.
    if (block_size > differences.size()) {
      for (uint32_t f = 0; f < k.filters; ++f)
        for (uint32_t ox = 0; ox < acc.w; ++ox)
          for (uint32_t oy = 0; oy < acc.h; ++oy) output(ox, oy, f);
    } else {
      for (uint32_t ox = 0; ox < acc.w; ++ox)
        for (uint32_t oy = 0; oy < acc.h; ++oy)
          for (uint32_t f = 0; f < k.filters; ++f) output(ox, oy, f);
    }
  };

  // The largest magnitude a difference, a product or a partial sum can reach. Within
  // int64 the sums are taken in int64 arithmetic, else in 128 bits (inputs shifted far
  // left, say); the values are the same.
  auto largest_magnitude = [](std::vector<int64_t> const& values) {
    if (values.empty()) return sat::wide(0);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return std::max(sat::magnitude(*low), sat::magnitude(*high));
  };
  const sat::wide input = largest_magnitude(in.values);
  const sat::wide pad = largest_magnitude(k.pad);
  sat::wide kernel_sum = 0;
  for (sat::wide v : whole) kernel_sum = std::max(kernel_sum, sat::magnitude(v));
  const sat::wide difference = input + pad;
  const sat::wide taps = sat::wide(kernel_channels) * sat::wide(nrows) * sat::wide(ncols);
  const sat::wide products = sat::mul(sat::mul(difference, weight), taps);
  const sat::wide padding = sat::mul(sat::mul(pad, kernel_sum), kernel_channels);
  const sat::wide reach = std::max(difference, sat::add(products, padding));
  if (reach <= sat::kInt64Max && !k.depthwise) {
    take_channel_sums();
  } else if (reach <= sat::kInt64Max) {
    take_sums(sat::BoundedSum{});
  } else {
    take_sums(sat::Accumulator{});
  }
  return acc;
}

// Pools the accumulators as the layer's computed pooling says, with the window and
// stride its parameters give.
Activations pool(Layer const& layer, Activations const& conv) {
  auto const* pooling = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (pooling == nullptr) not_implemented(layer);
  const PoolSettings window = pooling->pooling();
  if (window.type != PoolType::Max && window.type != PoolType::Average) return conv;
  const PoolingCalculatedParams& p = pooling->pool_calculated_params();
  Activations out;
  out.c = conv.c;
  if (p.global) {
    out.w = out.h = 1;
    out.values.resize(conv.c);
    const int64_t positions = int64_t(conv.w) * conv.h;
    for (uint32_t c = 0; c < conv.c; ++c) {
      sat::Accumulator sum;
      for (uint32_t x = 0; x < conv.w; ++x)
        for (uint32_t y = 0; y < conv.h; ++y) sum.add(conv.at(x, y, c));
      out.values[c] = sat::floor_mean(sum.exact(), positions);
    }
    return out;
  }
  out.w = p.out_width;
  out.h = p.out_height;
  out.values.assign(size_t(out.w) * out.h * out.c, 0);
  const int64_t stride_x = std::max(window.stride_x, 1);
  const int64_t stride_y = std::max(window.stride_y, 1);
  for (uint32_t px = 0; px < out.w; ++px) {
    const int64_t x0 = int64_t(px) * stride_x - int64_t(p.padding.lead_x);
    const Taps tx = taps_inside(x0, window.window_x, conv.w);
    for (uint32_t py = 0; py < out.h; ++py) {
      const int64_t y0 = int64_t(py) * stride_y - int64_t(p.padding.lead_y);
      const Taps ty = taps_inside(y0, window.window_y, conv.h);
      const int64_t count = (tx.end - tx.first) * (ty.end - ty.first);
      for (uint32_t c = 0; c < out.c; ++c) {
        int64_t best = std::numeric_limits<int64_t>::min();
        sat::Accumulator sum;
        for (int64_t j = ty.first; j < ty.end; ++j) {
          for (int64_t i = tx.first; i < tx.end; ++i) {
            const int64_t v = conv.at(uint32_t(x0 + i), uint32_t(y0 + j), c);
            best = std::max(best, v);
            sum.add(v);
          }
        }
        int64_t value = 0;
        if (count > 0) value = window.type == PoolType::Max ? best : sat::floor_mean(sum.exact(), count);
        out.values[(size_t(px) * out.h + py) * out.c + c] = value;
      }
    }
  }
  return out;
}

}  // namespace velmo::host_forward
