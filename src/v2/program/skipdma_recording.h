#pragma once
// Programming of the skip-DMA channels that one CNP or TNP-B layer uses: the store that
// keeps the layer's output (or, on a TNP-B and for a dual output, its input) aside, and
// the load that hands kept data to the NPs of a merging layer or to a TNP-B's FIFO.
//
// Each channel's registers are gathered in a map from register offset to words, then
// appended as SkipDmaRegisters blocks in ascending offset order. For channel c:
//   (c << 8) + r            first register bank
//   0x1000 + (c << 8) + r   second register bank
//   0x1001                  shared word, written {0} for every channel

#include <cstdint>
#include <map>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>

namespace velmo {
class Layer;
namespace program {
struct Record;
}
}  // namespace velmo

namespace velmo::v2 {

using SkipDmaRegisterMap = std::map<uint16_t, std::vector<uint32_t>>;

// Destination word of a channel:
//   one component:  {3-0} 2  {7-4} 1 << id  {23-16} row  {31-24} col
//   several:        {3-0} 1  {23-16} smallest col  {31-24} largest col
// An id above 3 fails on the 4-bit one-hot field; an empty list is refused.
VELMO_EXPORT uint32_t skipdma_destination_word(std::vector<hw::Component> const& components);

// Every skip-DMA block of the layer: on a TNP-B the FIFO load's two start words first,
// then the store, the dual-output store and the load.
VELMO_EXPORT void record_skipdma(program::Record* record, Layer const& layer);

// The store channel, or the dual-output store channel with `dual_output`.
VELMO_EXPORT void record_skipdma_store(program::Record* record, Layer const& layer, bool dual_output,
                                       bool tnp_b, int fifo_size);

// The load-side entries shared by CNP and TNP-B layers (an entry already in the map is
// kept): 0x1001, the destination and link words at 0x1000 + (channel << 8) + 0x04 and
// the channel offset at 0x1000 + (channel << 8) + 0x2B. std::invalid_argument
// "Merging layer has no CNPs." when `components` is empty or holds a component without
// NP details.
VELMO_EXPORT void format_skipdma_load_registers(SkipDmaRegisterMap& map, uint8_t channel, uint8_t load_id,
                                                uint32_t link_id, std::vector<hw::Component> const& components,
                                                uint32_t channel_offset);

}  // namespace velmo::v2
