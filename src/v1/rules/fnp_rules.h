#pragma once
// Rules of a first-generation fully connected layer on an FNP. The rules on its input,
// bit widths and input memory are a member of the checker
// (CompatibilityCheckerImpl::check_fnp_common_constraints); the rules on its weight
// values are here. Each returns a plain status.

#include <velmo/layer.h>
#include <velmo/mapping_status.h>

namespace velmo::v1 {

// Every stored weight lies strictly within +/- L, L = 2 for 1-bit weights and
// 2^(bits - 1) otherwise. Expects "weights_bits" between 1 and 4 (the common rules
// refuse any other).
MappingStatus check_fnp_weights_range(Layer const& layer);

// For a learning layer: every neuron holds exactly "num_weights" non-zero weights (the
// learning parameter, truncated).
MappingStatus check_fnp_weights_per_neuron(Layer const& layer);

}  // namespace velmo::v1
