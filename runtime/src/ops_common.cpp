/*
 * Implements the helpers shared by the software operations: checks that throw
 * std::invalid_argument prefixed with the operation name, saturation and clamping of exact 128-bit
 * values to a bit width, rounded shifts and row-major views. Callers check a width with
 * check_signed_bits or check_unsigned_bits before passing it to saturate or clamp_unsigned, whose
 * shifts rely on it being in range.
 */
#include "ops_common.h"

#include <stdexcept>

namespace velmo::ops::detail {

void fail(const char* op, std::string const& text) { throw std::invalid_argument(std::string(op) + ": " + text); }

void check_signed_bits(const char* op, int32_t bits) {
  if (bits < 1 || bits > 32) fail(op, "bit width must be in 1..32, got " + std::to_string(bits));
}

void check_unsigned_bits(const char* op, int32_t bits) {
  if (bits < 1 || bits > 31) fail(op, "unsigned bit width must be in 1..31, got " + std::to_string(bits));
}

int32_t saturate(wide value, int32_t bits) {
  // For bits 8 this gives 127 and -128; at 32 it is the int32 range, so the casts below keep the
  // value.
  const wide high = (wide(1) << (bits - 1)) - 1;
  const wide low = -(wide(1) << (bits - 1));
  if (value > high) return int32_t(high);
  if (value < low) return int32_t(low);
  return int32_t(value);
}

int32_t clamp_unsigned(wide value, int32_t bits) {
  // Capping bits at 31 keeps high within int32: bits 8 gives 255, bits 31 gives 2^31-1.
  const wide high = (wide(1) << bits) - 1;
  if (value < 0) return 0;
  if (value > high) return int32_t(high);
  return int32_t(value);
}

wide shift_by(wide value, int64_t shift) {
  if (shift >= 0) return value * (wide(1) << (shift > 64 ? 64 : shift));
  const int64_t right = shift < -64 ? 64 : -shift;
  // Half the divisor is added before shifting, so ties round up: value 5 with shift -1 gives
  // (5+1)>>1 = 3.
  return (value + (wide(1) << (right - 1))) >> right;
}

RowMajor::RowMajor(Dense const& tensor) : dense_(&tensor) {
  // Only a tensor in another layout is copied; copy_ owns that copy so dense_ stays valid as long
  // as the view.
  if (tensor.layout() != Dense::Layout::RowMajor) {
    copy_ = tensor.relayout(Dense::Layout::RowMajor);
    dense_ = copy_.get();
  }
}

uint32_t channels_of(Dense const& tensor) {
  const Shape shape = tensor.dimensions();
  // For a shape 1x4x4x16 this is 16.
  return shape[shape.ndims() - 1];
}

void expect_ndims(const char* op, const char* what, Dense const& tensor, uint32_t ndims) {
  const Shape shape = tensor.dimensions();
  if (shape.ndims() != ndims) {
    fail(op, std::string(what) + " must have " + std::to_string(ndims) + " dimensions, got " + shape.to_string());
  }
}

std::shared_ptr<Dense> make_tensor(TensorType type, std::vector<uint32_t> const& extents) {
  return Dense::create(type, Shape(extents), Dense::Layout::RowMajor);
}

}  // namespace velmo::ops::detail
