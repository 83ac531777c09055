/*
 * Answers the checker's fit questions from formulas and limits that a test sets on the public
 * fields, and accepts every layer, sequence and mapping check outright. Both input-fit methods
 * append an InputQuery before sharing the private `fits` formula, with `dual` telling the two
 * apart. The weight-fit method logs the filter count. A test can therefore compare what the mapper
 * asked with what it was told.
 */
#include "support/scripted_checker.h"

#include <velmo/layer_params.h>

namespace velmo::test {

namespace {

// A function-local static, so the reference handed to the base constructor stays valid for the
// whole program.
HardwareConstraints const& unused_constraints() {
  static const HardwareConstraints constraints{};
  return constraints;
}

}  // namespace

ScriptedChecker::ScriptedChecker(Device const& device) : CompatibilityChecker(device, unused_constraints()) {}

// Always success, so only the fit answers below steer a mapping.
MappingStatus ScriptedChecker::check_layer_compatibility(Layer const&, std::shared_ptr<Layer> const&,
                                                         HwVersion) const {
  return MappingSuccess();
}

MappingStatus ScriptedChecker::check_layer_sequence(LayerList::const_iterator, LayerList::const_iterator,
                                                    HwVersion) const {
  return MappingSuccess();
}

MappingStatus ScriptedChecker::check_layer_mappings(Layer const&, std::vector<hw::Component> const&) const {
  return MappingSuccess();
}

bool ScriptedChecker::fits(uint64_t limit, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo_size,
                           uint32_t reserved_words) const {
  // The height is widened to 64 bits before multiplying, and a fifo_size of 0 counts as 1; for
  // example 8 x 8 x 3 with fifo 2 gives 384 elements.
  const uint64_t elements = uint64_t(height) * width * channels * (fifo_size == 0 ? 1 : fifo_size);
  // Testing reserved_words first keeps the unsigned subtraction from wrapping; with limit 400 and
  // 20 reserved words, 384 elements do not fit (384 > 380) but 380 do.
  return reserved_words <= limit && elements <= limit - reserved_words;
}

bool ScriptedChecker::is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                      uint32_t channels, uint32_t fifo_size, uint8_t input_bits,
                                                      uint32_t reserved_words) const {
  input_queries.push_back({type, height, width, channels, fifo_size, input_bits, reserved_words, false});
  return fits(single_buffer_limit, height, width, channels, fifo_size, reserved_words);
}

bool ScriptedChecker::is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                    uint32_t channels, uint32_t fifo_size, uint8_t input_bits,
                                                    uint32_t reserved_words) const {
  input_queries.push_back({type, height, width, channels, fifo_size, input_bits, reserved_words, true});
  return fits(dual_buffer_limit, height, width, channels, fifo_size, reserved_words);
}

bool ScriptedChecker::is_weights_size_fit_np(Layer const&, uint32_t filters) const {
  weight_queries.push_back(filters);
  return filters <= max_filters_per_np;
}

NpSplitParams ScriptedChecker::np_split_params(hw::Type, LayerParams const& params) const {
  if (split_params) return *split_params;
  const uint32_t kernel = uint32_t(params.get_or("kernel_size", 1));
  NpSplitParams split;
  // Kernel 3 gives margins of 1 and 1, and kernel 4 gives 1 before and 2 after; kernel 0 gives 0
  // rather than wrapping.
  split.margin_left = split.margin_top = kernel > 0 ? (kernel - 1) / 2 : 0;
  split.margin_right = split.margin_bottom = kernel / 2;
  split.pool_type = uint32_t(params.get_or("pool_type", 0));
  split.pool_width = split.pool_height = uint32_t(params.get_or("pool_size", 0));
  split.filters = uint32_t(params.get_or("filters", 0));
  return split;
}

bool ScriptedChecker::check_fnp3_sram_size(HardwareConstraints const&, Layer const&) const { return fnp3_fits; }

}  // namespace velmo::test
