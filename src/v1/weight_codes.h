#pragma once
// Small helpers shared by the first-generation weight formats: the ranges of narrow
// signed codes, their two's-complement codes, the refusal of a value a format has no
// code for, and the guard on weight bit widths.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <velmo/host_hooks.h>

namespace velmo {

// The values a weight format can store, both ends included.
struct ValueRange {
  int lowest;
  int highest;
  constexpr bool holds(int value) const { return value >= lowest && value <= highest; }
};

// An N-bit two's-complement field: -2^(N-1) to 2^(N-1) - 1.
constexpr ValueRange twos_complement_range(int bits) { return {-(1 << (bits - 1)), (1 << (bits - 1)) - 1}; }
// An N-bit sign-and-magnitude field loses the lowest two's-complement value.
constexpr ValueRange sign_magnitude_range(int bits) { return {-((1 << (bits - 1)) - 1), (1 << (bits - 1)) - 1}; }

// The N-bit two's-complement code of `value` (N = 2 or 4); a value outside the field's
// range panics.
template <int N>
uint32_t int32_to_intN(int value) {
  static_assert(N == 2 || N == 4, "only 2- and 4-bit codes are used");
  constexpr ValueRange range = twos_complement_range(N);
  if (!range.holds(value)) panic("%d cannot fit in a %d bits signed integer", value, N);
  return static_cast<uint32_t>(value) & ((1u << N) - 1u);
}

namespace v1 {

// Every size and format derived from a weight width divides or shifts by it, so a
// width of 0 or below is refused before any arithmetic.
inline void check_weights_bits(int bits) {
  if (bits <= 0) throw std::invalid_argument("weights_bits must be at least 1, got " + std::to_string(bits));
}

// A packer asked to store a weight its format has no code for: the rules keep such
// layers away, so reaching this is a fault of the caller, never a value written as 0.
[[noreturn]] inline void refuse_unstorable_weight(int value, ValueRange range, std::string const& format) {
  throw std::logic_error("weight " + std::to_string(value) + " cannot be stored as " + format + " (" +
                         std::to_string(range.lowest) + " to " + std::to_string(range.highest) + ")");
}

}  // namespace v1
}  // namespace velmo
