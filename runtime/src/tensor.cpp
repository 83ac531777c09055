/*
 * Dense tensors: type names and sizes, checked allocation through `host_memory`, and strides for
 * RowMajor (last dimension fastest) and ColMajor (first dimension fastest). An element's storage
 * offset is the dot product of its coordinates and strides, and `next_coords` steps coordinates in
 * row-major order, so `split` and `relayout` can walk either layout. `create` zeroes storage,
 * `unfilled` leaves it as allocated, and `copy` fills it from caller bytes. `clone`, `relayout`
 * and `reinterpret` all build new tensors.
 */
#include <velmo/tensor.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <velmo/host_hooks.h>

#include "host_memory.h"

namespace velmo {

const char* tensor_type_name(TensorType type) {
  switch (type) {
    case TensorType::int32: return "int32";
    case TensorType::float32: return "float32";
    case TensorType::uint8: return "uint8";
    case TensorType::int16: return "int16";
    case TensorType::int8: return "int8";
    case TensorType::int4: return "int4";
    case TensorType::int2: return "int2";
    case TensorType::uint4: return "uint4";
    case TensorType::uint2: return "uint2";
    case TensorType::bit: return "bit";
  }
  return "unknown";
}

size_t tensor_type_size(TensorType type) {
  switch (type) {
    case TensorType::int32:
    case TensorType::float32: return 4;
    case TensorType::int16: return 2;
    case TensorType::uint8:
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::uint4:
    case TensorType::uint2:
    // Sub-byte types take a whole byte per element here.
    case TensorType::bit: return 1;
  }
  // An unknown type gives 0, which `checked_bytes` uses to reject it.
  return 0;
}

bool tensor_type_is_signed(TensorType type) {
  switch (type) {
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return false;
    // Every other value, including unknown ones, counts as signed.
    default: return true;
  }
}

std::shared_ptr<const Dense> Tensor::ensure_dense(std::shared_ptr<const Tensor> tensor) {
  // Null passes through as null; only a non-null tensor that is not dense throws.
  if (!tensor) return nullptr;
  auto dense = std::dynamic_pointer_cast<const Dense>(tensor);
  if (!dense) throw std::invalid_argument("Tensor: not a dense tensor");
  return dense;
}

std::shared_ptr<Dense> Tensor::ensure_dense(std::shared_ptr<Tensor> tensor) {
  if (!tensor) return nullptr;
  auto dense = std::dynamic_pointer_cast<Dense>(tensor);
  if (!dense) throw std::invalid_argument("Tensor: not a dense tensor");
  return dense;
}

namespace detail {

void wrong_requested_type(const char* requested, TensorType actual) {
  panic("Wrong requested type %s for a tensor of type %s.", requested, tensor_type_name(actual));
}

}  // namespace detail

namespace {

// Validates what a tensor needs beyond a Shape's own checks; gives the byte count.
size_t checked_bytes(TensorType type, Shape const& shape) {
  const size_t item = tensor_type_size(type);
  if (item == 0) {
    throw std::invalid_argument("Dense: unknown tensor type " +
                                std::to_string(static_cast<uint32_t>(type)));
  }
  if (shape.ndims() == 0) throw std::invalid_argument("Dense: a tensor needs 1 to 4 dimensions");
  const uint64_t count = shape.num_elements();
  // A zero element count panics rather than throwing.
  if (count == 0) panic("Cannot have a shape with a dimension set to 0");
  // The overflow test comes before the multiply, so `count * item` always fits in `size_t`.
  if (count > SIZE_MAX / item) throw std::invalid_argument("Dense: tensor too large");
  return static_cast<size_t>(count) * item;
}

// A tensor's storage, zeroed when `filled`: a request the host cannot meet raises
// host_memory::FailedRequest with its size.
Buffer allocated_buffer(TensorType type, Shape const& shape, bool filled) {
  const size_t bytes = checked_bytes(type, shape);
  // The allocation runs inside `requested`, so a failure surfaces as `FailedRequest` carrying
  // `bytes`.
  return host_memory::requested(bytes, [&] { return filled ? Buffer(bytes) : Buffer::unfilled(bytes); });
}

// Storage offset of the element at `coords` (ndims values) for the given strides.
size_t offset_of(const uint32_t* coords, Dense::Strides const& strides) {
  size_t off = 0;
  // Shape (2,3,4) in RowMajor has strides (12,4,1), so coordinates (1,2,3) give 12 + 8 + 3 = 23.
  for (size_t i = 0; i < strides.size(); ++i) off += coords[i] * strides[i];
  return off;
}

// Steps `coords` through `shape` in RowMajor order; false after the last element.
bool next_coords(uint32_t* coords, Shape const& shape) {
  // The last dimension moves first and carries leftward. In shape (2,3), (0,2) becomes (1,0), and
  // after (1,2) every coordinate wraps to 0 and the function returns false.
  for (size_t i = shape.ndims(); i-- > 0;) {
    if (++coords[i] < shape[i]) return true;
    coords[i] = 0;
  }
  return false;
}

}  // namespace

Dense::Dense(TensorType type, Shape const& shape, Layout layout, bool filled)
    : type_(type),
      shape_(shape),
      layout_(layout),
      strides_(eval_strides(shape, layout)),
      count_(0),
      buffer_(allocated_buffer(type, shape, filled)) {
  // The element count is derived from the size of the allocated buffer.
  count_ = buffer_.size() / tensor_type_size(type);
}

std::unique_ptr<Dense> Dense::create(TensorType type, Shape const& shape, Layout layout) {
  return std::unique_ptr<Dense>(new Dense(type, shape, layout, true));
}

std::unique_ptr<Dense> Dense::unfilled(TensorType type, Shape const& shape, Layout layout) {
  return std::unique_ptr<Dense>(new Dense(type, shape, layout, false));
}

std::unique_ptr<Dense> Dense::copy(const void* src, size_t bytes, TensorType type,
                                   Shape const& shape, Layout layout) {
  auto dense = unfilled(type, shape, layout);
  // The byte count must match exactly and is checked before the source pointer.
  if (bytes != dense->size_bytes()) {
    throw std::invalid_argument("Dense::copy: " + std::to_string(bytes) + " bytes given for " +
                                std::to_string(dense->size()) + " elements of type " +
                                tensor_type_name(type) + " (" +
                                std::to_string(dense->size_bytes()) + " expected)");
  }
  if (src == nullptr) throw std::invalid_argument("Dense::copy: no source data");
  std::memcpy(dense->buffer_.data(), src, bytes);
  return dense;
}

Dense::Strides Dense::eval_strides(Shape const& shape, Layout layout) {
  const size_t n = shape.ndims();
  Strides strides(n, 1);
  if (layout == Layout::RowMajor) {
    // RowMajor shape (2,3,4) gives strides (12,4,1).
    for (size_t i = n; i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  } else {
    // ColMajor shape (2,3,4) gives strides (1,2,6).
    for (size_t i = 1; i < n; ++i) strides[i] = strides[i - 1] * shape[i - 1];
  }
  return strides;
}

std::vector<std::shared_ptr<Dense>> Dense::split(Dense const& tensor) {
  const Shape& shape = tensor.shape_;
  if (shape.ndims() < 2) {
    throw std::invalid_argument("Dense::split: needs at least 2 dimensions, the tensor has " +
                                std::to_string(shape.ndims()));
  }
  // Each part drops the first dimension, so (5,3,4) splits into five RowMajor (3,4) parts.
  std::vector<uint32_t> part_extents = shape.extents();
  part_extents.erase(part_extents.begin());
  const Shape part_shape(part_extents);
  const size_t item = tensor.item_size();

  std::vector<std::shared_ptr<Dense>> parts;
  parts.reserve(shape[0]);
  for (uint32_t s = 0; s < shape[0]; ++s) {
    std::shared_ptr<Dense> part = unfilled(tensor.type_, part_shape, Layout::RowMajor);
    uint8_t* dst = part->buffer_.data();
    const uint8_t* src = tensor.buffer_.data();
    if (tensor.layout_ == Layout::RowMajor) {
      // The sample is one contiguous run.
      std::memcpy(dst, src + s * tensor.strides_[0] * item, part->size_bytes());
    } else {
      // `coords[0]` stays at `s` while `next_coords` walks the rest in part order, so each part is
      // written row-major, one element at a time.
      uint32_t coords[Shape::max_dims] = {s, 0, 0, 0};
      size_t i = 0;
      do {
        std::memcpy(dst + i * item, src + offset_of(coords, tensor.strides_) * item, item);
        ++i;
      } while (next_coords(coords + 1, part_shape));
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::unique_ptr<Dense> Dense::clone() const {
  return copy(buffer_.data(), buffer_.size(), type_, shape_, layout_);
}

std::unique_ptr<Dense> Dense::relayout(Layout layout) const {
  // The same layout only needs a clone.
  if (layout == layout_) return clone();
  auto out = unfilled(type_, shape_, layout);
  const size_t item = item_size();
  uint32_t coords[Shape::max_dims] = {0, 0, 0, 0};
  // A do-while, because the all-zero start is itself the first element.
  do {
    std::memcpy(out->buffer_.data() + offset_of(coords, out->strides_) * item,
                buffer_.data() + offset_of(coords, strides_) * item, item);
  } while (next_coords(coords, shape_));
  return out;
}

std::unique_ptr<Dense> Dense::reinterpret(Shape const& shape, Layout layout) const {
  // Only the element count must match. The storage bytes are kept in order under the new shape and
  // layout, so each element's position follows from the new strides.
  if (shape.num_elements() != count_) {
    throw std::invalid_argument("Dense::reinterpret: shape " + shape.to_string() + " holds " +
                                std::to_string(shape.num_elements()) + " elements, the tensor " +
                                std::to_string(count_));
  }
  return copy(buffer_.data(), buffer_.size(), type_, shape, layout);
}

size_t Dense::index_of(const uint32_t* coords, size_t n) const {
  // The number of coordinates must equal `ndims`, and each coordinate must be below its extent.
  if (n != shape_.ndims()) panic("Coordinates are out-of-range");
  for (size_t i = 0; i < n; ++i) {
    if (coords[i] >= shape_[i]) panic("Coordinates are out-of-range");
  }
  return offset_of(coords, strides_);
}

void Dense::index_out_of_range() { panic("Coordinates are out-of-range"); }

}  // namespace velmo
