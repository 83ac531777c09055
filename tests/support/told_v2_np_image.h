#pragma once
// One second-generation NP's register image (a CNP, a TNP-B or an FNP), read field by
// field from the register tables.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer_types.h>

#include "support/told_v2_computation.h"
#include "support/told_v2_records.h"
#include "v2/program/dense_recording.h"
#include "v2/program/tnpb_recording.h"

namespace velmo {
struct LayerMapping;
}

namespace velmo::testing::v2 {

// Word and bit places of the image that no named constant carries (the register
// header's word comments); the named fields are read through their constants.
constexpr uint32_t kWordFlags = 1;        // {20} LUT activation  {28} TNP-B
constexpr uint32_t kWordWidths = 3;       // REG4_ fields, {3} 4-bit weights, {7} 8-bit weights, {10} channel groups
constexpr uint32_t kWordInputWords = 4;   // {15-0} input words (a TNP-B: its FIFO depth)
constexpr uint32_t kWordShare = 8;        // REG8_
constexpr uint32_t kWordCut = 9;          // REG9_
constexpr uint32_t kWordCutSize = 10;     // REG10_, an FNP's kFnpInputWidthField
constexpr uint32_t kWordChannelContent = 11;  // REG11_ICONT_SIZE, kChannelContentField
constexpr uint32_t kWordConv = 20;        // CNP1_
constexpr uint32_t kWordChannels = 21;    // {10-0} a TNP-B NP's channels
constexpr uint32_t kWordChannelCut = 22;  // CNP3_
constexpr uint32_t kWordOrigin = 24;      // CNP4_
constexpr uint32_t kWordOutput = 25;      // NpOutputHeight, NpOutputWidth
constexpr uint32_t kWordFilters = 26;     // {10-0} first filter, NpFilters
constexpr uint32_t kWordPooling = 27;     // {2-0} size {6-4} stride {8} global {12-15} padded edges
constexpr uint32_t kWordRows = 28;        // CNP8_: row bytes and the words of a row of all channels
constexpr uint32_t kWordFilterGroups = 29;  // {23-16}
constexpr uint32_t kWordFifo = 30;        // {11-8} FIFO depth {19-16} FIFO slots
constexpr uint32_t kWordFrame = 56;       // SP1_TNP_BUFFER_SIZE: a TNP-B's frame in blocks of 64 words
constexpr RegDetail kFilterGroups{16, 8};
// An FNP's words.
constexpr uint32_t kWordFnpInputMemory = 14;  // {14-0} words of the input memory
constexpr uint32_t kWordFnpUnits = 15;        // kFnpNeuronsField, {30-16} words of a neuron's block
constexpr RegDetail kFnpInputMemory{0, 15};
constexpr RegDetail kFnpNeuronWords{16, 15};
constexpr RegDetail kFirstFilter{0, 11};
constexpr RegDetail kInputWords{0, 16};
constexpr RegDetail kTnpChannels{0, regs::kTnpBChannelsBits};
constexpr RegDetail kPoolSize{0, 3};
constexpr RegDetail kPoolStride{4, 3};
constexpr RegDetail kFifoDepth{8, regs::kTnpBFifoBits};
constexpr RegDetail kFifoSlots{16, regs::kTnpBFifoBits};

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator<(Rect const& o) const { return std::tie(x, y, w, h) < std::tie(o.x, o.y, o.w, o.h); }
  bool operator==(Rect const& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

struct CnpImage {
  hw::Ident np;
  std::vector<uint32_t> w;  // the 64 words

  std::string input_bits() const { return field(w[kWordWidths], regs::REG4_IB_BWIDTH) == 3 ? "8" : "4"; }
  std::string weights_bits() const {
    const uint32_t word = w[kWordWidths];
    if (bit(word, 7) && field(word, regs::REG4_FW_BWIDTH) == 3) return "8";
    if (bit(word, 3) && field(word, regs::REG4_FW_BWIDTH) == 2) return "4";
    return "neither 4 nor 8";
  }
  std::string activation() const {
    if (field(w[kWordWidths], regs::REG4_EN_ACT)) return "ReLU";
    if (bit(w[kWordFlags], 20)) return "lookup table";
    return "none";
  }
  // 4 bits, 8 bits (an activation's or a short potential's), or the wide potential.
  std::string output_bits() const {
    const uint32_t word = w[kWordWidths];
    if (field(word, regs::REG4_OB_BWIDTH) != 3) return "4";
    if (field(word, regs::REG4_EN_ACT) || field(word, regs::REG4_EN_SHORT_POT)) return "8";
    return "above 8";
  }
  uint32_t kernel() const { return field(w[kWordConv], regs::CNP1_KERNEL_TYPE); }
  uint32_t stride() const { return field(w[kWordConv], regs::CNP1_CONV_STRD) ? 2 : 1; }
  bool transposed() const { return field(w[kWordConv], regs::CNP1_CONV_TRANS) != 0; }
  int32_t row_overlap() const { return signed_value(field(w[kWordShare], regs::REG8_II_OFFSET), 3); }
  int32_t col_overlap() const { return signed_value(field(w[kWordShare], regs::REG8_JJ_OFFSET), 3); }
  // The NP's own share of the input: the cut's origin less the overlap, its own size.
  Rect share() const {
    return {uint32_t(int32_t(field(w[kWordCut], regs::REG9_J_ORIG_CUT)) - col_overlap()),
            uint32_t(int32_t(field(w[kWordCut], regs::REG9_I_ORIG_CUT)) - row_overlap()),
            field(w[kWordShare], regs::REG8_JJ_SIZE), field(w[kWordShare], regs::REG8_II_SIZE)};
  }
  Rect cut() const {
    return {field(w[kWordCut], regs::REG9_J_ORIG_CUT), field(w[kWordCut], regs::REG9_I_ORIG_CUT),
            field(w[kWordCutSize], regs::REG10_J_SIZE_CUT), field(w[kWordCutSize], regs::REG10_I_SIZE_CUT)};
  }
  bool row_phase() const { return field(w[kWordCut], regs::REG9_I_CONV_STRD_OFFSET) != 0; }
  bool col_phase() const { return field(w[kWordCut], regs::REG9_J_CONV_STRD_OFFSET) != 0; }
  // The output block the NP writes. A TNP-B is told a block one row and one column
  // larger than the frame it writes: its share's geometry is worked out with a pooling
  // window of 0.
  Rect output() const {
    const uint32_t larger = tnp_b() ? 1 : 0;
    return {field(w[kWordOrigin], regs::CNP4_OB_J_ORIG), field(w[kWordOrigin], regs::CNP4_OB_I_ORIG),
            field(w[kWordOutput], Field::NpOutputWidth) - larger, field(w[kWordOutput], Field::NpOutputHeight) - larger};
  }
  uint32_t first_filter() const { return field(w[kWordFilters], kFirstFilter); }
  uint32_t filters() const { return field(w[kWordFilters], Field::NpFilters); }
  bool channel_groups() const { return field(w[kWordWidths], regs::REG4_IB_CH_GRP_EN) != 0; }
  uint32_t channel_first() const { return field(w[kWordChannelCut], regs::CNP3_CH_ORIG_CUT); }
  uint32_t channel_count() const { return field(w[kWordChannelCut], regs::CNP3_CH_SIZE_CUT); }
  // Channels of a Conv2D share: the words of a row of every channel over the bytes of
  // one channel's row.
  std::optional<uint32_t> row_channels() const {
    const uint32_t row_bytes = field(w[kWordRows], regs::CNP8_CPK_CHCONT_SIZE);
    if (row_bytes == 0) return std::nullopt;
    return field(w[kWordRows], regs::CNP8_CPK_ICONT_SIZE) * 4 / row_bytes;
  }
  uint32_t pool_size() const { return field(w[kWordPooling], kPoolSize); }
  uint32_t pool_stride() const { return field(w[kWordPooling], kPoolStride); }
  bool global_pooling() const { return bit(w[kWordPooling], 8); }
  // {15} top, {14} bottom, {13} left, {12} right edge padded by the pooling.
  bool pool_pads(uint32_t edge_bit) const { return bit(w[kWordPooling], edge_bit); }
  bool tnp_b() const { return bit(w[kWordFlags], 28); }
  uint32_t fifo_words() const { return field(w[kWordInputWords], kInputWords); }
  uint32_t fifo_depth() const { return field(w[kWordFifo], kFifoDepth); }
  uint32_t fifo_slots() const { return field(w[kWordFifo], kFifoSlots); }
  uint32_t tnp_channels() const { return field(w[kWordChannels], kTnpChannels); }
};

// The register images of the layer's NPs, in mapping order; an NP without one is
// reported in *problems.
std::vector<CnpImage> images_of(LayerMapping const& mapping, Blocks const& blocks, std::vector<std::string>* problems);

// A depthwise layer's NPs are told channels where the others are told filters.
bool is_depthwise(LayerType type);
// Where the mapping puts the layer's first filter among those the NPs' registers count:
// its output offset, which a TNP-B counts its filters without.
uint32_t filter_offset(LayerMapping const& mapping, LayerType type);
// The layer's filter (channel) that an NP's first is, counted from `offset`
// (filter_offset); a first filter below the offset is taken as told.
uint32_t layer_first_filter(CnpImage const& image, uint32_t offset);

}  // namespace velmo::testing::v2
