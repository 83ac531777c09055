// The sums of a dense layer, in the narrowest arithmetic that holds them.

#include "host_dense_sums.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "host_integers.h"
#include "host_memory.h"

namespace velmo::host_forward {

namespace {

constexpr sat::wide kInt16Max = std::numeric_limits<int16_t>::max();

// Sum is int32_t or int64_t, within which the caller has bounded every product and
// partial sum, or an Accumulator; X the inputs' type, W the weights' storage type. Each
// unit's sum takes its terms in the order of the inputs whichever loop is inside; the
// inner one walks the weights' storage in its order, so that it runs over consecutive
// elements and the compiler can take several at a time.
template <class Sum>
constexpr bool kPlain = !std::is_same_v<Sum, sat::Accumulator>;

template <class Sum>
int64_t value_of(Sum const& sum) {
  if constexpr (kPlain<Sum>) {
    return sum;
  } else {
    return sum.value();
  }
}

// The sums over one block of inputs, rows first + j for j < n of the weights, x[j] the
// block's inputs, added to the sums of the blocks before. Lanes: units along each row of
// `stored` elements, rows whose kLanes elements lie in the storage taking kLanes lanes
// four rows at a time, the others their units one by one; `sums` holds kLanes lanes.
template <class Sum, class X, class W>
void lanes_block(X const* x, size_t first, size_t n, W const* weight, DenseWeights const& w, size_t stored, Sum* sums) {
  // The layout in locals: the compiler need not read it again after each store to a sum.
  const size_t input_stride = w.input_stride;
  const uint32_t units = w.units;
  Sum s[kLanes];
  std::copy(sums, sums + kLanes, s);
  const size_t whole = stored < kLanes ? 0 : std::min<size_t>(w.inputs, (stored - kLanes) / input_stride + 1);
  const size_t whole_here = std::min(n, whole > first ? whole - first : 0);
  weight += first * input_stride;
  size_t i = 0;
  for (; i + 4 <= whole_here; i += 4) {
    W const* r0 = weight + i * input_stride;
    W const* r1 = r0 + input_stride;
    W const* r2 = r1 + input_stride;
    W const* r3 = r2 + input_stride;
    const Sum x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
    for (uint32_t u = 0; u < kLanes; ++u) s[u] += x0 * Sum(r0[u]) + x1 * Sum(r1[u]) + x2 * Sum(r2[u]) + x3 * Sum(r3[u]);
  }
  for (; i < whole_here; ++i) {
    W const* row = weight + i * input_stride;
    for (uint32_t u = 0; u < kLanes; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
  }
  for (; i < n; ++i) {
    W const* row = weight + i * input_stride;
    for (uint32_t u = 0; u < units; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
  }
  std::copy(s, s + kLanes, sums);
}

// The same for every unit, `sums` holding one sum a unit.
template <class Sum, class X, class W>
void units_block(X const* x, size_t first, size_t n, W const* weight, DenseWeights const& w, Sum* s) {
  // The layout in locals, as above.
  const size_t input_stride = w.input_stride, unit_stride = w.unit_stride;
  const uint32_t units = w.units;
  weight += first * input_stride;
  if (unit_stride < input_stride) {
    for (size_t i = 0; i < n; ++i) {
      W const* row = weight + i * input_stride;
      if constexpr (kPlain<Sum>) {
        if (unit_stride == 1 && i + 4 <= n) {
          // Four rows at a time: a few units make a short inner loop.
          W const* r1 = row + input_stride;
          W const* r2 = r1 + input_stride;
          W const* r3 = r2 + input_stride;
          const Sum x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
          for (uint32_t u = 0; u < units; ++u) {
            s[u] += x0 * Sum(row[u]) + x1 * Sum(r1[u]) + x2 * Sum(r2[u]) + x3 * Sum(r3[u]);
          }
          i += 3;
          continue;
        }
        if (unit_stride == 1) {
          for (uint32_t u = 0; u < units; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
          continue;
        }
        for (uint32_t u = 0; u < units; ++u) s[u] += Sum(x[i]) * Sum(row[size_t(u) * unit_stride]);
      } else {
        for (uint32_t u = 0; u < units; ++u) s[u].add_product(x[i], row[size_t(u) * unit_stride]);
      }
    }
    return;
  }
  for (uint32_t u = 0; u < units; ++u) {
    W const* column = weight + size_t(u) * unit_stride;
    Sum sum = s[u];
    if constexpr (kPlain<Sum>) {
      if (input_stride == 1) {
        for (size_t i = 0; i < n; ++i) sum += Sum(x[i]) * Sum(column[i]);
      } else {
        for (size_t i = 0; i < n; ++i) sum += Sum(x[i]) * Sum(column[i * input_stride]);
      }
    } else {
      for (size_t i = 0; i < n; ++i) sum.add_product(x[i], column[i * input_stride]);
    }
    s[u] = sum;
  }
}

// `count` of a sample's inputs from its input `first` on.
struct Block {
  size_t first = 0, count = 0;
};

// Calls f(block) for the blocks of `size` inputs (the last one shorter) of `inputs`.
template <class F>
void each_block(size_t inputs, size_t size, F&& f) {
  for (size_t b = 0; b < inputs; b += size) f(Block{b, std::min(size, inputs - b)});
}

// The inputs of block b of the sample at storage element `first` of `input`, each shifted
// left by its shift, as X, which holds them. Shifts up to 31 of values of at most 32 bits
// stay within int64 and are taken as products; larger ones saturate.
template <class X>
void read_block(Dense const& input, size_t first, Block b, InputShifts const& shifts, X* out) {
  IntegerReader(input).with_elements(first + b.first + b.count, [&](auto const* stored) {
    auto const* x = stored + first + b.first;
    if (!shifts.tensor) {
      for (size_t j = 0; j < b.count; ++j) out[j] = X(x[j]);
      return;
    }
    IntegerReader(*shifts.tensor).with_elements(b.first + b.count, [&](auto const* all_shifts) {
      auto const* shift = all_shifts + b.first;
      if (shifts.largest <= 31) {
        for (size_t j = 0; j < b.count; ++j) out[j] = X(int64_t(x[j]) * (int64_t(1) << (shift[j] > 0 ? shift[j] : 0)));
        return;
      }
      for (size_t j = 0; j < b.count; ++j) out[j] = X(sat::shift_left(x[j], shift[j]));
    });
  });
}

// The largest |x[i]| of the sample, shifts included: in the inputs' own type without
// shifts, else block_size inputs at a time through `block`.
sat::wide largest_input(Dense const& input, size_t first, uint32_t inputs, InputShifts const& shifts,
                        std::vector<int64_t>& block, size_t block_size) {
  sat::wide largest = 0;
  if (!shifts.tensor) {
    IntegerReader(input).with_elements(first + inputs, [&](auto const* stored) {
      auto const* x = stored + first;
      std::remove_const_t<std::remove_pointer_t<decltype(stored)>> low = 0, high = 0;
      for (size_t i = 0; i < inputs; ++i) {
        low = x[i] < low ? x[i] : low;
        high = x[i] > high ? x[i] : high;
      }
      largest = std::max(sat::magnitude(low), sat::wide(high));
    });
    return largest;
  }
  each_block(inputs, block_size, [&](Block b) {
    read_block(input, first, b, shifts, block.data());
    for (size_t j = 0; j < b.count; ++j) largest = std::max(largest, sat::magnitude(block[j]));
  });
  return largest;
}

// `count` zeroed sums of type Sum: `out` itself for int64 sums, else a buffer of `scratch`.
template <class Sum>
Sum* zeroed_sums(DenseScratch& scratch, int64_t* out, size_t count) {
  Sum* sums = nullptr;
  if constexpr (std::is_same_v<Sum, int64_t>) {
    sums = out;
  } else if constexpr (std::is_same_v<Sum, int32_t>) {
    if (scratch.int32_sums.size() < count) scratch.int32_sums = host_memory::values_of<int32_t>(count);
    sums = scratch.int32_sums.data();
  } else {
    if (scratch.wide_sums.size() < count) {
      scratch.wide_sums = host_memory::requested(uint64_t(count) * sizeof(Sum), [&] { return std::vector<Sum>(count); });
    }
    sums = scratch.wide_sums.data();
  }
  std::fill(sums, sums + count, Sum{});
  return sums;
}

// Every unit's sum in Sum, the inputs read a block at a time into `block`.
template <class Sum, class X, class W>
void sums_by_blocks(Dense const& input, size_t first, InputShifts const& shifts, W const* weight, DenseWeights const& w,
                    std::vector<X>& block, size_t block_size, DenseScratch& scratch, int64_t* out) {
  const size_t stored = w.tensor->size();
  auto each_read_block = [&](auto&& add) {
    each_block(w.inputs, block_size, [&](Block b) {
      read_block(input, first, b, shifts, block.data());
      add(b);
    });
  };
  if constexpr (std::is_same_v<Sum, int32_t>) {
    if (w.unit_stride == 1 && w.units <= kLanes && w.input_stride >= w.units) {
      Sum lanes[kLanes] = {};
      each_read_block([&](Block b) { lanes_block(block.data(), b.first, b.count, weight, w, stored, lanes); });
      for (uint32_t u = 0; u < w.units; ++u) out[u] = lanes[u];
      return;
    }
  }
  Sum* const sums = zeroed_sums<Sum>(scratch, out, w.units);
  each_read_block([&](Block b) { units_block(block.data(), b.first, b.count, weight, w, sums); });
  if constexpr (!std::is_same_v<Sum, int64_t>) {
    for (uint32_t u = 0; u < w.units; ++u) out[u] = value_of(sums[u]);
  }
}

// The block buffer of `size` elements in `held`, allocated when it holds fewer.
template <class X>
std::vector<X>& block_of(std::vector<X>& held, size_t size) {
  if (held.size() < size) held = host_memory::values_of<X>(size);
  return held;
}

}  // namespace

DenseWeights dense_weights(std::shared_ptr<const Dense> tensor, size_t input_stride, size_t unit_stride,
                           uint32_t inputs, uint32_t units) {
  DenseWeights w;
  w.tensor = std::move(tensor);
  w.input_stride = input_stride;
  w.unit_stride = unit_stride;
  w.inputs = inputs;
  w.units = units;
  Dense const& weights = *w.tensor;
  IntegerReader(weights).with_elements(weights.size(), [&](auto const* stored) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(stored)>>;
    if constexpr (sizeof(T) == 1) {
      // One byte holds at most 255 in magnitude: no pass over weights that can be larger
      // than the caches.
      w.magnitude = std::is_signed_v<T> ? 128 : 255;
      return;
    }
    // In the storage type, which the compiler takes several elements at a time.
    T low = 0, high = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      low = stored[i] < low ? stored[i] : low;
      high = stored[i] > high ? stored[i] : high;
    }
    w.magnitude = std::max(sat::magnitude(low), sat::wide(high));
  });
  return w;
}

SumWidth sum_width(sat::wide largest_input, sat::wide largest_weight, uint32_t terms) {
  const sat::wide reach = sat::mul(sat::mul(largest_input, largest_weight), terms);
  if (largest_input <= kInt16Max && reach <= kInt32Max) return SumWidth::Narrow;
  if (reach <= sat::kInt64Max) return SumWidth::Int64;
  return SumWidth::Wide;
}

void dense_sums(Dense const& input, size_t first, InputShifts const& shifts, DenseWeights const& w, int64_t* sums,
                DenseScratch* scratch) {
  if (w.units == 0 || w.inputs == 0) {
    std::fill(sums, sums + w.units, 0);
    return;
  }
  DenseScratch own;
  DenseScratch& held = scratch != nullptr ? *scratch : own;
  // A block buffer as large as a small layer's input.
  const size_t block_size = std::min<size_t>(w.inputs, kDenseBlock);
  if (shifts.tensor) block_of(held.wide_block, block_size);
  const sat::wide largest = largest_input(input, first, w.inputs, shifts, held.wide_block, block_size);
  const size_t end = size_t(w.inputs - 1) * w.input_stride + size_t(w.units - 1) * w.unit_stride + 1;
  IntegerReader(*w.tensor).with_elements(end, [&](auto const* weight) {
    const SumWidth width = sum_width(largest, w.magnitude, w.inputs);
    if (width == SumWidth::Narrow) {
      sums_by_blocks<int32_t>(input, first, shifts, weight, w, block_of(held.narrow_block, block_size), block_size,
                              held, sums);
      return;
    }
    std::vector<int64_t>& block = block_of(held.wide_block, block_size);
    if (width == SumWidth::Int64) {
      sums_by_blocks<int64_t>(input, first, shifts, weight, w, block, block_size, held, sums);
    } else {
      sums_by_blocks<sat::Accumulator>(input, first, shifts, weight, w, block, block_size, held, sums);
    }
  });
}

}  // namespace velmo::host_forward
