#pragma once
// Rules of the recurrent layer on a TNP-R.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_tnp_r_constraints(Layer const& layer);

}  // namespace velmo::v2
