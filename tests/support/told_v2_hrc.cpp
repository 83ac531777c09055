/*
 * Reads the input convolution that a layer's DMA record tells the HRC and writes it as a
 * Computation in the same texts host_input_convolution uses. hrc_registers replays later
 * configuration writes over the last five-word register block, and chip_input_convolution decodes
 * those words field by field. closing_writes describes what follows the register block.
 * hrc_sram_areas pairs each select word with the next HRC SRAM data block and reports anything
 * unpaired, doubled or misplaced.
 */
#include "support/told_v2_hrc.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include <velmo/dma_header.h>

#include "support/told_v2.h"
#include "v2/program/bounded_fields.h"

namespace velmo::testing::v2 {

namespace {

// The HRC's five register words, recorded at byte offset 8 of the configuration block;
// {0} of word 0 starts the HRC. The record closes with word 0 written again without
// it, then the control word at offset 0 written 1, then 0.
constexpr uint16_t kHrcBlockOffset = 8;
constexpr uint32_t kHrcWords = 5;
// Word 0 bit 15 is the second lookup-table bit, read together with kHrcLutBit.
constexpr uint32_t kHrcStartBit = 0, kHrcLutAgainBit = 15;
constexpr uint16_t kHrcControlOffset = 0;
// This field's code indexes kKernels in chip_input_convolution.
constexpr RegDetail kHrcKernelCode{4, 3};
// Code 3 reads as 8 output bits and code 2 as 4; any other is "other".
constexpr RegDetail kHrcOutputWidth{8, 2};
// Word 0 bits: ReLU, one input channel (else three), and the first of three Valid-padding bits.
constexpr uint32_t kHrcReluBit = 10, kHrcOneChannelBit = 12, kHrcValidBit = 13;
constexpr uint32_t kHrcValidRowBit = 20, kHrcValidColumnBit = 21;
// The field holds the filter count minus one, so the chip's output channels are field + 1.
constexpr RegDetail kHrcFiltersField = regs::field_of(Field::HrcFiltersMinusOne);
// The select word, recorded at byte offset 32 of the configuration block with a word 0
// after it, and the data it selects, at 40 of the SRAM.
constexpr uint16_t kHrcSelectOffset = 32;
// The select block must be these two words, the second zero.
constexpr size_t kHrcSelectWords = 2;
constexpr uint16_t kHrcDataOffset = 40;

}  // namespace

namespace {

// Only a five-word block at offset 8 counts; shorter writes there, such as the closing word 0, are
// replays over it.
bool is_register_block(Block const& b) {
  return b.target == dma::Target::ConfigRegisters && b.offset == kHrcBlockOffset && b.payload.size() == kHrcWords;
}
bool is_sram_area(Block const& b) {
  // Both the SRAM data and the select words that precede it are skipped before the closing writes
  // begin.
  return b.target == dma::Target::HrcSram || (b.target == dma::Target::ConfigRegisters && b.offset == kHrcSelectOffset);
}

std::string hex(uint32_t word) {
  char text[16];
  // Eight upper-case hex digits, e.g. 255 gives "0x000000FF".
  std::snprintf(text, sizeof text, "0x%08X", word);
  return text;
}

// The writes from the first after the register block (the last one sent) that loads no
// SRAM area, to the end of the record: what closes the recording.
std::string closing_writes(Blocks const& blocks) {
  // The reverse search finds the last register block; base() points just past it, so std::prev
  // gives that block and first_word its word 0.
  auto block = std::find_if(blocks.rbegin(), blocks.rend(), is_register_block).base();
  const uint32_t first_word = std::prev(block)->payload.front();
  while (block != blocks.end() && is_sram_area(*block)) ++block;
  std::string text;
  // Each remaining block, after the SRAM area blocks are skipped, becomes one comma-separated
  // description.
  for (; block != blocks.end(); ++block) {
    std::string write;
    const bool one_word = block->payload.size() == 1 && block->target == dma::Target::ConfigRegisters;
    if (one_word && block->offset == kHrcBlockOffset) {
      const uint32_t word = block->payload.front();
      // e.g. a first word of 0x00000001 written again as 0; a first word without the start bit
      // written unchanged reads "as first written".
      write = bit(first_word, kHrcStartBit) && word == (first_word & ~(1u << kHrcStartBit))
                  ? "word 0 with the start bit cleared"
                  : word == first_word ? "word 0 as first written" : "word 0 " + hex(word);
    } else if (one_word && block->offset == kHrcControlOffset) {
      // e.g. a one-word write of 1 to offset 0 gives "control 1".
      write = "control " + std::to_string(block->payload.front());
    } else {
      write = std::to_string(block->payload.size()) + " words to target " + std::to_string(int(block->target)) +
              " at offset " + std::to_string(block->offset);
    }
    text += (text.empty() ? "" : ", ") + write;
  }
  // Nothing after the register block and its SRAM loads gives "none".
  return text.empty() ? "none" : text;
}

}  // namespace

std::optional<std::vector<uint32_t>> hrc_registers(Blocks const& blocks) {
  std::optional<std::vector<uint32_t>> words;
  for (auto const& block : blocks) {
    // Each register block replaces the words outright, so the last one wins over any earlier block
    // and its replays.
    if (is_register_block(block)) {
      words = block.payload;
      continue;
    }
    // Writes before any register block, below offset 8 (the control word) or not word-aligned are
    // ignored.
    if (!words || block.target != dma::Target::ConfigRegisters || block.offset < kHrcBlockOffset ||
        (block.offset - kHrcBlockOffset) % 4 != 0) {
      continue;
    }
    // A write at offset 8 + 4k lands on word k, e.g. offset 20 on word 3; words past index 4 are
    // dropped.
    const size_t first = (block.offset - kHrcBlockOffset) / 4;
    for (size_t i = 0; i < block.payload.size() && first + i < kHrcWords; ++i) (*words)[first + i] = block.payload[i];
  }
  return words;
}

std::string area_text(HrcArea area) {
  switch (area) {
    case HrcArea::Bank0: return "weight bank 0";
    case HrcArea::Bank1: return "weight bank 1";
    case HrcArea::Bank2: return "weight bank 2";
    case HrcArea::LookupTable: return "lookup table";
    // Activations falls to the default.
    default: return "activation area";
  }
}

std::map<HrcArea, std::vector<uint32_t>> hrc_sram_areas(Blocks const& blocks, std::vector<std::string>* problems) {
  const std::pair<RegDetail, HrcArea> selects[] = {
      {regs::HRC_SRAM_SELECT_R, HrcArea::Bank0},          {regs::HRC_SRAM_SELECT_G, HrcArea::Bank1},
      {regs::HRC_SRAM_SELECT_B, HrcArea::Bank2},          {regs::HRC_SRAM_SELECT_LUT, HrcArea::LookupTable},
      {regs::HRC_SRAM_SELECT_ACT, HrcArea::Activations}};
  // The area a select word names: it sets one bit, the area's.
  auto named_area = [&](uint32_t select) -> std::optional<HrcArea> {
    std::vector<HrcArea> named;
    uint32_t known = 0;
    for (auto const& [field_detail, area] : selects) {
      // known gathers the bit at each select field's shift, so any set bit outside them makes the
      // word name no area.
      known |= uint32_t{1} << field_detail.shift;
      if (field(select, field_detail) != 0) named.push_back(area);
    }
    // e.g. a word setting both bank 0's and bank 1's bits names no single area.
    if (named.size() != 1 || (select & ~known) != 0) return std::nullopt;
    return named.front();
  };
  // A select word that no data block spends before the next select word or the end.
  auto unspent = [&](std::optional<uint32_t> const& select) {
    if (!select) return;
    const auto area = named_area(*select);
    problems->push_back(area ? "HRC SRAM " + area_text(*area) + ": selected but no data follows"
                             : std::string("HRC SRAM select word naming no single area: no data follows"));
  };
  std::map<HrcArea, std::vector<uint32_t>> areas;
  std::optional<uint32_t> select;  // the last select word not yet spent by a data block
  for (auto const& block : blocks) {
    // A new select word first reports the previous one if no data block spent it.
    if (block.target == dma::Target::ConfigRegisters && block.offset == kHrcSelectOffset && !block.payload.empty()) {
      unspent(select);
      select = block.payload.front();
      const auto area = named_area(*select);
      const std::string what = "HRC SRAM select block of " + (area ? area_text(*area) : "no single area");
      if (block.payload.size() != kHrcSelectWords) {
        problems->push_back(what + ": chip " + std::to_string(block.payload.size()) + " words, host " +
                            std::to_string(kHrcSelectWords) + " words");
      } else if (block.payload.back() != 0) {
        problems->push_back(what + ": bits set where no value lies, first in word 1");
      }
      continue;
    }
    // Blocks of other targets, including register words, neither spend nor report a select.
    if (block.target != dma::Target::HrcSram) continue;
    const std::string where = block.offset == kHrcDataOffset ? "" : " at offset " + std::to_string(block.offset);
    // Data with no pending select reads select 0, which names no area and is reported.
    const auto area = named_area(select.value_or(0));
    if (!area) {
      problems->push_back("HRC SRAM data" + where + ": its select word names no single area");
    } else {
      if (areas.count(*area) != 0) problems->push_back("HRC SRAM " + area_text(*area) + ": written twice");
      if (!where.empty()) problems->push_back("HRC SRAM " + area_text(*area) + ": written" + where);
      // A second write to an area replaces the first, so the map holds the last data.
      areas[*area] = block.payload;
    }
    // Each select word pays for one data block; a second block right after it finds no select.
    select.reset();
  }
  // A select word left at the end of the record is reported too.
  unspent(select);
  return areas;
}

Computation chip_input_convolution(Blocks const& blocks, std::vector<std::string>* problems) {
  Computation chip;
  const auto registers = hrc_registers(blocks);
  // Without registers the Computation stays empty, so compare reports every host parameter against
  // "none".
  if (!registers) {
    problems->push_back("HRC registers: chip none");
    return chip;
  }
  auto const& w = *registers;
  // Codes 0 to 4 map to kernels 3, 4, 5, 7 and 16, e.g. code 3 gives "7"; code 5 and up is written
  // as "code 5" and so on.
  static const uint32_t kKernels[] = {3, 4, 5, 7, 16};
  const uint32_t code = field(w[0], kHrcKernelCode);
  chip.set("kernel", code < 5 ? std::to_string(kKernels[code]) : "code " + std::to_string(code));
  chip.set("output bits", field(w[0], kHrcOutputWidth) == 3 ? "8" : field(w[0], kHrcOutputWidth) == 2 ? "4" : "other");
  // A lookup table is told twice.
  const bool relu = bit(w[0], kHrcReluBit);
  const int lut_bits = int(bit(w[0], kHrcLutBit)) + int(bit(w[0], kHrcLutAgainBit));
  // Only both lookup-table bits without ReLU match the host's "lookup table"; e.g. bit 11 alone
  // gives "1 of 2 lookup-table bits".
  if (lut_bits == 0) {
    chip.set("activation", relu ? "ReLU" : "none");
  } else if (lut_bits == 2 && !relu) {
    chip.set("activation", "lookup table");
  } else {
    chip.set("activation", (relu ? "ReLU and " : "") + std::to_string(lut_bits) + " of 2 lookup-table bits");
  }
  chip.set("input channels", bit(w[0], kHrcOneChannelBit) ? 1 : 3);
  // Valid padding is told three times.
  const int valid_bits = int(bit(w[0], kHrcValidBit)) + int(bit(w[0], kHrcValidRowBit)) + int(bit(w[0], kHrcValidColumnBit));
  // e.g. two of the three bits set gives "2 of 3 Valid bits", which never equals the host's "Same"
  // or "Valid".
  chip.set("padding", valid_bits == 3 ? "Valid" : valid_bits == 0 ? "Same" : std::to_string(valid_bits) + " of 3 Valid bits");
  const uint32_t stride_x = field(w[1], regs::HRC_STRIDE_HOR), stride_y = field(w[1], regs::HRC_STRIDE_VER);
  // Equal strides give one number like the host's; unequal ones give "x x y", e.g. "2 x 1".
  chip.set("stride", stride_x == stride_y ? std::to_string(stride_x) : pair_text(stride_x, stride_y));
  // Pooling is told per axis: its enable bit, a window size each ({27-24}, {31-28}) and
  // a stride each.
  const bool horizontal = field(w[0], regs::HRC_POOL_HOR_EN) != 0, vertical = field(w[0], regs::HRC_POOL_VER_EN) != 0;
  const uint32_t size_low = field(w[0], Field::HrcPoolSizeLow), size_high = field(w[0], Field::HrcPoolSizeHigh);
  const uint32_t stride_hor = field(w[1], regs::HRC_POOL_STRIDE_HOR), stride_ver = field(w[1], regs::HRC_POOL_STRIDE_VER);
  if (!horizontal && !vertical) {
    chip.set("pooling", "none");
  } else if (horizontal != vertical) {
    chip.set("pooling", std::string("max on the ") + (horizontal ? "horizontal" : "vertical") + " axis only");
  } else if (size_low != size_high || stride_hor != stride_ver) {
    chip.set("pooling", "max sizes " + std::to_string(size_low) + " and " + std::to_string(size_high) + ", strides " +
                            std::to_string(stride_hor) + " (horizontal) and " + std::to_string(stride_ver) +
                            " (vertical)");
  } else {
    // Equal sizes and strides give the host's own text, e.g. size 2 and stride 2 give "max 2
    // stride 2".
    chip.set("pooling", pooling_text("max", size_low, stride_hor));
  }
  chip.set("padding (lead y, trail y, lead x, trail x)",
           std::to_string(field(w[3], Field::HrcPadLeadY)) + ", " + std::to_string(field(w[3], Field::HrcPadTrailY)) +
               ", " + std::to_string(field(w[3], Field::HrcPadLeadX)) + ", " +
               std::to_string(field(w[3], Field::HrcPadTrailX)));
  // Word 2 holds one pad value per input channel, in the same order as the host's three values.
  chip.set("padding values", std::to_string(field(w[2], regs::HRC_PAD_DATA_R)) + ", " +
                                 std::to_string(field(w[2], regs::HRC_PAD_DATA_G)) + ", " +
                                 std::to_string(field(w[2], regs::HRC_PAD_DATA_B)));
  chip.set("output channels", field(w[4], kHrcFiltersField) + 1);
  chip.set("closing writes", closing_writes(blocks));
  return chip;
}

// Wraps the words as the only block of a record, so closing writes read "none"; words not five
// long make no register block and leave the result empty.
Told told_by_hrc_block(std::vector<uint32_t> const& words) {
  Block block;
  block.target = dma::Target::ConfigRegisters;
  block.offset = kHrcBlockOffset;
  block.payload = words;
  std::vector<std::string> problems;
  // Problems found while reading are dropped; only the entries are returned.
  return chip_input_convolution({block}, &problems).entries();
}

}  // namespace velmo::testing::v2
