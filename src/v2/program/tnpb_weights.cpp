/*
 * Builds the zeroed DMA images that carry buffered temporal-convolution weights to a TNP-B, and
 * places one signed byte per weight in them. Each formatter bounds its whole read with require()
 * before the first byte, then checks each contiguous run of bytes once with require_bytes and
 * writes it with put_byte_unchecked.
 */
#include "v2/program/tnpb_weights.h"

#include <stdexcept>
#include <string>

#include "v2/program/weight_image.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

std::vector<uint32_t> format_tnp_b_buffer_temp_conv_weights(Dense const& weights, uint32_t fifo_size,
                                                            uint32_t first, uint32_t count) {
  const uint32_t rows = weights.dimensions()[2];
  // DMA words of one channel container, three per 100-bit weight word; the byte offsets below
  // scale it by 4.
  const uint64_t container_words = 3 * uint64_t{buffer_temp_conv_ch_cont_100b_size(count)};
  std::vector<uint32_t> image(tnp_b_buffer_temp_conv_formatted_weight_32b_size(count, rows), 0u);

  Int8Weights w(weights);
  // Int8Weights is built before this return, so a wrong element type fails even when fifo_size is
  // 0.
  if (fifo_size == 0) return image;
  // Rows beyond fifo_size whole blocks are not read: 7 rows at fifo_size 2 give 3 rows a block.
  const uint32_t per_block = rows / fifo_size;
  w.require({1, 1, uint64_t{fifo_size} * per_block, uint64_t{first} + count});
  for (uint32_t i = 0; i < fifo_size; ++i) {
    for (uint32_t j = 0; j < per_block; ++j) {
      const uint32_t row = i * per_block + j;
      // Row i·per_block + j goes to container j·fifo_size + i: at fifo_size 2 and 3 rows a block,
      // row 4 (i 1, j 1) lands in container 3.
      const uint64_t at = 4 * container_words * (uint64_t{j} * fifo_size + i);
      // The row's filters are one run of bytes: checked once, written in order.
      require_bytes(image, at, count);
      const int8_t* filters = w.row(0, row, first);
      for (uint32_t r = 0; r < count; ++r) {
        put_byte_unchecked(image.data(), at + r, static_cast<uint8_t>(filters[r * w.step(3)]));
      }
    }
  }
  return image;
}

std::vector<uint32_t> format_tnp_b_depthwise_buffer_temp_conv_weights(Dense const& weights, uint32_t first,
                                                                      uint32_t count) {
  constexpr uint32_t kTapsPerWord = kTnpBMaxDepthwiseTaps;
  const uint32_t taps = weights.dimensions()[2];
  std::vector<uint32_t> image(depthwise_buffer_temp_conv_formatted_weight_32b_size(taps, count), 0u);

  Int8Weights w(weights);
  // A 13th tap would land in the next channel's weight word.
  if (taps > kTapsPerWord) {
    throw std::runtime_error("DepthwiseBufferTempConv weights have " + std::to_string(taps) +
                             " taps; a TNP-B holds at most " +
                             std::to_string(kTapsPerWord) + " taps per channel.");
  }
  w.require({1, 1, taps, uint64_t{first} + count});
  for (uint32_t c = 0; c < count; ++c) {
    // A channel's taps are one run of bytes: checked once, written in order.
    require_bytes(image, uint64_t{kTapsPerWord} * c, taps);
    for (uint32_t t = 0; t < taps; ++t) {
      // Channel 2, tap 5 is byte 29, bits 8-15 of DMA word 7; taps a channel does not use stay 0.
      put_byte_unchecked(image.data(), uint64_t{kTapsPerWord} * c + t, static_cast<uint8_t>(w.at(0, 0, t, first + c)));
    }
  }
  return image;
}

}  // namespace velmo::v2
