// The convolution and pooling kernels of the software forward.
//
// Kernels and pooling windows visit only their taps that land inside their input, so a
// layer costs what its output needs whatever the size of its windows: a window larger
// than its input costs what the smallest window covering the input costs.

#include "host_kernels.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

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

  // The block of taps some output position reads, copied out once as (f, x, y, c), a
  // depthwise one as (x, y, f): what the inner loops walk is contiguous there as it is
  // in the samples, (x, y, c) in that order, the taps of one column of a window with
  // their channels, or the channels of one tap.
  const Taps cols = taps_read(acc.w, k.sx, lead_x, in.w, k.kx);
  const Taps rows = taps_read(acc.h, k.sy, lead_y, in.h, k.ky);
  const size_t ncols = size_t(cols.end - cols.first);
  const size_t nrows = size_t(rows.end - rows.first);
  const size_t filter_size = size_t(kernel_channels) * nrows * ncols;
  const size_t block_size = size_t(k.filters) * filter_size;
  auto tap = [&](uint32_t f, uint32_t c, int64_t j, int64_t i) {
    const size_t at = size_t(i - cols.first) * nrows + size_t(j - rows.first);
    return k.depthwise ? at * k.filters + f : size_t(f) * filter_size + at * kernel_channels + c;
  };
  // Copied in runs of channels across all filters: a kernel stored with its filters or
  // its channels contiguous is then read a few cache lines at a time either way. Every
  // element is written once (the block is not cleared first), and the largest magnitude
  // is taken on the way. False (the copy cut short) when a weight does not fit the block's type.
  constexpr uint32_t kChannelRun = 64;
  int64_t low = 0, high = 0;
  auto copy_block = [&](auto* block) {
    using Weight = std::remove_pointer_t<decltype(block)>;
    bool fits = true;
    k.weights.with_elements([&](auto const* weights, size_t filter, size_t channel, size_t y, size_t x) {
      for (int64_t j = rows.first; j < rows.end && fits; ++j)
        for (int64_t i = cols.first; i < cols.end && fits; ++i)
          for (uint32_t run = 0; run < kernel_channels && fits; run += kChannelRun) {
            const uint32_t run_end = std::min(kernel_channels, run + kChannelRun);
            for (uint32_t f = 0; f < k.filters && fits; ++f) {
              auto const* from = weights + f * filter + size_t(j) * y + size_t(i) * x;
              Weight* to = &block[tap(f, 0, j, i)];
              for (uint32_t c = run; c < run_end; ++c) {
                const int64_t v = from[c * channel];
                fits = fits && v >= std::numeric_limits<Weight>::min() && v <= std::numeric_limits<Weight>::max();
                to[c] = Weight(v);
                low = std::min(low, v);
                high = std::max(high, v);
              }
            }
          }
    });
    return fits;
  };
  // Weights are stored in 32 bits at most, most often in 8: the block holds int16 when
  // every weight fits, which the inner loops multiply 16 x 16 bits at a time, else int64.
  std::unique_ptr<int16_t[]> narrow_block(new int16_t[block_size]);
  std::unique_ptr<int64_t[]> wide_block;
  if (!copy_block(narrow_block.get())) {
    narrow_block.reset();
    wide_block.reset(new int64_t[block_size]);
    low = high = 0;
    copy_block(wide_block.get());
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

  // Calls visit(ox, oy, x0, y0, tx, ty) at every output position, with the position of
  // its window's tap 0 and the window's taps inside the input.
  auto for_each_window = [&](auto&& visit) {
    for (uint32_t ox = 0; ox < acc.w; ++ox) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      for (uint32_t oy = 0; oy < acc.h; ++oy) {
        const int64_t y0 = int64_t(oy) * k.sy - lead_y;
        visit(ox, oy, x0, y0, tx, taps_inside(y0, k.ky, in.h));
      }
    }
  };

  // Every sum the windows take, as `Sum` (exact either way).
  auto take_sums = [&](auto const* block, auto empty) {
    using Sum = decltype(empty);
    using Term = typename Sum::Term;
    for_each_window([&](uint32_t ox, uint32_t oy, int64_t x0, int64_t y0, Taps tx, Taps ty) {
      for (uint32_t f = 0; f < k.filters; ++f) {
        Sum sum;
        for (uint32_t c = 0; c < kernel_channels; ++c) {
          const uint32_t channel = input_channel(f, c);
          const Term pad = k.pad[channel];
          for (int64_t j = ty.first; j < ty.end; ++j) {
            for (int64_t i = tx.first; i < tx.end; ++i) {
              sum.add_product(Term(in.at(uint32_t(x0 + i), uint32_t(y0 + j), channel)) - pad,
                              Term(block[tap(f, c, j, i)]));
            }
          }
          sum.add_product(pad, Term(whole[size_t(f) * kernel_channels + c]));
        }
        acc.values[(size_t(ox) * acc.h + oy) * acc.c + f] = sum.value();
      }
    });
  };

  // The same sums with the channels innermost, the differences from the padding as
  // `Difference` and each window's sum of products as `Sum` (which the caller has bounded
  // to hold them), the padding's terms added in int64. The order of the terms differs
  // from take_sums; within those bounds each sum is exact in any order, so the values
  // are the same.
  auto take_channel_sums = [&](auto const* block, auto difference_type, auto sum_type) {
    using Difference = decltype(difference_type);
    using Sum = decltype(sum_type);
    const size_t channels = in.c;
    std::vector<Difference> differences(in.values.size());
    for (size_t p = 0; p < differences.size(); p += channels)
      for (size_t c = 0; c < channels; ++c) differences[p + c] = Difference(in.values[p + c] - k.pad[c]);
    // Each filter's padding term, the sum over its channels of pad * (kernel sum).
    std::vector<int64_t> padding(k.filters, 0);
    for (uint32_t f = 0; f < k.filters; ++f)
      for (uint32_t c = 0; c < kernel_channels; ++c)
        padding[f] += k.pad[input_channel(f, c)] * int64_t(whole[size_t(f) * kernel_channels + c]);
    if (k.depthwise) {
      // Tap by tap, every channel's product at once.
      std::vector<Sum> sum_of(channels);
      Sum* const sums = sum_of.data();
      for_each_window([&](uint32_t ox, uint32_t oy, int64_t x0, int64_t y0, Taps tx, Taps ty) {
        std::fill(sums, sums + channels, Sum(0));
        for (int64_t i = tx.first; i < tx.end; ++i) {
          for (int64_t j = ty.first; j < ty.end; ++j) {
            const Difference* d = &differences[(size_t(x0 + i) * in.h + size_t(y0 + j)) * channels];
            auto const* w = &block[tap(0, 0, j, i)];
            for (size_t c = 0; c < channels; ++c) sums[c] += Sum(d[c]) * Sum(w[c]);
          }
        }
        int64_t* out = &acc.values[(size_t(ox) * acc.h + oy) * acc.c];
        for (size_t c = 0; c < channels; ++c) out[c] = int64_t(sums[c]) + padding[c];
      });
      return;
    }
    // Over a few channels the runs of a window's columns are short: the window's
    // differences are copied into one run as long as a filter's block instead, zeros
    // where its taps fall outside the input (they add nothing).
    constexpr uint32_t kFewChannels = 4;
    const bool patches = channels <= kFewChannels;
    std::vector<Difference> patch(patches ? filter_size : 0);
    // Filters [first, end) at one output position: a column of the window reads its
    // taps' channels as one run, contiguous in the samples and in the block (or the
    // window reads its patch).
    auto outputs = [&](auto few, uint32_t ox, uint32_t oy, uint32_t first, uint32_t end) {
      constexpr bool kPatch = decltype(few)::value;
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const int64_t y0 = int64_t(oy) * k.sy - lead_y;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      const Taps ty = taps_inside(y0, k.ky, in.h);
      const size_t length = size_t(ty.end - ty.first) * channels;
      auto column = [&](int64_t i) {
        return &differences[(size_t(x0 + i) * in.h + size_t(y0 + ty.first)) * channels];
      };
      if constexpr (kPatch) {
        std::fill(patch.begin(), patch.end(), Difference(0));
        for (int64_t i = tx.first; i < tx.end; ++i) std::copy(column(i), column(i) + length, &patch[tap(0, 0, ty.first, i)]);
      }
      const Taps runs = kPatch ? Taps{0, 1} : tx;
      const size_t run = kPatch ? filter_size : length;
      auto differences_of = [&](int64_t i) { return kPatch ? patch.data() : column(i); };
      auto weights_of = [&](uint32_t f, int64_t i) {
        return &block[kPatch ? size_t(f) * filter_size : tap(f, 0, ty.first, i)];
      };
      int64_t* out = &acc.values[(size_t(ox) * acc.h + oy) * acc.c];
      uint32_t f = first;
      // Four filters at a time read each difference once for all four.
      for (; f + 4 <= end; f += 4) {
        Sum s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int64_t i = runs.first; i < runs.end; ++i) {
          const Difference* d = differences_of(i);
          auto const* w0 = weights_of(f, i);
          auto const* w1 = w0 + filter_size;
          auto const* w2 = w1 + filter_size;
          auto const* w3 = w2 + filter_size;
          for (size_t c = 0; c < run; ++c) {
            s0 += Sum(d[c]) * Sum(w0[c]);
            s1 += Sum(d[c]) * Sum(w1[c]);
            s2 += Sum(d[c]) * Sum(w2[c]);
            s3 += Sum(d[c]) * Sum(w3[c]);
          }
        }
        out[f] = int64_t(s0) + padding[f];
        out[f + 1] = int64_t(s1) + padding[f + 1];
        out[f + 2] = int64_t(s2) + padding[f + 2];
        out[f + 3] = int64_t(s3) + padding[f + 3];
      }
      for (; f < end; ++f) {
        Sum sum = 0;
        for (int64_t i = runs.first; i < runs.end; ++i) {
          const Difference* d = differences_of(i);
          auto const* w = weights_of(f, i);
          for (size_t c = 0; c < run; ++c) sum += Sum(d[c]) * Sum(w[c]);
        }
        out[f] = int64_t(sum) + padding[f];
      }
    };
    // Whichever of the kernel and the input is the larger is read once: the other is
    // read again for each filter, or for each output position, from the cache (a
    // window's patch is made once for all filters).
    const std::true_type patched;
    const std::false_type direct;
    if (patches) {
      for (uint32_t ox = 0; ox < acc.w; ++ox)
        for (uint32_t oy = 0; oy < acc.h; ++oy) outputs(patched, ox, oy, 0, k.filters);
    } else if (block_size > differences.size()) {
      for (uint32_t f = 0; f < k.filters; ++f)
        for (uint32_t ox = 0; ox < acc.w; ++ox)
          for (uint32_t oy = 0; oy < acc.h; ++oy) outputs(direct, ox, oy, f, f + 1);
    } else {
      for (uint32_t ox = 0; ox < acc.w; ++ox)
        for (uint32_t oy = 0; oy < acc.h; ++oy) outputs(direct, ox, oy, 0, k.filters);
    }
  };

  // The largest magnitude a difference, a product or a partial sum can reach. Within
  // int32, differences and weights within int16 are multiplied and summed 16 x 16 bits at
  // a time; within int64 the sums are taken in int64 arithmetic, else in 128 bits
  // (inputs shifted far left, say). The values are the same.
  auto largest_magnitude = [](std::vector<int64_t> const& values) {
    if (values.empty()) return sat::wide(0);
    const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
    return std::max(sat::magnitude(*smallest), sat::magnitude(*largest));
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
  constexpr sat::wide kInt16Max = std::numeric_limits<int16_t>::max();
  if (reach > sat::kInt64Max) {
    if (narrow_block) {
      take_sums(narrow_block.get(), sat::Accumulator{});
    } else {
      take_sums(wide_block.get(), sat::Accumulator{});
    }
  } else if (narrow_block && difference <= kInt16Max && products <= sat::wide(kInt32Max)) {
    take_channel_sums(narrow_block.get(), int16_t(0), int32_t(0));
  } else {
    if (narrow_block) {
      wide_block.reset(new int64_t[block_size]);
      std::copy(narrow_block.get(), narrow_block.get() + block_size, wide_block.get());
      narrow_block.reset();
    }
    take_channel_sums(wide_block.get(), int64_t(0), int64_t(0));
  }
  return acc;
}

// Pools the accumulators as the layer's computed pooling says, with the window and
// stride its parameters give.
Activations pool(Layer const& layer, Activations conv) {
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
