#include "v2/program/conv2d_weights.h"

#include <algorithm>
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

namespace {

// The filters first .. first + count - 1 of every channel, 8-bit, kernel size K: a
// constant, so that the loops over the taps unroll.
template <uint32_t K>
void place_8bit_weights(std::vector<uint32_t>& image, Int8Weights const& w, uint64_t channel_words,
                        uint32_t channels, uint32_t first, uint32_t count) {
  const Conv2dCnpWeightFormat row = conv2d_cnp_weight_format(K);
  // Each filter takes its K taps and, for kernels 5 and 7, the pad bytes after them.
  const uint64_t filter_bytes = K + (row.taps_before_pad != 0 ? row.pad_bytes : 0);
  // A filter row spans its K taps; a kernel-7 row also the split tap 6 at bytes 6 and 8.
  const uint64_t row_span = K == 7 ? 9 : K;
  uint32_t* words = image.data();
  const size_t tap_step = w.step(0);
  const size_t filter_step = w.step(3);
  for (uint32_t c = 0; c < channels; ++c) {
    uint64_t group_byte = 4 * (c * channel_words);
    // Filters sit side by side in groups, filter_bytes apart: one tap of every filter of
    // a group is written in one run, reading the filters one after the other.
    for (uint64_t group_first = 0; group_first < count; group_first += row.filters_per_group) {
      const auto in_group = static_cast<uint32_t>(std::min<uint64_t>(row.filters_per_group, count - group_first));
      // Every filter of the group is there, the filters adjacent in the tensor.
      const bool whole_group = in_group == row.filters_per_group && filter_step == 1;
      for (uint32_t y = 0; y < K; ++y) {
        const uint64_t row_byte = group_byte + uint64_t{y} * row.row_stride;
        require_bytes(image, row_byte, (in_group - 1) * filter_bytes + row_span);
        const int8_t* taps = w.row(y, c, first + static_cast<uint32_t>(group_first));
        auto put_tap = [&](uint32_t x, uint64_t byte, auto const& value) {
          const int8_t* tap = taps + x * tap_step;
          uint64_t at = row_byte + byte;
          if (whole_group) {
            // The usual case: a count and steps fixed for the kernel, so the run unrolls.
            for (uint32_t i = 0; i < row.filters_per_group; ++i) {
              put_byte_unchecked(words, at + i * filter_bytes, value(tap[i]));
            }
            return;
          }
          for (uint32_t i = 0; i < in_group; ++i, at += filter_bytes) {
            put_byte_unchecked(words, at, value(tap[i * filter_step]));
          }
        };
        auto whole = [](int8_t v) { return static_cast<uint8_t>(v); };
        if (K == 7) {
          // One weight word per filter row in two 50-bit halves: taps 0-5 and the two
          // low bits of tap 6 fill the first half, the rest of tap 6 starts the second.
          for (uint32_t x = 0; x < 6; ++x) put_tap(x, x, whole);
          put_tap(6, 6, [](int8_t v) { return static_cast<uint8_t>(static_cast<uint8_t>(v) & 0x03); });
          put_tap(6, 8, [](int8_t v) { return static_cast<uint8_t>(static_cast<uint8_t>(v) >> 2); });
        } else {
          for (uint32_t x = 0; x < K; ++x) put_tap(x, x, whole);
        }
      }
      group_byte += 4 * uint64_t{row.words_per_group};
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
