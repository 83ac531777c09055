#include "v1/cnp_weights.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "v1/cnp_weight_sizes.h"
#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Writes into the 64-bit rows of one block of a packed result. Every access is checked:
// a position past the block is a bug, never a silent write into a neighbour.
class Rows {
 public:
  Rows(std::vector<uint32_t>& words, size_t first_word)
      : words_(words), data_(words.data()), size_(words.size()), base_(first_word) {}

  // ORs `value` in at bit `bit` of row `row`; bit + the value's width stays below 64.
  // The words' place and count are held here, so that a packing loop need not read them
  // again after each write; past the end the vector's own check refuses.
  void put(uint64_t row, uint32_t bit, uint32_t value) {
    const uint64_t placed = uint64_t{value} << bit;
    const size_t word = base_ + 2 * row;
    if (word + 1 >= size_) {
      words_.at(word) |= static_cast<uint32_t>(placed);
      words_.at(word + 1) |= static_cast<uint32_t>(placed >> 32);
      return;
    }
    data_[word] |= static_cast<uint32_t>(placed);
    data_[word + 1] |= static_cast<uint32_t>(placed >> 32);
  }

 private:
  std::vector<uint32_t>& words_;
  uint32_t* data_;
  size_t size_;
  size_t base_;
};

// As Rows, unchecked, for the standard layouts: their block sizes come from the same
// slot arithmetic that places the rows (a filter's last row is below the rows of its
// group of eight, and a block holds whole groups), so no row is past its block.
class BlockRows {
 public:
  BlockRows(std::vector<uint32_t>& words, size_t first_word) : words_(words.data() + first_word) {}

  // ORs `value` in at bit `bit` of row `row`; bit + the value's width stays below 64.
  void put(uint64_t row, uint32_t bit, uint64_t value) {
    const uint64_t placed = value << bit;
    words_[2 * row] |= static_cast<uint32_t>(placed);
    words_[2 * row + 1] |= static_cast<uint32_t>(placed >> 32);
  }
  // `width` bits (below 50) at position `p` of a run of 50-bit rows from `first_row`:
  // the bits past a row's 50th go on from bit 0 of the next row.
  void put_run(uint64_t first_row, uint64_t p, uint32_t width, uint64_t value) {
    const uint64_t row = first_row + p / 50;
    const uint32_t bit = static_cast<uint32_t>(p % 50);
    if (bit + width <= 50) {
      put(row, bit, value);
      return;
    }
    put(row, bit, value & ((uint64_t{1} << (50 - bit)) - 1));
    put(row + 1, 0, value >> (50 - bit));
  }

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
  // Asks for the cache lines of `bytes` bytes from `at`, read a little later: the
  // hardware does not follow a walk whose steps are this far apart.
  static void prefetch(const int8_t* at, size_t bytes) {
    __builtin_prefetch(at);
    if (bytes > 1) __builtin_prefetch(at + bytes - 1);
  }

 private:
  Dense::Strides const& strides_;
};

constexpr ValueRange kFourBitRange = std_cnp_weight_range(4, 1);

[[noreturn]] __attribute__((noinline, cold)) void refuse_four_bit_weight(int value) {
  refuse_unstorable_weight(value, kFourBitRange, "a 4-bit sign-and-magnitude code");
}

// The 4-bit sign-and-magnitude code of each int8 value, indexed by its byte: 7 -> 0xF,
// -7 -> 0x7, 0 -> 0; a value without code (-128 to -8, 8 to 127) has kNoFourBitCode.
constexpr uint8_t kNoFourBitCode = 0x10;
constexpr std::array<uint8_t, 256> kFourBitCodes = [] {
  std::array<uint8_t, 256> codes{};
  for (int value = -128; value < 128; ++value) {
    const int magnitude = value < 0 ? -value : value;
    codes[static_cast<uint8_t>(value)] = kFourBitRange.holds(value)
                                             ? static_cast<uint8_t>(magnitude | (value > 0 ? 8 : 0))
                                             : kNoFourBitCode;
  }
  return codes;
}();

// The code of `weight`, its table entry ORed into `entries`: a weight without code is
// refused by the caller once the packing loop is done (kNoFourBitCode in `entries`),
// which a test of each weight would slow down. Until then it packs as 0.
uint32_t four_bit_code(int8_t weight, uint32_t& entries) {
  const uint8_t entry = kFourBitCodes[static_cast<uint8_t>(weight)];
  entries |= entry;
  return entry & 0xFu;
}

// The first weight without a 4-bit code, `weight_at(c, i, r, j)` read in the packer's
// order (kernel row r, channel c, filter i, tap j), refused; there is one.
template <class WeightAt>
[[noreturn]] void refuse_first_four_bit_weight(WeightAt const& weight_at, uint32_t k, uint32_t channels,
                                               uint32_t count) {
  for (uint32_t r = 0; r < k; ++r) {
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = 0; j < k; ++j) {
          const int weight = weight_at(c, i, r, j);
          if (!kFourBitRange.holds(weight)) refuse_four_bit_weight(weight);
        }
      }
    }
  }
  throw std::logic_error("no weight without a 4-bit code to refuse");
}

uint32_t separable_code(int8_t weight, int bits) {
  return bits == 4 ? int32_to_intN<4>(weight) : int32_to_intN<2>(weight);
}

// Channels read ahead of the one being packed.
constexpr uint32_t kAhead = 8;

// Rows of a slot layout of 1- and 2-bit weights: planes, bits of a slot, slots a row.
struct StdSlots {
  uint32_t planes, slot_bits, slots_per_row;
};
StdSlots std_slots(uint32_t k, bool two_bit) {
  const uint32_t planes = std_cnp_planes(two_bit, k);
  // A slot holds one kernel's bits; 3x3 and 7x7 slots carry one pad bit.
  const uint32_t slot_bits = k * k + ((k == 3 || k == 7) ? 1 : 0);
  const uint32_t row_bits = k == 1 ? 48 : 50;
  return {planes, slot_bits, row_bits / slot_bits};
}

// One tap of one channel, `count` filters a constant `step` apart: the tap's bit (at
// `bit`) ORed into each filter's "+" mask `p` and, when `m` is given, its "-" mask, and
// each filter's weight, less the range's lowest value, kept in `worst` when larger. A
// weight the planes cannot hold is one whose offset (as a byte) passes the range's
// span; finding it from `worst` once all taps are placed costs the loop one byte lane,
// where a test of each weight slows it down. The pointers never overlap.
template <class Mask, bool kMinus, bool kContiguous>
void place_tap(const int8_t* __restrict tap, size_t step, Mask* __restrict p, Mask* __restrict m,
               uint8_t* __restrict worst, uint32_t bit, int8_t lowest, uint32_t count) {
  const Mask set = static_cast<Mask>(Mask{1} << bit);
  for (uint32_t i = 0; i < count; ++i) {
    const int8_t weight = tap[kContiguous ? i : i * step];
    p[i] = static_cast<Mask>(p[i] | (set & static_cast<Mask>(-Mask{weight == 1})));
    if constexpr (kMinus) m[i] = static_cast<Mask>(m[i] | (set & static_cast<Mask>(-Mask{weight == -1})));
    const uint8_t offset = static_cast<uint8_t>(weight - lowest);
    worst[i] = std::max(worst[i], offset);
  }
}

// The 1- and 2-bit planes of every channel. Each filter's kernel on a channel becomes
// a mask of its weights of +1 (plane 0) and one of its weights of -1 (plane 1, when
// there is one), bit r k + j for tap (r, j). The weights are read tap by tap, channel
// after channel, the NP's filters of a channel together: in the usual storage
// (filter fastest, then channel, row, column) that walks the tensor in address order,
// one constant step from channel to channel. Mask is wide enough for k x k bits: the
// narrowest such type, as the loop works on as many masks at once as fit a register.
// Returns whether some weight lies outside `range`, which the planes cannot say.
template <class Mask>
bool place_std_planes(std::vector<uint32_t>& result, const int8_t* data, Offsets const& at, size_t filter_step,
                      StdSlots const& slots, ValueRange range, uint64_t block, uint32_t channels, uint32_t k,
                      uint32_t first, uint32_t count) {
  const int8_t lowest = static_cast<int8_t>(range.lowest);
  const bool two_planes = slots.planes == 2;
  std::vector<Mask> plus(uint64_t{channels} * count), minus(two_planes ? uint64_t{channels} * count : 0);
  std::vector<uint8_t> worst(count, 0);
  const size_t channel_step = at(0, 1, 0, 0);
  for (uint32_t j = 0; j < k; ++j) {
    for (uint32_t r = 0; r < k; ++r) {
      const uint32_t bit = r * k + j;
      const int8_t* tap = data + at(first, 0, r, j);
      Mask* p = plus.data();
      Mask* m = minus.data();
      for (uint32_t c = 0; c < channels; ++c, tap += channel_step, p += count) {
        if (c + kAhead < channels) Offsets::prefetch(tap + kAhead * channel_step, count * filter_step);
        if (filter_step == 1) {
          if (two_planes) {
            place_tap<Mask, true, true>(tap, 1, p, m, worst.data(), bit, lowest, count);
          } else {
            place_tap<Mask, false, true>(tap, 1, p, nullptr, worst.data(), bit, lowest, count);
          }
        } else if (two_planes) {
          place_tap<Mask, true, false>(tap, filter_step, p, m, worst.data(), bit, lowest, count);
        } else {
          place_tap<Mask, false, false>(tap, filter_step, p, nullptr, worst.data(), bit, lowest, count);
        }
        if (two_planes) m += count;
      }
    }
  }
  for (uint32_t c = 0; c < channels; ++c) {
    BlockRows rows(result, c * block);
    const Mask* p = plus.data() + uint64_t{c} * count;
    const Mask* m = two_planes ? minus.data() + uint64_t{c} * count : nullptr;
    // Slot s (filter i's planes are slots i x planes ...) is slot s mod slots_per_row
    // of row s / slots_per_row.
    uint64_t row = 0;
    uint32_t in_row = 0;
    auto put_slot = [&](Mask mask) {
      rows.put(row, in_row * slots.slot_bits, mask);
      if (++in_row == slots.slots_per_row) {
        in_row = 0;
        ++row;
      }
    };
    for (uint32_t i = 0; i < count; ++i) {
      put_slot(p[i]);
      if (two_planes) put_slot(m[i]);
    }
  }
  const uint8_t span = static_cast<uint8_t>(range.highest - range.lowest);
  return std::any_of(worst.begin(), worst.end(), [span](uint8_t offset) { return offset > span; });
}

// The first weight of the NP's filters outside `range`, refused.
[[noreturn]] void refuse_first_outside(const int8_t* data, Offsets const& at, ValueRange range, uint32_t channels,
                                       uint32_t k, uint32_t first, uint32_t count, std::string const& format) {
  for (uint64_t f = first; f < uint64_t{first} + count; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t r = 0; r < k; ++r) {
        for (uint32_t j = 0; j < k; ++j) {
          const int weight = data[at(f, c, r, j)];
          if (!range.holds(weight)) refuse_unstorable_weight(weight, range, format);
        }
      }
    }
  }
  throw std::logic_error("no weight outside the planes' range to refuse");
}

}  // namespace

uint64_t std_cnp_channel_words(Dense const& weights, int weights_bits, uint32_t first, uint32_t count) {
  (void)weights.data<int8_t>();  // int8-stored, or the packers' type error
  const Shape dims = weights.dimensions();
  if (weights_bits != 4 && dims[2] != dims[3]) throw std::runtime_error("CNP: width and height must be equal");
  const uint32_t k = std_kernel(weights);
  check_filter_range(weights, first, count);
  return std_cnp_weight_words(k, 1, count, weights_bits == 4 ? 4 : weights_bits == 2 ? 2 : 1);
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
  const ValueRange range = std_cnp_weight_range(two_bit ? 2 : 1, k);
  auto place = [&](auto mask) {
    return place_std_planes<decltype(mask)>(result, data, at, w.strides()[0], slots, range, block, channels, k,
                                            first, count);
  };
  const bool outside = k == 1   ? place(uint8_t{})
                       : k == 3 ? place(uint16_t{})
                       : k == 5 ? place(uint32_t{})
                                : place(uint64_t{});
  if (outside) {
    refuse_first_outside(data, at, range, channels, k, first, count,
                         slots.planes == 2 ? "a \"+\" or \"-\" plane bit" : "a \"+\" plane bit");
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
  uint32_t entries = 0;
  if (k == 1) {
    // Filter-fastest storage: the channel's filters are consecutive elements. A code
    // takes bits 4i .. 4i + 3 of the run of 48-bit rows.
    for (uint32_t c = 0; c < channels; ++c) {
      BlockRows rows(result, c * block);
      const int8_t* channel = data + uint64_t{c} * filters + first;
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t p = uint64_t{i} * 4;
        rows.put(p / 48, static_cast<uint32_t>(p % 48), four_bit_code(channel[i], entries));
      }
    }
    if (entries & kNoFourBitCode) {
      refuse_first_four_bit_weight(
          [&](uint32_t c, uint32_t i, uint32_t, uint32_t) { return data[uint64_t{c} * filters + first + i]; }, k,
          channels, count);
    }
    return result;
  }
  const Offsets at(weights, {first + count - 1, channels - 1, k - 1, k - 1});
  // A kernel row's codes (tap j at bits 4j) are put together in a register and take one
  // run of 4k bits:
  //   k 3: one kernel row of four filters per row, in bits 0-47: filter g of group G,
  //        kernel row r at row 6G + 2r + g/4, bit 12 (g mod 4);
  //   k 5: a group is one run of 16 rows of 50 bits, kernel row r at bit 160r + 20g of
  //        the run (a run may straddle two rows);
  //   k 7: per kernel row, three sub-groups (filters 0-2, 3-5, 6-7) of two rows each: at
  //        row 42G + 6r + 2 (g / 3), bit 28 (g mod 3) of the pair.
  // The weights are read kernel row by kernel row, channel after channel, the NP's
  // filters of a channel together: in the usual storage (filter fastest, then channel,
  // row, column) each of the row's k taps is walked in address order, one constant step
  // from channel to channel.
  const size_t filter_step = weights.strides()[0];
  const size_t channel_step = at(0, 1, 0, 0);
  const size_t column_step = at(0, 0, 0, 1);
  for (uint32_t r = 0; r < k; ++r) {
    const int8_t* row_taps = data + at(first, 0, r, 0);
    for (uint32_t c = 0; c < channels; ++c, row_taps += channel_step) {
      if (c + kAhead < channels) {
        for (uint32_t j = 0; j < k; ++j) {
          Offsets::prefetch(row_taps + kAhead * channel_step + j * column_step, count * filter_step);
        }
      }
      BlockRows rows(result, c * block);
      for (uint32_t i = 0; i < count; ++i) {
        const int8_t* taps = row_taps + i * filter_step;
        uint64_t codes = 0;
        for (uint32_t j = 0; j < k; ++j) {
          codes |= uint64_t{four_bit_code(taps[j * column_step], entries)} << (4 * j);
        }
        const uint64_t group = i / 8;
        const uint32_t g = i % 8;
        if (k == 3) {
          rows.put(6 * group + 2 * r + g / 4, 12 * (g % 4), codes);
        } else if (k == 5) {
          rows.put_run(16 * group, 160 * r + 20 * g, 20, codes);
        } else {
          rows.put_run(42 * group + 6 * r + 2 * (g / 3), 28 * (g % 3), 28, codes);
        }
      }
    }
  }
  if (entries & kNoFourBitCode) {
    refuse_first_four_bit_weight(
        [&](uint32_t c, uint32_t i, uint32_t r, uint32_t j) { return data[at(first + i, c, r, j)]; }, k, channels,
        count);
  }
  return result;
}

// Pointwise codes of one channel's `count` filters from `weights`, code by code into the
// block at `first_word`; a weight without code panics.
void place_pw_codes(std::vector<uint32_t>& result, size_t first_word, const int8_t* weights, int bits,
                    uint32_t count) {
  Rows rows(result, first_word);
  const uint32_t step = static_cast<uint32_t>(bits);
  uint64_t row = 0;
  uint32_t bit = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rows.put(row, bit, separable_code(weights[i], bits));
    if (bit + 2 * step < 49) {
      bit += step;
    } else {
      ++row;
      bit = 0;
    }
  }
}

// The N-bit codes (N = 2 or 4) of the 8 int8 values of `bytes` side by side, the first
// lowest: 8 N bits.
template <int N>
uint64_t gather_codes(uint64_t bytes) {
  if constexpr (N == 4) {
    bytes &= 0x0F0F0F0F0F0F0F0Full;
    bytes = (bytes | bytes >> 4) & 0x00FF00FF00FF00FFull;
    bytes = (bytes | bytes >> 8) & 0x0000FFFF0000FFFFull;
    return (bytes | bytes >> 16) & 0xFFFFFFFFull;
  } else {
    bytes &= 0x0303030303030303ull;
    bytes = (bytes | bytes >> 6) & 0x000F000F000F000Full;
    bytes = (bytes | bytes >> 12) & 0x000000FF000000FFull;
    return (bytes | bytes >> 24) & 0xFFFFull;
  }
}

// Bits set in the bytes of `bytes` whose value has no N-bit code: each byte plus
// 2^(N-1), without carry into the next, keeps bits above the N low ones.
template <int N>
uint64_t without_code(uint64_t bytes) {
  constexpr uint64_t kHalf = 0x0101010101010101ull << (N - 1);
  constexpr uint64_t kAboveCode = 0x0101010101010101ull * (0xFFu << N & 0xFFu);
  const uint64_t offset = ((bytes & 0x7F7F7F7F7F7F7F7Full) + kHalf) ^ (bytes & 0x8080808080808080ull);
  return offset & kAboveCode;
}

// `count` (at most 8) bytes from `at`, the first lowest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes are read into words least significant first");
uint64_t load_bytes(const int8_t* at, size_t count) {
  uint64_t bytes = 0;
  std::memcpy(&bytes, at, count);
  return bytes;
}

// The codes of 8 or fewer weights (`count`) from `weights` put into `row` at code `at`;
// bits of those without code ORed into `seen`.
template <int N>
void add_pw_codes(const int8_t* weights, size_t count, size_t at, uint64_t& row, uint64_t& seen) {
  const uint64_t bytes = load_bytes(weights, count);
  seen |= without_code<N>(bytes);
  row |= gather_codes<N>(bytes) << (N * at);
}

// A channel's `count` pointwise codes, 48 / N a row (48 bits), each row's words written
// once: whole rows, then the last one with the codes of 0 past the weights. Unchecked,
// as BlockRows: the channel's block is sized from the same 48-bit rows, so it holds
// them all. Returns whether some weight has no code (its bits are then whatever the
// mask left).
template <int N>
bool place_pw_rows(const int8_t* weights, uint32_t count, uint32_t* words) {
  constexpr uint32_t kCodes = 48 / N;
  uint64_t seen = 0;
  auto put = [&words](uint64_t row) {
    words[0] = static_cast<uint32_t>(row);
    words[1] = static_cast<uint32_t>(row >> 32);
    words += 2;
  };
  uint32_t first = 0;
  for (; first + kCodes <= count; first += kCodes) {
    uint64_t row = 0;
    for (uint32_t at = 0; at < kCodes; at += 8) {
      add_pw_codes<N>(weights + first + at, std::min(8u, kCodes - at), at, row, seen);
    }
    put(row);
  }
  if (first < count) {
    uint64_t row = 0;
    for (uint32_t at = 0; first + at < count; at += 8) {
      add_pw_codes<N>(weights + first + at, std::min(8u, count - first - at), at, row, seen);
    }
    put(row);
  }
  return seen != 0;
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

  std::vector<uint32_t> result(2 * rows_per_channel * channels, 0u);
  for (uint32_t c = 0; c < channels; ++c) {
    // Filter-fastest storage: the channel's filters are consecutive elements.
    const int8_t* channel = data + uint64_t{c} * filters + first;
    const size_t block = 2 * rows_per_channel * c;
    // 2- and 4-bit codes fill the 48 bits of a row: their rows are put together whole.
    // After a weight without code, the channel is packed again code by code, which
    // refuses the first such weight.
    if (bits == 4 && !place_pw_rows<4>(channel, count, result.data() + block)) continue;
    if (bits == 2 && !place_pw_rows<2>(channel, count, result.data() + block)) continue;
    place_pw_codes(result, block, channel, bits, count);
  }
  return result;
}

}  // namespace velmo::v1
