#pragma once
// Rules of the InputConv2D layer on the high-resolution convolution unit (HRC): the
// kernels, strides and max-pooling forms it supports, its input size range, the
// required activation and its output width, the filter count and the weights.

#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_input_conv2d_constraints(Layer const& layer);

}  // namespace velmo::v2
