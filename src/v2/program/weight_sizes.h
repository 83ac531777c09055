#pragma once
// Weight memory sizes of the second generation, for the rule checks, the memory sizer
// and the register builders; the formatters produce exactly these sizes.
//
// `_100b_size` counts 100-bit weight words, `_32b_size` the 32-bit DMA words that carry
// them (rounded up to 16 when the DMA block takes its XL form, where a function says
// so). A channel content (`_ch_cont_`) is what one input channel takes for a number of
// filters. All arithmetic is unsigned 32-bit, as the hardware registers hold it.

#include <cstdint>

namespace velmo {
class Layer;
}

namespace velmo::v2 {

// --- Conv2D and Conv2DTranspose on a CNP -------------------------------------------------
// 8-bit weights: kernels 1, 3, 4, 5, 7; any other width means 4-bit: kernels 1, 3, 5, 7.

uint32_t conv2d_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters, uint8_t weights_bits);
// "ch_cont_size: Unexpected kernel size" for another kernel.
uint32_t conv2d_8bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters);
// "Unsupported kernel size" for another kernel (4 included).
uint32_t conv2d_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters);
uint32_t conv2d_cnp_formatted_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                               uint8_t weights_bits);
uint32_t conv2d_cnp_formatted_4bit_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels);
// The length of format_conv2d_cnp_weights: 3 DMA words per weight word (4 for kernel 7),
// XL-rounded; 4-bit weights: 4 per weight word, not rounded.
uint32_t conv2d_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                              uint8_t weights_bits);
uint32_t conv2d_cnp_formatted_4bit_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels);

// --- DepthwiseConv2D and DepthwiseConv2DTranspose on a CNP -------------------------------
// 8-bit weights: kernels 3, 4, 5, 7; any other width means 4-bit: kernels 3, 5, 7.

// Weight words of `channels` channels. "ch_cont_size: Unexpected kernel size" (8-bit).
uint32_t dwc_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits);
// "Invalid kernel size." for another kernel.
uint32_t dwc_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels);
uint32_t dwc_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits);
// 2, 6 or 14 words per channel (kernel 3, 5, 7), always rounded up to 16.
uint32_t dwc_cnp_formatted_4bit_weight_32b_size(int kernel_size, uint32_t channels);

// --- BufferTempConv and DepthwiseBufferTempConv on a TNP-B -------------------------------

// Two weight words per started group of 24 filters (the count first rounded up to 8).
uint32_t buffer_temp_conv_ch_cont_100b_size(uint32_t filters);
uint32_t buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t filters,
                                                         uint32_t input_channels);
// The length of format_tnp_b_buffer_temp_conv_weights for `rows` weight rows.
uint32_t tnp_b_buffer_temp_conv_formatted_weight_32b_size(uint32_t filters, uint32_t rows);
uint32_t depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t channels);
// The length of format_tnp_b_depthwise_buffer_temp_conv_weights.
uint32_t depthwise_buffer_temp_conv_formatted_weight_32b_size(uint32_t taps, uint32_t channels);

// --- per layer ------------------------------------------------------------------------

// Weight words that `filters` filters of a CNP or TNP-B layer take on one NP, from the
// layer's "kernel_size", "weights_bits" and "fifo_size" and its input channel count.
// std::invalid_argument "Unexpected layer type for CNP or TNP-B." for any other type.
uint32_t get_weights_100b_size(Layer const& layer, uint32_t filters);

// 32-bit words of a Dense1D layer's FNP memory image, laid out the way its recorder
// writes it (XL-rounded). The form without a flag infers the layout from the graph (see
// fnp_takes_flat_input in fnp_input_geometry.h); the other takes the recorder's flag.
uint32_t get_fnp_sram_size(Layer const& layer);
uint32_t get_fnp_sram_size(Layer const& layer, bool is_first);

}  // namespace velmo::v2
