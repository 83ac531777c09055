#pragma once
// The sizes a second-generation NP is told, worked out from the register tables and the
// weight and input formats: the 100-bit weight words one input channel takes on a CNP
// or TNP-B, and how an FNP lays out its input.

#include <cstdint>
#include <string>

namespace velmo::testing::v2 {

uint64_t ceil_div(uint64_t a, uint64_t b);
uint64_t round_up4(uint64_t n);

// 100-bit weight words one input channel takes for `filters` filters; 0 for a kernel
// the format has no layout for.
uint32_t conv_channel_words(uint32_t kernel, uint32_t filters, uint32_t weights_bits);
uint32_t depthwise_channel_words(uint32_t kernel, uint32_t channels, uint32_t weights_bits);
uint32_t buffered_channel_words(uint32_t filters);

// How an FNP holds its input.
enum class FnpLayout { Flat, RowPadded, ChannelRowPadded, Undefined };
std::string layout_text(FnpLayout layout);

// The input of a Dense1D as its FNP takes it (width, height, channels, bits), and the
// kind of NP its input comes from.
struct FnpInput {
  uint64_t width = 0, height = 0, channels = 0, bits = 0;
};
// The row-padded layout's padding, in input values (of 1, 2, 4 or 8 bits): after each
// channel's run of a row, and after the row; `values` is a row's values before the
// row's padding.
struct RowPadding {
  uint64_t channel = 0, row = 0, values = 0;
};
RowPadding row_padding(FnpInput const& in);
// `flat_source`: the input comes neither from a CNP, a TNP-B nor the HRC (or the layer
// is the first of its pass); `from_np`: from a CNP or a TNP-B.
FnpLayout fnp_layout(FnpInput const& in, uint32_t weights_bits, bool flat_source, bool from_np);
// Words of the input memory, of one neuron's block (with its two header words), and the
// bytes of one channel's row; 0 for an undefined layout.
uint64_t fnp_input_words(FnpInput const& in, FnpLayout layout);
uint64_t fnp_neuron_words(FnpInput const& in, FnpLayout layout, uint32_t weights_bits);
uint64_t fnp_row_bytes(FnpInput const& in, FnpLayout layout);

}  // namespace velmo::testing::v2
