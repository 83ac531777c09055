#include "numpy_conversion.h"

#include "test_hooks.h"

#include <pybind11/numpy.h>

#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/host_hooks.h>

namespace velmo::py {

std::vector<uint32_t> tensor_extents(pyb::array const& array) {
  const pyb::ssize_t ndims = array.ndim();
  if (ndims < 1 || ndims > pyb::ssize_t(Shape::max_dims)) {
    std::ostringstream text;
    text << "Cannot instantiate a Dense with " << ndims << " dimensions (min 1, max 4)." << std::endl;
    throw std::invalid_argument(text.str());
  }

  std::vector<uint32_t> extents;
  extents.reserve(size_t(ndims));
  for (pyb::ssize_t axis = 0; axis < ndims; ++axis) {
    const pyb::ssize_t extent = array.shape(axis);
    if (extent == 0) panic("Cannot have a shape with a dimension set to 0");
    // Tensor extents are 32-bit; a larger one would silently wrap.
    if (uint64_t(extent) > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Cannot instantiate a Dense with an extent of " + std::to_string(extent) +
                                  " (max 4294967295).");
    }
    extents.push_back(uint32_t(extent));
  }
  return extents;
}

template <class T>
CArray<T> numpy_array_of(pyb::handle source) {
  // C order, forced cast, always a base-class ndarray: numpy copies only when the input
  // is not already such an array of T. numpy's refusal is replaced, but a copy it could
  // not allocate stays a failed allocation.
  // (CArray<T>::ensure, keeping numpy's error to look at.)
  auto array = pyb::reinterpret_steal<CArray<T>>(pyb::detail::npy_api::get().PyArray_FromAny_(
      source.ptr(), pyb::dtype::of<T>().release().ptr(), 0, 0,
      pyb::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | pyb::array::c_style | pyb::array::forcecast, nullptr));
  if (!array) {
    const bool no_memory = PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    if (no_memory) throw std::bad_alloc();
    throw std::invalid_argument("Invalid source array.");
  }
  return array;
}

template <class T>
std::shared_ptr<Dense> dense_from_numpy(pyb::handle source, TensorType type) {
  const CArray<T> array = numpy_array_of<T>(source);
  const Shape shape(tensor_extents(array));
  std::unique_ptr<Dense> tensor =
      Dense::copy(array.data(), size_t(shape.num_elements()) * sizeof(T), type, shape, Dense::Layout::RowMajor);
  return std::shared_ptr<Dense>(std::move(tensor));
}

template std::shared_ptr<Dense> dense_from_numpy<int32_t>(pyb::handle, TensorType);
template std::shared_ptr<Dense> dense_from_numpy<float>(pyb::handle, TensorType);
template std::shared_ptr<Dense> dense_from_numpy<int8_t>(pyb::handle, TensorType);
template std::shared_ptr<Dense> dense_from_numpy<uint8_t>(pyb::handle, TensorType);
template std::shared_ptr<Dense> dense_from_numpy<int16_t>(pyb::handle, TensorType);
template CArray<uint8_t> numpy_array_of<uint8_t>(pyb::handle);

namespace {

// The numpy element type of a tensor type; narrow types are one byte per element.
bool numpy_dtype_of(TensorType type, pyb::dtype* dtype) {
  switch (type) {
    case TensorType::int32: *dtype = pyb::dtype::of<int32_t>(); return true;
    case TensorType::float32: *dtype = pyb::dtype::of<float>(); return true;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: *dtype = pyb::dtype::of<uint8_t>(); return true;
    case TensorType::int16: *dtype = pyb::dtype::of<int16_t>(); return true;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::bit: *dtype = pyb::dtype::of<int8_t>(); return true;
  }
  return false;
}

}  // namespace

namespace {

// The array of `tensor`'s values: a copy, or, with a `base`, a view of its storage that
// keeps `base`.
pyb::array numpy_of(std::shared_ptr<const Tensor> tensor, pyb::handle base) {
  if (!tensor) throw std::runtime_error("No tensor to convert");
  const TensorType type = tensor->type();
  pyb::dtype dtype;
  if (!numpy_dtype_of(type, &dtype)) {
    throw std::runtime_error(std::string("Unable to convert a tensor of type ") + tensor_type_name(type) + "\n");
  }
  const pyb::ssize_t item_size = dtype.itemsize();

  std::shared_ptr<const Dense> dense = Tensor::ensure_dense(std::move(tensor));
  const Shape shape = dense->dimensions();
  const size_t ndims = shape.ndims();
  const bool row_major = dense->layout() == Dense::Layout::RowMajor;
  std::vector<pyb::ssize_t> extents(ndims);
  std::vector<pyb::ssize_t> strides(ndims);
  for (size_t axis = 0; axis < ndims; ++axis) {
    // A column-major tensor is read with its axes reversed, so that the array walks
    // the storage in the order the tensor keeps it.
    const size_t k = row_major ? axis : ndims - 1 - axis;
    extents[axis] = pyb::ssize_t(shape[k]);
    strides[axis] = pyb::ssize_t(dense->strides()[k]) * item_size;
  }
  // Without a base object the array copies the values (in whatever order suits the
  // strides) and owns them; the tensor may go at once. A copy numpy cannot allocate
  // leaves an empty array and numpy's MemoryError.
  pyb::array array(dtype, extents, strides, dense->buffer().data(), base);
  if (!array) throw pyb::error_already_set();
  return array;
}

}  // namespace

pyb::array numpy_from_tensor(std::shared_ptr<const Tensor> tensor) { return numpy_of(std::move(tensor), {}); }

pyb::array numpy_taking_tensor(std::shared_ptr<const Tensor> tensor) {
  auto dense = std::dynamic_pointer_cast<const Dense>(tensor);
  if (!dense || dense.use_count() != 2) return numpy_from_tensor(std::move(tensor));
  tensor.reset();
  // The capsule owns the tensor; numpy frees it with the array.
  auto held = std::make_unique<std::shared_ptr<const Dense>>(dense);
  const pyb::capsule owner(held.get(), [](void* p) { delete static_cast<std::shared_ptr<const Dense>*>(p); });
  held.release();
  return numpy_of(std::move(dense), owner);
}

uint64_t numpy_size_bytes(Tensor const& tensor) {
  pyb::dtype dtype;
  if (!numpy_dtype_of(tensor.type(), &dtype)) return 0;
  return uint64_t(tensor.dimensions().num_elements()) * uint64_t(dtype.itemsize());
}

}  // namespace velmo::py

extern "C" PyObject* velmo_py_test_tensor_to_numpy(int type, int layout, const uint32_t* extents, int ndims,
                                                   const void* bytes, size_t size) {
  using namespace velmo;
  return py::run_test_hook([&] {
    const Shape shape(std::vector<uint32_t>(extents, extents + ndims));
    std::shared_ptr<const Tensor> tensor = Dense::copy(bytes, size, TensorType(type), shape, Dense::Layout(layout));
    return py::numpy_from_tensor(tensor);
  });
}

extern "C" PyObject* velmo_py_test_numpy_to_tensor(PyObject* source, int converter, int type) {
  using namespace velmo;
  return py::run_test_hook([&] {
    using Converter = std::shared_ptr<Dense> (*)(py::pyb::handle, TensorType);
    static const Converter converters[] = {&py::dense_from_numpy_int32, &py::dense_from_numpy_float32,
                                           &py::dense_from_numpy_int8, &py::dense_from_numpy_uint8,
                                           &py::dense_from_numpy_int16};
    if (converter < 0 || converter > 4) throw py::pyb::value_error("no such converter");
    std::shared_ptr<Dense> tensor = converters[converter](source, TensorType(type));
    py::pyb::list extents;
    for (uint32_t extent : tensor->dimensions().extents()) extents.append(extent);
    const auto* data = reinterpret_cast<const char*>(tensor->buffer().data());
    return py::pyb::object(py::pyb::make_tuple(tensor_type_name(tensor->type()), extents, int(tensor->layout()),
                                               py::pyb::bytes(data, tensor->buffer().size())));
  });
}
