#pragma once
// Second-generation register fields that a layer's value reaches, with the rule that
// holds the value and the writer; writers and rules take these fields from here.
//
//   sequence words (component {0, 0, 0, 0}):
//     offset 64: {17-0} input channels     offset 68: {19-0} rows x channels {30-20} channels
//   CNP and TNP part of a split layer (the split caps below bound them):
//     word 8: {10-0} height  {26-16} width     word 10: {10-0} {26-16} height, width with overlap
//     word 11: {7-0} row container             word 25: {9-0} output height  {23-16} output width
//     word 26: {25-16} filters
//   CNP word 20: {8} kernel stride (set for a stride of 2)
//   HRC block: word 0 {27-24} {31-28} pool size   word 1 {4-0} {12-8} kernel stride
//     {19-16} {27-24} pool stride   word 3 {1-0} {5-4} {9-8} {13-12} padding
//     word 4 {24-16} filters - 1
//   HRC activation words (format_hrc_activations; the LUT's format_hrc_lut_variables):
//     {5-0} output shift (signed)  {18-14} clipping shift;  {11-7} bias shift
//     LUT odd word: {12-7} activation shift (signed)
//   per-filter words: {20-16} bias shift  {26-21} output shift (signed)  {31-27} clipping shift, or
//     activation shift bits 0-4 (its sign in the next word's {0})
//   merge byte: {3-0} input shift gap  {6-4} shift of the sum (signed)  {7} a <= b; it holds
//     a channel's shifts only when the smaller one is 0 (check_add_shifts_held)
//   lookup table: 14-bit signed entries

#include <velmo/bounded_field.h>
#include <velmo/hrc_formats.h>
#include <velmo/np_split_params.h>

namespace velmo::v2 {

enum class Field {
  SequenceInputChannels,
  SequenceOutputRowsChannels,
  SequenceOutputChannels,
  NpPartHeight,
  NpPartWidth,
  NpCutHeight,
  NpCutWidth,
  NpRowContainer,
  NpOutputHeight,
  NpOutputWidth,
  NpFilters,
  CnpKernelStride,
  HrcPoolSizeLow,
  HrcPoolSizeHigh,
  HrcPoolStrideHor,
  HrcPoolStrideVer,
  HrcKernelStrideHor,
  HrcKernelStrideVer,
  HrcPadLeadX,
  HrcPadTrailX,
  HrcPadLeadY,
  HrcPadTrailY,
  HrcFiltersMinusOne,
  HrcOutputShift,
  HrcClipShift,
  HrcBiasShift,
  HrcActivationShift,
  BiasShift,
  OutputShift,
  ClipShift,
  ActivationShiftLow,
  ActivationShiftSign,
  MergeShiftGap,
  MergeOutputShift,
  LutEntry,
  Count
};

inline constexpr BoundedField kBoundedFields[] = {
    {int(Field::SequenceInputChannels), "sequence input channels", {0, 18}, false,
     "the first layer's channel rules (HRC 3 channels, CNP input memory)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputRowsChannels), "sequence output rows x channels", {0, 20}, false,
     "check_layer_sequence (check_output_rows_channels)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputChannels), "sequence output channels", {20, 11}, false,
     "written only while the channels fit", "IoRecorderImpl::record_scc"},
    {int(Field::NpPartHeight), "CNP part height", {0, 11}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpPartWidth), "CNP part width", {16, 11}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpCutHeight), "CNP part height with overlap", {0, 11}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpCutWidth), "CNP part width with overlap", {16, 11}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpRowContainer), "CNP row container (output width of a transposed part, rounded up to 4)", {0, 8},
     false, kSplitCaps, "format_cnp_tnp_common_config_registers"},
    {int(Field::NpOutputHeight), "CNP output height", {0, 10}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpOutputWidth), "CNP output width", {16, 8}, false, kSplitCaps,
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpFilters), "CNP filters", {16, 10}, false, kSplitCaps, "format_cnp_tnp_common_config_registers"},
    {int(Field::CnpKernelStride), "CNP kernel stride (word 20 {8}, set for a stride of 2)", {8, 1}, false,
     "check_cnp_kernel_stride", "format_cnp_tnp_common_config_registers"},
    {int(Field::HrcPoolSizeLow), "HRC pool size (word 0 {27-24})", {24, 4}, false,
     "check_hrc_registers_take (hrc_takes_pool_window)", "format_hrc_registers"},
    {int(Field::HrcPoolSizeHigh), "HRC pool size (word 0 {31-28})", {28, 4}, false,
     "check_hrc_registers_take (hrc_takes_pool_window)", "format_hrc_registers"},
    {int(Field::HrcPoolStrideHor), "HRC pool stride (word 1 {19-16})", {16, 4}, false,
     "check_hrc_registers_take (hrc_takes_pool_window)", "format_hrc_registers"},
    {int(Field::HrcPoolStrideVer), "HRC pool stride (word 1 {27-24})", {24, 4}, false,
     "check_hrc_registers_take (hrc_takes_pool_window)", "format_hrc_registers"},
    {int(Field::HrcKernelStrideHor), "HRC kernel stride (word 1 {4-0})", {0, 5}, false,
     "check_input_conv2d (stride from 1 to the kernel)", "format_hrc_registers"},
    {int(Field::HrcKernelStrideVer), "HRC kernel stride (word 1 {12-8})", {8, 5}, false,
     "check_input_conv2d (stride from 1 to the kernel)", "format_hrc_registers"},
    {int(Field::HrcPadLeadX), "HRC leading x padding", {0, 2}, false, "kernel size rule (Same pads k / 2)",
     "format_hrc_registers"},
    {int(Field::HrcPadTrailX), "HRC trailing x padding", {4, 2}, false, "kernel size rule (Same pads k / 2)",
     "format_hrc_registers"},
    {int(Field::HrcPadLeadY), "HRC leading y padding", {8, 2}, false, "kernel size rule (Same pads k / 2)",
     "format_hrc_registers"},
    {int(Field::HrcPadTrailY), "HRC trailing y padding", {12, 2}, false, "kernel size rule (Same pads k / 2)",
     "format_hrc_registers"},
    {int(Field::HrcFiltersMinusOne), "HRC filters - 1", {16, 9}, false, "check_input_conv2d (filters)",
     "format_hrc_registers"},
    {int(Field::HrcOutputShift), "HRC output shift", {0, kHrcOutputShiftBits}, true, "shift rule (output_shift)",
     "format_hrc_activations, format_hrc_lut_variables"},
    {int(Field::HrcClipShift), "HRC clipping shift", {14, kHrcClipShiftBits}, false, "shift rule (max_value_shift)",
     "format_hrc_activations"},
    {int(Field::HrcBiasShift), "HRC bias shift", {7, kHrcBiasShiftBits}, false, "shift rule (bias_shift)",
     "format_hrc_activations, format_hrc_lut_variables"},
    {int(Field::HrcActivationShift), "HRC activation shift", {7, kHrcActivationShiftBits}, true,
     "LUT rule (activation_shift)", "format_hrc_lut_variables"},
    {int(Field::BiasShift), "per-filter bias shift", {16, 5}, false, "shift rule (bias_shift)",
     "format_cnp_tnp_variables"},
    {int(Field::OutputShift), "per-filter output shift", {21, 6}, true, "shift rule (output_shift)",
     "format_cnp_tnp_variables"},
    {int(Field::ClipShift), "per-filter clipping shift", {27, 5}, false, "shift rule (max_value_shift)",
     "format_cnp_tnp_variables"},
    {int(Field::ActivationShiftLow), "per-filter activation shift bits 0-4", {27, 5}, false,
     "LUT rule (activation_shift)", "format_cnp_tnp_variables"},
    {int(Field::ActivationShiftSign), "per-filter activation shift sign (the next word's {0})", {0, 1}, true,
     "LUT rule (activation_shift)", "format_cnp_tnp_variables"},
    {int(Field::MergeShiftGap), "merge input shift gap", {0, 4}, false, "check_add_constraints",
     "format_merge_layer_shift"},
    {int(Field::MergeOutputShift), "merge shift of the sum", {4, 3}, true, "check_add_constraints",
     "format_merge_layer_shift"},
    {int(Field::LutEntry), "lookup-table entry", {0, 14}, true, "LUT rule (lut_values)",
     "format_lut_values_for_cnp, format_lut_values_for_hrc"},
};
static_assert(entries_in_order<Field>(kBoundedFields), "one entry per field, in the enumeration's order");

constexpr RegDetail field_of(Field id) { return kBoundedFields[static_cast<int>(id)].field; }
constexpr uint32_t field_max(Field id) { return field_mask(field_of(id).width); }

// A CNP strides by 1, or by 2 with its stride bit set: the bit holds the stride less 1.
inline constexpr int kCnpMaxKernelStride = int(field_max(Field::CnpKernelStride)) + 1;

// The most an NP takes of a split layer (a transposed layer's NPs take half the height
// and width, and produce the whole), and the widest overlap a kernel adds to its part.
inline constexpr NpSplitCaps kNpSplitCaps{64, 256, 512, 0};
inline constexpr uint32_t kMaxKernelOverlap = 6;
static_assert(caps_fit_part_fields(kNpSplitCaps, kMaxKernelOverlap,
                                   {field_of(Field::NpPartHeight), field_of(Field::NpPartWidth),
                                    field_of(Field::NpCutHeight), field_of(Field::NpCutWidth),
                                    field_of(Field::NpRowContainer), field_of(Field::NpOutputHeight),
                                    field_of(Field::NpOutputWidth), field_of(Field::NpFilters)}),
              "an NP's part at the caps fits its fields");

}  // namespace velmo::v2
