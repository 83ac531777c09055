// Rules that keep a first-generation layer within the fields its recorder writes.

#include "v1/rules/field_rules.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <velmo/register_field.h>
#include <velmo/runtime_info.h>

#include "v1/bounded_fields.h"
#include "v1/np_registers.h"
#include "v1/threshold_memory.h"
#include "v1/value_texts.h"

namespace velmo::v1 {

namespace {

// Pieces of the refusal texts; the rules join them with the limits and values, so changing one
// changes the messages callers receive.
constexpr const char* kInputBits = "Input bitwidth should be 1, 2 or 4.";
constexpr const char* kActBits = "act_bits should be 1, 2 or 4.";
constexpr const char* kOutputBitsActivation = "With activation, output_bits should be equal to act_bits: ";
constexpr const char* kOutputBitsPotentials = "Without activation, output_bits should be 0 or at least ";
constexpr const char* kGot = " (got ";
constexpr const char* kGotEnd = ")";
// Potentials leave the NPs whole; the host keeps them as int32 values.
constexpr int kPotentialBits = 32;
constexpr const char* kWeightsRange = " contain values out of range (";
constexpr const char* kWeightsRangeExample = ") (e.g.: ";
constexpr const char* kWeightsRangeEnd = ")";
constexpr const char* kThreshold = "threshold should be between ";
constexpr const char* kThresholdReceives = ". Receives threshold ";

// Zero and 3 are refused as well as widths above 4.
bool is_1_2_or_4(int bits) { return bits == 1 || bits == 2 || bits == 4; }
// The NPs take both widths halved.
static_assert((4 >> 1) <= field_max(Field::NpInputBitsHalved) && (4 >> 1) <= field_max(Field::NextInputBitsHalved),
              "input widths fit their fields");
static_assert((4 >> 1) <= field_max(Field::NpActBitsHalved), "act_bits fit their field");

}  // namespace

// For example, limit_text(kOutputBitsPotentials, 32, 8) gives "Without activation, output_bits
// should be 0 or at least 32 (got 8)".
std::string limit_text(const char* what, int64_t limit, int64_t value) {
  return what + std::to_string(limit) + kGot + std::to_string(value) + kGotEnd;
}

MappingStatus check_input_bits(uint8_t input_bits) {
  if (!is_1_2_or_4(input_bits)) return MappingError(kInputBits);
  return MappingSuccess();
}

MappingStatus check_act_bits(LayerParams const& params) {
  // A missing "act_bits" reads as 0. That is refused with an activation but passes without one,
  // since 0 halved is 0.
  const int act_bits = params.get_or("act_bits", 0);
  if (params.get_or("activation", 0) != 0) {
    if (!is_1_2_or_4(act_bits)) return MappingError(kActBits);
  } else if ((static_cast<uint32_t>(act_bits) >> 1) > field_max(Field::NpActBitsHalved)) {
    return MappingError(kActBits);
  }
  return MappingSuccess();
}

MappingStatus check_output_bits(Layer const& layer) {
  const int output_bits = layer.output_bits();
  if (layer.has_activation()) {
    // The older rules have checked "act_bits" by now.
    const int act_bits = layer.params()->get("act_bits");
    if (output_bits != act_bits) return MappingError(limit_text(kOutputBitsActivation, act_bits, output_bits));
  } else if (output_bits > 0 && output_bits < kPotentialBits) {
    return MappingError(limit_text(kOutputBitsPotentials, kPotentialBits, output_bits));
  }
  return MappingSuccess();
}

MappingStatus check_weights_range(Dense const& weights, int lowest, int highest, std::string const& name) {
  // The tensor is read as signed bytes whatever element type it holds.
  const int8_t* values = weights.data<int8_t>();
  const size_t size = weights.size();
  // The extremes first, in one pass the compiler vectorizes (offset by 128, as unsigned
  // bytes); the value the message shows is looked for only when one is out of range.
  uint8_t low = 0xFF, high = 0;
  for (size_t i = 0; i < size; ++i) {
    // Flipping the sign bit maps -128..127 onto 0..255 in the same order (-128 to 0, 0 to 128, 127
    // to 255), so unsigned min and max give the signed extremes.
    const auto offset = static_cast<uint8_t>(static_cast<uint8_t>(values[i]) ^ 0x80u);
    low = std::min(low, offset);
    high = std::max(high, offset);
  }
  // The size test comes first because an empty tensor leaves low at 255 and high at 0, which are
  // not real bounds. Subtracting 128 undoes the offset.
  if (size == 0 || (int{high} - 128 <= highest && int{low} - 128 >= lowest)) return MappingSuccess();
  // Only reached when some value is out of range; this pass reports the first one in storage
  // order.
  for (size_t i = 0; i < size; ++i) {
    const int v = values[i];
    if (v > highest || v < lowest) {
      return MappingError(name + kWeightsRange + std::to_string(lowest) + ", " + std::to_string(highest) +
                          kWeightsRangeExample + std::to_string(v) + kWeightsRangeEnd);
    }
  }
  return MappingSuccess();
}

MappingStatus check_thresholds_range(Dense const& thresholds, uint32_t bits) {
  // Computed in 64 bits. For bits = 20 the range is -524288 to 524287.
  const int64_t highest = (int64_t{1} << (bits - 1)) - 1;
  const int64_t lowest = -highest - 1;
  const int32_t* values = thresholds.data<int32_t>();
  for (size_t i = 0; i < thresholds.size(); ++i) {
    if (values[i] < lowest || values[i] > highest) {
      return MappingError(kThreshold + std::to_string(lowest) + " and " + std::to_string(highest) +
                          kThresholdReceives + std::to_string(values[i]));
    }
  }
  return MappingSuccess();
}

MappingStatus check_act_steps_range(Dense const& act_steps) {
  // The steps are converted to sixteenths before the test, and each converted value is what gets
  // compared.
  const std::unique_ptr<Dense> steps = get_threshold_t16_from_act_steps(act_steps);
  const int32_t* t16 = steps->data<int32_t>();
  for (size_t i = 0; i < steps->size(); ++i) {
    // Compared unsigned, as the recorders do: a negative step is out of range too.
    if (!act_step_fits(t16[i])) {
      return MappingError(act_step_range_text(t16[i]));
    }
  }
  return MappingSuccess();
}

MappingStatus check_threshold_memory(Layer const& layer, bool steps_always_written) {
  // A missing "activation" counts as none.
  const bool activation = layer.params()->get_or("activation", 0) != 0;
  auto const variables = layer.variables();
  if (activation) {
    MappingStatus status = check_thresholds_range(*variables->get("threshold"), kThresholdMemoryBits);
    if (!status.ok()) return status;
  }
  // Thresholds are checked only with an activation. Steps are checked when there is an activation
  // or when the caller says they are always written.
  if (!activation && !steps_always_written) return MappingSuccess();
  return check_act_steps_range(*variables->get("act_step"));
}

}  // namespace velmo::v1
