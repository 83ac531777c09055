#pragma once
// Small tensors and word helpers for the second-generation format tests: every expected
// word or byte is worked out by hand from the layouts, never taken from the code.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmo/tensor.h>

#include "support/expect_message.h"

namespace velmo::test::v2 {

// A four-dimensional int8 tensor [d0, d1, d2, d3] with every element given by `value`.
inline std::shared_ptr<Dense> weights4(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3,
                                       std::function<int(uint32_t, uint32_t, uint32_t, uint32_t)> const& value,
                                       TensorType type = TensorType::int8) {
  std::shared_ptr<Dense> t = Dense::create(type, Shape{d0, d1, d2, d3});
  for (uint32_t a = 0; a < d0; ++a)
    for (uint32_t b = 0; b < d1; ++b)
      for (uint32_t c = 0; c < d2; ++c)
        for (uint32_t d = 0; d < d3; ++d) t->set<int8_t>({a, b, c, d}, static_cast<int8_t>(value(a, b, c, d)));
  return t;
}

// A zero tensor of any type and shape.
inline std::shared_ptr<Dense> zeros(TensorType type, Shape const& shape) { return Dense::create(type, shape); }

// A one-dimensional tensor with `values` in order, stored as T.
template <class T>
std::shared_ptr<Dense> vec(TensorType type, std::vector<int> const& values) {
  std::shared_ptr<Dense> t = Dense::create(type, Shape{static_cast<uint32_t>(values.size())});
  for (uint32_t i = 0; i < values.size(); ++i) t->set<T>({i}, static_cast<T>(values[i]));
  return t;
}
inline std::shared_ptr<Dense> u8(std::vector<int> const& values) { return vec<uint8_t>(TensorType::uint8, values); }
inline std::shared_ptr<Dense> s8(std::vector<int> const& values) { return vec<int8_t>(TensorType::int8, values); }
inline std::shared_ptr<Dense> s32(std::vector<int> const& values) { return vec<int32_t>(TensorType::int32, values); }

// All zero but the listed (index, value) pairs.
inline std::vector<uint32_t> words(size_t size, std::vector<std::pair<size_t, uint32_t>> const& set = {}) {
  std::vector<uint32_t> result(size, 0u);
  for (auto const& [index, value] : set) result.at(index) = value;
  return result;
}

// Byte j of an image (bits 8(j mod 4) .. of word j/4).
inline uint8_t byte_of(std::vector<uint32_t> const& image, size_t j) {
  return static_cast<uint8_t>(image.at(j / 4) >> (8 * (j % 4)));
}

// Bit d of half h of a four-word image.
inline uint32_t half_bits(std::vector<uint32_t> const& image, size_t half, uint32_t bit, uint32_t width) {
  const uint64_t h = uint64_t{image.at(2 * half)} | uint64_t{image.at(2 * half + 1)} << 32;
  return static_cast<uint32_t>((h >> bit) & ((uint64_t{1} << width) - 1));
}

using ::message_of;

}  // namespace velmo::test::v2
