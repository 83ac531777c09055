// Rules of first-generation fully connected layers on FNPs.

#include "v1/rules/fnp_rules.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/register_field.h>

#include "v1/fnp_memory.h"
#include "v1/learning_counts.h"
#include "v1/np_registers.h"
#include "v1/rules/checker.h"
#include "v1/rules/cnp_rules.h"

namespace velmo::v1 {

namespace {

constexpr const char* kInputBits = "Input bitwidth should be 1, 2 or 4.";
constexpr const char* kInputTooLarge = "Input dimensions are too large to fit in a FNP.  The maximum value is ";
constexpr const char* kWeightsBits = "Weight bits should be between 1 and 4 inclusive.";
constexpr const char* kActBits = "act_bits should be 1, 2 or 4.";
constexpr const char* kInputMemory = "Input size exceeds memory. Maximum size is ";
constexpr const char* kInputMemoryGot = " bytes. (got ";
constexpr const char* kInputMemoryEnd = " bytes.)";
constexpr const char* kWeightsRange = "weights contain values out of range (";
constexpr const char* kWeightsRangeExample = ") (e.g.: ";
constexpr const char* kWeightsRangeEnd = ")";
constexpr const char* kWeightsPerNeuron =
    "The number of weights per neuron should match the num_weights VelmoUnsupervised parameter.";

// Input values an FNP takes; Halvo_v2 keeps part of the input memory for itself.
constexpr uint64_t kMaxInputValues = 81920;
constexpr uint64_t kMaxInputValuesHalvoV2 = 57334;

bool is_1_2_or_4(int bits) { return bits == 1 || bits == 2 || bits == 4; }

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_fnp_common_constraints(Layer const& layer, HwVersion version) const {
  const Shape input = layer.input_dimensions().at(0);
  const uint8_t input_bits = layer.input_bits();
  (void)dynamic_cast<FullyConnected const&>(layer);
  LayerParams const& params = *layer.params();

  if (!is_1_2_or_4(input_bits)) return MappingError(kInputBits);

  // Counted in 64 bits: a product that wraps must not pass for a small input.
  const uint64_t limit = version == Halvo_v2 ? kMaxInputValuesHalvoV2 : kMaxInputValues;
  if (input.ndims() > 0 && input.num_elements() > limit) return MappingError(kInputTooLarge + std::to_string(limit));

  if (!(input[0] == 1 && input[1] == 1)) {
    MappingStatus status = check_cnp_input_dimensions(input);
    if (!status.ok()) return status;
    // The FNP's registers take the input's width and height in 11-bit fields, below the
    // CNP limits just checked: a wider input would only fail when it is programmed.
    status = check_input_dimensions(input, field_mask(REG10_J_SIZE_CUT.width), field_mask(REG10_I_SIZE_CUT.width),
                                    std::numeric_limits<uint32_t>::max());
    if (!status.ok()) return status;
  }

  // The message states the range; widths below 1 have no weight format at all.
  const int weights_bits = params.get("weights_bits");
  if (weights_bits > 4 || weights_bits < 1) return MappingError(kWeightsBits);
  if (params.get("activation") != 0 && !is_1_2_or_4(params.get("act_bits"))) return MappingError(kActBits);

  const uint64_t input_words = get_fnp_input_size(layer);
  if (input_words > constraints.fnp_input_sram_words) {
    return MappingError(kInputMemory + std::to_string(4 * uint64_t{constraints.fnp_input_sram_words}) +
                        kInputMemoryGot + std::to_string(4 * input_words) + kInputMemoryEnd);
  }
  return MappingSuccess();
}

MappingStatus check_fnp_weights_range(Layer const& layer) {
  const int bits = layer.params()->get("weights_bits");
  // 1-bit weights are -1, 0 or 1 like 2-bit ones; wider ones lose their lowest value.
  const int limit = bits == 1 ? 2 : 1 << (bits - 1);
  const std::shared_ptr<Dense> weights_variable = layer.variables()->get("weights");
  Dense const& weights = *weights_variable;
  const int8_t* values = weights.data<int8_t>();
  const size_t size = weights.size();
  // The extremes first, in one pass the compiler vectorizes (offset by 128, as unsigned
  // bytes); the value the message shows is looked for only when one is out of range.
  uint8_t lowest = 0xFF, highest = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto offset = static_cast<uint8_t>(static_cast<uint8_t>(values[i]) ^ 0x80u);
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
  }
  if (size == 0 || (int{highest} - 128 < limit && int{lowest} - 128 > -limit)) return MappingSuccess();
  for (size_t i = 0; i < size; ++i) {
    const int v = values[i];
    if (v >= limit || v <= -limit) {
      return MappingError(kWeightsRange + std::to_string(1 - limit) + ", " + std::to_string(limit - 1) +
                          kWeightsRangeExample + std::to_string(v) + kWeightsRangeEnd);
    }
  }
  return MappingSuccess();
}

MappingStatus check_fnp_weights_per_neuron(Layer const& layer) {
  // Read as the learning recorder writes it into the neurons' headers.
  const uint32_t wanted = learning_count(layer.learning()->get("num_weights"));
  const std::shared_ptr<Dense> weights_variable = layer.variables()->get("weights");
  Dense const& weights = *weights_variable;
  const int8_t* values = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  const uint64_t neurons = dims[0];
  const uint64_t neuron_stride = weights.strides()[0];

  // Neuron k owns every element whose first coordinate is k. Row- or column-major, the
  // storage is blocks of `neurons` runs of `neuron_stride` elements, run k of each block
  // neuron k's: one pass over the storage in its order counts every neuron.
  std::vector<uint64_t> non_zero(neurons, 0);
  const uint64_t block = neurons * neuron_stride;
  const uint64_t blocks = block == 0 ? 0 : weights.size() / block;
  if (neuron_stride == 1) {
    // One element per neuron and block: counted in bytes, 255 blocks at a time, so that
    // the neuron loop takes as many neurons per instruction as a vector holds bytes.
    std::vector<uint8_t> partial(neurons, 0);
    for (uint64_t b = 0; b < blocks; ++b) {
      const int8_t* run = values + b * block;
      for (uint64_t k = 0; k < neurons; ++k) partial[k] += run[k] != 0;
      if (b % 255 == 254 || b + 1 == blocks) {
        for (uint64_t k = 0; k < neurons; ++k) non_zero[k] += partial[k];
        std::fill(partial.begin(), partial.end(), uint8_t{0});
      }
    }
  } else {
    for (uint64_t b = 0; b < blocks; ++b) {
      const int8_t* run = values + b * block;
      for (uint64_t k = 0; k < neurons; ++k, run += neuron_stride) {
        uint64_t count = 0;
        for (uint64_t j = 0; j < neuron_stride; ++j) count += run[j] != 0;
        non_zero[k] += count;
      }
    }
  }
  for (uint64_t count : non_zero) {
    if (count != wanted) return MappingError(kWeightsPerNeuron);
  }
  return MappingSuccess();
}

}  // namespace velmo::v1
