#pragma once
// Rules of the buffered temporal convolutions on TNP-B processors. Both layer types
// apply the same rule set; its channel and FIFO-size limits depend on the type.

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

MappingStatus check_buffer_temp_conv_constraints(HardwareConstraints const& constraints, Layer const& layer);
MappingStatus check_depthwise_buffer_temp_conv_constraints(HardwareConstraints const& constraints,
                                                           Layer const& layer);

// 8-bit input, output and weights; input size, filter count, input-shift memory, then
// what the registers hold: the FIFO size (14 at most, 12 for a depthwise layer, whose
// taps share one weight word per channel) and a BufferTempConv's 2047 input channels.
MappingStatus check_tnp_b_common_constraints(HardwareConstraints const& constraints, Layer const& layer);
// Width, height and channels of the first input against the TNP-B's fixed limits.
MappingStatus check_tnp_b_input_dimensions(Layer const& layer);

}  // namespace velmo::v2
