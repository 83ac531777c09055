// Rules that both IP generations apply in the same way.

#include <velmo/shared_rules.h>

#include <velmo/layer.h>

namespace velmo {

namespace {

constexpr const char* kNoOutput = "The layer has no output: its kernel does not fit its input without padding.";
constexpr const char* kPadding = "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). ";
constexpr const char* kGiven = " given.";
constexpr const char* kInputWidths = "output_bits should be equal to input_bits: ";
constexpr const char* kInputWidthsGot = " (got ";
constexpr const char* kInputWidthsEnd = ")";

}  // namespace

// Only layers with pooling parameters can lack an output, and they need a positive computed output
// width and height; every other layer counts as having one.
bool has_output(Layer const& layer) {
  auto const* pooling = dynamic_cast<HasPoolParams const*>(&layer);
  if (pooling == nullptr) return true;
  PoolingCalculatedParams const& output = pooling->pool_calculated_params();
  return output.out_width > 0 && output.out_height > 0;
}

// Fails with code 1 and the fixed message when has_output does not hold.
MappingStatus check_has_output_plain(Layer const& layer) {
  if (has_output(layer)) return MappingSuccess();
  return {1, kNoOutput};
}

// Only inbound layers of type InputData are checked; the first whose output bits differ from its
// input bits is reported, naming both values.
MappingStatus check_inbound_input_widths(Layer const& layer) {
  for (auto const& inbound : layer.inbound_layers()) {
    if (inbound->params()->layer_type() != LayerType::InputData) continue;
    // Both are bytes: an "output_bits" of 260 is told as 4.
    const int input_bits = inbound->input_bits();
    const int output_bits = inbound->output_bits();
    if (output_bits == input_bits) continue;
    return LayerMappingError(*inbound, kInputWidths + std::to_string(input_bits) + kInputWidthsGot +
                                           std::to_string(output_bits) + kInputWidthsEnd);
  }
  return MappingSuccess();
}

// Example: padding 2 gives the padding message ending in "2 given.".
std::string hrc_padding_text(int padding) { return kPadding + std::to_string(padding) + kGiven; }

}  // namespace velmo
