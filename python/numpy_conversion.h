#pragma once
// Conversions between numpy arrays and runtime tensors. Values cross by copy: a tensor
// made from an array never shares the array's memory, and an array made from a tensor
// owns its own values, except that an array may take over a tensor nothing else holds.
// numpy itself is loaded by the first conversion.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/tensor.h>

namespace velmo::py {

namespace pyb = pybind11;

// A new tensor of element type `type` holding the values of `source`, which is any
// object numpy can turn into an array of T (values of another dtype are cast, even when
// the cast loses information). `type` is normally the tensor type of T; the one-byte
// converters also make the narrow types (int4, int2, bit from int8; uint4, uint2 from
// uint8), one element per byte.
// Failures: std::invalid_argument "Invalid source array." when numpy refuses the
// object; std::bad_alloc when numpy cannot allocate its copy of the object, or the
// tensor its storage; std::invalid_argument for fewer than 1 or more than 4 dimensions; the shape's
// panic for a zero extent; std::invalid_argument for an extent beyond 32 bits.
template <class T>
std::shared_ptr<Dense> dense_from_numpy(pyb::handle source, TensorType type);

// The converters' numpy step alone: `source` as a C-ordered array of T, copied (and
// cast) only when it is not one already. std::invalid_argument "Invalid source array."
// when numpy refuses the object, std::bad_alloc when it cannot allocate the copy.
template <class T>
using CArray = pyb::array_t<T, pyb::array::c_style | pyb::array::forcecast>;
template <class T>
CArray<T> numpy_array_of(pyb::handle source);

// The extents of a tensor made from `array`, with the failures listed above for the
// dimension count and the extents; nothing is copied.
std::vector<uint32_t> tensor_extents(pyb::array const& array);

inline std::shared_ptr<Dense> dense_from_numpy_int32(pyb::handle source, TensorType type) {
  return dense_from_numpy<int32_t>(source, type);
}
inline std::shared_ptr<Dense> dense_from_numpy_float32(pyb::handle source, TensorType type) {
  return dense_from_numpy<float>(source, type);
}
inline std::shared_ptr<Dense> dense_from_numpy_int8(pyb::handle source, TensorType type) {
  return dense_from_numpy<int8_t>(source, type);
}
inline std::shared_ptr<Dense> dense_from_numpy_uint8(pyb::handle source, TensorType type) {
  return dense_from_numpy<uint8_t>(source, type);
}
inline std::shared_ptr<Dense> dense_from_numpy_int16(pyb::handle source, TensorType type) {
  return dense_from_numpy<int16_t>(source, type);
}

// A new numpy array holding a copy of the tensor's values, with the tensor's axes in
// logical order (a column-major tensor comes back with its axes reversed). The narrow
// types come back as int8 or uint8 arrays, one element per byte.
// std::runtime_error "No tensor to convert" for a null tensor (no operation returns
// one); std::runtime_error "Unable to convert a tensor of type <name>\n" for an element type
// numpy has no counterpart for.
// A copy numpy cannot allocate raises its MemoryError (pybind11::error_already_set).
pyb::array numpy_from_tensor(std::shared_ptr<const Tensor> tensor);

// The same array, made without a copy when `tensor` is the last holder of a dense
// tensor: the array keeps the tensor and reads its storage.
pyb::array numpy_taking_tensor(std::shared_ptr<const Tensor> tensor);

// The bytes of the array numpy_from_tensor makes of the tensor (0 for a type it refuses).
uint64_t numpy_size_bytes(Tensor const& tensor);

}  // namespace velmo::py
