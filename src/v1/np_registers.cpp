/*
 * Defines where each named NP register field sits and builds the reset-state register image that
 * every NP formatter starts from. Some fields take their position and width from field_of, so they
 * match that table rather than repeating its numbers.
 */
#include "v1/np_registers.h"

#include "v1/bounded_fields.h"

namespace velmo::v1 {

// Each literal is {lowest bit, width}, so {20, 2} covers bits 21-20 and REG11_CH_SIZE {12, 18}
// covers bits 29-12.
const RegDetail REG2_NP2NP_CFG{20, 2};
const RegDetail REG2_CNP4FNP_NUM{24, 2};
const RegDetail REG4_OB_BWIDTH = field_of(Field::NpActBitsHalved);
const RegDetail REG4_OB_QUANTIZE{15, 1};
const RegDetail REG4_NP_LAYER{24, 8};
const RegDetail REG5_PKSRAM_SIZE{0, 18};
const RegDetail REG8_II_SIZE = field_of(Field::NpPartHeight);
const RegDetail REG8_II_OFFSET{12, 4};
const RegDetail REG8_JJ_SIZE = field_of(Field::NpPartWidth);
const RegDetail REG8_JJ_OFFSET{28, 4};
const RegDetail REG9_I_ORIG_CUT{0, 12};
const RegDetail REG9_I_CONV_STRD_OFFSET{12, 1};
const RegDetail REG9_J_ORIG_CUT{16, 12};
const RegDetail REG9_J_CONV_STRD_OFFSET{28, 1};
const RegDetail REG10_I_SIZE_CUT = field_of(Field::NpCutHeight);
const RegDetail REG10_J_SIZE_CUT = field_of(Field::NpCutWidth);
const RegDetail REG11_ICONT_SIZE = field_of(Field::NpRowContainer);
const RegDetail REG11_CH_SIZE{12, 18};
const RegDetail FNP1_FPKT_WSIZE{0, 18};
const RegDetail FNP2_FN_TOTAL{0, 17};
const RegDetail FNP4_W_SIZE_LAST{0, 16};
const RegDetail FNP4_W_BLK_COUNT{20, 4};
const RegDetail CNP1_CONV_STRD{8, 1};
const RegDetail CNP1_KERNEL_TYPE{28, 3};
const RegDetail CNP4_OB_I_ORIG{0, 12};
const RegDetail CNP4_OB_J_ORIG{16, 12};
const RegDetail CNP5_OB_II_SIZE = field_of(Field::NpOutputHeight);
const RegDetail HRC_CONV_TYPE{13, 1};
const RegDetail HRC_STRIDE_HOR{0, 3};
const RegDetail HRC_STRIDE_VER{4, 3};
const RegDetail HRC_SRAM_SELECT_R{0, 1};
const RegDetail HRC_SRAM_SELECT_G{1, 1};
const RegDetail HRC_SRAM_SELECT_B{2, 1};
const RegDetail HRC_SRAM_SELECT_TH_STP{31, 1};

// Returns NP_REGISTER_WORDS words, all zero except four preset words. Formatters write their
// fields into this base, so any bit they leave alone keeps its value from here.
std::vector<uint32_t> default_np_regs() {
  std::vector<uint32_t> regs(NP_REGISTER_WORDS, 0u);
  regs[6] = 0x04040000u;
  regs[12] = 0x52000000u;  // bits 24-31: FNP weight block size in 256-word units (82)
  regs[13] = 0x00000010u;
  regs[37] = 0xFF000000u;
  return regs;
}

}  // namespace velmo::v1
