/*
 * Packs HRC parameters into images of 32-bit words. Weights go to three banks of 3-word chunks,
 * each chunk holding nine int8 values. hrc_weight_layout chooses the bank sizes and the step
 * function that moves from one chunk to the next, and place_hrc_weights, instantiated per step,
 * writes the bytes along that walk. hrc_weight_words and format_hrc_weights both derive the same
 * layout, so the reported size matches the banks written. The other formatters pack per-element
 * shifts, scales, biases, clip values, tokens and embeddings into one or two words each,
 * range-checking every field narrower than its source type.
 */
#include <velmo/hrc_formats.h>

#include <array>
#include <stdexcept>
#include <string>

namespace velmo {

namespace {

constexpr size_t kBanks = 3;
constexpr uint32_t kChunkWords = 3;
// A chunk is three words but carries only nine bytes: bytes 0-3 fill word 0, bytes 4-7 fill word
// 1, and byte 8 fills the low eight bits of word 2.
constexpr uint32_t kChunkBytes = 9;
constexpr uint32_t kWordsPerFullBank = 576;  // 192 chunks

using Step = void (*)(uint32_t*, uint32_t*);

// Accepts the range of a bits-wide two's complement value; for bits = 6 that is -32 to 31.
void check_signed(int value, int bits) {
  const int lowest = -(1 << (bits - 1));
  const int highest = (1 << (bits - 1)) - 1;
  if (value < lowest || value > highest) panic("%d cannot fit in a %d bits signed integer", value, bits);
}

// Tests only the upper bound; callers pass values read as uint8 (or shifted down from one), which
// are never negative.
void check_unsigned(int value, int bits) {
  if (value > (1 << bits) - 1) panic("%d cannot fit in a %d bits unsigned integer", value, bits);
}

// Going through uint8 keeps exactly eight bits, so -1 becomes 0xFF rather than a sign-extended
// 0xFFFFFFFF that would spill into the neighbouring fields.
uint32_t byte_of(int8_t value) { return static_cast<uint8_t>(value); }
// Keeps the low `bits` bits; -3 in 6 bits gives 61 (0x3D). bits must stay below 32 for the shift
// to be defined.
uint32_t twos_complement(int value, int bits) { return static_cast<uint32_t>(value) & ((1u << bits) - 1u); }

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

// Stays in the current bank and moves to its next chunk; with three channels each channel keeps
// its own bank.
void hrc_weights_step_each(uint32_t* address, uint32_t* bank) { *address += kChunkWords; }

// Alternates banks 0 and 1 and advances the address after leaving bank 1: the chunks land in bank
// 0 at 0, bank 1 at 0, bank 0 at 3, bank 1 at 3, and so on.
void hrc_weights_step_every_second(uint32_t* address, uint32_t* bank) {
  if (*bank == 1) *address += kChunkWords;
  *bank = *bank == 0 ? 1 : 0;
}

// Cycles through banks 0, 1 and 2, advancing the address each time bank 0 comes round again, so
// chunk i lands in bank i mod 3 at address 3 x (i / 3).
void hrc_weights_step_every_third(uint32_t* address, uint32_t* bank) {
  *bank = (*bank + 1) % 3;
  if (*bank == 0) *address += kChunkWords;
}

// Fills one bank up to 576 words before moving on: after the chunk at address 573 the address
// wraps to 0 and the bank number rises by one.
void hrc_weights_step_wrap_576(uint32_t* address, uint32_t* bank) {
  *address = (*address + kChunkWords) % kWordsPerFullBank;
  if (*address == 0) *bank += 1;
}

namespace {

// How a weights tensor spreads over the banks: its reading and the words of each bank.
struct HrcWeightLayout {
  // True when the dimensions read as [k, k, channels, filters]; otherwise they read as [filters,
  // channels, k, k].
  bool row_major;
  uint32_t k, channels, filters;
  // format_hrc_weights compares this pointer against the four step functions to pick the matching
  // template instantiation.
  Step step;
  std::array<uint32_t, kBanks> sizes;
};

// The layout, after every check the writer makes: the element type, the channel count
// and kernel, the bank room, and (as an element read would) that the coordinates read
// lie inside the tensor.
HrcWeightLayout hrc_weight_layout(Dense const& weights) {
  (void)weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  HrcWeightLayout layout{};
  layout.row_major = weights.layout() == Dense::Layout::RowMajor;
  const uint32_t k = layout.k = layout.row_major ? dims[1] : dims[2];
  const uint32_t channels = layout.channels = layout.row_major ? dims[2] : dims[1];
  const uint32_t filters = layout.filters = layout.row_major ? dims[3] : dims[0];
  // Each filter takes whole chunks of nine bytes: a 3x3 kernel takes one chunk, 4x4 two, 5x5
  // three, 7x7 six, and 16x16 twenty-nine (256 bytes).
  const uint32_t chunks_per_filter = ceil_div(k * k, kChunkBytes);
  const uint32_t chunks = chunks_per_filter * filters;  // per channel

  std::array<uint32_t, kBanks>& sizes = layout.sizes;
  sizes.fill(0u);
  // place_hrc_weights starts channel c in bank c, so with three channels each bank holds one
  // channel's chunks and all three banks are the same size.
  if (channels == 3) {
    layout.step = hrc_weights_step_each;
    sizes.fill(kChunkWords * chunks);
  } else {
    if (k == 3) {
      layout.step = hrc_weights_step_wrap_576;
    } else if (k == 4) {
      layout.step = hrc_weights_step_every_second;
    } else if (k == 5 || k == 7 || k == 16) {
      layout.step = hrc_weights_step_every_third;
    } else {
      throw std::runtime_error("Wrong kernel_size at HRC recording.");
    }
    // Every channel restarts at the first word of its own bank, so one channel is the
    // only other count whose chunks do not collide.
    if (channels != 1) {
      throw std::runtime_error("No HRC weight layout for " + std::to_string(channels) + " input channels");
    }
    // On one channel a 3x3 kernel fits 192 chunks per bank and 576 in all; 400 filters give two
    // full banks of 576 words and leave 16 chunks (48 words) for bank 2.
    if (k == 3) {
      const uint32_t per_bank = kWordsPerFullBank / kChunkWords;
      if (chunks > per_bank * kBanks) {
        throw std::runtime_error("No HRC weight layout for " + std::to_string(filters) +
                                 " filters of a 3x3 kernel on one channel");
      }
      for (uint32_t b = 0; b < chunks / per_bank; ++b) sizes[b] = kWordsPerFullBank;
      // At exactly 576 chunks all three banks are full and the index would be 3, so no partial
      // bank is written.
      if (chunks / per_bank < kBanks) sizes[chunks / per_bank] = kChunkWords * (chunks % per_bank);
    } else if (k == 4) {
      // A 4x4 kernel always gives an even chunk count (two per filter), so banks 0 and 1 come out
      // equal.
      sizes[0] = kChunkWords * ceil_div(chunks, 2);
      sizes[1] = kChunkWords * (chunks / 2);
    } else if (chunks > 0) {
      sizes[0] = kChunkWords * ceil_div(chunks, 3);
      sizes[1] = kChunkWords * ceil_div(chunks - 1, 3);
      sizes[2] = kChunkWords * (chunks / 3);
    }
  }
  // Empty dimensions skip the bound probe, since k - 1 or its neighbours would wrap around.
  if (k > 0 && channels > 0 && filters > 0) {
    if (layout.row_major) {
      (void)weights.index_of({k - 1, k - 1, channels - 1, filters - 1});
    } else {
      (void)weights.index_of({filters - 1, channels - 1, k - 1, k - 1});
    }
  }
  return layout;
}

// Writes the weights chunk after chunk, moving between chunks with STEP. Each filter's
// chunks follow the bank sizes' own count, so every word written lies in its bank.
template <Step step>
void place_hrc_weights(Dense const& weights, HrcWeightLayout const& layout,
                       std::vector<std::vector<uint32_t>>* banks) {
  // The banks must arrive zero-filled and sized by the layout, because bytes are ORed in, never
  // assigned.
  const int8_t* data = weights.data<int8_t>();
  Dense::Strides const& strides = weights.strides();
  // Element (p, q, c, f) of the row-major reading; the column-major tensor is [f, c, q, p].
  const size_t step_p = layout.row_major ? strides[0] : strides[3];
  const size_t step_q = layout.row_major ? strides[1] : strides[2];
  const size_t step_c = layout.row_major ? strides[2] : strides[1];
  const size_t step_f = layout.row_major ? strides[3] : strides[0];
  uint32_t* bank_words[kBanks] = {(*banks)[0].data(), (*banks)[1].data(), (*banks)[2].data()};
  const uint32_t k = layout.k;
  for (uint32_t c = 0; c < layout.channels; ++c) {
    // Every channel restarts at address 0 in bank c; only with three channels does the starting
    // bank differ per channel.
    uint32_t address = 0;
    uint32_t bank = c;
    for (uint32_t f = 0; f < layout.filters; ++f) {
      const int8_t* filter = data + c * step_c + f * step_f;
      uint32_t position = 0;  // bit position within the chunk
      for (uint32_t p = 0; p < k; ++p) {
        for (uint32_t q = 0; q < k; ++q) {
          // A full chunk (72 bits) moves on before the next byte, so a 4x4 filter puts bytes 0-8
          // in one chunk and bytes 9-15 in the next.
          if (position == 8 * kChunkBytes) {
            step(&address, &bank);
            position = 0;
          }
          // The byte at bit position 40, for example, goes to word address + 1 at bits 8-15.
          bank_words[bank][address + position / 32] |= byte_of(filter[p * step_p + q * step_q]) << (position % 32);
          position += 8;
        }
      }
      // The next filter starts a new chunk.
      if (position != 0) step(&address, &bank);
    }
  }
}

}  // namespace

uint64_t hrc_weight_words(Dense const& weights) {
  const HrcWeightLayout layout = hrc_weight_layout(weights);
  // The sum is taken in 64 bits so that three large bank sizes cannot overflow 32 bits.
  return uint64_t{layout.sizes[0]} + layout.sizes[1] + layout.sizes[2];
}

std::vector<std::vector<uint32_t>> format_hrc_weights(Dense const& weights) {
  const HrcWeightLayout layout = hrc_weight_layout(weights);
  std::vector<std::vector<uint32_t>> banks(kBanks);
  for (size_t b = 0; b < kBanks; ++b) banks[b].assign(layout.sizes[b], 0u);
  // Dispatching on the chosen step lets the walk call it directly; the final branch covers the
  // every-third step, the only one left.
  if (layout.step == hrc_weights_step_each) {
    place_hrc_weights<hrc_weights_step_each>(weights, layout, &banks);
  } else if (layout.step == hrc_weights_step_wrap_576) {
    place_hrc_weights<hrc_weights_step_wrap_576>(weights, layout, &banks);
  } else if (layout.step == hrc_weights_step_every_second) {
    place_hrc_weights<hrc_weights_step_every_second>(weights, layout, &banks);
  } else {
    place_hrc_weights<hrc_weights_step_every_third>(weights, layout, &banks);
  }
  return banks;
}

std::vector<uint32_t> format_hrc_activations(Dense const& output_shift, Dense const& output_scales,
                                             Dense const* max_value_shift, Dense const* max_value,
                                             Dense const& bias_shift, Dense const& bias) {
  const size_t count = bias.size();
  std::vector<uint32_t> words;
  words.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    // Without a clip value the max field is 0; without a clip shift the shift field is 0 and goes
    // unchecked.
    const uint32_t max = max_value ? max_value->at_index<uint8_t>(i) : 0u;
    const int max_shift = max_value_shift ? max_value_shift->at_index<uint8_t>(i) : 0;
    const int out_shift = output_shift.at_index<int8_t>(i);
    const uint32_t scale = output_scales.at_index<uint8_t>(i);
    const int b_shift = bias_shift.at_index<uint8_t>(i);
    const int8_t b = bias.at_index<int8_t>(i);
    check_signed(out_shift, kHrcOutputShiftBits);
    if (max_value_shift) check_unsigned(max_shift, kHrcClipShiftBits);
    check_unsigned(b_shift, kHrcBiasShiftBits);
    // First word: the output shift in the low bits, the scale from bit 6, the clip shift from bit
    // 14 and bit 0 of the clip value at bit 19. For max = 181, bit 0 (1) goes here and 181 >> 1 =
    // 90 fills bits 0-6 of the second word.
    words.push_back(twos_complement(out_shift, kHrcOutputShiftBits) | scale << 6 | static_cast<uint32_t>(max_shift) << 14 |
                    (max & 1u) << 19);
    // Second word: the remaining clip bits, the bias shift from bit 7 and the bias byte from bit
    // 12.
    words.push_back(((max >> 1) & 0x7Fu) | static_cast<uint32_t>(b_shift) << 7 | byte_of(b) << 12);
  }
  return words;
}

std::vector<uint32_t> format_hrc_lut_variables(Dense const& output_scales, Dense const& bias, Dense const& bias_shift,
                                               Dense const& output_shift, Dense const& activation_shift,
                                               Dense const& activation_scales) {
  const size_t count = bias.size();
  std::vector<uint32_t> words;
  words.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t scale = output_scales.at_index<uint8_t>(i);
    const int8_t b = bias.at_index<int8_t>(i);
    const int b_shift = bias_shift.at_index<uint8_t>(i);
    // Even word: the scale in bits 0-7, the bias in bits 8-15 and the low four bits of the bias
    // shift in bits 16-19; a shift of 21 (10101b) puts 5 here and 1 in bit 0 of the odd word.
    const uint32_t even = scale | byte_of(b) << 8 | (static_cast<uint32_t>(b_shift) & 0xFu) << 16;
    // The shift's fifth bit is a one-bit field of the odd word: its upper part is checked.
    check_unsigned(b_shift >> 4, kHrcBiasShiftBits - 4);
    const int out_shift = output_shift.at_index<int8_t>(i);
    check_signed(out_shift, kHrcOutputShiftBits);
    const int act_shift = activation_shift.at_index<int8_t>(i);
    check_signed(act_shift, kHrcActivationShiftBits);
    const uint32_t act_scale = activation_scales.at_index<uint8_t>(i);
    words.push_back(even);
    // Odd word: bias shift bit 4 at bit 0, the output shift from bit 1, the activation shift from
    // bit 7 and the activation scale from bit 13.
    words.push_back(static_cast<uint32_t>(b_shift >> 4) | twos_complement(out_shift, kHrcOutputShiftBits) << 1 |
                    twos_complement(act_shift, kHrcActivationShiftBits) << 7 | act_scale << 13);
  }
  return words;
}

std::vector<uint32_t> format_hrc_pos_embs_params(Dense const& a, Dense const& b, Dense const& c) {
  // One word per entry of a's first dimension; b and c are read at the same indices.
  const uint32_t count = a.dimensions()[0];
  std::vector<uint32_t> words;
  words.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const int av = a.at_index<uint8_t>(i);
    const int bv = b.at_index<int8_t>(i);
    const uint32_t cv = c.at_index<uint8_t>(i);
    check_unsigned(av, 5);
    check_signed(bv, 6);
    // a goes in bits 0-4, c in bits 8-15, and b as 6-bit two's complement in bits 16-21, so b = -3
    // is stored as 61.
    words.push_back(static_cast<uint32_t>(av) | cv << 8 | twos_complement(bv, 6) << 16);
  }
  return words;
}

std::vector<uint32_t> format_hrc_tokens(Dense const& a, Dense const& b) {
  const Shape dims = a.dimensions();
  std::vector<uint32_t> words;
  if (dims[1] == 0) return words;  // a single row of values has no second dimension to walk
  Dense::Strides const& strides = a.strides();
  words.reserve(uint64_t{dims[0]} * dims[1]);
  for (uint32_t i = 0; i < dims[0]; ++i) {
    for (uint32_t j = 0; j < dims[1]; ++j) {
      // The offset comes from a's strides and b is read at the same offset, so b must share a's
      // storage layout.
      const size_t offset = i * strides[0] + j * strides[1];
      const int8_t av = a.at_index<int8_t>(offset);
      const int bv = b.at_index<uint8_t>(offset);
      check_unsigned(bv, 5);
      // The value byte goes in bits 0-7 and the 5-bit b in bits 8-12.
      words.push_back(byte_of(av) | static_cast<uint32_t>(bv) << 8);
    }
  }
  return words;
}

std::vector<uint32_t> format_hrc_pos_embeddings(Dense const& a) {
  const Shape dims = a.dimensions();
  std::vector<uint32_t> words;
  if (dims[1] == 0) return words;
  Dense::Strides const& strides = a.strides();
  for (uint32_t i = 0; i < dims[0]; ++i) {
    // Four values go in each word, the first at bits 0-7. Each row starts a fresh word, and a
    // short last group leaves its upper bytes 0: a row of 6 gives two words, the second using bits
    // 0-15.
    for (uint32_t j = 0; j < dims[1]; j += 4) {
      uint32_t word = 0;
      for (uint32_t m = 0; m < 4 && j + m < dims[1]; ++m) {
        word |= byte_of(a.at_index<int8_t>(i * strides[0] + (j + m) * strides[1])) << (8 * m);
      }
      words.push_back(word);
    }
  }
  return words;
}

}  // namespace velmo
