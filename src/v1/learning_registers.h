#pragma once
// The on-chip learning words of the first-generation NP register image:
//   word 36: {19-0} winners' threshold  {28} learning on
//   word 37: {15-0} minimum plasticity (in weights)
//   word 38: {15-0} plasticity after decay (in weights)
// and the CNP pair (word 39 {15-0}, word 41 {11-0}).

#include <cstdint>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/learning_params.h>

#include "v1/bounded_fields.h"

namespace velmo::v1 {

// The values of words 36-38 as the parameters give them, before their range checks:
// round((1 - learning_competition) x num_weights), ceil(num_weights x min_plasticity)
// and ceil(round(num_weights x initial_plasticity) x plasticity_decay), each converted
// with saturation (NaN as the lowest value).
struct LearningWords {
  int32_t winners;   // word 36 bits 0-19
  int32_t minimum;   // word 37 bits 0-15
  int32_t decayed;   // word 38 bits 0-15
};
LearningWords learning_words(LearningParams const& params);

// The widths of the three fields.
inline constexpr uint32_t kWinnersBits = field_of(Field::LearningWinners).width;
inline constexpr uint32_t kPlasticityBits = field_of(Field::LearningPlasticity).width;

// Switches learning on and writes words 36-38 from the parameters; with none, only
// switches learning off (word 36 bit 28). Other bits of the words keep their value.
void format_learning_common_regs(std::vector<uint32_t>* regs, LearningParams const* params);

// Word 39 bits 0-15 = a, word 41 bits 0-11 = b.
VELMO_EXPORT void format_learning_cnp_regs(std::vector<uint32_t>* regs, uint32_t a, uint32_t b);

}  // namespace velmo::v1
