#pragma once
// Recording of a Dense1D layer on a second-generation FNP (FNP3: weights inside the NP;
// FNP2: weights in external memory, fetched through the configuration DMA). Only the
// first component of the mapping is programmed. The recorder, record_program_dense1d_
// layer, is declared with the other recorders in recorders.h.
//
// FNP memory image: one block of N = get_neuron_word_size words per neuron, neuron j at
// word j N: an 8-byte header, then the neuron's weights laid out slot for slot like the
// input in the FNP's input memory (fnp_input_geometry.h).
//   header bytes: 0 bias  1 bias shift  2 max value  3 max-value shift  4 output scale
//                 5 output shift  6, 7 zero (2 and 3 zero without the max-value pair)

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velmo/hardware_constraints.h>
#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/register_field.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

#include "v2/program/fnp_input_geometry.h"

namespace velmo::v2 {

// Register fields the input width and the neuron count go to (word 10 {26-16}, word 15
// {15-0}). The input layouts alone allow a width of 2048 and any number of neurons, so
// the rules bound both by these fields.
inline constexpr RegDetail kFnpInputWidthField{16, 11};
inline constexpr RegDetail kFnpNeuronsField{0, 16};

// The FNP fields of the image `regs` (made by default_np_regs), with (X, Y, C) the
// dimensions of `shape`:
//   word 1  {5-4} 3  {6} 0  {20} 0  REG2_PKSRAM_1B_MODE single buffer
//           REG2_CNP4FNP_NUM 1 on an FNP3
//   word 3  REG4_IB_BWIDTH, REG4_FW_BWIDTH 2 (4 bits) or 3 (8 bits)  {3} 0  {7} 1
//           REG4_OB_BWIDTH 2 (4 bits) or 3 (8 to 32 bits)  REG4_EN_SHORT_POT
//           REG4_EN_ACT  {23-16} 1
//   word 10 REG10_I_SIZE_CUT Y  {26-16} X
//   word 11 {29-12} row bytes (0 for Flat)
//   word 28 {31-16} row bytes  {13-0} row words (0 for Flat)
//   word 13 {15-0} 0x0010
//   word 14 {14-0} input memory words  {29} 1  {30} 0  {31} 1
//   word 15 {15-0} neurons  {30-16} words per neuron; word 16 {17-0} 0
//   word 17 {15-0} 5 (FNP2) or the layer's words modulo the FNP3 memory  {23-20} 1 on
//           an FNP3
// "Wrong input_bits at FNP recording.", "Wrong weight bitwidth at FNP recording.",
// "Wrong output bitwidth at FNP recording." for widths the FNP does not take.
VELMO_EXPORT void format_dense1d_np_registers(HardwareConstraints const& constraints, std::vector<uint32_t>* regs,
                                              hw::Type type, uint8_t input_bits, uint8_t output_bits,
                                              bool has_activation, Shape const& shape, bool single_buffer,
                                              Dense const& weights, uint8_t weights_bits, InputPadding layout);

// The FNP memory image of the layer.
VELMO_EXPORT std::vector<uint32_t> format_fnp_ram(Layer const& layer, bool is_first, InputPadding layout,
                                                  uint8_t input_bits, uint8_t weights_bits);

// The weights of neuron `neuron` into its block of the `ram_bytes` bytes image that
// starts at `ram`, from byte 4 N neuron + 8 on. Slots of `weights_bits` bits (1, 2, 4 or
// 8), least significant first in each byte; weight (i, neuron) goes to the slot of input
// i = c + C (y + Y x). A slot past the image's end is refused (std::logic_error "weight
// image: a value was placed outside the image"); the slots before it are written.
VELMO_EXPORT void format_fnp_neuron_weights(char* ram, size_t ram_bytes, uint32_t neuron, Dense const& weights,
                                            uint8_t weights_bits, Shape const& shape, InputPadding layout,
                                            uint8_t input_bits);

}  // namespace velmo::v2
