/*
 * Builds the two-word header of a DMA configuration block. A caller asks
 * config_block_size_needs_xl whether a word count needs the XL form; format_config_header checks
 * that the size, channel and target fit their fields, then packs the component's identity, the XL
 * flag, the target, the size and the offset into dst[0] and dst[1].
 */
#include <velmo/dma_header.h>

#include <stdexcept>
#include <string>

#include <velmo/hw.h>

namespace velmo::dma {

bool config_block_size_needs_xl(uint32_t words) { return words > NORMAL_MAX_WORDS; }

void format_config_header(uint32_t* dst, hw::Ident const& ident, Target target, uint32_t words,
                          uint16_t offset, bool xl) {
  uint32_t size = words;
  if (xl) {
    if (words % XL_UNIT_WORDS != 0 || words / XL_UNIT_WORDS > XL_MAX_UNITS) {
      throw std::invalid_argument("DMA header: an XL block of " + std::to_string(words) +
                                  " words is not a multiple of 16 up to 65520");
    }
    // In the XL form the size field counts units of XL_UNIT_WORDS, not words, so the word count
    // must divide evenly.
    size = words / XL_UNIT_WORDS;
  } else if (words > NORMAL_MAX_WORDS) {
    throw std::invalid_argument("DMA header: a block of " + std::to_string(words) +
                                " words needs the XL form");
  }
  // Fields too wide for their bits would address another component or target.
  if (ident.channel > 0x7F) {
    throw std::invalid_argument("DMA header: channel " + std::to_string(ident.channel) +
                                " does not fit 7 bits");
  }
  if (static_cast<uint32_t>(target) > 0xF) {
    throw std::invalid_argument("DMA header: target " +
                                std::to_string(static_cast<uint32_t>(target)) +
                                " does not fit 4 bits");
  }
  // Column from bit 0, row from 8, id from 16, channel from 24, XL flag in bit 31.
  dst[0] = uint32_t(ident.col) | uint32_t(ident.row) << 8 | uint32_t(ident.id) << 16 |
           uint32_t(ident.channel) << 24 | uint32_t(xl) << 31;
  dst[1] = static_cast<uint32_t>(target) | size << 4 | uint32_t(offset) << 16;
}

}  // namespace velmo::dma
