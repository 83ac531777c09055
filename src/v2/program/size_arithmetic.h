#pragma once
// Size arithmetic shared by the second-generation memory sizes. Products are formed in
// 64 bits and a result beyond 32 bits comes back as 0xFFFFFFFF, so an impossible size
// never wraps round into one that looks small enough to fit. Sizes that do not overflow
// are the plain 32-bit results.

#include <cstdint>

namespace velmo::v2 {

inline uint32_t saturate32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// a x b for 32-bit operands (their product always fits 64 bits).
inline uint32_t mul32(uint32_t a, uint32_t b) { return saturate32(uint64_t{a} * b); }

// a x b, saturated at UINT64_MAX.
inline uint64_t mul64(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
// a rounded up to a multiple of `multiple`, saturated at UINT64_MAX.
inline uint64_t round_up(uint64_t a, uint64_t multiple) { return mul64(ceil_div(a, multiple), multiple); }

}  // namespace velmo::v2
