#pragma once
// Rules of a run of layers forming one hardware sequence of a second-generation device.
// CompatibilityCheckerImpl::check_layer_sequence, defined with them, runs the whole
// chain; the two functions below carry parts of it.

#include <velmo/backend_interfaces.h>
#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

// A last layer without activation and with more than 8 output bits hands its
// accumulator out unscaled: its output shifts must be 0 and its output scales 1.
MappingStatus check_last_layer_output(Layer const& last);

// At most one branch open after the run, no merge layer at its end, and no second
// input of a Concatenate that is deeper than the first one and feeds other layers too.
MappingStatus check_skip_connections(LayerList const& layers);

}  // namespace velmo::v2
