#pragma once
// Input geometry of a Dense1D layer on a second-generation FNP (FNP2, FNP3): which of
// three layouts its input takes in the FNP's packed input memory, the sizes that follow
// from it, and the input-shift block laid out the same way. Each neuron's weights mirror
// the input layout slot for slot.
//
// (X, Y, C) are dimensions 0, 1, 2 of a shape (width, height, channels); b is the input
// bit width, w the weight bit width. Input value (x, y, c) is element c + C(y + Yx) of
// the flattened input. Sizes count 32-bit words unless named `_24b_`; a size that
// cannot be represented comes back as 0xFFFFFFFF.

#include <cstdint>
#include <vector>

#include <velmo/shape.h>
#include <velmo/tensor.h>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

// Value positions an FNP's input memory offers, whatever the device: the limit of every
// input layout, and the number the rules' refusal states.
constexpr uint32_t kFnpInputPositions = 2048;

enum class InputPadding : uint32_t {
  Undefined = 0,  // no layout fits the FNP's 2048 value positions
  Flat = 1,       // values one after the other, padded to whole words at the end
  // Row by row, channel by channel: the X values of a channel closed to a whole byte,
  // each row closed to a whole word.
  RowPadded = 2,
  // Row by row, channel by channel, each channel's row closed to a whole word (8-bit
  // inputs and weights only).
  ChannelRowPadded = 3,
};

// One row of the RowPadded layout, in value positions: each channel's X values are
// followed by `channel_pad` (g) positions that close their last byte, and the row's
// `values` (l = C(X + g)) by `row_pad` (e) positions that close its last word.
// Value widths other than 1, 2, 4 and 8 bits are refused (std::runtime_error).
struct RowPaddedLayout {
  uint64_t channel_pad;
  uint64_t values;
  uint64_t row_pad;
};
RowPaddedLayout row_padded_layout(uint32_t width, uint32_t channels, uint8_t bits);

// The layout of the layer's input. `is_first`: the layer takes its input flat from the
// pass input; otherwise the kind of its first inbound layer decides.
InputPadding get_fnp_supported_padding(Layer const& layer, bool is_first);
// The layer's first input shape, or 1 x 1 x XYC with `is_first`.
Shape get_fnp_input_dim(Layer const& layer, bool is_first);

// Input memory words of a rows x width x channels input of `bits`-bit values.
// "Unsupported padding." for Undefined or a value outside the enumeration.
uint32_t get_fpksram_size(uint32_t rows, uint32_t width, uint32_t channels, uint8_t bits, InputPadding padding);
uint32_t get_fnp_input_size(Layer const& layer, bool is_first);

// 24-bit input-shift memory words (eight shifts each) and the input-shift block (one
// byte per value position of the layout, padding positions 0, whole 8-byte groups).
uint32_t fnp_input_shift_24b_size(Dense const& input_shift, Shape const& shape, InputPadding padding,
                                  uint8_t input_bits);
std::vector<uint32_t> format_input_shift_fnp(Dense const& input_shift, Shape const& shape, InputPadding padding,
                                             uint8_t input_bits);

// Words of one neuron block (2 header words, then the weights laid out like the input)
// and of all neurons (dimension 1 of the weights).
uint32_t get_neuron_word_size(Shape const& shape, InputPadding padding, uint8_t input_bits, uint8_t weights_bits);
uint32_t get_layer_word_size(Dense const& weights, uint8_t weights_bits, Shape const& shape, InputPadding padding,
                             uint8_t input_bits);

// Whether the layer's recorder lays its input out flat, as far as the graph tells
// without the passes: true unless its first inbound layer maps on a CNP, a TNP-B or
// the HRC and a padded layout holds its input. A layer taking its input from outside
// the mesh (after the model's input layer) is always the first of its pass; a layer
// after an FNP receives 1 x 1 x N either way; a layer after a convolution whose input no
// padded layout holds is accepted only as the first of its sequence. Only a Dense1D
// after a convolution that starts a new pass is counted with the padded layout it would
// have had, which never takes fewer words than the flat one.
bool fnp_takes_flat_input(Layer const& layer);

}  // namespace velmo::v2
