#pragma once
// Library-wide queries: version text, bit width of a tensor's values, and the
// sixteenths form of activation steps.

#include <memory>

#include <velmo/tensor.h>

namespace velmo {

// "2.0.0+standin".
const char* version();

// The number of bits the tensor's values use:
// - unsigned types (uint8, uint4, uint2): the bit length of the largest value, 0 when
//   every value is 0 (255 -> 8, 16 -> 5, 1 -> 1);
// - signed integer types (int32, int16, int8, int4, int2, bit): the largest two's-
//   complement width over the elements, where a value v needs bitlen(v) + 1 bits when
//   v > 0, bitlen(-v - 1) + 1 when v < 0, and 0 when v == 0. So values in -8..7 use 4
//   bits, 8 uses 5, -1 uses 1, and INT32_MIN uses 32;
// - float32: 0.
int evaluate_bitwidth(Dense const& tensor);

// An int32 tensor of the same shape and layout holding each activation step in
// sixteenths: lround(step * 16) for float32 steps, step * 16 for integer steps. Results
// beyond the int32 range saturate (a NaN step gives INT32_MIN), so an out-of-range
// step stays out of range for the checks that read it.
std::unique_ptr<Dense> get_threshold_t16_from_act_steps(Dense const& act_steps);

}  // namespace velmo
