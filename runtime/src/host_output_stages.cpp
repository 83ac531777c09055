// The output stages of both generations, per filter.

#include "host_output_stages.h"

#include <algorithm>

#include <velmo/layer_types.h>

#include "host_integers.h"
#include "saturating.h"

namespace velmo::host_forward {

using sat::clamp;
using sat::shift_left;
using sat::shift_right;
using sat::to_int64;

int64_t unsigned_max(int bits) { return bits >= 62 ? (int64_t(1) << 62) : (int64_t(1) << std::max(bits, 0)) - 1; }

V2Stage::V2Stage(Layer const& layer, uint32_t filters, Reading reading) {
  relu = layer.params()->get_or("activation", 0) == static_cast<int>(ActivationType::ReLU);
  bits = layer.output_bits();
  bias = per_channel(layer, "bias", filters, 0, reading);
  bias_shift = per_channel(layer, "bias_shift", filters, 0, reading);
  scales = per_channel(layer, "output_scales", filters, 1, reading);
  shift = per_channel(layer, "output_shift", filters, 0, reading);
  max_value = per_channel(layer, "max_value", filters, 0, reading);
  max_value_shift = per_channel(layer, "max_value_shift", filters, 0, reading);
}

int64_t V2Stage::apply(int64_t acc, uint32_t f) const {
  const int64_t biased = to_int64(sat::wide(acc) + shift_left(bias[f], bias_shift[f]));
  if (!relu) return clamp(biased, kInt32Min, kInt32Max);
  int64_t v = shift_right(to_int64(sat::mul(biased, scales[f])), shift[f]);
  if (max_value[f] != 0) v = std::min(v, shift_left(max_value[f], max_value_shift[f]));
  return clamp(v, 0, unsigned_max(bits));
}

V1Stage::V1Stage(Layer const& layer, uint32_t filters, Reading reading) {
  active = layer.has_activation();
  bits = layer.output_bits();
  threshold = per_channel(layer, "threshold", filters, 0, reading);
  step_t16 = per_channel_steps_t16(layer, filters, reading);
}

int64_t V1Stage::apply(int64_t acc, uint32_t f) const {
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

}  // namespace velmo::host_forward
