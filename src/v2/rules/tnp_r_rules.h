#pragma once
// Rules of the recurrent layer on a TNP-R.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_tnp_r_constraints(Layer const& layer);

// The layer recorder has no program for a StatefulRecurrentLegacy layer: one that its
// rules above accept is refused here, named, instead of failing further on (on the
// output variables a sequence's last layer is read for, or in the mesh mapper).
MappingStatus check_tnp_r_programmed(Layer const& layer);

}  // namespace velmo::v2
