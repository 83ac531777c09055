// The convolution and pooling kernels of the software forward.
//
// Kernels and pooling windows visit only their taps that land inside their input, so a
// layer costs what its output needs whatever the size of its windows: a window larger
// than its input costs what the smallest window covering the input costs.

#include "host_kernels.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <velmo/layers.h>

#include "host_check.h"
#include "host_memory.h"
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
void convolve(Layer const& layer, ConvInput const& in, ConvKernel const& k, ColumnSink const& sink) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) not_implemented(layer);
  const ConvCalculatedParams& geometry = conv->conv_calculated_params();
  const uint32_t out_w = geometry.out_width;
  const uint32_t out_h = geometry.out_height;
  const int64_t lead_x = geometry.padding.lead_x;
  const int64_t lead_y = geometry.padding.lead_y;
  const uint32_t kernel_channels = k.depthwise ? 1 : in.c;
  auto input_channel = [&](uint32_t f, uint32_t c) { return k.depthwise ? f : c; };

  // The block of taps some output position reads, copied out once as (f, x, y, c), a
  // depthwise one as (x, y, f): what the inner loops walk is contiguous there as it is
  // in the samples, (x, y, c) in that order, the taps of one column of a window with
  // their channels, or the channels of one tap.
  const Taps cols = taps_read(out_w, k.sx, lead_x, in.w, k.kx);
  const Taps rows = taps_read(out_h, k.sy, lead_y, in.h, k.ky);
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
  // element is written once (the block is not cleared first), and the extremes are taken:
  // on the way when the stored type holds values the block's type does not (false, the
  // copy cut short after the run of the weight, when one does not fit), else after the
  // copy in one pass over the block.
  constexpr uint32_t kChannelRun = 64;
  int64_t low = 0, high = 0;
  auto copy_block = [&](auto* block) {
    using Weight = std::remove_pointer_t<decltype(block)>;
    bool fits = true;
    k.weights.with_elements([&](auto const* weights, size_t filter, size_t channel, size_t y, size_t x) {
      using Stored = std::remove_const_t<std::remove_pointer_t<decltype(weights)>>;
      constexpr bool kHeld = std::numeric_limits<Stored>::min() >= std::numeric_limits<Weight>::min() &&
                             std::numeric_limits<Stored>::max() <= std::numeric_limits<Weight>::max();
      for (int64_t j = rows.first; j < rows.end && fits; ++j)
        for (int64_t i = cols.first; i < cols.end && fits; ++i)
          for (uint32_t run = 0; run < kernel_channels && fits; run += kChannelRun) {
            const uint32_t run_end = std::min(kernel_channels, run + kChannelRun);
            for (uint32_t f = 0; f < k.filters && fits; ++f) {
              auto const* from = weights + f * filter + size_t(j) * y + size_t(i) * x;
              Weight* to = &block[tap(f, 0, j, i)];
              if constexpr (kHeld) {
                for (uint32_t c = run; c < run_end; ++c) to[c] = Weight(from[c * channel]);
                continue;
              }
              // The run's extremes in locals of the loop, which the compiler keeps in registers.
              int64_t run_low = low, run_high = high;
              for (uint32_t c = run; c < run_end; ++c) {
                const int64_t v = from[c * channel];
                to[c] = Weight(v);
                run_low = std::min(run_low, v);
                run_high = std::max(run_high, v);
              }
              low = run_low;
              high = run_high;
              fits = low >= std::numeric_limits<Weight>::min() && high <= std::numeric_limits<Weight>::max();
            }
          }
      if constexpr (kHeld) {
        Weight block_low = 0, block_high = 0;
        for (size_t e = 0; e < block_size; ++e) {
          block_low = std::min(block_low, block[e]);
          block_high = std::max(block_high, block[e]);
        }
        low = block_low;
        high = block_high;
      }
    });
    return fits;
  };
  // Weights are stored in 32 bits at most, most often in 8: the block holds int16 when
  // every weight fits, which the inner loops multiply 16 x 16 bits at a time, else int64.
  auto new_block = [&](auto element) {
    using Element = decltype(element);
    return host_memory::requested(uint64_t(block_size) * sizeof(Element), [&] { return new Element[block_size]; });
  };
  std::unique_ptr<int16_t[]> narrow_block(new_block(int16_t(0)));
  std::unique_ptr<int64_t[]> wide_block;
  if (!copy_block(narrow_block.get())) {
    narrow_block.reset();
    wide_block.reset(new_block(int64_t(0)));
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

  // The input values as the sums take them: shifted when any channel's shift is not 0.
  const size_t channels = in.c;
  const size_t column_values = size_t(in.h) * channels;
  const IntegerReader reader(*in.values);
  const bool shifted =
      in.shift != nullptr && std::any_of(in.shift->begin(), in.shift->end(), [](int64_t s) { return s != 0; });
  // Values are stored in 32 bits at most: shifted by 31 or less they stay within 2^62, a
  // product by 2^shift (a count of 0 or below leaves them as they are).
  constexpr int64_t kExactShift = 31;
  const bool exact_shifts =
      shifted && std::all_of(in.shift->begin(), in.shift->end(), [](int64_t s) { return s <= kExactShift; });
  std::vector<int64_t> scale(exact_shifts ? channels : 0);
  for (size_t c = 0; c < scale.size(); ++c) scale[c] = int64_t(1) << std::max<int64_t>((*in.shift)[c], 0);
  // Calls put(position, channel, value) for every input value of the columns [first,
  // end), a position being the index of its first channel.
  auto read_columns = [&](size_t first, size_t end, auto&& put) {
    reader.with_elements(end * column_values, [&](auto const* values) {
      for (size_t p = first * column_values; p < end * column_values; p += channels) {
        if (exact_shifts) {
          for (size_t c = 0; c < channels; ++c) put(p, c, int64_t(values[p + c]) * scale[c]);
        } else if (shifted) {
          for (size_t c = 0; c < channels; ++c) put(p, c, sat::shift_left(values[p + c], (*in.shift)[c]));
        } else {
          for (size_t c = 0; c < channels; ++c) put(p, c, int64_t(values[p + c]));
        }
      }
    });
  };

  // The input's extremes: of each channel when the channels shift apart (a left shift
  // keeps the order of values).
  int64_t smallest = 0, largest = 0;
  const size_t input_values = size_t(in.w) * column_values;
  reader.with_elements(input_values, [&](auto const* values) {
    using Value = std::remove_const_t<std::remove_pointer_t<decltype(values)>>;
    const size_t apart = shifted ? channels : 1;
    std::vector<Value> low_of(apart, 0), high_of(apart, 0);
    if (apart == 1) {
      Value low = 0, high = 0;
      for (size_t p = 0; p < input_values; ++p) {
        low = std::min(low, values[p]);
        high = std::max(high, values[p]);
      }
      low_of[0] = low;
      high_of[0] = high;
    } else {
      for (size_t p = 0; p < input_values; p += channels) {
        for (size_t c = 0; c < channels; ++c) {
          low_of[c] = std::min(low_of[c], values[p + c]);
          high_of[c] = std::max(high_of[c], values[p + c]);
        }
      }
    }
    for (size_t c = 0; c < apart; ++c) {
      const int64_t shift = shifted ? (*in.shift)[c] : 0;
      smallest = std::min(smallest, sat::shift_left(low_of[c], shift));
      largest = std::max(largest, sat::shift_left(high_of[c], shift));
    }
  });
  // The largest magnitude a difference, a product or a partial sum can reach. Within
  // int32, weights within int16 are multiplied and summed with differences within int16
  // 16 x 16 bits at a time, or with differences within int32 in int32 (inputs shifted
  // left, say); within int64 the sums are taken in int64 arithmetic, else in 128 bits
  // (inputs shifted far left). The values are the same.
  const sat::wide input = std::max(sat::magnitude(smallest), sat::magnitude(largest));
  sat::wide pad = 0;
  for (int64_t v : k.pad) pad = std::max(pad, sat::magnitude(v));
  sat::wide kernel_sum = 0;
  for (sat::wide v : whole) kernel_sum = std::max(kernel_sum, sat::magnitude(v));
  const sat::wide difference = input + pad;
  const sat::wide taps = sat::wide(kernel_channels) * sat::wide(nrows) * sat::wide(ncols);
  const sat::wide products = sat::mul(sat::mul(difference, weight), taps);
  const sat::wide padding_reach = sat::mul(sat::mul(pad, kernel_sum), kernel_channels);
  const sat::wide reach = std::max(difference, sat::add(products, padding_reach));
  constexpr sat::wide kInt16Max = std::numeric_limits<int16_t>::max();
  enum class Path { Wide, Narrow, Int32, Int64 };
  const bool int32_sums = narrow_block && products <= sat::wide(kInt32Max);
  const Path path = reach > sat::kInt64Max                      ? Path::Wide
                    : int32_sums && difference <= kInt16Max     ? Path::Narrow
                    : int32_sums && difference <= kInt32Max     ? Path::Int32
                                                                : Path::Int64;
  if (path == Path::Int64 && narrow_block) {
    wide_block.reset(new_block(int64_t(0)));
    std::copy(narrow_block.get(), narrow_block.get() + block_size, wide_block.get());
    narrow_block.reset();
  }
  // Each filter's padding term, the sum over its channels of pad * (kernel sum), within
  // int64 off the wide path.
  std::vector<int64_t> padding(k.filters, 0);
  if (path != Path::Wide) {
    for (uint32_t f = 0; f < k.filters; ++f)
      for (uint32_t c = 0; c < kernel_channels; ++c)
        padding[f] += k.pad[input_channel(f, c)] * int64_t(whole[size_t(f) * kernel_channels + c]);
  }

  // Output columns are taken a band at a time, as many as keep the input columns they
  // read and their sums within kBandValues values (one column at least).
  constexpr uint64_t kBandValues = uint64_t(1) << 16;
  const uint64_t out_column = uint64_t(out_h) * k.filters;
  auto input_span = [&](uint64_t n) { return ((n - 1) * k.sx + ncols) * column_values; };
  uint64_t band = 1;
  while (band < out_w && input_span(2 * band) <= kBandValues && 2 * band * out_column <= kBandValues) band *= 2;
  std::vector<int64_t> band_sums;

  // A band's input columns [xa, xb), each as `values` holds it: column_values apart.
  struct Columns {
    int64_t xa = 0;
    size_t at(int64_t x, int64_t y) const { return size_t(x - xa) * stride + size_t(y) * channels; }
    size_t stride = 0, channels = 0;
  };

  // Every sum the windows of columns [ox0, ox1) take, as `Sum` (exact either way), the
  // input values as they are.
  auto take_sums = [&](auto const* block, auto empty, int64_t const* values, Columns at, uint32_t ox0, uint32_t ox1) {
    using Sum = decltype(empty);
    using Term = typename Sum::Term;
    for (uint32_t ox = ox0; ox < ox1; ++ox) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      for (uint32_t oy = 0; oy < out_h; ++oy) {
        const int64_t y0 = int64_t(oy) * k.sy - lead_y;
        const Taps ty = taps_inside(y0, k.ky, in.h);
        for (uint32_t f = 0; f < k.filters; ++f) {
          Sum sum;
          for (uint32_t c = 0; c < kernel_channels; ++c) {
            const uint32_t channel = input_channel(f, c);
            const Term pad_value = k.pad[channel];
            for (int64_t j = ty.first; j < ty.end; ++j) {
              for (int64_t i = tx.first; i < tx.end; ++i) {
                sum.add_product(Term(values[at.at(x0 + i, y0 + j) + channel]) - pad_value,
                                Term(block[tap(f, c, j, i)]));
              }
            }
            sum.add_product(pad_value, Term(whole[size_t(f) * kernel_channels + c]));
          }
          band_sums[((size_t(ox) - ox0) * out_h + oy) * k.filters + f] = sum.value();
        }
      }
    }
  };

  // The depthwise sums of columns [ox0, ox1), every channel of a tap at once, over runs of
  // output rows: a tap adds its products to the sums of all the rows of a run that read
  // it inside the input. With stride 1 a run's rows and channels are one contiguous run
  // in the differences and in the sums, which the tap's weights, repeated (unless there
  // are too many taps), multiply; otherwise row by row.
  constexpr size_t kRowRun = 512;
  const size_t run_rows = std::max<size_t>(1, std::min<size_t>(out_h, kRowRun / std::max<size_t>(channels, 1)));
  const size_t kernel_taps = nrows * ncols;
  constexpr size_t kRepeatedWeights = size_t(1) << 18;
  const bool repeat =
      k.depthwise && channels > 1 && run_rows > 1 && k.sy == 1 && kernel_taps * run_rows * channels <= kRepeatedWeights;
  auto depthwise_sums = [&](auto const* block, auto const* differences, auto sum_type, Columns at, uint32_t ox0,
                            uint32_t ox1, auto const& repeated) {
    using Sum = decltype(sum_type);
    std::vector<Sum> sums(run_rows * channels);
    // The first output row whose tap j lands at or past input row `y`.
    auto first_row = [&](int64_t y, int64_t j) {
      const int64_t a = y + lead_y - j;
      return a <= 0 ? int64_t(0) : (a + k.sy - 1) / int64_t(k.sy);
    };
    for (uint32_t ox = ox0; ox < ox1; ++ox) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      int64_t* out = &band_sums[(size_t(ox) - ox0) * out_h * channels];
      for (size_t r0 = 0; r0 < out_h; r0 += run_rows) {
        const size_t r1 = std::min<size_t>(out_h, r0 + run_rows);
        std::fill(sums.begin(), sums.end(), Sum(0));
        for (int64_t i = tx.first; i < tx.end; ++i) {
          for (int64_t j = rows.first; j < rows.end; ++j) {
            const int64_t lo = std::max<int64_t>(int64_t(r0), first_row(0, j));
            const int64_t hi = std::min<int64_t>(int64_t(r1), first_row(in.h, j));
            if (lo >= hi) continue;
            auto const* w = &block[tap(0, 0, j, i)];
            Sum* s = &sums[size_t(lo - int64_t(r0)) * channels];
            if (k.sy == 1 && (channels == 1 || repeat)) {
              auto const* d = &differences[at.at(x0 + i, lo - lead_y + j)];
              const size_t n = size_t(hi - lo) * channels;
              if (channels == 1) {
                const Sum w0 = Sum(w[0]);
                for (size_t q = 0; q < n; ++q) s[q] += Sum(d[q]) * w0;
              } else {
                auto const* wr = &repeated[size_t(tap(0, 0, j, i) / channels) * run_rows * channels];
                for (size_t q = 0; q < n; ++q) s[q] += Sum(d[q]) * Sum(wr[q]);
              }
              continue;
            }
            for (int64_t oy = lo; oy < hi; ++oy, s += channels) {
              auto const* d = &differences[at.at(x0 + i, oy * k.sy - lead_y + j)];
              for (size_t c = 0; c < channels; ++c) s[c] += Sum(d[c]) * Sum(w[c]);
            }
          }
        }
        for (size_t r = r0; r < r1; ++r)
          for (size_t c = 0; c < channels; ++c)
            out[r * channels + c] = int64_t(sums[(r - r0) * channels + c]) + padding[c];
      }
    }
  };

  // The sums of a band's windows with the channels innermost, the differences from the
  // padding as `Difference` and each window's sum of products as `Sum` (which the bounds
  // above hold them to), the padding's terms added in int64. The order of the terms
  // differs from take_sums; within those bounds each sum is exact in any order, so the
  // values are the same.
  auto channel_sums = [&](auto const* block, auto const* differences, auto sum_type, Columns at, uint32_t ox0,
                          uint32_t ox1, auto& patch) {
    using Difference = std::remove_const_t<std::remove_pointer_t<decltype(differences)>>;
    using Sum = decltype(sum_type);
    // Over a few channels the runs of a window's columns are short: the window's
    // differences are copied into one run as long as a filter's block instead, zeros
    // where its taps fall outside the input (they add nothing).
    constexpr uint32_t kFewChannels = 4;
    const bool patches = channels <= kFewChannels;
    if (patches) patch.resize(filter_size);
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
      auto column = [&](int64_t i) { return &differences[at.at(x0 + i, y0 + ty.first)]; };
      if constexpr (kPatch) {
        std::fill(patch.begin(), patch.end(), Difference(0));
        for (int64_t i = tx.first; i < tx.end; ++i)
          std::copy(column(i), column(i) + length, &patch[tap(0, 0, ty.first, i)]);
      }
      const Taps runs = kPatch ? Taps{0, 1} : tx;
      const size_t run = kPatch ? filter_size : length;
      auto differences_of = [&](int64_t i) { return kPatch ? patch.data() : column(i); };
      auto weights_of = [&](uint32_t f, int64_t i) {
        return &block[kPatch ? size_t(f) * filter_size : tap(f, 0, ty.first, i)];
      };
      int64_t* out = &band_sums[((size_t(ox) - ox0) * out_h + oy) * k.filters];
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
    // A band's input stays in the cache. A kernel larger than a band is read once a band,
    // four filters at a time, the input again for each four from the cache; a smaller one
    // is read from the cache at each output position (a window's patch is made once for
    // all filters).
    const std::true_type patched;
    const std::false_type direct;
    if (patches) {
      for (uint32_t ox = ox0; ox < ox1; ++ox)
        for (uint32_t oy = 0; oy < out_h; ++oy) outputs(patched, ox, oy, 0, k.filters);
    } else if (block_size > kBandValues) {
      for (uint32_t f = 0; f < k.filters; f += 4) {
        const uint32_t end = std::min(k.filters, f + 4);
        for (uint32_t ox = ox0; ox < ox1; ++ox)
          for (uint32_t oy = 0; oy < out_h; ++oy) outputs(direct, ox, oy, f, end);
      }
    } else {
      for (uint32_t ox = ox0; ox < ox1; ++ox)
        for (uint32_t oy = 0; oy < out_h; ++oy) outputs(direct, ox, oy, 0, k.filters);
    }
  };

  // Band by band: its input columns as the path takes them, then its sums.
  auto bands = [&](auto const* block, auto difference_type, auto sum_type) {
    using Difference = decltype(difference_type);
    // The differences of the input columns [first, end) from the padding, in `Difference`
    // arithmetic, which the bounds above hold every value, shifted value, padding and
    // difference to (a shift's factor past it multiplies only zeros).
    std::vector<Difference> pad_of(channels), scale_of(channels, 1);
    for (size_t c = 0; c < channels; ++c) {
      pad_of[c] = Difference(k.pad[c]);
      if (exact_shifts) scale_of[c] = Difference(std::min<int64_t>(scale[c], std::numeric_limits<Difference>::max()));
    }
    auto read_differences = [&](size_t first, size_t end, Difference* to) {
      if (shifted && !exact_shifts) {
        const size_t origin = first * column_values;
        read_columns(first, end, [&](size_t p, size_t c, int64_t v) { to[p - origin + c] = Difference(v - k.pad[c]); });
        return;
      }
      reader.with_elements(end * column_values, [&](auto const* values) {
        auto const* from = values + first * column_values;
        const size_t count = (end - first) * column_values;
        if (channels == 1 && !exact_shifts) {
          for (size_t q = 0; q < count; ++q) to[q] = Difference(Difference(from[q]) - pad_of[0]);
          return;
        }
        for (size_t p = 0; p < count; p += channels) {
          if (exact_shifts) {
            for (size_t c = 0; c < channels; ++c)
              to[p + c] = Difference(Difference(from[p + c]) * scale_of[c] - pad_of[c]);
          } else {
            for (size_t c = 0; c < channels; ++c) to[p + c] = Difference(Difference(from[p + c]) - pad_of[c]);
          }
        }
      });
    };
    std::vector<Difference> differences;
    std::vector<Difference> patch;
    // A depthwise tap's weights repeated over a run of output rows, tap by tap.
    using Weight = std::remove_const_t<std::remove_pointer_t<decltype(block)>>;
    std::vector<Weight> repeated(repeat ? kernel_taps * run_rows * channels : 0);
    for (size_t t = 0; repeat && t < kernel_taps; ++t)
      for (size_t q = 0; q < run_rows * channels; ++q)
        repeated[t * run_rows * channels + q] = block[t * channels + q % channels];
    for (uint64_t ox0 = 0; ox0 < out_w; ox0 += band) {
      const uint32_t ox1 = uint32_t(std::min<uint64_t>(out_w, ox0 + band));
      const int64_t xa = std::clamp<int64_t>(int64_t(ox0) * k.sx - lead_x, 0, in.w);
      const int64_t xb = std::clamp<int64_t>(int64_t(ox1 - 1) * k.sx - lead_x + int64_t(k.kx), xa, in.w);
      const Columns at{xa, column_values, channels};
      band_sums.resize(size_t(ox1 - ox0) * out_column);
      differences.resize(size_t(xb - xa) * column_values);
      if constexpr (std::is_same_v<decltype(sum_type), sat::Accumulator>) {
        read_columns(size_t(xa), size_t(xb),
                     [&](size_t p, size_t c, int64_t v) { differences[p - size_t(xa) * column_values + c] = v; });
        take_sums(block, sat::Accumulator{}, differences.data(), at, uint32_t(ox0), ox1);
      } else {
        read_differences(size_t(xa), size_t(xb), differences.data());
        if (k.depthwise) {
          depthwise_sums(block, differences.data(), sum_type, at, uint32_t(ox0), ox1, repeated);
        } else {
          channel_sums(block, differences.data(), sum_type, at, uint32_t(ox0), ox1, patch);
        }
      }
      sink(uint32_t(ox0), band_sums);
    }
  };
  switch (path) {
    case Path::Wide:
      if (narrow_block) {
        bands(narrow_block.get(), int64_t(0), sat::Accumulator{});
      } else {
        bands(wide_block.get(), int64_t(0), sat::Accumulator{});
      }
      break;
    case Path::Narrow: bands(narrow_block.get(), int16_t(0), int32_t(0)); break;
    case Path::Int32: bands(narrow_block.get(), int32_t(0), int32_t(0)); break;
    case Path::Int64: bands(wide_block.get(), int64_t(0), int64_t(0)); break;
  }
}

Activations convolve(Layer const& layer, ConvInput const& in, ConvKernel const& k) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) not_implemented(layer);
  Activations acc;
  acc.w = conv->conv_calculated_params().out_width;
  acc.h = conv->conv_calculated_params().out_height;
  acc.c = k.filters;
  acc.values = host_memory::values_of<int64_t>(size_t(acc.w) * acc.h * acc.c);
  convolve(layer, in, k, [&](uint32_t first_column, std::vector<int64_t>& values) {
    std::copy(values.begin(), values.end(), acc.values.begin() + ptrdiff_t(size_t(first_column) * acc.h * acc.c));
  });
  return acc;
}

// Pools the accumulators as the layer's computed pooling says, with the window and
// stride its parameters give.
bool pools(Layer const& layer) {
  auto const* pooling = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (pooling == nullptr) not_implemented(layer);
  const PoolType type = pooling->pooling().type;
  return type == PoolType::Max || type == PoolType::Average;
}

Activations pool(Layer const& layer, Activations conv) {
  if (!pools(layer)) return conv;
  auto const& pooling = dynamic_cast<ConvolutionLayer const&>(layer);
  const PoolSettings window = pooling.pooling();
  const PoolingCalculatedParams& p = pooling.pool_calculated_params();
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
  out.values = host_memory::values_of<int64_t>(size_t(out.w) * out.h * out.c);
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
