#pragma once
// Data formats of the HRC, the input-convolution unit, shared by both IP generations:
// weight banks, per-filter activation and lookup-table records, and the positional-
// embedding and token words. All functions are pure: they read tensors (typed reads)
// and return new words.

#include <cstdint>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/tensor.h>

namespace velmo {

// The weights [k, k, C, F] (row-major; [F, C, k, k] column-major) as exactly three
// banks of 3-word chunks, nine 8-bit weights per chunk (byte m at word m / 4, bits
// 8 (m mod 4) ...), each filter starting a new chunk. Three channels give one bank per
// channel; one channel spreads its chunks over the banks by kernel size (3, 4, 5, 7 or
// 16). Other channel counts, other kernels on one channel, and more filters than the
// three banks hold (3x3 on one channel: 576) are refused.
VELMO_EXPORT std::vector<std::vector<uint32_t>> format_hrc_weights(Dense const& weights);
// Words of the three banks together, after the same checks (and with the same errors)
// as format_hrc_weights.
uint64_t hrc_weight_words(Dense const& weights);

// Widths of the shifts of the per-channel activation words below: the output and
// activation shifts are signed, the bias and clipping (max_value) shifts unsigned.
inline constexpr uint32_t kHrcOutputShiftBits = 6;
inline constexpr uint32_t kHrcActivationShiftBits = 6;
inline constexpr uint32_t kHrcBiasShiftBits = 5;
inline constexpr uint32_t kHrcClipShiftBits = 5;

// Two words per output channel (one per element of `bias`):
//   word 2i:     {5-0} output_shift (signed)  {13-6} output_scales  {18-14} max_value_shift
//                {19} max_value bit 0
//   word 2i + 1: {6-0} max_value bits 1-7  {11-7} bias_shift  {19-12} bias (signed)
// The max-value tensors may be null (their fields are 0).
VELMO_EXPORT std::vector<uint32_t> format_hrc_activations(Dense const& output_shift, Dense const& output_scales,
                                                          Dense const* max_value_shift, Dense const* max_value,
                                                          Dense const& bias_shift, Dense const& bias);

// Two words per output channel (one per element of `bias`):
//   word 2i:     {7-0} output_scales  {15-8} bias (signed)  {19-16} bias_shift bits 0-3
//   word 2i + 1: {0} bias_shift bit 4  {6-1} output_shift (signed)
//                {12-7} activation_shift (signed)  {20-13} activation_scales
VELMO_EXPORT std::vector<uint32_t> format_hrc_lut_variables(Dense const& output_scales, Dense const& bias,
                                                            Dense const& bias_shift, Dense const& output_shift,
                                                            Dense const& activation_shift,
                                                            Dense const& activation_scales);

// One word per element of a's first dimension: {4-0} a  {15-8} c  {21-16} b (signed).
VELMO_EXPORT std::vector<uint32_t> format_hrc_pos_embs_params(Dense const& a, Dense const& b, Dense const& c);

// One word per element (i, j) of a, j inner: {7-0} a (signed)  {12-8} b. b is read at
// a's element offsets, so it must be stored like a.
VELMO_EXPORT std::vector<uint32_t> format_hrc_tokens(Dense const& a, Dense const& b);

// For each row i of a, one word per four elements (i, j) ... (i, j + 3), byte m in bits
// 8m ... 8m + 7; a last group of fewer than four elements is padded with zero bytes.
VELMO_EXPORT std::vector<uint32_t> format_hrc_pos_embeddings(Dense const& a);

// How the weight writer moves to the next chunk: `address` is the chunk's first word in
// bank `bank`.
void hrc_weights_step_each(uint32_t* address, uint32_t* bank);           // next chunk, same bank
void hrc_weights_step_every_second(uint32_t* address, uint32_t* bank);   // banks 0, 1 in turn
void hrc_weights_step_every_third(uint32_t* address, uint32_t* bank);    // banks 0, 1, 2 in turn
void hrc_weights_step_wrap_576(uint32_t* address, uint32_t* bank);       // fill a bank, then the next

}  // namespace velmo
