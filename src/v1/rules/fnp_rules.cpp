// Rules of first-generation fully connected layers on FNPs.

#include "v1/rules/fnp_rules.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/register_field.h>

#include "v1/bounded_fields.h"
#include "v1/fnp_memory.h"
#include "v1/learning_counts.h"
#include "v1/learning_header.h"
#include "v1/learning_registers.h"
#include "v1/np_registers.h"
#include "v1/rules/checker.h"
#include "v1/rules/cnp_rules.h"
#include "v1/rules/field_rules.h"
#include "v1/value_texts.h"

namespace velmo::v1 {

namespace {

constexpr const char* kInputTooLarge = "Input dimensions are too large to fit in a FNP.  The maximum value is ";
constexpr const char* kWeightsBits = "Weight bits should be between 1 and 4 inclusive.";
constexpr const char* kInputMemory = "Input size exceeds memory. Maximum size is ";
constexpr const char* kInputMemoryGot = " bytes. (got ";
constexpr const char* kInputMemoryEnd = " bytes.)";
constexpr const char* kMaxUnits = "The maximum number of filters is ";
constexpr const char* kWeightsPerNeuron =
    "The number of weights per neuron should match the num_weights VelmoUnsupervised parameter.";
constexpr const char* kNoLearningKey = "LearningParams: no key '";
constexpr const char* kNoLearningKeyEnd = "'";
constexpr const char* kWinners = "(1 - learning_competition) x num_weights should be between 0 and ";
constexpr const char* kMinimum = "num_weights x min_plasticity should be between 0 and ";
constexpr const char* kDecayed = "num_weights x initial_plasticity x plasticity_decay should be between 0 and ";
constexpr const char* kLabels = "The class labels reach ";
constexpr const char* kLabelsUnits = " (";
constexpr const char* kLabelsClasses = " units in ";
constexpr const char* kLabelsEnd = " classes); at most ";
constexpr const char* kLabelsSupported = " are supported";
constexpr const char* kThresholdLearning = "threshold_learning should be between 0 and ";
constexpr const char* kThresholdLearningReceives = ". Receives threshold_learning ";
constexpr const char* kThswap = "thswap should be between 0 and ";
constexpr const char* kThswapReceives = ". Receives thswap ";
constexpr const char* kNumWeights = "num_weights should be between 0 and ";

// Input values an FNP takes; Halvo_v2 keeps part of the input memory for itself.
constexpr uint64_t kMaxInputValues = 81920;
constexpr uint64_t kMaxInputValuesHalvoV2 = 57334;

// The learning parameters the learning records are made of.
constexpr const char* kLearningKeys[] = {"num_weights",          "num_classes",    "initial_plasticity",
                                         "learning_competition", "min_plasticity", "plasticity_decay"};

MappingStatus check_learning_word(int32_t value, uint32_t bits, const char* what) {
  if (value >= 0 && static_cast<uint32_t>(value) <= field_mask(bits)) return MappingSuccess();
  return MappingError(limit_text(what, field_mask(bits), value));
}

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_fnp_common_constraints(Layer const& layer, HwVersion version) const {
  const Shape input = layer.input_dimensions().at(0);
  const uint8_t input_bits = layer.input_bits();
  (void)dynamic_cast<FullyConnected const&>(layer);
  LayerParams const& params = *layer.params();

  MappingStatus status = check_input_bits(input_bits);
  if (!status.ok()) return status;

  // Counted in 64 bits: a product that wraps must not pass for a small input.
  const uint64_t limit = version == Halvo_v2 ? kMaxInputValuesHalvoV2 : kMaxInputValues;
  if (input.ndims() > 0 && input.num_elements() > limit) return MappingError(kInputTooLarge + std::to_string(limit));

  if (!(input[0] == 1 && input[1] == 1)) {
    status = check_cnp_input_dimensions(input);
    if (!status.ok()) return status;
    // The FNP's registers take the input's width and height in 11-bit fields, below the
    // CNP limits just checked: a wider input would only fail when it is programmed.
    status = check_input_dimensions(input, field_mask(REG10_J_SIZE_CUT.width), field_mask(REG10_I_SIZE_CUT.width),
                                    std::numeric_limits<uint32_t>::max());
    if (!status.ok()) return status;
  }

  // The message states the range; widths below 1 have no weight format at all.
  const int weights_bits = params.get("weights_bits");
  static_assert(4 - 2 <= field_max(Field::FnpWeightsBitsMinusTwo), "4-bit weights fit the FNP's field");
  if (weights_bits > 4 || weights_bits < 1) return MappingError(kWeightsBits);
  if (params.get_or("activation", 0) != 0) {
    status = check_act_bits(params);
    if (!status.ok()) return status;
  }

  const uint64_t input_words = get_fnp_input_size(layer);
  if (input_words > constraints.fnp_input_sram_words) {
    return MappingError(kInputMemory + std::to_string(4 * uint64_t{constraints.fnp_input_sram_words}) +
                        kInputMemoryGot + std::to_string(4 * input_words) + kInputMemoryEnd);
  }
  return MappingSuccess();
}

MappingStatus check_fnp_fields(Layer const& layer) {
  LayerParams const& params = *layer.params();
  // The register takes "act_bits" halved in a 2-bit field, with or without activation.
  MappingStatus status = check_act_bits(params);
  if (!status.ok()) return status;
  // The register takes the neuron count in a 17-bit field.
  const uint32_t units = static_cast<uint32_t>(params.get("units"));
  if (units > field_mask(FNP2_FN_TOTAL.width)) {
    return MappingError(limit_text(kMaxUnits, field_mask(FNP2_FN_TOTAL.width), units));
  }
  return MappingSuccess();
}

MappingStatus check_fnp_weights_range(Layer const& layer) {
  // What the memory image holds (fnp_memory.h).
  const ValueRange range = fnp_weight_range(layer.params()->get("weights_bits"));
  return check_weights_range(*layer.variables()->get("weights"), range.lowest, range.highest, "weights");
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

MappingStatus check_fnp_learning(Layer const& layer) {
  LayerParams const& params = *layer.params();
  const int weights_bits = params.get("weights_bits");
  if (weights_bits != 1) return MappingError(learning_weights_bits_text(weights_bits));

  const std::shared_ptr<const LearningParams> learning_params = layer.learning();
  LearningParams const& learning = *learning_params;
  for (const char* key : kLearningKeys) {
    if (!learning.has(key)) return MappingError(kNoLearningKey + std::string(key) + kNoLearningKeyEnd);
  }
  const LearningWords words = learning_words(learning);
  MappingStatus status = check_learning_word(words.winners, kWinnersBits, kWinners);
  if (status.ok()) status = check_learning_word(words.minimum, kPlasticityBits, kMinimum);
  if (status.ok()) status = check_learning_word(words.decayed, kPlasticityBits, kDecayed);
  if (!status.ok()) return status;

  // Read as the learning recorder reads them.
  const uint32_t units = static_cast<uint32_t>(params.get("units"));
  const uint32_t classes = learning_count(learning.get("num_classes"));
  if (classes > 1) {
    const uint32_t per_class = units / classes;
    if (per_class == 0) {
      return MappingError(learning_classes_text(classes, units));
    }
    const uint32_t last_label = (units - 1) / per_class + 1;
    if (last_label > field_mask(kLearningLabelField.width)) {
      return MappingError(kLabels + std::to_string(last_label) + kLabelsUnits + std::to_string(units) +
                          kLabelsClasses + std::to_string(classes) + kLabelsEnd +
                          std::to_string(field_mask(kLearningLabelField.width)) + kLabelsSupported);
    }
  }

  auto const variables = layer.variables();
  const std::shared_ptr<Dense> threshold_learning = variables->get("threshold_learning");
  const std::shared_ptr<Dense> thswap = variables->get("thswap");
  const uint64_t neurons = std::min<uint64_t>(units, threshold_learning->size());
  for (uint64_t n = 0; n < neurons; ++n) {
    const int32_t threshold = threshold_learning->at_index<int32_t>(n);
    if (threshold < 0 || threshold > kMaxThresholdLearning) {
      return MappingError(kThresholdLearning + std::to_string(kMaxThresholdLearning) + kThresholdLearningReceives +
                          std::to_string(threshold));
    }
  }
  const uint64_t swaps = std::min<uint64_t>(units, thswap->size());
  for (uint64_t n = 0; n < swaps; ++n) {
    const int32_t value = thswap->at_index<int32_t>(n);
    if (value < 0 || static_cast<uint32_t>(value) > field_mask(kThswapField.width)) {
      return MappingError(kThswap + std::to_string(field_mask(kThswapField.width)) + kThswapReceives +
                          std::to_string(value));
    }
  }

  // Read as the learning recorder writes it into the neurons' headers.
  const uint32_t num_weights = learning_count(learning.get("num_weights"));
  if (num_weights > field_mask(kLearningNumWeightsField.width)) {
    return MappingError(limit_text(kNumWeights, field_mask(kLearningNumWeightsField.width), num_weights));
  }
  return MappingSuccess();
}

}  // namespace velmo::v1
