/*
 * Records the skip-DMA channels of one layer. record_skipdma first checks that every channel the
 * mapping names can be addressed. It then writes, in order, the TNP-B FIFO start blocks, the
 * store, the dual-output store and the load. Each channel's words are collected in a
 * SkipDmaRegisterMap keyed by register offset, and append_map turns each entry into one block, in
 * ascending offset order. A channel's field checks all run before its map is appended, so a value
 * that fails them adds no blocks for that channel.
 */
#include "v2/program/skipdma_recording.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <velmo/dma_header.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_record.h>
#include <velmo/register_field.h>

#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/size_arithmetic.h"

namespace velmo::v2 {

namespace {

// Every channel's map gets this entry; since emplace keeps an entry that is already there,
// inserting it again changes nothing.
constexpr uint16_t kSharedWord = 0x1001;
// The words that start a TNP-B's FIFO load, written before anything else of the layer.
constexpr uint32_t kTnpBLoadStart = 0x83000601;

// For example, channel 2 and register 0x22 give offset 0x222.
uint16_t first_bank(uint8_t channel, uint32_t reg) { return static_cast<uint16_t>((uint32_t{channel} << 8) + reg); }
// For example, channel 2 and register 0x04 give offset 0x1204.
uint16_t second_bank(uint8_t channel, uint32_t reg) {
  return static_cast<uint16_t>(0x1000 + (uint32_t{channel} << 8) + reg);
}

// This builds the error but does not throw it; the caller throws the result.
std::runtime_error missing_record(Layer const& layer, const char* what) {
  return std::runtime_error("Layer '" + layer.get_name() + "' has a skip-DMA " + what + " without its record");
}

// Checked before anything is written, so a refused layer leaves no partial blocks.
void check_addressable(Layer const& layer, hw::Component const* channel) {
  // A null channel (one the mapping does not use) always passes this check.
  if (channel && channel->ident.channel >= kSkipDmaRegisterChannels) {
    throw std::runtime_error("Layer '" + layer.get_name() + "': " +
                             unaddressable_skipdma_channel(channel->ident.channel));
  }
}

// std::map iterates in ascending key order, so the blocks go out sorted by offset, one track per
// entry.
void append_map(program::Record* record, hw::Ident const& ident, SkipDmaRegisterMap const& map) {
  for (auto const& [offset, words] : map) record->add_np_track(ident, dma::Target::SkipDmaRegisters, offset, words);
}

}  // namespace

// For example, a single component at row 3, col 5 gives 2 | slot << 4 | 3 << 16 | 5 << 24. Three
// components in cols 4, 7 and 5 give 1 | 4 << 16 | 7 << 24 = 0x07040001; their rows are ignored.
uint32_t skipdma_destination_word(std::vector<hw::Component> const& components) {
  if (components.empty()) throw std::runtime_error("Skip DMA channel has no destination.");
  if (components.size() == 1) {
    auto const& ident = components.front().ident;
    const uint32_t slot = slot_mask(ident.id);
    return 2u | slot << 4 | uint32_t{ident.row} << 16 | uint32_t{ident.col} << 24;
  }
  // Only the two end columns are kept from this search, so components that share a column do no
  // harm.
  auto [lo, hi] = std::minmax_element(components.begin(), components.end(),
                                      [](hw::Component const& a, hw::Component const& b) {
                                        return a.ident.col < b.ident.col;
                                      });
  return 1u | uint32_t{lo->ident.col} << 16 | uint32_t{hi->ident.col} << 24;
}

// The shared word is inserted before the checks below, so on a throw the caller's map already
// holds it. link_id must fit 8 bits because it is packed into bits 8-15, 16-23 and 24-31. The four
// words fill registers 0x04 to 0x07 of the second bank.
void format_skipdma_load_registers(SkipDmaRegisterMap& map, uint8_t channel, uint8_t load_id, uint32_t link_id,
                                   std::vector<hw::Component> const& components, uint32_t channel_offset) {
  map.emplace(kSharedWord, std::vector<uint32_t>{0});
  const bool all_nps = std::all_of(components.begin(), components.end(),
                                   [](hw::Component const& c) { return c.np_details.has_value(); });
  if (components.empty() || !all_nps) throw std::invalid_argument("Merging layer has no CNPs.");
  check_field_value(link_id, 8);
  map.emplace(second_bank(channel, 0x04),
              std::vector<uint32_t>{skipdma_destination_word(components), link_id << 8,
                                    1u | uint32_t{load_id} << 8 | link_id << 16 | link_id << 24, 0});
  check_field_value(channel_offset, 12);
  map.emplace(second_bank(channel, 0x2B), std::vector<uint32_t>{channel_offset});
}

// The link id is chosen first by tnp_b, then by dual_output, so a TNP-B dual-output store still
// uses np_layer - 1. For example, np_layer 5 gives id 4.
void record_skipdma_store(program::Record* record, Layer const& layer, bool dual_output, bool tnp_b,
                          int fifo_size) {
  auto const& m = recorded_mapping(layer);
  hw::Component const* store = dual_output ? m.skipdma_store_dual_output() : m.skipdma_store();
  if (!store) throw std::runtime_error("Skip DMA store should not be null.");
  check_addressable(layer, store);
  const uint8_t t = store->ident.channel;

  // The link id the channel answers to, whether it routes its data to NPs, and where.
  uint32_t id = 0;
  bool routed = false;
  std::vector<hw::Component> destinations;
  if (tnp_b) {
    id = uint32_t{m.np_layer} - 1;  // the number below a TNP-B layer's own is its FIFO's
  } else if (dual_output) {
    id = m.merge_info->dual_output_id;  // a dual-output store exists only with merge info
  } else {
    id = m.next_np_layer;
  }
  // A dual-output store never needs store info and is never routed, so bit 0 of its 0x26 word is
  // set only on a TNP-B.
  if (!dual_output) {
    if (!m.skipdma_store_info) throw missing_record(layer, "store");
    routed = m.skipdma_store_info->single_target != 0;
    // A routed TNP-B store sends to the layer's input components; any other routed store sends to
    // the layer's own components.
    if (routed) destinations = tnp_b ? m.input_components() : mapped_components(m);
  }

  SkipDmaRegisterMap map;
  map.emplace(kSharedWord, std::vector<uint32_t>{0});
  check_field_value(id, 8);
  // For example, id 4 with routing gives 0x401.
  map.emplace(second_bank(t, 0x26), std::vector<uint32_t>{id << 8 | ((tnp_b || routed) ? 1u : 0u)});
  if (routed) map.emplace(second_bank(t, 0x24), std::vector<uint32_t>{skipdma_destination_word(destinations)});

  // A TNP-B keeps its input frames for its FIFO, a dual output the merge's input; any
  // other store keeps the layer's output.
  const bool keeps_input = dual_output || tnp_b;
  const Shape shape = keeps_input ? layer.input_dimensions().at(0) : layer.output_dimensions();
  const uint64_t bits = keeps_input ? layer.input_bits() : layer.output_bits();
  const uint64_t d0 = shape[0], d1 = shape[1], d2 = shape[2];

  // For example, fifo_size 3 gives 4 frames; a store that is not on a TNP-B always keeps 2.
  const uint32_t frames = tnp_b ? static_cast<uint32_t>(fifo_size) + 1 : 2;
  check_field_value(frames, 12);
  map.emplace(first_bank(t, 0x22), std::vector<uint32_t>{2, frames});
  map.emplace(first_bank(t, 0x1C), std::vector<uint32_t>{0x20});

  // This is a 4-bit field, so a TNP-B store accepts fifo_size up to 15.
  const uint32_t depth = tnp_b ? static_cast<uint32_t>(fifo_size) : 0;
  check_field_value(depth, 4);
  // Words of one line and of the whole kept frame; a TNP-B line is one position's
  // channels, any other line one row of one channel.
  const uint64_t line64 = tnp_b ? ceil_div(bits * d2, 32) : ceil_div(d0 * bits, 32);
  // Saturation turns an overflowing count into a failed width check instead of a small value that
  // wraps round. For example, on a TNP-B, 8 bits × 64 channels gives 16 words per line and 16 × d0
  // in total. On any other store, d0 = 10 at 4 bits gives 2 words per line and 2 × d1 in total.
  const uint32_t line = saturate32(line64);
  check_field_value(line, 10);
  const uint32_t total = saturate32(line64 * (tnp_b ? d0 : d1));
  check_field_value(total, 21);
  // These three words fill registers 0x3C to 0x3E.
  map.emplace(first_bank(t, 0x3C), std::vector<uint32_t>{depth, line, total});

  append_map(record, store->ident, map);
}

void record_skipdma(program::Record* record, Layer const& layer) {
  auto const& m = recorded_mapping(layer);
  const bool tnp_b = layer.is_target_component(ComponentKind::TNP_B);
  // fifo_size is read only for TNP-B layers; every other layer passes 0.
  const int fifo_size = tnp_b ? layer.params()->get("fifo_size") : 0;
  hw::Component const* load = m.skipdma_load();
  // All three channels are checked before any block is added.
  check_addressable(layer, load);
  check_addressable(layer, m.skipdma_store());
  check_addressable(layer, m.skipdma_store_dual_output());

  if (tnp_b) {
    if (!load) throw std::runtime_error("Skip DMA load should not be null.");
    // Two identical blocks: the FIFO load is started twice.
    for (int i = 0; i < 2; ++i)
      record->add_np_track(load->ident, dma::Target::SkipDmaRegisters, first_bank(load->ident.channel, 0),
                           {kTnpBLoadStart});
  }
  // Both stores are written before the load, and each store finishes its own checks before it
  // appends anything.
  if (m.skipdma_store()) record_skipdma_store(record, layer, false, tnp_b, fifo_size);
  if (m.skipdma_store_dual_output()) record_skipdma_store(record, layer, true, tnp_b, fifo_size);
  if (!load) return;

  if (!m.skipdma_load_info) throw missing_record(layer, "load");
  auto const& info = *m.skipdma_load_info;
  const uint8_t v = load->ident.channel;
  // The merge's link id is used when there is merge info; otherwise the layer's own np_layer.
  const uint32_t link_id = m.merge_info ? m.merge_info->link_id : m.np_layer;
  SkipDmaRegisterMap map;
  format_skipdma_load_registers(map, v, info.np_layer, link_id, mapped_components(m), info.channel_offset);
  // The depth goes in bits 16-23, so it must fit 8 bits. For example, fifo_size 3 gives
  // 0x00030002. Register 0x03 of the first bank does not collide with the entries written in the
  // second bank above.
  if (tnp_b) {
    const uint32_t depth = static_cast<uint32_t>(fifo_size);
    check_field_value(depth, 8);
    map.emplace(first_bank(v, 0x03), std::vector<uint32_t>{depth << 16 | 2});
  } else {
    map.emplace(first_bank(v, 0x28), std::vector<uint32_t>{2});
    map.emplace(first_bank(v, 0x03), std::vector<uint32_t>{0x00020002});
  }
  append_map(record, load->ident, map);
}

}  // namespace velmo::v2
