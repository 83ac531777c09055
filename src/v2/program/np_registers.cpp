/*
 * Defines where each named second-generation NP register field sits and builds the default 64-word
 * image that every NP's register writers start from. default_np_regs fills fixed constants, puts
 * the pass index in the top byte of word 3 after an 8-bit check, and derives word 56 from the
 * merge flag and the slot id. The other writers then overwrite single fields of that image through
 * these constants.
 */
#include "v2/program/np_registers.h"

#include "v2/program/bounded_fields.h"

namespace velmo::v2 {

// Each RegDetail is {lowest bit, width}, so {24, 2} here covers bits 24-25 of its word.
const RegDetail REG2_PKSRAM_1B_MODE{22, 1};
const RegDetail REG2_CNP4FNP_NUM{24, 2};

const RegDetail REG4_IB_BWIDTH{0, 2};
const RegDetail REG4_FW_BWIDTH{4, 2};
const RegDetail REG4_IB_CH_GRP_EN{10, 1};
const RegDetail REG4_OB_BWIDTH{12, 2};
const RegDetail REG4_EN_SHORT_POT{14, 1};
const RegDetail REG4_EN_ACT{15, 1};
const RegDetail REG4_NP_NUM{16, 8};

// The size, stride and container fields take their position and width from field_of, so they stay
// in step with the Field they name instead of repeating numbers here.
const RegDetail REG8_II_SIZE = field_of(Field::NpPartHeight);
const RegDetail REG8_II_OFFSET{12, 3};
const RegDetail REG8_JJ_SIZE = field_of(Field::NpPartWidth);
const RegDetail REG8_JJ_OFFSET{28, 3};

const RegDetail REG9_I_ORIG_CUT{0, 12};
const RegDetail REG9_I_CONV_STRD_OFFSET{12, 1};
const RegDetail REG9_J_ORIG_CUT{16, 12};
const RegDetail REG9_J_CONV_STRD_OFFSET{28, 1};

const RegDetail REG10_I_SIZE_CUT = field_of(Field::NpCutHeight);
const RegDetail REG10_J_SIZE_CUT = field_of(Field::NpCutWidth);

const RegDetail REG11_ICONT_SIZE = field_of(Field::NpRowContainer);

const RegDetail CNP1_CONV_STRD = field_of(Field::CnpKernelStride);
const RegDetail CNP1_CONV_TRANS{9, 1};
const RegDetail CNP1_KERNEL_TYPE{28, 3};

const RegDetail CNP3_CH_ORIG_CUT{0, 12};
const RegDetail CNP3_CH_SIZE_CUT{16, 10};

const RegDetail CNP4_OB_I_ORIG{0, 12};
const RegDetail CNP4_OB_J_ORIG{16, 12};

const RegDetail CNP8_CPK_ICONT_SIZE{0, 14};
const RegDetail CNP8_CPK_CHCONT_SIZE{16, 16};

const RegDetail PR1_FNP_MODE{1, 1};
const RegDetail PR1_IB_CH_GRP_EN{10, 1};
const RegDetail PR1_SP_MAXPOOLING{11, 1};
const RegDetail PR1_I_ORIG_CUT{0, 12};
const RegDetail PR1_J_ORIG_CUT{16, 12};
const RegDetail PR1_I_SIZE_CUT{0, 11};
const RegDetail PR1_J_SIZE_CUT{16, 11};
const RegDetail PR1_CH_SIZE{0, 18};
const RegDetail PR1_SEPARABLE{15, 1};
const RegDetail PR1_PKSRAM_SIZE{0, 16};
const RegDetail PR1_CH_ORIG_CUT{0, 12};
const RegDetail PR1_CH_SIZE_CUT{16, 10};

const RegDetail MM2_SPK_DST_ROW{0, 8};
const RegDetail MM2_SPK_DST_COL{8, 8};

const RegDetail SP1_TNP_BUFFER_SIZE{16, 9};

const RegDetail HRC_POOL_HOR_EN{16, 1};
const RegDetail HRC_POOL_VER_EN{17, 1};
const RegDetail HRC_STRIDE_HOR = field_of(Field::HrcKernelStrideHor);
const RegDetail HRC_STRIDE_VER = field_of(Field::HrcKernelStrideVer);
const RegDetail HRC_POOL_STRIDE_HOR = field_of(Field::HrcPoolStrideHor);
const RegDetail HRC_POOL_STRIDE_VER = field_of(Field::HrcPoolStrideVer);
const RegDetail HRC_PAD_DATA_R{0, 8};
const RegDetail HRC_PAD_DATA_G{8, 8};
const RegDetail HRC_PAD_DATA_B{16, 8};
const RegDetail HRC_SRAM_SELECT_R{0, 1};
const RegDetail HRC_SRAM_SELECT_G{1, 1};
const RegDetail HRC_SRAM_SELECT_B{2, 1};
const RegDetail HRC_SRAM_SELECT_LUT{29, 1};
const RegDetail HRC_SRAM_SELECT_ACT{31, 1};

std::vector<uint32_t> default_np_regs(hw::Component const& component, uint32_t pass_index, bool registers_only,
                                      bool merge) {
  // A register-only recording marks the image with the reserved pass number 0xFE.
  uint32_t word3 = 0xFE000000u;
  // A register-only image skips the check, so any pass_index is accepted and ignored.
  if (!registers_only) {
    check_field_value(pass_index, 8);
    // The pass index fills bits 24-31; pass 3 gives 0x03000000, and 256 or more has already failed
    // the check above.
    word3 = pass_index << 24;
  }
  // Every word not assigned below stays 0 until a writer sets it.
  std::vector<uint32_t> regs(NP_REGISTER_WORDS, 0u);
  regs[2] = 8;
  regs[3] = word3;
  regs[5] = 0x00130100u;
  regs[6] = 0x08040000u;
  regs[12] = 0x52000000u;
  regs[13] = 0x10u;
  regs[37] = 0xFF000000u;
  // merge sets bit 3 over a base chosen by slot id: id 0 or 1 gives 0x00800000, while id 2 with
  // merge gives 0x01800100 | 8 = 0x01800108.
  regs[56] = (uint32_t{merge} << 3) | (component.ident.id > 1 ? 0x01800100u : 0x00800000u);
  regs[57] = 64;
  return regs;
}

}  // namespace velmo::v2
