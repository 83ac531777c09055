#include "support/told_v1_weights.h"

namespace velmo::testing::v1 {

namespace {

// `width` bits from bit `position` on, in rows of `row_bits` bits stored two words a
// row from word `base`; a bit past the words reads 0.
uint32_t bits_at(std::vector<uint32_t> const& words, size_t base, uint64_t position, uint32_t width,
                 uint32_t row_bits) {
  uint32_t value = 0;
  for (uint32_t b = 0; b < width; ++b) {
    const uint64_t p = position + b;
    const uint64_t row = p / row_bits, bit = p % row_bits;
    const size_t word = base + 2 * row + bit / 32;
    if (word < words.size()) value |= ((words[word] >> (bit % 32)) & 1u) << b;
  }
  return value;
}

constexpr uint32_t kRowBits = 50;       // a weight memory row
constexpr uint32_t kNarrowRowBits = 48; // the rows of 1x1 kernels and pointwise weights

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round16(uint64_t words) { return ceil_div(words, 16) * 16; }

// A 1- or 2-bit weight's slot: k x k bits, with a pad bit for 3x3 and 7x7 kernels.
uint32_t slot_bits(uint32_t kernel) { return kernel * kernel + ((kernel == 3 || kernel == 7) ? 1 : 0); }
uint32_t weight_row_bits(uint32_t kernel) { return kernel == 1 ? kNarrowRowBits : kRowBits; }
uint32_t weight_planes(uint32_t kernel, uint32_t bits) { return (kernel == 1 || bits != 1) ? 2 : 1; }

}  // namespace

int32_t twos_complement(uint32_t code, uint32_t bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>(code ^ sign) - static_cast<int32_t>(sign);
}

int32_t cnp_weight(std::vector<uint32_t> const& words, ToldCnp const& np, uint32_t filter, uint32_t channel,
                   uint32_t y, uint32_t x) {
  const uint32_t k = np.kernel;
  const size_t base = size_t{channel} * np.weight_words;
  if (np.weights_bits == 4) {
    // A 4-bit code, its bits at consecutive positions of the layout of its kernel.
    const uint32_t group = filter / 8, g = filter % 8;
    uint64_t row = 0, position = 0;
    uint32_t row_bits = kRowBits;
    switch (k) {
      case 1:
        position = 4 * uint64_t{filter};
        row_bits = kNarrowRowBits;
        break;
      case 3:  // one kernel row of four filters a row, in bits 0-47
        row = 6 * uint64_t{group} + 2 * y + g / 4;
        position = 12 * (g % 4) + 4 * x;
        break;
      case 5:  // a group's 8 filters in 16 rows
        row = 16 * uint64_t{group};
        position = 160 * y + 20 * g + 4 * x;
        break;
      default:  // 7: per kernel row, filters 0-2, 3-5, 6-7 of a group, two rows each
        row = 42 * uint64_t{group} + 6 * y + 2 * (g / 3);
        position = 28 * (g % 3) + 4 * x;
        break;
    }
    const uint32_t code = bits_at(words, base, row * row_bits + position, 4, row_bits);
    const int32_t magnitude = static_cast<int32_t>(code & 7u);
    return (code & 8u) ? magnitude : -magnitude;
  }
  // One bit a plane in slots of k x k bits (3x3 and 7x7 with a pad bit), as many slots a
  // row as fit 48 (1x1) or 50 bits; a filter's "+" slot, then its "-" slot when there
  // are two planes (1x1 kernels and 2-bit weights).
  const uint32_t planes = weight_planes(k, np.weights_bits);
  const uint32_t slot = slot_bits(k);
  const uint32_t row_bits = weight_row_bits(k);
  const uint32_t per_row = row_bits / slot;
  const auto plane_bit = [&](uint32_t plane) {
    const uint64_t n = uint64_t{filter} * planes + plane;
    return bits_at(words, base, (n / per_row) * row_bits + (n % per_row) * slot + y * k + x, 1, row_bits);
  };
  return static_cast<int32_t>(plane_bit(0)) - (planes == 2 ? static_cast<int32_t>(plane_bit(1)) : 0);
}

uint64_t cnp_channel_words(uint32_t kernel, uint32_t bits, uint32_t filters) {
  const uint64_t groups = ceil_div(filters, 8);
  if (bits == 4) {
    // The rows of the layouts above: 1x1 codes run on, wider kernels take whole groups.
    switch (kernel) {
      case 1: return 2 * round16(ceil_div(4 * uint64_t{filters}, kNarrowRowBits));
      case 3: return 2 * round16(6 * groups);
      case 5: return 2 * round16(16 * groups);
      case 7: return 2 * round16(42 * groups);
      default: return 0;
    }
  }
  if (kernel != 1 && kernel != 3 && kernel != 5 && kernel != 7) return 0;
  const uint64_t slots = 8 * groups * weight_planes(kernel, bits);
  return round16(2 * ceil_div(slots, weight_row_bits(kernel) / slot_bits(kernel)));
}

uint64_t pointwise_channel_rows(uint32_t filters, uint32_t bits) {
  const uint64_t used = uint64_t{filters} * bits;
  const uint64_t rows = ceil_div(used, kNarrowRowBits);
  const uint64_t free_bits = (kNarrowRowBits - used % kNarrowRowBits) % kNarrowRowBits;
  const uint64_t partial = filters % 8;
  return rows + ((partial != 0 && free_bits < kNarrowRowBits - bits * partial) ? 1 : 0);
}

uint64_t depthwise_memory_words(uint32_t kernel, uint32_t channels, uint32_t bits) {
  if (kernel == 0 || bits == 0) return 0;
  const uint64_t kernel_rows_a_row = kRowBits / (bits * kernel);
  if (kernel_rows_a_row == 0) return 0;
  if (kernel_rows_a_row < 2 * uint64_t{kernel}) {
    return round16(2 * ceil_div(kernel, kernel_rows_a_row) * channels);
  }
  return round16(2 * ceil_div(channels, kernel_rows_a_row / kernel));
}

std::vector<int32_t> depthwise_weights(std::vector<uint32_t> const& words, uint32_t bits, uint32_t kernel,
                                       uint32_t channels) {
  // A kernel row never straddles two rows; whole kernels share a row while they fit.
  std::vector<int32_t> weights;
  uint64_t row = 0;
  uint32_t bit = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < kernel; ++i) {
      if (bit + bits * kernel > kRowBits) {
        ++row;
        bit = 0;
      }
      for (uint32_t j = 0; j < kernel; ++j) {
        weights.push_back(twos_complement(bits_at(words, 0, row * kRowBits + bit, bits, kRowBits), bits));
        bit += bits;
      }
    }
    if (bit + bits * kernel * kernel > kRowBits) {
      ++row;
      bit = 0;
    }
  }
  return weights;
}

std::vector<int32_t> pointwise_weights(std::vector<uint32_t> const& words, uint32_t bits, uint32_t channels,
                                       uint32_t filters) {
  // Each channel owns an equal block of rows, its filters' codes in bits 0-47 of them.
  std::vector<int32_t> weights;
  const size_t block = channels == 0 ? 0 : words.size() / channels;
  for (uint32_t c = 0; c < channels; ++c) {
    uint64_t row = 0;
    uint32_t bit = 0;
    for (uint32_t f = 0; f < filters; ++f) {
      weights.push_back(
          twos_complement(bits_at(words, c * block, row * kNarrowRowBits + bit, bits, kNarrowRowBits), bits));
      if (bit + 2 * bits < kNarrowRowBits + 1) {
        bit += bits;
      } else {
        ++row;
        bit = 0;
      }
    }
  }
  return weights;
}

int32_t fnp_weight(std::vector<uint32_t> const& memory, ToldFnp const& fnp, uint32_t neuron, uint32_t input) {
  // A neuron: four header words, then the magnitudes' bits M words a group of 32 inputs
  // (M = b - 1, or 1 for 1-bit weights), a positive half and, past 1 bit, a negative one.
  const uint32_t magnitude_bits = fnp.weights_bits > 1 ? fnp.weights_bits - 1 : 1;
  const uint32_t halves = fnp.weights_bits > 1 ? 2 : 1;
  const size_t half = size_t{fnp_memory_groups(memory.size(), fnp)} * magnitude_bits;
  const size_t base = size_t{neuron} * (halves * half + 4) + 4 + size_t{input / 32} * magnitude_bits;
  const auto magnitude = [&](size_t first) {
    int32_t value = 0;
    for (uint32_t k = 0; k < magnitude_bits; ++k) {
      const size_t word = first + k;
      if (word < memory.size()) value |= static_cast<int32_t>((memory[word] >> (input % 32)) & 1u) << k;
    }
    return value;
  };
  return magnitude(base) - (halves == 2 ? magnitude(base + half) : 0);
}

int32_t hrc_weight(std::array<std::vector<uint32_t>, 3> const& banks, ToldHrc const& hrc, uint32_t filter,
                   uint32_t channel, uint32_t y, uint32_t x) {
  const uint32_t k = hrc.kernel;
  const uint32_t chunks = (k * k + 8) / 9;  // a filter's chunks of nine bytes
  const uint32_t t = y * k + x;
  const uint64_t n = uint64_t{filter} * chunks + t / 9;
  const uint32_t byte = t % 9;
  // Where chunk n lies: with three channels in its channel's bank; with one, by kernel.
  size_t bank = 0;
  uint64_t word = 0;
  if (hrc.channels == 3) {
    bank = channel;
    word = 3 * n;
  } else if (k == 3) {
    bank = n / 192;
    word = 3 * (n % 192);
  } else {
    bank = n % 3;
    word = 3 * (n / 3);
  }
  word += byte / 4;
  if (bank >= banks.size() || word >= banks[bank].size()) return 0;
  return static_cast<int8_t>(banks[bank][word] >> (8 * (byte % 4)));
}

}  // namespace velmo::testing::v1
