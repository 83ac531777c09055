#pragma once
// Building blocks of second-generation weight images: placing bytes and bits in the
// 32-bit DMA words, and reading weight tensors as signed bytes with their bounds
// checked before the first read.
//
// A 100-bit weight word travels either as three DMA words (12 bytes, byte j in bits
// 8(j mod 4) .. 8(j mod 4)+7 of word j/4) or as four DMA words taken as two 64-bit
// halves (bit d of half h is bit d mod 32 of word 2h + d/32). Every write below is
// range-checked: a position outside the image is a formatting bug and must never land
// in a neighbouring block.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/host_hooks.h>
#include <velmo/tensor.h>

#include "v2/program/size_arithmetic.h"

namespace velmo::v2 {

inline constexpr const char* kUnexpectedFormatKernel = "cnp_weight_format: Unexpected kernel size";

// DMA words of a block of `words` payload words: the XL header form counts 16-word
// units, so such a block is padded up to a multiple of 16.
inline uint32_t dma_block_words(uint32_t words) {
  if (!dma::config_block_size_needs_xl(words)) return words;
  return saturate32(round_up(words, 16));
}

[[noreturn]] inline void image_overrun() {
  throw std::logic_error("weight image: a value was placed outside the image");
}

// Checks once that bytes first .. first+count-1 lie inside the image, so that a run of
// put_byte_unchecked over them needs no check per byte.
inline void require_bytes(std::vector<uint32_t> const& image, uint64_t first, uint64_t count) {
  if (count != 0 && (first + count - 1) / 4 >= image.size()) image_overrun();
}

// put_byte for a position that require_bytes has already checked.
inline void put_byte_unchecked(uint32_t* words, uint64_t index, uint8_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // In memory, byte j mod 4 of a little-endian word is its bits 8(j mod 4) .. +7.
  reinterpret_cast<unsigned char*>(words)[index] = value;
#else
  const uint32_t shift = 8 * static_cast<uint32_t>(index % 4);
  uint32_t& word = words[index / 4];
  word = (word & ~(0xFFu << shift)) | (uint32_t{value} << shift);
#endif
}

// Byte `index` of the image (three-word form and plain byte blocks).
inline void put_byte(std::vector<uint32_t>& image, uint64_t index, uint8_t value) {
  if (index / 4 >= image.size()) image_overrun();
  put_byte_unchecked(image.data(), index, value);
}

// Checks once that halves up to `last` lie inside the image, so that a run of
// or_half_unchecked over them needs no check per value.
inline void require_halves(std::vector<uint32_t> const& image, uint64_t last) {
  if (2 * last + 1 >= image.size()) image_overrun();
}

// ORs the 64 bits `bits` into half `half` (four-word form), already checked.
inline void or_half_unchecked(uint32_t* words, uint64_t half, uint64_t bits) {
  words[2 * half] |= static_cast<uint32_t>(bits);
  words[2 * half + 1] |= static_cast<uint32_t>(bits >> 32);
}

// ORs the low `width` bits of `value` in at bit `bit` of half `half` (four-word form);
// the bits must stay inside the half.
inline void put_half_bits(std::vector<uint32_t>& image, uint64_t half, uint32_t bit, uint32_t value,
                          uint32_t width) {
  if (bit + width > 64) image_overrun();
  require_halves(image, half);
  or_half_unchecked(image.data(), half, (uint64_t{value} & ((uint64_t{1} << width) - 1)) << bit);
}

// A four-dimensional weights tensor read as signed bytes through its strides.
// Construction checks the element type (the runtime library's "Wrong requested type"
// panic); require() checks that the ranges about to be read lie inside the tensor.
class Int8Weights {
 public:
  explicit Int8Weights(Dense const& weights) : data_(weights.data<int8_t>()), shape_(weights.dimensions()) {
    auto const& strides = weights.strides();
    for (size_t i = 0; i < strides.size() && i < strides_.size(); ++i) strides_[i] = strides[i];
  }

  uint32_t dim(size_t i) const { return shape_[i]; }

  // Coordinates 0 .. extent-1 of each dimension will be read (an extent of 0 reads
  // nothing); "Coordinates are out-of-range" otherwise, as the element access says.
  void require(std::array<uint64_t, 4> const& extents) const {
    bool reads = true;
    for (uint64_t e : extents) reads = reads && e > 0;
    if (!reads) return;
    if (shape_.ndims() != 4) panic("Coordinates are out-of-range");
    for (size_t i = 0; i < 4; ++i) {
      if (extents[i] > shape_[i]) panic("Coordinates are out-of-range");
    }
  }

  int8_t at(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) const {
    return data_[d0 * strides_[0] + d1 * strides_[1] + d2 * strides_[2] + d3 * strides_[3]];
  }

  // Element (0, d1, d2, d3); the next elements along dimension 0 follow step(0) apart.
  const int8_t* row(uint32_t d1, uint32_t d2, uint32_t d3) const {
    return data_ + d1 * strides_[1] + d2 * strides_[2] + d3 * strides_[3];
  }
  size_t step(size_t i) const { return strides_[i]; }

 private:
  const int8_t* data_;
  Shape shape_;
  std::array<size_t, 4> strides_{};
};

}  // namespace velmo::v2
