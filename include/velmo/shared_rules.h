#pragma once
// Rules that both IP generations apply in the same way, each with its one text: the
// generations' checkers call them after the rules of a layer's kind (the input layers'
// widths, before them).

#include <string>

#include <velmo/mapping_status.h>

namespace velmo {

class Layer;

// Whether the layer has an output to size: a convolution whose kernel does not fit its
// input without padding has no position to compute, and its output is empty. Layers
// without computed pooling parameters always have one.
bool has_output(Layer const& layer);
// "The layer has no output: its kernel does not fit its input without padding." for a
// layer without output (plain, without the layer's name).
MappingStatus check_has_output_plain(Layer const& layer);

// An input layer (InputData) stays on the host and hands on the values fed to it, which
// the host computes with at its "input_bits"; the layers it feeds are told its
// `output_bits` as their input width, so the two must agree. The first input layer
// among the layer's inbound ones that gives another width is refused, named after
// itself: "output_bits should be equal to input_bits: <input_bits> (got <bits>)".
// Unset, the output width is the input width.
MappingStatus check_inbound_input_widths(Layer const& layer);

// The HRC's convolution padding, Valid (0) or Same (1): its register words have a code
// for no other (both generations' word 0 {13}, {20}, {21}).
inline bool hrc_takes_padding(int padding) { return padding == 0 || padding == 1; }
// "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). <padding> given."
std::string hrc_padding_text(int padding);

}  // namespace velmo
