#pragma once
// Helpers shared by the software operations (ops.h): argument checks, exact arithmetic
// with saturation, shifts, row-major views and per-channel operands.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/tensor.h>

#include "saturating.h"

namespace velmo::ops::detail {

// Sums and products are kept exact in 128 bits and saturated once at the end, so the
// result never depends on the order in which terms are added.
using sat::wide;

// std::invalid_argument "<op>: <text>".
[[noreturn]] void fail(const char* op, std::string const& text);

// Signed widths take 1..32 bits; unsigned clamps 1..31 (their maximum must fit int32).
void check_signed_bits(const char* op, int32_t bits);
void check_unsigned_bits(const char* op, int32_t bits);
int32_t saturate(wide value, int32_t bits);
int32_t clamp_unsigned(wide value, int32_t bits);

// value * 2^shift for shift >= 0, value rounded right-shifted by -shift otherwise.
// Exact for |value| < 2^63: larger shifts (any int64, INT64_MIN included) are cut to 64,
// which changes nothing once the result is saturated to 32 bits (a left shift) or is 0
// (a right shift).
wide shift_by(wide value, int64_t shift);

// The tensor itself when it is row-major, else a row-major copy.
class RowMajor {
 public:
  explicit RowMajor(Dense const& tensor);
  Dense const& operator*() const { return *dense_; }
  Dense const* operator->() const { return dense_; }

 private:
  std::unique_ptr<Dense> copy_;
  Dense const* dense_;
};

// The extent of the last dimension.
uint32_t channels_of(Dense const& tensor);
// Refuses a tensor that does not have `ndims` dimensions.
void expect_ndims(const char* op, const char* what, Dense const& tensor, uint32_t ndims);
// A zero-filled row-major tensor.
std::shared_ptr<Dense> make_tensor(TensorType type, std::vector<uint32_t> const& extents);

// One value per channel, read as storage type T: the operand holds `channels` values,
// or a single value that every channel uses.
template <class T>
std::vector<int64_t> per_channel(const char* op, const char* what, Dense const& operand, uint32_t channels) {
  const RowMajor values(operand);
  const size_t count = values->size();
  if (count != channels && count != 1) {
    fail(op, std::to_string(count) + " " + what + " for " + std::to_string(channels) + " channels");
  }
  const T* data = values->template data<T>();
  std::vector<int64_t> result(channels);
  for (uint32_t c = 0; c < channels; ++c) result[c] = int64_t(data[count == 1 ? 0 : c]);
  return result;
}

}  // namespace velmo::ops::detail
