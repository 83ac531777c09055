#include "v2/program/conv2d_weights.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "v2/program/np_registers.h"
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

// `width` bits at bit `p` of a run of 50-bit halves from `first_half`: the bits past a
// half's 50th go on from bit 0 of the next half. Inlined, so that `p` and `width` fold
// into the packing loop's constants (the compiler keeps it apart once the loop has a
// refusing twin).
__attribute__((always_inline)) inline void or_run_unchecked(uint32_t* words, uint64_t first_half, uint64_t p,
                                                            uint32_t width, uint64_t value) {
  const uint64_t half = first_half + p / 50;
  const uint32_t bit = static_cast<uint32_t>(p % 50);
  if (bit + width <= 50) {
    or_half_unchecked(words, half, value << bit);
    return;
  }
  or_half_unchecked(words, half, (value & ((uint64_t{1} << (50 - bit)) - 1)) << bit);
  or_half_unchecked(words, half + 1, value >> (50 - bit));
}

// A weight fits a 4-bit code when its bits 3 to 7 are all alike. Each byte of
// `bytes` ^ (`bytes` >> 1) has one of its bits 3-6 set (kFlips) where two of them
// differ; ORed over the weights, one test at the end finds any weight without code.
constexpr uint64_t kFlips = 0x7878787878787878u;
inline uint64_t flips(uint64_t bytes) { return bytes ^ (bytes >> 1); }

// The 8 bytes from `at`, byte s at bits 8s.
inline uint64_t eight_bytes(const int8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
#else
  uint64_t bytes = 0;
  for (uint32_t s = 0; s < 8; ++s) bytes |= uint64_t{static_cast<uint8_t>(at[s])} << (8 * s);
  return bytes;
#endif
}

constexpr uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0Fu;

// The low 4 bits of each byte of `bytes` (byte s being its bits 8s), byte by byte.
inline std::array<uint8_t, 8> low_nibbles(uint64_t bytes) {
  bytes &= kLowNibbles;
  std::array<uint8_t, 8> nibbles;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(nibbles.data(), &bytes, sizeof bytes);
#else
  for (uint32_t s = 0; s < 8; ++s) nibbles[s] = static_cast<uint8_t>(bytes >> (8 * s));
#endif
  return nibbles;
}

// Kernel 3, one kernel row of a group of 8 filters, from its taps' weights (`taps[x]`:
// tap x of filters 0-7, filter s at byte s): the two 48-bit halves, filters 0-3 and 4-7,
// filter s's codes (tap x at bit 4x) at bit 12 (s mod 4), put together in a few steps
// on all filters at once rather than code by code.
inline std::array<uint64_t, 2> kernel_three_row_halves(std::array<uint64_t, 3> const& taps) {
  // Byte s: taps 0 and 1 of filter s, and tap 2.
  const uint64_t first_two = (taps[0] & kLowNibbles) | ((taps[1] & kLowNibbles) << 4);
  const uint64_t third = taps[2] & kLowNibbles;
  // Bytes 0-3 of a word to bits 16s.
  auto to_16_bit_lanes = [](uint64_t bytes) {
    bytes &= 0xFFFFFFFFu;
    bytes = (bytes | (bytes << 16)) & 0x0000FFFF0000FFFFu;
    return (bytes | (bytes << 8)) & 0x00FF00FF00FF00FFu;
  };
  // 12-bit codes in 16-bit lanes, to bits 12s.
  auto to_12_bit_lanes = [](uint64_t lanes) {
    lanes = (lanes & 0x00000FFF00000FFFu) | ((lanes >> 4) & 0x00FFF00000FFF000u);
    return (lanes & 0xFFFFFFu) | ((lanes >> 8) & 0xFFFFFF000000u);
  };
  auto half = [&](uint32_t shift) {
    return to_12_bit_lanes(to_16_bit_lanes(first_two >> shift) | (to_16_bit_lanes(third >> shift) << 8));
  };
  return {half(0), half(32)};
}

// The 4-bit codes (the low 4 bits of each value) of every channel, as a bit stream over
// halves of 48 bits (kernels 1 and 3) or 50 bits (kernels 5 and 7), a value running on
// into the next half when it does not fit. A kernel row's codes (tap x at bits 4x) are
// put together in a register and written at the place the stream gives them:
//   kernel 1: filter i of a channel at bit 4i of the channel's run of 48-bit halves;
//   kernels 3, 5, 7: groups of 8 filter slots at fixed places, a group of 6, 16 or 42
//   halves. Kernel row y of slot s: kernel 3 at half 2y + s / 4, bit 12 (s mod 4);
//   kernel 5 at bit 160y + 20s of the group's 50-bit halves; kernel 7 in runs of 3, 3
//   and 2 filters, each in a 100-bit word of its own, at bit 28 (s mod 3) from half
//   6y + 2 (s / 3).
// Each group's (each channel's for kernel 1) last half is checked once to lie inside
// the image; every half of it is written from there unchecked.
// The kernel size K is a constant, as for the 8-bit layout.
// A weight's code is its low 4 bits. A weight outside -8..7 (which the rules refuse)
// would lose its high bits: the weights' flips are ORed together and returned, so that
// the caller can refuse such a weight. The weights of a whole group of filters stored
// one after the other (of a channel's run for kernel 1) are read for that a word (8
// filters) at a time, and their codes taken from the words: for kernel 3 put together
// on all 8 filters at once, for kernels 5 and 7 filter by filter.
// kFailing: the codes fail on the first such weight instead (its message names it).
template <uint32_t K, bool kFailing>
uint64_t place_4bit_weights(std::vector<uint32_t>& image, Int8Weights const& w, uint64_t channel_words,
                            uint32_t channels, uint32_t first, uint32_t count) {
  constexpr uint32_t k = K;
  uint32_t* words = image.data();
  uint64_t flipped = 0;
  auto code = [&flipped](int8_t value, auto checked) {
    if constexpr (kFailing) return uint64_t{signed_field_value(value, 4)};
    if constexpr (decltype(checked)::value) flipped |= flips(static_cast<uint8_t>(value));
    return uint64_t{static_cast<uint8_t>(value) & 0xFu};
  };
  const size_t tap_step = w.step(0);
  const size_t filter_step = w.step(3);
  const uint64_t group_halves = 2 * uint64_t{conv2d_4bit_ch_cont_100b_size(k, 8)};
  for (uint32_t c = 0; c < channels; ++c) {
    const uint64_t channel_half = c * channel_words / 2;
    if constexpr (K == 1) {
      require_halves(image, channel_half + (count - 1) / 12);
      const int8_t* filters = w.row(0, c, first);
      auto put_all = [&](auto checked) {
        for (uint32_t i = 0; i < count; i += 12) {
          const uint32_t end = std::min(count, i + 12);
          uint64_t bits = 0;
          for (uint32_t j = i; j < end; ++j) bits |= code(filters[j * filter_step], checked) << (4 * (j - i));
          or_half_unchecked(words, channel_half + i / 12, bits);
        }
      };
      if (kFailing || filter_step != 1) {
        put_all(std::true_type{});
        continue;
      }
      put_all(std::false_type{});
      uint32_t i = 0;
      for (; i + 8 <= count; i += 8) flipped |= flips(eight_bytes(filters + i));
      for (; i < count; ++i) flipped |= flips(static_cast<uint8_t>(filters[i]));
      continue;
    }
    for (uint32_t g = 0; g * 8ull < count; ++g) {
      const uint64_t group_half = channel_half + group_halves * g;
      require_halves(image, group_half + group_halves - 1);
      const uint32_t in_group = std::min(8u, count - 8 * g);
      const bool by_words = !kFailing && in_group == 8 && filter_step == 1;
      for (uint32_t y = 0; y < k; ++y) {
        const int8_t* filters = w.row(y, c, first + 8 * g);
        // Slot s's codes of kernel row y.
        auto put_codes = [&](uint32_t s, uint64_t codes) {
          if constexpr (K == 3) {
            or_half_unchecked(words, group_half + 2 * y + s / 4, codes << (12 * (s % 4)));
          } else if constexpr (K == 5) {
            or_run_unchecked(words, group_half, 160 * y + 20 * s, 20, codes);
          } else {
            or_run_unchecked(words, group_half + 6 * y + 2 * (s / 3), 28 * (s % 3), 28, codes);
          }
        };
        if (!by_words) {
          for (uint32_t s = 0; s < in_group; ++s) {
            const int8_t* taps = filters + s * filter_step;
            uint64_t codes = 0;
            for (uint32_t x = 0; x < k; ++x) codes |= code(taps[x * tap_step], std::true_type{}) << (4 * x);
            put_codes(s, codes);
          }
          continue;
        }
        std::array<uint64_t, K> taps;
        for (uint32_t x = 0; x < k; ++x) {
          taps[x] = eight_bytes(filters + x * tap_step);
          flipped |= flips(taps[x]);
        }
        if constexpr (K == 3) {
          const std::array<uint64_t, 2> halves = kernel_three_row_halves(taps);
          or_half_unchecked(words, group_half + 2 * y, halves[0]);
          or_half_unchecked(words, group_half + 2 * y + 1, halves[1]);
        } else {
          // codes[x][s]: the code of tap x of filter s.
          std::array<std::array<uint8_t, 8>, K> codes;
          for (uint32_t x = 0; x < k; ++x) codes[x] = low_nibbles(taps[x]);
          for (uint32_t s = 0; s < 8; ++s) {
            uint64_t row = 0;
            for (uint32_t x = 0; x < k; ++x) row |= uint64_t{codes[x][s]} << (4 * x);
            put_codes(s, row);
          }
        }
      }
    }
  }
  return flipped;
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
  auto place = [&](auto failing) {
    constexpr bool kFailing = decltype(failing)::value;
    // conv2d_4bit_ch_cont_100b_size has refused every other kernel size.
    switch (k) {
      case 1: return place_4bit_weights<1, kFailing>(image, w, channel_words, channels, first, count);
      case 3: return place_4bit_weights<3, kFailing>(image, w, channel_words, channels, first, count);
      case 5: return place_4bit_weights<5, kFailing>(image, w, channel_words, channels, first, count);
      case 7: return place_4bit_weights<7, kFailing>(image, w, channel_words, channels, first, count);
    }
    return uint64_t{0};
  };
  // A weight without code is refused by placing the weights again, with codes that fail
  // on the first of them in the order they are placed: a test of each weight would slow
  // the packing down.
  if ((place(std::false_type{}) & kFlips) != 0) {
    place(std::true_type{});
    throw std::logic_error("no 4-bit weight outside -8..7 to refuse");
  }
  return image;
}

}  // namespace velmo::v2
