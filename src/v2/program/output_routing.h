#pragma once
// Where a second-generation NP takes its input spikes from and sends its output to, and
// the second register bank that lets an NP switch to the first layer of the next pass
// without being programmed again (partial reconfiguration). The recorders of CNP,
// TNP-B and FNP layers run these on each NP image before recording it: routing, then
// partial reconfiguration, then the input-spikes flag, then (FNP2) the
// configuration-DMA word; the four touch disjoint bits.
//
// Column ranges are the smallest and largest `col` of a component list; a list made of
// one HRC alone counts as columns 1 to 1 whatever its identifier.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>

namespace velmo::v2 {

// Word 44: {0} P2P out  {1} 0  {2} pass output  {3} 1  {18-16} 0  {19} 1  {23-20} 0
//          {31-24} 0xFF
// Word 45: P2P out: MM2_SPK_DST_ROW/COL of the one destination, {23-20} 1 << its id;
//          else {7-0}/{15-8} the destinations' column range. {31-24} output pass index
//          (minus 1 before a TNP-B).
// Word 46: P2P in: {7-0} row, {15-8} col, {23-20} 1 << id of the one source; else
//          {7-0}/{15-8} the sources' column range. {31} 0; {19} 1 with alt_info.
// Word 52 (alt_info): {4} second of the pair  {23-16} first layer's pass index
//          {31-24} NPs of both layers
// Word 47: {7-0}/{15-8} the column range of destinations and components together.
// "Cannot use P2P OUT mode for multiple NPs" / "Cannot use P2P IN mode for multiple
// NPs" unless exactly one destination / source; std::out_of_range for no destination
// or no source.
VELMO_EXPORT void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs,
                                                          std::vector<hw::Component> const& sources,
                                                          std::vector<hw::Component> const& components,
                                                          std::vector<hw::Component> const& destinations,
                                                          std::unique_ptr<AltLayerMapInfo> const& alt_info,
                                                          uint8_t output_pass_index, bool p2p_in, bool p2p_out,
                                                          bool pass_output);

// The second bank (words 32-35, 40-42, word 44 bit 15) describing `next_layer` as it
// runs on this NP; `component` is the next layer's component with this NP's identifier.
// "Unsupported padding." for a next layer on an FNP whose input has no layout.
VELMO_EXPORT void update_partial_reconfig_regs(std::vector<uint32_t>* regs, Layer const& next_layer,
                                               hw::Component const& component, bool pass_output);

// Word 2 bit 7: the layer reads the pass input.
VELMO_EXPORT void set_ib_spikes(std::vector<uint32_t>* regs);

// Word 49: {7-0} row  {15-8} col  {19-16} 1 << id of the configuration DMA (FNP2).
VELMO_EXPORT void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, hw::Ident const& dma);

// --- shared by the NP recorders --------------------------------------------------------

// The layer's mapping; std::runtime_error "Layer '<name>' has no hardware mapping." when
// it has none.
LayerMapping const& recorded_mapping(Layer const& layer);
// The layer's own components; empty when the mapping holds no list.
ComponentList const& mapped_components(LayerMapping const& mapping);
// The NP share of a component; std::runtime_error "Component (c, r, i) has no NP
// details." for one without.
hw::NpDetails const& np_details_of(hw::Component const& component);

// The routing, partial-reconfiguration and input-spikes steps that every NP recorder
// runs on the image of `component`, with the argument lists built from `mapping`:
// sources = mapping.input_components(), destinations = mapping.output_components().
void route_np_registers(std::vector<uint32_t>* regs, LayerMapping const& mapping, hw::Component const& component,
                        std::shared_ptr<Layer> const& next_pass_layer, bool pass_input, bool pass_output);

}  // namespace velmo::v2
