#pragma once
// The weights a second-generation program tells each NP (and the HRC), read back from
// its weight blocks by the layouts of the weight formats (100-bit weight words in their
// three-word and four-word DMA forms, the TNP-B channel containers, the FNP neuron
// blocks, the HRC's weight banks), by the layer's logical coordinates, and compared with
// the weights the host reads.
//
// Bits of a block are numbered through the words: bit b is bit b mod 32 of word b / 32.
// Byte j of a three-word weight word is then bits 8j .. 8j + 7, and bit d of half h of
// the four-word form bit 64h + d.
//
// A difference reads "layer 'c' (Conv2D): weight (filter 3, channel 0, row 1, column 2)
// of NP (2, 1, 0): chip 7, host -3 (1 weight of the NP differs)".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/told_v2_block_reader.h"
#include "support/told_v2_records.h"
#include "support/told_v2_sizes.h"

namespace velmo::testing::v2 {

// One NP's weights as read from its block (told_v2_block_reader.h).
using ReadWeights = ReadBlock<int32_t>;

// A standard convolution's share on a CNP (Conv2D, Conv2DTranspose): `count` filters
// over `channels` input channels of a `kernel` x `kernel` kernel, 8-bit (kernels 1, 3,
// 4, 5, 7) or 4-bit (1, 3, 5, 7) weights; values [filter][channel][row][column].
ReadWeights read_conv_cnp_weights(std::vector<uint32_t> const& words, uint32_t kernel, uint32_t bits,
                                  uint32_t channels, uint32_t count);
// A depthwise convolution's share on a CNP (DepthwiseConv2D, DepthwiseConv2DTranspose):
// `count` channels, 8-bit (kernels 3, 4, 5, 7) or 4-bit (3, 5, 7); values
// [channel][row][column].
ReadWeights read_depthwise_cnp_weights(std::vector<uint32_t> const& words, uint32_t kernel, uint32_t bits,
                                       uint32_t count);
// A BufferTempConv share on a TNP-B: `count` filters of the `rows` rows of the weights
// tensor, taken as `fifo_size` blocks; values [row][filter] (rows past the last whole
// block read nothing and stay 0).
ReadWeights read_buffer_temp_conv_weights(std::vector<uint32_t> const& words, uint32_t fifo_size, uint32_t rows,
                                          uint32_t count);
// A DepthwiseBufferTempConv share on a TNP-B: `count` channels of `taps` taps (at most
// 12, what a weight word holds); values [channel][tap].
ReadWeights read_depthwise_buffer_temp_conv_weights(std::vector<uint32_t> const& words, uint32_t taps,
                                                    uint32_t count);

// The weights of `neurons` neurons in an FNP memory image, each neuron's weights slot
// for slot where `layout` puts the input (1 x 1 x n for a flat input; slots of
// `weights_bits`, 1, 2, 4 or 8); values [neuron][input], input i = c + channels (y +
// height x). The neuron blocks' header words are neither read nor stray.
ReadWeights read_fnp_weights(std::vector<uint32_t> const& memory, FnpInput const& input, FnpLayout layout,
                             uint32_t weights_bits, uint32_t neurons);

// The HRC's weights: `filters` filters over 1 or 3 channels of a `kernel` x `kernel`
// kernel in its three banks (the words each bank takes, none for a kernel or channel
// count without a layout); values [filter][channel][column][row], and the words of each
// bank holding bits no weight takes.
std::optional<std::array<uint64_t, 3>> hrc_bank_words(uint32_t kernel, uint32_t channels, uint32_t filters);
struct ReadHrcWeights {
  std::vector<int32_t> values;
  std::array<std::vector<size_t>, 3> stray_words;
};
ReadHrcWeights read_hrc_weights(std::array<std::vector<uint32_t>, 3> const& banks, uint32_t kernel,
                                uint32_t channels, uint32_t filters);

// The memory image of the FNP `np` of a Dense1D's record: its FnpRam block, or an
// FNP2's filters in external memory; null when there is neither.
std::vector<uint32_t> const* fnp_memory(LayerRecord const& record, hw::Ident const& np);

// Every weight difference of a mapped layer's record: for each NP, its weight block
// (target and size) and each weight it is told, by the filters or channels its
// registers give it, against the layer's weights.
void weight_differences(LayerRecord const& record, std::vector<std::string>* out);

}  // namespace velmo::testing::v2
