#include "v1/fnp_memory.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <velmo/dma_header.h>
#include <velmo/host_hooks.h>
#include <velmo/layer.h>

#include "v1/errors.h"
#include "v1/threshold_memory.h"
#include "v1/value_texts.h"
#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

struct NeuronLayout {
  uint64_t magnitude_bits;  // M
  uint64_t groups;          // G: 32-input groups
  uint64_t words;           // W: words per neuron
};

NeuronLayout neuron_layout(uint64_t inputs, int weights_bits) {
  check_weights_bits(weights_bits);
  const uint64_t b = static_cast<uint64_t>(weights_bits);
  const uint64_t magnitude_bits = fnp_magnitude_bits(weights_bits);
  const uint64_t planes = b > 1 ? 2 * (b - 1) : 1;
  const uint64_t groups = (inputs + 31) / 32;
  return {magnitude_bits, groups, planes * groups + 4};
}

uint32_t saturate(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// Neurons packed together: their weights of a 32-input group are read row by row of
// the weights' storage, whole rows of column-major weights (the layout the layer keeps)
// as long as neurons are at most this many, so that the weights are read in order.
constexpr uint64_t kTileNeurons = 2048;
// Only the M low bits of a magnitude have a plane, and an int8 magnitude has 8 bits.
constexpr uint64_t kMaxPlanes = 8;

// The planes of a tile's group, byte by byte: byte q (inputs 8q to 8q + 7 of the group)
// of plane k of neuron t at (4k + q) x tile + t. Bytes rather than words so that the
// neuron loop works on as many neurons per instruction as the vector unit holds bytes.
class TilePlanes {
 public:
  TilePlanes(uint64_t planes, uint64_t tile) : tile_(tile), bytes_(planes * 4 * tile) {}
  uint8_t* row(uint64_t k, uint32_t q) { return bytes_.data() + (4 * k + q) * tile_; }
  uint32_t word(uint64_t k, uint64_t t) const {
    uint8_t const* plane = bytes_.data() + 4 * k * tile_ + t;
    return uint32_t{plane[0]} | uint32_t{plane[tile_]} << 8 | uint32_t{plane[2 * tile_]} << 16 |
           uint32_t{plane[3 * tile_]} << 24;
  }
  void clear() { std::fill(bytes_.begin(), bytes_.end(), uint8_t{0}); }

 private:
  uint64_t tile_;
  std::vector<uint8_t> bytes_;
};

// Adds bit k of the magnitudes of the weights `row[t]` (t < count) to plane k of neuron
// t, positive (weight > 0) or negative, at `shift` in the plane's byte. The first plane's
// pass (kFirst) also ORs into `negatives` 0xFF when some weight is negative and into
// `magnitudes` every magnitude, so that no other pass reads the weights.
template <bool kFirst>
void add_plane(int8_t const* row, uint64_t count, uint64_t k, uint32_t shift, uint8_t* __restrict positive_bytes,
               uint8_t* __restrict negative_bytes, uint8_t& negatives, uint8_t& magnitudes) {
  uint8_t any_negative = 0;
  uint8_t all = 0;
  for (uint64_t t = 0; t < count; ++t) {
    const int8_t weight = row[t];
    const uint8_t negative_mask = weight < 0 ? 0xFF : 0;
    // -128 has the magnitude 128, which an unsigned byte holds.
    const auto magnitude = static_cast<uint8_t>(weight < 0 ? -weight : weight);
    if constexpr (kFirst) {
      any_negative |= negative_mask;
      all |= magnitude;
    }
    const auto plane_bit = static_cast<uint8_t>(((magnitude >> k) & 1u) << shift);
    positive_bytes[t] |= plane_bit & static_cast<uint8_t>(~negative_mask);
    negative_bytes[t] |= plane_bit & negative_mask;
  }
  if constexpr (kFirst) {
    negatives |= any_negative;
    magnitudes |= all;
  }
}

// Adds the weights `row[t]` (t < count) of input `bit` of the group to the positive
// (weight > 0) or negative planes k < M of neuron t. Returns 0xFF when some weight is
// negative; ORs every magnitude into `magnitudes`. M a template argument for the widths
// the rules take, so that the planes loop unrolls (0: `planes` planes). M is at least 1.
template <uint64_t M>
uint8_t add_plane_bits(int8_t const* row, uint64_t count, uint32_t bit, uint64_t planes, TilePlanes& positive,
                       TilePlanes& negative, uint8_t& magnitudes) {
  const uint64_t m = M != 0 ? M : planes;
  const uint32_t byte = bit / 8;
  const uint32_t shift = bit % 8;
  uint8_t negatives = 0;
  add_plane<true>(row, count, 0, shift, positive.row(0, byte), negative.row(0, byte), negatives, magnitudes);
  for (uint64_t k = 1; k < m; ++k) {
    add_plane<false>(row, count, k, shift, positive.row(k, byte), negative.row(k, byte), negatives, magnitudes);
  }
  return negatives;
}

// 1-bit weights of one group, stored neuron-fastest (`rows` input rows, `input_stride`
// apart): byte q of each neuron's plane is put together from inputs 8q to 8q + 7 at
// once and written once, where the bit-by-bit pass ORs into it eight times. Every
// weight is ORed into `seen`: bit 7 set means a negative weight, bits 1-6 a magnitude
// above 1, both refused by the caller.
void place_one_bit_group(int8_t const* rows, uint64_t input_stride, uint64_t count, uint64_t group_inputs,
                         TilePlanes& positive, uint8_t& seen) {
  for (uint32_t q = 0; q < 4; ++q) {
    uint8_t* __restrict out = positive.row(0, q);
    const uint64_t from = 8 * q;
    const uint64_t inputs = from < group_inputs ? std::min<uint64_t>(8, group_inputs - from) : 0;
    int8_t const* r = rows + from * input_stride;
    uint8_t all = 0;
    if (inputs == 8) {
      int8_t const* __restrict r0 = r;
      int8_t const* __restrict r1 = r + input_stride;
      int8_t const* __restrict r2 = r + 2 * input_stride;
      int8_t const* __restrict r3 = r + 3 * input_stride;
      int8_t const* __restrict r4 = r + 4 * input_stride;
      int8_t const* __restrict r5 = r + 5 * input_stride;
      int8_t const* __restrict r6 = r + 6 * input_stride;
      int8_t const* __restrict r7 = r + 7 * input_stride;
      for (uint64_t t = 0; t < count; ++t) {
        const auto b0 = static_cast<uint8_t>(r0[t]), b1 = static_cast<uint8_t>(r1[t]);
        const auto b2 = static_cast<uint8_t>(r2[t]), b3 = static_cast<uint8_t>(r3[t]);
        const auto b4 = static_cast<uint8_t>(r4[t]), b5 = static_cast<uint8_t>(r5[t]);
        const auto b6 = static_cast<uint8_t>(r6[t]), b7 = static_cast<uint8_t>(r7[t]);
        out[t] = static_cast<uint8_t>((b0 & 1) | (b1 & 1) << 1 | (b2 & 1) << 2 | (b3 & 1) << 3 | (b4 & 1) << 4 |
                                      (b5 & 1) << 5 | (b6 & 1) << 6 | (b7 & 1) << 7);
        all |= static_cast<uint8_t>(b0 | b1 | b2 | b3 | b4 | b5 | b6 | b7);
      }
    } else {
      for (uint64_t t = 0; t < count; ++t) {
        uint8_t byte = 0;
        for (uint64_t s = 0; s < inputs; ++s) {
          const auto b = static_cast<uint8_t>(r[s * input_stride + t]);
          byte = static_cast<uint8_t>(byte | (b & 1) << s);
          all |= b;
        }
        out[t] = byte;
      }
    }
    seen |= all;
  }
}

// Fills the weight planes of every neuron of `image` (laid out as `layout` says,
// zero-filled) from `data`, the int8 storage of `weights`. True when some weight is
// negative (its bits then are in the negative half, which 1-bit weights do not have: the
// caller refuses them). `magnitudes` gets every magnitude ORed in.
bool pack_fnp_weight_planes(const int8_t* data, Dense const& weights, int weights_bits, NeuronLayout const& layout,
                            uint32_t* image, uint8_t& magnitudes) {
  const Shape dims = weights.dimensions();
  const uint64_t neurons = dims[0];
  const uint64_t inputs = dims[1];
  Dense::Strides const& strides = weights.strides();
  const uint64_t neuron_stride = strides[0];
  const uint64_t input_stride = strides[1];
  const uint64_t m = layout.magnitude_bits;
  const uint64_t planes = std::min(m, kMaxPlanes);
  const uint64_t negative_half = layout.groups * m;
  const bool has_negative_half = weights_bits > 1;

  // 1-bit weights stored neuron-fastest take their planes' bytes whole.
  const bool one_bit_rows = weights_bits == 1 && neuron_stride == 1;

  const uint64_t tile = std::min(neurons, kTileNeurons);
  TilePlanes positive(planes, tile), negative(planes, tile);
  std::vector<int8_t> gathered(neuron_stride != 1 ? tile : 0);
  uint8_t any_negative = 0;
  for (uint64_t first = 0; first < neurons; first += tile) {
    const uint64_t count = std::min(tile, neurons - first);
    for (uint64_t group = 0; group < layout.groups; ++group) {
      const uint64_t group_inputs = std::min<uint64_t>(32, inputs - 32 * group);
      if (one_bit_rows) {
        uint8_t seen = 0;
        place_one_bit_group(data + first + 32 * group * input_stride, input_stride, count, group_inputs, positive,
                            seen);
        // Without a negative weight each value is its magnitude.
        any_negative |= (seen & 0x80) != 0 ? 0xFF : 0;
        magnitudes |= seen;
      } else {
        positive.clear();
        negative.clear();
      }
      for (uint32_t bit = 0; !one_bit_rows && bit < group_inputs; ++bit) {
        int8_t const* row = data + first * neuron_stride + (32 * group + bit) * input_stride;
        if (neuron_stride != 1) {
          for (uint64_t t = 0; t < count; ++t) gathered[t] = row[t * neuron_stride];
          row = gathered.data();
        }
        switch (planes) {
          case 1: any_negative |= add_plane_bits<1>(row, count, bit, planes, positive, negative, magnitudes);
            break;
          case 2: any_negative |= add_plane_bits<2>(row, count, bit, planes, positive, negative, magnitudes);
            break;
          case 3: any_negative |= add_plane_bits<3>(row, count, bit, planes, positive, negative, magnitudes);
            break;
          default: any_negative |= add_plane_bits<0>(row, count, bit, planes, positive, negative, magnitudes);
            break;
        }
      }
      for (uint64_t t = 0; t < count; ++t) {
        uint32_t* words = image + (first + t) * layout.words + 4 + group * m;
        for (uint64_t k = 0; k < planes; ++k) {
          words[k] = positive.word(k, t);
          if (has_negative_half) words[negative_half + k] = negative.word(k, t);
        }
      }
    }
  }
  return any_negative != 0;
}

// The first weight, neuron by neuron, input by input, outside `range`, with where it is;
// there is one (the packing saw it).
struct WeightAt {
  uint64_t neuron, input;
  int value;
};
WeightAt first_weight_outside(Dense const& weights, ValueRange range) {
  const int8_t* data = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  Dense::Strides const& strides = weights.strides();
  for (uint64_t n = 0; n < dims[0]; ++n) {
    for (uint64_t j = 0; j < dims[1]; ++j) {
      const int weight = data[n * strides[0] + j * strides[1]];
      if (!range.holds(weight)) return {n, j, weight};
    }
  }
  throw std::logic_error("no FNP weight outside its range to refuse");
}

// The first negative weight, refused as a 1-bit weight.
[[noreturn]] void throw_first_negative_weight(Dense const& weights) {
  const WeightAt w = first_weight_outside(weights, {0, 127});
  // 1-bit weights have no negative half: the bit would land in the next neuron.
  throw FnpError("weight " + std::to_string(w.value) + " of neuron " + std::to_string(w.neuron) + ", input " +
                 std::to_string(w.input) + " cannot be stored with 1-bit weights");
}

// The first weight outside what the image holds.
[[noreturn]] void refuse_first_unstorable_weight(Dense const& weights, int weights_bits) {
  const ValueRange range = fnp_weight_range(weights_bits);
  refuse_unstorable_weight(first_weight_outside(weights, range).value, range,
                           "an FNP weight of " + std::to_string(weights_bits) + " bits");
}

}  // namespace

uint32_t fnp_sram_size(Shape const& weights_shape, int weights_bits) {
  const NeuronLayout layout = neuron_layout(weights_shape[1], weights_bits);
  // Clamped rather than wrapped: a wrapped size could pass for one that fits an FNP3.
  return saturate(uint64_t{weights_shape[0]} * layout.words);
}

uint32_t get_fnp_input_size(Layer const& layer) {
  const Shape input = layer.input_dimensions().at(0);
  return saturate((uint64_t{input[0]} * input[1] * input[2] + 31) >> 5);
}

uint32_t get_fnp_sram_size(Layer const& layer) {
  const uint32_t size =
      fnp_sram_size(layer.variables()->get("weights")->dimensions(), layer.params()->get("weights_bits"));
  if (dma::config_block_size_needs_xl(size)) return saturate((uint64_t{size} + 15) / 16 * 16);
  return size;
}

bool is_fnp_type_compatible(HardwareConstraints const& constraints, Layer const& layer, hw::Type type) {
  if (type == hw::Type::FNP2) return true;
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

std::vector<uint32_t> format_fnp_ram(Dense const& weights, Dense const& thresholds, Dense const& act_steps,
                                     int weights_bits, bool has_activation) {
  const int8_t* data = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  const uint64_t neurons = dims[0];
  const NeuronLayout layout = neuron_layout(dims[1], weights_bits);
  std::vector<uint32_t> image(neurons * layout.words, 0u);
  uint8_t magnitudes = 0;
  if (pack_fnp_weight_planes(data, weights, weights_bits, layout, image.data(), magnitudes) && weights_bits == 1) {
    throw_first_negative_weight(weights);
  }
  // Only the M low bits of a magnitude have a plane: a larger one is never stored cut.
  if (layout.magnitude_bits < kMaxPlanes && (magnitudes >> layout.magnitude_bits) != 0) {
    refuse_first_unstorable_weight(weights, weights_bits);
  }

  for (uint64_t n = 0; n < neurons; ++n) {
    uint32_t& threshold_word = image[n * layout.words];
    uint32_t& step_word = image[n * layout.words + 1];
    if (!has_activation) {
      threshold_word = (threshold_word & ~kThresholdMemoryMask) | kNoThresholdWord;
      step_word &= ~kThresholdMemoryMask;
      continue;
    }
    const uint32_t threshold = threshold_code(thresholds.at_index<int32_t>(n));
    threshold_word = (threshold_word & ~kThresholdMemoryMask) | threshold;
    const int32_t step = act_steps.at_index<int32_t>(n);
    if (!act_step_fits(step)) throw FnpError(act_step_range_text(step));
    step_word = (step_word & ~kThresholdMemoryMask) | static_cast<uint32_t>(step);
  }
  return image;
}

}  // namespace velmo::v1
