/*
 * Decides how a Dense1D input is laid out in an FNP's packed input memory and derives every size
 * from that choice. get_fnp_supported_padding tests Flat, RowPadded or ChannelRowPadded against
 * the 2048 value positions, using the input's shape, the bit widths and the first inbound layer's
 * component. The size functions, the neuron block size and format_input_shift_fnp then apply the
 * same per-layout position arithmetic. Sizes are computed in 64 bits and saturated to 32.
 */
#include "v2/program/fnp_input_geometry.h"

#include <stdexcept>
#include <string>

#include <velmo/host_hooks.h>
#include <velmo/layer.h>

#include "v2/program/size_arithmetic.h"
#include "v2/program/variables_format.h"
#include "v2/program/weight_image.h"

namespace velmo::v2 {

namespace {

[[noreturn]] void unsupported_padding() { throw std::runtime_error("Unsupported padding."); }

// A byte count rounded up to whole words; the hardware counts bytes in 32 bits.
uint64_t ceil4_bytes(uint64_t bytes) {
  // Rounding up adds at most 3, so a count above UINT32_MAX - 3 could pass 32 bits and is refused.
  if (bytes > UINT32_MAX - 3) {
    throw std::runtime_error("Error when formatting the FNP inputs, the padding is undefined.");
  }
  return round_up(bytes, 4);
}

// Bytes of X values of `bits` bits.
uint64_t value_bytes(uint64_t width, uint8_t bits) { return ceil_div(mul64(bits, width), 8); }

void check_value_bits(uint8_t bits) {
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
    throw std::runtime_error("FNP input values must be 1, 2, 4 or 8 bits wide, not " + std::to_string(bits) + ".");
  }
}

struct Extents {
  uint32_t x, y, c;
};
Extents extents_of(Shape const& shape) { return {shape[0], shape[1], shape[2]}; }

}  // namespace

RowPaddedLayout row_padded_layout(uint32_t width, uint32_t channels, uint8_t bits) {
  check_value_bits(bits);
  const uint64_t per_byte = 8 / bits;   // f
  const uint64_t per_word = 32 / bits;  // h
  const uint64_t x = width;
  // g closes the channel's last byte, and the modulo turns an already full byte into 0. For X = 5
  // at 4 bits, (2 x (20 / 8 + 1) - 5) % 2 = 1, giving six positions per channel. X = 4 gives 0.
  const uint64_t g = (per_byte * (mul64(x, bits) / 8 + 1) - x) % per_byte;
  const uint64_t l = mul64(channels, x + g);
  // e closes the row's last word the same way. With C = 3, X = 5 and g = 1, l = 18 and (8 x (72 /
  // 32 + 1) - 18) % 8 = 6, so the row takes 24 positions, three words.
  const uint64_t e = (mul64(per_word, mul64(l, bits) / 32 + 1) - l) % per_word;
  return {g, l, e};
}

InputPadding get_fnp_supported_padding(Layer const& layer, bool is_first) {
  const auto [x, y, c] = extents_of(layer.input_dimensions()[0]);
  const uint8_t b = layer.input_bits();
  const int w = layer.params()->get("weights_bits");

  bool after_cnp_or_tnp_b = false;
  bool after_hrc = false;
  // With is_first, or with no inbound layer, the source kind stays unknown and only Flat is tried.
  if (!is_first) {
    auto inbound = layer.inbound_layers();
    if (!inbound.empty() && inbound.front()) {
      auto const& source = *inbound.front();
      after_cnp_or_tnp_b =
          source.is_target_component(ComponentKind::CNP) || source.is_target_component(ComponentKind::TNP_B);
      after_hrc = source.is_target_component(ComponentKind::HRC);
    }
  }

  // Flat fits when the value count plus the bytes closing the last word stays within 2048. For
  // example, 8-bit 10 x 10 x 20 gives 2000 values, already word-aligned.
  if (!after_cnp_or_tnp_b && !after_hrc) {
    const uint64_t n = mul64(mul64(x, y), c);
    const uint64_t bytes = ceil_div(mul64(b, n), 8);
    return n + (ceil4_bytes(bytes) - bytes) <= kFnpInputPositions ? InputPadding::Flat : InputPadding::Undefined;
  }
  // ChannelRowPadded is tried only for 8-bit inputs and weights after a CNP or TNP-B; otherwise,
  // or when it overflows, RowPadded is tried. For X = 10, C = 16, Y = 12, the channel-padded
  // layout needs 12 x 16 x 12 = 2304 positions, but the row-padded one needs only 160 x 12 = 1920.
  if (b == 8 && w == 8 && after_cnp_or_tnp_b) {
    if (mul64(mul64(ceil4_bytes(x), c), y) <= kFnpInputPositions) return InputPadding::ChannelRowPadded;
  }
  const uint64_t values = mul64(x, c);
  const uint64_t bytes = ceil_div(mul64(b, values), 8);
  return mul64(values + (ceil4_bytes(bytes) - bytes), y) <= kFnpInputPositions ? InputPadding::RowPadded
                                                                                : InputPadding::Undefined;
}

Shape get_fnp_input_dim(Layer const& layer, bool is_first) {
  const Shape input = layer.input_dimensions()[0];
  if (!is_first) return input;
  const uint64_t n = mul64(mul64(input[0], input[1]), input[2]);
  // Only a first layer is flattened. A product past 32 bits cannot be a Shape dimension, so it
  // panics.
  if (n > UINT32_MAX) {
    panic("Tensor shape size %llu exceeds maximum shape size (%u)", static_cast<unsigned long long>(n), UINT32_MAX);
  }
  return Shape{1, 1, static_cast<uint32_t>(n)};
}

// The layouts differ in where bytes are rounded to words. X = 10 at 8 bits with C = 3 takes
// ceil(30 / 4) = 8 words per row RowPadded, but 3 x 12 / 4 = 9 words ChannelRowPadded.
uint32_t get_fpksram_size(uint32_t rows, uint32_t width, uint32_t channels, uint8_t bits, InputPadding padding) {
  switch (padding) {
    case InputPadding::Flat:
      return saturate32(ceil_div(mul64(mul64(mul64(rows, width), channels), bits), 32));
    case InputPadding::RowPadded:
      return saturate32(mul64(rows, ceil_div(mul64(value_bytes(width, bits), channels), 4)));
    case InputPadding::ChannelRowPadded:
      return saturate32(mul64(rows, mul64(round_up(value_bytes(width, bits), 4), channels) / 4));
    default:
      unsupported_padding();
  }
}

uint32_t get_fnp_input_size(Layer const& layer, bool is_first) {
  const Shape shape = get_fnp_input_dim(layer, is_first);
  // The layout is still chosen from the layer's own shape. With is_first, an input too large for
  // Flat yields Undefined, which get_fpksram_size refuses.
  const InputPadding padding = get_fnp_supported_padding(layer, is_first);
  return get_fpksram_size(shape[1], shape[0], shape[2], layer.input_bits(), padding);
}

uint32_t fnp_input_shift_24b_size(Dense const& input_shift, Shape const& shape, InputPadding padding,
                                  uint8_t input_bits) {
  const auto [x, y, c] = extents_of(shape);
  uint64_t row_words = 0;
  switch (padding) {
    case InputPadding::Flat:
      return saturate32(ceil_div(input_shift.size(), 8));
    case InputPadding::RowPadded:
      row_words = ceil_div(mul64(value_bytes(x, input_bits), c), 4);
      break;
    case InputPadding::ChannelRowPadded:
      row_words = mul64(round_up(value_bytes(x, input_bits), 4), c) / 4;
      break;
    default:
      unsupported_padding();
  }
  check_value_bits(input_bits);
  // Value positions of the input, padding included; one 24-bit word holds eight shifts.
  const uint64_t positions = mul64(mul64(row_words, y), 32) / input_bits;
  return saturate32(ceil_div(positions, 8));
}

std::vector<uint32_t> format_input_shift_fnp(Dense const& input_shift, Shape const& shape, InputPadding padding,
                                             uint8_t input_bits) {
  const auto [x, y, c] = extents_of(shape);
  // Reads element c + C(y + Yx) of the flattened shift tensor as one byte.
  const auto shift_of = [&](uint32_t xi, uint32_t yi, uint32_t ci) {
    return input_shift.at_index<uint8_t>(ci + uint64_t{c} * yi + uint64_t{c} * y * xi);
  };
  const auto even = [](uint64_t words) { return saturate32(round_up(words, 2)); };

  switch (padding) {
    case InputPadding::Flat:
      return format_input_shift(input_shift, 0, 0);
    case InputPadding::RowPadded: {
      input_shift.data<uint8_t>();
      const RowPaddedLayout row = row_padded_layout(x, c, input_bits);
      const uint64_t row_bytes = row.values + row.row_pad;
      std::vector<uint32_t> block(even(ceil_div(mul64(row_bytes, y), 4)), 0u);
      for (uint32_t yi = 0; yi < y; ++yi) {
        for (uint32_t ci = 0; ci < c; ++ci) {
          // There is one shift byte per value position, so the strides are row_padded_layout's
          // position counts. In the X = 5, 4-bit, C = 3 example, channel 1 starts at byte 6 and
          // row 1 at byte 24.
          const uint64_t run = yi * row_bytes + ci * (x + row.channel_pad);
          for (uint32_t xi = 0; xi < x; ++xi) put_byte(block, run + xi, shift_of(xi, yi, ci));
        }
      }
      return block;
    }
    case InputPadding::ChannelRowPadded: {
      input_shift.data<uint8_t>();
      // One byte per value: with narrower values the byte count of a channel row would
      // no longer cover its X shifts.
      if (input_bits != 8) {
        throw std::runtime_error("The ChannelRowPadded layout takes 8-bit inputs, not " + std::to_string(input_bits) +
                                 "-bit ones.");
      }
      const uint64_t channel_row_bytes = ceil4_bytes(value_bytes(x, input_bits));
      std::vector<uint32_t> block(even(get_fpksram_size(y, x, c, input_bits, padding)), 0u);
      for (uint32_t yi = 0; yi < y; ++yi) {
        for (uint32_t ci = 0; ci < c; ++ci) {
          // Each channel row starts on a word boundary. X = 10 gives a 12-byte stride, with bytes
          // 10 and 11 left zero.
          const uint64_t run = (uint64_t{yi} * c + ci) * channel_row_bytes;
          for (uint32_t xi = 0; xi < x; ++xi) put_byte(block, run + xi, shift_of(xi, yi, ci));
        }
      }
      return block;
    }
    default:
      unsupported_padding();
  }
}

uint32_t get_neuron_word_size(Shape const& shape, InputPadding padding, uint8_t input_bits, uint8_t weights_bits) {
  constexpr uint64_t kHeaderWords = 2;
  const auto [x, y, c] = extents_of(shape);
  switch (padding) {
    case InputPadding::Flat:
      // Flat counts C weights only, rounded up to words. C = 100 at 4 bits gives 13 words, 15 with
      // the header.
      return saturate32(ceil_div(mul64(weights_bits, c), 32) + kHeaderWords);
    case InputPadding::RowPadded: {
      const RowPaddedLayout row = row_padded_layout(x, c, input_bits);
      // Slots follow the input's value positions, but each slot is weights_bits wide.
      return saturate32(ceil_div(mul64(mul64(row.values + row.row_pad, weights_bits), y), 32) + kHeaderWords);
    }
    case InputPadding::ChannelRowPadded:
      // The block takes the input's words per row times Y, one weight byte per input byte, since
      // this layout is picked only for 8-bit inputs and weights.
      return saturate32(mul64(y, mul64(round_up(value_bytes(x, input_bits), 4), c) / 4) + kHeaderWords);
    default:
      unsupported_padding();
  }
}

uint32_t get_layer_word_size(Dense const& weights, uint8_t weights_bits, Shape const& shape, InputPadding padding,
                             uint8_t input_bits) {
  return mul32(weights.dimensions()[1], get_neuron_word_size(shape, padding, input_bits, weights_bits));
}

bool fnp_takes_flat_input(Layer const& layer) {
  auto inbound = layer.inbound_layers();
  if (inbound.empty() || !inbound.front()) return true;
  auto const& source = *inbound.front();
  // get_fnp_supported_padding never gives a padded layout to an input from any other kind of
  // layer, so that input is flat.
  if (!source.is_target_component(ComponentKind::CNP) && !source.is_target_component(ComponentKind::TNP_B) &&
      !source.is_target_component(ComponentKind::HRC)) {
    return true;
  }
  // An input that no padded layout holds is taken only by a layer that starts its
  // sequence (the rules refuse it anywhere else), and that layer reads it flat.
  return get_fnp_supported_padding(layer, false) == InputPadding::Undefined;
}

}  // namespace velmo::v2
