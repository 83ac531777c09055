/*
 * Stores up to max_dims extents of a tensor shape. The constructors reject a zero extent through
 * panic while unchecked accepts one, and both throw invalid_argument through assign when given too
 * many extents. num_elements gives a saturated count for size checks, and num_elements_text gives
 * the exact count for messages.
 */
#include <velmo/shape.h>

#include <stdexcept>

#include <velmo/host_hooks.h>

namespace velmo {

Shape::Shape(std::initializer_list<uint32_t> extents) { assign(extents.begin(), extents.size(), true); }

Shape::Shape(std::vector<uint32_t> const& extents) { assign(extents.data(), extents.size(), true); }

Shape Shape::unchecked(std::initializer_list<uint32_t> extents) {
  Shape s;
  s.assign(extents.begin(), extents.size(), false);
  return s;
}

Shape Shape::unchecked(std::vector<uint32_t> const& extents) {
  Shape s;
  s.assign(extents.data(), extents.size(), false);
  return s;
}

void Shape::assign(const uint32_t* extents, size_t n, bool checked) {
  if (n > max_dims) {
    throw std::invalid_argument("Shape: at most 4 dimensions, " + std::to_string(n) + " given");
  }
  for (size_t i = 0; i < n; ++i) {
    if (checked && extents[i] == 0) panic("Cannot have a shape with a dimension set to 0");
    dims_[i] = extents[i];
  }
  ndims_ = static_cast<uint32_t>(n);
}

uint32_t Shape::operator[](size_t i) const {
  if (i >= max_dims) {
    throw std::out_of_range("Shape: dimension " + std::to_string(i) + " does not exist");
  }
  return dims_[i];
}

uint64_t Shape::num_elements() const {
  if (ndims_ == 0) return 0;
  // Saturates instead of wrapping: four 32-bit extents can exceed 64 bits, and a
  // wrapped product could pass a size check it should fail.
  for (uint32_t i = 0; i < ndims_; ++i) {
    // Zero extents are handled first: the count is then 0, and the division below never meets a
    // zero divisor.
    if (dims_[i] == 0) return 0;
  }
  uint64_t n = 1;
  for (uint32_t i = 0; i < ndims_; ++i) {
    // Stops at UINT64_MAX before the product would pass it, for example with four extents of 2^32
    // - 1.
    if (n > UINT64_MAX / dims_[i]) return UINT64_MAX;
    n *= dims_[i];
  }
  return n;
}

std::string Shape::oversize_message() const {
  // An empty string means the shape fits. The message uses the exact text because num_elements may
  // have saturated.
  if (num_elements() <= max_size) return {};
  return "Tensor shape size " + num_elements_text() + " exceeds maximum shape size (" + std::to_string(max_size) + ")";
}

std::string Shape::num_elements_text() const {
  if (ndims_ == 0) return "0";
  // Four 32-bit extents stay below 2^128.
  __extension__ typedef unsigned __int128 Product;
  Product n = 1;
  for (uint32_t i = 0; i < ndims_; ++i) n *= dims_[i];
  std::string digits;
  // A do-while loop, so a zero product from an unchecked shape still yields "0"; digits are
  // produced least significant first and prepended.
  do {
    digits.insert(digits.begin(), char('0' + int(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

std::vector<uint32_t> Shape::extents() const { return {dims_.begin(), dims_.begin() + ndims_}; }

Shape Shape::reversed() const {
  Shape r;
  r.ndims_ = ndims_;
  // Reverses the order of the extents, so (2, 3, 5) becomes (5, 3, 2).
  for (uint32_t i = 0; i < ndims_; ++i) r.dims_[i] = dims_[ndims_ - 1 - i];
  return r;
}

std::string Shape::to_string() const {
  std::string s = "(";
  for (uint32_t i = 0; i < ndims_; ++i) {
    if (i) s += ", ";
    s += std::to_string(dims_[i]);
  }
  return s + ")";
}

}  // namespace velmo
