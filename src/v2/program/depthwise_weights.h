#pragma once
// Weight images of a depthwise convolution (DepthwiseConv2D, DepthwiseConv2DTranspose)
// on a second-generation CNP: one square kernel per channel, the NP's channels `first`
// to `first + count - 1`.
//
// Weights are a four-dimensional tensor read as signed bytes: [kernel column x, kernel
// row y, 0, channel]; the kernel size is dimension 0. Sizes are those of weight_sizes.h.

#include <cstdint>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/tensor.h>

namespace velmo::v2 {

// One row of the 8-bit layout, by kernel size.
struct DwcCnpWeightFormat {
  uint32_t taps_before_pad;  // pad_bytes are skipped after this many taps of a row
  uint32_t pad_bytes;
  uint32_t row_end_pad_bytes;
  uint32_t block_bytes;  // bytes from one channel to the next
  uint32_t dma_words_per_100b;
  dma::Target target;
};

// Kernels 3, 4, 5, 7; "cnp_weight_format: Unexpected kernel size" otherwise.
DwcCnpWeightFormat dwc_cnp_weight_format(uint32_t kernel_size);

// 4-bit weights always to NpWeights; 8-bit ones to NpWeights96.
dma::Target dwc_dma_target(uint32_t kernel_size, uint8_t weights_bits);

// 8-bit weights, byte per tap; any other width gives the 4-bit format.
std::vector<uint32_t> format_depthwise_conv_cnp_weights(Dense const& weights, uint32_t first, uint32_t count,
                                                        uint8_t weights_bits);
// 4-bit two's complement taps in 50-bit halves, kernel rows never split, each channel
// from a fresh half. A tap outside -8..7 fails.
std::vector<uint32_t> format_depthwise_conv_cnp_4bit_weights(Dense const& weights, uint32_t first, uint32_t count);

}  // namespace velmo::v2
