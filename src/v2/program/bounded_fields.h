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

#include <velmo/bounded_field.h>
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
  Count
};

inline constexpr BoundedField kBoundedFields[] = {
    {int(Field::SequenceInputChannels), "sequence input channels", {0, 18}, false,
     "the first layer's channel rules (HRC 3 channels, CNP input memory)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputRowsChannels), "sequence output rows x channels", {0, 20}, false,
     "check_layer_sequence (check_output_rows_channels)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputChannels), "sequence output channels", {20, 11}, false,
     "written only while the channels fit", "IoRecorderImpl::record_scc"},
    {int(Field::NpPartHeight), "CNP part height", {0, 11}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpPartWidth), "CNP part width", {16, 11}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpCutHeight), "CNP part height with overlap", {0, 11}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpCutWidth), "CNP part width with overlap", {16, 11}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpRowContainer), "CNP row container (output width of a transposed part, rounded up to 4)", {0, 8},
     false, "split caps", "format_cnp_tnp_common_config_registers"},
    {int(Field::NpOutputHeight), "CNP output height", {0, 10}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpOutputWidth), "CNP output width", {16, 8}, false, "split caps",
     "format_cnp_tnp_common_config_registers"},
    {int(Field::NpFilters), "CNP filters", {16, 10}, false, "split caps", "format_cnp_tnp_common_config_registers"},
};
static_assert(entries_in_order<Field>(kBoundedFields), "one entry per field, in the enumeration's order");

constexpr RegDetail field_of(Field id) { return kBoundedFields[static_cast<int>(id)].field; }
constexpr uint32_t field_max(Field id) { return field_mask(field_of(id).width); }

// The most an NP takes of a split layer (a transposed layer's NPs take half the height
// and width, and produce the whole), and the widest overlap a kernel adds to its part.
inline constexpr NpSplitCaps kNpSplitCaps{64, 256, 512, 0};
inline constexpr uint32_t kMaxKernelOverlap = 6;
static_assert(kNpSplitCaps.height <= field_max(Field::NpPartHeight) &&
                  kNpSplitCaps.width <= field_max(Field::NpPartWidth) &&
                  kNpSplitCaps.height + kMaxKernelOverlap <= field_max(Field::NpCutHeight) &&
                  kNpSplitCaps.width + kMaxKernelOverlap <= field_max(Field::NpCutWidth) &&
                  ((kNpSplitCaps.width + 3) & ~3u) <= field_max(Field::NpRowContainer),
              "an NP's part at the caps fits its fields");
// An output is at most its part, or (transposed) kTransposedUpsampling times a part
// of at most the caps' share.
static_assert(kNpSplitCaps.height <= field_max(Field::NpOutputHeight) &&
                  kNpSplitCaps.width <= field_max(Field::NpOutputWidth),
              "an NP's output at the caps fits its fields");
static_assert(kNpSplitCaps.filters <= field_max(Field::NpFilters), "an NP's filters at the caps fit their field");

}  // namespace velmo::v2
