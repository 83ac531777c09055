#pragma once
// Integer tensors for the host forward's tests: made from values, and read back as
// int64 whatever their element type.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <velmo/layer.h>
#include <velmo/tensor.h>

namespace velmo::test {

inline constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
inline constexpr int64_t k2To31 = int64_t(1) << 31;

// A row-major tensor of `type` (int32, int16, uint8 or int8) holding the values in storage
// order; a value outside the type is a fault of the test (std::logic_error).
std::shared_ptr<Dense> integers(TensorType type, Shape const& shape, std::vector<int64_t> const& values);

// Sets the element at storage index `index` of an int32, int16, uint8 or int8 tensor; a
// value outside the type is a fault of the test (std::logic_error).
void set_value(Dense& tensor, size_t index, int64_t value);

// A row-major tensor of `type` with every element `value`.
std::shared_ptr<Dense> filled_with(TensorType type, Shape const& shape, int64_t value);

// Sets every element of the layer's variable `name` to `value`, held in int32 in the
// shape the layer gives the variable.
void set_every(Layer& layer, const char* name, int64_t value);

// The elements of an int32, int16, uint8 or int8 tensor in storage order.
std::vector<int64_t> values_of(Dense const& tensor);

}  // namespace velmo::test
