#include "v1/fnp_memory.h"

#include <string>

#include <velmo/dma_header.h>
#include <velmo/host_hooks.h>
#include <velmo/layer.h>

#include "v1/errors.h"
#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

struct NeuronLayout {
  uint64_t magnitude_bits;  // M
  uint64_t groups;          // G: 32-input groups
  uint64_t words;           // W: words per neuron
};

NeuronLayout neuron_layout(uint64_t inputs, int weights_bits) {
  check_weights_bits(weights_bits);
  const uint64_t b = static_cast<uint64_t>(weights_bits);
  const uint64_t magnitude_bits = b > 1 ? b - 1 : 1;
  const uint64_t planes = b > 1 ? 2 * (b - 1) : 1;
  const uint64_t groups = (inputs + 31) / 32;
  return {magnitude_bits, groups, planes * groups + 4};
}

uint32_t saturate(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

constexpr uint32_t kLow20 = 0xFFFFFu;

}  // namespace

uint32_t fnp_sram_size(Shape const& weights_shape, int weights_bits) {
  const NeuronLayout layout = neuron_layout(weights_shape[1], weights_bits);
  // Clamped rather than wrapped: a wrapped size could pass for one that fits an FNP3.
  return saturate(uint64_t{weights_shape[0]} * layout.words);
}

uint32_t get_fnp_input_size(Layer const& layer) {
  const Shape input = layer.input_dimensions().at(0);
  return saturate((uint64_t{input[0]} * input[1] * input[2] + 31) >> 5);
}

uint32_t get_fnp_sram_size(Layer const& layer) {
  const uint32_t size =
      fnp_sram_size(layer.variables()->get("weights")->dimensions(), layer.params()->get("weights_bits"));
  if (dma::config_block_size_needs_xl(size)) return saturate((uint64_t{size} + 15) / 16 * 16);
  return size;
}

bool is_fnp_type_compatible(HardwareConstraints const& constraints, Layer const& layer, hw::Type type) {
  if (type == hw::Type::FNP2) return true;
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

std::vector<uint32_t> format_fnp_ram(Dense const& weights, Dense const& thresholds, Dense const& act_steps,
                                     int weights_bits, bool has_activation) {
  const int8_t* data = weights.data<int8_t>();
  const Shape dims = weights.dimensions();
  const uint64_t neurons = dims[0];
  const uint64_t inputs = dims[1];
  const NeuronLayout layout = neuron_layout(inputs, weights_bits);
  const uint64_t m = layout.magnitude_bits;
  const uint64_t negative_half = layout.groups * m;

  std::vector<uint32_t> image(neurons * layout.words, 0u);
  Dense::Strides const& strides = weights.strides();
  for (uint64_t n = 0; n < neurons; ++n) {
    const uint64_t base = n * layout.words + 4;
    for (uint64_t j = 0; j < inputs; ++j) {
      const int weight = data[n * strides[0] + j * strides[1]];
      if (weight == 0) continue;
      if (weight < 0 && weights_bits == 1) {
        // 1-bit weights have no negative half: the bit would land in the next neuron.
        throw FnpError("weight " + std::to_string(weight) + " of neuron " + std::to_string(n) + ", input " +
                       std::to_string(j) + " cannot be stored with 1-bit weights");
      }
      const uint32_t magnitude = static_cast<uint32_t>(weight < 0 ? -weight : weight);
      const uint64_t half = weight < 0 ? negative_half : 0;
      const uint64_t first_word = base + half + (j / 32) * m;
      const uint32_t input_bit = uint32_t{1} << (j % 32);
      // Only the M low bits of the magnitude have a plane.
      for (uint64_t k = 0; k < m && k < 32; ++k) {
        if ((magnitude >> k) & 1u) image[first_word + k] |= input_bit;
      }
    }
  }

  for (uint64_t n = 0; n < neurons; ++n) {
    uint32_t& threshold_word = image[n * layout.words];
    uint32_t& step_word = image[n * layout.words + 1];
    if (!has_activation) {
      threshold_word = (threshold_word & ~kLow20) | 0x80000u;
      step_word &= ~kLow20;
      continue;
    }
    const int32_t threshold = thresholds.at_index<int32_t>(n);
    if (threshold < -524288 || threshold > 524287) {
      panic("%d cannot fit in a %d bits signed integer", threshold, 20);
    }
    threshold_word = (threshold_word & ~kLow20) | (static_cast<uint32_t>(threshold) & kLow20);
    const int32_t step = act_steps.at_index<int32_t>(n);
    if (static_cast<uint32_t>(step) > kLow20) {
      throw FnpError("act_step should be between 0 and 65535. Receives act_step " + std::to_string(step / 16));
    }
    step_word = (step_word & ~kLow20) | static_cast<uint32_t>(step);
  }
  return image;
}

}  // namespace velmo::v1
