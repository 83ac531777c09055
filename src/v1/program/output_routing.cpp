/*
 * Edits a first-generation NP register image in place to finish its routing and its next-pass
 * setup. format_mesh_registers_set_output_to_NPs rewrites the control, output, input and span
 * words. format_mesh_cfg_dma_reg sets the configuration DMA route, set_ib_spikes sets one flag
 * bit, and update_partial_reconfig_regs writes the next layer's input description and the
 * packet-SRAM size. A route is either point-to-point to a single component (row, column and slot
 * mask) or a column span from column_span. The writers change disjoint words, so their order does
 * not matter, but at() throws if the image lacks a word they index.
 */
#include "v1/program/output_routing.h"

#include <algorithm>
#include <stdexcept>

#include <velmo/layer_mapping.h>

#include "v1/bounded_fields.h"
#include "v1/cnp_weight_sizes.h"
#include "v1/np_registers.h"
#include "v1/program/layer_access.h"

namespace velmo::v1 {

namespace {

// Packet-SRAM floor of an FNP in dual-buffer mode (word 1 bit 4 clear).
constexpr uint32_t kFnpDualBufferPacketWords = 9473;
// This is the 18-bit packet-SRAM size read back from words 4 and 14. check_field_value later holds
// the new size to the same 18 bits.
constexpr uint32_t kLow18 = 0x3FFFFu;

// The one-hot slot mask of a point-to-point route. Slots above 31 cannot be shifted in
// 32 bits; they overflow the 4-bit field all the same.
uint32_t slot_mask(uint8_t slot) { return slot < 32 ? uint32_t{1} << slot : 0xFFFFFFFFu; }

// Zero components fail here as well as several.
hw::Component const& single_p2p_component(std::vector<hw::Component> const& list) {
  if (list.size() != 1) throw std::runtime_error("Cannot use P2P mode for multiple NPs");
  return list.front();
}

// Row, column and slot mask of a P2P route into a copy of `word`; bits 16-19 are kept.
uint32_t p2p_route(uint32_t word, hw::Component const& target) {
  // Example: a target at row 2, column 5, slot 1 gives 2 in bits 0-7, 5 in bits 8-15 and mask
  // 0b0010 in bits 20-23.
  write_bits(&word, 0, 8, target.ident.row);
  write_bits(&word, 8, 8, target.ident.col);
  write_bits(&word, 20, 4, slot_mask(target.ident.id));
  return word;
}

// Only the low 16 bits are replaced; the callers write the top byte themselves.
uint32_t span_route(uint32_t word, ColumnSpan span) {
  write_bits(&word, 0, 8, span.first);
  write_bits(&word, 8, 8, span.last);
  return word;
}

bool is_fnp(hw::Type type) { return type == hw::Type::FNP2 || type == hw::Type::FNP3; }

}  // namespace

ColumnSpan column_span(std::vector<hw::Component> const& components) {
  if (components.empty()) return {0, 0};
  if (components.size() == 1 && components.front().type == hw::Type::HRC) return {1, 1};
  // The span starts from the first component's column, so the minimum is never pulled down by a
  // default 0.
  ColumnSpan span{components.front().ident.col, components.front().ident.col};
  for (auto const& c : components) {
    span.first = std::min(span.first, c.ident.col);
    span.last = std::max(span.last, c.ident.col);
  }
  return span;
}

void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs, std::vector<hw::Component> const& sources,
                                             std::vector<hw::Component> const& components,
                                             std::vector<hw::Component> const& destinations, uint8_t next_np_layer,
                                             bool p2p_in, bool p2p_out, bool pass_output) {
  std::vector<uint32_t>& r = *regs;
  const ColumnSpan destination_span = column_span(destinations);

  uint32_t control = r.at(44);
  write_bit(&control, 0, p2p_out);
  write_bit(&control, 1, false);
  write_bit(&control, 2, pass_output);
  write_bits(&control, 16, 8, 0x08);
  // next_np_layer 255 chooses the first byte in this top field. The same value is still written
  // into word 45's top byte.
  write_bits(&control, 24, 8, next_np_layer == 255 ? 0x06 : 0xFF);
  r[44] = control;

  // Point-to-point output needs exactly one destination; otherwise the destinations' column span
  // is written.
  uint32_t output = p2p_out ? p2p_route(r.at(45), single_p2p_component(destinations))
                            : span_route(r.at(45), destination_span);
  write_bits(&output, 24, 8, next_np_layer);
  r[45] = output;

  // Inputs follow the same rule with the sources: one source for point-to-point, else their column
  // span.
  uint32_t input = p2p_in ? p2p_route(r.at(46), single_p2p_component(sources))
                          : span_route(r.at(46), column_span(sources));
  write_bits(&input, 30, 2, 0);
  r[46] = input;

  const ColumnSpan own = column_span(components);
  uint32_t span = 0;
  // Covers both the layer's own columns and its destinations. Example: a layer on columns 2-3
  // feeding columns 4-6 gets first 2 and last 6.
  write_bits(&span, 0, 8, std::min(own.first, destination_span.first));
  write_bits(&span, 8, 8, std::max(own.last, destination_span.last));
  r.at(47) = span;
}

void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, hw::Ident const& ident) {
  uint32_t word = regs->at(49);
  write_bits(&word, 0, 8, ident.row);
  write_bits(&word, 8, 8, ident.col);
  // Here the slot mask sits in bits 16-19, whereas the route words use bits 20-23.
  write_bits(&word, 16, 4, slot_mask(ident.id));
  (*regs)[49] = word;
}

// Sets bit 7 of word 2 and leaves the other bits as they are.
void set_ib_spikes(std::vector<uint32_t>* regs) { regs->at(2) |= 0x80u; }

void update_partial_reconfig_regs(std::vector<uint32_t>* regs, Layer const& next_layer,
                                  hw::Component const& component) {
  std::vector<uint32_t>& r = *regs;
  const bool fnp = is_fnp(component.type);
  // w, h and c are the width, height and channels of the next layer's first input.
  const Shape input = next_layer.input_dimensions().at(0);
  const uint32_t w = input[0];
  const uint32_t h = input[1];
  const uint32_t c = input[2];
  const uint8_t input_bits = next_layer.input_bits();

  uint32_t word32 = r.at(32);
  write_bit(&word32, 0, true);
  write_bit(&word32, 1, fnp);
  write_bit(&word32, 2, true);
  // The field holds half the input bit width; for example, 4-bit inputs are written as 2.
  set_field(&word32, field_of(Field::NextInputBitsHalved), input_bits >> 1);
  write_bits(&word32, 24, 8, require_layer_mapping(next_layer).input_np_layer);
  r[32] = word32;

  uint32_t container = 0;
  uint32_t channels = 0;
  uint32_t cut_height = 0;
  uint32_t word33 = r.at(33);
  uint32_t word34 = r.at(34);
  uint32_t word35 = r.at(35);
  // An FNP takes the whole input from origin (0, 0). Its container, channels and cut height stay
  // 0, and only the CNP branch uses them.
  if (fnp) {
    write_bits(&word33, 0, 12, 0);
    write_bits(&word33, 16, 12, 0);
    r[33] = word33;
    write_bits(&word34, 0, 11, h);
    write_bits(&word34, 16, 11, w);
    r[34] = word34;
    // Example: a 28 x 28 input writes 784 into bits 0-17.
    write_bits(&word35, 0, 18, saturate32(uint64_t{w} * h));
    r[35] = word35;
  } else {
    hw::NpDetails const& details = np_details_of(component);
    NpSpace const& overlapped = details.overlapped_partition;
    write_bits(&word33, 0, 12, overlapped.y);
    write_bits(&word33, 16, 12, overlapped.x);
    r[33] = word33;
    write_bits(&word34, 0, 11, overlapped.shape[1]);
    write_bits(&word34, 16, 11, overlapped.shape[0]);
    r[34] = word34;
    container = get_cnp_channel_container_size(overlapped.shape[0], input_bits);
    channels = details.spatial_partition.shape[2];
    cut_height = overlapped.shape[1];
    // Example: a container of 4 with 16 channels gives (64 + 3) >> 2 = 16 in bits 0-13.
    write_bits(&word35, 0, 14, saturate32((uint64_t{container} * channels + 3) >> 2));
    write_bits(&word35, 16, 9, container);
    r[35] = word35;
  }

  // Computed in 64 bits: a 32-bit product could wrap to a size that looks small enough.
  const uint32_t need = saturate32((uint64_t{w} * h * c + 31) >> 5);
  // need counts one bit per input value in 32-bit words; a 28 x 28 x 1 input needs (784 + 31) >> 5
  // = 25 words. The size never drops below what words 4 and 14 already hold.
  const uint32_t current = std::max(r.at(4) & kLow18, r.at(14) & kLow18);
  uint32_t size = std::max(current, need);
  if (fnp) {
    if ((r.at(1) & (1u << 4)) == 0) size = std::max(size, kFnpDualBufferPacketWords);
  } else {
    // A CNP's size is at least its split input SRAM, computed with the same formula the memory
    // sizer uses.
    size = std::max(size, get_cnp_input_sram_size(container, channels, cut_height));
  }
  // The size is checked before either field is written, so an oversize value leaves both words 4
  // and 14 unchanged.
  check_field_value(size, 18);
  set_field(&r[4], REG5_PKSRAM_SIZE, size);
  // Words 4 and 14 always receive the same size.
  set_field(&r[14], FNP1_FPKT_WSIZE, size);
}

}  // namespace velmo::v1
