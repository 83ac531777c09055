#pragma once
// Second-generation NP registers: the named fields and the 64-word register image that
// every v2 NP is configured with (recorded as its NpRegisters track at offset 0).
//
// A field does not name its word; the comment above each group gives the word its
// writers put it in. I is the row (height) direction, J the column (width) direction;
// II/JJ are an NP's own share, *_CUT the share with its kernel overlap, OB_ the output
// block. The PR1_ fields form the second bank (words 32-44): the input geometry of the
// layer of the next pass that runs on the same NP. The HRC_ fields live in the HRC's
// own register block and SRAM-select word, not in an NP image.

#include <cstdint>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/register_field.h>

namespace velmo::v2 {

inline constexpr uint32_t NP_REGISTER_WORDS = 64;

// Word 1: {22} PKSRAM_1B_MODE  {25-24} CNP4FNP_NUM
extern VELMO_EXPORT const RegDetail REG2_PKSRAM_1B_MODE;
extern VELMO_EXPORT const RegDetail REG2_CNP4FNP_NUM;
// Word 3: {1-0} IB_BWIDTH  {5-4} FW_BWIDTH  {10} IB_CH_GRP_EN  {13-12} OB_BWIDTH
//         {14} EN_SHORT_POT  {15} EN_ACT  {23-16} NP_NUM  ({31-24} pass index)
extern VELMO_EXPORT const RegDetail REG4_IB_BWIDTH;
extern VELMO_EXPORT const RegDetail REG4_FW_BWIDTH;
extern VELMO_EXPORT const RegDetail REG4_IB_CH_GRP_EN;
extern VELMO_EXPORT const RegDetail REG4_OB_BWIDTH;
extern VELMO_EXPORT const RegDetail REG4_EN_SHORT_POT;
extern VELMO_EXPORT const RegDetail REG4_EN_ACT;
extern VELMO_EXPORT const RegDetail REG4_NP_NUM;
// Word 8: {10-0} II_SIZE  {14-12} II_OFFSET  {26-16} JJ_SIZE  {30-28} JJ_OFFSET
extern VELMO_EXPORT const RegDetail REG8_II_SIZE;
extern VELMO_EXPORT const RegDetail REG8_II_OFFSET;
extern VELMO_EXPORT const RegDetail REG8_JJ_SIZE;
extern VELMO_EXPORT const RegDetail REG8_JJ_OFFSET;
// Word 9: {11-0} I_ORIG_CUT  {12} I_CONV_STRD_OFFSET  {27-16} J_ORIG_CUT  {28} J_CONV_STRD_OFFSET
extern VELMO_EXPORT const RegDetail REG9_I_ORIG_CUT;
extern VELMO_EXPORT const RegDetail REG9_I_CONV_STRD_OFFSET;
extern VELMO_EXPORT const RegDetail REG9_J_ORIG_CUT;
extern VELMO_EXPORT const RegDetail REG9_J_CONV_STRD_OFFSET;
// Word 10: {10-0} I_SIZE_CUT  {26-16} J_SIZE_CUT
extern VELMO_EXPORT const RegDetail REG10_I_SIZE_CUT;
extern VELMO_EXPORT const RegDetail REG10_J_SIZE_CUT;
// Word 11: {7-0} ICONT_SIZE  {29-12} channel content size (100-bit weight words of one
// input channel, or the bytes of an FNP input row)
extern VELMO_EXPORT const RegDetail REG11_ICONT_SIZE;
inline constexpr RegDetail kChannelContentField{12, 18};
// Word 20: {8} CONV_STRD  {9} CONV_TRANS  {30-28} KERNEL_TYPE
extern VELMO_EXPORT const RegDetail CNP1_CONV_STRD;
extern VELMO_EXPORT const RegDetail CNP1_CONV_TRANS;
extern VELMO_EXPORT const RegDetail CNP1_KERNEL_TYPE;
// Word 22: {11-0} CH_ORIG_CUT  {25-16} CH_SIZE_CUT (channel-group mode)
extern VELMO_EXPORT const RegDetail CNP3_CH_ORIG_CUT;
extern VELMO_EXPORT const RegDetail CNP3_CH_SIZE_CUT;
// Word 24: {11-0} OB_I_ORIG  {27-16} OB_J_ORIG
extern VELMO_EXPORT const RegDetail CNP4_OB_I_ORIG;
extern VELMO_EXPORT const RegDetail CNP4_OB_J_ORIG;
// Word 28: {13-0} CPK_ICONT_SIZE  {31-16} CPK_CHCONT_SIZE
extern VELMO_EXPORT const RegDetail CNP8_CPK_ICONT_SIZE;
extern VELMO_EXPORT const RegDetail CNP8_CPK_CHCONT_SIZE;
// Word 32: {1} FNP_MODE  {10} IB_CH_GRP_EN  {11} SP_MAXPOOLING
extern VELMO_EXPORT const RegDetail PR1_FNP_MODE;
extern VELMO_EXPORT const RegDetail PR1_IB_CH_GRP_EN;
extern VELMO_EXPORT const RegDetail PR1_SP_MAXPOOLING;
// Word 33: {11-0} I_ORIG_CUT  {27-16} J_ORIG_CUT
extern VELMO_EXPORT const RegDetail PR1_I_ORIG_CUT;
extern VELMO_EXPORT const RegDetail PR1_J_ORIG_CUT;
// Word 34: {10-0} I_SIZE_CUT  {26-16} J_SIZE_CUT
extern VELMO_EXPORT const RegDetail PR1_I_SIZE_CUT;
extern VELMO_EXPORT const RegDetail PR1_J_SIZE_CUT;
// Word 35: {17-0} CH_SIZE  {15} SEPARABLE
extern VELMO_EXPORT const RegDetail PR1_CH_SIZE;
extern VELMO_EXPORT const RegDetail PR1_SEPARABLE;
// Word 40: {15-0} PKSRAM_SIZE
extern VELMO_EXPORT const RegDetail PR1_PKSRAM_SIZE;
// Word 42: {11-0} CH_ORIG_CUT  {25-16} CH_SIZE_CUT
extern VELMO_EXPORT const RegDetail PR1_CH_ORIG_CUT;
extern VELMO_EXPORT const RegDetail PR1_CH_SIZE_CUT;
// Word 45: {7-0} SPK_DST_ROW  {15-8} SPK_DST_COL (point-to-point output)
extern VELMO_EXPORT const RegDetail MM2_SPK_DST_ROW;
extern VELMO_EXPORT const RegDetail MM2_SPK_DST_COL;
// Word 56: {24-16} TNP_BUFFER_SIZE
extern VELMO_EXPORT const RegDetail SP1_TNP_BUFFER_SIZE;
// HRC word 0: {16} POOL_HOR_EN  {17} POOL_VER_EN
extern VELMO_EXPORT const RegDetail HRC_POOL_HOR_EN;
extern VELMO_EXPORT const RegDetail HRC_POOL_VER_EN;
// HRC word 1: {4-0} STRIDE_HOR  {12-8} STRIDE_VER  {19-16} POOL_STRIDE_HOR  {27-24} POOL_STRIDE_VER
extern VELMO_EXPORT const RegDetail HRC_STRIDE_HOR;
extern VELMO_EXPORT const RegDetail HRC_STRIDE_VER;
extern VELMO_EXPORT const RegDetail HRC_POOL_STRIDE_HOR;
extern VELMO_EXPORT const RegDetail HRC_POOL_STRIDE_VER;
// HRC word 2: {7-0} PAD_DATA_R  {15-8} PAD_DATA_G  {23-16} PAD_DATA_B
extern VELMO_EXPORT const RegDetail HRC_PAD_DATA_R;
extern VELMO_EXPORT const RegDetail HRC_PAD_DATA_G;
extern VELMO_EXPORT const RegDetail HRC_PAD_DATA_B;
// HRC SRAM-select word: {0} R  {1} G  {2} B  {29} LUT  {31} ACT
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_R;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_G;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_B;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_LUT;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_ACT;

// The image an NP starts from: zero except
//   word 2 = 8, word 5 = 0x00130100, word 6 = 0x08040000, word 12 = 0x52000000,
//   word 13 = 0x10, word 37 = 0xFF000000, word 57 = 64,
//   word 3 = pass_index << 24 (0xFE000000 when only registers are recorded),
//   word 56 = merge << 3 | (0x01800100 for a slot id above 1, else 0x00800000).
// Only `component.ident.id` is read. A pass index above 255 (without registers_only)
// fails with the field-overflow text for an 8-bit field.
VELMO_EXPORT std::vector<uint32_t> default_np_regs(hw::Component const& component, uint32_t pass_index,
                                                   bool registers_only, bool merge);

// --- writing fields that have no constant ----------------------------------------------

// Bits shift .. shift + width - 1 of *word, with the set_field check and text.
inline void set_bits(uint32_t* word, uint32_t shift, uint32_t width, uint32_t value) {
  set_field(word, RegDetail{shift, width}, value);
}
inline void set_bit(uint32_t* word, uint32_t bit, bool value) { set_bits(word, bit, 1, value ? 1u : 0u); }

// A 64-bit intermediate for a 32-bit field check: a value past 32 bits is reported as
// 4294967295 instead of wrapping round into one that looks small enough to fit.
inline uint32_t narrow_for_field(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// The one-hot slot mask (1 << id) of the 4-bit slot fields; a slot of 4 or more fails
// with the overflow text naming the mask (4294967295 once the mask leaves the word).
inline uint32_t slot_mask(uint8_t id) {
  const uint32_t mask = id < 32 ? uint32_t{1} << id : UINT32_MAX;
  check_field_value(mask, 4);
  return mask;
}

// `value` as a `bits`-bit two's complement field; outside the range it fails with
// "%d cannot fit in a %d bits signed integer".
inline uint32_t signed_field_value(int32_t value, uint32_t bits) {
  const int64_t low = -(int64_t{1} << (bits - 1));
  const int64_t high = (int64_t{1} << (bits - 1)) - 1;
  if (value < low || value > high) panic("%d cannot fit in a %d bits signed integer", value, int(bits));
  return static_cast<uint32_t>(value) & field_mask(bits);
}

}  // namespace velmo::v2
