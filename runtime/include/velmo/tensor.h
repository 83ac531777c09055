#pragma once
// Tensors: element types, the byte buffer, and the dense tensor with its typed,
// bounds-checked element access.
//
// Every element takes whole bytes: the narrow types (int4, int2, bit, uint4, uint2)
// are stored one element per byte, signed narrow types as int8_t and unsigned ones as
// uint8_t. A typed read must ask for exactly the storage type.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <velmo/shape.h>

namespace velmo {

enum class TensorType : uint32_t {
  int32 = 0,
  float32 = 1,
  uint8 = 2,
  int16 = 3,
  int8 = 4,
  int4 = 5,
  int2 = 6,
  uint4 = 7,
  uint2 = 8,
  bit = 9,
};

// "int32" ... "bit"; "unknown" for any other value.
const char* tensor_type_name(TensorType type);
// Bytes per element in storage; 0 for a value that is not a tensor type.
size_t tensor_type_size(TensorType type);
// True for the types whose values are signed (float32 included).
bool tensor_type_is_signed(TensorType type);

// The bytes of a tensor, owned; zero-filled when made, unless made unfilled.
class Buffer {
 public:
  explicit Buffer(size_t bytes) : bytes_(new uint8_t[bytes]()), size_(bytes) {}
  // Bytes as the allocator leaves them, for a maker that writes every one.
  static Buffer unfilled(size_t bytes) { return Buffer(std::unique_ptr<uint8_t[]>(new uint8_t[bytes]), bytes); }
  size_t size() const { return size_; }
  const uint8_t* data() const { return bytes_.get(); }
  // Counted as a write: see writes().
  uint8_t* data() {
    ++writes_;
    return bytes_.get();
  }
  // How many times the bytes were handed out for writing. A reader that keeps what it
  // read (a host run's setup) compares it to know whether the values can have changed
  // since; a write made after that read through a pointer taken before it goes unseen.
  uint64_t writes() const { return writes_; }

 private:
  Buffer(std::unique_ptr<uint8_t[]> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
  uint64_t writes_ = 0;
};

class Dense;

class Tensor {
 public:
  virtual ~Tensor() = default;
  virtual TensorType type() const = 0;
  virtual Shape dimensions() const = 0;

  // Dense is the only kind of tensor, so this is a checked cast. Null gives null; a
  // tensor of another class throws std::invalid_argument.
  static std::shared_ptr<const Dense> ensure_dense(std::shared_ptr<const Tensor> tensor);
  static std::shared_ptr<Dense> ensure_dense(std::shared_ptr<Tensor> tensor);
};

namespace detail {

// Whether T is the storage type of elements of the given tensor type.
template <class T>
constexpr bool stores_as(TensorType type) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, int8_t>) {
    return type == TensorType::int8 || type == TensorType::int4 || type == TensorType::int2 ||
           type == TensorType::bit;
  } else if constexpr (std::is_same_v<U, uint8_t>) {
    return type == TensorType::uint8 || type == TensorType::uint4 || type == TensorType::uint2;
  } else if constexpr (std::is_same_v<U, int16_t>) {
    return type == TensorType::int16;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return type == TensorType::int32;
  } else if constexpr (std::is_same_v<U, float>) {
    return type == TensorType::float32;
  } else {
    return false;
  }
}

// Panics with "Wrong requested type %s for a tensor of type %s.", the requested type
// named as the compiler's type_info does ("a" int8_t, "h" uint8_t, "s" int16_t,
// "i" int32_t, "f" float).
[[noreturn]] void wrong_requested_type(const char* requested, TensorType actual);

}  // namespace detail

class Dense : public Tensor {
 public:
  enum class Layout { RowMajor = 0, ColMajor = 1 };
  // Element strides, one per dimension in use.
  using Strides = std::vector<size_t>;

  // A zero-filled tensor. The shape needs 1 to 4 dimensions (else std::invalid_argument)
  // and no zero extent (else the Shape panic).
  static std::unique_ptr<Dense> create(TensorType type, Shape const& shape,
                                       Layout layout = Layout::RowMajor);
  // The same, its storage not filled: for a maker that writes every element.
  static std::unique_ptr<Dense> unfilled(TensorType type, Shape const& shape,
                                         Layout layout = Layout::RowMajor);
  // A tensor owning a copy of `bytes` bytes at `src`, laid out as `layout` says.
  // std::invalid_argument when `bytes` is not the element count times the item size.
  static std::unique_ptr<Dense> copy(const void* src, size_t bytes, TensorType type,
                                     Shape const& shape, Layout layout = Layout::RowMajor);
  // Cuts along dimension 0: part i holds the elements whose first coordinate is i,
  // with dimension 0 dropped, in RowMajor order whatever the source layout.
  // std::invalid_argument for a tensor of one dimension (the parts would have none).
  static std::vector<std::shared_ptr<Dense>> split(Dense const& tensor);
  // RowMajor: the last dimension is contiguous; ColMajor: the first one is.
  static Strides eval_strides(Shape const& shape, Layout layout);

  Dense(Dense const&) = delete;
  Dense& operator=(Dense const&) = delete;

  TensorType type() const override { return type_; }
  Shape dimensions() const override { return shape_; }
  Layout layout() const { return layout_; }
  Strides const& strides() const { return strides_; }
  // Element count.
  size_t size() const { return count_; }
  // Bytes per element and bytes in total.
  size_t item_size() const { return tensor_type_size(type_); }
  size_t size_bytes() const { return buffer_.size(); }
  Buffer const& buffer() const { return buffer_; }
  Buffer& buffer() { return buffer_; }
  // The writes counted by the buffer: every non-const data<T>(), set and set_index, and
  // every data() of the non-const buffer(), counts one.
  uint64_t writes() const { return buffer_.writes(); }

  // An independent copy.
  std::unique_ptr<Dense> clone() const;
  // The same logical elements stored in `layout`.
  std::unique_ptr<Dense> relayout(Layout layout) const;
  // The same bytes read with another shape and layout; std::invalid_argument when the
  // element count differs.
  std::unique_ptr<Dense> reinterpret(Shape const& shape, Layout layout) const;

  // Storage index of an element; panics with "Coordinates are out-of-range" when the
  // number of coordinates is not ndims or a coordinate is past its extent.
  size_t index_of(std::initializer_list<uint32_t> coords) const {
    return index_of(coords.begin(), coords.size());
  }
  size_t index_of(std::vector<uint32_t> const& coords) const {
    return index_of(coords.data(), coords.size());
  }
  size_t index_of(const uint32_t* coords, size_t n) const;

  // Typed views of the storage. T must be the storage type (see the file comment).
  template <class T>
  const T* data() const {
    check_type<T>();
    return reinterpret_cast<const T*>(buffer_.data());
  }
  template <class T>
  T* data() {
    check_type<T>();
    return reinterpret_cast<T*>(buffer_.data());
  }

  // Typed, bounds-checked element read and write.
  template <class T>
  T at(std::initializer_list<uint32_t> coords) const {
    check_type<T>();
    return reinterpret_cast<const T*>(buffer_.data())[index_of(coords)];
  }
  template <class T>
  T at(std::vector<uint32_t> const& coords) const {
    check_type<T>();
    return reinterpret_cast<const T*>(buffer_.data())[index_of(coords)];
  }
  template <class T>
  void set(std::initializer_list<uint32_t> coords, T value) {
    check_type<T>();
    reinterpret_cast<T*>(buffer_.data())[index_of(coords)] = value;
  }
  template <class T>
  void set(std::vector<uint32_t> const& coords, T value) {
    check_type<T>();
    reinterpret_cast<T*>(buffer_.data())[index_of(coords)] = value;
  }

  // Typed, bounds-checked access by storage index (0 .. size()-1), for code that walks
  // the storage through strides(). Past the end panics like a bad coordinate.
  template <class T>
  T at_index(size_t index) const {
    check_type<T>();
    check_index(index);
    return reinterpret_cast<const T*>(buffer_.data())[index];
  }
  template <class T>
  void set_index(size_t index, T value) {
    check_type<T>();
    check_index(index);
    reinterpret_cast<T*>(buffer_.data())[index] = value;
  }

 private:
  Dense(TensorType type, Shape const& shape, Layout layout, bool filled);

  template <class T>
  void check_type() const {
    if (!detail::stores_as<T>(type_)) detail::wrong_requested_type(typeid(T).name(), type_);
  }
  // Inline: element reads call it once per element.
  void check_index(size_t index) const {
    if (index >= count_) index_out_of_range();
  }
  [[noreturn]] static void index_out_of_range();

  TensorType type_;
  Shape shape_;
  Layout layout_;
  Strides strides_;
  size_t count_;
  Buffer buffer_;
};

}  // namespace velmo
