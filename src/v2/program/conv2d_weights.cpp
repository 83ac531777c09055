#include "v2/program/conv2d_weights.h"

#include <stdexcept>

#include "v2/program/weight_image.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

Conv2dCnpWeightFormat conv2d_cnp_weight_format(uint32_t kernel_size) {
  switch (kernel_size) {
    case 1:
      return {0, 0, 24, 6, 0, 3, dma::Target::NpWeights96};
    case 3:
      return {0, 0, 8, 18, 24, 3, dma::Target::NpWeights96};
    case 4:
      return {0, 0, 8, 36, 36, 3, dma::Target::NpWeights96};
    case 5:
      return {5, 1, 8, 60, 48, 3, dma::Target::NpWeights96};
    case 7:
      return {7, 9, 8, 224, 128, 4, dma::Target::NpWeights};
    default:
      throw std::runtime_error(kUnexpectedFormatKernel);
  }
}

dma::Target conv2d_dma_target(uint32_t kernel_size, uint8_t weights_bits) {
  if (weights_bits == 4) return dma::Target::NpWeights;
  return conv2d_cnp_weight_format(kernel_size).target;
}

std::vector<uint32_t> format_conv2d_cnp_weights(Dense const& weights, uint32_t first, uint32_t count,
                                                uint8_t weights_bits) {
  if (weights_bits != 8) return format_conv2d_4bit_weights(weights, first, count);

  const uint32_t k = weights.dimensions()[0];
  const uint32_t channels = weights.dimensions()[2];
  const uint32_t content = conv2d_8bit_ch_cont_100b_size(k, count);
  const Conv2dCnpWeightFormat row = conv2d_cnp_weight_format(k);
  const uint64_t channel_words = uint64_t{content} * row.dma_words_per_100b;
  std::vector<uint32_t> image(dma_block_words(saturate32(channel_words * channels)), 0u);

  Int8Weights w(weights);
  w.require({k, k, channels, uint64_t{first} + count});
  // Each filter takes its k taps and, for kernels 5 and 7, the pad bytes after them.
  const uint64_t filter_bytes = k + (row.taps_before_pad != 0 ? row.pad_bytes : 0);
  // A filter row spans its k taps; a kernel-7 row also the split tap 6 at bytes 6 and 8.
  const uint64_t row_span = k == 7 ? 9 : k;
  uint32_t* words = image.data();
  const size_t tap_step = w.step(0);
  for (uint32_t c = 0; c < channels; ++c) {
    // Filter i sits in group i / filters_per_group, slot i % filters_per_group; both are
    // stepped along instead of divided out per filter.
    uint64_t group_byte = 4 * (c * channel_words);
    uint32_t slot = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t slot_byte = uint64_t{slot} * filter_bytes;
      for (uint32_t y = 0; y < k; ++y) {
        const uint64_t at = group_byte + uint64_t{y} * row.row_stride + slot_byte;
        require_bytes(image, at, row_span);
        const int8_t* taps = w.row(y, c, first + i);
        auto tap = [&](uint32_t x) { return static_cast<uint8_t>(taps[x * tap_step]); };
        if (k == 7) {
          // One weight word per filter row in two 50-bit halves: taps 0-5 and the two
          // low bits of tap 6 fill the first half, the rest of tap 6 starts the second.
          for (uint32_t x = 0; x < 6; ++x) put_byte_unchecked(words, at + x, tap(x));
          const uint8_t tap6 = tap(6);
          put_byte_unchecked(words, at + 6, tap6 & 0x03);
          put_byte_unchecked(words, at + 8, tap6 >> 2);
        } else {
          for (uint32_t x = 0; x < k; ++x) put_byte_unchecked(words, at + x, tap(x));
        }
      }
      if (++slot == row.filters_per_group) {
        slot = 0;
        group_byte += 4 * uint64_t{row.words_per_group};
      }
    }
  }
  return image;
}

std::vector<uint32_t> format_conv2d_4bit_weights(Dense const& weights, uint32_t first, uint32_t count) {
  const uint32_t k = weights.dimensions()[0];
  const uint32_t channels = weights.dimensions()[2];
  const uint32_t content = conv2d_4bit_ch_cont_100b_size(k, count);
  const uint64_t channel_words = 4 * uint64_t{content};
  std::vector<uint32_t> image(saturate32(channel_words * channels), 0u);

  Int8Weights w(weights);
  w.require({k, k, channels, uint64_t{first} + count});
  const uint32_t used_bits = k == 1 || k == 3 ? 48 : 50;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t block_word = c * channel_words;
    if (k == 1) {
      HalfStream stream(image, block_word / 2, used_bits);
      for (uint32_t f = 0; f < count; ++f) stream.put(static_cast<uint8_t>(w.at(0, 0, c, first + f)), 4);
      continue;
    }
    // Groups of 8 filter slots, each group at a fixed place so that positions never
    // depend on how many filters the NP has.
    const uint64_t group_words = 4 * uint64_t{conv2d_4bit_ch_cont_100b_size(k, 8)};
    for (uint32_t g = 0; g * 8ull < count; ++g) {
      HalfStream stream(image, (block_word + g * group_words) / 2, used_bits);
      for (uint32_t y = 0; y < k; ++y) {
        for (uint32_t slot = 0; slot < 8; ++slot) {
          const uint64_t f = uint64_t{g} * 8 + slot;
          for (uint32_t x = 0; x < k; ++x) {
            const uint8_t value = f < count ? static_cast<uint8_t>(w.at(x, y, c, first + static_cast<uint32_t>(f))) : 0;
            stream.put(value, 4);
          }
          // Kernel 7 rows: 3, 3 and 2 filters, each run in a weight word of its own.
          if (k == 7 && (slot % 3 == 2 || slot == 7)) stream.next_word();
        }
      }
    }
  }
  return image;
}

}  // namespace velmo::v2
