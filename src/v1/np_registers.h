#pragma once
// First-generation NP registers: the named fields and the 50-word register image.
//
// The number in a field's name is the register's name in the hardware documentation,
// not its word index (the REG4_ fields live in word 3). The comment after each field
// gives the word its writers put it in. I is the row (height) direction, J the column
// (width) direction; II/JJ are an NP's own part, *_CUT the part with its kernel
// overlap, OB_ the output block.

#include <cstdint>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/register_field.h>

namespace velmo::v1 {

inline constexpr uint32_t NP_REGISTER_WORDS = 50;

// Word 1: {21-20} NP2NP_CFG  {25-24} CNP4FNP_NUM
extern VELMO_EXPORT const RegDetail REG2_NP2NP_CFG;
extern VELMO_EXPORT const RegDetail REG2_CNP4FNP_NUM;
// Word 3: {13-12} OB_BWIDTH  {15} OB_QUANTIZE  {31-24} NP_LAYER
extern VELMO_EXPORT const RegDetail REG4_OB_BWIDTH;
extern VELMO_EXPORT const RegDetail REG4_OB_QUANTIZE;
extern VELMO_EXPORT const RegDetail REG4_NP_LAYER;
// Word 4: {17-0} PKSRAM_SIZE
extern VELMO_EXPORT const RegDetail REG5_PKSRAM_SIZE;
// Word 8: {10-0} II_SIZE  {15-12} II_OFFSET  {26-16} JJ_SIZE  {31-28} JJ_OFFSET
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
// Word 11: {7-0} ICONT_SIZE  {29-12} CH_SIZE
extern VELMO_EXPORT const RegDetail REG11_ICONT_SIZE;
extern VELMO_EXPORT const RegDetail REG11_CH_SIZE;
// Word 14: {17-0} FPKT_WSIZE
extern VELMO_EXPORT const RegDetail FNP1_FPKT_WSIZE;
// Word 15: {16-0} FN_TOTAL
extern VELMO_EXPORT const RegDetail FNP2_FN_TOTAL;
// Word 17: {15-0} W_SIZE_LAST  {23-20} W_BLK_COUNT
extern VELMO_EXPORT const RegDetail FNP4_W_SIZE_LAST;
extern VELMO_EXPORT const RegDetail FNP4_W_BLK_COUNT;
// Word 20: {8} CONV_STRD  {30-28} KERNEL_TYPE
extern VELMO_EXPORT const RegDetail CNP1_CONV_STRD;
extern VELMO_EXPORT const RegDetail CNP1_KERNEL_TYPE;
// Word 24: {11-0} OB_I_ORIG  {27-16} OB_J_ORIG
extern VELMO_EXPORT const RegDetail CNP4_OB_I_ORIG;
extern VELMO_EXPORT const RegDetail CNP4_OB_J_ORIG;
// Word 25: {9-0} OB_II_SIZE
extern VELMO_EXPORT const RegDetail CNP5_OB_II_SIZE;
// HRC register block, word 0: {13} CONV_TYPE; word 1: {2-0} STRIDE_HOR  {6-4} STRIDE_VER
extern VELMO_EXPORT const RegDetail HRC_CONV_TYPE;
extern VELMO_EXPORT const RegDetail HRC_STRIDE_HOR;
extern VELMO_EXPORT const RegDetail HRC_STRIDE_VER;
// HRC SRAM select word: {0} R  {1} G  {2} B  {31} TH_STP
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_R;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_G;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_B;
extern VELMO_EXPORT const RegDetail HRC_SRAM_SELECT_TH_STP;

// A fresh image in its reset state: zero except words 6, 12, 13 and 37.
std::vector<uint32_t> default_np_regs();

}  // namespace velmo::v1
