#pragma once
// Rules that keep what a first-generation recorder writes within its fields: the bit
// widths of a layer's input and output, and the values of its variables (weights,
// thresholds, activation steps). A layer these rules accept is one its recorder can
// program. Each returns its first violation as a plain status.

#include <cstdint>
#include <string>

#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/mapping_status.h>
#include <velmo/tensor.h>

namespace velmo::v1 {

// "<what><limit> (got <value>)": the text of a rule that refuses a value beyond a limit.
std::string limit_text(const char* what, int64_t limit, int64_t value);

// The input width is 1, 2 or 4 bits ("Input bitwidth should be 1, 2 or 4."): the NPs
// take it halved in a 2-bit field.
MappingStatus check_input_bits(uint8_t input_bits);

// "act_bits" goes halved into a 2-bit field whether or not the layer has an activation.
// With one it must be 1, 2 or 4; without one ("activation" missing or 0), an "act_bits"
// the field cannot hold is refused as well ("act_bits should be 1, 2 or 4.").
MappingStatus check_act_bits(LayerParams const& params);

// The layer's output bits (`Layer::output_bits`, which the host computes with and the
// program information gives) against what its NPs hand out: `act_bits`-bit activations
// with an activation ("With activation, output_bits should be equal to act_bits: <act>
// (got <bits>)"); without one, potentials the host keeps as 32-bit values, which an
// output width of 1 to 31 would cut ("Without activation, output_bits should be 0 or at
// least 32 (got <bits>)"; 0 gives no width). Only an "output_bits" parameter can differ.
MappingStatus check_output_bits(Layer const& layer);

// Every value of `weights` (read as signed bytes) lies in [lowest, highest]; the first
// that does not is refused with "<name> contain values out of range (<lowest>,
// <highest>) (e.g.: <value>)".
MappingStatus check_weights_range(Dense const& weights, int lowest, int highest, std::string const& name);

// Every threshold (int32) fits a signed field of `bits` bits; the first that does not
// is refused with "threshold should be between <lowest> and <highest>. Receives
// threshold <value>".
MappingStatus check_thresholds_range(Dense const& thresholds, uint32_t bits);

// Every activation step, in sixteenths, fits the 20-bit field of the CNP and FNP
// threshold memories; the first that does not is refused with the recorders' own text,
// "act_step should be between 0 and 65535. Receives act_step <step / 16>".
MappingStatus check_act_steps_range(Dense const& act_steps);

// The values of a CNP or FNP threshold memory within its 20-bit fields: the thresholds
// when the layer has an activation, the activation steps then too, and always when
// `steps_always_written` (a CNP writes them with or without an activation).
MappingStatus check_threshold_memory(Layer const& layer, bool steps_always_written);

}  // namespace velmo::v1
