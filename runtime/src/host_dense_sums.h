#pragma once
// The sums of a dense layer (Dense1D, FullyConnected): every unit's sum of its inputs
// times its weights, exact and saturated to int64, in the narrowest arithmetic that
// holds every product and partial sum.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/tensor.h>

#include "saturating.h"

namespace velmo::host_forward {

// A dense layer's weights: unit u's weight of input i at u * unit_stride +
// i * input_stride of the tensor's storage, their largest magnitude, and for a layer of
// fewer than kFewUnits units whose storage runs along the units (a short inner loop
// there) and whose weights fit int16, a copy of them unit by unit, [u * inputs + i].
struct DenseWeights {
  static constexpr uint32_t kFewUnits = 16;

  std::shared_ptr<const Dense> tensor;
  size_t input_stride = 0, unit_stride = 0;
  uint32_t inputs = 0, units = 0;
  sat::wide magnitude = 0;
  std::vector<int16_t> unit_rows;
};

// The weights of `units` units of `inputs` inputs each, at those strides, with their
// magnitude and copy (a pass over them, once per run).
DenseWeights dense_weights(std::shared_ptr<const Dense> tensor, size_t input_stride, size_t unit_stride,
                           uint32_t inputs, uint32_t units);

// How a sum of `terms` products of values up to `largest_input` and weights up to
// `largest_weight` in magnitude is taken: its reach (their product) bounds every
// product and partial sum. Within int32, with both factors within int16, 16 x 16 bits
// into int32; within int64, in int64; else in 128 bits, saturated once. All give the
// same values.
enum class SumWidth { Narrow, Int64, Wide };
SumWidth sum_width(sat::wide largest_input, sat::wide largest_weight, uint32_t terms);

// sums[u] = sum over i of x[i] * weight(i, u), for every unit, as sum_width says for
// the largest |x[i]| and the weights' magnitude.
void dense_sums(std::vector<int64_t> const& x, DenseWeights const& w, std::vector<int64_t>* sums);

}  // namespace velmo::host_forward
