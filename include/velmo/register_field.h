#pragma once
// A named bit field of a 32-bit register word and its checked writer, shared by the
// register formatting of every IP generation.
//
// A field does not name its word: the formatter that writes it picks the word. A value
// too large for its field is never truncated; the write fails and the word is left as
// it was.

#include <cstdint>

#include <velmo/host_hooks.h>

namespace velmo {

struct RegDetail {
  uint32_t shift;  // bit number of the field's lowest bit (0-31)
  uint32_t width;  // number of bits (1-32)
};

// All ones in the low `width` bits; width 32 (or more) gives every bit.
constexpr uint32_t field_mask(uint32_t width) {
  return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1u;
}

// The failure of a value that does not fit a field of `width` bits.
[[noreturn]] inline void panic_field_overflow(uint32_t value, uint32_t width) {
  panic("Attempted to write value %u into a %u-bit field, which will cause an overflow.", value, width);
}

// For formatters that place a field by hand: the same rule as set_field.
inline void check_field_value(uint32_t value, uint32_t width) {
  if (value > field_mask(width)) panic_field_overflow(value, width);
}

// Writes `value` into `field` of `*word`, leaving every other bit alone.
inline void set_field(uint32_t* word, RegDetail const& field, uint32_t value) {
  const uint32_t mask = field_mask(field.width);
  if (value > mask) panic_field_overflow(value, field.width);
  if (field.shift >= 32) return;  // no bit of the word belongs to such a field
  const uint32_t placed = mask << field.shift;
  *word = (*word & ~placed) | ((value << field.shift) & placed);
}

// The value of `field` in `word`.
constexpr uint32_t get_field(uint32_t word, RegDetail const& field) {
  return field.shift >= 32 ? 0u : (word >> field.shift) & field_mask(field.width);
}

}  // namespace velmo
