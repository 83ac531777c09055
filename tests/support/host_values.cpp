/*
 * Moves int64 test values into integer tensors and back. store checks that a value fits the
 * element type before writing it. set_value picks store's type from the tensor, and integers and
 * filled_with build row-major tensors element by element through set_value. values_of widens each
 * element back to int64. Every function here throws std::logic_error for an element type other
 * than int32, int16, uint8 or int8.
 */
#include "host_values.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <velmo/variables.h>

namespace velmo::test {

namespace {

template <class T>
void store(Dense& tensor, size_t index, int64_t value) {
  // The check is done in int64 before the narrowing cast: 128 fails for int8 and -1 fails for
  // uint8, so no value is silently wrapped.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    throw std::logic_error("the value " + std::to_string(value) + " does not fit " + tensor_type_name(tensor.type()));
  }
  tensor.set_index<T>(index, T(value));
}

}  // namespace

void set_value(Dense& tensor, size_t index, int64_t value) {
  switch (tensor.type()) {
    case TensorType::int32: store<int32_t>(tensor, index, value); break;
    case TensorType::int16: store<int16_t>(tensor, index, value); break;
    case TensorType::uint8: store<uint8_t>(tensor, index, value); break;
    case TensorType::int8: store<int8_t>(tensor, index, value); break;
    default: throw std::logic_error(std::string("no integers of type ") + tensor_type_name(tensor.type()));
  }
}

std::shared_ptr<Dense> integers(TensorType type, Shape const& shape, std::vector<int64_t> const& values) {
  std::shared_ptr<Dense> tensor = Dense::create(type, shape, Dense::Layout::RowMajor);
  // The count must equal the tensor's element count, e.g. a 2x3 shape needs exactly 6 values.
  if (values.size() != tensor->size()) throw std::logic_error("wrong number of values for " + shape.to_string());
  for (size_t i = 0; i < values.size(); ++i) set_value(*tensor, i, values[i]);
  return tensor;
}

std::shared_ptr<Dense> filled_with(TensorType type, Shape const& shape, int64_t value) {
  std::shared_ptr<Dense> tensor = Dense::create(type, shape, Dense::Layout::RowMajor);
  // Each element goes through set_value, so a value that does not fit the type throws at the first
  // element.
  for (size_t i = 0; i < tensor->size(); ++i) set_value(*tensor, i, value);
  return tensor;
}

void set_every(Layer& layer, const char* name, int64_t value) {
  // Only the shape is taken from the existing variable. The replacement is always int32, whatever
  // type the variable had before.
  const Shape shape = layer.variables()->get(name)->dimensions();
  layer.variables()->set(name, filled_with(TensorType::int32, shape, value));
}

std::vector<int64_t> values_of(Dense const& tensor) {
  std::vector<int64_t> values;
  for (size_t i = 0; i < tensor.size(); ++i) {
    switch (tensor.type()) {
      // Each listed type widens to int64 without loss, so values_of(integers(t, s, v)) gives back
      // v.
      case TensorType::int32: values.push_back(tensor.at_index<int32_t>(i)); break;
      case TensorType::int16: values.push_back(tensor.at_index<int16_t>(i)); break;
      case TensorType::uint8: values.push_back(tensor.at_index<uint8_t>(i)); break;
      case TensorType::int8: values.push_back(tensor.at_index<int8_t>(i)); break;
      default: throw std::logic_error(std::string("no integers of type ") + tensor_type_name(tensor.type()));
    }
  }
  return values;
}

}  // namespace velmo::test
