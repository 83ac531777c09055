// Rules of the Dense1D layer on an FNP.

#include <v2/rules/dense_rules.h>

#include <cstdint>
#include <string>

#include <velmo/layer.h>

#include <v2/program/dense_recording.h>
#include <v2/program/fnp_input_geometry.h>
#include <v2/rules/cnp_common_rules.h>

namespace velmo::v2 {

namespace {

constexpr const char* kInput4Or8 = "Input should be 4-bit or 8-bit.";
constexpr const char* kOutputBits = "Output bits should be 4, 8 or > 8.";
constexpr const char* kFourBitNeedsRelu = "4-bit activation is only supported with ReLU.";
constexpr const char* kActivationOutput4Or8 = "With activation output bitwidth should be 4 or 8.";
constexpr const char* kNoActivationOutput = "Without activation output bitwidth should be 8, 28 or 32.";
constexpr const char* kInputTooLarge = "Input dimensions are too large to fit in a FNP. The maximum value is ";
constexpr const char* kInputTooLargeEnd = ".";
constexpr const char* kWeights4Or8 = "Weights bitwidth should be 4-bit or 8-bit.";
constexpr const char* kFourBitWeightsOutput = "With 4-bit weights, output must be 4-bit or 32-bit.";
constexpr const char* kInputBelowWeights = "Input bits should be >= weights bits.";
constexpr const char* kInputShiftMemory = "Input shift exceeds memory. Maximum size is ";
constexpr const char* kInputSizeMemory = "Input size exceeds memory. Maximum size is ";
constexpr const char* kGotBytes = " bytes. (got ";
constexpr const char* kGotBytesEnd = " bytes.)";

// Bytes per word of the input-shift memory (24-bit) and of the input memory (32-bit).
constexpr uint64_t kShiftWordBytes = 3;
constexpr uint64_t kInputWordBytes = 4;

bool is_4_or_8(int bits) { return bits == 4 || bits == 8; }

MappingStatus check_output_and_activation(Layer const& layer) {
  const uint8_t output_bits = layer.output_bits();
  if (output_bits != 4 && output_bits < 8) return LayerMappingError(layer, kOutputBits);
  if (layer.has_activation()) {
    if (output_bits == 4) {
      if (layer.params()->get("activation") == static_cast<int>(ActivationType::ReLU)) return MappingSuccess();
      return LayerMappingError(layer, kFourBitNeedsRelu);
    }
    if (output_bits == 8) return MappingSuccess();
    return LayerMappingError(layer, kActivationOutput4Or8);
  }
  if (output_bits == 8 || output_bits == 28 || output_bits == 32) return MappingSuccess();
  return LayerMappingError(layer, kNoActivationOutput);
}

// Whether the layout the layer's input takes suits the kind of layer before it in the
// list: a flat input comes from the pass input or from another FNP, padded rows from a
// convolution (the HRC writes only whole-row padding).
bool padding_suits_previous(InputPadding padding, std::shared_ptr<Layer> const& previous) {
  const auto maps_on = [&](ComponentKind kind) { return previous && previous->is_target_component(kind); };
  switch (padding) {
    case InputPadding::Flat:
      return !previous || maps_on(ComponentKind::FNP);
    case InputPadding::RowPadded:
      return maps_on(ComponentKind::CNP) || maps_on(ComponentKind::TNP_B) || maps_on(ComponentKind::HRC);
    case InputPadding::ChannelRowPadded:
      return maps_on(ComponentKind::CNP) || maps_on(ComponentKind::TNP_B);
    default:
      return false;
  }
}

std::string too_large_text(uint32_t limit) { return kInputTooLarge + std::to_string(limit) + kInputTooLargeEnd; }

std::string memory_text(const char* what, uint64_t limit_bytes, uint64_t size_bytes) {
  return what + std::to_string(limit_bytes) + kGotBytes + std::to_string(size_bytes) + kGotBytesEnd;
}

}  // namespace

MappingStatus check_fnp_constraints(HardwareConstraints const& constraints, Layer const& layer,
                                    std::shared_ptr<Layer> const& previous) {
  const uint8_t input_bits = layer.input_bits();
  if (!is_4_or_8(input_bits)) return LayerMappingError(layer, kInput4Or8);

  MappingStatus status = check_output_and_activation(layer);
  if (!status.ok()) return status;

  const bool is_first = !previous;
  const InputPadding padding = get_fnp_supported_padding(layer, is_first);
  if (!padding_suits_previous(padding, previous)) {
    return LayerMappingError(layer, too_large_text(kFnpInputPositions));
  }
  const int weights_bits = layer.params()->get("weights_bits");
  if (!is_4_or_8(weights_bits)) return LayerMappingError(layer, kWeights4Or8);
  if (!(status = check_weights_bitwidth(layer)).ok()) return status;
  if (weights_bits == 4 && layer.output_bits() == 8) return LayerMappingError(layer, kFourBitWeightsOutput);
  if (input_bits < weights_bits) return LayerMappingError(layer, kInputBelowWeights);

  // Byte counts are formed in 64 bits: a saturated size must not wrap into a small one.
  const uint32_t shift_words = fnp_input_shift_24b_size(*layer.variables()->get("input_shift"),
                                                        layer.input_dimensions().front(), padding, input_bits);
  if (shift_words > constraints.input_shift_mem_words) {
    return LayerMappingError(layer, memory_text(kInputShiftMemory, kShiftWordBytes * constraints.input_shift_mem_words,
                                                kShiftWordBytes * shift_words));
  }

  const uint32_t input_words = get_fnp_input_size(layer, is_first);
  if (input_words > constraints.fnp_input_sram_words) {
    return LayerMappingError(layer, memory_text(kInputSizeMemory, kInputWordBytes * constraints.fnp_input_sram_words,
                                                kInputWordBytes * input_words));
  }

  // What the registers hold, judged last so that a layer keeps the message the rules
  // above give. The width of the input as laid out goes to an 11-bit field: a 2048-wide
  // input (one row, one channel) fits the layout's 2048 positions but not its register.
  const uint32_t max_width = field_mask(kFnpInputWidthField.width);
  if (get_fnp_input_dim(layer, is_first)[0] > max_width) return LayerMappingError(layer, too_large_text(max_width));
  // The neuron count goes to a 16-bit register field; the layouts bound only the inputs.
  const uint32_t neurons = layer.variables()->get("weights")->dimensions()[1];
  const uint32_t max_neurons = field_mask(kFnpNeuronsField.width);
  if (neurons > max_neurons) return LayerMappingError(layer, max_filters_text(max_neurons, neurons));
  return MappingSuccess();
}

}  // namespace velmo::v2
