#pragma once
// The vocabulary of the second-generation told-layer check: what one side (the chip's
// registers, the host's layer) computes as named values, the texts both sides write,
// the comparison of the two, and the readers of register fields.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/register_field.h>

#include "v2/program/bounded_fields.h"
#include "v2/program/np_registers.h"

namespace velmo::testing::v2 {

namespace regs = ::velmo::v2;
using regs::Field;

// The parameters of a layer as one side computes it, in the order they are compared.
class Computation {
 public:
  void set(std::string const& name, std::string const& value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    entries_.emplace_back(name, value);
  }
  void set(std::string const& name, long long value) { set(name, std::to_string(value)); }
  std::optional<std::string> get(std::string const& name) const {
    for (auto const& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> const& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A value every NP of a layer is told alike; NPs told differently give all their values.
class Agreed {
 public:
  void add(std::string const& value) {
    if (std::find(values_.begin(), values_.end(), value) == values_.end()) values_.push_back(value);
  }
  std::string text() const {
    if (values_.size() == 1) return values_.front();
    std::string joined = "NPs disagree (";
    for (size_t i = 0; i < values_.size(); ++i) joined += (i ? ", " : "") + values_[i];
    return joined + ")";
  }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::string> values_;
};

inline uint32_t field(uint32_t word, RegDetail const& detail) { return get_field(word, detail); }
inline uint32_t field(uint32_t word, Field id) { return get_field(word, regs::field_of(id)); }
inline bool bit(uint32_t word, uint32_t n) { return ((word >> n) & 1u) != 0; }

// A `width`-bit two's complement field.
inline int32_t signed_value(uint32_t raw, uint32_t width) {
  const uint32_t sign = uint32_t{1} << (width - 1);
  return static_cast<int32_t>(raw ^ sign) - static_cast<int32_t>(sign);
}

std::string pair_text(long long a, long long b);
std::string edges_text(const char* first, bool first_padded, const char* second, bool second_padded);
std::string pooling_text(std::string const& type, long long size, long long stride);

// Every parameter the two sides tell differently, as "<prefix><parameter>: chip <told>,
// host <computed>"; a parameter only one side names is "none" on the other, so that
// neither side can leave a parameter out of the comparison unseen.
void compare(Computation const& chip, Computation const& host, std::string const& prefix,
             std::vector<std::string>* out);

}  // namespace velmo::testing::v2
