#pragma once
// Programs of first-generation Convolutional and SeparableConvolutional layers: for
// every CNP that holds a share of the layer, in the mapping's component order, its
// register image (NpRegisters), its weights (NpWeights) and its threshold memory
// (NpThresholds). A separable layer sends every NP the same depthwise words at offset
// 0 and its own pointwise words from the first 16-word block after them.

#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/program_record.h>

namespace velmo::v1 {

// NPs in `excluded_nps` are not programmed; with `registers_only` only the register
// images are recorded.
std::unique_ptr<program::Record> record_program_conv_layer(Device const& device, Layer const& layer,
                                                           std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                           bool pass_output,
                                                           std::vector<hw::Ident> const& excluded_nps,
                                                           bool registers_only);
std::unique_ptr<program::Record> record_program_sep_conv_layer(Device const& device, Layer const& layer,
                                                               std::shared_ptr<Layer> next_pass_layer,
                                                               bool pass_input, bool pass_output,
                                                               std::vector<hw::Ident> const& excluded_nps,
                                                               bool registers_only);

}  // namespace velmo::v1
