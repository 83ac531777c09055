#pragma once
// The learning state in the header of each neuron of a learning layer's FNP image
// (four words, then the 1-bit weights):
//   word 1: {29-20} class label (1-based; left 0 with a single class)
//   word 2: {15-0} num_weights  {19-16} threshold_learning bits 16-19
//   word 3: {15-0} thswap  {31-16} threshold_learning bits 0-15
// The rules hold a layer to these fields, and the learning recorder writes through them.

#include <cstdint>

#include <velmo/register_field.h>

#include "v1/threshold_memory.h"

namespace velmo::v1 {

inline constexpr RegDetail kLearningLabelField = field_of(Field::LearningLabel);
inline constexpr RegDetail kLearningNumWeightsField = field_of(Field::LearningNumWeights);
inline constexpr RegDetail kThresholdLearningHighField = field_of(Field::ThresholdLearningHigh);
inline constexpr RegDetail kThresholdLearningLowField = field_of(Field::ThresholdLearningLow);
inline constexpr RegDetail kThswapField = field_of(Field::Thswap);

// threshold_learning takes 20 bits, unsigned, below the sign bit of the threshold format:
// 0 to 524287.
inline constexpr int32_t kMaxThresholdLearning = kHighestThreshold;

}  // namespace velmo::v1
