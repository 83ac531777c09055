#pragma once
// Packing of first-generation CNP weights into the words sent to an NP's weight memory.
//
// Every result is a run of 64-bit rows, row R being words 2R (bits 0-31) and 2R+1
// (bits 32-63); only the low 48 or 50 bits of a row carry weights. Weight tensors are
// int8-stored, addressed as [filter, channel, kernel row, kernel column] (separable:
// depthwise [1, channel, row, column], pointwise [filter, channel, 1, 1]). `first` and
// `count` pick the filters one NP holds; they are packed from slot 0.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/tensor.h>

#include "v1/weight_codes.h"

namespace velmo::v1 {

// The weight values each format has a code for; the rules refuse any other value and
// the packers throw std::logic_error rather than store it.
//
// 1- and 2-bit standard weights are bit planes: a "+" plane (weight +1) and, for 2-bit
// weights or 1x1 kernels, a "-" plane (weight -1).
constexpr uint32_t std_cnp_planes(bool two_bit, uint32_t kernel) { return (kernel == 1 || two_bit) ? 2 : 1; }
// 4-bit standard weights are sign and magnitude (-8 has no code).
constexpr ValueRange std_cnp_weight_range(int bits, uint32_t kernel) {
  if (bits == 4) return sign_magnitude_range(4);
  return {std_cnp_planes(bits == 2, kernel) == 2 ? -1 : 0, 1};
}
// Separable weights are two's-complement codes of their width (2 or 4 bits).
constexpr ValueRange sep_cnp_weight_range(int bits) { return twos_complement_range(bits); }

// Words of one channel's block in the packed weights of a standard convolution
// (weights_bits 4: the 4-bit layout; any other width: the 1- or 2-bit one), after the
// packer's own checks, which raise as it would.
uint64_t std_cnp_channel_words(Dense const& weights, int weights_bits, uint32_t first, uint32_t count);
// 1- or 2-bit standard convolution: one bit per weight in its planes (std_cnp_planes).
std::vector<uint32_t> format_std_cnp_weights(std::shared_ptr<const Dense> weights, bool two_bit, uint32_t first,
                                             uint32_t count);
// 4-bit standard convolution: a sign-and-magnitude code per weight (bit 3 set for a
// positive weight, bits 0-2 the magnitude).
std::vector<uint32_t> format_4bits_std_cnp_weights(Dense const& weights, uint32_t first, uint32_t count);
// Separable convolution, 2- or 4-bit two's-complement codes: the depthwise kernels and
// the pointwise filters.
std::vector<uint32_t> format_sep_cnp_dw_weights(Dense const& weights, int bits);
std::vector<uint32_t> format_sep_cnp_pw_weights(Dense const& weights, int bits, uint32_t first, uint32_t count);

}  // namespace velmo::v1
