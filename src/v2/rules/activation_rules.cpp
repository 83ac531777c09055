// Rules every layer passes before those of its type: the bit widths of its shift
// variables and its activation.

#include <string>

#include <velmo/device.h>
#include <velmo/hrc_formats.h>
#include <velmo/layer.h>
#include <velmo/mesh.h>
#include <velmo/runtime_info.h>

#include <v2/program/variables_format.h>
#include <v2/rules/checker.h>

namespace velmo::v2 {

namespace {

constexpr const char* kShiftTooWide = " should only contain unsigned values that use no more than ";
constexpr const char* kSignedTooWide = " should only contain signed values that use no more than ";
constexpr const char* kShiftBit = " bit, ";
constexpr const char* kSignedRange = " bit (";
constexpr const char* kSignedRangeTo = " to ";
constexpr const char* kSignedRangeEnd = "), ";
constexpr const char* kShiftDetected = " detected";
constexpr const char* kActivationRefused = " does not support activation type '";
constexpr const char* kActivationRefusedEnd = "'.";
constexpr const char* kLutMissing = "Lookup tables are missing on some NPs.";

// A lookup-table activation's own variables and the most bits each may use: the
// table's entries and the shift before it are signed fields of the NP's words.
constexpr VariableBitLimit kLutLimits[] = {
    {"lut_values", kLutEntryBits},
    {"activation_shift", kActivationShiftBits},
};
static_assert(kHrcActivationShiftBits == kActivationShiftBits, "the HRC's activation shift is as wide as the NPs'");

const char* activation_name(int activation) {
  switch (activation) {
    case 0: return "NoActivation";
    case 1: return "ReLU";
    case 2: return "LUT";
    default: return "Unknown";
  }
}

// The refusal of the layer's activation, named by its type.
MappingStatus activation_refused(Layer const& layer) {
  const char* type = activation_name(layer.params()->get("activation"));
  return LayerMappingError(layer, layer.get_name() + kActivationRefused + type + kActivationRefusedEnd);
}

// The bits the values of the layer's variable of that name use; 0 when it has none.
int variable_bitwidth(Layer const& layer, std::string const& name) {
  auto variables = layer.variables();
  return variables->has(name) ? evaluate_bitwidth(*variables->get(name)) : 0;
}

// Success when the values of the layer's variable of that name (if any) fit a two's
// complement field of max_bits bits; the refusal names the field's range.
MappingStatus check_signed_variable_bitwidth(Layer const& layer, uint32_t max_bits, std::string const& name) {
  const int bits = variable_bitwidth(layer, name);
  if (bits <= static_cast<int64_t>(max_bits)) return MappingSuccess();
  const int64_t high = (int64_t{1} << (max_bits - 1)) - 1;
  return LayerMappingError(layer, name + kSignedTooWide + std::to_string(max_bits) + kSignedRange +
                                      std::to_string(-high - 1) + kSignedRangeTo + std::to_string(high) +
                                      kSignedRangeEnd + std::to_string(bits) + kShiftDetected);
}

}  // namespace

MappingStatus check_variable_bitwidth(Layer const& layer, uint32_t max_bits, std::string const& name) {
  const int bits = variable_bitwidth(layer, name);
  if (bits <= static_cast<int64_t>(max_bits)) return MappingSuccess();
  return LayerMappingError(layer, name + kShiftTooWide + std::to_string(max_bits) + kShiftBit +
                                      std::to_string(bits) + kShiftDetected);
}

MappingStatus CompatibilityCheckerImpl::check_supported_activation(Layer const& layer) const {
  const bool accepted = layer.is_target_component(ComponentKind::CNP) ||
                        layer.is_target_component(ComponentKind::HRC) || !layer.has_activation() ||
                        layer.has_activation_type(ActivationType::ReLU);
  if (!accepted) return activation_refused(layer);
  if (!layer.has_activation_type(ActivationType::LUT)) return MappingSuccess();
  if (!device.mesh().has_lut_on_all_nps()) return LayerMappingError(layer, kLutMissing);
  return MappingSuccess();
}

MappingStatus check_known_activation(Layer const& layer) {
  // The NPs hold ReLU and a lookup table; any other activation would reach them as none.
  const bool known = !layer.has_activation() || layer.has_activation_type(ActivationType::ReLU) ||
                     layer.has_activation_type(ActivationType::LUT);
  return known ? MappingSuccess() : activation_refused(layer);
}

MappingStatus check_lut_values(Layer const& layer) {
  if (!layer.has_activation_type(ActivationType::LUT)) return MappingSuccess();
  for (VariableBitLimit const& limit : kLutLimits) {
    MappingStatus status = check_signed_variable_bitwidth(layer, limit.max_bits, limit.name);
    if (!status.ok()) return status;
  }
  return MappingSuccess();
}

}  // namespace velmo::v2
