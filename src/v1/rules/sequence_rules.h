#pragma once
// Rules on a run of layers that is to form one first-generation sequence.

#include <velmo/backend_interfaces.h>
#include <velmo/mapping_status.h>

namespace velmo::v1 {

// A CNP layer with max pooling cannot end the run; on Halvo_v2 it must also be followed
// directly by another CNP layer. The run must not be empty. Violations name the layer
// at fault.
MappingStatus check_max_pooling_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                         HwVersion version);

}  // namespace velmo::v1
