#pragma once
// Weight images of a standard convolution (Conv2D, Conv2DTranspose) on a second-
// generation CNP: one NP's filters, all input channels, channel 0 first.
//
// Weights are a four-dimensional tensor read as signed bytes: [kernel column x, kernel
// row y, input channel, filter]; the kernel size is dimension 0. `first` and `count`
// pick the NP's filters. Sizes are those of weight_sizes.h.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/tensor.h>

#include "v2/program/weight_image.h"

namespace velmo::v2 {

// One row of the 8-bit layout, by kernel size.
struct Conv2dCnpWeightFormat {
  uint32_t taps_before_pad;     // taps a filter writes before pad_bytes are skipped (0: none)
  uint32_t pad_bytes;
  uint32_t filters_per_group;   // filters packed side by side in one kernel row
  uint32_t words_per_group;     // DMA words of one group, all rows
  uint32_t row_stride;          // bytes from one kernel row of a group to the next
  uint32_t dma_words_per_100b;  // 3 (three-word form) or 4 (two 50-bit halves)
  dma::Target target;
};

// Kernels 1, 3, 4, 5, 7; "cnp_weight_format: Unexpected kernel size" otherwise. Known at
// compile time, so that the image of one kernel size is placed with constant steps.
constexpr Conv2dCnpWeightFormat conv2d_cnp_weight_format(uint32_t kernel_size) {
  switch (kernel_size) {
    case 1:
      return {0, 0, 24, 6, 0, 3, dma::Target::NpWeights96};
    case 3:
      return {0, 0, 8, 18, 24, 3, dma::Target::NpWeights96};
    case 4:
      return {0, 0, 8, 36, 36, 3, dma::Target::NpWeights96};
    case 5:
      return {5, 1, 8, 60, 48, 3, dma::Target::NpWeights96};
    case 7:
      return {7, 9, 8, 224, 128, 4, dma::Target::NpWeights};
    default:
      throw std::runtime_error(kUnexpectedFormatKernel);
  }
}

// Where the weights go: 4-bit weights always to NpWeights; 8-bit ones to NpWeights96,
// kernel 7 to NpWeights.
dma::Target conv2d_dma_target(uint32_t kernel_size, uint8_t weights_bits);

// 8-bit weights; any other width gives format_conv2d_4bit_weights.
std::vector<uint32_t> format_conv2d_cnp_weights(Dense const& weights, uint32_t first, uint32_t count,
                                                uint8_t weights_bits);
// 4-bit weights (the low 4 bits of each value) as a bit stream over 48- or 50-bit halves.
std::vector<uint32_t> format_conv2d_4bit_weights(Dense const& weights, uint32_t first, uint32_t count);

}  // namespace velmo::v2
