#pragma once
// Integer arithmetic of the host computations (the software forward and the nn
// operations) that is defined for every value it is given: products and sums are exact
// in 128 bits and saturated once, shifts of any count saturate instead of overflowing,
// and nothing negates or divides a value it has not checked.

#include <cstdint>
#include <limits>

namespace velmo::sat {

__extension__ typedef __int128 wide;
__extension__ typedef unsigned __int128 unsigned_wide;

constexpr wide kWideMax = static_cast<wide>(~unsigned_wide(0) >> 1);
constexpr wide kWideMin = -kWideMax - 1;

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// `v` saturated to the int64 range.
inline int64_t to_int64(wide v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

inline int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The bounds at which the sums and products of a type saturate.
template <typename T>
struct Bounds;
template <>
struct Bounds<wide> {
  static constexpr wide lo = kWideMin, hi = kWideMax;
};
template <>
struct Bounds<int64_t> {
  static constexpr int64_t lo = kInt64Min, hi = kInt64Max;
};

// a + b and a * b, saturated at the bounds of their type T.
template <typename T>
T add_within(T a, T b) {
  T sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? Bounds<T>::hi : Bounds<T>::lo;
}

template <typename T>
T mul_within(T a, T b) {
  T product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? Bounds<T>::lo : Bounds<T>::hi;
}

// a + b, saturated at the 128-bit bounds. The product of an int64 value and a weight
// (at most 32 bits) is below 2^95, so a sum of such products reaches the bounds only past
// 2^32 terms, more than any kernel in memory holds: below that a sum is exact and does
// not depend on the order of its terms.
inline wide add(wide a, wide b) { return add_within(a, b); }

// a * b, saturated at the 128-bit bounds: exact for two int64 values (|a b| <= 2^126).
inline wide mul(wide a, wide b) { return mul_within(a, b); }

// |v|, saturated (the least wide value has no positive).
inline wide magnitude(wide v) {
  if (v == kWideMin) return kWideMax;
  return v < 0 ? -v : v;
}

// A sum of products and values, exact until it is read as int64 (saturated then).
class Accumulator {
 public:
  using Term = wide;
  void add_product(wide a, wide b) { sum_ = sat::add(sum_, mul(a, b)); }
  void add(wide v) { sum_ = sat::add(sum_, v); }
  wide exact() const { return sum_; }
  int64_t value() const { return to_int64(sum_); }

 private:
  wide sum_ = 0;
};

// A sum of products whose terms, products and partial sums its caller has bounded inside
// int64: the same exact value as an Accumulator, in plain int64 arithmetic (several
// times faster in a convolution's inner loop).
class BoundedSum {
 public:
  using Term = int64_t;
  void add_product(int64_t a, int64_t b) { sum_ += a * b; }
  int64_t value() const { return sum_; }

 private:
  int64_t sum_ = 0;
};

// a + b and a * b of two int64 values, saturated to int64: the values of to_int64 of the
// exact 128-bit sum and product, without 128-bit arithmetic.
inline int64_t saturated_sum(int64_t a, int64_t b) { return add_within(a, b); }
inline int64_t saturated_product(int64_t a, int64_t b) { return mul_within(a, b); }

// v * 2^s, saturated to int64; a count of 0 or below leaves v unchanged.
inline int64_t shift_left(int64_t v, int64_t s) {
  if (v == 0 || s <= 0) return v;
  if (s >= 63) return v > 0 ? kInt64Max : kInt64Min;
  return to_int64(wide(v) * (wide(1) << s));
}

// floor(v / 2^s) for s >= 0 (-1 or 0 once s reaches 63); a negative s shifts left by -s,
// saturated. The count is never negated as it is: INT64_MIN has no positive.
inline int64_t shift_right(int64_t v, int64_t s) {
  if (s < 0) return shift_left(v, s < -63 ? 63 : -s);
  if (s >= 63) return v < 0 ? -1 : 0;
  return v >> s;
}

// floor(sum / count) for count >= 1 (0 without any term), saturated to int64.
inline int64_t floor_mean(wide sum, int64_t count) {
  if (count <= 0) return 0;
  const wide q = sum / count;
  return to_int64(q - ((sum % count) < 0 ? 1 : 0));
}

}  // namespace velmo::sat
