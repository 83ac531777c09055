// Software operations that work element by element or along one axis: shifts, sums,
// scales, activations, lookup tables, matrix products, joins and the small state
// machines of the recurrent and FIFO layers.

#include <velmo/ops.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <velmo/tensor.h>

#include "ops_common.h"

namespace velmo::ops {

using detail::channels_of;
using detail::fail;
using detail::make_tensor;
using detail::per_channel;
using detail::RowMajor;
using detail::wide;

namespace {

// An int32 result of a's shape whose element i is f(a[i], channel of i).
template <class F>
DensePtr map_int32(Dense const& a, F f) {
  // Element i is given channel i modulo the channel count, so the channel axis is taken to vary
  // fastest in this row-major view. For example, with 3 channels, element 7 gets channel 1.
  const RowMajor in(a);
  const int32_t* values = in->data<int32_t>();
  const uint32_t channels = channels_of(*in);
  // The result always has int32 elements and the input's extents, whatever the input's element
  // type.
  DensePtr out = make_tensor(TensorType::int32, in->dimensions().extents());
  int32_t* result = out->data<int32_t>();
  // f is called once per element in ascending order of i. The add and update_internal_state
  // lambdas rely on this order to step their own index over a second operand.
  for (size_t i = 0; i < in->size(); ++i) result[i] = f(values[i], uint32_t(i % channels));
  return out;
}

// Only the dimensions are compared, so the element types and layouts of the two operands may still
// differ.
void expect_same_shape(const char* op, Dense const& a, Dense const& b) {
  if (a.dimensions() != b.dimensions()) {
    fail(op, "operands of shapes " + a.dimensions().to_string() + " and " + b.dimensions().to_string() + " differ");
  }
}

// Shifts by a signed per-channel amount, then saturates or clamps.
DensePtr shift_each(const char* op, Dense const& a, Dense const& shifts, int32_t bits, bool clamp) {
  // Clamping produces an unsigned result, so its bit width is checked against the unsigned rule.
  // Saturating produces a signed result and uses the signed rule.
  if (clamp) {
    detail::check_unsigned_bits(op, bits);
  } else {
    detail::check_signed_bits(op, bits);
  }
  // The shift amounts are read as signed bytes, one per channel of a. A positive amount shifts
  // left and a negative one shifts right with rounding, the same convention scale_out uses.
  const std::vector<int64_t> amount = per_channel<int8_t>(op, "shifts", shifts, channels_of(a));
  return map_int32(a, [&](int32_t v, uint32_t c) {
    const wide shifted = detail::shift_by(v, amount[c]);
    return clamp ? detail::clamp_unsigned(shifted, bits) : detail::saturate(shifted, bits);
  });
}

}  // namespace

DensePtr lshift(Dense const& a, Dense const& shifts, int32_t bits) {
  detail::check_signed_bits("lshift", bits);
  // The shifts are read as unsigned bytes, so no amount is negative and every element is shifted
  // left only before saturating to `bits`.
  const std::vector<int64_t> amount = per_channel<uint8_t>("lshift", "shifts", shifts, channels_of(a));
  return map_int32(a, [&](int32_t v, uint32_t c) { return detail::saturate(detail::shift_by(v, amount[c]), bits); });
}

DensePtr shift(Dense const& a, Dense const& shifts, int32_t bits) {
  // This uses signed amounts and saturates to a signed range of `bits`.
  return shift_each("shift", a, shifts, bits, false);
}

DensePtr shift_out(Dense const& a, Dense const& shifts, int32_t bits) {
  // This takes the same signed amounts as shift but clamps into the unsigned range of `bits`
  // instead of saturating.
  return shift_each("shift_out", a, shifts, bits, true);
}

DensePtr matmul(Dense const& a, Dense const& b, int32_t bits, bool transpose_b) {
  detail::check_signed_bits("matmul", bits);
  detail::expect_ndims("matmul", "the left operand", a, 2);
  detail::expect_ndims("matmul", "the right operand", b, 2);
  const RowMajor left(a), right(b);
  const uint32_t rows = left->dimensions()[0], inner = left->dimensions()[1];
  // With transpose_b, b is read as [cols, inner] rather than [inner, cols]. For example, a of [2,
  // 3] with a transposed b of [4, 3] gives a [2, 4] result.
  const uint32_t b_inner = right->dimensions()[transpose_b ? 1 : 0];
  const uint32_t cols = right->dimensions()[transpose_b ? 0 : 1];
  if (b_inner != inner) {
    fail("matmul", "operands of shapes " + a.dimensions().to_string() + " and " + b.dimensions().to_string() +
                       (transpose_b ? " (transposed)" : "") + " do not chain");
  }
  const int32_t* x = left->data<int32_t>();
  const int32_t* y = right->data<int32_t>();
  DensePtr out = make_tensor(TensorType::int32, {rows, cols});
  int32_t* result = out->data<int32_t>();
  for (size_t r = 0; r < rows; ++r) {
    for (size_t col = 0; col < cols; ++col) {
      // Each dot product is accumulated in `wide` and saturated to `bits` only once at the end, so
      // intermediate sums are never clipped.
      wide sum = 0;
      for (size_t k = 0; k < inner; ++k) {
        // The transposed case walks one row of b contiguously. The plain case steps down column
        // col with a stride of cols.
        const int32_t rhs = transpose_b ? y[col * inner + k] : y[k * cols + col];
        sum += wide(x[r * inner + k]) * rhs;
      }
      result[r * cols + col] = detail::saturate(sum, bits);
    }
  }
  return out;
}

DensePtr add(Dense const& a, Dense const& b, int32_t bits) {
  detail::check_signed_bits("add", bits);
  expect_same_shape("add", a, b);
  // Both operands are read through row-major views, so index i in b lines up with the element of a
  // that map_int32 passes in the same call.
  const RowMajor right(b);
  const int32_t* y = right->data<int32_t>();
  size_t i = 0;
  // The sum is formed in `wide` before saturating, so two int32 values near the limit saturate
  // instead of wrapping.
  return map_int32(a, [&](int32_t v, uint32_t) { return detail::saturate(wide(v) + y[i++], bits); });
}

// The parts must be non-null and share an element type and rank. Their extents must match on every
// axis but the last, and the last extents are added together.
DensePtr concatenate_last_dim(std::vector<std::shared_ptr<const Dense>> const& parts) {
  if (parts.empty()) fail("concatenate_last_dim", "nothing to concatenate");
  for (auto const& part : parts) {
    if (!part) fail("concatenate_last_dim", "a part is missing");
  }
  Dense const& first = *parts.front();
  std::vector<uint32_t> extents = first.dimensions().extents();
  const size_t last = extents.size() - 1;
  uint64_t joined = 0;
  for (auto const& part : parts) {
    std::vector<uint32_t> other = part->dimensions().extents();
    if (part->type() != first.type()) fail("concatenate_last_dim", "parts of different element types");
    // The comparison stops one short of the end, so it leaves out only the last axis.
    if (other.size() != extents.size() || !std::equal(other.begin(), other.end() - 1, extents.begin())) {
      fail("concatenate_last_dim", "parts of shapes " + first.dimensions().to_string() + " and " +
                                       part->dimensions().to_string() + " differ before the last axis");
    }
    joined += other.back();
  }
  // The sum is kept in 64 bits so it can be checked before it is narrowed to the 32-bit extent.
  if (joined > UINT32_MAX) fail("concatenate_last_dim", "the joined axis exceeds 32 bits");
  extents[last] = uint32_t(joined);
  DensePtr out = make_tensor(first.type(), extents);

  // Rows are the runs of the last axis; each part contributes its own run to every row.
  const size_t item = first.item_size();
  // For example, parts of [2, 3] and [2, 5] give a [2, 8] output over 2 rows. Each row copies 3
  // items from the first part and then 5 items from the second.
  const size_t rows = first.size() / first.dimensions()[last];
  uint8_t* dst = out->buffer().data();
  std::vector<RowMajor> views;
  for (auto const& part : parts) views.emplace_back(*part);
  for (size_t r = 0; r < rows; ++r) {
    for (auto const& view : views) {
      const size_t run = size_t(view->dimensions()[last]) * item;
      // Row r of a part starts r runs into its row-major buffer, and the output is filled strictly
      // in order through dst.
      std::memcpy(dst, view->buffer().data() + r * run, run);
      dst += run;
    }
  }
  return out;
}

DensePtr scale_out(Dense const& a, Dense const& scales, Dense const& shifts, int32_t bits, int32_t signed_output) {
  // Zero selects an unsigned output that is clamped. Any other value selects a signed output that
  // is saturated.
  if (signed_output == 0) {
    detail::check_unsigned_bits("scale_out", bits);
  } else {
    detail::check_signed_bits("scale_out", bits);
  }
  const uint32_t channels = channels_of(a);
  // The scales are unsigned bytes and the shifts are signed bytes, one of each per channel.
  const std::vector<int64_t> scale = per_channel<uint8_t>("scale_out", "scales", scales, channels);
  const std::vector<int64_t> amount = per_channel<int8_t>("scale_out", "shifts", shifts, channels);
  return map_int32(a, [&](int32_t v, uint32_t c) {
    // A positive shift goes right (rounded), a negative one left.
    const wide scaled = detail::shift_by(wide(v) * scale[c], -amount[c]);
    return signed_output == 0 ? detail::clamp_unsigned(scaled, bits) : detail::saturate(scaled, bits);
  });
}

DensePtr extract_token(Dense const& x, int32_t a, int32_t b, uint32_t count) {
  detail::expect_ndims("extract_token", "the input", x, 3);
  const RowMajor in(x);
  const Shape shape = in->dimensions();
  // The position (a, b) indexes the first two axes of a [d0, d1, channels] input. Both coordinates
  // must be non-negative and inside their extents.
  if (a < 0 || uint32_t(a) >= shape[0] || b < 0 || uint32_t(b) >= shape[1]) {
    fail("extract_token", "position (" + std::to_string(a) + ", " + std::to_string(b) + ") is outside " +
                              shape.to_string());
  }
  if (count < 1 || count > shape[2]) {
    fail("extract_token", "cannot take " + std::to_string(count) + " of " + std::to_string(shape[2]) + " channels");
  }
  // Only the first `count` channels at that position are taken, and the output keeps the input's
  // element type.
  DensePtr out = make_tensor(in->type(), {1, 1, count});
  const size_t item = in->item_size();
  const size_t first = in->index_of({uint32_t(a), uint32_t(b), 0});
  // In the row-major view, the channels of one position are contiguous, so a single copy from
  // index_of(a, b, 0) takes them all.
  std::memcpy(out->buffer().data(), in->buffer().data() + first * item, count * item);
  return out;
}

DensePtr dequantize(Dense const& x, Dense const& scales) {
  const RowMajor in(x);
  const uint32_t channels = channels_of(*in);
  const RowMajor factors(scales);
  const size_t count = factors->size();
  // There must be either one scale per channel or a single scale shared by every element.
  if (count != channels && count != 1) {
    fail("dequantize", std::to_string(count) + " scales for " + std::to_string(channels) + " channels");
  }
  const float* scale = factors->data<float>();
  const int32_t* values = in->data<int32_t>();
  DensePtr out = make_tensor(TensorType::float32, in->dimensions().extents());
  float* result = out->data<float>();
  for (size_t i = 0; i < in->size(); ++i) {
    // The scales are read as float32 and the input as int32, and the product is a float32 result
    // of the input's shape.
    result[i] = static_cast<float>(values[i]) * scale[count == 1 ? 0 : i % channels];
  }
  return out;
}

DensePtr relu_activation(Dense const& a, Dense const& max_values) {
  const std::vector<int64_t> top = per_channel<int32_t>("relu_activation", "maximum values", max_values,
                                                        channels_of(a));
  // Each value is clamped into [0, top[c]]. If top[c] is negative, the result is top[c] itself,
  // because the upper bound is applied last.
  return map_int32(a, [&](int32_t v, uint32_t c) { return int32_t(std::min<int64_t>(std::max(v, 0), top[c])); });
}

DensePtr look_up(Dense const& a, Dense const& table) {
  const RowMajor entries(table);
  const int32_t* values = entries->data<int32_t>();
  const int64_t length = int64_t(entries->size());
  return map_int32(a, [&](int32_t v, uint32_t) {
    // The index wraps modulo the table length, and adding the length before the second modulo also
    // wraps negative values. For example, v = -1 with 256 entries gives index 255.
    const int64_t index = ((int64_t(v) % length) + length) % length;
    return values[index];
  });
}

DensePtr global_average_pooling(std::shared_ptr<const Dense> x, int32_t shift) {
  if (!x) fail("global_average_pooling", "no input");
  // The shift is limited to 0..63 before it is used on the wide sums.
  if (shift < 0 || shift > 63) fail("global_average_pooling", "shift must be in 0..63, got " + std::to_string(shift));
  const RowMajor in(*x);
  const uint32_t channels = channels_of(*in);
  const int32_t* values = in->data<int32_t>();
  std::vector<wide> sums(channels, 0);
  // The sums are per channel and taken over every position of the input, with each element's
  // channel found as i modulo the channel count.
  for (size_t i = 0; i < in->size(); ++i) sums[i % channels] += values[i];
  DensePtr out = make_tensor(TensorType::int32, {1, 1, channels});
  int32_t* result = out->data<int32_t>();
  // The average is a plain right shift of the sum, without the rounding shift_by applies
  // elsewhere. The result is then saturated to 32 bits.
  for (uint32_t c = 0; c < channels; ++c) result[c] = detail::saturate(sums[c] >> shift, 32);
  return out;
}

// The FIFO is changed in place and the same pointer is returned. Axis 0 is its depth, and each
// slot holds the rest of its values.
DensePtr fifo_op(DensePtr fifo, Dense const& value) {
  if (!fifo) fail("fifo_op", "no FIFO");
  if (fifo->layout() != Dense::Layout::RowMajor) fail("fifo_op", "the FIFO must be row-major");
  const RowMajor slot(value);
  const size_t depth = fifo->dimensions()[0];
  const size_t per_slot = fifo->size() / depth;
  // The incoming value must fill exactly one slot. For example, a FIFO of [4, 8] takes values of 8
  // elements.
  if (slot->size() != per_slot) {
    fail("fifo_op", "a slot of " + std::to_string(per_slot) + " values cannot take " + std::to_string(slot->size()));
  }
  int8_t* data = fifo->data<int8_t>();
  const int8_t* incoming = slot->data<int8_t>();
  // Slots 1 to depth-1 move down one place, dropping slot 0, and the new value goes into the last
  // slot. For example, slots [A, B, C] plus D become [B, C, D].
  std::memmove(data, data + per_slot, (depth - 1) * per_slot);
  std::memcpy(data + (depth - 1) * per_slot, incoming, per_slot);
  return fifo;
}

DensePtr depthwise_like_conv(Dense const& a, Dense const& b, int32_t bits) {
  detail::check_signed_bits("depthwise_like_conv", bits);
  expect_same_shape("depthwise_like_conv", a, b);
  const RowMajor left(a), right(b);
  const std::vector<uint32_t> extents = left->dimensions().extents();
  // Axis 0 is the axis summed over, and every other element position is an independent column of
  // width `width`.
  const size_t steps = extents[0];
  const size_t width = left->size() / steps;
  const int32_t* x = left->data<int32_t>();
  const int8_t* w = right->data<int8_t>();
  // The output drops axis 0. For example, inputs of [4, 2, 3] give an output of [2, 3], each
  // element a sum of 4 products. A 1-D input gives an output of [1].
  std::vector<uint32_t> out_extents(extents.begin() + 1, extents.end());
  if (out_extents.empty()) out_extents.push_back(1);
  DensePtr out = make_tensor(TensorType::int32, out_extents);
  int32_t* result = out->data<int32_t>();
  for (size_t c = 0; c < width; ++c) {
    wide sum = 0;
    // The values of a are read as int32 and the weights of b as int8 at the same row-major index.
    for (size_t t = 0; t < steps; ++t) sum += wide(x[t * width + c]) * w[t * width + c];
    result[c] = detail::saturate(sum, bits);
  }
  return out;
}

// The function returns s = b·D + c and t = c·E + b, each saturated to `bits`, with D and E given
// as int16 values per channel.
std::pair<DensePtr, DensePtr> update_internal_state(Dense const& b, Dense const& c, Dense const& d, Dense const& e,
                                                    int32_t bits) {
  detail::check_signed_bits("update_internal_state", bits);
  expect_same_shape("update_internal_state", b, c);
  const uint32_t channels = channels_of(b);
  const std::vector<int64_t> d_values = per_channel<int16_t>("update_internal_state", "values of D", d, channels);
  const std::vector<int64_t> e_values = per_channel<int16_t>("update_internal_state", "values of E", e, channels);
  const RowMajor b_view(b), c_view(c);
  const int32_t* bv = b_view->data<int32_t>();
  const int32_t* cv = c_view->data<int32_t>();
  size_t i = 0;
  DensePtr s = map_int32(*b_view, [&](int32_t v, uint32_t ch) {
    return detail::saturate(wide(v) * d_values[ch] + cv[i++], bits);
  });
  // The index into the other operand is reset for the second pass. Both results are computed from
  // the original b and c, not from s.
  i = 0;
  DensePtr t = map_int32(*c_view, [&](int32_t v, uint32_t ch) {
    return detail::saturate(wide(v) * e_values[ch] + bv[i++], bits);
  });
  return {s, t};
}

DensePtr rounded_rshift(Dense const& u, Dense const& shifts, int32_t bits) {
  detail::check_signed_bits("rounded_rshift", bits);
  const std::vector<int64_t> amount = per_channel<uint8_t>("rounded_rshift", "shifts", shifts, channels_of(u));
  // The amounts are unsigned bytes and are negated before the shift, so every channel is shifted
  // right with rounding and never left.
  return map_int32(u, [&](int32_t v, uint32_t c) { return detail::saturate(detail::shift_by(v, -amount[c]), bits); });
}

}  // namespace velmo::ops
