#pragma once
// The sums of a dense layer (Dense1D, FullyConnected): every unit's sum of its inputs
// times its weights, exact and saturated to int64, in the narrowest arithmetic that
// holds every product and partial sum.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/tensor.h>

#include "host_variables.h"
#include "saturating.h"

namespace velmo::host_forward {

// A dense layer's weights: unit u's weight of input i at u * unit_stride +
// i * input_stride of the tensor's storage, and a bound on their magnitude (that of
// their one-byte storage type, else the largest they hold).
struct DenseWeights {
  std::shared_ptr<const Dense> tensor;
  size_t input_stride = 0, unit_stride = 0;
  uint32_t inputs = 0, units = 0;
  sat::wide magnitude = 0;
};

// The weights of `units` units of `inputs` inputs each, at those strides, with their
// magnitude (for weights wider than a byte a pass over them, once per run).
DenseWeights dense_weights(std::shared_ptr<const Dense> tensor, size_t input_stride, size_t unit_stride,
                           uint32_t inputs, uint32_t units);

// How a sum of `terms` products of values up to `largest_input` and weights up to
// `largest_weight` in magnitude is taken: its reach (their product) bounds every
// product and partial sum. Within int32, with the inputs within int16, in int32 (the
// weights read in their own type); within int64, in int64; else in 128 bits, saturated
// once. All give the same values.
enum class SumWidth { Narrow, Int64, Wide };
SumWidth sum_width(sat::wide largest_input, sat::wide largest_weight, uint32_t terms);

// Weights stored unit after unit along each input's row, rows of at most kLanes units
// and at least kLanes elements ahead in the storage, are summed in int32 kLanes units at
// a time whatever their count: the lanes past the units sum weights of the next rows,
// each within the magnitude (so within the reach), and are dropped. (int64 sums, which
// the compiler multiplies one at a time, take only the units.)
constexpr uint32_t kLanes = 16;

// The inputs are read from their tensor kDenseBlock at a time, each block converted into
// a buffer of the sums' input type (int16 or int64), shifted, so that a layer holds no
// copy of its input as large as the input.
constexpr size_t kDenseBlock = 4096;

// sums[u] = sum over i of x[i] * weight(i, u) for every unit u < w.units, x[i] the
// storage element first + i of the row-major `input` shifted left by the i-th shift, as
// sum_width says for the largest |x[i]| and the weights' magnitude. `input` holds one
// sample, or a batch of which the sample is one (first = r * w.inputs for sample r).
// `scratch`, when given, holds the buffers the sums use from one call to the next (the
// samples of a batch): each call then allocates nothing once the buffers are large enough.
struct DenseScratch;
void dense_sums(Dense const& input, size_t first, InputShifts const& shifts, DenseWeights const& w, int64_t* sums,
                DenseScratch* scratch = nullptr);

struct DenseScratch {
  std::vector<int16_t> narrow_block;
  std::vector<int64_t> wide_block;
  std::vector<int32_t> int32_sums;
  std::vector<sat::Accumulator> wide_sums;
};

}  // namespace velmo::host_forward
