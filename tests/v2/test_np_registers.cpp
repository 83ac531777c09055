// The second-generation NP register image: its default words and the named fields.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2/format_values.h"
#include "v2/program/np_registers.h"

namespace {

namespace v2 = velmo::v2;
using velmo::RegDetail;
using velmo::hw::Component;
using velmo::test::v2::message_of;
using velmo::test::v2::words;

// Checks the second-generation NP register image and its field helpers against fixed words and
// error messages. np builds a CNP2 component whose third identifier element is the slot that
// default_np_regs encodes into word 56. default_np_regs takes that component, a pass index, a
// register-only flag and a merge flag, and returns the 64-word image; the tests compare it whole
// or at words 3 and 56. Field constants are checked as shift and width pairs, and the helpers are
// checked for two's-complement encoding, one-hot slot masks and masked writes, each overflow
// raising a runtime_error with a fixed message.
Component np(uint8_t id) {
  Component c;
  c.type = velmo::hw::Type::CNP2;
  c.ident = {2, 1, id, 0};
  return c;
}

TEST(NpRegisterImage, DefaultWords) {
  // Slot 0, pass 3, no merge: word 3 = 3 << 24, word 56 = 0x00800000.
  EXPECT_EQ(v2::default_np_regs(np(0), 3, false, false),
            words(64, {{2, 8u},
                       {3, 0x03000000u},
                       {5, 0x00130100u},
                       {6, 0x08040000u},
                       {12, 0x52000000u},
                       {13, 0x10u},
                       {37, 0xFF000000u},
                       {56, 0x00800000u},
                       {57, 64u}}));
}

// Word 3 holds the pass index in bits 24-31, so index 255 gives 0xFF000000 and index 0 gives zero.
TEST(NpRegisterImage, PassIndexWord) {
  struct Case {
    uint32_t pass_index;
    bool registers_only;
    uint32_t word3;
  };
  const Case cases[] = {
      {255, false, 0xFF000000u},  // the largest pass index
      {0, false, 0u},
      {300, true, 0xFE000000u},  // register-only images carry 0xFE whatever the index
      {0, true, 0xFE000000u},
  };
  for (auto const& c : cases) {
    // The pass index is streamed after a failure so the failing row can be identified.
    EXPECT_EQ(v2::default_np_regs(np(0), c.pass_index, c.registers_only, false)[3], c.word3) << c.pass_index;
  }
  // Index 256 needs nine bits, so writing it into the 8-bit pass field throws rather than
  // wrapping.
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::default_np_regs(np(0), 256, false, false); }),
            "Attempted to write value 256 into a 8-bit field, which will cause an overflow.");
}

// In every case word 56 has bit 23 set. Slot 2 with merge gives 0x00800000 | 0x01000100 | 0x8 =
// 0x01800108, and slot 255 gives the same word as slot 2.
TEST(NpRegisterImage, SlotAndMergeWord) {
  struct Case {
    uint8_t id;
    bool merge;
    uint32_t word56;
  };
  const Case cases[] = {
      {0, false, 0x00800000u},
      {1, false, 0x00800000u},
      {1, true, 0x00800008u},   // merge flag in bit 3
      {2, false, 0x01800100u},  // slots above 1 set bits 8 and 24
      {2, true, 0x01800108u},
      {255, false, 0x01800100u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(v2::default_np_regs(np(c.id), 1, false, c.merge)[56], c.word56) << int(c.id) << " " << c.merge;
  }
}

TEST(NpRegisterFields, Positions) {
  struct Case {
    RegDetail const& field;
    uint32_t shift, width;
  };
  const Case cases[] = {
      {v2::REG2_PKSRAM_1B_MODE, 22, 1},  {v2::REG2_CNP4FNP_NUM, 24, 2},    {v2::REG4_IB_BWIDTH, 0, 2},
      {v2::REG4_FW_BWIDTH, 4, 2},        {v2::REG4_IB_CH_GRP_EN, 10, 1},   {v2::REG4_OB_BWIDTH, 12, 2},
      {v2::REG4_EN_SHORT_POT, 14, 1},    {v2::REG4_EN_ACT, 15, 1},         {v2::REG4_NP_NUM, 16, 8},
      {v2::REG8_II_SIZE, 0, 11},         {v2::REG8_II_OFFSET, 12, 3},      {v2::REG8_JJ_SIZE, 16, 11},
      {v2::REG8_JJ_OFFSET, 28, 3},       {v2::REG9_I_ORIG_CUT, 0, 12},     {v2::REG9_I_CONV_STRD_OFFSET, 12, 1},
      {v2::REG9_J_ORIG_CUT, 16, 12},     {v2::REG9_J_CONV_STRD_OFFSET, 28, 1}, {v2::REG10_I_SIZE_CUT, 0, 11},
      {v2::REG10_J_SIZE_CUT, 16, 11},    {v2::REG11_ICONT_SIZE, 0, 8},     {v2::CNP1_CONV_STRD, 8, 1},
      {v2::CNP1_CONV_TRANS, 9, 1},       {v2::CNP1_KERNEL_TYPE, 28, 3},    {v2::CNP3_CH_ORIG_CUT, 0, 12},
      {v2::CNP3_CH_SIZE_CUT, 16, 10},    {v2::CNP4_OB_I_ORIG, 0, 12},      {v2::CNP4_OB_J_ORIG, 16, 12},
      {v2::CNP8_CPK_ICONT_SIZE, 0, 14},  {v2::CNP8_CPK_CHCONT_SIZE, 16, 16}, {v2::PR1_FNP_MODE, 1, 1},
      {v2::PR1_IB_CH_GRP_EN, 10, 1},     {v2::PR1_SP_MAXPOOLING, 11, 1},   {v2::PR1_I_ORIG_CUT, 0, 12},
      {v2::PR1_J_ORIG_CUT, 16, 12},      {v2::PR1_I_SIZE_CUT, 0, 11},      {v2::PR1_J_SIZE_CUT, 16, 11},
      {v2::PR1_CH_SIZE, 0, 18},          {v2::PR1_SEPARABLE, 15, 1},       {v2::PR1_PKSRAM_SIZE, 0, 16},
      {v2::PR1_CH_ORIG_CUT, 0, 12},      {v2::PR1_CH_SIZE_CUT, 16, 10},    {v2::MM2_SPK_DST_ROW, 0, 8},
      {v2::MM2_SPK_DST_COL, 8, 8},       {v2::SP1_TNP_BUFFER_SIZE, 16, 9}, {v2::HRC_POOL_HOR_EN, 16, 1},
      {v2::HRC_POOL_VER_EN, 17, 1},      {v2::HRC_STRIDE_HOR, 0, 5},       {v2::HRC_STRIDE_VER, 8, 5},
      {v2::HRC_POOL_STRIDE_HOR, 16, 4},  {v2::HRC_POOL_STRIDE_VER, 24, 4}, {v2::HRC_PAD_DATA_R, 0, 8},
      {v2::HRC_PAD_DATA_G, 8, 8},        {v2::HRC_PAD_DATA_B, 16, 8},      {v2::HRC_SRAM_SELECT_R, 0, 1},
      {v2::HRC_SRAM_SELECT_G, 1, 1},     {v2::HRC_SRAM_SELECT_B, 2, 1},    {v2::HRC_SRAM_SELECT_LUT, 29, 1},
      {v2::HRC_SRAM_SELECT_ACT, 31, 1},
  };
  // Pinning the row count makes a dropped or duplicated row fail here instead of passing
  // unnoticed.
  EXPECT_EQ(std::size(cases), 58u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].field.shift, cases[i].shift) << "row " << i;
    EXPECT_EQ(cases[i].field.width, cases[i].width) << "row " << i;
  }
}

TEST(NpRegisterFields, FieldHelpers) {
  // Three-bit two's complement: -4 is 100, -1 is 111, 3 is 011.
  EXPECT_EQ(v2::signed_field_value(-4, 3), 4u);
  // A 3-bit signed field covers -4 to 3, and negatives map to 8 + value: -1 becomes 7.
  EXPECT_EQ(v2::signed_field_value(-1, 3), 7u);
  EXPECT_EQ(v2::signed_field_value(3, 3), 3u);
  // -5 lies below the 3-bit range and 4 lies above it; both are refused with the value quoted in
  // the message.
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::signed_field_value(-5, 3); }),
            "-5 cannot fit in a 3 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::signed_field_value(4, 3); }),
            "4 cannot fit in a 3 bits signed integer");

  // slot_mask returns 1 << slot into a 4-bit field, so only slots 0-3 fit.
  EXPECT_EQ(v2::slot_mask(0), 1u);
  EXPECT_EQ(v2::slot_mask(3), 8u);
  // Slot 4 gives 16, one past the 4-bit maximum of 15.
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::slot_mask(4); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  // For slot 40 the message reports 4294967295, not a shifted one.
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::slot_mask(40); }),
            "Attempted to write value 4294967295 into a 4-bit field, which will cause an overflow.");

  uint32_t word = 0xFFFFFFFFu;
  v2::set_bits(&word, 4, 4, 2);  // only bits 4-7 change: 0xF..F2F
  EXPECT_EQ(word, 0xFFFFFF2Fu);
  // Clearing bit 31 of 0xFFFFFF2F leaves the low bits as set_bits wrote them, giving 0x7FFFFF2F.
  v2::set_bit(&word, 31, false);
  EXPECT_EQ(word, 0x7FFFFF2Fu);
  // A 10-bit field holds at most 1023, so 1024 is refused, and the next check confirms the earlier
  // bits survive.
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::set_bits(&word, 0, 10, 1024); }),
            "Attempted to write value 1024 into a 10-bit field, which will cause an overflow.");
  EXPECT_EQ(word, 0x7FFFFF2Fu);  // untouched by the refused write
}

}  // namespace
