#include "v2/program/conv2d_weights.h"

#include <algorithm>
#include <stdexcept>

#include "v2/program/weight_image.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

dma::Target conv2d_dma_target(uint32_t kernel_size, uint8_t weights_bits) {
  if (weights_bits == 4) return dma::Target::NpWeights;
  return conv2d_cnp_weight_format(kernel_size).target;
}

namespace {

// The filters first .. first + count - 1 of every channel, 8-bit, kernel size K: a
// constant, so that the layout's steps are constants and the loops over the taps unroll.
template <uint32_t K>
void place_8bit_weights(std::vector<uint32_t>& image, Int8Weights const& w, uint64_t channel_words,
                        uint32_t channels, uint32_t first, uint32_t count) {
  constexpr Conv2dCnpWeightFormat kRow = conv2d_cnp_weight_format(K);
  constexpr uint32_t group = kRow.filters_per_group;
  constexpr uint64_t row_stride = kRow.row_stride;
  constexpr uint64_t group_words = kRow.words_per_group;
  // Each filter takes its K taps and, for kernels 5 and 7, the pad bytes after them.
  constexpr uint64_t filter_bytes = K + (kRow.taps_before_pad != 0 ? kRow.pad_bytes : 0);
  // A filter row spans its K taps; a kernel-7 row also the split tap 6 at bytes 6 and 8.
  constexpr uint64_t row_span = K == 7 ? 9 : K;
  uint32_t* words = image.data();
  const size_t tap_step = w.step(0);
  const size_t filter_step = w.step(3);
  for (uint32_t c = 0; c < channels; ++c) {
    uint64_t group_byte = 4 * (c * channel_words);
    // Filters sit side by side in groups, filter_bytes apart: a kernel row of a group is
    // one run of bytes, checked once and written in order.
    for (uint64_t group_first = 0; group_first < count; group_first += group) {
      const auto in_group = static_cast<uint32_t>(std::min<uint64_t>(group, count - group_first));
      for (uint32_t y = 0; y < K; ++y) {
        const uint64_t row_byte = group_byte + y * row_stride;
        require_bytes(image, row_byte, (in_group - 1) * filter_bytes + row_span);
        const int8_t* filters = w.row(y, c, first + static_cast<uint32_t>(group_first));
        auto put_filter = [&](uint64_t at, const int8_t* taps) {
          auto tap = [&](uint32_t x) { return static_cast<uint8_t>(taps[x * tap_step]); };
          if (K == 7) {
            // One weight word per filter row in two 50-bit halves: taps 0-5 and the two
            // low bits of tap 6 fill the first half, the rest of tap 6 starts the second.
            for (uint32_t x = 0; x < 6; ++x) put_byte_unchecked(words, at + x, tap(x));
            const uint8_t tap6 = tap(6);
            put_byte_unchecked(words, at + 6, tap6 & 0x03);
            put_byte_unchecked(words, at + 8, tap6 >> 2);
          } else {
            for (uint32_t x = 0; x < K; ++x) put_byte_unchecked(words, at + x, tap(x));
          }
        };
        if (in_group == group && filter_step == 1) {
          // The usual case, every filter of the group and adjacent in the tensor: with a
          // fixed count and steps the whole run unrolls.
          for (uint32_t i = 0; i < group; ++i) put_filter(row_byte + i * filter_bytes, filters + i);
        } else {
          for (uint32_t i = 0; i < in_group; ++i) put_filter(row_byte + i * filter_bytes, filters + i * filter_step);
        }
      }
      group_byte += 4 * group_words;
    }
  }
}

// The 4-bit codes of kernels 1 and 3, whose 48-bit halves take whole codes: a half is
// put together in a register and written once. Kernel 1: filter i of a channel at half
// i / 12, bit 4 (i mod 12). Kernel 3: groups of 8 filter slots, 6 halves each; kernel
// row y of slot s at half 2y + s / 4, tap x at bit 12 (s mod 4) + 4x.
void place_4bit_weights_48(std::vector<uint32_t>& image, Int8Weights const& w, uint32_t k, uint64_t channel_words,
                           uint32_t channels, uint32_t first, uint32_t count) {
  uint32_t* words = image.data();
  auto code = [](int8_t value) { return uint64_t{static_cast<uint8_t>(value) & 0xFu}; };
  const size_t tap_step = w.step(0);
  const size_t filter_step = w.step(3);
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t channel_half = c * channel_words / 2;
    if (k == 1) {
      require_halves(image, channel_half + (count - 1) / 12);
      const int8_t* filters = w.row(0, c, first);
      for (uint32_t i = 0; i < count; i += 12) {
        const uint32_t end = std::min(count, i + 12);
        uint64_t bits = 0;
        for (uint32_t j = i; j < end; ++j) bits |= code(filters[j * filter_step]) << (4 * (j - i));
        or_half_unchecked(words, channel_half + i / 12, bits);
      }
      continue;
    }
    for (uint32_t g = 0; g * 8ull < count; ++g) {
      const uint64_t group_half = channel_half + 6ull * g;
      require_halves(image, group_half + 5);
      const uint32_t in_group = std::min(8u, count - 8 * g);
      for (uint32_t y = 0; y < 3; ++y) {
        const int8_t* filters = w.row(y, c, first + 8 * g);
        uint64_t halves[2] = {0, 0};
        for (uint32_t s = 0; s < in_group; ++s) {
          const int8_t* taps = filters + s * filter_step;
          const uint64_t codes = code(taps[0]) | code(taps[tap_step]) << 4 | code(taps[2 * tap_step]) << 8;
          halves[s / 4] |= codes << (12 * (s % 4));
        }
        or_half_unchecked(words, group_half + 2 * y, halves[0]);
        if (in_group > 4) or_half_unchecked(words, group_half + 2 * y + 1, halves[1]);
      }
    }
  }
}

}  // namespace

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
  // conv2d_cnp_weight_format has refused every other kernel size.
  switch (k) {
    case 1: place_8bit_weights<1>(image, w, channel_words, channels, first, count); break;
    case 3: place_8bit_weights<3>(image, w, channel_words, channels, first, count); break;
    case 4: place_8bit_weights<4>(image, w, channel_words, channels, first, count); break;
    case 5: place_8bit_weights<5>(image, w, channel_words, channels, first, count); break;
    case 7: place_8bit_weights<7>(image, w, channel_words, channels, first, count); break;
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
  if (count == 0) return image;
  if (k == 1 || k == 3) {
    place_4bit_weights_48(image, w, k, channel_words, channels, first, count);
    return image;
  }
  const uint32_t used_bits = 50;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t block_word = c * channel_words;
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
