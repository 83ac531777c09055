#pragma once
// Rules of the Add layer: 8-bit output, per-channel shift ranges, and a CNP consumer.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_add_constraints(Layer const& layer);

}  // namespace velmo::v2
