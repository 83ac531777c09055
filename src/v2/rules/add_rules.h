#pragma once
// Rules of the merge layers: an Add takes an 8-bit output and per-channel shifts within
// range; both Add and Concatenate are merged by the CNP layer that reads them first.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_add_constraints(Layer const& layer);
MappingStatus check_concatenate_constraints(Layer const& layer);

}  // namespace velmo::v2
