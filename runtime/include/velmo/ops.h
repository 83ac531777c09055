#pragma once
// Reference implementations of the hardware's operations, run on the host: shifts and
// saturation, matrix products, convolutions, pooling, activations, lookup tables and the
// small state machines of the recurrent and FIFO layers. They exist for testing,
// debugging and validation; every one is deterministic, never modifies its inputs
// (except fifo_op, which updates its FIFO in place) and returns a new row-major tensor.
//
// Conventions shared by every operation:
// - c is the index along the last dimension; a per-channel operand holds one value per
//   channel (or a single value for every channel), whatever its shape.
// - sat_n saturates to a signed n-bit value, n in 1..32; an unsigned clamp to n bits
//   takes n in 1..31 (the result is an int32 tensor).
// - A rounded right shift by r is (a + 2^(r-1)) >> r, with the arithmetic shift; a shift
//   of 0 leaves the value. Sums are exact before they are saturated.
// - Spatial tensors are (axis 0, axis 1, channels); weights are (k0, k1, C, F).
// Inputs of the wrong element type panic with the tensor's typed-read message; bad
// shapes or arguments throw std::invalid_argument naming the operation.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <velmo/layer_types.h>
#include <velmo/shape.h>

namespace velmo {

class Dense;

// The geometry of a sliding window along axes 0 and 1 of an input: the Same or Valid
// rule (Same: out = ceil(in / stride), the padding (out - 1) * stride + kernel - in split
// with the extra element trailing; Valid: out = (in - kernel) / stride + 1, no padding).
// The members are kept in this order; the nn wrappers read them by position.
struct ImagePatches {
  // Kernels of at least 1, strides in 1..127 (they are kept as signed bytes) and an
  // input of at least two dimensions; a Valid window larger than the input is refused.
  // Each violation throws std::invalid_argument.
  ImagePatches(int kernel0, int kernel1, int stride0, int stride1, Padding padding, Shape const& input);

  int32_t pad0_lead;
  int32_t pad0_trail;
  int32_t pad1_lead;
  int32_t pad1_trail;
  uint32_t out0;
  uint32_t out1;
  int8_t stride0;
  int8_t stride1;
};

namespace ops {

using DensePtr = std::shared_ptr<Dense>;

// sat_n(a * 2^b[c]); a int32, b uint8 per channel.
DensePtr lshift(Dense const& a, Dense const& shifts, int32_t bits);
// b[c] >= 0: a << b[c]; b[c] < 0: a rounded right-shifted by -b[c]; b int8 per channel.
// shift saturates with sat_n, shift_out clamps to [0, 2^n - 1].
DensePtr shift(Dense const& a, Dense const& shifts, int32_t bits);
DensePtr shift_out(Dense const& a, Dense const& shifts, int32_t bits);
// sat_n(A x B), or sat_n(A x B^T) with transpose_b; A (M, K) and B (K, N) or (N, K), int32.
DensePtr matmul(Dense const& a, Dense const& b, int32_t bits, bool transpose_b);
// sat_n(a + b); int32 operands of the same shape.
DensePtr add(Dense const& a, Dense const& b, int32_t bits);
// The parts joined along their last axis; equal element types and equal other extents.
DensePtr concatenate_last_dim(std::vector<std::shared_ptr<const Dense>> const& parts);
// a * b[c] (b uint8), shifted by s[c] (s int8: right and rounded when positive, left
// when negative); clamped to unsigned n bits when signed_output is 0, else sat_n.
DensePtr scale_out(Dense const& a, Dense const& scales, Dense const& shifts, int32_t bits, int32_t signed_output);

// out[x, y, f] = sat_n(sum over i, j, ch of X[x*s0 + i - p0, y*s1 + j - p1, ch] * W[i, j, ch, f]),
// zero outside X. X int32 (d0, d1, C), W int8 (k0, k1, C, F); out (o0, o1, F).
DensePtr conv2d_v2(Dense const& x, int8_t stride0, int8_t stride1, int32_t pad0, int32_t pad1, uint32_t out0,
                   uint32_t out1, Dense const& weights, int32_t bits);
// Weights (k0, k1, C, F) reshaped to (k0 * k1 * C, F), element type kept.
DensePtr linearize_filters(Dense const& weights);
// The input convolution: as conv2d_v2 (int32 result, saturated to 32 bits) on a uint8
// input whose padding holds the per-channel value pad_values[ch] (uint8). The padded
// input spans [-lead, in + trail) along each axis; every window must lie inside it.
// `filters` is linearize_filters of the (k0, k1, C, F) int8 weights.
DensePtr input_conv2d(Dense const& x, Dense const& pad_values, int8_t stride0, int8_t stride1, int32_t pad1_lead,
                      int32_t pad1_trail, int32_t pad0_lead, int32_t pad0_trail, uint32_t out0, uint32_t out1,
                      int32_t kernel0, int32_t kernel1, Dense const& filters);
// X[a, b, 0:count] shaped (1, 1, count), element type kept; X has three dimensions.
DensePtr extract_token(Dense const& x, int32_t a, int32_t b, uint32_t count);
// Scatter: out[x*s + i - p0, y*s + j - p1, f] += X[x, y, ch] * W[i, j, ch, f], positions
// outside (o0, o1) dropped; int32 result saturated to 32 bits.
DensePtr conv2d_transpose(Dense const& x, Dense const& weights, uint8_t stride, int32_t pad0, int32_t pad1,
                          uint32_t out0, uint32_t out1);
// float32(x) * y[c]; x int32, y float32 per channel.
DensePtr dequantize(Dense const& x, Dense const& scales);
// conv2d_v2 per channel with W[i, j, 0, ch]; W int8 (k0, k1, 1, C); out (o0, o1, C),
// saturated to 32 bits.
DensePtr depthwise_conv2d(Dense const& x, int8_t stride0, int8_t stride1, int32_t pad0, int32_t pad1, uint32_t out0,
                          uint32_t out1, Dense const& weights);
// min(max(a, 0), b[c]); int32.
DensePtr relu_activation(Dense const& a, Dense const& max_values);
// table[a mod len(table)] with a non-negative remainder; int32.
DensePtr look_up(Dense const& a, Dense const& table);
// (sum over every axis but the last of X) >> shift (arithmetic, shift in 0..63),
// saturated to 32 bits, shaped (1, 1, C); X int32.
DensePtr global_average_pooling(std::shared_ptr<const Dense> x, int32_t shift);
// The maximum of each window of q0 x q1 elements at (x*s0 - p0_lead, y*s1 - p1_lead),
// then sat_n. Padded positions are ignored, or count as 0 when pad_as_zero; every
// window must lie inside the padded input and hold at least one element that counts.
// X int32 (d0, d1, C); out (o0, o1, C).
DensePtr max_pooling(std::shared_ptr<const Dense> x, int8_t window0, int8_t window1, bool pad_as_zero, uint32_t out0,
                     uint32_t out1, int8_t stride0, int8_t stride1, int32_t pad1_lead, int32_t pad1_trail,
                     int32_t pad0_lead, int32_t pad0_trail, int32_t bits);
// The first axis of `fifo` is a FIFO: every slot moves down by one (slot 0 is dropped)
// and `value` (the shape of one slot) fills the last slot. Updates `fifo` in place and
// returns it. int8.
DensePtr fifo_op(DensePtr fifo, Dense const& value);
// sat_n(sum over t of A[t, c] * B[t, c]) for every c: A int32, B int8 of the same shape;
// the result has A's shape without its first axis ((1) for a one-dimensional A).
DensePtr depthwise_like_conv(Dense const& a, Dense const& b, int32_t bits);
// S = sat_n(B * D[c] + C) and T = sat_n(C * E[c] + B), in this order; B and C int32 of
// the same shape, D and E int16 per channel.
std::pair<DensePtr, DensePtr> update_internal_state(Dense const& b, Dense const& c, Dense const& d, Dense const& e,
                                                    int32_t bits);
// u rounded right-shifted by f[c] (f uint8 per channel), then sat_bits; int32.
DensePtr rounded_rshift(Dense const& u, Dense const& shifts, int32_t bits);

}  // namespace ops

}  // namespace velmo
