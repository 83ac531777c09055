/*
 * Computes the second generation's weight memory sizes: the 100-bit weight words one input channel
 * takes for a number of filters (the channel content), the total per layer, and the 32-bit DMA
 * words that carry them. Each family has an 8-bit path and a separate 4-bit path. Formatted sizes
 * multiply a channel content by the channel count and, for DMA lengths, by the DMA words per
 * weight word before dma_block_words. get_weights_100b_size picks a family by layer type, and
 * get_fnp_sram_size sizes a Dense1D image from its weights and input geometry.
 */
#include "v2/program/weight_sizes.h"

#include <stdexcept>

#include <velmo/layer.h>

#include "v2/program/fnp_input_geometry.h"
#include "v2/program/layer_variable.h"
#include "v2/program/size_arithmetic.h"
#include "v2/program/weight_image.h"

namespace velmo::v2 {

// --- Conv2D ------------------------------------------------------------------------------

uint32_t conv2d_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters, uint8_t weights_bits) {
  // Any width but 8 takes the 4-bit layout, so 2 or 16 bits are sized as 4-bit.
  if (weights_bits != 8) return conv2d_4bit_ch_cont_100b_size(kernel_size, filters);
  return conv2d_8bit_ch_cont_100b_size(kernel_size, filters);
}

uint32_t conv2d_8bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters) {
  // Filters are packed in groups of 8; a group of 8 takes k*k*8 bytes in rows that are
  // padded to whole weight words (kernel 1 groups 24 filters into 2 words).
  const uint64_t m = round_up(filters, 8);
  // Because m is a multiple of 8, each division below is exact: kernel 3 with 10 filters gives m
  // 16 and 6 * 16 / 8 = 12 words.
  switch (kernel_size) {
    case 1:
      // Filters 30 become m 32, then 48 after rounding to 24, and (48 + 11) / 12 = 4 words, two
      // per started group of 24.
      return saturate32((round_up(m, 24) + 11) / 12);
    case 3:
      return saturate32(6 * m / 8);
    case 4:
      return saturate32(12 * m / 8);
    case 5:
      return saturate32(20 * m / 8);
    case 7:
      return saturate32(56 * m / 8);
    default:
      // Kernels 2, 6 or larger reach this throw; 4 is accepted here but not on the 4-bit path.
      throw std::runtime_error("ch_cont_size: Unexpected kernel size");
  }
}

uint32_t conv2d_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters) {
  // Unlike the 8-bit path, groups count started groups of 8 directly: 10 filters make 2 groups.
  const uint64_t groups = ceil_div(filters, 8);
  switch (kernel_size) {
    case 1:
      // Kernel 1 ignores the groups: 25 filters take ceil(25 / 24) = 2 words.
      return saturate32(ceil_div(filters, 24));
    case 3:
      // Kernel 3 with 10 filters: 2 groups of 3 words give 6.
      return saturate32(3 * groups);
    case 5:
      return saturate32(8 * groups);
    case 7:
      return saturate32(21 * groups);
    default:
      throw std::runtime_error("Unsupported kernel size");
  }
}

uint32_t conv2d_cnp_formatted_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                               uint8_t weights_bits) {
  if (weights_bits != 8) return conv2d_cnp_formatted_4bit_weight_100b_size(kernel_size, filters, channels);
  // Kernel 3, 10 filters and 4 channels: 12 words a channel, 48 in all.
  return mul32(channels, conv2d_ch_cont_100b_size(kernel_size, filters, 8));
}

uint32_t conv2d_cnp_formatted_4bit_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels) {
  return mul32(channels, conv2d_4bit_ch_cont_100b_size(kernel_size, filters));
}

uint32_t conv2d_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                              uint8_t weights_bits) {
  if (weights_bits != 8) return conv2d_cnp_formatted_4bit_weight_32b_size(kernel_size, filters, channels);
  const uint32_t content = conv2d_ch_cont_100b_size(kernel_size, filters, 8);
  // A kernel-7 weight word is carried by 4 DMA words, any other kernel's by 3.
  const uint32_t dma_words = kernel_size == 7 ? 4 : 3;
  // Kernel 3, 10 filters, 4 channels: 3 * 12 * 4 = 144 DMA words before dma_block_words.
  return dma_block_words(mul32(mul32(dma_words, content), channels));
}

uint32_t conv2d_cnp_formatted_4bit_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels) {
  // The 4-bit form takes 4 DMA words per weight word and does not pass through dma_block_words.
  return mul32(4, conv2d_cnp_formatted_4bit_weight_100b_size(kernel_size, filters, channels));
}

// --- depthwise ---------------------------------------------------------------------------

uint32_t dwc_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits) {
  if (weights_bits != 8) return dwc_4bit_ch_cont_100b_size(kernel_size, channels);
  // One weight word per channel for kernel 3, two for 4, three for 5 and seven for 7.
  switch (kernel_size) {
    case 3:
      return channels;
    case 4:
      return mul32(2, channels);
    case 5:
      return mul32(3, channels);
    case 7:
      return mul32(7, channels);
    default:
      throw std::runtime_error("ch_cont_size: Unexpected kernel size");
  }
}

uint32_t dwc_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels) {
  // Kernel rows of 4-bit taps per 50-bit half: 3 rows of 3 (one channel a half), 2 rows
  // of 5 (three halves a channel), 1 row of 7 (seven halves); two halves a word.
  switch (kernel_size) {
    case 3:
      // An odd channel count leaves half a word used: 5 channels take (5 + 1) / 2 = 3 words.
      return saturate32((uint64_t{channels} + 1) / 2);
    case 5:
      // Kernel 5 with 5 channels: 15 halves fill (15 + 1) / 2 = 8 words.
      return saturate32((3 * uint64_t{channels} + 1) / 2);
    case 7:
      return saturate32((7 * uint64_t{channels} + 1) / 2);
    default:
      throw std::runtime_error("Invalid kernel size.");
  }
}

uint32_t dwc_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits) {
  if (weights_bits != 8) return dwc_cnp_formatted_4bit_weight_32b_size(static_cast<int>(kernel_size), channels);
  // Each 8-bit weight word is carried by 3 DMA words.
  return dma_block_words(mul32(3, dwc_ch_cont_100b_size(kernel_size, channels, 8)));
}

uint32_t dwc_cnp_formatted_4bit_weight_32b_size(int kernel_size, uint32_t channels) {
  uint64_t words = 0;
  switch (kernel_size) {
    case 3:
      words = 2 * uint64_t{channels};
      break;
    case 5:
      words = 6 * uint64_t{channels};
      break;
    case 7:
      words = 14 * uint64_t{channels};
      break;
    default:
      throw std::runtime_error("Invalid kernel size.");
  }
  // Always rounded up to 16: kernel 3 with 5 channels gives 10 words, then 16.
  return saturate32(round_up(words, 16));
}

// --- TNP-B -------------------------------------------------------------------------------

uint32_t buffer_temp_conv_ch_cont_100b_size(uint32_t filters) {
  // The same packing as the 8-bit kernel-1 convolution: 30 filters take 4 words.
  return saturate32((round_up(round_up(filters, 8), 24) + 11) / 12);
}

uint32_t buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t filters,
                                                         uint32_t input_channels) {
  // One channel content per input channel for each of fifo_size + 1 taps: fifo 2, 4 channels and
  // 30 filters give 3 * 4 * 4 = 48 words.
  return mul32(mul32(saturate32(uint64_t{fifo_size} + 1), input_channels), buffer_temp_conv_ch_cont_100b_size(filters));
}

uint32_t tnp_b_buffer_temp_conv_formatted_weight_32b_size(uint32_t filters, uint32_t rows) {
  // Each weight word of each row is carried by 3 DMA words.
  return dma_block_words(mul32(mul32(rows, buffer_temp_conv_ch_cont_100b_size(filters)), 3));
}

uint32_t depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t channels) {
  // One weight word per channel for each of fifo_size + 1 taps.
  return mul32(saturate32(uint64_t{fifo_size} + 1), channels);
}

uint32_t depthwise_buffer_temp_conv_formatted_weight_32b_size(uint32_t taps, uint32_t channels) {
  // Taps 2 with 5 channels: 3 * 3 * 5 = 45 DMA words before dma_block_words.
  return dma_block_words(mul32(mul32(3, saturate32(uint64_t{taps} + 1)), channels));
}

// --- per layer ---------------------------------------------------------------------------

uint32_t get_weights_100b_size(Layer const& layer, uint32_t filters) {
  auto const& params = *layer.params();
  switch (params.layer_type()) {
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      // The channel count is the third dimension of the layer's first input.
      return conv2d_cnp_formatted_weight_100b_size(static_cast<uint32_t>(params.get("kernel_size")), filters,
                                                   layer.input_dimensions()[0][2],
                                                   static_cast<uint8_t>(params.get("weights_bits")));
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      // A depthwise filter is one channel, so `filters` is the channel count here.
      return dwc_ch_cont_100b_size(static_cast<uint32_t>(params.get("kernel_size")), filters,
                                   static_cast<uint8_t>(params.get("weights_bits")));
    case LayerType::BufferTempConv:
      return buffer_temp_conv_tnp_formatted_weight_100b_size(static_cast<uint32_t>(params.get("fifo_size")), filters,
                                                             layer.input_dimensions()[0][2]);
    case LayerType::DepthwiseBufferTempConv:
      return depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(
          static_cast<uint32_t>(params.get("fifo_size")), filters);
    default:
      throw std::invalid_argument("Unexpected layer type for CNP or TNP-B.");
  }
}

// The layout flag comes from the graph through fnp_takes_flat_input.
uint32_t get_fnp_sram_size(Layer const& layer) { return get_fnp_sram_size(layer, fnp_takes_flat_input(layer)); }

uint32_t get_fnp_sram_size(Layer const& layer, bool is_first) {
  auto weights = required_variable(layer, "weights");
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const Shape shape = get_fnp_input_dim(layer, is_first);
  const InputPadding padding = get_fnp_supported_padding(layer, is_first);
  // The size follows from the weights, their bit width, the FNP input shape and padding and the
  // input bits, and is then passed through dma_block_words.
  return dma_block_words(get_layer_word_size(*weights, weights_bits, shape, padding, layer.input_bits()));
}

}  // namespace velmo::v2
