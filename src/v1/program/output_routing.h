#pragma once
// The last touches of a first-generation NP register image: where the NP's output goes
// and where its input comes from, the route of the configuration DMA, the input-spikes
// flag, and the layer the same NP runs in the next pass (partial reconfiguration).
//
//   word 2:  {7} input-buffer spikes
//   word 44: {0} P2P out  {1} 0  {2} pass output  {23-16} 0x08  {31-24} 0x06 last layer / 0xFF
//   word 45: P2P: {7-0} row  {15-8} col  {23-20} slot mask; else {7-0} first  {15-8} last column;
//            {31-24} next NP layer
//   word 46: P2P: {7-0} row  {15-8} col  {23-20} slot mask; else {7-0} first  {15-8} last column;
//            {31-30} 0
//   word 47: {7-0} first  {15-8} last column of the layer and its outputs
//   word 49: {7-0} row  {15-8} col  {19-16} slot mask of the configuration DMA
//   words 32-35: next layer's input (kind, bits, layer number, origin, sizes, container)
//
// Bits a writer does not name keep their value. A value too large for its field fails
// with the field-overflow error; the word being written is then left as it was.

#include <cstdint>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>

namespace velmo::v1 {

// Columns a component list spans: (0, 0) when empty, (1, 1) for the HRC alone, else
// the smallest and largest column.
struct ColumnSpan {
  uint8_t first = 0;
  uint8_t last = 0;
};
ColumnSpan column_span(std::vector<hw::Component> const& components);

void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs, std::vector<hw::Component> const& sources,
                                             std::vector<hw::Component> const& components,
                                             std::vector<hw::Component> const& destinations, uint8_t next_np_layer,
                                             bool p2p_in, bool p2p_out, bool pass_output);
void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, hw::Ident const& ident);
void set_ib_spikes(std::vector<uint32_t>* regs);
// `component` is next_layer's component on the NP being programmed.
void update_partial_reconfig_regs(std::vector<uint32_t>* regs, Layer const& next_layer,
                                  hw::Component const& component);

}  // namespace velmo::v1
