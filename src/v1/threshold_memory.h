#pragma once
// The threshold memory of first-generation CNPs and FNPs: two words per neuron,
//   {19-0} the threshold, 20-bit two's complement (0x80000 when the layer has no
//          activation)
//   {19-0} the activation step in sixteenths, unsigned.
// The rules hold a layer's thresholds and steps to these fields (field_rules.h) and the
// writers store them through the functions below.

#include <cstdint>

#include <velmo/host_hooks.h>
#include <velmo/register_field.h>

#include "v1/bounded_fields.h"

namespace velmo::v1 {

inline constexpr uint32_t kThresholdMemoryBits = field_of(Field::Threshold).width;
static_assert(field_of(Field::ActStep).width == kThresholdMemoryBits, "both words of a neuron are alike");
inline constexpr uint32_t kThresholdMemoryMask = field_mask(kThresholdMemoryBits);
inline constexpr int32_t kHighestThreshold = (1 << (kThresholdMemoryBits - 1)) - 1;
inline constexpr int32_t kLowestThreshold = -kHighestThreshold - 1;
// The threshold word of a neuron without activation.
inline constexpr uint32_t kNoThresholdWord = 1u << (kThresholdMemoryBits - 1);

// The code of a threshold; one the field cannot hold panics ("<value> cannot fit in a 20
// bits signed integer").
inline uint32_t threshold_code(int32_t threshold) {
  if (threshold < kLowestThreshold || threshold > kHighestThreshold) {
    panic("%d cannot fit in a %d bits signed integer", threshold, static_cast<int>(kThresholdMemoryBits));
  }
  return static_cast<uint32_t>(threshold) & kThresholdMemoryMask;
}

// Whether a step in sixteenths fits its field; compared unsigned, so a negative step
// does not.
inline bool act_step_fits(int32_t step_t16) { return static_cast<uint32_t>(step_t16) <= kThresholdMemoryMask; }

}  // namespace velmo::v1
