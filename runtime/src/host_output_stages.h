#pragma once
// The output stages of both generations, per filter, on the software forward's int64
// accumulators (software_forward.cpp describes their arithmetic).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velmo/layer.h>
#include <velmo/tensor.h>

#include "host_variables.h"

namespace velmo::host_forward {

// 2^bits - 1, held to 2^62 from 62 bits up (0 for bits below 1).
int64_t unsigned_max(int bits);

struct OutputStage {
  virtual ~OutputStage() = default;
  // The stage on every accumulator of `values`, in place: `channels` to a position, the
  // channel (filter) innermost.
  void apply(std::vector<int64_t>* values, uint32_t channels) const { apply_to(values->data(), values->size(), channels); }
  // The same on the `count` accumulators at `values`, a whole number of positions.
  virtual void apply_to(int64_t* values, size_t count, uint32_t channels) const = 0;
  // The stage on them, stored from storage index `offset` of `out` on as store_integers
  // stores them (`values` may change on the way).
  virtual void apply_into(int64_t* values, size_t count, uint32_t channels, Dense* out, size_t offset) const;
};

// Second generation: bias, then no activation (int32) or ReLU with scales, shift and
// maximum.
struct V2Stage : OutputStage {
  V2Stage(Layer const& layer, uint32_t filters, Reading reading);
  void apply_to(int64_t* values, size_t count, uint32_t channels) const override;
  // Without ReLU into int32, the biased accumulators stored as they are made.
  void apply_into(int64_t* values, size_t count, uint32_t channels, Dense* out, size_t offset) const override;

  bool relu = false;
  // Per filter, read once: bias << bias_shift; the output's top (the maximum's clip
  // within the output bits, never below 0) and the scale and shift with ReLU; without
  // ReLU the accumulators whose biased value is the least and the greatest int32.
  std::vector<int64_t> bias_term, scales, shift, top, int32_low, int32_high;
};

// First generation: the thresholds and steps of act_bits activations, or int32 without
// activation.
struct V1Stage : OutputStage {
  V1Stage(Layer const& layer, uint32_t filters, Reading reading);
  void apply_to(int64_t* values, size_t count, uint32_t channels) const override;

  bool active = false;
  int bits = 1;
  std::vector<int64_t> threshold;
  std::vector<int64_t> step_t16;  // sixteenths
};

}  // namespace velmo::host_forward
