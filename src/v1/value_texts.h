#pragma once
// Texts of the value checks that the first-generation rules make before mapping and
// the recorders make again when they program: the one text of each.

#include <cstdint>
#include <string>

#include "v1/threshold_memory.h"

namespace velmo::v1 {

// A step (in sixteenths) outside the 20-bit field of a CNP or FNP threshold memory.
inline std::string act_step_range_text(int32_t step_t16) {
  return "act_step should be between 0 and " + std::to_string(kThresholdMemoryMask / 16) + ". Receives act_step " +
         std::to_string(step_t16 / 16);
}

// A learning layer whose weights are not 1-bit.
inline std::string learning_weights_bits_text(int weights_bits) {
  return "On-chip learning needs 1-bit weights, got " + std::to_string(weights_bits) + " bits";
}

// More classes than units: some class would get no unit.
inline std::string learning_classes_text(uint32_t classes, uint32_t units) {
  return "num_classes (" + std::to_string(classes) + ") exceeds the number of units (" + std::to_string(units) + ")";
}

}  // namespace velmo::v1
