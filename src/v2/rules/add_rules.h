#pragma once
// Rules of the merge layers: an Add takes an 8-bit output and per-channel shifts within
// range, one input shift of each channel 0; both Add and Concatenate are merged by the
// CNP layer that reads them first.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_add_constraints(Layer const& layer);
MappingStatus check_concatenate_constraints(Layer const& layer);

// Whether the merge byte holds each channel's shifts as the Add computes them: one of
// the two input shifts is 0. Judged after the Add's other rules.
MappingStatus check_add_shifts_held(Layer const& layer);

}  // namespace velmo::v2
