#pragma once
// Programs of first-generation FullyConnected layers, each on one FNP: an FNP3 (memory
// inside the NP, DMA target FnpRam) or an FNP2 (external memory, the record's FNP2
// filters track). The memory image itself is format_fnp_ram (fnp_memory.h).
//
// The register words the FNP formatter writes (beyond learning and routing):
//   word 1:  {4} {5} {6} 1  {21-20} NP2NP_CFG (FNP2 3, FNP3 1)  {25-24} CNP4FNP_NUM (FNP3 1)
//            {22} single buffer
//   word 3:  {1-0} input bits >> 1  {5-4} weight bits - 2  {7} weights wider than 1 bit
//            {13-12} act bits >> 1  {15} activation  {23-16} 1  {31-24} layer number
//   word 10: {10-0} input height  {26-16} input width
//   word 11: {7-0} 0  {29-12} width x height
//   word 14: {17-0} input words at one bit per value  {31} 1
//   word 15: {16-0} units
//   word 16: {17-0} 0  {28} 0  {29} activation
//   word 17 (FNP3): {15-0} memory image words  {23-20} blocks of (word 12 {31-24}) x 256 words

#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/program_record.h>

#include "v1/program/cnp_registers.h"

namespace velmo::v1 {

// The register image of the layer's FNP, keyed by its identifier. `learning` switches
// on-chip learning on with the layer's learning parameters.
NpRegisterImages format_dense_np_registers(Device const& device, Layer const& layer, bool learning,
                                           std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                           bool pass_output);

// The register block, then (unless `registers_only`) the memory image; an empty record
// when the FNP is excluded.
std::unique_ptr<program::Record> record_program_dense_layer(Device const& device, Layer const& layer,
                                                            std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                            bool pass_output,
                                                            std::vector<hw::Ident> const& excluded_nps,
                                                            bool registers_only);

// The FNP's memory image from the layer's weights, thresholds and steps.
std::vector<uint32_t> format_dense_layer_ram(Layer const& layer);

// Puts a memory image where the FNP type wants it (an FNP2's image is taken over).
void add_fnp_ram(program::Record* record, hw::Component const& fnp, std::vector<uint32_t>&& image);

}  // namespace velmo::v1
