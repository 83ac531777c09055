#include "v1/cnp_weights.h"

#include <algorithm>
#include <initializer_list>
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

 private:
  std::vector<uint32_t>& words_;
  size_t base_;
};

// As Rows, unchecked, for the standard layouts: their block sizes come from the same
// slot arithmetic that places the rows (a filter's last row is below the rows of its
// group of eight, and a block holds whole groups), so no row is past its block.
class BlockRows {
 public:
  BlockRows(std::vector<uint32_t>& words, size_t first_word) : words_(words.data() + first_word) {}

  void put(uint64_t row, uint32_t bit, uint32_t value) {
    const uint64_t placed = uint64_t{value} << bit;
    words_[2 * row] |= static_cast<uint32_t>(placed);
    words_[2 * row + 1] |= static_cast<uint32_t>(placed >> 32);
  }
  void set_bit(uint64_t row, uint32_t bit) { put(row, bit, 1u); }

 private:
  uint32_t* words_;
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

// The storage offsets of [filter, channel, row, column] elements, read straight from
// the strides. `last` is the largest coordinate of every axis the packer reads: once it
// is in range (index_of raises as an element read would), all the reads are.
class Offsets {
 public:
  Offsets(Dense const& weights, std::initializer_list<uint32_t> last) : strides_(weights.strides()) {
    (void)weights.index_of(last);
  }
  size_t operator()(uint64_t f, uint64_t c, uint64_t r, uint64_t j) const {
    return f * strides_[0] + c * strides_[1] + r * strides_[2] + j * strides_[3];
  }

 private:
  Dense::Strides const& strides_;
};

// 4-bit sign-and-magnitude code: 7 -> 0xF, -7 -> 0x7, 0 and -8 -> 0.
uint32_t four_bit_code(int8_t weight) {
  const int value = weight;
  const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value) & 7u;
  return magnitude | (value > 0 ? 8u : 0u);
}

uint32_t separable_code(int8_t weight, int bits) {
  return bits == 4 ? int32_to_intN<4>(weight) : int32_to_intN<2>(weight);
}

// Rows of a slot layout of 1- and 2-bit weights: planes, bits of a slot, slots a row.
struct StdSlots {
  uint32_t planes, slot_bits, slots_per_row;
};
StdSlots std_slots(uint32_t k, bool two_bit) {
  const uint32_t planes = (k == 1 || two_bit) ? 2 : 1;
  // A slot holds one kernel's bits; 3x3 and 7x7 slots carry one pad bit.
  const uint32_t slot_bits = k * k + ((k == 3 || k == 7) ? 1 : 0);
  const uint32_t row_bits = k == 1 ? 48 : 50;
  return {planes, slot_bits, row_bits / slot_bits};
}

}  // namespace

uint64_t std_cnp_channel_words(Dense const& weights, int weights_bits, uint32_t first, uint32_t count) {
  (void)weights.data<int8_t>();  // int8-stored, or the packers' type error
  const Shape dims = weights.dimensions();
  if (weights_bits == 4) {
    const uint32_t k = std_kernel(weights);
    check_filter_range(weights, first, count);
    return get_std_cnp_sram_size(k, 1, count, 4);
  }
  if (dims[2] != dims[3]) throw std::runtime_error("CNP: width and height must be equal");
  const uint32_t k = std_kernel(weights);
  check_filter_range(weights, first, count);
  const StdSlots slots = std_slots(k, weights_bits == 2);
  return round16(2 * ceil_div(round8(count) * slots.planes, slots.slots_per_row));
}

std::vector<uint32_t> format_std_cnp_weights(std::shared_ptr<const Dense> weights, bool two_bit, uint32_t first,
                                             uint32_t count) {
  if (!weights) throw std::invalid_argument("CNP weights are missing");
  Dense const& w = *weights;
  const uint64_t block = std_cnp_channel_words(w, two_bit ? 2 : 1, first, count);
  const int8_t* data = w.data<int8_t>();
  const uint32_t k = w.dimensions()[3];
  const uint32_t channels = w.dimensions()[1];
  const StdSlots slots = std_slots(k, two_bit);

  std::vector<uint32_t> result(block * channels, 0u);
  if (count == 0 || channels == 0) return result;
  const Offsets at(w, {first + count - 1, channels - 1, k - 1, k - 1});
  for (uint32_t c = 0; c < channels; ++c) {
    BlockRows rows(result, c * block);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t f = first + i;
      // Plane 0 takes the weights of +1, plane 1 (when there is one) those of -1.
      const uint64_t slot = uint64_t{i} * slots.planes;
      const uint64_t plus_row = slot / slots.slots_per_row;
      const uint32_t plus_start = static_cast<uint32_t>(slot % slots.slots_per_row) * slots.slot_bits;
      const uint64_t minus_row = (slot + 1) / slots.slots_per_row;
      const uint32_t minus_start = static_cast<uint32_t>((slot + 1) % slots.slots_per_row) * slots.slot_bits;
      for (uint32_t r = 0; r < k; ++r) {
        for (uint32_t j = 0; j < k; ++j) {
          const int8_t weight = data[at(f, c, r, j)];
          if (weight == 1) {
            rows.set_bit(plus_row, plus_start + r * k + j);
          } else if (weight == -1 && slots.planes == 2) {
            rows.set_bit(minus_row, minus_start + r * k + j);
          }
        }
      }
    }
  }
  return result;
}

std::vector<uint32_t> format_4bits_std_cnp_weights(Dense const& weights, uint32_t first, uint32_t count) {
  const uint64_t block = std_cnp_channel_words(weights, 4, first, count);
  const int8_t* data = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  const uint32_t k = dims[3];
  const uint32_t filters = dims[0];
  const uint32_t channels = dims[1];

  std::vector<uint32_t> result(block * channels, 0u);
  if (count == 0 || channels == 0) return result;
  if (k == 1) {
    // Filter-fastest storage: the channel's filters are consecutive elements. A code
    // takes bits 4i .. 4i + 3 of the run of 48-bit rows.
    for (uint32_t c = 0; c < channels; ++c) {
      BlockRows rows(result, c * block);
      const int8_t* channel = data + uint64_t{c} * filters + first;
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t p = uint64_t{i} * 4;
        rows.put(p / 48, static_cast<uint32_t>(p % 48), four_bit_code(channel[i]));
      }
    }
    return result;
  }
  const Offsets at(weights, {first + count - 1, channels - 1, k - 1, k - 1});
  for (uint32_t c = 0; c < channels; ++c) {
    BlockRows rows(result, c * block);
    if (k == 3) {
      // One kernel row of four filters per row, in bits 0-47: filter g of group G, kernel
      // row r go to row 6G + 2r + g/4 at bit 12 (g mod 4) + 4j.
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t f = first + i;
        const uint64_t group = i / 8;
        const uint32_t g = i % 8;
        for (uint32_t r = 0; r < 3; ++r) {
          const uint32_t codes = four_bit_code(data[at(f, c, r, 0)]) | four_bit_code(data[at(f, c, r, 1)]) << 4 |
                                 four_bit_code(data[at(f, c, r, 2)]) << 8;
          rows.put(6 * group + 2 * r + g / 4, 12 * (g % 4), codes);
        }
      }
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t f = first + i;
      const uint64_t group = i / 8;
      const uint32_t g = i % 8;
      for (uint32_t r = 0; r < k; ++r) {
        for (uint32_t j = 0; j < k; ++j) {
          const uint32_t code = four_bit_code(data[at(f, c, r, j)]);
          if (code == 0) continue;
          if (k == 5) {
            // A group is one run of 16 rows; a code may straddle two rows.
            const uint32_t p = 160 * r + 20 * g + 4 * j;
            const uint32_t bit = p % 50;
            rows.put(16 * group + p / 50, bit, code & ((1u << std::min(4u, 50 - bit)) - 1));
            if (bit > 46) rows.put(16 * group + p / 50 + 1, 0, code >> (50 - bit));
          } else {
            // Per kernel row, three sub-groups (filters 0-2, 3-5, 6-7) of two rows each.
            const uint32_t p = 28 * (g % 3) + 4 * j;
            const uint32_t bit = p % 50;
            const uint64_t row = 42 * group + 6 * r + 2 * (g / 3) + p / 50;
            rows.put(row, bit, code & ((1u << std::min(4u, 50 - bit)) - 1));
            if (bit > 46) rows.put(row + 1, 0, code >> (50 - bit));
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
