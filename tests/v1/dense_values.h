#pragma once
// Small tensors for the format tests: zero-filled, then a few elements set by
// coordinates, so each expected word can be worked out by hand.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/tensor.h>

#include "support/expect_message.h"

namespace velmo::test {

struct Element {
  std::vector<uint32_t> at;
  int value;
};

template <class T>
std::shared_ptr<Dense> dense(TensorType type, Shape const& shape, std::vector<Element> const& elements,
                             Dense::Layout layout = Dense::Layout::RowMajor) {
  std::shared_ptr<Dense> tensor = Dense::create(type, shape, layout);
  for (auto const& e : elements) tensor->set<T>(e.at, static_cast<T>(e.value));
  return tensor;
}

inline std::shared_ptr<Dense> int8_tensor(Shape const& shape, std::vector<Element> const& elements,
                                          Dense::Layout layout = Dense::Layout::RowMajor) {
  return dense<int8_t>(TensorType::int8, shape, elements, layout);
}

inline std::shared_ptr<Dense> uint8_tensor(Shape const& shape, std::vector<Element> const& elements) {
  return dense<uint8_t>(TensorType::uint8, shape, elements);
}

inline std::shared_ptr<Dense> int32_tensor(Shape const& shape, std::vector<Element> const& elements) {
  return dense<int32_t>(TensorType::int32, shape, elements);
}

// A one-dimensional tensor holding `values` in order.
template <class T>
std::shared_ptr<Dense> vector_tensor(TensorType type, std::vector<int> const& values) {
  std::vector<Element> elements;
  for (uint32_t i = 0; i < values.size(); ++i) elements.push_back({{i}, values[i]});
  return dense<T>(type, Shape{static_cast<uint32_t>(values.size())}, elements);
}

// The words expected: all zero but the listed (index, value) pairs.
inline std::vector<uint32_t> words(size_t size, std::vector<std::pair<size_t, uint32_t>> const& set) {
  std::vector<uint32_t> result(size, 0u);
  for (auto const& [index, value] : set) result.at(index) = value;
  return result;
}

using ::message_of;

}  // namespace velmo::test
