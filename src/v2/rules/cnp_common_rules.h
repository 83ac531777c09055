#pragma once
// Building blocks of the CNP convolution rules: the rules every CNP layer passes first,
// and the single rules (padding, output width, pooling, stored weights) that the
// convolution rules put into their chains. Each returns its first violation.

#include <cstdint>
#include <string>

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

// Output width with activation, input bits against weight bits, input dimensions,
// filter count, input-shift memory.
MappingStatus check_cnp_common_constraints(HardwareConstraints const& constraints, Layer const& layer);
// Width, height and channels of the first input against the device's limits.
MappingStatus check_cnp_input_dimensions(HardwareConstraints const& constraints, Layer const& layer);
// Only 'Same' padding.
MappingStatus check_cnp_padding(Layer const& layer);
// Output bit width against the activation; allow_4bit admits 4-bit ReLU outputs.
MappingStatus check_output_bitwidth(Layer const& layer, bool allow_4bit);
// Max and global average pooling; any other pooling type passes here. Throws
// std::bad_cast for a layer without computed convolution and pooling parameters.
MappingStatus check_cnp_pooling(HardwareConstraints const& constraints, Layer const& layer);
// Pooling types the registers hold: none, max and average. The convolution rules judge
// it last, so that a layer keeps the message their other rules give.
MappingStatus check_cnp_pool_type(Layer const& layer);
// Strides the CNP's one stride bit holds: up to 2 (kCnpMaxKernelStride). The
// convolution rules judge it after all their other rules.
MappingStatus check_cnp_kernel_stride(Layer const& layer);
// The CNP's transposed mode has no pooling: a transposed convolution with a pooling
// type but none is refused, a type no CNP has with check_cnp_pool_type's text.
MappingStatus check_transposed_pooling(Layer const& layer);
// "The maximum number of filters is <limit> (got <filters>)".
std::string max_filters_text(uint64_t limit, uint64_t filters);
// The stored weights use no more bits than "weights_bits" declares.
MappingStatus check_weights_bitwidth(Layer const& layer);
// A layer without output (has_output, shared_rules.h), refused after the rules of its
// type (which say more precisely why, where they can): nothing could be programmed for
// it.
MappingStatus check_has_output(Layer const& layer);

}  // namespace velmo::v2
