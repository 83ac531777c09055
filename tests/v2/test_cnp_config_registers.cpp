// Configuration words shared by CNP and TNP-B layers: common fields, merge and skip-DMA
// words, pooling word.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>

#include "support/layer_fixtures.h"
#include "v2/format_values.h"
#include "v2/program/cnp_config_registers.h"
#include "v2/program/np_registers.h"

namespace {

namespace v2 = velmo::v2;
using velmo::ActivationType;
using velmo::MergeLayerMapInfo;
using velmo::NpSpace;
using velmo::PaddingParams;
using velmo::PoolingCalculatedParams;
using velmo::Shape;
using velmo::hw::Component;
using velmo::hw::Type;
using velmo::test::v2::message_of;
using velmo::test::v2::words;

// A split with every value given by hand.
struct FakeSplit : velmo::NpSplitInterface {
  // Each value feeds a field of FullImage's expected words. Height 7 and width 9 go to word 8. The
  // 10 x 12 cut gives word 10 = 10 | 12 << 16 = 0x000C000A. Output origin 3, 4 gives word 24 =
  // 0x00040003, and the 20 x 30 output gives word 25 = 0x001E0014.
  FakeSplit() {
    cut_orig_y = 5;
    cut_orig_x = 6;
    height = 7;
    width = 9;
    channels = 4;
    conv_stride_offset_y = 1;
    conv_stride_offset_x = 0;
    // Negative overlaps go into 3-bit signed fields: -2 is written as 110 and -1 as 111.
    // OverlapRange shows that -4 (100) is the lowest value accepted.
    offset_y = -2;
    offset_x = -1;
    cut_height = 10;
    cut_width = 12;
    out_orig_y = 3;
    out_orig_x = 4;
    out_height = 20;
    out_width = 30;
  }
  // Fixed at 12, and it appears unchanged as word 11 of the full image.
  uint32_t icont_size() const override { return 12; }
};

// The row defaults to 1 and the id to 0. The skip-DMA tests read the id as a slot, which is
// written one-hot: slot 3 becomes 1 << 3 in a 4-bit field, so slot 4 (16) overflows.
Component np(uint8_t col, uint8_t row = 1, uint8_t id = 0, Type type = Type::CNP2) {
  Component c;
  c.type = type;
  c.ident = {col, row, id, 0};
  return c;
}

// The arguments of the common configuration, defaults as in the full-image test.
struct Common {
  FakeSplit split;
  int kernel = 3;
  int stride = 2;
  ActivationType activation = ActivationType::ReLU;
  uint32_t first_filter = 16;
  uint32_t filters = 8;
  uint8_t weights_bits = 8;
  // Three components in only two columns, yet NP_NUM in word 3 bits 16-23 is 3. The count follows
  // the list length, not the number of distinct columns.
  std::vector<Component> components{np(2), np(3), np(3, 2)};
  bool single_buffer = true;
  bool transposed = false;
  uint8_t input_bits = 8;
  uint8_t output_bits = 8;
  // Null means no merge. The skip-DMA step then writes only bit 7 of word 52 (0x80).
  std::unique_ptr<MergeLayerMapInfo> merge;
  Component const* load = nullptr;
  Component const* dual_store = nullptr;
  bool padded_output = false;
  // When false, words 47, 48, 52, 53 and bit 31 of word 1 are left as they are, even if merge,
  // load and store are given (LeftAloneWithoutProgramSkipdma).
  bool program_skipdma = true;

  // Takes the image by value, so each call starts from a fresh copy. Passing an all-ones image
  // instead of the default shows which bits the formatter keeps.
  std::vector<uint32_t> run(std::vector<uint32_t> regs = v2::default_np_regs(np(2), 1, false, false)) const {
    v2::format_cnp_tnp_common_config_registers(&regs, split, kernel, stride, activation, first_filter, filters,
                                               weights_bits, components, single_buffer, transposed, input_bits,
                                               output_bits, merge, load, dual_store, padded_output,
                                               program_skipdma);
    return regs;
  }
};

// The result is compared against a full 64-word image, so any word not listed must be zero. Words
// 2, 5, 6, 12, 13, 37, 56 and 57 keep the values of the default image of np(2).
TEST(CnpCommonConfig, FullImage) {
  // Default image of slot 0, pass 1, then:
  //  1: {7-4} 2, {22} single buffer                                    = 0x00400020
  //  3: pass 1 << 24 | IB 3 | {7} 8-bit weights | FW 3 << 4 | OB 3 << 12
  //     | EN_ACT << 15 (ReLU) | NP_NUM 3 << 16                          = 0x0103B0B3
  //  4: {31}                                                           = 0x80000000
  //  8: II 7 | offset -2 (110) << 12 | JJ 9 << 16 | offset -1 (111) << 28 = 0x70096007
  //  9: I cut 5 | phase 1 > 0 << 12 | J cut 6 << 16                     = 0x00061005
  // 10: 10 | 12 << 16; 11: icont 12; 20: stride 2 << 8 | kernel 3 << 28
  // 24: 3 | 4 << 16; 25: 20 | 30 << 16; 26: 16 | 8 << 16; 52: no merge, {7}
  EXPECT_EQ(Common{}.run(), words(64, {{1, 0x00400020u},
                                       {2, 8u},
                                       {3, 0x0103B0B3u},
                                       {4, 0x80000000u},
                                       {5, 0x00130100u},
                                       {6, 0x08040000u},
                                       {8, 0x70096007u},
                                       {9, 0x00061005u},
                                       {10, 0x000C000Au},
                                       {11, 12u},
                                       {12, 0x52000000u},
                                       {13, 0x10u},
                                       {20, 0x30000100u},
                                       {24, 0x00040003u},
                                       {25, 0x001E0014u},
                                       {26, 0x00080010u},
                                       {37, 0xFF000000u},
                                       {52, 0x80u},
                                       {56, 0x00800000u},
                                       {57, 64u}}));
}

TEST(CnpCommonConfig, KeepsUnnamedBits) {
  // From an all-ones image. Word 1: {7-4} 2, {20} 0 (ReLU), {22} 1, {29} 0, the rest
  // kept: 0xFFFFFFFF with bits 4, 6, 7, 20, 29 cleared = 0xDFEFFF2F.
  Common c;
  // Bits that come out cleared here are written by the formatter; bits that stay one are left
  // alone.
  auto regs = c.run(std::vector<uint32_t>(64, 0xFFFFFFFFu));
  EXPECT_EQ(regs[1], 0xDFEFFF2Fu);
  // Only the low half of word 13 is rewritten, to 0x10.
  EXPECT_EQ(regs[13], 0xFFFF0010u);
  // In word 4, bit 31 is set and bits 29-30 are cleared; every other bit keeps its one.
  EXPECT_EQ(regs[4], 0x9FFFFFFFu);
  // Word 20: bits 0-7 kept (0xFF), 8 = 1, 9 = 0, 10 = 0, 11-15 kept (0xF800), 16-26 = 0,
  // 27 kept, 28-30 = 3, 31 kept: 0xFF | 0x100 | 0xF800 | 0x08000000 | 0x30000000 | 0x80000000.
  EXPECT_EQ(regs[20], 0xB800F9FFu);
}

// Weight width sets two things in word 3: a flag (bit 3 for 4-bit, bit 7 for 8-bit, neither
// otherwise) and the FW code from bit 4, which is 3 only for 8-bit. For example, 4-bit gives 0x20
// | 0x8 | 0x3 = 0x2B.
TEST(CnpCommonConfig, WeightWidthBits) {
  struct Case {
    uint8_t weights_bits;
    uint32_t low_byte;  // word 3 bits 0-7 with 8-bit inputs (IB code 3)
  };
  const Case cases[] = {
      {4, 0x2Bu},  // {3} 4-bit, FW 2
      {8, 0xB3u},  // {7} 8-bit, FW 3
      {2, 0x23u},  // neither, FW 2
  };
  for (auto const& c : cases) {
    Common common;
    common.weights_bits = c.weights_bits;
    EXPECT_EQ(common.run()[3] & 0xFFu, c.low_byte) << int(c.weights_bits);
  }
  // The input width is checked only through bits 0-1, so a 4-bit input must give code 2 with the
  // other defaults unchanged.
  Common narrow;
  narrow.input_bits = 4;  // IB code 2
  EXPECT_EQ(narrow.run()[3] & 0x3u, 2u);
}

// 8, 28 and 32 output bits all give OB code 3, and 4 bits gives 2. Short potential is set for
// 4-bit output without activation and for LUT, but not for 4-bit ReLU (0xA = 2 | 8). Only LUT sets
// word 1 bit 20.
TEST(CnpCommonConfig, OutputWidthAndActivation) {
  struct Case {
    uint8_t output_bits;
    ActivationType activation;
    uint32_t nibble;  // word 3 bits 12-15: OB code | SHORT_POT << 2 | EN_ACT << 3
    bool lut_bit;     // word 1 bit 20
  };
  const Case cases[] = {
      {28, ActivationType::NoActivation, 0x3u, false},
      {32, ActivationType::NoActivation, 0x3u, false},
      {4, ActivationType::NoActivation, 0x6u, false},  // 2 | short potential
      {4, ActivationType::ReLU, 0xAu, false},          // 2 | activation
      {32, ActivationType::ReLU, 0xBu, false},
      {8, ActivationType::LUT, 0x7u, true},  // 3 | short potential
  };
  for (auto const& c : cases) {
    Common common;
    common.output_bits = c.output_bits;
    common.activation = c.activation;
    auto regs = common.run();
    EXPECT_EQ((regs[3] >> 12) & 0xFu, c.nibble) << int(c.output_bits) << " " << int(c.activation);
    EXPECT_EQ(((regs[1] >> 20) & 1u) == 1u, c.lut_bit);
  }
}

// Changes four flags at once on a single Common. Word 1 keeps the 2 in bits 4-7. Word 20 keeps
// kernel 3 at bit 28 and drops bit 8, which is set only for stride 2.
TEST(CnpCommonConfig, SmallFlags) {
  Common c;
  c.padded_output = true;
  c.single_buffer = false;
  c.transposed = true;
  c.stride = 1;
  auto regs = c.run();
  EXPECT_EQ(regs[1], 0x20000020u);    // {29} padded output, {22} clear
  EXPECT_EQ(regs[20], 0x30000200u);  // {9} transposed, {8} clear
}

// offset_y sits in word 8 bits 12-14 and offset_x in bits 28-30, both as 3-bit signed values. Each
// out-of-range value throws a runtime_error that names it.
TEST(CnpCommonConfig, OverlapRange) {
  Common c;
  c.split.offset_y = -4;
  EXPECT_EQ((c.run()[8] >> 12) & 0x7u, 4u);  // 100
  c.split.offset_y = -5;
  EXPECT_EQ(message_of<std::runtime_error>([&] { c.run(); }), "-5 cannot fit in a 3 bits signed integer");
  // A fresh Common, so that offset_x is the only field out of range.
  Common x;
  x.split.offset_x = -6;
  EXPECT_EQ(message_of<std::runtime_error>([&] { x.run(); }), "-6 cannot fit in a 3 bits signed integer");
}

// Each case changes one field on a fresh Common and expects the overflow message of that field's
// width: 10 bits for filters and output rows, 11 for the first filter and input height, 12 for the
// cut origin, 3 for the kernel, 8 for output columns and NP count.
TEST(CnpCommonConfig, FieldOverflows) {
  struct Case {
    const char* name;
    std::function<void(Common&)> change;
    std::string message;
  };
  // The expected text must match exactly, including the "a 8-bit" wording.
  auto overflow = [](uint32_t value, uint32_t width) {
    return "Attempted to write value " + std::to_string(value) + " into a " + std::to_string(width) +
           "-bit field, which will cause an overflow.";
  };
  // The NP-count case resizes the list to 256 copies, one more than the 8-bit NP_NUM field can
  // hold.
  const Case cases[] = {
      {"filters", [](Common& c) { c.filters = 1024; }, overflow(1024, 10)},
      {"first filter", [](Common& c) { c.first_filter = 2048; }, overflow(2048, 11)},
      {"output rows", [](Common& c) { c.split.out_height = 1024; }, overflow(1024, 10)},
      {"output columns", [](Common& c) { c.split.out_width = 256; }, overflow(256, 8)},
      {"input height", [](Common& c) { c.split.height = 2048; }, overflow(2048, 11)},
      {"cut origin", [](Common& c) { c.split.cut_orig_x = 4096; }, overflow(4096, 12)},
      {"kernel", [](Common& c) { c.kernel = 8; }, overflow(8, 3)},
      {"NP count", [](Common& c) { c.components.resize(256, np(2)); }, overflow(256, 8)},
  };
  for (auto const& c : cases) {
    Common common;
    c.change(common);
    EXPECT_EQ(message_of<std::runtime_error>([&] { common.run(); }), c.message) << c.name;
  }
  // 1023 and 2047 are the widest values that fit. They pack into word 26 as 2047 | 1023 << 16 =
  // 0x03FF07FF.
  Common edge;
  edge.filters = 1023;
  edge.first_filter = 2047;
  EXPECT_EQ(edge.run()[26], 0x03FF07FFu);
}

// --- merge and skip-DMA words ----------------------------------------------------------

std::unique_ptr<MergeLayerMapInfo> merge_info(bool is_add, uint32_t link_id, bool not_first, bool dual,
                                              uint8_t dual_id = 0) {
  // Sets only these five fields; every other member keeps its default.
  auto m = std::make_unique<MergeLayerMapInfo>();
  m->is_add = is_add;
  m->link_id = link_id;
  m->not_first_in_pass = not_first;
  m->dual_output = dual;
  m->dual_output_id = dual_id;
  return m;
}

// The fill value chooses the test style. All ones shows which bits are kept; zero lets the whole
// image be compared with words().
std::vector<uint32_t> skipdma(std::vector<Component> const& components, std::unique_ptr<MergeLayerMapInfo> const& m,
                              Component const* load, Component const* store, uint32_t fill = 0xFFFFFFFFu) {
  std::vector<uint32_t> regs(64, fill);
  v2::format_cnp_tnp_skipdma_registers(&regs, components, m, load, store);
  return regs;
}

// A load is given but there is no merge, so nothing reads the load. A zero image ends up with only
// bit 7 of word 52.
TEST(CnpSkipDmaWords, WithoutMergeOnlyWord52Bit7) {
  const Component load = np(5, 0, 3, Type::SKIP_DMA_LOAD);
  auto regs = skipdma({np(2)}, nullptr, &load, nullptr, 0);
  EXPECT_EQ(regs, words(64, {{52, 0x80u}}));
}

TEST(CnpSkipDmaWords, MergeWithoutDualOutput) {
  const Component load = np(5, 0, 3, Type::SKIP_DMA_LOAD);
  auto m = merge_info(true, 0x2A, false, false);
  auto regs = skipdma({np(2), np(3)}, m, &load, nullptr);
  // Word 52 from all ones: {0}, {1}, {2} (Add), {4} set, {3} and {7} (first in pass)
  // clear, {23-16} 0x2A, the rest kept: 0xFF2AFF77.
  EXPECT_EQ(regs[52], 0xFF2AFF77u);
  // Word 53: {15-0} = 1 | col 5 << 8, {19} 0, {23-20} 1 << 3, {31} 1; bits 16-18 and
  // 24-30 kept: 0xFF870501.
  EXPECT_EQ(regs[53], 0xFF870501u);
  // No dual output: words 1, 47 and 48 keep their values.
  EXPECT_EQ(regs[1], 0xFFFFFFFFu);
  EXPECT_EQ(regs[47], 0xFFFFFFFFu);
  EXPECT_EQ(regs[48], 0xFFFFFFFFu);

  // Not Add, so bit 2 is clear. Not first in pass, so bit 7 is set: 0x80 | 0x10 | 0x2 | 0x1 with
  // link 1 at bit 16 gives 0x00010093.
  auto other = merge_info(false, 1, true, false);
  EXPECT_EQ(skipdma({np(2)}, other, &load, nullptr, 0)[52], 0x00010093u);  // {7} {4} {1} {0}, link 1
}

// The store has slot 1 and the load slot 0, so both one-hot slot codes fit in their 4-bit fields.
TEST(CnpSkipDmaWords, DualOutput) {
  const Component load = np(5, 0, 0, Type::SKIP_DMA_LOAD);
  const Component store = np(2, 1, 1, Type::SKIP_DMA_STORE);
  auto m = merge_info(false, 7, true, true, 9);
  std::vector<uint32_t> regs(64, 0u);
  regs[47] = 0x0000ABCDu;
  regs[48] = 0x000E0000u;  // bits 17-19 are kept
  v2::format_cnp_tnp_skipdma_registers(&regs, {np(3), np(4), np(4, 2)}, m, &load, &store);
  // Dual output sets bit 31 of word 1 and leaves the rest of that word at zero.
  EXPECT_EQ(regs[1], 0x80000000u);
  // Columns of the NPs (3, 4) and the store (2): 2 in {23-16}, 4 in {31-24}.
  EXPECT_EQ(regs[47], 0x0402ABCDu);
  // Row 1 | col 2 << 8 | {16} | 1 << 1 in {23-20} | dual id 9 << 24, kept 0xE0000.
  EXPECT_EQ(regs[48], 0x092F0201u);
}

// Each call fails on its first bad input. A merge with a null load fails, and so does a dual
// output with a null store. Slot 4 on either engine gives one-hot 16 in a 4-bit field. Link 256
// overflows the 8-bit link field at bits 16-23.
TEST(CnpSkipDmaWords, Failures) {
  const Component load = np(5, 0, 0, Type::SKIP_DMA_LOAD);
  const Component load_slot4 = np(5, 0, 4, Type::SKIP_DMA_LOAD);
  const Component store_slot4 = np(2, 1, 4, Type::SKIP_DMA_STORE);
  auto plain = merge_info(true, 1, true, false);
  auto dual = merge_info(true, 1, true, true);
  auto wide_link = merge_info(true, 256, true, false);
  EXPECT_EQ(message_of<std::runtime_error>([&] { skipdma({np(2)}, plain, nullptr, nullptr); }),
            "Skip DMA load should not be null.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { skipdma({np(2)}, dual, &load, nullptr); }),
            "Skip DMA store should not be null.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { skipdma({np(2)}, plain, &load_slot4, nullptr); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { skipdma({np(2)}, dual, &load, &store_slot4); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { skipdma({np(2)}, wide_link, &load, nullptr); }),
            "Attempted to write value 256 into a 8-bit field, which will cause an overflow.");
}

// The merge, load and dual store are all valid, so the only difference between the two runs is
// program_skipdma.
TEST(CnpSkipDmaWords, LeftAloneWithoutProgramSkipdma) {
  const Component load = np(5, 0, 0, Type::SKIP_DMA_LOAD);
  const Component store = np(2, 1, 1, Type::SKIP_DMA_STORE);
  Common c;
  c.merge = merge_info(true, 3, true, true, 2);
  c.load = &load;
  c.dual_store = &store;
  c.program_skipdma = false;
  auto regs = c.run();
  // Word 52 stays 0 rather than 0x80: with programming off, even the no-merge bit 7 is not
  // written.
  EXPECT_EQ(regs[52], 0u);
  EXPECT_EQ(regs[53], 0u);
  EXPECT_EQ(regs[47], 0u);
  EXPECT_EQ(regs[48], 0u);
  EXPECT_EQ(regs[1] >> 31, 0u);
  c.program_skipdma = true;
  regs = c.run();
  // Dual output also sets bit 31 of word 1, which the next check confirms.
  EXPECT_EQ(regs[52], 0x00030097u);  // {7} {4} {2} {1} {0}, link 3
  EXPECT_EQ(regs[1] >> 31, 1u);
}

// --- pooling -----------------------------------------------------------------------------

std::vector<uint32_t> pooling(NpSpace const& space, uint8_t size, uint8_t stride, bool global,
                              PaddingParams const& padding, bool previous_max, uint32_t word27 = 0) {
  // Word 2 starts at 8, so the previous-max flag shows up as 0x108. Word 27 is preset to test
  // which bits are kept. The input is always 16 x 12 x 8, so the share decides which image edges
  // it touches.
  std::vector<uint32_t> regs(64, 0u);
  regs[2] = 8;
  regs[27] = word27;
  v2::format_cnp_pooling_registers(&regs, Shape{16, 12, 8}, space, size, stride, global, padding, previous_max);
  return regs;
}

// An edge bit is set only when the share reaches that side of the 16 x 12 input and the padding on
// that side is nonzero. Empty padding clears all four bits even for the whole image.
TEST(CnpPoolingWord, EdgePadding) {
  const PaddingParams ones{1, 1, 1, 1};
  struct Case {
    NpSpace space;
    uint32_t edges;  // word 27 bits 12-15
  };
  const Case cases[] = {
      {{0, 0, Shape{16, 12, 8}}, 0xFu},  // the whole input: every edge
      {{0, 0, Shape{8, 6, 8}}, 0xAu},    // top-left corner: {15} top, {13} left
      {{8, 6, Shape{8, 6, 8}}, 0x5u},    // bottom-right corner: {14} bottom, {12} right
      {{8, 0, Shape{8, 12, 8}}, 0xDu},   // right column: top, bottom, right
  };
  for (auto const& c : cases) {
    // pool 2 stride 2: 2 | 2 << 4
    EXPECT_EQ(pooling(c.space, 2, 2, false, ones, false)[27], 0x22u | c.edges << 12) << c.space.x << c.space.y;
  }
  EXPECT_EQ(pooling({0, 0, Shape{16, 12, 8}}, 2, 2, false, {}, false)[27], 0x22u);
  // Only the lead padding of y and the trail padding of x: top and right.
  EXPECT_EQ(pooling({0, 0, Shape{16, 12, 8}}, 3, 1, false, {1, 0, 0, 2}, false)[27], 0x9013u);
}

// The input 0xFFFFF2FF has bit 9 set and bit 8 clear. The result shows bit 8 set for global
// pooling, bit 9 cleared, and the edge bits 12-15 cleared.
TEST(CnpPoolingWord, FlagsAndKeptBits) {
  // Kept: bit 3 and bits 16-31; replaced: 0-2, 4-6, 8, 9 and the edge bits.
  auto regs = pooling({4, 4, Shape{4, 4, 8}}, 1, 1, true, {}, true, 0xFFFFF2FFu);
  // 1 | 1 << 4 | kept {3} and {7} = 0x99; {8} global; {9} cleared; edges 0; high half kept.
  EXPECT_EQ(regs[27], 0xFFFF0199u);
  EXPECT_EQ(regs[2], 0x108u);        // previous layer max-pools without activation
  // Without previous_max, word 2 keeps its preset 8.
  EXPECT_EQ(pooling({4, 4, Shape{4, 4, 8}}, 1, 1, false, {}, false)[2], 8u);
}

// Pool size and stride each get a 3-bit field, so 7 is the largest value accepted; 8 throws for
// either.
TEST(CnpPoolingWord, Overflows) {
  EXPECT_EQ(message_of<std::runtime_error>([] { pooling({0, 0, Shape{16, 12, 8}}, 8, 1, false, {}, false); }),
            "Attempted to write value 8 into a 3-bit field, which will cause an overflow.");
  EXPECT_EQ(message_of<std::runtime_error>([] { pooling({0, 0, Shape{16, 12, 8}}, 2, 8, false, {}, false); }),
            "Attempted to write value 8 into a 3-bit field, which will cause an overflow.");
}

TEST(CnpPooling, NoPoolingParams) {
  PoolingCalculatedParams params;
  params.stride_x = 3;
  params.padding = {1, 1, 1, 1};
  params.global = true;
  // Returns 1. The params are reset to identity pooling (strides 1, output equal to the given 14 x
  // 9), and the given padding and global flag are cleared, because the comparison is with a
  // default-constructed value.
  EXPECT_EQ(v2::get_no_pooling_params(&params, 14, 9), 1);
  PoolingCalculatedParams expected;
  expected.stride_x = 1;
  expected.stride_y = 1;
  expected.out_width = 14;
  expected.out_height = 9;
  EXPECT_EQ(params, expected);
}

// Per the case names, pool_type 1 is max pooling and pool_type 2 with pool_size -1 is global
// average. Max pooling here gets a stride equal to its size. Global pooling reports size and
// stride 1 and sets only the global flag.
TEST(CnpPooling, FromLayerParameters) {
  using velmo::test::conv2d_model;
  using velmo::test::conv2d_params;
  struct Case {
    const char* name;
    velmo::test::Params params;
    uint8_t size, stride;
    bool global;
  };
  const Case cases[] = {
      {"none", conv2d_params(4), 1, 1, false},
      {"max 2", conv2d_params(4, {{"pool_type", 1}, {"pool_size", 2}}), 2, 2, false},
      {"max 3", conv2d_params(4, {{"pool_type", 1}, {"pool_size", 3}}), 3, 3, false},
      {"global average", conv2d_params(4, {{"pool_type", 2}, {"pool_size", -1}}), 1, 1, true},
  };
  for (auto const& c : cases) {
    auto model = conv2d_model(8, 8, 3, c.params);
    auto& conv = velmo::test::layer_as<velmo::Conv2D>(*model, "conv");
    auto pooling = v2::cnp_pooling(conv, conv.conv_calculated_params(), conv.pool_calculated_params());
    EXPECT_EQ(pooling.size, c.size) << c.name;
    EXPECT_EQ(pooling.stride, c.stride) << c.name;
    EXPECT_EQ(pooling.params.global, c.global) << c.name;
  }
  // Without pooling the record describes the convolution output (8 x 8, Same padding).
  auto model = conv2d_model(8, 8, 3, conv2d_params(4));
  auto& conv = velmo::test::layer_as<velmo::Conv2D>(*model, "conv");
  auto pooling = v2::cnp_pooling(conv, conv.conv_calculated_params(), conv.pool_calculated_params());
  // With no pooling, the output size comes from the convolution, 8 x 8 for this 8 x 8 input.
  EXPECT_EQ(pooling.params.out_width, 8u);
  EXPECT_EQ(pooling.params.out_height, 8u);
}

}  // namespace
