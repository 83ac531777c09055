// The software forward: a small integer reference that runs one sample through a run of
// layers on the host. It is what an unmapped model, a model mapped on a virtual device
// and the trailing software sequence of a mapped model compute.
//
// Activations are (w, h, c) and read in row-major order. Convolutions sum their products
// over their computed padding (zeros, or the layer's padding value) exactly and saturate
// each sum to int64, the accumulator; they pool the accumulators (max, or the floored
// mean of the valid window positions), then apply the output stage of their generation
// per filter (every shift, product and sum there saturating to int64 too):
//   second generation, acc' = acc + (bias << bias_shift):
//     no activation: acc' as int32;
//     ReLU: clamp((acc' * output_scales) >> output_shift, 0, 2^bits - 1), a negative
//           shift shifting left, clipped at max_value << max_value_shift when max_value
//           is not 0 (0 leaves the range to the output bits);
//   first generation:
//     with activation: acc <= threshold ? 0 : min(floor(16 (acc - threshold) / t16) + 1,
//                      2^act_bits - 1), t16 the step in sixteenths as the chip stores it
//                      (get_threshold_t16_from_act_steps);
//     without: acc as int32.
// Dense layers flatten their input in row-major (x, y, c) order. Weights are read by
// their logical coordinates, so any storage layout works:
//   Conv2D, InputConv2D [x, y, c, f]; DepthwiseConv2D [x, y, 0, c];
//   Convolutional [f, c, y, x]; SeparableConvolutional [0, c, y, x] then pointwise
//   [f, c, 0, 0]; InputConvolutional [y, x, c, f]; Dense1D [i, u]; FullyConnected [u, i].
// "input_shift" (second generation) shifts every input value left before the sums.
// Outputs are uint8 when the layer has an activation and at most 8 output bits (int8
// when it says its output is signed), else int32; Dequantizer gives float32, InputData
// and Concatenate keep their input's type.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer.h>
#include <velmo/layers.h>
#include <velmo/runtime_info.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "saturating.h"

namespace velmo {

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// "software forward: layer '<name>'", which begins every refusal of a layer's run.
std::string layer_text(Layer const& layer) { return "software forward: layer '" + layer.get_name() + "'"; }

// The same with the layer's type: "... of type <type>".
std::string typed_layer_text(Layer const& layer) {
  return layer_text(layer) + " of type " + layer_type_name(layer.params()->layer_type());
}

std::string not_implemented_message(Layer const& layer) {
  return typed_layer_text(layer) + " is not implemented by the runtime stand-in";
}

[[noreturn]] void not_implemented(Layer const& layer) { throw std::runtime_error(not_implemented_message(layer)); }

bool covered(LayerType type) {
  switch (type) {
    case LayerType::InputData:
    case LayerType::Dequantizer:
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Dense1D:
    case LayerType::Convolutional:
    case LayerType::InputConvolutional:
    case LayerType::SeparableConvolutional:
    case LayerType::FullyConnected:
    case LayerType::Add:
    case LayerType::Concatenate: return true;
    default: return false;
  }
}

bool second_generation(LayerType type) {
  return type == LayerType::Conv2D || type == LayerType::InputConv2D || type == LayerType::DepthwiseConv2D ||
         type == LayerType::Dense1D;
}

// The second generation's output stage here has no lookup table: no activation or ReLU.
bool v2_activation_covered(Layer const& layer) {
  const int activation = layer.params()->get_or("activation", 0);
  return activation == static_cast<int>(ActivationType::NoActivation) ||
         activation == static_cast<int>(ActivationType::ReLU);
}

std::string uncovered_activation_message(Layer const& layer) {
  const int activation = layer.params()->get_or("activation", 0);
  if (activation != static_cast<int>(ActivationType::LUT)) {
    return typed_layer_text(layer) + " has an activation of type " + std::to_string(activation) +
           ", which the runtime stand-in does not implement";
  }
  return typed_layer_text(layer) + " has a lookup-table activation, which the runtime stand-in does not implement";
}

// Every type but these reads its inputs as integers (activations()), in (w, h, c).
bool reads_integers(LayerType type) {
  return type != LayerType::InputData && type != LayerType::Dequantizer && type != LayerType::Concatenate;
}

using sat::clamp;
using sat::shift_left;
using sat::shift_right;
using sat::to_int64;

int64_t unsigned_max(int bits) { return bits >= 62 ? (int64_t(1) << 62) : (int64_t(1) << std::max(bits, 0)) - 1; }

// ---------------------------------------------------------------------------------
// Sample values

// One sample as integers, (w, h, c) in row-major order.
struct Activations {
  uint32_t w = 0, h = 0, c = 0;
  std::vector<int64_t> values;

  int64_t at(uint32_t x, uint32_t y, uint32_t ch) const { return values[(size_t(x) * h + y) * c + ch]; }
};

// Every tensor type but float32 holds integers, which integer_at reads.
bool holds_integers(TensorType type) { return type != TensorType::float32 && tensor_type_size(type) != 0; }

[[noreturn]] void not_integers(TensorType type) {
  throw std::runtime_error(std::string("software forward: cannot read ") + tensor_type_name(type) +
                           " values as integers");
}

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

int64_t integer_at(Dense const& tensor, size_t index) { return IntegerReader(tensor)[index]; }

// Refuses, as reading its values would, a tensor that does not hold integers (an empty
// tensor has no value to refuse); reads none.
void require_integers(Dense const& tensor) {
  if (tensor.size() > 0 && !holds_integers(tensor.type())) not_integers(tensor.type());
}

float float_at(Dense const& tensor, size_t index) {
  if (tensor.type() == TensorType::float32) return tensor.at_index<float>(index);
  return float(integer_at(tensor, index));
}

std::string float_input_message(Layer const& layer) {
  return layer_text(layer) + " takes integer inputs, not float32";
}

std::string mixed_inputs_message(Layer const& layer) {
  return "software forward: the inputs of layer '" + layer.get_name() + "' mix float32 and integer values";
}

std::string not_three_dimensional_message(Layer const& layer) {
  return layer_text(layer) + " needs (w, h, c) inputs";
}

// Whether the layer's output is float32 whatever the sample: a Dequantizer's, or a
// Concatenate's that joins one.
bool gives_float(Layer const& layer) {
  std::vector<Layer const*> work{&layer};
  while (!work.empty()) {
    Layer const* next = work.back();
    work.pop_back();
    const LayerType type = next->params()->layer_type();
    if (type == LayerType::Dequantizer) return true;
    if (type != LayerType::Concatenate) continue;
    for (auto const& in : next->inbound_layers()) work.push_back(in.get());
  }
  return false;
}

std::shared_ptr<const Dense> row_major(std::shared_ptr<const Dense> tensor) {
  if (tensor->layout() == Dense::Layout::RowMajor) return tensor;
  return tensor->relayout(Dense::Layout::RowMajor);
}

[[noreturn]] void shape_mismatch(Layer const& layer, Shape const& actual, Shape const& expected) {
  throw std::invalid_argument("Input shape " + actual.to_string() + " does not match the shape " +
                              expected.to_string() + " of layer '" + layer.get_name() + "'");
}

// The k-th input of the layer as integers, after checking it has the shape the layer
// was built for (which the layer's check found to be (w, h, c)).
Activations activations(Layer const& layer, std::shared_ptr<const Dense> const& in, size_t k) {
  const Shape expected = layer.input_dimensions().at(k);
  if (in->dimensions() != expected) shape_mismatch(layer, in->dimensions(), expected);
  if (in->type() == TensorType::float32) throw std::runtime_error(float_input_message(layer));
  auto const source = row_major(in);
  Activations a;
  a.w = expected[0];
  a.h = expected[1];
  a.c = expected[2];
  a.values.resize(source->size());
  const IntegerReader values(*source);
  for (size_t i = 0; i < a.values.size(); ++i) a.values[i] = values[i];
  return a;
}

// The element type a computing layer stores its output in.
TensorType output_type(Layer const& layer) {
  if (layer.has_activation() && layer.output_bits() <= 8) {
    return layer.output_signed() ? TensorType::int8 : TensorType::uint8;
  }
  return TensorType::int32;
}

// Stores integer values in a tensor of `type`, saturating to the type's range.
std::shared_ptr<Dense> integer_tensor(TensorType type, Shape const& shape, std::vector<int64_t> const& values) {
  std::shared_ptr<Dense> out = Dense::create(type, shape);
  for (size_t i = 0; i < values.size(); ++i) {
    const int64_t v = values[i];
    switch (type) {
      case TensorType::uint8: out->set_index<uint8_t>(i, uint8_t(clamp(v, 0, 255))); break;
      case TensorType::int8: out->set_index<int8_t>(i, int8_t(clamp(v, -128, 127))); break;
      case TensorType::int16: out->set_index<int16_t>(i, int16_t(clamp(v, -32768, 32767))); break;
      default: out->set_index<int32_t>(i, int32_t(clamp(v, kInt32Min, kInt32Max))); break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Variables

std::shared_ptr<const Dense> variable(Layer const& layer, const char* name) { return layer.variables()->find(name); }

std::shared_ptr<const Dense> required_variable(Layer const& layer, const char* name) {
  auto tensor = variable(layer, name);
  if (!tensor) throw std::runtime_error(layer_text(layer) + " has no variable '" + name + "'");
  return tensor;
}

// How a layer's setup reads the variables: `Check` looks only at what the layer's check
// looks at (whether a variable exists, its shape or size, its element type) and copies
// no value, so that it costs nothing that grows with the weights or the inputs; `Values`
// also copies out the values the computation reads.
enum class Reading { Check, Values };

// The layer's variable of that name as it is stored, checked to hold `count` values;
// null when the layer does not hold it.
std::shared_ptr<const Dense> counted_variable(Layer const& layer, const char* name, uint32_t count) {
  auto tensor = variable(layer, name);
  if (tensor && tensor->size() != count) {
    throw std::runtime_error("software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() +
                             "' holds " + std::to_string(tensor->size()) + " values, expected " +
                             std::to_string(count));
  }
  return tensor;
}

// A per-channel variable of `count` values, or `count` copies of `fallback` when the
// layer does not hold it; nothing when only checking.
std::vector<int64_t> per_channel(Layer const& layer, const char* name, uint32_t count, int64_t fallback,
                                 Reading reading) {
  auto const tensor = counted_variable(layer, name, count);
  if (reading == Reading::Check) {
    if (tensor) require_integers(*tensor);
    return {};
  }
  if (!tensor) return std::vector<int64_t>(count, fallback);
  auto const rows = row_major(tensor);
  std::vector<int64_t> values(count);
  const IntegerReader read(*rows);
  for (uint32_t i = 0; i < count; ++i) values[i] = read[i];
  return values;
}

// `count` copies of `value`; nothing when only checking.
std::vector<int64_t> same_per_channel(uint32_t count, int64_t value, Reading reading) {
  if (reading == Reading::Check) return {};
  return std::vector<int64_t>(count, value);
}

std::vector<double> per_channel_float(Layer const& layer, const char* name, uint32_t count, double fallback,
                                      Reading reading) {
  auto const tensor = counted_variable(layer, name, count);
  if (reading == Reading::Check) {
    if (tensor && tensor->type() != TensorType::float32) require_integers(*tensor);
    return {};
  }
  if (!tensor) return std::vector<double>(count, fallback);
  auto const rows = row_major(tensor);
  std::vector<double> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = float_at(*rows, i);
  return values;
}

// The activation steps of `count` filters in sixteenths, as the chip stores them (the
// recorders' conversion, which reads every element type), 16 each when the layer holds
// none; nothing when only checking.
std::vector<int64_t> per_channel_steps_t16(Layer const& layer, uint32_t count, Reading reading) {
  auto const tensor = counted_variable(layer, "act_step", count);
  if (reading == Reading::Check) return {};
  if (!tensor) return std::vector<int64_t>(count, 16);
  auto const steps = get_threshold_t16_from_act_steps(*row_major(tensor));
  std::vector<int64_t> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = steps->at_index<int32_t>(i);
  return values;
}

// The weights, checked against the shape the reading code indexes.
std::shared_ptr<const Dense> weights(Layer const& layer, const char* name, Shape const& expected) {
  auto tensor = required_variable(layer, name);
  if (tensor->dimensions() != expected) {
    throw std::runtime_error("software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() +
                             "' has the shape " + tensor->dimensions().to_string() + ", expected " +
                             expected.to_string());
  }
  if (tensor->type() == TensorType::float32) {
    throw std::runtime_error("software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() +
                             "' holds float32 values");
  }
  return tensor;
}

// ---------------------------------------------------------------------------------
// Output stages, per filter

struct OutputStage {
  virtual ~OutputStage() = default;
  virtual int64_t apply(int64_t acc, uint32_t f) const = 0;
};

struct V2Stage : OutputStage {
  V2Stage(Layer const& layer, uint32_t filters, Reading reading) {
    relu = layer.params()->get_or("activation", 0) == static_cast<int>(ActivationType::ReLU);
    bits = layer.output_bits();
    bias = per_channel(layer, "bias", filters, 0, reading);
    bias_shift = per_channel(layer, "bias_shift", filters, 0, reading);
    scales = per_channel(layer, "output_scales", filters, 1, reading);
    shift = per_channel(layer, "output_shift", filters, 0, reading);
    max_value = per_channel(layer, "max_value", filters, 0, reading);
    max_value_shift = per_channel(layer, "max_value_shift", filters, 0, reading);
  }

  int64_t apply(int64_t acc, uint32_t f) const override {
    const int64_t biased = to_int64(sat::wide(acc) + shift_left(bias[f], bias_shift[f]));
    if (!relu) return clamp(biased, kInt32Min, kInt32Max);
    int64_t v = shift_right(to_int64(sat::mul(biased, scales[f])), shift[f]);
    if (max_value[f] != 0) v = std::min(v, shift_left(max_value[f], max_value_shift[f]));
    return clamp(v, 0, unsigned_max(bits));
  }

  bool relu = false;
  int bits = 8;
  std::vector<int64_t> bias, bias_shift, scales, shift, max_value, max_value_shift;
};

struct V1Stage : OutputStage {
  V1Stage(Layer const& layer, uint32_t filters, Reading reading) {
    active = layer.has_activation();
    bits = layer.output_bits();
    threshold = per_channel(layer, "threshold", filters, 0, reading);
    step_t16 = per_channel_steps_t16(layer, filters, reading);
  }

  int64_t apply(int64_t acc, uint32_t f) const override {
    if (!active) return clamp(acc, kInt32Min, kInt32Max);
    if (acc <= threshold[f]) return 0;
    const int64_t top = unsigned_max(bits);
    // A step of 0 or below (a NaN step is stored as the least one) leaves no quotient: the
    // top value.
    if (step_t16[f] <= 0) return top;
    // (acc - threshold) / (step_t16 / 16), exact: both positive, so the division floors.
    const sat::wide q = (sat::wide(acc) - threshold[f]) * 16 / step_t16[f];
    return q >= top ? top : int64_t(q) + 1;
  }

  bool active = false;
  int bits = 1;
  std::vector<int64_t> threshold;
  std::vector<int64_t> step_t16;  // sixteenths
};

// ---------------------------------------------------------------------------------
// Convolutions
//
// Kernels and pooling windows visit only their taps that land inside their input, so a
// layer costs what its output needs whatever the size of its windows: a window larger
// than its input costs what the smallest window covering the input costs.

// The taps [first, end) of a window of `size` that land inside [0, extent) when its tap 0
// lands on `start`; empty for a size below 1. Window starts are an index (below 2^32)
// times a stride (below 2^31) less a lead (below 2^32), so they and these differences
// stay inside int64 whatever the strides and paddings.
struct Taps {
  int64_t first = 0;
  int64_t end = 0;
};

Taps taps_inside(int64_t start, int64_t size, int64_t extent) {
  Taps taps;
  taps.first = std::min(std::max<int64_t>(-start, 0), std::max<int64_t>(size, 0));
  taps.end = std::max(std::min(size, extent - start), taps.first);
  return taps;
}

// The taps that at least one of `count` windows, `stride` apart from -lead, reads
// inside [0, extent): the first window reads the last ones, the last window the first.
Taps taps_read(uint32_t count, int64_t stride, int64_t lead, int64_t extent, int64_t size) {
  if (count == 0) return {};
  Taps taps = taps_inside(int64_t(count - 1) * stride - lead, size, extent);
  taps.end = std::max(taps_inside(-lead, size, extent).end, taps.first);
  return taps;
}

// A kernel read by its logical (filter, channel, y, x) coordinates through the element
// strides of its tensor, whatever the layout; a coordinate the tensor does not hold
// has the stride 0 (it is always 0).
class KernelView {
 public:
  static constexpr int kNone = -1;

  KernelView() = default;
  KernelView(std::shared_ptr<const Dense> tensor, int filter_dim, int channel_dim, int y_dim, int x_dim)
      : tensor_(std::move(tensor)),
        reader_(*tensor_),
        filter_(stride(filter_dim)),
        channel_(stride(channel_dim)),
        y_(stride(y_dim)),
        x_(stride(x_dim)) {}

  int64_t at(uint32_t f, uint32_t c, int64_t j, int64_t i) const {
    return (*reader_)[f * filter_ + c * channel_ + size_t(j) * y_ + size_t(i) * x_];
  }

 private:
  size_t stride(int dim) const { return dim == kNone ? 0 : tensor_->strides().at(size_t(dim)); }

  std::shared_ptr<const Dense> tensor_;
  std::optional<IntegerReader> reader_;
  size_t filter_ = 0, channel_ = 0, y_ = 0, x_ = 0;
};

// What one convolution needs. A depthwise kernel has one channel: filter f reads input
// channel f through kernel channel 0.
struct ConvKernel {
  uint32_t kx = 1, ky = 1, sx = 1, sy = 1, filters = 0;
  bool depthwise = false;
  KernelView weights;
  std::vector<int64_t> pad;  // per input channel
};

uint32_t positive(int v) { return v < 1 ? 1u : uint32_t(v); }

// Accumulators (out_w, out_h, filters) of the convolution over the layer's computed
// output and padding. A padded tap adds pad[c] * w; summed over a window that is
// sum_inside (v - pad[c]) * w + pad[c] * (sum of the whole kernel), so the padding taps
// are never visited and the kernel's sums are taken once.
Activations convolve(Layer const& layer, Activations const& in, ConvKernel const& k) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) not_implemented(layer);
  const ConvCalculatedParams& geometry = conv->conv_calculated_params();
  Activations acc;
  acc.w = geometry.out_width;
  acc.h = geometry.out_height;
  acc.c = k.filters;
  acc.values.assign(size_t(acc.w) * acc.h * acc.c, 0);
  const int64_t lead_x = geometry.padding.lead_x;
  const int64_t lead_y = geometry.padding.lead_y;
  const uint32_t kernel_channels = k.depthwise ? 1 : in.c;
  auto input_channel = [&](uint32_t f, uint32_t c) { return k.depthwise ? f : c; };

  // The block of taps some output position reads, copied out once as (f, y, x, c): the
  // channels of a tap are contiguous, as they are in the samples.
  const Taps cols = taps_read(acc.w, k.sx, lead_x, in.w, k.kx);
  const Taps rows = taps_read(acc.h, k.sy, lead_y, in.h, k.ky);
  const size_t ncols = size_t(cols.end - cols.first);
  const size_t nrows = size_t(rows.end - rows.first);
  std::vector<int64_t> block(size_t(k.filters) * kernel_channels * nrows * ncols);
  auto tap = [&](uint32_t f, uint32_t c, int64_t j, int64_t i) {
    return ((size_t(f) * nrows + size_t(j - rows.first)) * ncols + size_t(i - cols.first)) * kernel_channels + c;
  };
  // Copied in runs of channels across all filters: a kernel stored with its filters or
  // its channels contiguous is then read a few cache lines at a time either way.
  constexpr uint32_t kChannelRun = 64;
  for (int64_t j = rows.first; j < rows.end; ++j)
    for (int64_t i = cols.first; i < cols.end; ++i)
      for (uint32_t run = 0; run < kernel_channels; run += kChannelRun)
        for (uint32_t f = 0; f < k.filters; ++f)
          for (uint32_t c = run; c < std::min(kernel_channels, run + kChannelRun); ++c)
            block[tap(f, c, j, i)] = k.weights.at(f, c, j, i);
  std::vector<sat::wide> whole(size_t(k.filters) * kernel_channels, 0);
  for (uint32_t f = 0; f < k.filters; ++f) {
    for (uint32_t c = 0; c < kernel_channels; ++c) {
      if (k.pad[input_channel(f, c)] == 0) continue;
      sat::Accumulator sum;
      for (uint32_t j = 0; j < k.ky; ++j)
        for (uint32_t i = 0; i < k.kx; ++i) sum.add(k.weights.at(f, c, j, i));
      whole[size_t(f) * kernel_channels + c] = sum.exact();
    }
  }

  // Every sum the windows take, as `Sum` (exact either way).
  auto take_sums = [&](auto empty) {
    using Sum = decltype(empty);
    using Term = typename Sum::Term;
    for (uint32_t ox = 0; ox < acc.w; ++ox) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      for (uint32_t oy = 0; oy < acc.h; ++oy) {
        const int64_t y0 = int64_t(oy) * k.sy - lead_y;
        const Taps ty = taps_inside(y0, k.ky, in.h);
        for (uint32_t f = 0; f < k.filters; ++f) {
          Sum sum;
          for (uint32_t c = 0; c < kernel_channels; ++c) {
            const uint32_t channel = input_channel(f, c);
            const Term pad = k.pad[channel];
            for (int64_t j = ty.first; j < ty.end; ++j) {
              for (int64_t i = tx.first; i < tx.end; ++i) {
                sum.add_product(Term(in.at(uint32_t(x0 + i), uint32_t(y0 + j), channel)) - pad,
                                block[tap(f, c, j, i)]);
              }
            }
            sum.add_product(pad, Term(whole[size_t(f) * kernel_channels + c]));
          }
          acc.values[(size_t(ox) * acc.h + oy) * acc.c + f] = sum.value();
        }
      }
    }
  };

  // The same sums in int64, for a kernel over every input channel, with the channels
  // innermost: there the differences from the padding and the block are both
  // contiguous. The order of the terms differs from take_sums; within int64 each sum is
  // exact in any order, so the values are the same.
  auto take_channel_sums = [&] {
    const size_t channels = in.c;
    std::vector<int64_t> differences(in.values.size());
    for (size_t p = 0; p < differences.size(); ++p) differences[p] = in.values[p] - k.pad[p % channels];
    // Each filter's padding term, the sum over the channels of pad * (kernel sum).
    std::vector<int64_t> padding(k.filters, 0);
    for (uint32_t f = 0; f < k.filters; ++f)
      for (size_t c = 0; c < channels; ++c) padding[f] += k.pad[c] * int64_t(whole[f * channels + c]);

    auto output = [&](uint32_t ox, uint32_t oy, uint32_t f) {
      const int64_t x0 = int64_t(ox) * k.sx - lead_x;
      const int64_t y0 = int64_t(oy) * k.sy - lead_y;
      const Taps tx = taps_inside(x0, k.kx, in.w);
      const Taps ty = taps_inside(y0, k.ky, in.h);
      int64_t sum = 0;
      for (int64_t j = ty.first; j < ty.end; ++j) {
        for (int64_t i = tx.first; i < tx.end; ++i) {
          const int64_t* d = &differences[(size_t(x0 + i) * in.h + size_t(y0 + j)) * channels];
          const int64_t* w = &block[tap(f, 0, j, i)];
          for (size_t c = 0; c < channels; ++c) sum += d[c] * w[c];
        }
      }
      acc.values[(size_t(ox) * acc.h + oy) * acc.c + f] = sum + padding[f];
    };
    // Whichever of the kernel and the input is the larger is read once: the other is
    // read again for each filter, or for each output position, from the cache.
    if (block.size() > differences.size()) {
      for (uint32_t f = 0; f < k.filters; ++f)
        for (uint32_t ox = 0; ox < acc.w; ++ox)
          for (uint32_t oy = 0; oy < acc.h; ++oy) output(ox, oy, f);
    } else {
      for (uint32_t ox = 0; ox < acc.w; ++ox)
        for (uint32_t oy = 0; oy < acc.h; ++oy)
          for (uint32_t f = 0; f < k.filters; ++f) output(ox, oy, f);
    }
  };

  // The largest magnitude a difference, a product or a partial sum can reach. Within
  // int64 the sums are taken in int64 arithmetic, else in 128 bits (inputs shifted far
  // left, say); the values are the same.
  auto largest_magnitude = [](std::vector<int64_t> const& values) {
    if (values.empty()) return sat::wide(0);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return std::max(sat::magnitude(*low), sat::magnitude(*high));
  };
  const sat::wide input = largest_magnitude(in.values);
  const sat::wide pad = largest_magnitude(k.pad);
  const sat::wide weight = largest_magnitude(block);
  sat::wide kernel_sum = 0;
  for (sat::wide v : whole) kernel_sum = std::max(kernel_sum, sat::magnitude(v));
  const sat::wide difference = input + pad;
  const sat::wide taps = sat::wide(kernel_channels) * sat::wide(nrows) * sat::wide(ncols);
  const sat::wide products = sat::mul(sat::mul(difference, weight), taps);
  const sat::wide padding = sat::mul(sat::mul(pad, kernel_sum), kernel_channels);
  const sat::wide reach = std::max(difference, sat::add(products, padding));
  if (reach <= sat::kInt64Max && !k.depthwise) {
    take_channel_sums();
  } else if (reach <= sat::kInt64Max) {
    take_sums(sat::BoundedSum{});
  } else {
    take_sums(sat::Accumulator{});
  }
  return acc;
}

// Pools the accumulators as the layer's computed pooling says, with the window and
// stride its parameters give.
Activations pool(Layer const& layer, Activations const& conv) {
  auto const* pooling = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (pooling == nullptr) not_implemented(layer);
  const PoolSettings window = pooling->pooling();
  if (window.type != PoolType::Max && window.type != PoolType::Average) return conv;
  const PoolingCalculatedParams& p = pooling->pool_calculated_params();
  Activations out;
  out.c = conv.c;
  if (p.global) {
    out.w = out.h = 1;
    out.values.resize(conv.c);
    const int64_t positions = int64_t(conv.w) * conv.h;
    for (uint32_t c = 0; c < conv.c; ++c) {
      sat::Accumulator sum;
      for (uint32_t x = 0; x < conv.w; ++x)
        for (uint32_t y = 0; y < conv.h; ++y) sum.add(conv.at(x, y, c));
      out.values[c] = sat::floor_mean(sum.exact(), positions);
    }
    return out;
  }
  out.w = p.out_width;
  out.h = p.out_height;
  out.values.assign(size_t(out.w) * out.h * out.c, 0);
  const int64_t stride_x = std::max(window.stride_x, 1);
  const int64_t stride_y = std::max(window.stride_y, 1);
  for (uint32_t px = 0; px < out.w; ++px) {
    const int64_t x0 = int64_t(px) * stride_x - int64_t(p.padding.lead_x);
    const Taps tx = taps_inside(x0, window.window_x, conv.w);
    for (uint32_t py = 0; py < out.h; ++py) {
      const int64_t y0 = int64_t(py) * stride_y - int64_t(p.padding.lead_y);
      const Taps ty = taps_inside(y0, window.window_y, conv.h);
      const int64_t count = (tx.end - tx.first) * (ty.end - ty.first);
      for (uint32_t c = 0; c < out.c; ++c) {
        int64_t best = std::numeric_limits<int64_t>::min();
        sat::Accumulator sum;
        for (int64_t j = ty.first; j < ty.end; ++j) {
          for (int64_t i = tx.first; i < tx.end; ++i) {
            const int64_t v = conv.at(uint32_t(x0 + i), uint32_t(y0 + j), c);
            best = std::max(best, v);
            sum.add(v);
          }
        }
        int64_t value = 0;
        if (count > 0) value = window.type == PoolType::Max ? best : sat::floor_mean(sum.exact(), count);
        out.values[(size_t(px) * out.h + py) * out.c + c] = value;
      }
    }
  }
  return out;
}

// A convolution whose Valid kernel does not fit its input has no position to compute.
// Unless a global average pools that to 0, the layer has no output: the message saying
// so, or "" when the layer has an output.
std::string without_output_message(Layer const& layer) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  auto const* pooling = dynamic_cast<HasPoolParams const*>(&layer);
  if (conv == nullptr || pooling == nullptr) return {};
  const Shape input = layer.input_dimensions().at(0);
  const PoolingCalculatedParams& output = pooling->pool_calculated_params();
  if (output.out_width > 0 && output.out_height > 0) return {};
  LayerParams const& params = *layer.params();
  const int kx = params.has("kernel_size") ? params.get("kernel_size") : params.get_or("kernel_width", 0);
  const int ky = params.has("kernel_size") ? params.get("kernel_size") : params.get_or("kernel_height", 0);
  return layer_text(layer) + " has no output: its " + std::to_string(kx) + " x " +
         std::to_string(ky) + " kernel does not fit its input " + input.to_string() + " without padding";
}

// ---------------------------------------------------------------------------------
// What a layer's computation reads

// Everything a layer's computation reads from its parameters and variables, read before
// it sees a sample, once per run (Reading::Values). The layer's check reads the same in
// the same order with Reading::Check, copying no value, so that whatever of these would
// refuse a run refuses the map first.
struct Setup {
  TensorType out_type = TensorType::int32;           // layers computing on integers
  ConvKernel kernel;                                  // convolutions
  uint32_t units = 0;                                 // dense layers; separable: its filters
  std::shared_ptr<const Dense> weights;               // dense layers
  std::vector<int64_t> input_shift;                   // Conv2D, DepthwiseConv2D, Dense1D
  std::vector<int64_t> mix;                           // separable pointwise weights, [f * C + c]
  sat::wide mix_magnitude = 0;                        // the largest magnitude in `mix`
  std::shared_ptr<const OutputStage> stage;           // convolutions and dense layers
  std::vector<int64_t> a_shift, b_shift, out_shift;   // Add
  int64_t low = 0, high = 0;                          // Add's output range
  std::vector<double> scales;                         // Dequantizer
};

uint32_t input_channels(Layer const& layer) {
  const Shape input = layer.input_dimensions().at(0);
  return input[input.ndims() - 1];
}

void v2_convolution_setup(Layer const& layer, Reading reading, Setup* s) {
  LayerParams const& params = *layer.params();
  const LayerType type = params.layer_type();
  const uint32_t channels = input_channels(layer);
  ConvKernel& k = s->kernel;
  k.kx = k.ky = positive(params.get("kernel_size"));
  k.sx = k.sy = positive(params.get_or("kernel_stride", 1));
  k.depthwise = type == LayerType::DepthwiseConv2D;
  k.filters = k.depthwise ? channels : positive(params.get("filters"));
  // [x, y, c, f]; a depthwise kernel [x, y, 0, c].
  k.weights = KernelView(weights(layer, "weights", Shape{k.kx, k.ky, k.depthwise ? 1 : channels, k.filters}), 3, 2, 1, 0);
  if (type == LayerType::InputConv2D) {
    k.pad = per_channel(layer, "padding_value", channels, 0, reading);
  } else {
    k.pad = same_per_channel(channels, 0, reading);
    s->input_shift = per_channel(layer, "input_shift", channels, 0, reading);
  }
  s->stage = std::make_shared<V2Stage>(layer, k.filters, reading);
}

// The pointwise weights [f, c, 0, 0] as [f * C + c]; nothing when only checking.
std::vector<int64_t> pointwise_mix(Dense const& pw, uint32_t filters, uint32_t channels, Reading reading) {
  if (reading == Reading::Check) {
    require_integers(pw);
    return {};
  }
  const size_t filter_stride = pw.strides().at(0);
  const size_t channel_stride = pw.strides().at(1);
  const IntegerReader weight(pw);
  std::vector<int64_t> mix(size_t(filters) * channels);
  for (uint32_t f = 0; f < filters; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      mix[size_t(f) * channels + c] = weight[f * filter_stride + c * channel_stride];
    }
  }
  return mix;
}

void v1_convolution_setup(Layer const& layer, Reading reading, Setup* s) {
  LayerParams const& params = *layer.params();
  const LayerType type = params.layer_type();
  const uint32_t channels = input_channels(layer);
  ConvKernel& k = s->kernel;
  k.kx = positive(params.get("kernel_width"));
  k.ky = positive(params.get("kernel_height"));
  k.sx = positive(params.get_or("stride_x", 1));
  k.sy = positive(params.get_or("stride_y", 1));
  k.filters = positive(params.get("filters"));
  k.pad = same_per_channel(channels, 0, reading);
  s->stage = std::make_shared<V1Stage>(layer, k.filters, reading);
  if (type == LayerType::SeparableConvolutional) {
    // The depthwise kernels [0, c, y, x], then the pointwise mix [f, c, 0, 0].
    s->units = k.filters;
    k.depthwise = true;
    k.filters = channels;
    k.weights = KernelView(weights(layer, "weights", Shape{1, channels, k.ky, k.kx}), 1, KernelView::kNone, 2, 3);
    auto const pointwise = weights(layer, "weights_pw", Shape{s->units, channels, 1, 1});
    s->mix = pointwise_mix(*pointwise, s->units, channels, reading);
    for (int64_t v : s->mix) s->mix_magnitude = std::max(s->mix_magnitude, sat::magnitude(v));
  } else if (type == LayerType::InputConvolutional) {
    // [y, x, c, f], padded with the layer's "padding_value".
    k.weights = KernelView(weights(layer, "weights", Shape{k.ky, k.kx, channels, k.filters}), 3, 2, 0, 1);
    k.pad = same_per_channel(channels, params.get_or("padding_value", 0), reading);
  } else {
    // Convolutional: [f, c, y, x].
    k.weights = KernelView(weights(layer, "weights", Shape{k.filters, channels, k.ky, k.kx}), 0, 1, 2, 3);
  }
}

void dense_setup(Layer const& layer, Reading reading, Setup* s) {
  const bool v2 = layer.params()->layer_type() == LayerType::Dense1D;
  s->units = positive(layer.params()->get("units"));
  const uint32_t inputs = uint32_t(layer.input_dimensions().at(0).num_elements());
  s->weights = v2 ? weights(layer, "weights", Shape{inputs, s->units}) : weights(layer, "weights", Shape{s->units, inputs});
  if (v2) {
    s->input_shift = per_channel(layer, "input_shift", inputs, 0, reading);
    s->stage = std::make_shared<V2Stage>(layer, s->units, reading);
  } else {
    s->stage = std::make_shared<V1Stage>(layer, s->units, reading);
  }
}

void add_setup(Layer const& layer, Reading reading, Setup* s) {
  const uint32_t channels = input_channels(layer);
  s->a_shift = per_channel(layer, "a_shift", channels, 0, reading);
  s->b_shift = per_channel(layer, "b_shift", channels, 0, reading);
  s->out_shift = per_channel(layer, "output_shift", channels, 0, reading);
  const int bits = std::max<int>(layer.output_bits(), 1);
  s->low = layer.output_signed() ? -(int64_t(1) << std::min(bits - 1, 62)) : 0;
  s->high = layer.output_signed() ? (int64_t(1) << std::min(bits - 1, 62)) - 1 : unsigned_max(bits);
}

Setup setup_of(Layer const& layer, Reading reading) {
  const LayerType type = layer.params()->layer_type();
  Setup s;
  switch (type) {
    case LayerType::Dequantizer:
      s.scales = per_channel_float(layer, "scales", input_channels(layer), 1.0, reading);
      break;
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D: v2_convolution_setup(layer, reading, &s); break;
    case LayerType::Convolutional:
    case LayerType::InputConvolutional:
    case LayerType::SeparableConvolutional: v1_convolution_setup(layer, reading, &s); break;
    case LayerType::Dense1D:
    case LayerType::FullyConnected: dense_setup(layer, reading, &s); break;
    case LayerType::Add: add_setup(layer, reading, &s); break;
    default: break;
  }
  if (reads_integers(type)) s.out_type = output_type(layer);
  return s;
}

// The one check of a layer the host computes, from the model alone: the refusal, or none
// with `setup` set up as `reading` says (holding what the computation reads with
// Reading::Values). Library refusals met while reading the parameters (a missing key,
// say) keep their exception type, naming the layer.
HostRefusal prepare(Layer const& layer, Reading reading, Setup* setup) {
  const LayerType type = layer.params()->layer_type();
  if (!covered(type)) return {false, not_implemented_message(layer)};
  if (second_generation(type) && !v2_activation_covered(layer)) return {false, uncovered_activation_message(layer)};
  auto const inbound = layer.inbound_layers();
  if (reads_integers(type)) {
    for (auto const& in : inbound) {
      if (gives_float(*in)) return {false, float_input_message(layer)};
    }
    for (Shape const& input : layer.input_dimensions()) {
      if (input.ndims() != 3) return {false, not_three_dimensional_message(layer)};
    }
  }
  if (type == LayerType::Concatenate && inbound.size() == 2 && gives_float(*inbound[0]) != gives_float(*inbound[1])) {
    return {false, mixed_inputs_message(layer)};
  }
  std::string without_output = without_output_message(layer);
  if (!without_output.empty()) return {false, std::move(without_output)};
  try {
    *setup = setup_of(layer, reading);
  } catch (std::invalid_argument const& e) {
    return {true, layer_text(layer) + ": " + e.what()};
  } catch (std::runtime_error const& e) {
    return {false, e.what()};
  }
  return {};
}

// ---------------------------------------------------------------------------------
// The computations

std::shared_ptr<Dense> finish(Layer const& layer, Activations const& acc, Setup const& s) {
  std::vector<int64_t> values(acc.values.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = s.stage->apply(acc.values[i], uint32_t(i % acc.c));
  const Shape expected = layer.output_dimensions();
  if (expected != Shape::unchecked({acc.w, acc.h, acc.c})) {
    throw std::runtime_error(layer_text(layer) + " computed the shape " +
                             Shape::unchecked({acc.w, acc.h, acc.c}).to_string() + ", expected " + expected.to_string());
  }
  return integer_tensor(s.out_type, expected, values);
}

// "input_shift": every input value of channel (or flat position) i shifted left.
void apply_input_shift(std::vector<int64_t> const& shifts, std::vector<int64_t>* values) {
  if (shifts.empty()) return;
  for (size_t i = 0; i < values->size(); ++i) (*values)[i] = shift_left((*values)[i], shifts[i % shifts.size()]);
}

std::shared_ptr<Dense> v2_convolution(Layer const& layer, Setup const& s, Activations in) {
  apply_input_shift(s.input_shift, &in.values);
  return finish(layer, pool(layer, convolve(layer, in, s.kernel)), s);
}

// SeparableConvolutional: the depthwise sums, then their pointwise mix at every position.
Activations separable(Layer const& layer, Setup const& s, Activations const& in) {
  const uint32_t filters = s.units;
  const Activations depthwise = convolve(layer, in, s.kernel);
  Activations acc;
  acc.w = depthwise.w;
  acc.h = depthwise.h;
  acc.c = filters;
  acc.values.assign(size_t(acc.w) * acc.h * acc.c, 0);
  const size_t positions = size_t(acc.w) * acc.h;
  const int64_t* const sums = depthwise.values.data();
  const int64_t* const mix = s.mix.data();
  auto take_sums = [&](auto empty) {
    using Sum = decltype(empty);
    for (size_t p = 0; p < positions; ++p) {
      for (uint32_t f = 0; f < filters; ++f) {
        Sum sum;
        for (uint32_t c = 0; c < in.c; ++c) sum.add_product(sums[p * in.c + c], mix[size_t(f) * in.c + c]);
        acc.values[p * filters + f] = sum.value();
      }
    }
  };
  // Within int64 (the largest product times the channels) the sums are taken in int64
  // arithmetic, else in 128 bits; the values are the same.
  sat::wide largest = 0;
  for (int64_t v : depthwise.values) largest = std::max(largest, sat::magnitude(v));
  if (sat::mul(sat::mul(largest, s.mix_magnitude), in.c) <= sat::kInt64Max) {
    take_sums(sat::BoundedSum{});
  } else {
    take_sums(sat::Accumulator{});
  }
  return acc;
}

std::shared_ptr<Dense> v1_convolution(Layer const& layer, Setup const& s, Activations const& in) {
  const bool separable_layer = layer.params()->layer_type() == LayerType::SeparableConvolutional;
  const Activations acc = separable_layer ? separable(layer, s, in) : convolve(layer, in, s.kernel);
  return finish(layer, pool(layer, acc), s);
}

// ---------------------------------------------------------------------------------
// Dense layers, merges, dequantizer

std::shared_ptr<Dense> dense(Layer const& layer, Setup const& s, Activations in) {
  const bool v2 = layer.params()->layer_type() == LayerType::Dense1D;
  const uint32_t inputs = uint32_t(in.values.size());
  apply_input_shift(s.input_shift, &in.values);
  // Weights [i, u] (Dense1D) or [u, i], read through the strides of their layout.
  Dense const& w = *s.weights;
  const size_t input_stride = w.strides().at(v2 ? 0 : 1);
  const size_t unit_stride = w.strides().at(v2 ? 1 : 0);
  const uint32_t units = s.units;
  Activations acc;
  acc.w = acc.h = 1;
  acc.c = units;
  acc.values.assign(units, 0);
  const IntegerReader weight(w);
  for (uint32_t u = 0; u < units; ++u) {
    sat::Accumulator sum;
    for (uint32_t i = 0; i < inputs; ++i) {
      sum.add_product(in.values[i], weight[size_t(i) * input_stride + size_t(u) * unit_stride]);
    }
    acc.values[u] = sum.value();
  }
  return finish(layer, acc, s);
}

// (a << a_shift) + (b << b_shift), shifted right by output_shift (left when negative),
// saturated to the layer's output width and signedness.
std::shared_ptr<Dense> add(Layer const& layer, Setup const& s, Activations const& a, Activations const& b) {
  std::vector<int64_t> values(a.values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t c = uint32_t(i % a.c);
    const int64_t sum =
        to_int64(sat::wide(shift_left(a.values[i], s.a_shift[c])) + shift_left(b.values[i], s.b_shift[c]));
    values[i] = clamp(shift_right(sum, s.out_shift[c]), s.low, s.high);
  }
  return integer_tensor(s.out_type, layer.output_dimensions(), values);
}

// Joined along the channels, in the first input's element type.
std::shared_ptr<Dense> concatenate(Layer const& layer, std::shared_ptr<const Dense> const& first,
                                   std::shared_ptr<const Dense> const& second) {
  const Shape shape = layer.output_dimensions();
  for (size_t k = 0; k < 2; ++k) {
    const Shape expected = layer.input_dimensions().at(k);
    const auto& in = k == 0 ? first : second;
    if (in->dimensions() != expected) shape_mismatch(layer, in->dimensions(), expected);
  }
  const bool floats = first->type() == TensorType::float32;
  if (floats != (second->type() == TensorType::float32)) {
    throw std::runtime_error(mixed_inputs_message(layer));
  }
  auto const a = row_major(first);
  auto const b = row_major(second);
  const uint32_t ca = a->dimensions()[2];
  const uint32_t cb = b->dimensions()[2];
  const size_t positions = size_t(shape[0]) * shape[1];
  if (floats) {
    std::shared_ptr<Dense> out = Dense::create(TensorType::float32, shape);
    for (size_t p = 0; p < positions; ++p) {
      for (uint32_t c = 0; c < ca; ++c) out->set_index<float>(p * (ca + cb) + c, a->at_index<float>(p * ca + c));
      for (uint32_t c = 0; c < cb; ++c) out->set_index<float>(p * (ca + cb) + ca + c, b->at_index<float>(p * cb + c));
    }
    return out;
  }
  std::vector<int64_t> values(positions * (ca + cb));
  const IntegerReader read_a(*a), read_b(*b);
  for (size_t p = 0; p < positions; ++p) {
    for (uint32_t c = 0; c < ca; ++c) values[p * (ca + cb) + c] = read_a[p * ca + c];
    for (uint32_t c = 0; c < cb; ++c) values[p * (ca + cb) + ca + c] = read_b[p * cb + c];
  }
  // Narrow types are kept as their one-byte storage type.
  TensorType type = first->type();
  if (type == TensorType::uint4 || type == TensorType::uint2) type = TensorType::uint8;
  if (type == TensorType::int4 || type == TensorType::int2 || type == TensorType::bit) type = TensorType::int8;
  return integer_tensor(type, shape, values);
}

std::shared_ptr<const Dense> input_data(Layer const& layer, std::shared_ptr<const Dense> const& in) {
  const Shape expected = layer.output_dimensions();
  if (in->dimensions() != expected) shape_mismatch(layer, in->dimensions(), expected);
  return in;
}

// x * scales[c], c the index along the last dimension.
std::shared_ptr<const Dense> dequantize(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& in) {
  const Shape shape = layer.input_dimensions().at(0);
  if (in->dimensions() != shape) shape_mismatch(layer, in->dimensions(), shape);
  const size_t channels = s.scales.size();
  auto const source = row_major(in);
  std::shared_ptr<Dense> out = Dense::create(TensorType::float32, shape);
  float* values = out->data<float>();
  for (size_t i = 0; i < out->size(); ++i) values[i] = float_at(*source, i) * float(s.scales[i % channels]);
  return out;
}

std::shared_ptr<const Dense> run_layer(Layer const& layer, Setup const& s,
                                       std::vector<std::shared_ptr<const Dense>> const& in) {
  switch (layer.params()->layer_type()) {
    case LayerType::InputData: return input_data(layer, in.at(0));
    case LayerType::Dequantizer: return dequantize(layer, s, in.at(0));
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D: return v2_convolution(layer, s, activations(layer, in.at(0), 0));
    case LayerType::Convolutional:
    case LayerType::InputConvolutional:
    case LayerType::SeparableConvolutional: return v1_convolution(layer, s, activations(layer, in.at(0), 0));
    case LayerType::Dense1D:
    case LayerType::FullyConnected: return dense(layer, s, activations(layer, in.at(0), 0));
    case LayerType::Add: return add(layer, s, activations(layer, in.at(0), 0), activations(layer, in.at(1), 1));
    case LayerType::Concatenate: return concatenate(layer, in.at(0), in.at(1));
    default: not_implemented(layer);
  }
}

class PreparedLayer final : public HostLayer {
 public:
  PreparedLayer(Layer const& layer, Setup setup) : layer_(layer), setup_(std::move(setup)) {}

  std::shared_ptr<const Dense> forward(std::vector<std::shared_ptr<const Dense>> const& inputs) const override {
    return run_layer(layer_, setup_, inputs);
  }

 private:
  Layer const& layer_;
  Setup setup_;
};

}  // namespace

void HostRefusal::raise() const {
  if (invalid_argument) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

HostRefusal host_refusal(Layer const& layer) {
  Setup unused;
  return prepare(layer, Reading::Check, &unused);
}

void refuse_on_host(Layer const& layer) {
  if (HostRefusal refusal = host_refusal(layer)) refusal.raise();
}

std::unique_ptr<const HostLayer> prepare_on_host(Layer const& layer) {
  Setup setup;
  if (HostRefusal refusal = prepare(layer, Reading::Values, &setup)) refusal.raise();
  return std::make_unique<PreparedLayer>(layer, std::move(setup));
}

std::shared_ptr<const Dense> software_layer_forward(Layer const& layer,
                                                    std::vector<std::shared_ptr<const Dense>> const& inputs) {
  return prepare_on_host(layer)->forward(inputs);
}

std::shared_ptr<Dense> software_forward(std::vector<std::shared_ptr<Layer>> const& layers,
                                        std::shared_ptr<const Dense> const& sample) {
  if (!sample) throw std::invalid_argument("software forward: no input sample");
  for (auto const& layer : layers) refuse_on_host(*layer);
  std::map<Layer const*, std::shared_ptr<const Dense>> outputs;
  std::shared_ptr<const Dense> current = sample;
  for (auto const& layer : layers) {
    // Each input is its inbound layer's output when that layer ran here, else the sample
    // (the run's input); a merge takes two.
    const auto inbound = layer->inbound_layers();
    std::vector<std::shared_ptr<const Dense>> in;
    for (auto const& source : inbound) {
      auto found = outputs.find(source.get());
      in.push_back(found != outputs.end() ? found->second : sample);
    }
    const size_t needed = layer->params()->layer_type() == LayerType::Add ||
                                  layer->params()->layer_type() == LayerType::Concatenate
                              ? 2
                              : 1;
    while (in.size() < needed) in.push_back(sample);
    current = prepare_on_host(*layer)->forward(in);
    outputs[layer.get()] = current;
  }
  return current->clone();
}

}  // namespace velmo
