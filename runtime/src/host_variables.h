#pragma once
// A layer's variables as the software forward reads them: per-channel operands, the
// first generation's activation steps and the weights, each checked against the count
// or shape the computation indexes.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/layer.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

namespace velmo::host_forward {

// How a layer's setup reads the variables: `Check` looks only at what the layer's check
// looks at (whether a variable exists, its shape or size, its element type) and copies
// no value, so that it costs nothing that grows with the weights or the inputs; `Values`
// also copies out the values the computation reads.
enum class Reading { Check, Values };

// A per-channel variable of `count` values, or `count` copies of `fallback` when the
// layer does not hold it; nothing when only checking.
std::vector<int64_t> per_channel(Layer const& layer, const char* name, uint32_t count, int64_t fallback,
                                 Reading reading);

// Shifts that default to 0, one per input position, as their variable stores them:
// `tensor` row-major, null when the layer holds none or none is above 0 (a shift of 0
// or less shifts nothing); `largest` the largest of them (0 without a tensor).
struct InputShifts {
  std::shared_ptr<const Dense> tensor;
  int64_t largest = 0;
};

// The layer's shifts of that name, checked to be `count` integers; nothing read when
// only checking.
InputShifts shifts_if_any(Layer const& layer, const char* name, uint32_t count, Reading reading);

// `count` copies of `value`; nothing when only checking.
std::vector<int64_t> same_per_channel(uint32_t count, int64_t value, Reading reading);

// per_channel for a variable that may hold float32 values.
std::vector<double> per_channel_float(Layer const& layer, const char* name, uint32_t count, double fallback,
                                      Reading reading);

// The activation steps of `count` filters in sixteenths, as the chip stores them (the
// recorders' conversion, which reads every element type), 16 each when the layer holds
// none; nothing when only checking.
std::vector<int64_t> per_channel_steps_t16(Layer const& layer, uint32_t count, Reading reading);

// The weights, checked against the shape the reading code indexes.
std::shared_ptr<const Dense> weights(Layer const& layer, const char* name, Shape const& expected);

}  // namespace velmo::host_forward
