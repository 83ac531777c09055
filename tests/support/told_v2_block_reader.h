#pragma once
// Reading a block of a second-generation program bit by bit, as the formats number its
// bits: bit b is bit b mod 32 of word b / 32. The reader keeps which bits it read, so
// that the bits left over can be checked to be 0.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>

namespace velmo::testing::v2 {

// Values read from a block in the order a reader states, and the words of the block
// holding a set bit that no value of the layout takes (a value written where the chip
// reads none, or a bit it reads as padding).
template <typename Value>
struct ReadBlock {
  std::vector<Value> values;
  std::vector<size_t> stray_words;
};

class BlockReader {
 public:
  explicit BlockReader(std::vector<uint32_t> const& words) : words_(words), read_(words.size(), 0u) {}

  // `width` (1 to 32) bits from bit `bit` on; bits past the block read 0.
  uint32_t bits(uint64_t bit, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t done = 0; done < width;) {
      const uint64_t word = (bit + done) / 32;
      const uint32_t at = static_cast<uint32_t>((bit + done) % 32);
      const uint32_t take = std::min(width - done, 32 - at);
      const uint32_t mask = take == 32 ? ~0u : ((1u << take) - 1) << at;
      if (word < words_.size()) {
        value |= ((words_[word] & mask) >> at) << done;
        read_[word] |= mask;
      }
      done += take;
    }
    return value;
  }
  // Bit `bit` of a run of halves from `first_half` that use `used` bits each (a stream
  // over the four-word form).
  uint32_t stream_bits(uint64_t first_half, uint32_t used, uint64_t position, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t b = 0; b < width; ++b) {
      const uint64_t p = position + b;
      value |= bits(64 * (first_half + p / used) + p % used, 1) << b;
    }
    return value;
  }
  int32_t byte(uint64_t index) { return static_cast<int8_t>(bits(8 * index, 8)); }

  template <typename Value>
  ReadBlock<Value> result(std::vector<Value> values) const {
    ReadBlock<Value> out{std::move(values), {}};
    for (size_t i = 0; i < words_.size(); ++i) {
      if ((words_[i] & ~read_[i]) != 0) out.stray_words.push_back(i);
    }
    return out;
  }

 private:
  std::vector<uint32_t> const& words_;
  std::vector<uint32_t> read_;
};

// Whether a block of `size` words carries an image of `expected` words: as it is, or
// padded to the units of the long header form.
inline bool holds_words(size_t size, uint64_t expected) {
  if (size == expected) return true;
  return expected <= UINT32_MAX && dma::config_block_size_needs_xl(static_cast<uint32_t>(expected)) &&
         size == (expected + dma::XL_UNIT_WORDS - 1) / dma::XL_UNIT_WORDS * dma::XL_UNIT_WORDS;
}

}  // namespace velmo::testing::v2
