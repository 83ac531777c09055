// Rules of the merge layers, Add and Concatenate.

#include <v2/rules/add_rules.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <velmo/layer.h>
#include <velmo/register_field.h>

#include <v2/program/variables_format.h>

namespace velmo::v2 {

namespace {

constexpr const char* kOutput8 = "Output must be 8-bit.";
constexpr const char* kInputShiftRange = "This model cannot be mapped in hardware, Add input shift is out of range.";
constexpr const char* kOutputShiftRange = "This model cannot be mapped in hardware, Add output shift is out of range.";
constexpr const char* kNeedsCnpConsumer = "Must be followed by a merge layer.";
constexpr const char* kNoZeroInputShift =
    "This model cannot be mapped in hardware, one of the Add input shifts must be 0.";

// The two input shifts may differ by at most 15, and the shift of the sum, the larger
// input shift plus the output shift, must lie in -4..3: offset by 4 it must land in
// 0..7. These are the widths of the merge byte's fields.
constexpr int kMaxInputShiftGap = field_mask(kMergeShiftGapBits);
constexpr int kOutputShiftOffset = 1 << (kMergeOutputShiftBits - 1);
constexpr uint32_t kMaxOutputShift = field_mask(kMergeOutputShiftBits);

// The CNP layer that reads a merge layer first does the merge: without one, nothing
// would.
MappingStatus check_merging_consumer(Layer const& layer) {
  auto consumers = layer.outbound_layers();
  if (consumers.empty() || !consumers.front()->is_target_component(ComponentKind::CNP)) {
    return LayerMappingError(layer, kNeedsCnpConsumer);
  }
  return MappingSuccess();
}

}  // namespace

MappingStatus check_add_constraints(Layer const& layer) {
  if (layer.output_bits() != 8) return LayerMappingError(layer, kOutput8);

  auto variables = layer.variables();
  auto a_shift = variables->get("a_shift");
  auto b_shift = variables->get("b_shift");
  auto output_shift = variables->get("output_shift");
  const uint32_t channels = a_shift->dimensions()[0];
  for (uint32_t i = 0; i < channels; ++i) {
    const int a = a_shift->at<uint8_t>({i});
    const int b = b_shift->at<uint8_t>({i});
    const int o = output_shift->at<int8_t>({i});
    if (std::abs(a - b) > kMaxInputShiftGap) return LayerMappingError(layer, kInputShiftRange);
    // Compared unsigned: a negative shift is out of range as well.
    if (static_cast<uint32_t>(std::max(a, b) + o + kOutputShiftOffset) > kMaxOutputShift) {
      return LayerMappingError(layer, kOutputShiftRange);
    }
  }

  return check_merging_consumer(layer);
}

MappingStatus check_concatenate_constraints(Layer const& layer) { return check_merging_consumer(layer); }

// The merge byte holds the gap d between the input shifts, which input takes the larger
// one, and m = max(a, b) + o: the merge shifts that input left by d, adds the other and
// shifts the sum right by m - d. The Add computes ((x << a) + (y << b)) >> o, which is
// that only when min(a, b) is 0: (a - k, b - k, o + k) has the same byte but another sum.
MappingStatus check_add_shifts_held(Layer const& layer) {
  auto variables = layer.variables();
  auto a_shift = variables->get("a_shift");
  auto b_shift = variables->get("b_shift");
  const uint32_t channels = a_shift->dimensions()[0];
  for (uint32_t i = 0; i < channels; ++i) {
    if (std::min(a_shift->at<uint8_t>({i}), b_shift->at<uint8_t>({i})) > 0) {
      return LayerMappingError(layer, kNoZeroInputShift);
    }
  }
  return MappingSuccess();
}

}  // namespace velmo::v2
