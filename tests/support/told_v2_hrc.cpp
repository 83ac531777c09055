#include "support/told_v2_hrc.h"

#include <algorithm>

#include <velmo/dma_header.h>

#include "support/told_v2.h"
#include "v2/program/bounded_fields.h"

namespace velmo::testing::v2 {

namespace {

// The HRC's five register words, recorded at byte offset 8 of the configuration block.
constexpr uint16_t kHrcBlockOffset = 8;
constexpr uint32_t kHrcWords = 5;
constexpr RegDetail kHrcKernelCode{4, 3};
constexpr RegDetail kHrcOutputWidth{8, 2};
constexpr uint32_t kHrcReluBit = 10, kHrcLutBit = 11, kHrcOneChannelBit = 12, kHrcValidBit = 13;
constexpr uint32_t kHrcValidRowBit = 20, kHrcValidColumnBit = 21;
constexpr RegDetail kHrcFiltersField = regs::field_of(Field::HrcFiltersMinusOne);

}  // namespace

Computation chip_input_convolution(Blocks const& blocks, std::vector<std::string>* problems) {
  Computation chip;
  auto it = std::find_if(blocks.begin(), blocks.end(), [](Block const& b) {
    return b.target == dma::Target::ConfigRegisters && b.offset == kHrcBlockOffset && b.payload.size() == kHrcWords;
  });
  if (it == blocks.end()) {
    problems->push_back("HRC registers: chip none");
    return chip;
  }
  auto const& w = it->payload;
  static const uint32_t kKernels[] = {3, 4, 5, 7, 16};
  const uint32_t code = field(w[0], kHrcKernelCode);
  chip.set("kernel", code < 5 ? std::to_string(kKernels[code]) : "code " + std::to_string(code));
  chip.set("output bits", field(w[0], kHrcOutputWidth) == 3 ? "8" : field(w[0], kHrcOutputWidth) == 2 ? "4" : "other");
  chip.set("activation", bit(w[0], kHrcReluBit) ? "ReLU" : bit(w[0], kHrcLutBit) ? "lookup table" : "none");
  chip.set("input channels", bit(w[0], kHrcOneChannelBit) ? 1 : 3);
  // Valid padding is told three times.
  const int valid_bits = int(bit(w[0], kHrcValidBit)) + int(bit(w[0], kHrcValidRowBit)) + int(bit(w[0], kHrcValidColumnBit));
  chip.set("padding", valid_bits == 3 ? "Valid" : valid_bits == 0 ? "Same" : std::to_string(valid_bits) + " of 3 Valid bits");
  const uint32_t stride_x = field(w[1], regs::HRC_STRIDE_HOR), stride_y = field(w[1], regs::HRC_STRIDE_VER);
  chip.set("stride", stride_x == stride_y ? std::to_string(stride_x) : pair_text(stride_x, stride_y));
  const bool pooled = field(w[0], regs::HRC_POOL_HOR_EN) && field(w[0], regs::HRC_POOL_VER_EN);
  const uint32_t size = field(w[0], Field::HrcPoolSizeLow), pool_stride = field(w[1], regs::HRC_POOL_STRIDE_HOR);
  if (!pooled) {
    chip.set("pooling", "none");
  } else if (size != field(w[0], Field::HrcPoolSizeHigh) || pool_stride != field(w[1], regs::HRC_POOL_STRIDE_VER)) {
    chip.set("pooling", "max with unequal axes");
  } else {
    chip.set("pooling", pooling_text("max", size, pool_stride));
  }
  chip.set("padding (lead y, trail y, lead x, trail x)",
           std::to_string(field(w[3], Field::HrcPadLeadY)) + ", " + std::to_string(field(w[3], Field::HrcPadTrailY)) +
               ", " + std::to_string(field(w[3], Field::HrcPadLeadX)) + ", " +
               std::to_string(field(w[3], Field::HrcPadTrailX)));
  chip.set("padding values", std::to_string(field(w[2], regs::HRC_PAD_DATA_R)) + ", " +
                                 std::to_string(field(w[2], regs::HRC_PAD_DATA_G)) + ", " +
                                 std::to_string(field(w[2], regs::HRC_PAD_DATA_B)));
  chip.set("output channels", field(w[4], kHrcFiltersField) + 1);
  return chip;
}

Told told_by_hrc_block(std::vector<uint32_t> const& words) {
  Block block;
  block.target = dma::Target::ConfigRegisters;
  block.offset = kHrcBlockOffset;
  block.payload = words;
  std::vector<std::string> problems;
  return chip_input_convolution({block}, &problems).entries();
}

}  // namespace velmo::testing::v2
