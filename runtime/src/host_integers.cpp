// Integers as the software forward reads and stores them.

#include "host_integers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "host_check.h"
#include "saturating.h"

namespace velmo::host_forward {

using sat::clamp;

namespace {

// Every tensor type but float32 holds integers, which an IntegerReader reads.
bool holds_integers(TensorType type) { return type != TensorType::float32 && tensor_type_size(type) != 0; }

}  // namespace

void not_integers(TensorType type) {
  throw std::runtime_error(std::string("software forward: cannot read ") + tensor_type_name(type) +
                           " values as integers");
}

void require_integers(Dense const& tensor) {
  if (tensor.size() > 0 && !holds_integers(tensor.type())) not_integers(tensor.type());
}

float float_at(Dense const& tensor, size_t index) {
  if (tensor.type() == TensorType::float32) return tensor.at_index<float>(index);
  return float(IntegerReader(tensor)[index]);
}

std::shared_ptr<const Dense> row_major(std::shared_ptr<const Dense> tensor) {
  if (tensor->layout() == Dense::Layout::RowMajor) return tensor;
  return tensor->relayout(Dense::Layout::RowMajor);
}

std::shared_ptr<const Dense> integer_input(Layer const& layer, std::shared_ptr<const Dense> const& in, size_t k) {
  const Shape expected = layer.input_dimensions().at(k);
  if (in->dimensions() != expected) shape_mismatch(layer, in->dimensions(), expected);
  if (in->type() == TensorType::float32) throw std::runtime_error(float_input_message(layer));
  return row_major(in);
}

TensorType output_type(Layer const& layer) {
  if (layer.has_activation() && layer.output_bits() <= 8) {
    return layer.output_signed() ? TensorType::int8 : TensorType::uint8;
  }
  return TensorType::int32;
}

namespace {

// Stores the values clamped to [low, high] as T, through one typed view of the storage
// (more values than the tensor holds panic as writing past its end does).
template <class T>
void store(Dense* out, size_t offset, int64_t const* values, size_t count, int64_t low, int64_t high) {
  if (offset + count > out->size()) out->set_index<T>(offset + count - 1, T(0));
  T* data = out->data<T>() + offset;
  for (size_t i = 0; i < count; ++i) data[i] = T(clamp(values[i], low, high));
}

}  // namespace

void store_integers(Dense* out, size_t offset, int64_t const* values, size_t count) {
  switch (out->type()) {
    case TensorType::uint8: store<uint8_t>(out, offset, values, count, 0, 255); break;
    case TensorType::int8: store<int8_t>(out, offset, values, count, -128, 127); break;
    case TensorType::int16: store<int16_t>(out, offset, values, count, -32768, 32767); break;
    default: store<int32_t>(out, offset, values, count, kInt32Min, kInt32Max); break;
  }
}

void store_integers(Dense* out, size_t offset, std::vector<int64_t> const& values) {
  store_integers(out, offset, values.data(), values.size());
}

std::shared_ptr<Dense> integer_tensor(TensorType type, Shape const& shape, std::vector<int64_t> const& values) {
  std::shared_ptr<Dense> out = Dense::unfilled(type, shape);
  store_integers(out.get(), 0, values);
  // The elements past the last value given are zero.
  const size_t element_bytes = out->size() == 0 ? 0 : out->size_bytes() / out->size();
  const size_t written = values.size() * element_bytes;
  std::memset(out->buffer().data() + written, 0, out->size_bytes() - written);
  return out;
}

}  // namespace velmo::host_forward
