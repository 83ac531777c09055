/*
 * Tests for register field writes. set_field replaces the width bits starting at shift in a 32-bit
 * word. It refuses, and leaves the word untouched, when the value needs more bits than the field
 * has. check_field_value applies the same limit and throws the same message. Further cases pin the
 * shift and width of the v1 field constants, the contents of the default 50-word image, the copy
 * it returns, and the prefixes of the CNP and fully connected error texts.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <velmo/register_field.h>

#include "v1/errors.h"
#include "v1/np_registers.h"

namespace {

using velmo::RegDetail;
using velmo::set_field;

// Rebuilds the exact overflow message, with value and width both printed in decimal.
std::string overflow_text(uint32_t value, uint32_t width) {
  return "Attempted to write value " + std::to_string(value) + " into a " + std::to_string(width) +
         "-bit field, which will cause an overflow.";
}

// A single write: the word before it, the target field as shift and width, the value written, and
// the whole word expected afterwards.
struct SetFieldCase {
  uint32_t before;
  RegDetail field;
  uint32_t value;
  uint32_t after;
};

TEST(SetField, WritesOnlyItsField) {
  const SetFieldCase cases[] = {
      // 255 fills an 8-bit field at 24: 0xFF << 24.
      {0x00000000u, {24, 8}, 255, 0xFF000000u},
      // Bits outside the field survive: 0x12345678 with bits 8-15 replaced by 0xAB.
      {0x12345678u, {8, 8}, 0xAB, 0x1234AB78u},
      // Writing 0 clears the field only: bits 4-7 of 0xFFFFFFFF.
      {0xFFFFFFFFu, {4, 4}, 0, 0xFFFFFF0Fu},
      // A new value replaces whatever the field held: 0b11 -> 0b01 in bits 20-21.
      {0x00300000u, {20, 2}, 1, 0x00100000u},
      // Width 32 takes any value.
      {0x0u, {0, 32}, 0xFFFFFFFFu, 0xFFFFFFFFu},
      // The top bit alone.
      {0x0u, {31, 1}, 1, 0x80000000u},
  };
  for (auto const& c : cases) {
    uint32_t word = c.before;
    set_field(&word, c.field, c.value);
    // The failure output names the field, because several cases share the same before and after
    // words.
    EXPECT_EQ(word, c.after) << "shift " << c.field.shift << " width " << c.field.width;
  }
}

TEST(SetField, RefusesAValueWiderThanTheField) {
  struct Case {
    RegDetail field;
    uint32_t value;
  };
  // The first three values are each the smallest one that overflows its field: 2^8, 2^1 and 2^18.
  // The last is far past 4 bits.
  const Case cases[] = {{{24, 8}, 256}, {{0, 1}, 2}, {{0, 18}, 0x40000}, {{12, 4}, 0xFFFFFFFFu}};
  for (auto const& c : cases) {
    uint32_t word = 0x5A5A5A5Au;
    try {
      set_field(&word, c.field, c.value);
      ADD_FAILURE() << "no overflow for " << c.value;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), overflow_text(c.value, c.field.width));
    }
    // The check runs after the catch, so a throwing write must not have changed any bit, not even
    // partly.
    EXPECT_EQ(word, 0x5A5A5A5Au) << "the word must stay unchanged";
  }
}

TEST(SetField, CheckFieldValueUsesTheSameRule) {
  // 2047 = 2^11 - 1 is the largest value an 11-bit field accepts, and 2048 is the first one
  // refused.
  EXPECT_NO_THROW(velmo::check_field_value(2047, 11));
  try {
    velmo::check_field_value(2048, 11);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), overflow_text(2048, 11));
  }
}

TEST(V1Registers, FieldConstants) {
  struct Case {
    // The field is held by reference, so each case reads the library's own constant.
    RegDetail const& field;
    uint32_t shift;
    uint32_t width;
  };
  using namespace velmo::v1;
  const Case cases[] = {
      {REG2_NP2NP_CFG, 20, 2},          {REG2_CNP4FNP_NUM, 24, 2},    {REG4_OB_BWIDTH, 12, 2},
      {REG4_OB_QUANTIZE, 15, 1},        {REG4_NP_LAYER, 24, 8},       {REG5_PKSRAM_SIZE, 0, 18},
      {REG8_II_SIZE, 0, 11},            {REG8_II_OFFSET, 12, 4},      {REG8_JJ_SIZE, 16, 11},
      {REG8_JJ_OFFSET, 28, 4},          {REG9_I_ORIG_CUT, 0, 12},     {REG9_I_CONV_STRD_OFFSET, 12, 1},
      {REG9_J_ORIG_CUT, 16, 12},        {REG9_J_CONV_STRD_OFFSET, 28, 1}, {REG10_I_SIZE_CUT, 0, 11},
      {REG10_J_SIZE_CUT, 16, 11},       {REG11_ICONT_SIZE, 0, 8},     {REG11_CH_SIZE, 12, 18},
      {FNP1_FPKT_WSIZE, 0, 18},         {FNP2_FN_TOTAL, 0, 17},       {FNP4_W_SIZE_LAST, 0, 16},
      {FNP4_W_BLK_COUNT, 20, 4},        {CNP1_CONV_STRD, 8, 1},       {CNP1_KERNEL_TYPE, 28, 3},
      {CNP4_OB_I_ORIG, 0, 12},          {CNP4_OB_J_ORIG, 16, 12},     {CNP5_OB_II_SIZE, 0, 10},
      {HRC_CONV_TYPE, 13, 1},           {HRC_STRIDE_HOR, 0, 3},       {HRC_STRIDE_VER, 4, 3},
      {HRC_SRAM_SELECT_R, 0, 1},        {HRC_SRAM_SELECT_G, 1, 1},    {HRC_SRAM_SELECT_B, 2, 1},
      {HRC_SRAM_SELECT_TH_STP, 31, 1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.field.shift, c.shift);
    EXPECT_EQ(c.field.width, c.width);
  }
}

TEST(V1Registers, DefaultImage) {
  const auto regs = velmo::v1::default_np_regs();
  ASSERT_EQ(regs.size(), 50u);
  // Every word other than 6, 12, 13 and 37 must be zero.
  for (size_t i = 0; i < regs.size(); ++i) {
    uint32_t expected = 0;
    if (i == 6) expected = 0x04040000u;
    if (i == 12) expected = 0x52000000u;
    if (i == 13) expected = 0x00000010u;
    if (i == 37) expected = 0xFF000000u;
    EXPECT_EQ(regs[i], expected) << "word " << i;
  }
}

// Changing a returned image must not change later ones, so each call hands back its own copy.
TEST(V1Registers, EachImageIsFresh) {
  auto first = velmo::v1::default_np_regs();
  first[6] = 0;
  EXPECT_EQ(velmo::v1::default_np_regs()[6], 0x04040000u);
}

TEST(V1Errors, TextsCarryTheirPrefix) {
  const velmo::v1::CnpError cnp("m");
  const velmo::v1::FnpError fnp("act_step");
  // An empty message still keeps the full prefix, including the colon and trailing space.
  const velmo::v1::CnpError empty("");
  EXPECT_EQ(std::string(cnp.what()), "Backend hardware(CNP): m");
  EXPECT_EQ(std::string(fnp.what()), "Backend hardware(FullyConnected): act_step");
  EXPECT_EQ(std::string(empty.what()), "Backend hardware(CNP): ");
  // Both are caught as runtime errors.
  EXPECT_THROW(throw velmo::v1::FnpError("x"), std::runtime_error);
}

}  // namespace
