#pragma once
// Weight images of the buffered temporal convolutions on a TNP-B (BufferTempConv,
// DepthwiseBufferTempConv), sent to NpWeights96: 12 signed bytes per 100-bit weight
// word, three DMA words each. Only elements (0, 0, row, filter) of the four-dimensional
// weights tensor are read. Sizes are those of weight_sizes.h.

#include <cstdint>
#include <vector>

#include <velmo/tensor.h>

namespace velmo::v2 {

// The filters `first` .. `first + count - 1`, one channel container per weight row; the
// rows, grouped by FIFO block in the tensor, are written grouped by position within the
// block. A `fifo_size` of 0 gives the zero image.
std::vector<uint32_t> format_tnp_b_buffer_temp_conv_weights(Dense const& weights, uint32_t fifo_size,
                                                            uint32_t first, uint32_t count);

// Taps of one channel in its weight word: 12 bytes of the 100-bit word.
inline constexpr uint32_t kTnpBMaxDepthwiseTaps = 12;

// The channels `first` .. `first + count - 1`, each channel's taps in a weight word of
// its own. A weight word holds 12 taps: weights with more taps are refused.
std::vector<uint32_t> format_tnp_b_depthwise_buffer_temp_conv_weights(Dense const& weights, uint32_t first,
                                                                      uint32_t count);

}  // namespace velmo::v2
