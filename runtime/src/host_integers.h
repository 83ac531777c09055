#pragma once
// Integers as the software forward reads and stores them: a sample's values, a tensor's
// elements whatever their type, and outputs saturated to their element type.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <velmo/layer.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

namespace velmo::host_forward {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// One sample as integers, (w, h, c) in row-major order.
struct Activations {
  uint32_t w = 0, h = 0, c = 0;
  std::vector<int64_t> values;

  int64_t at(uint32_t x, uint32_t y, uint32_t ch) const { return values[(size_t(x) * h + y) * c + ch]; }
};

// std::runtime_error "software forward: cannot read <type> values as integers".
[[noreturn]] void not_integers(TensorType type);

// Reads a tensor's integers by storage index, its element type looked at once: the
// loops over weights and samples read every element through one.
class IntegerReader {
 public:
  explicit IntegerReader(Dense const& tensor)
      : tensor_(&tensor), data_(tensor.buffer().data()), count_(tensor.size()) {
    switch (tensor.type()) {
      case TensorType::int32: storage_ = Storage::Int32; break;
      case TensorType::int16: storage_ = Storage::Int16; break;
      case TensorType::uint8:
      case TensorType::uint4:
      case TensorType::uint2: storage_ = Storage::UInt8; break;
      case TensorType::int8:
      case TensorType::int4:
      case TensorType::int2:
      case TensorType::bit: storage_ = Storage::Int8; break;
      default: not_integers(tensor.type());
    }
  }

  int64_t operator[](size_t index) const {
    switch (storage_) {
      case Storage::Int32: return read<int32_t>(index);
      case Storage::Int16: return read<int16_t>(index);
      case Storage::UInt8: return read<uint8_t>(index);
      case Storage::Int8: return read<int8_t>(index);
    }
    return 0;
  }

  // Calls `f` once with the elements as an array of their storage type (int32_t,
  // int16_t, uint8_t or int8_t), of which the caller reads only indices below `end`
  // (past the elements, `end` panics as reading its last index would). A loop over many
  // elements then looks at the element type once, and multiplies each element as the
  // 64-bit integer it is: through operator[], whose four reads meet in one value, the
  // compiler may no longer see that and multiply every product in 128 x 128 bits.
  template <class F>
  void with_elements(size_t end, F&& f) const {
    if (end > count_) static_cast<void>((*this)[end - 1]);
    switch (storage_) {
      case Storage::Int32: f(reinterpret_cast<const int32_t*>(data_)); break;
      case Storage::Int16: f(reinterpret_cast<const int16_t*>(data_)); break;
      case Storage::UInt8: f(reinterpret_cast<const uint8_t*>(data_)); break;
      case Storage::Int8: f(reinterpret_cast<const int8_t*>(data_)); break;
    }
  }

 private:
  enum class Storage { Int32, Int16, UInt8, Int8 };

  template <class T>
  int64_t read(size_t index) const {
    // Past the end, the tensor's own read panics as it does for any bad index.
    if (index >= count_) return tensor_->at_index<T>(index);
    return reinterpret_cast<const T*>(data_)[index];
  }

  Dense const* tensor_;
  const uint8_t* data_;
  size_t count_;
  Storage storage_ = Storage::Int8;
};

// Refuses, as reading its values would, a tensor that does not hold integers (an empty
// tensor has no value to refuse); reads none.
void require_integers(Dense const& tensor);

// The element at a storage index as a float: float32 as it is, integers converted.
float float_at(Dense const& tensor, size_t index);

std::shared_ptr<const Dense> row_major(std::shared_ptr<const Dense> tensor);

// The k-th input of the layer in row-major order, after checking it has the shape the
// layer was built for (which the layer's check found to be (w, h, c)) and holds integers.
std::shared_ptr<const Dense> integer_input(Layer const& layer, std::shared_ptr<const Dense> const& in, size_t k);

// The element type a computing layer stores its output in: uint8 (int8 when its output
// is signed) with an activation and at most 8 output bits, else int32.
TensorType output_type(Layer const& layer);

// Stores integer values in a tensor of `type`, saturating to the type's range.
std::shared_ptr<Dense> integer_tensor(TensorType type, Shape const& shape, std::vector<int64_t> const& values);

// Stores them from the storage index `offset` of `out` on, as integer_tensor does.
void store_integers(Dense* out, size_t offset, std::vector<int64_t> const& values);
void store_integers(Dense* out, size_t offset, int64_t const* values, size_t count);

}  // namespace velmo::host_forward
