#pragma once
// Rules of the four CNP convolutions: Conv2D, DepthwiseConv2D, Conv2DTranspose and
// DepthwiseConv2DTranspose. Each is a fixed chain that returns its first violation.

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_conv2d_constraints(HardwareConstraints const& constraints, Layer const& layer);
MappingStatus check_dwconv2d_constraints(HardwareConstraints const& constraints, Layer const& layer);
MappingStatus check_conv2dtranspose_constraints(HardwareConstraints const& constraints, Layer const& layer);
MappingStatus check_dwconv2dtranspose_constraints(HardwareConstraints const& constraints, Layer const& layer);

}  // namespace velmo::v2
