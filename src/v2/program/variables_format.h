#pragma once
// The small per-channel and per-filter tables of a second-generation NP: input shifts
// (NpInputShift), per-filter variables (NpVariables), the shifts of a merging Add
// (NpMergeShift) and the lookup table of a LUT activation (NpLut for a CNP; the HRC's
// SRAM for the input convolution). Bytes are packed four to a word, byte i in bits
// 8(i mod 4) .. 8(i mod 4)+7 of word i/4.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/tensor.h>

#include "v2/program/bounded_fields.h"

namespace velmo::v2 {

// Widths of the shifts of the per-filter words below, which the rules bound the shift
// variables by: bias and clipping shifts are unsigned, the output shift is signed.
inline constexpr uint32_t kBiasShiftBits = field_of(Field::BiasShift).width;
inline constexpr uint32_t kClipShiftBits = field_of(Field::ClipShift).width;
inline constexpr uint32_t kOutputShiftBits = field_of(Field::OutputShift).width;

// Two words per filter `first` .. `first + count - 1`; a null tensor is an absent
// variable whose bits stay 0:
//   word 0: {7-0} output scale  {15-8} bias  {20-16} bias shift  {26-21} output shift
//           {31-27} clipping shift (max_value_shift) or activation shift bits 0-4
//   word 1: {0} activation shift bit 5  {8-1} activation scale,
//           or {7-0} clipping value (max_value)
// A layer carries the clipping pair or the activation pair, never both.
std::vector<uint32_t> format_cnp_tnp_variables(Dense const* max_value, Dense const* max_value_shift,
                                               Dense const* activation_shift, Dense const* activation_scales,
                                               Dense const* output_shift, Dense const* bias_shift, Dense const* bias,
                                               Dense const* output_scales, uint32_t first, uint32_t count);

// 24-bit input-shift memory words of a layer's input shifts: one per started 8 shifts.
uint32_t cnp_tnp_input_shift_24b_size(Dense const& input_shift);

// One unsigned byte per channel `first` .. `first + count - 1` (all elements when
// `count` is 0), padded to a multiple of 8 bytes.
std::vector<uint32_t> format_input_shift(Dense const& input_shift, uint32_t first, uint32_t count);
std::vector<uint32_t> format_input_shift(Dense const& input_shift);

// Widths of a merge byte's shift fields, which the Add rules bound the shifts by.
inline constexpr uint32_t kMergeShiftGapBits = field_of(Field::MergeShiftGap).width;
inline constexpr uint32_t kMergeOutputShiftBits = field_of(Field::MergeOutputShift).width;

// One byte per merged channel `first` .. `first + count - 1`, padded to whole words:
// {3-0} |a - b|, {6-4} max(a, b) + output shift (3-bit two's complement), {7} a <= b.
std::vector<uint32_t> format_merge_layer_shift(std::shared_ptr<Dense const> const& a_shift,
                                               std::shared_ptr<Dense const> const& b_shift,
                                               std::shared_ptr<Dense const> const& output_shift, uint32_t first,
                                               uint32_t count);

// Signed widths of a lookup-table activation's values: the table's entries
// (-8192..8191), and the shift before the table (-32..31: 5 bits and a sign bit in the
// per-filter words, 6 bits on the HRC). A value outside its width is refused by the
// rules; the formatters below fail on one instead of storing its low bits.
inline constexpr uint32_t kLutEntryBits = field_of(Field::LutEntry).width;
inline constexpr uint32_t kActivationShiftBits =
    field_of(Field::ActivationShiftLow).width + field_of(Field::ActivationShiftSign).width;

// The 2048 entries of "lut_values" (int32, each -8192..8191) as 14-bit two's complement
// values: two entries a word for a CNP (1024 words; a 2049th entry is ignored), one a
// word for the HRC (exactly 2048 entries).
std::vector<uint32_t> format_lut_values_for_cnp(Dense const* lut_values);
std::vector<uint32_t> format_lut_values_for_hrc(Dense const* lut_values);

}  // namespace velmo::v2
