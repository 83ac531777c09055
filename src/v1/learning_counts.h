#pragma once
// A count given as a learning parameter (a double), read the same way by the rules and
// the learning recorder: truncated to an unsigned 32-bit value, with negative values
// and NaN as 0 and values of 2^32 or more saturating.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmo::v1 {

inline uint32_t learning_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace velmo::v1
