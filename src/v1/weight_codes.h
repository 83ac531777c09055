#pragma once
// Small helpers shared by the first-generation weight formats: two's-complement codes
// of narrow signed fields, and the guard on weight bit widths.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <velmo/host_hooks.h>

namespace velmo {

// The N-bit two's-complement code of `value` (N = 2 or 4); a value outside the field's
// range panics.
template <int N>
uint32_t int32_to_intN(int value) {
  static_assert(N == 2 || N == 4, "only 2- and 4-bit codes are used");
  constexpr int lowest = -(1 << (N - 1));
  constexpr int highest = (1 << (N - 1)) - 1;
  if (value < lowest || value > highest) panic("%d cannot fit in a %d bits signed integer", value, N);
  return static_cast<uint32_t>(value) & ((1u << N) - 1u);
}

namespace v1 {

// Every size and format derived from a weight width divides or shifts by it, so a
// width of 0 or below is refused before any arithmetic.
inline void check_weights_bits(int bits) {
  if (bits <= 0) throw std::invalid_argument("weights_bits must be at least 1, got " + std::to_string(bits));
}

}  // namespace v1
}  // namespace velmo
