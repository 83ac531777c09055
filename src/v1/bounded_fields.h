#pragma once
// Every first-generation register field that a layer's value reaches and that could
// overflow, with the rule that holds the value and the writer. Writers and rules take
// these fields from here only; tests walk the table.
//
//   sequence words (component {0, 0, 0, 0}):
//     offset 64: {17-0} input channels     offset 68: {19-0} rows x channels {30-20} channels
//   CNP and FNP word 3: {1-0} input bits >> 1  {13-12} act bits >> 1
//     separable CNP: {5-4} {9-8} weight bits >> 1;  FNP: {5-4} weight bits - 2
//   CNP/FNP word 32 (the next layer's input, after a partial reconfiguration): {5-4} input bits >> 1
//   CNP pooling word: {2-0} pool size  {6-4} pool stride
//   HRC word 0: {9-8} act bits >> 1      HRC word 4: {24-16} filters - 1
//   CNP part of a split layer (the split caps below bound them):
//     word 8: {10-0} height  {26-16} width     word 10: {10-0} {26-16} height, width with overlap
//     word 11: {7-0} row container             word 25: {9-0} output height  {23-16} output width
//     word 26: {26-16} filters
//   CNP and FNP threshold memory, per neuron: {19-0} threshold (signed), {19-0} step in sixteenths
//   HRC thresholds: {23-0} threshold (signed), {23-0} step in sixteenths; HRC word 2: padding value
//     in {7-0} {15-8} {23-16}
//   learning neuron header: word 1 {29-20} class label; word 2 {15-0} num_weights
//     {19-16} threshold_learning bits 16-19; word 3 {15-0} thswap {31-16} threshold_learning bits 0-15
//   learning registers: word 36 {19-0} winners; words 37, 38 {15-0} plasticity

#include <velmo/bounded_field.h>
#include <velmo/np_split_params.h>

namespace velmo::v1 {

enum class Field {
  SequenceInputChannels,
  SequenceOutputRowsChannels,
  SequenceOutputChannels,
  NpInputBitsHalved,
  NpActBitsHalved,
  SeparableWeightsBitsHalvedDw,
  SeparableWeightsBitsHalvedPw,
  FnpWeightsBitsMinusTwo,
  NextInputBitsHalved,
  PoolSize,
  PoolStride,
  HrcActBitsHalved,
  HrcFiltersMinusOne,
  NpPartHeight,
  NpPartWidth,
  NpCutHeight,
  NpCutWidth,
  NpRowContainer,
  NpOutputHeight,
  NpOutputWidth,
  NpFilters,
  Threshold,
  ActStep,
  HrcThreshold,
  HrcActStep,
  HrcPaddingValue,
  LearningLabel,
  LearningNumWeights,
  ThresholdLearningHigh,
  ThresholdLearningLow,
  Thswap,
  LearningWinners,
  LearningPlasticity,
  Count
};

inline constexpr BoundedField kBoundedFields[] = {
    {int(Field::SequenceInputChannels), "sequence input channels", {0, 18}, false,
     "sequence_input_type (input type 0 only while the channels fit)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputRowsChannels), "sequence output rows x channels", {0, 20}, false,
     "check_output_size_word", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputChannels), "sequence output channels", {20, 11}, false,
     "sequence_output_type (output type 0 only while the channels fit)", "IoRecorderImpl::record_scc"},
    {int(Field::NpInputBitsHalved), "CNP and FNP input bits / 2", {0, 2}, false, "check_input_bits",
     "format_cnp_registers, format_fnp_registers"},
    {int(Field::NpActBitsHalved), "CNP and FNP act bits / 2", {12, 2}, false, "check_act_bits",
     "format_cnp_registers, format_fnp_registers"},
    {int(Field::SeparableWeightsBitsHalvedDw), "separable CNP weight bits / 2 ({5-4})", {4, 2}, false,
     "check_sep_cnp_constraints (2 or 4)", "format_sep_cnp_registers"},
    {int(Field::SeparableWeightsBitsHalvedPw), "separable CNP weight bits / 2 ({9-8})", {8, 2}, false,
     "check_sep_cnp_constraints (2 or 4)", "format_sep_cnp_registers"},
    {int(Field::FnpWeightsBitsMinusTwo), "FNP weight bits - 2", {4, 2}, false, "check_fnp_common_constraints (1 to 4)",
     "format_fnp_registers"},
    {int(Field::NextInputBitsHalved), "next layer's input bits / 2", {4, 2}, false, "check_input_bits",
     "update_partial_reconfig_regs"},
    {int(Field::PoolSize), "CNP max pool size", {0, 3}, false, "check_max_pooling",
     "format_cnp_pooling_registers"},
    {int(Field::PoolStride), "CNP max pool stride", {4, 3}, false, "check_max_pooling",
     "format_cnp_pooling_registers"},
    {int(Field::HrcActBitsHalved), "HRC act bits / 2", {8, 2}, false, "check_act_bits", "format_hrc_registers"},
    {int(Field::HrcFiltersMinusOne), "HRC filters - 1", {16, 9}, false, "check_hrc_constraints (hrc_max_neurons)",
     "format_hrc_registers"},
    {int(Field::NpPartHeight), "CNP part height", {0, 11}, false, kSplitCaps, "format_cnp_common_config_registers"},
    {int(Field::NpPartWidth), "CNP part width", {16, 11}, false, kSplitCaps, "format_cnp_common_config_registers"},
    {int(Field::NpCutHeight), "CNP part height with overlap", {0, 11}, false, kSplitCaps,
     "format_cnp_common_config_registers"},
    {int(Field::NpCutWidth), "CNP part width with overlap", {16, 11}, false, kSplitCaps,
     "format_cnp_common_config_registers"},
    {int(Field::NpRowContainer), "CNP row container (width rounded up to 4)", {0, 8}, false, kSplitCaps,
     "format_cnp_common_config_registers"},
    {int(Field::NpOutputHeight), "CNP output height", {0, 10}, false, kSplitCaps,
     "format_cnp_common_config_registers"},
    {int(Field::NpOutputWidth), "CNP output width", {16, 8}, false, kSplitCaps,
     "format_cnp_common_config_registers"},
    {int(Field::NpFilters), "CNP filters", {16, 11}, false, kSplitCaps, "format_cnp_common_config_registers"},
    {int(Field::Threshold), "CNP and FNP threshold", {0, 20}, true, "check_threshold_memory", "threshold_code"},
    {int(Field::ActStep), "CNP and FNP activation step (sixteenths)", {0, 20}, false, "check_threshold_memory",
     "act_step_fits (threshold memory writers)"},
    {int(Field::HrcThreshold), "HRC threshold", {0, 24}, true, "check_hrc_constraints (thresholds)",
     "format_hrc_thresholds"},
    {int(Field::HrcActStep), "HRC activation step (sixteenths)", {0, 24}, false, "check_hrc_constraints (act_step)",
     "format_hrc_thresholds"},
    {int(Field::HrcPaddingValue), "HRC padding value (one byte per plane)", {0, 8}, false,
     "check_hrc_constraints (padding_value)", "format_hrc_registers"},
    {int(Field::LearningLabel), "learning class label", {20, 10}, false, "check_fnp_learning (class labels)",
     "learning recorder"},
    {int(Field::LearningNumWeights), "learning num_weights", {0, 16}, false, "check_fnp_learning (num_weights)",
     "learning recorder"},
    {int(Field::ThresholdLearningHigh), "threshold_learning bits 16-19", {16, 4}, false,
     "check_fnp_learning (threshold_learning)", "learning recorder"},
    {int(Field::ThresholdLearningLow), "threshold_learning bits 0-15", {16, 16}, false,
     "check_fnp_learning (threshold_learning)", "learning recorder"},
    {int(Field::Thswap), "thswap", {0, 16}, false, "check_fnp_learning (thswap)", "learning recorder"},
    {int(Field::LearningWinners), "learning winners' threshold", {0, 20}, false, "check_fnp_learning (winners)",
     "format_learning_common_regs"},
    {int(Field::LearningPlasticity), "learning plasticity (minimum, after decay)", {0, 16}, false,
     "check_fnp_learning (plasticity)", "format_learning_common_regs"},
};
static_assert(entries_in_order<Field>(kBoundedFields), "one entry per field, in the enumeration's order");

constexpr BoundedField const& bounded_field(Field id) { return kBoundedFields[static_cast<int>(id)]; }
constexpr RegDetail field_of(Field id) { return bounded_field(id).field; }
constexpr uint32_t field_max(Field id) { return field_mask(field_of(id).width); }

// The most an NP takes of a split layer (Halvo_v2's NPs take 504 filters), and the
// widest overlap a kernel adds to its part (7 x 7: 3 on each side).
inline constexpr NpSplitCaps kNpSplitCaps{32, 256, 512, 504};
inline constexpr uint32_t kMaxKernelOverlap = 6;
static_assert(caps_fit_part_fields(kNpSplitCaps, kMaxKernelOverlap,
                                   {field_of(Field::NpPartHeight), field_of(Field::NpPartWidth),
                                    field_of(Field::NpCutHeight), field_of(Field::NpCutWidth),
                                    field_of(Field::NpRowContainer), field_of(Field::NpOutputHeight),
                                    field_of(Field::NpOutputWidth), field_of(Field::NpFilters)}),
              "an NP's part at the caps fits its fields");

}  // namespace velmo::v1
