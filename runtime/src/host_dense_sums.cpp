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

// Units along each row of `stored` elements: rows whose kLanes elements lie in the
// storage take kLanes lanes four rows at a time, the others their units one by one.
template <class Sum, class X, class W>
void sums_in_lanes(X const* x, W const* weight, DenseWeights const& w, size_t stored, int64_t* out) {
  Sum s[kLanes] = {};
  const size_t whole = stored < kLanes ? 0 : std::min<size_t>(w.inputs, (stored - kLanes) / w.input_stride + 1);
  size_t i = 0;
  for (; i + 4 <= whole; i += 4) {
    W const* r0 = weight + i * w.input_stride;
    W const* r1 = r0 + w.input_stride;
    W const* r2 = r1 + w.input_stride;
    W const* r3 = r2 + w.input_stride;
    const Sum x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
    for (uint32_t u = 0; u < kLanes; ++u) s[u] += x0 * Sum(r0[u]) + x1 * Sum(r1[u]) + x2 * Sum(r2[u]) + x3 * Sum(r3[u]);
  }
  for (; i < whole; ++i) {
    W const* row = weight + i * w.input_stride;
    for (uint32_t u = 0; u < kLanes; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
  }
  for (; i < w.inputs; ++i) {
    W const* row = weight + i * w.input_stride;
    for (uint32_t u = 0; u < w.units; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
  }
  for (uint32_t u = 0; u < w.units; ++u) out[u] = s[u];
}

template <class Sum, class X, class W>
void take_sums(X const* x, W const* weight, DenseWeights const& w, size_t stored, int64_t* out) {
  if constexpr (std::is_same_v<Sum, int32_t>) {
    if (w.unit_stride == 1 && w.units <= kLanes && w.input_stride >= w.units) {
      sums_in_lanes<Sum>(x, weight, w, stored, out);
      return;
    }
  }
  if (w.unit_stride < w.input_stride) {
    std::vector<Sum> sums(w.units, Sum{});
    Sum* const s = sums.data();
    for (uint32_t i = 0; i < w.inputs; ++i) {
      W const* row = weight + size_t(i) * w.input_stride;
      if constexpr (kPlain<Sum>) {
        if (w.unit_stride == 1 && i + 4 <= w.inputs) {
          // Four rows at a time: a few units make a short inner loop.
          W const* r1 = row + w.input_stride;
          W const* r2 = r1 + w.input_stride;
          W const* r3 = r2 + w.input_stride;
          const Sum x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
          for (uint32_t u = 0; u < w.units; ++u) {
            s[u] += x0 * Sum(row[u]) + x1 * Sum(r1[u]) + x2 * Sum(r2[u]) + x3 * Sum(r3[u]);
          }
          i += 3;
          continue;
        }
        if (w.unit_stride == 1) {
          for (uint32_t u = 0; u < w.units; ++u) s[u] += Sum(x[i]) * Sum(row[u]);
          continue;
        }
        for (uint32_t u = 0; u < w.units; ++u) s[u] += Sum(x[i]) * Sum(row[size_t(u) * w.unit_stride]);
      } else {
        for (uint32_t u = 0; u < w.units; ++u) s[u].add_product(x[i], row[size_t(u) * w.unit_stride]);
      }
    }
    for (uint32_t u = 0; u < w.units; ++u) out[u] = value_of(s[u]);
    return;
  }
  for (uint32_t u = 0; u < w.units; ++u) {
    W const* column = weight + size_t(u) * w.unit_stride;
    Sum sum{};
    if constexpr (kPlain<Sum>) {
      if (w.input_stride == 1) {
        for (uint32_t i = 0; i < w.inputs; ++i) sum += Sum(x[i]) * Sum(column[i]);
      } else {
        for (uint32_t i = 0; i < w.inputs; ++i) sum += Sum(x[i]) * Sum(column[size_t(i) * w.input_stride]);
      }
    } else {
      for (uint32_t i = 0; i < w.inputs; ++i) sum.add_product(x[i], column[size_t(i) * w.input_stride]);
    }
    out[u] = value_of(sum);
  }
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

void dense_sums(std::vector<int64_t> const& x, DenseWeights const& w, std::vector<int64_t>* sums) {
  sums->assign(w.units, 0);
  if (w.units == 0 || w.inputs == 0) return;
  sat::wide largest = 0;
  for (int64_t v : x) largest = std::max(largest, sat::magnitude(v));
  const size_t stored = w.tensor->size();
  const size_t end = size_t(w.inputs - 1) * w.input_stride + size_t(w.units - 1) * w.unit_stride + 1;
  int64_t* const out = sums->data();
  IntegerReader(*w.tensor).with_elements(end, [&](auto const* weight) {
    switch (sum_width(largest, w.magnitude, w.inputs)) {
      case SumWidth::Narrow: {
        std::vector<int16_t> narrow = host_memory::values_of<int16_t>(x.size());
        std::copy(x.begin(), x.end(), narrow.begin());
        take_sums<int32_t>(narrow.data(), weight, w, stored, out);
        break;
      }
      case SumWidth::Int64: take_sums<int64_t>(x.data(), weight, w, stored, out); break;
      case SumWidth::Wide: take_sums<sat::Accumulator>(x.data(), weight, w, stored, out); break;
    }
  });
}

}  // namespace velmo::host_forward
