// Model serialization: a hand-written little-endian binary layout.
//
//   header   "VLMO", u16 format version (1), u32 layer count
//   layer    u32 type; name; u32 count + (key, i32) params in sorted key order;
//            u32 count + inbound layer names; u32 count + variables in names() order,
//            each: name, u8 tensor type, u8 layout, u8 ndims, 4 x u32 extents (unused
//            ones 0), u32 byte count, the bytes
//   trailer  u8 learning flag; when 1: u32 learning type, u32 count + (key, f64) pairs in
//            sorted key order
// A string is a u32 length and its bytes.
//
// Loading rebuilds the model through Layer::create, Variables::set, Model::add and
// Model::compile. The stored variables are set before the layer is added. The reader
// accepts only what the writer produces, so that a damaged buffer is refused rather than
// loaded as another model: sorted unique keys, zero unused extents, flags 0 or 1, names
// in valid UTF-8, exactly the variables the built layer needs (in its order, with its
// element types, shapes and layouts: none made up from defaults), a layer that can
// answer its bit widths, learning parameters that hold what the rule is programmed
// from; and at the end to_buffer(from_buffer(b)) == b byte for byte.
// Every length is checked against the bytes left before anything is read or allocated.

#include <velmo/model.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include <velmo/layers.h>

namespace velmo {

namespace {

constexpr char kMagic[4] = {'V', 'L', 'M', 'O'};
constexpr uint16_t kFormatVersion = 1;

// Writes the layout's values into a sink: a counter (the size, so that a buffer is made
// once at its final size), a filler (bytes into that buffer) or a comparer (a loaded
// buffer checked against what its model writes, with no second copy of it).
template <class Sink>
class Writer {
 public:
  explicit Writer(Sink* sink) : sink_(sink) {}
  void u8(uint8_t v) { le(v, 1); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    le(bits, 8);
  }
  void raw(const uint8_t* data, size_t n) { sink_->put(data, n); }
  void count(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Model: too large to serialize");
    u32(static_cast<uint32_t>(n));
  }
  void str(std::string const& s) {
    count(s.size());
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

 private:
  void le(uint64_t v, size_t n) {
    uint8_t bytes[8];
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    sink_->put(bytes, n);
  }
  Sink* sink_;
};

class Counter {
 public:
  void put(const uint8_t*, size_t n) { size_ += n; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

[[noreturn]] void wrong_size() {
  throw std::invalid_argument("Model: the buffer does not have the size of the serialization");
}

class Filler {
 public:
  Filler(uint8_t* out, size_t size) : at_(out), left_(size) {}
  void put(const uint8_t* data, size_t n) {
    if (n > left_) wrong_size();
    if (n > 0) std::memcpy(at_, data, n);
    at_ += n;
    left_ -= n;
  }
  bool full() const { return left_ == 0; }

 private:
  uint8_t* at_;
  size_t left_;
};

class Comparer {
 public:
  Comparer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void put(const uint8_t* bytes, size_t n) {
    if (!same_) return;
    same_ = n <= size_ - pos_ && (n == 0 || std::memcmp(data_ + pos_, bytes, n) == 0);
    pos_ += same_ ? n : 0;
  }
  bool matches() const { return same_ && pos_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool same_ = true;
};

[[noreturn]] void invalid() { throw std::invalid_argument("Invalid model buffer"); }

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): what a
// Python str encodes to, so every stored name reads back as one.
bool valid_utf8(std::string const& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    size_t more;
    unsigned low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size_t(end - p) < more) return false;
    if (*p < low || *p > high) return false;
    for (size_t i = 1; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += more;
  }
  return true;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  double f64() {
    const uint64_t bits = le(8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  const uint8_t* take(size_t n) {
    if (n > size_ - pos_) invalid();
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // A name: refused unless valid UTF-8.
  std::string str() {
    const uint32_t n = u32();
    const uint8_t* p = take(n);
    std::string s(reinterpret_cast<const char*>(p), n);
    if (!valid_utf8(s)) invalid();
    return s;
  }
  bool at_end() const { return pos_ == size_; }

 private:
  uint64_t le(size_t n) {
    const uint8_t* p = take(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool known_layer_type(uint32_t value) {
  switch (static_cast<LayerType>(value)) {
    case LayerType::InputData:
    case LayerType::InputConvolutional:
    case LayerType::FullyConnected:
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
    case LayerType::Add:
    case LayerType::Dense2D:
    case LayerType::Concatenate:
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Conv2DTranspose:
    case LayerType::ExtractToken:
    case LayerType::Dequantizer:
    case LayerType::DepthwiseConv2DTranspose:
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseBufferTempConv:
    case LayerType::StatefulRecurrentLegacy:
    case LayerType::Dense1D: return true;
    case LayerType::Unknown: break;
  }
  return false;
}

template <class Sink>
void write_tensor(Writer<Sink>* w, Dense const& tensor) {
  w->u8(static_cast<uint8_t>(tensor.type()));
  w->u8(static_cast<uint8_t>(tensor.layout()));
  const Shape shape = tensor.dimensions();
  w->u8(static_cast<uint8_t>(shape.ndims()));
  for (uint32_t i = 0; i < Shape::max_dims; ++i) w->u32(shape[i]);
  w->count(tensor.size_bytes());
  w->raw(tensor.buffer().data(), tensor.size_bytes());
}

std::shared_ptr<Dense> read_tensor(Reader* r) {
  const uint8_t type = r->u8();
  const uint8_t layout = r->u8();
  const uint8_t ndims = r->u8();
  uint32_t extents[Shape::max_dims];
  for (auto& e : extents) e = r->u32();
  const uint32_t bytes = r->u32();
  if (type > static_cast<uint8_t>(TensorType::bit) || layout > 1 || ndims < 1 || ndims > Shape::max_dims) invalid();
  uint64_t expected = tensor_type_size(static_cast<TensorType>(type));
  for (uint32_t i = 0; i < Shape::max_dims; ++i) {
    if ((i < ndims) != (extents[i] != 0)) invalid();  // used extents non-zero, unused ones 0
    if (i < ndims) {
      expected *= extents[i];
      if (expected > std::numeric_limits<uint32_t>::max()) invalid();
    }
  }
  if (expected != bytes) invalid();
  const uint8_t* data = r->take(bytes);
  const Shape shape(std::vector<uint32_t>(extents, extents + ndims));
  return Dense::copy(data, bytes, static_cast<TensorType>(type), shape, static_cast<Dense::Layout>(layout));
}

void read_layer(Reader* r, Model* model) {
  const uint32_t type = r->u32();
  if (!known_layer_type(type)) invalid();
  const std::string name = r->str();

  std::map<std::string, int> entries;
  const uint32_t n_params = r->u32();
  for (uint32_t i = 0; i < n_params; ++i) {
    std::string key = r->str();
    const int32_t value = r->i32();
    if (!entries.empty() && !(entries.rbegin()->first < key)) invalid();  // sorted, unique
    entries.emplace(std::move(key), value);
  }

  std::vector<std::shared_ptr<Layer>> inbound;
  const uint32_t n_inbound = r->u32();
  for (uint32_t i = 0; i < n_inbound; ++i) {
    const std::string in_name = r->str();
    std::shared_ptr<Layer> in;
    for (auto const& held : model->layers()) {
      if (held->get_name() == in_name) in = held;
    }
    if (!in) invalid();
    inbound.push_back(std::move(in));
  }
  // add() would link a layer without inbound to the previous layer; the writer never
  // stores that form, so it would not load back identically.
  if (inbound.empty() && model->layer_count() > 0) invalid();

  auto layer = Layer::create(*LayerParams::create(static_cast<LayerType>(type), entries), name);
  if (!layer) invalid();
  std::vector<std::string> stored;
  const uint32_t n_vars = r->u32();
  for (uint32_t i = 0; i < n_vars; ++i) {
    std::string var_name = r->str();
    auto tensor = read_tensor(r);
    if (layer->variables()->has(var_name)) invalid();
    layer->variables()->set(var_name, std::move(tensor));
    stored.push_back(std::move(var_name));
  }
  static_cast<LayerImpl&>(*layer).require_variables();
  model->add(layer, inbound);

  // Exactly the variables the layer needs, each as it needs it: a renamed, missing or
  // reshaped variable is damage, never replaced by a default.
  auto const& built = static_cast<LayerImpl const&>(*layer);
  std::vector<std::string> needed;
  for (auto const& wanted : built.needed_variables()) needed.push_back(wanted.name);
  if (stored != needed) invalid();
  built.check_variables();
  // The bit widths read parameters ("act_bits" with an activation) only when asked: a
  // layer that cannot answer lacks a parameter it needs.
  (void)built.input_bits();
  (void)built.output_bits();
}

}  // namespace

namespace {

template <class Sink>
void write_model(Model const& model, Sink* sink) {
  Writer<Sink> w(sink);
  w.raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
  w.u16(kFormatVersion);
  w.count(model.layers().size());
  for (auto const& layer : model.layers()) {
    auto const& params = *layer->params();
    w.u32(static_cast<uint32_t>(params.layer_type()));
    w.str(layer->get_name());
    const auto keys = params.keys();
    w.count(keys.size());
    for (auto const& key : keys) {
      w.str(key);
      w.i32(params.get(key));
    }
    const auto inbound = layer->inbound_layers();
    w.count(inbound.size());
    for (auto const& in : inbound) w.str(in->get_name());
    auto const& variables = *layer->variables();
    const auto names = variables.names();
    w.count(names.size());
    for (auto const& name : names) {
      w.str(name);
      write_tensor(&w, *variables.get(name));
    }
  }
  LearningParams const* learning = model.learning().get();
  w.u8(learning ? 1 : 0);
  if (learning) {
    w.u32(static_cast<uint32_t>(learning->learning_type()));
    const auto keys = learning->keys();
    w.count(keys.size());
    for (auto const& key : keys) {
      w.str(key);
      w.f64(learning->get(key));
    }
  }
}

}  // namespace

size_t Model::buffer_size() const {
  Counter counter;
  write_model(*this, &counter);
  return counter.size();
}

void Model::to_buffer(uint8_t* out, size_t size) const {
  if (out == nullptr && size != 0) throw std::invalid_argument("Model: no buffer to serialize into");
  Filler filler(out, size);
  write_model(*this, &filler);
  if (!filler.full()) wrong_size();
}

std::vector<uint8_t> Model::to_buffer() const {
  std::vector<uint8_t> bytes(buffer_size());
  to_buffer(bytes.data(), bytes.size());
  return bytes;
}

std::unique_ptr<Model> Model::from_buffer(const uint8_t* data, size_t size) {
  if (data == nullptr && size != 0) invalid();
  Reader r(data, size);
  auto model = create();
  try {
    const uint8_t* magic = r.take(sizeof kMagic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) invalid();
    if (r.u16() != kFormatVersion) invalid();
    const uint32_t n_layers = r.u32();
    for (uint32_t i = 0; i < n_layers; ++i) read_layer(&r, model.get());

    const uint8_t has_learning = r.u8();
    if (has_learning > 1) invalid();
    if (has_learning) {
      const uint32_t type = r.u32();
      if (type != static_cast<uint32_t>(LearningType::VelmoUnsupervised)) invalid();
      std::map<std::string, double> entries;
      const uint32_t n = r.u32();
      for (uint32_t i = 0; i < n; ++i) {
        std::string key = r.str();
        const double value = r.f64();
        if (!entries.empty() && !(entries.rbegin()->first < key)) invalid();
        entries.emplace(std::move(key), value);
      }
      // The learning rule is programmed from these; without one it would fail only
      // when mapped.
      for (const char* key : {"num_weights", "initial_plasticity", "learning_competition", "min_plasticity",
                              "plasticity_decay"}) {
        if (entries.count(key) == 0) invalid();
      }
      model->compile(LearningParams::create(static_cast<LearningType>(type), entries));
    }
    if (!r.at_end()) invalid();
    // Whatever the checks above miss (a variable the build normalised, ...) shows here.
    Comparer again(data, size);
    write_model(*model, &again);
    if (!again.matches()) invalid();
  } catch (std::bad_alloc const&) {
    throw;
  } catch (std::exception const&) {
    // A layer or learning rule the library refuses is as malformed as a bad length.
    invalid();
  }
  return model;
}

}  // namespace velmo
