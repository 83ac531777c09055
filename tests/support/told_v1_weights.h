#pragma once
// The weights a first-generation program tells each NP, read back from its weight
// memories by the layouts of the weight formats (rows of 48 or 50 bits, two words a
// row), by the layer's logical coordinates. told_differences compares them with the
// weights the host computes with.

#include <array>
#include <cstdint>
#include <vector>

#include "support/told_v1.h"

namespace velmo::testing::v1 {

// The value of a two's-complement code of `bits` bits.
int32_t twos_complement(uint32_t code, uint32_t bits);

// A standard CNP's weight of filter `filter` (counted from the NP's first filter),
// input channel `channel`, kernel row `y`, column `x`, each channel's block of the
// memory as long as the image says (weight_words). 1- and 2-bit weights: the "+" plane
// less the "-" plane; 4-bit weights: bits 0-2 the magnitude, bit 3 the sign (1
// positive).
int32_t cnp_weight(std::vector<uint32_t> const& words, ToldCnp const& np, uint32_t filter, uint32_t channel,
                   uint32_t y, uint32_t x);

// The words of one channel's block of a standard CNP's weights that `filters` filters
// of `bits` bits take in the layouts cnp_weight reads (whole groups of eight filters,
// rounded up to 16 words); 0 for a kernel those layouts do not have.
uint64_t cnp_channel_words(uint32_t kernel, uint32_t bits, uint32_t filters);
// The 48-bit rows of one channel's pointwise weights of `filters` filters: as many as
// their codes fill, and one more when the last group of eight does not fit the last row.
uint64_t pointwise_channel_rows(uint32_t filters, uint32_t bits);
// The words of the depthwise kernels of `channels` channels (rounded up to 16).
uint64_t depthwise_memory_words(uint32_t kernel, uint32_t channels, uint32_t bits);

// A separable CNP's depthwise kernels, channel by channel, row by row: C x k x k two's
// complement codes of `bits`.
std::vector<int32_t> depthwise_weights(std::vector<uint32_t> const& words, uint32_t bits, uint32_t kernel,
                                       uint32_t channels);
// Its pointwise weights, channel by channel, `filters` a channel (the NP's own).
std::vector<int32_t> pointwise_weights(std::vector<uint32_t> const& words, uint32_t bits, uint32_t channels,
                                       uint32_t filters);

// An FNP's weight of neuron `neuron` and input `input`: the positive half less the
// negative half.
int32_t fnp_weight(std::vector<uint32_t> const& memory, ToldFnp const& fnp, uint32_t neuron, uint32_t input);

// The HRC's weight of filter `filter`, input channel `channel`, kernel row `y`, column
// `x`, from its three banks: a filter's k x k bytes in 3-word chunks of nine.
int32_t hrc_weight(std::array<std::vector<uint32_t>, 3> const& banks, ToldHrc const& hrc, uint32_t filter,
                   uint32_t channel, uint32_t y, uint32_t x);

}  // namespace velmo::testing::v1
