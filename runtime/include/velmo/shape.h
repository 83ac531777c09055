#pragma once
// Extents of a tensor or of a layer's input/output: up to four dimensions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmo {

class Shape {
 public:
  static constexpr uint32_t max_dims = 4;
  // The most elements a tensor may hold.
  static constexpr uint64_t max_size = 4294967295u;

  // No dimension: the shape of a layer that is not built yet.
  Shape() = default;
  // Checked: more than four extents throw std::invalid_argument, an extent of 0 panics
  // with "Cannot have a shape with a dimension set to 0".
  Shape(std::initializer_list<uint32_t> extents);
  explicit Shape(std::vector<uint32_t> const& extents);

  // Accepts zero extents (still at most four): the computed output of a layer whose
  // input is smaller than its kernel is empty, and the layer reports that itself.
  static Shape unchecked(std::initializer_list<uint32_t> extents);
  static Shape unchecked(std::vector<uint32_t> const& extents);

  uint32_t ndims() const { return ndims_; }
  // Extent i; 0 for an unused dimension below max_dims, std::out_of_range from max_dims on.
  uint32_t operator[](size_t i) const;
  // Product of the extents in use, saturated at UINT64_MAX; a shape with no dimension
  // holds no element (0).
  uint64_t num_elements() const;
  // The same product exact, in decimal: "0" for no dimension.
  std::string num_elements_text() const;
  // "Tensor shape size <exact product> exceeds maximum shape size (4294967295)" when the
  // shape holds more than max_size elements, else "".
  std::string oversize_message() const;
  // The extents in use, in dimension order.
  std::vector<uint32_t> extents() const;
  // The same extents in the opposite order (what a column-major tensor looks like
  // when read in row-major order).
  Shape reversed() const;
  // "(2, 3, 4)"; "()" for no dimension.
  std::string to_string() const;

  bool operator==(Shape const& o) const { return ndims_ == o.ndims_ && dims_ == o.dims_; }
  bool operator!=(Shape const& o) const { return !(*this == o); }

 private:
  void assign(const uint32_t* extents, size_t n, bool checked);

  std::array<uint32_t, max_dims> dims_{};
  uint32_t ndims_ = 0;
};

}  // namespace velmo
