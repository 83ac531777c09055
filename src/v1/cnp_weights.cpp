#include "v1/cnp_weights.h"

#include <stdexcept>
#include <string>

#include "v1/cnp_weight_sizes.h"
#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round8(uint64_t x) { return (x + 7) / 8 * 8; }
uint64_t round16(uint64_t x) { return (x + 15) / 16 * 16; }

// Writes into the 64-bit rows of one block of a packed result. Every access is checked:
// a position past the block is a bug, never a silent write into a neighbour.
class Rows {
 public:
  Rows(std::vector<uint32_t>& words, size_t first_word) : words_(words), base_(first_word) {}

  // ORs `value` in at bit `bit` of row `row`; bit + the value's width stays below 64.
  void put(uint64_t row, uint32_t bit, uint32_t value) {
    const uint64_t placed = uint64_t{value} << bit;
    const size_t word = base_ + 2 * row;
    words_.at(word) |= static_cast<uint32_t>(placed);
    words_.at(word + 1) |= static_cast<uint32_t>(placed >> 32);
  }
  void set_bit(uint64_t row, uint32_t bit) { put(row, bit, 1u); }

 private:
  std::vector<uint32_t>& words_;
  size_t base_;
};

// The NP's filters must lie inside the tensor: the flat reads below would otherwise
// take values of the next channel.
void check_filter_range(Dense const& weights, uint32_t first, uint32_t count) {
  const uint32_t filters = weights.dimensions()[0];
  if (uint64_t{first} + count > filters) {
    throw std::out_of_range("Filters " + std::to_string(first) + " to " + std::to_string(uint64_t{first} + count - 1) +
                            " are outside the " + std::to_string(filters) + " filters of the weights");
  }
}

uint32_t std_kernel(Dense const& weights) {
  const uint32_t k = weights.dimensions()[3];
  if (k != 1 && k != 3 && k != 5 && k != 7) throw std::runtime_error("Unsupported kernel size");
  return k;
}

// 4-bit sign-and-magnitude code: 7 -> 0xF, -7 -> 0x7, 0 and -8 -> 0.
uint32_t four_bit_code(int8_t weight) {
  const int value = weight;
  const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value) & 7u;
  return magnitude | (value > 0 ? 8u : 0u);
}

uint32_t separable_code(int8_t weight, int bits) {
  return bits == 4 ? int32_to_intN<4>(weight) : int32_to_intN<2>(weight);
}

}  // namespace

std::vector<uint32_t> format_std_cnp_weights(std::shared_ptr<const Dense> weights, bool two_bit, uint32_t first,
                                             uint32_t count) {
  if (!weights) throw std::invalid_argument("CNP weights are missing");
  Dense const& w = *weights;
  const int8_t* data = w.data<int8_t>();
  const Shape dims = w.dimensions();
  if (dims[2] != dims[3]) throw std::runtime_error("CNP: width and height must be equal");
  const uint32_t k = std_kernel(w);
  check_filter_range(w, first, count);

  const uint32_t planes = (k == 1 || two_bit) ? 2 : 1;
  // A slot holds one kernel's bits; 3x3 and 7x7 slots carry one pad bit.
  const uint32_t slot_bits = k * k + ((k == 3 || k == 7) ? 1 : 0);
  const uint32_t row_bits = k == 1 ? 48 : 50;
  const uint32_t slots_per_row = row_bits / slot_bits;
  const uint64_t block = round16(2 * ceil_div(round8(count) * planes, slots_per_row));
  const uint32_t channels = dims[1];

  std::vector<uint32_t> result(block * channels, 0u);
  for (uint32_t c = 0; c < channels; ++c) {
    Rows rows(result, c * block);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t f = first + i;
      for (uint32_t plane = 0; plane < planes; ++plane) {
        const int8_t wanted = plane == 0 ? 1 : -1;
        const uint64_t slot = uint64_t{i} * planes + plane;
        const uint64_t row = slot / slots_per_row;
        const uint32_t start = static_cast<uint32_t>(slot % slots_per_row) * slot_bits;
        for (uint32_t r = 0; r < k; ++r) {
          for (uint32_t j = 0; j < k; ++j) {
            if (data[w.index_of({f, c, r, j})] == wanted) rows.set_bit(row, start + r * k + j);
          }
        }
      }
    }
  }
  return result;
}

std::vector<uint32_t> format_4bits_std_cnp_weights(Dense const& weights, uint32_t first, uint32_t count) {
  const int8_t* data = weights.data<int8_t>();
  const uint32_t k = std_kernel(weights);
  check_filter_range(weights, first, count);
  const Shape dims = weights.dimensions();
  const uint32_t filters = dims[0];
  const uint32_t channels = dims[1];

  const uint64_t block = get_std_cnp_sram_size(k, 1, count, 4);
  std::vector<uint32_t> result(block * channels, 0u);
  for (uint32_t c = 0; c < channels; ++c) {
    Rows rows(result, c * block);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t f = first + i;
      const uint64_t group = i / 8;
      const uint32_t g = i % 8;
      if (k == 1) {
        // Filter-fastest storage: the channel's filters are consecutive elements.
        const uint32_t code = four_bit_code(data[uint64_t{c} * filters + f]);
        for (uint32_t b = 0; b < 4; ++b) {
          if ((code >> b) & 1u) {
            const uint64_t p = uint64_t{i} * 4 + b;
            rows.set_bit(p / 48, static_cast<uint32_t>(p % 48));
          }
        }
        continue;
      }
      for (uint32_t r = 0; r < k; ++r) {
        for (uint32_t j = 0; j < k; ++j) {
          const uint32_t code = four_bit_code(data[weights.index_of({f, c, r, j})]);
          for (uint32_t b = 0; b < 4; ++b) {
            if (!((code >> b) & 1u)) continue;
            if (k == 3) {
              // One kernel row of four filters per row, in bits 0-47.
              rows.set_bit(6 * group + 2 * r + g / 4, 12 * (g % 4) + 4 * j + b);
            } else if (k == 5) {
              // A group is one run of 16 rows; a code may straddle two rows.
              const uint32_t p = 160 * r + 20 * g + 4 * j + b;
              rows.set_bit(16 * group + p / 50, p % 50);
            } else {
              // Per kernel row, three sub-groups (filters 0-2, 3-5, 6-7) of two rows each.
              const uint32_t p = 28 * (g % 3) + 4 * j + b;
              rows.set_bit(42 * group + 6 * r + 2 * (g / 3) + p / 50, p % 50);
            }
          }
        }
      }
    }
  }
  return result;
}

std::vector<uint32_t> format_sep_cnp_dw_weights(Dense const& weights, int bits) {
  const int8_t* data = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  const uint32_t channels = dims[1];
  const uint32_t k = dims[3];
  const uint32_t d = get_dw_kernel_rows_per_word(k, bits);
  const uint32_t row_bits = k * static_cast<uint32_t>(bits);
  const uint64_t words = d < 2 * k ? 2 * ceil_div(k, d) * channels : 2 * ceil_div(channels, d / k);

  std::vector<uint32_t> result(words, 0u);
  Rows rows(result, 0);
  uint64_t row = 0;
  uint32_t bit = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < k; ++i) {
      // A kernel row is never split between two weight words.
      if (bit + row_bits > 50) {
        ++row;
        bit = 0;
      }
      for (uint32_t j = 0; j < k; ++j) {
        rows.put(row, bit, separable_code(data[weights.index_of({0, c, i, j})], bits));
        bit += static_cast<uint32_t>(bits);
      }
    }
    // The next kernel shares this word only when it fits whole.
    if (bit + row_bits * k > 50) {
      ++row;
      bit = 0;
    }
  }
  return result;
}

std::vector<uint32_t> format_sep_cnp_pw_weights(Dense const& weights, int bits, uint32_t first, uint32_t count) {
  const int8_t* data = weights.data<int8_t>();
  check_filter_range(weights, first, count);
  const Shape dims = weights.dimensions();
  const uint32_t filters = dims[0];
  const uint32_t channels = dims[1];
  const uint64_t rows_per_channel = get_nb_words_per_pw_channel(count, bits);
  const uint32_t step = static_cast<uint32_t>(bits);

  std::vector<uint32_t> result(2 * rows_per_channel * channels, 0u);
  for (uint32_t c = 0; c < channels; ++c) {
    Rows rows(result, 2 * rows_per_channel * c);
    uint64_t row = 0;
    uint32_t bit = 0;
    // Filter-fastest storage: the channel's filters are consecutive elements.
    const uint64_t start = uint64_t{c} * filters + first;
    for (uint32_t i = 0; i < count; ++i) {
      rows.put(row, bit, separable_code(data[start + i], bits));
      if (bit + 2 * step < 49) {
        bit += step;
      } else {
        ++row;
        bit = 0;
      }
    }
  }
  return result;
}

}  // namespace velmo::v1
