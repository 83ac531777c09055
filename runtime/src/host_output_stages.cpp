// The output stages of both generations, per filter.

#include "host_output_stages.h"

#include <algorithm>
#include <initializer_list>

#include <velmo/layer_types.h>

#include "host_integers.h"
#include "saturating.h"

namespace velmo::host_forward {

using sat::clamp;
using sat::saturated_product;
using sat::saturated_sum;
using sat::shift_left;
using sat::shift_right;
using sat::to_int64;

// Worked values: 8 bits give 255, 0 or fewer bits give (1 << 0) - 1 = 0, and 62 bits or more give
// 2^62, so the shift never reaches 64.
int64_t unsigned_max(int bits) { return bits >= 62 ? (int64_t(1) << 62) : (int64_t(1) << std::max(bits, 0)) - 1; }

V2Stage::V2Stage(Layer const& layer, uint32_t filters, Reading reading) {
  // Only the ReLU code counts as ReLU; any other activation code takes the int32 path.
  relu = layer.params()->get_or("activation", 0) == static_cast<int>(ActivationType::ReLU);
  const int64_t output_top = unsigned_max(layer.output_bits());
  const auto bias = per_channel(layer, "bias", filters, 0, reading);
  const auto bias_shift = per_channel(layer, "bias_shift", filters, 0, reading);
  scales = per_channel(layer, "output_scales", filters, 1, reading);
  shift = per_channel(layer, "output_shift", filters, 0, reading);
  const auto max_value = per_channel(layer, "max_value", filters, 0, reading);
  const auto max_value_shift = per_channel(layer, "max_value_shift", filters, 0, reading);
  // The loop runs over bias.size(), not `filters`: under Reading::Check every per_channel result
  // is empty, so the check fills nothing.
  for (auto* each : {&bias_term, &int32_low, &int32_high, &top}) each->reserve(bias.size());
  for (size_t f = 0; f < bias.size(); ++f) {
    const int64_t b = shift_left(bias[f], bias_shift[f]);
    bias_term.push_back(b);
    // clamp(acc + b, int32) is clamp(acc, int32 - b) + b, exactly: the bounds saturated
    // to int64 keep every clamped accumulator's sum with b inside int32.
    int32_low.push_back(to_int64(sat::wide(kInt32Min) - b));
    int32_high.push_back(to_int64(sat::wide(kInt32Max) - b));
    // clamp(min(v, maximum), 0, output_top) is clamp(v, 0, top).
    const int64_t maximum = max_value[f] != 0 ? shift_left(max_value[f], max_value_shift[f]) : output_top;
    top.push_back(std::max<int64_t>(0, std::min(maximum, output_top)));
  }
}

// The stage runs first and changes `values` in place; store_integers then converts each value to
// the element type of `out`.
void OutputStage::apply_into(int64_t* values, size_t count, uint32_t channels, Dense* out, size_t offset) const {
  apply_to(values, count, channels);
  store_integers(out, offset, values, count);
}

void V2Stage::apply_to(int64_t* values, size_t count, uint32_t channels) const {
  // With 0 channels the position would never advance, so the stage returns first.
  if (channels == 0) return;
  int64_t* position = values;
  int64_t* const end = position + count;
  // Without ReLU the scales, shift and top are not used: each accumulator is clamped, then the
  // bias is added.
  if (!relu) {
    for (; position < end; position += channels) {
      for (uint32_t f = 0; f < channels; ++f) position[f] = clamp(position[f], int32_low[f], int32_high[f]) + bias_term[f];
    }
    return;
  }
  for (; position < end; position += channels) {
    for (uint32_t f = 0; f < channels; ++f) {
      // Example: acc 100, bias 20, scale 3, shift 2: 120 * 3 = 360, 360 >> 2 = 90, then clipped to
      // [0, top]. A negative result becomes 0, which is the ReLU.
      const int64_t biased = saturated_sum(position[f], bias_term[f]);
      position[f] = clamp(shift_right(saturated_product(biased, scales[f]), shift[f]), 0, top[f]);
    }
  }
}

void V2Stage::apply_into(int64_t* values, size_t count, uint32_t channels, Dense* out, size_t offset) const {
  // ReLU, zero channels and any output type but int32 go through the generic path, where
  // store_integers converts.
  if (relu || channels == 0 || out->type() != TensorType::int32) {
    OutputStage::apply_into(values, count, channels, out, offset);
    return;
  }
  // clamp(acc, int32_low, int32_high) + bias_term lies within int32 (see the setup): the
  // store's own clamp would change nothing.
  if (offset + count > out->size()) out->set_index<int32_t>(offset + count - 1, 0);
  int32_t* position = out->data<int32_t>() + offset;
  const int64_t* const low = int32_low.data();
  const int64_t* const high = int32_high.data();
  const int64_t* const bias = bias_term.data();
  // `count` holds a whole number of positions, so f stays aligned with the per-filter vectors.
  for (size_t p = 0; p < count; p += channels, position += channels) {
    const int64_t* const acc = values + p;
    // The value lies within int32 (see the setup), so the cast loses nothing.
    for (uint32_t f = 0; f < channels; ++f) position[f] = int32_t(clamp(acc[f], low[f], high[f]) + bias[f]);
  }
}

V1Stage::V1Stage(Layer const& layer, uint32_t filters, Reading reading) {
  // Any nonzero activation code makes the stage active.
  active = layer.has_activation();
  bits = layer.output_bits();
  threshold = per_channel(layer, "threshold", filters, 0, reading);
  step_t16 = per_channel_steps_t16(layer, filters, reading);
}

void V1Stage::apply_to(int64_t* values, size_t count, uint32_t channels) const {
  if (channels == 0) return;
  int64_t* position = values;
  int64_t* const end = position + count;
  if (!active) {
    // Without activation only the int32 clamp applies; thresholds and steps are not read.
    for (int64_t* v = position; v < end; ++v) *v = clamp(*v, kInt32Min, kInt32Max);
    return;
  }
  const int64_t top = unsigned_max(bits);
  for (; position < end; position += channels) {
    for (uint32_t f = 0; f < channels; ++f) {
      const int64_t acc = position[f];
      // An accumulator at or below its threshold gives 0.
      if (acc <= threshold[f]) {
        position[f] = 0;
        continue;
      }
      // A step of 0 or below (a NaN step is stored as the least one) leaves no quotient:
      // the top value.
      if (step_t16[f] <= 0) {
        position[f] = top;
        continue;
      }
      // (acc - threshold) / (step_t16 / 16), exact: both positive, so the division
      // floors; in int64 when 16 (acc - threshold) fits.
      int64_t above;
      sat::wide q;
      // Example: acc 50, threshold 10, step_t16 24: above is 40, and 640 / 24 floors to 26. The
      // wide path is taken only when the subtraction overflows or 16 * above would.
      if (!__builtin_sub_overflow(acc, threshold[f], &above) && above <= sat::kInt64Max / 16) {
        q = above * 16 / step_t16[f];
      } else {
        q = (sat::wide(acc) - threshold[f]) * 16 / step_t16[f];
      }
      // A value above the threshold is at least 1, hence the + 1. With 4 bits (top 15), q = 26
      // gives 15 and q = 3 gives 4. Outputs run from 1 to top.
      position[f] = q >= top ? top : int64_t(q) + 1;
    }
  }
}

}  // namespace velmo::host_forward
