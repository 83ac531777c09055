#pragma once
// The memory image of a first-generation fully connected NP (FNP) and the sizes that
// decide where a layer fits.
//
// Each neuron owns W = P x G + 4 words, G = ceil(inputs / 32):
//   word 0: {19-0} threshold, 20-bit two's complement
//   word 1: {19-0} activation step (sixteenths), unsigned
//   words 2-3: learning state (filled by the learning recorder)
//   words 4..: weight bit planes. M magnitude bits per weight (b - 1, or 1 for b = 1);
//     a positive half of G x M words, and for b > 1 a negative half of as many words.
//     Word g x M + k of a half holds bit k of the magnitudes of inputs 32g..32g+31,
//     input 32g + r at bit r.

#include <cstdint>
#include <vector>

#include <velmo/hardware_constraints.h>
#include <velmo/hw.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

#include "v1/weight_codes.h"

namespace velmo {
class Layer;
}

namespace velmo::v1 {

// M, the magnitude bits of a weight of `weights_bits` bits.
constexpr uint64_t fnp_magnitude_bits(int weights_bits) {
  return weights_bits > 1 ? static_cast<uint64_t>(weights_bits) - 1 : 1;
}
// The weights the image can hold: 1-bit weights are 0 or 1 (there is no negative half),
// wider ones sign and magnitude. The rules refuse any other value; the packer throws
// std::logic_error rather than store it.
constexpr ValueRange fnp_weight_range(int weights_bits) {
  return weights_bits == 1 ? ValueRange{0, 1} : sign_magnitude_range(weights_bits);
}

// Words of the image of weights [neurons, inputs] of `weights_bits` bits.
uint32_t fnp_sram_size(Shape const& weights_shape, int weights_bits);
// The layer's input in 32-bit words at one bit per value.
uint32_t get_fnp_input_size(Layer const& layer);
// fnp_sram_size of the layer's weights, rounded up to 16 when its DMA block takes the
// XL form.
uint32_t get_fnp_sram_size(Layer const& layer);
// An FNP2 takes any layer; an FNP3 only one whose image fits its memory.
bool is_fnp_type_compatible(HardwareConstraints const& constraints, Layer const& layer, hw::Type type);

// The image: weights (int8-stored, element (n, j) through the strides) and, with an
// activation, int32 thresholds and steps (one per neuron, by storage index).
std::vector<uint32_t> format_fnp_ram(Dense const& weights, Dense const& thresholds, Dense const& act_steps,
                                     int weights_bits, bool has_activation);

}  // namespace velmo::v1
