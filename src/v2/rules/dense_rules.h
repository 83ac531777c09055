#pragma once
// Rules of the Dense1D layer on a fully connected NP (FNP2, FNP3): bit widths of
// inputs, weights and outputs, the output width against the activation, the input
// layout against the kind of layer before it, and the FNP's input-shift and input
// memories.

#include <memory>

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

// `previous` is the layer tested just before this one in the list being mapped, empty
// when this one comes first (its input then arrives flat).
MappingStatus check_fnp_constraints(HardwareConstraints const& constraints, Layer const& layer,
                                    std::shared_ptr<Layer> const& previous);

}  // namespace velmo::v2
