#pragma once
// Rules of a first-generation fully connected layer on an FNP. The rules on its input,
// bit widths and input memory are a member of the checker
// (CompatibilityCheckerImpl::check_fnp_common_constraints); the rules on the values of
// its variables and on its learning are here. Each returns a plain status.

#include <velmo/layer.h>
#include <velmo/mapping_status.h>

namespace velmo::v1 {

// Every stored weight lies strictly within +/- L, L = 2^(bits - 1); 1-bit weights are 0
// or 1, the memory image having no place for a negative one. Expects "weights_bits"
// between 1 and 4 (the common rules refuse any other).
MappingStatus check_fnp_weights_range(Layer const& layer);

// For a learning layer: every neuron holds exactly "num_weights" non-zero weights (the
// learning parameter, truncated).
MappingStatus check_fnp_weights_per_neuron(Layer const& layer);

// The register fields the rules above leave open, checked after them so that a layer
// they refuse keeps its message: "act_bits" with or without activation (a 2-bit field of
// the halved value) and "units" (17 bits: "The maximum number of filters is 131071 (got
// <units>)").
MappingStatus check_fnp_fields(Layer const& layer);

// For a learning layer, what its learning records hold: 1-bit weights; every learning
// parameter they read ("LearningParams: no key '<key>'" for a missing one); the values
// those give words 36-38 of the register image; classes that each get a unit, with
// labels within 10 bits; "threshold_learning" (0 to 524287) and "thswap" (0 to 65535)
// of every unit; "num_weights", which the neurons' headers hold in 16 bits ("num_weights
// should be between 0 and 65535 (got <count>)"). The fields are those of
// learning_header.h.
MappingStatus check_fnp_learning(Layer const& layer);

}  // namespace velmo::v1
