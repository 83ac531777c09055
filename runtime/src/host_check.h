#pragma once
// What the host can compute: the one check of a layer left to it, and the texts that
// refuse a layer's run there (software_sequence.h lists them in the check's order).

#include <string>

#include <velmo/layer.h>
#include <velmo/shape.h>
#include <velmo/software_sequence.h>

#include "host_variables.h"

namespace velmo::host_forward {

struct Setup;

// "software forward: layer '<name>'", which begins every refusal of a layer's run.
std::string layer_text(Layer const& layer);

// "software forward: layer '<name>' of type <type> is not implemented by the runtime
// stand-in".
std::string not_implemented_message(Layer const& layer);
[[noreturn]] void not_implemented(Layer const& layer);

std::string float_input_message(Layer const& layer);
std::string mixed_inputs_message(Layer const& layer);

// std::invalid_argument "Input shape <actual> does not match the shape <expected> of
// layer '<name>'".
[[noreturn]] void shape_mismatch(Layer const& layer, Shape const& actual, Shape const& expected);

// Every type but these reads its inputs as integers (integer_input()), in (w, h, c).
bool reads_integers(LayerType type);

// The one check of a layer the host computes, from the model alone: the refusal, or none
// with `setup` set up as `reading` says (holding what the computation reads with
// Reading::Values). Library refusals met while reading the parameters (a missing key,
// say) keep their exception type, naming the layer.
HostRefusal prepare(Layer const& layer, Reading reading, Setup* setup);

}  // namespace velmo::host_forward
