#pragma once
// Rules a first-generation convolution meets before it is mapped on CNPs: the input
// size limits, the rules shared by standard and separable convolutions, the all-zero
// weights test of separable ones and the weight values the packers can store. The rules
// of each kind are members of the checker (checker.h), which also hold the values of the
// threshold memory to its fields (field_rules.h). Every function returns its first
// violation as a plain status.

#include <cstdint>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/mapping_status.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

namespace velmo::v1 {

// Width, height and channels against the given limits, each refused with its message
// ("The maximum input width is <limit> (got <value>)", and so on).
MappingStatus check_input_dimensions(Shape const& input_shape, uint32_t max_width, uint32_t max_height,
                                     uint32_t max_channels);

// Width and height at most 4096, channels at most 2048.
MappingStatus check_cnp_input_dimensions(Shape const& input_shape);

// Input size, filters, kernel, strides, padding, the max or global average pooling. The
// input bit width and "act_bits" (field_rules.h), the max pooling strides as the layer
// computes with them, and the pool type are checked by each kind after its own rules.
MappingStatus check_cnp_common_constraints(uint8_t const& input_bits, Shape const& input_shape,
                                           LayerParams const& params, ConvCalculatedParams const& conv,
                                           PoolingCalculatedParams const& pool, HwVersion version);

// A separable convolution whose weights tensor holds only zeros is refused. The tensor
// is read as signed bytes.
MappingStatus check_sep_cnp_weights_not_zero(Dense const& weights);

}  // namespace velmo::v1
