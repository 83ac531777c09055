#pragma once
// Header of a DMA config block: two words in front of the payload that name the
// receiving component, what part of it is written, where, and how many words follow.
//
//   word 0: {7-0} col  {15-8} row  {23-16} id  {30-24} channel  {31} xl
//   word 1: {3-0} target  {15-4} size  {31-16} offset
//
// size is the payload word count in the normal form (at most 255) and the count in
// 16-word units in the XL form (at most 4095 units, 65520 words).

#include <cstdint>

namespace velmo::hw {
struct Ident;
}

namespace velmo::dma {

enum class Target : uint32_t {
  NpWeights = 0,
  NpWeights96 = 1,
  NpInputShift = 2,
  NpReserved3 = 3,  // not used
  NpThresholds = 4,
  NpVariables = 5,
  FnpRam = 6,
  NpRegisters = 7,
  ConfigRegisters = 8,
  HrcSram = 9,
  NpMergeShift = 10,
  SkipDmaRegisters = 11,
  NpLut = 12,
};

inline constexpr uint32_t NORMAL_MAX_WORDS = 255;
inline constexpr uint32_t XL_UNIT_WORDS = 16;
inline constexpr uint32_t XL_MAX_UNITS = 4095;

// Whether a block of `words` payload words needs the XL form: words > 255. It depends
// on the count alone.
bool config_block_size_needs_xl(uint32_t words);

// Writes the two header words into dst[0] and dst[1]. Throws std::invalid_argument for
// a size the chosen form cannot carry: more than 255 words in the normal form; in the
// XL form a count that is not a multiple of 16 or above 65520 words; a channel above
// 127 or a target above 15, which their fields cannot hold.
void format_config_header(uint32_t* dst, hw::Ident const& ident, Target target, uint32_t words,
                          uint16_t offset, bool xl);

}  // namespace velmo::dma
