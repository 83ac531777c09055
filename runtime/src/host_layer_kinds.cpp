// Each kind of layer the host computes: its setup, read once per run, and its run on
// one sample.

#include "host_layer_kinds.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <velmo/layers.h>

#include "host_check.h"
#include "host_integers.h"
#include "host_memory.h"

namespace velmo::host_forward {

using sat::clamp;
using sat::shift_left;
using sat::shift_right;

namespace {

uint32_t positive(int v) { return v < 1 ? 1u : uint32_t(v); }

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
  auto tensor = v2 ? weights(layer, "weights", Shape{inputs, s->units}) : weights(layer, "weights", Shape{s->units, inputs});
  // [i, u] (Dense1D) or [u, i], read through the strides of their layout.
  const size_t input_stride = tensor->strides().at(v2 ? 0 : 1);
  const size_t unit_stride = tensor->strides().at(v2 ? 1 : 0);
  if (reading == Reading::Values) s->dense = dense_weights(tensor, input_stride, unit_stride, inputs, s->units);
  if (v2) {
    s->dense_shifts = shifts_if_any(layer, "input_shift", inputs, reading);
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

}  // namespace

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

namespace {

// ---------------------------------------------------------------------------------
// The computations

// The layer's output shape, after checking that its computation gives (w, h, c).
Shape output_shape(Layer const& layer, uint32_t w, uint32_t h, uint32_t c) {
  const Shape expected = layer.output_dimensions();
  if (expected != Shape::unchecked({w, h, c})) {
    throw std::runtime_error(layer_text(layer) + " computed the shape " + Shape::unchecked({w, h, c}).to_string() +
                             ", expected " + expected.to_string());
  }
  return expected;
}

// The output stage applied to the accumulators in place.
std::shared_ptr<Dense> finish(Layer const& layer, Activations acc, Setup const& s) {
  std::vector<int64_t>& values = acc.values;
  s.stage->apply(&values, acc.c);
  return integer_tensor(s.out_type, output_shape(layer, acc.w, acc.h, acc.c), values);
}

// The convolution's input as its kernel reads it, with the layer's input shifts.
ConvInput convolution_input(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& in) {
  const Shape shape = layer.input_dimensions().at(0);
  return {integer_input(layer, in, 0), shape[0], shape[1], shape[2], &s.input_shift};
}

// The convolution through its pooling and output stage. Without pooling, each band of
// accumulators goes through the stage into the output as it is computed, so that the
// layer holds no more sums than a band's.
std::shared_ptr<Dense> convolution(Layer const& layer, Setup const& s, ConvInput const& in) {
  if (pools(layer)) return finish(layer, pool(layer, convolve(layer, in, s.kernel)), s);
  const ConvCalculatedParams& geometry = dynamic_cast<HasConvParams const&>(layer).conv_calculated_params();
  const uint32_t filters = s.kernel.filters;
  const Shape shape = output_shape(layer, geometry.out_width, geometry.out_height, filters);
  std::shared_ptr<Dense> out = Dense::create(s.out_type, shape);
  convolve(layer, in, s.kernel, [&](uint32_t first_column, std::vector<int64_t>& values) {
    s.stage->apply(&values, filters);
    store_integers(out.get(), size_t(first_column) * geometry.out_height * filters, values);
  });
  return out;
}

// SeparableConvolutional: the depthwise sums, then their pointwise mix at every position.
Activations separable(Layer const& layer, Setup const& s, ConvInput const& in) {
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
  // Filter by filter, so that its row of the mix, which can be megabytes in all, is read
  // from memory once and from the cache at every position.
  auto take_sums = [&](auto empty) {
    using Sum = decltype(empty);
    for (uint32_t f = 0; f < filters; ++f) {
      for (size_t p = 0; p < positions; ++p) {
        Sum sum;
        for (uint32_t c = 0; c < in.c; ++c) sum.add_product(sums[p * in.c + c], mix[size_t(f) * in.c + c]);
        acc.values[p * filters + f] = sum.value();
      }
    }
  };
  // The same sums of int16 terms in int32, 16 x 16 bits at a time.
  // Positions are taken a tile at a time, as many as keep their terms within
  // kTileTerms (the second level of the cache), each filter's row of the mix read once a tile.
  auto take_narrow_sums = [&] {
    const std::vector<int16_t> narrow_sums(depthwise.values.begin(), depthwise.values.end());
    const std::vector<int16_t> narrow_mix(s.mix.begin(), s.mix.end());
    constexpr size_t kTileTerms = size_t(1) << 16;
    const size_t tile = std::max<size_t>(1, kTileTerms / std::max<uint32_t>(in.c, 1));
    for (size_t first = 0; first < positions; first += tile) {
      const size_t end = std::min(positions, first + tile);
      for (uint32_t f = 0; f < filters; ++f) {
        const int16_t* row = &narrow_mix[size_t(f) * in.c];
        for (size_t p = first; p < end; ++p) {
          const int16_t* terms = &narrow_sums[p * in.c];
          int32_t sum = 0;
          for (uint32_t c = 0; c < in.c; ++c) sum += int32_t(terms[c]) * int32_t(row[c]);
          acc.values[p * filters + f] = sum;
        }
      }
    }
  };
  // Within int32 (the largest product times the channels), terms within int16 are
  // multiplied and summed 16 x 16 bits at a time; within int64 the sums are taken in
  // int64 arithmetic, else in 128 bits. The values are the same.
  sat::wide largest = 0;
  for (int64_t v : depthwise.values) largest = std::max(largest, sat::magnitude(v));
  const sat::wide reach = sat::mul(sat::mul(largest, s.mix_magnitude), in.c);
  constexpr sat::wide kInt16Max = std::numeric_limits<int16_t>::max();
  if (largest <= kInt16Max && s.mix_magnitude <= kInt16Max && reach <= kInt32Max) {
    take_narrow_sums();
  } else if (reach <= sat::kInt64Max) {
    take_sums(sat::BoundedSum{});
  } else {
    take_sums(sat::Accumulator{});
  }
  return acc;
}

std::shared_ptr<Dense> separable_convolution(Layer const& layer, Setup const& s, ConvInput const& in) {
  return finish(layer, pool(layer, separable(layer, s, in)), s);
}

// ---------------------------------------------------------------------------------
// Dense layers, merges, dequantizer

// The outputs of `n` samples of the row-major `source`, sample r from its element
// r * inputs on, into `out` from its start: the sums of a group of samples at a time,
// sharing their buffers, then the output stage and the store over the group. The sums
// read each sample from its tensor a block at a time, shifted as they go.
void dense_into(Setup const& s, Dense const& source, size_t n, size_t inputs, Dense* out) {
  const size_t group = std::min(n, std::max<size_t>(1, kDenseGroupValues / std::max<size_t>(1, s.units)));
  DenseScratch scratch;
  // Every element written before it is read.
  auto const sums = host_memory::requested(uint64_t(group) * s.units * sizeof(int64_t),
                                           [&] { return std::unique_ptr<int64_t[]>(new int64_t[group * s.units]); });
  for (size_t r = 0; r < n; r += group) {
    const size_t count = std::min(group, n - r);
    for (size_t k = 0; k < count; ++k) {
      dense_sums(source, (r + k) * inputs, s.dense_shifts, s.dense, sums.get() + k * s.units, &scratch);
    }
    s.stage->apply_into(sums.get(), count * s.units, s.units, out, r * s.units);
  }
}

std::shared_ptr<Dense> dense(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& in) {
  auto const input = integer_input(layer, in, 0);
  std::shared_ptr<Dense> out = Dense::unfilled(s.out_type, output_shape(layer, 1, 1, s.units));
  dense_into(s, *input, 1, input->size(), out.get());
  return out;
}

// The sample shape of a batch (n, sample...).
Shape sample_of(Dense const& batch) {
  std::vector<uint32_t> extents = batch.dimensions().extents();
  if (extents.size() < 2) throw std::invalid_argument("software forward: a batch of one dimension");
  extents.erase(extents.begin());
  return Shape::unchecked(extents);
}

// Refuses, as a sample of another shape is refused, a batch whose samples are not of the
// `expected` shape.
void check_samples(Layer const& layer, Dense const& batch, Shape const& expected) {
  const Shape held = batch.dimensions();
  bool same = held.ndims() == expected.ndims() + 1;
  for (size_t d = 0; same && d < expected.ndims(); ++d) same = held[d + 1] == expected[d];
  if (!same) shape_mismatch(layer, sample_of(batch), expected);
}

// (n, sample...) for the sample shape.
Shape batch_of(size_t n, Shape const& sample) {
  std::vector<uint32_t> extents = sample.extents();
  extents.insert(extents.begin(), uint32_t(n));
  return Shape::unchecked(extents);
}

// Each sample of the batch as dense() computes it, into one tensor.
std::shared_ptr<Dense> dense_batch(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& batch) {
  const Shape expected = layer.input_dimensions().at(0);
  check_samples(layer, *batch, expected);
  if (batch->type() == TensorType::float32) throw std::runtime_error(float_input_message(layer));
  const size_t n = batch->dimensions()[0];
  std::shared_ptr<Dense> out = Dense::unfilled(s.out_type, batch_of(n, output_shape(layer, 1, 1, s.units)));
  dense_into(s, *row_major(batch), n, expected.num_elements(), out.get());
  return out;
}

// The largest magnitude a tensor of this element type holds.
int64_t type_magnitude(TensorType type) {
  switch (type) {
    case TensorType::int32: return int64_t(1) << 31;
    case TensorType::int16: return int64_t(1) << 15;
    default: return 255;
  }
}

// (a << a_shift) + (b << b_shift), shifted right by output_shift (left when negative),
// saturated to the layer's output width and signedness, then to the output type.
std::shared_ptr<Dense> add(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& first,
                           std::shared_ptr<const Dense> const& second) {
  auto const a = integer_input(layer, first, 0);
  auto const b = integer_input(layer, second, 1);
  const uint32_t channels = a->dimensions()[2];
  const size_t count = a->size();
  const Shape out_shape = layer.output_dimensions();
  // Every element is written when the output holds as many as the inputs.
  std::shared_ptr<Dense> out = out_shape.num_elements() == count ? Dense::unfilled(s.out_type, out_shape)
                                                                 : Dense::create(s.out_type, out_shape);
  const int64_t type_low = s.out_type == TensorType::uint8 ? 0 : s.out_type == TensorType::int8 ? -128 : kInt32Min;
  const int64_t type_high = s.out_type == TensorType::uint8 ? 255 : s.out_type == TensorType::int8 ? 127 : kInt32Max;
  // Both clamps in one: the ranges overlap (both hold 0).
  const int64_t low = std::max(s.low, type_low), high = std::min(s.high, type_high);
  // A channel whose shifted inputs (a negative output_shift adds to both shifts), at the
  // largest magnitudes of their types, sum within int64 takes its sum as products by
  // powers of two in int64, exactly, then shifts it right by output_shift (63 at most,
  // which leaves the sign as any larger shift does). The other channels saturate each
  // shift and the sum, then shift.
  const int64_t a_top = type_magnitude(a->type()), b_top = type_magnitude(b->type());
  std::vector<int64_t> a_scale(channels), b_scale(channels), right(channels);
  bool all_int64 = true;
  for (uint32_t c = 0; c < channels; ++c) {
    const int64_t left = s.out_shift[c] < 0 ? std::min<int64_t>(-std::max<int64_t>(s.out_shift[c], -63), 63) : 0;
    const int64_t sa = s.a_shift[c] + left, sb = s.b_shift[c] + left;
    // (The shifts are read from variables of any integer type: a negative one, which
    // shifts nothing, takes the saturating way too.)
    const bool fits = s.a_shift[c] >= 0 && s.b_shift[c] >= 0 && sa < 62 && sb < 62 &&
                      sat::wide(a_top) * (sat::wide(1) << sa) + sat::wide(b_top) * (sat::wide(1) << sb) <= sat::kInt64Max;
    all_int64 = all_int64 && fits;
    a_scale[c] = fits ? int64_t(1) << sa : 0;
    b_scale[c] = fits ? int64_t(1) << sb : 0;
    right[c] = std::min<int64_t>(std::max<int64_t>(s.out_shift[c], 0), 63);
  }
  auto run = [&](auto const* x, auto const* y, auto* result) {
    using Out = std::remove_pointer_t<decltype(result)>;
    if (!all_int64) {
      for (size_t p = 0; channels != 0 && p < count; p += channels) {
        for (uint32_t c = 0; c < channels; ++c) {
          const int64_t sum = sat::saturated_sum(shift_left(x[p + c], s.a_shift[c]), shift_left(y[p + c], s.b_shift[c]));
          result[p + c] = Out(clamp(shift_right(sum, s.out_shift[c]), low, high));
        }
      }
      return;
    }
    const int64_t* const as = a_scale.data();
    const int64_t* const bs = b_scale.data();
    const int64_t* const rs = right.data();
    // One loop over the elements, the channel counted beside it: a few channels make a
    // short inner loop.
    for (size_t i = 0, c = 0; i < count; ++i) {
      const int64_t sum = int64_t(x[i]) * as[c] + int64_t(y[i]) * bs[c];
      result[i] = Out(clamp(sum >> rs[c], low, high));
      if (++c == channels) c = 0;
    }
  };
  IntegerReader(*a).with_elements(count, [&](auto const* x) {
    IntegerReader(*b).with_elements(count, [&](auto const* y) {
      switch (s.out_type) {
        case TensorType::uint8: run(x, y, out->data<uint8_t>()); break;
        case TensorType::int8: run(x, y, out->data<int8_t>()); break;
        default: run(x, y, out->data<int32_t>()); break;
      }
    });
  });
  return out;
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
  // Narrow types are kept as their one-byte storage type.
  TensorType type = first->type();
  if (type == TensorType::uint4 || type == TensorType::uint2) type = TensorType::uint8;
  if (type == TensorType::int4 || type == TensorType::int2 || type == TensorType::bit) type = TensorType::int8;
  if (first->type() == second->type()) {
    // Inputs of one type: every element keeps its bytes.
    std::shared_ptr<Dense> out = Dense::unfilled(type, shape);
    auto join = [&](auto const* x, auto const* y, auto* joined) {
      // Runs of a few elements by element: a copy call each would cost more.
      constexpr uint32_t kFew = 8;
      if (ca >= kFew && cb >= kFew) {
        for (size_t p = 0; p < positions; ++p, x += ca, y += cb) {
          joined = std::copy(x, x + ca, joined);
          joined = std::copy(y, y + cb, joined);
        }
        return;
      }
      if (ca == 1 && cb == 1) {
        for (size_t p = 0; p < positions; ++p) {
          joined[2 * p] = x[p];
          joined[2 * p + 1] = y[p];
        }
        return;
      }
      for (size_t p = 0; p < positions; ++p, x += ca, y += cb) {
        for (uint32_t c = 0; c < ca; ++c) *joined++ = x[c];
        for (uint32_t c = 0; c < cb; ++c) *joined++ = y[c];
      }
    };
    switch (tensor_type_size(type)) {
      case 1: join(a->buffer().data(), b->buffer().data(), out->buffer().data()); break;
      case 2: join(a->data<int16_t>(), b->data<int16_t>(), out->data<int16_t>()); break;
      default:
        join(reinterpret_cast<const uint32_t*>(a->buffer().data()), reinterpret_cast<const uint32_t*>(b->buffer().data()),
             reinterpret_cast<uint32_t*>(out->buffer().data()));
        break;
    }
    return out;
  }
  std::vector<int64_t> values = host_memory::values_of<int64_t>(positions * (ca + cb));
  const IntegerReader read_a(*a), read_b(*b);
  for (size_t p = 0; p < positions; ++p) {
    for (uint32_t c = 0; c < ca; ++c) values[p * (ca + cb) + c] = read_a[p * ca + c];
    for (uint32_t c = 0; c < cb; ++c) values[p * (ca + cb) + ca + c] = read_b[p * cb + c];
  }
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
  std::shared_ptr<Dense> out = Dense::unfilled(TensorType::float32, shape);
  float* values = out->data<float>();
  const std::vector<float> scale(s.scales.begin(), s.scales.end());
  auto scaled = [&](auto const* x) {
    if (channels == 1) {
      // One scale: one loop, which the compiler takes several elements at a time.
      for (size_t i = 0; i < out->size(); ++i) values[i] = float(x[i]) * scale[0];
      return;
    }
    for (size_t p = 0; channels != 0 && p < out->size(); p += channels) {
      for (size_t c = 0; c < channels; ++c) values[p + c] = float(x[p + c]) * scale[c];
    }
  };
  if (source->type() == TensorType::float32) {
    scaled(source->data<float>());
  } else {
    IntegerReader(*source).with_elements(out->size(), scaled);
  }
  return out;
}

}  // namespace

std::shared_ptr<const Dense> run_layer(Layer const& layer, Setup const& s,
                                       std::vector<std::shared_ptr<const Dense>> const& in) {
  switch (layer.params()->layer_type()) {
    case LayerType::InputData: return input_data(layer, in.at(0));
    case LayerType::Dequantizer: return dequantize(layer, s, in.at(0));
    case LayerType::Conv2D:
    case LayerType::InputConv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Convolutional:
    case LayerType::InputConvolutional: return convolution(layer, s, convolution_input(layer, s, in.at(0)));
    case LayerType::SeparableConvolutional:
      return separable_convolution(layer, s, convolution_input(layer, s, in.at(0)));
    case LayerType::Dense1D:
    case LayerType::FullyConnected: return dense(layer, s, in.at(0));
    case LayerType::Add: return add(layer, s, in.at(0), in.at(1));
    case LayerType::Concatenate: return concatenate(layer, in.at(0), in.at(1));
    default: not_implemented(layer);
  }
}

bool runs_batches(Layer const& layer) {
  const LayerType type = layer.params()->layer_type();
  return type == LayerType::InputData || type == LayerType::Dense1D || type == LayerType::FullyConnected;
}

std::shared_ptr<const Dense> run_batch(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& batch) {
  switch (layer.params()->layer_type()) {
    case LayerType::InputData:
      check_samples(layer, *batch, layer.output_dimensions());
      return batch;
    case LayerType::Dense1D:
    case LayerType::FullyConnected: return dense_batch(layer, s, batch);
    default: not_implemented(layer);
  }
}

}  // namespace velmo::host_forward
