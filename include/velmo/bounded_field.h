#pragma once
// The description of a register field that a layer's value reaches: where it lies, how
// it reads, the rule that keeps a layer's value within it and the writer that writes
// it. Each generation keeps one table of them (indexed by its own enumeration), which
// its writers and rules take their fields from, so that a test can walk every one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <velmo/register_field.h>

namespace velmo {

struct BoundedField {
  int id;                // the generation's enumerator, as an integer
  const char* name;      // what the field holds
  RegDetail field;       // position and width in its word
  bool is_signed;        // two's complement
  const char* rule;      // the rule that holds a layer's value within the field
  const char* writer;    // the function that writes it
};

// The values a field reads as: two's complement when it is signed.
constexpr int64_t lowest_value(BoundedField const& entry) {
  return entry.is_signed ? -(int64_t{1} << (entry.field.width - 1)) : 0;
}
constexpr int64_t highest_value(BoundedField const& entry) {
  return entry.is_signed ? (int64_t{1} << (entry.field.width - 1)) - 1 : int64_t{field_mask(entry.field.width)};
}

// The rule of the fields of an NP's part of a split layer: the split caps, within which
// the split planner keeps every part.
inline constexpr const char kSplitCaps[] = "split caps";

inline bool held_by_split_caps(BoundedField const& entry) { return std::string_view(entry.rule) == kSplitCaps; }

// Whether every entry of `table` sits at the index of its enumerator: the list and its
// enumeration stay one list.
template <class Id, std::size_t N>
constexpr bool entries_in_order(BoundedField const (&table)[N]) {
  if (N != static_cast<std::size_t>(Id::Count)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].id != static_cast<int>(i)) return false;
  }
  return true;
}

}  // namespace velmo
