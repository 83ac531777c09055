/*
 * Builds the per-channel weight images of a depthwise convolution for a CNP. The 8-bit path takes
 * its row layout from a per-kernel table, computes each tap's byte offset once, checks the image
 * bound once and then writes every tap unchecked. Any other width takes the 4-bit path, which
 * packs taps into 50-bit halves.
 */
#include "v2/program/depthwise_weights.h"

#include <stdexcept>
#include <vector>

#include "v2/program/np_registers.h"
#include "v2/program/weight_image.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

// A row is k taps, with pad_bytes after taps_before_pad of them and row_end_pad_bytes at its end.
// A kernel 7 row is 4 + 2 + 3 + 3 = 12 bytes, 84 for seven rows. Kernel 4 rows are 6 bytes (24 in
// all) and kernel 5 rows are 6 (30 in all). Kernel 3 puts nine taps in a 12-byte block.
DwcCnpWeightFormat dwc_cnp_weight_format(uint32_t kernel_size) {
  switch (kernel_size) {
    case 3:
      return {3, 0, 0, 12, 3, dma::Target::NpWeights96};
    case 4:
      return {4, 0, 2, 24, 3, dma::Target::NpWeights96};
    case 5:
      return {5, 0, 1, 30, 3, dma::Target::NpWeights96};
    case 7:
      return {4, 2, 3, 84, 3, dma::Target::NpWeights96};
    default:
      throw std::runtime_error(kUnexpectedFormatKernel);
  }
}

// The 4-bit case returns before the table lookup, so it does not refuse an unknown kernel size
// here.
dma::Target dwc_dma_target(uint32_t kernel_size, uint8_t weights_bits) {
  if (weights_bits == 4) return dma::Target::NpWeights;
  return dwc_cnp_weight_format(kernel_size).target;
}

std::vector<uint32_t> format_depthwise_conv_cnp_weights(Dense const& weights, uint32_t first, uint32_t count,
                                                        uint8_t weights_bits) {
  if (weights_bits != 8) return format_depthwise_conv_cnp_4bit_weights(weights, first, count);

  const uint32_t k = weights.dimensions()[0];
  const uint32_t content = dwc_ch_cont_100b_size(k, count, 8);
  const DwcCnpWeightFormat row = dwc_cnp_weight_format(k);
  std::vector<uint32_t> image(dma_block_words(mul32(3, content)), 0u);

  Int8Weights w(weights);
  w.require({k, k, 1, uint64_t{first} + count});
  // Each tap's byte in its channel's block, taps in row order (x fastest).
  std::vector<uint64_t> tap_bytes;
  tap_bytes.reserve(uint64_t{k} * k);
  for (uint64_t y = 0, at = 0; y < k; ++y, at += row.row_end_pad_bytes) {
    for (uint32_t x = 0; x < k; ++x) {
      tap_bytes.push_back(at++);
      if (x + 1 == row.taps_before_pad) at += row.pad_bytes;
    }
  }
  // A channel's bytes run from its block's start to its last tap; blocks follow in
  // channel order, so the last channel's last tap inside the image proves every write.
  if (count != 0) require_bytes(image, uint64_t{count - 1} * row.block_bytes, tap_bytes.back() + 1);
  for (uint32_t i = 0; i < count; ++i) {
    // Kernel 5 blocks (30 bytes) follow one another without regard to weight words.
    const uint64_t block = uint64_t{i} * row.block_bytes;
    const uint64_t* tap = tap_bytes.data();
    for (uint32_t y = 0; y < k; ++y) {
      for (uint32_t x = 0; x < k; ++x) {
        // The unchecked write relies on the single bound check above. The cast keeps a negative
        // weight as its two's complement byte.
        put_byte_unchecked(image.data(), block + *tap++, static_cast<uint8_t>(w.at(x, y, 0, first + i)));
      }
    }
  }
  return image;
}

std::vector<uint32_t> format_depthwise_conv_cnp_4bit_weights(Dense const& weights, uint32_t first, uint32_t count) {
  constexpr uint32_t kUsedBits = 50;
  const uint32_t k = weights.dimensions()[0];
  uint32_t halves_per_channel = 0;
  switch (k) {
    case 3:
      halves_per_channel = 1;
      break;
    case 5:
      halves_per_channel = 3;
      break;
    case 7:
      halves_per_channel = 7;
      break;
    default:
      throw std::runtime_error("Invalid kernel size.");
  }
  std::vector<uint32_t> image(mul32(2 * halves_per_channel, count), 0u);

  Int8Weights w(weights);
  w.require({k, k, 1, uint64_t{first} + count});
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t half = uint64_t{i} * halves_per_channel;
    uint32_t bit = 0;
    for (uint32_t y = 0; y < k; ++y) {
      // A half holds at most 50 bits and a kernel row is never split, so a row that would pass bit
      // 50 starts the next half. Kernel 5 rows of 20 bits pair up (rows 0-1, 2-3, 4), which gives
      // 3 halves. Kernel 7 rows of 28 bits take one half each.
      if (bit + 4 * k > kUsedBits) {
        ++half;
        bit = 0;
      }
      for (uint32_t x = 0; x < k; ++x) {
        const int value = w.at(x, y, 0, first + i);
        put_half_bits(image, half, bit, signed_field_value(value, 4), 4);
        bit += 4;
      }
    }
  }
  return image;
}

}  // namespace velmo::v2
