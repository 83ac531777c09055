/*
 * Derives the learning counts from the learning parameters and writes them into words 36-38 of the
 * register image; a separate setter writes the CNP pair in words 39 and 41. learning_words reads
 * five parameters, rounds each product and converts it with saturation, and
 * format_learning_common_regs calls it and sets the fields. The image must already reach word 38
 * (word 41 for the CNP pair), since vector::at throws std::out_of_range otherwise.
 */
#include "v1/learning_registers.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <velmo/register_field.h>

namespace velmo::v1 {

namespace {

constexpr uint32_t kLearningOnBit = 1u << 28;
constexpr RegDetail kWinnersField = field_of(Field::LearningWinners);
constexpr RegDetail kPlasticityField = field_of(Field::LearningPlasticity);

// Conversions saturate at the limits of the integer type. NaN takes the lowest value,
// so it fails the range check of the field instead of passing as a plausible number.
int32_t to_int32(double value) {
  if (std::isnan(value) || value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Unlike to_int32, this gives 0 for NaN and for negative values.
uint32_t to_uint32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

LearningWords learning_words(LearningParams const& params) {
  const double num_weights = params.get("num_weights");
  const double initial_plasticity = params.get("initial_plasticity");
  const double learning_competition = params.get("learning_competition");
  const double min_plasticity = params.get("min_plasticity");
  const double plasticity_decay = params.get("plasticity_decay");
  LearningWords words{};
  // std::round rounds halves away from zero.
  words.winners = to_int32(std::round((1.0 - learning_competition) * num_weights));
  words.minimum = to_int32(std::ceil(num_weights * min_plasticity));
  // The count is rounded to whole weights before the decay: 100 x 0.5 gives 50, and a decay of
  // 0.25 then gives ceil(12.5) = 13.
  const uint32_t initial = to_uint32(std::round(num_weights * initial_plasticity));
  words.decayed = to_int32(std::ceil(static_cast<double>(initial) * plasticity_decay));
  return words;
}

void format_learning_common_regs(std::vector<uint32_t>* regs, LearningParams const* params) {
  uint32_t& word36 = regs->at(36);
  if (params == nullptr) {
    // Only the on bit is cleared; the fields keep whatever they held before.
    word36 &= ~kLearningOnBit;
    return;
  }
  const LearningWords words = learning_words(*params);
  uint32_t& word37 = regs->at(37);
  uint32_t& word38 = regs->at(38);

  word36 |= kLearningOnBit;
  set_field(&word36, kWinnersField, static_cast<uint32_t>(words.winners));
  set_field(&word37, kPlasticityField, static_cast<uint32_t>(words.minimum));
  set_field(&word38, kPlasticityField, static_cast<uint32_t>(words.decayed));
}

void format_learning_cnp_regs(std::vector<uint32_t>* regs, uint32_t a, uint32_t b) {
  set_field(&regs->at(39), RegDetail{0, 16}, a);
  set_field(&regs->at(41), RegDetail{0, 12}, b);
}

}  // namespace velmo::v1
