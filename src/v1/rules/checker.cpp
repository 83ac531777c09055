// The first-generation rule checker: per-layer dispatch, the component check, and the
// size questions of the split planner.

#include "v1/rules/checker.h"

#include <string>

#include <velmo/layer.h>
#include <velmo/layers.h>
#include <velmo/mesh_mapper.h>
#include <velmo/shared_rules.h>

#include "v1/cnp_weight_sizes.h"
#include "v1/fnp_memory.h"
#include "v1/rules/field_rules.h"
#include "v1/rules/fnp_rules.h"
#include "v1/rules/hrc_rules.h"
#include "v1/rules/mapping_rules.h"
#include "v1/rules/pool_params.h"
#include "v1/rules/sequence_rules.h"

namespace velmo::v1 {

namespace {

constexpr const char* kHalvoV1 = "Halvo_v1 is not supported on this version. Please install velmo 2.0.5 instead.";
constexpr const char* kUnsupportedLayerType = "Unsupported layer type";
constexpr const char* kUnknownLayerType = "Unknown Layer type";

// Sizes the cut with the CNP container and input-SRAM formulas. A word count equal to limit_words
// still fits.
bool is_sram_input_fit(uint32_t height, uint32_t width, uint32_t channels, uint8_t input_bits, uint32_t limit_words) {
  return get_cnp_input_sram_size(get_cnp_channel_container_size(width, input_bits), channels, height) <= limit_words;
}

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_layer_compatibility(Layer const& layer,
                                                                  std::shared_ptr<Layer> const& previous,
                                                                  HwVersion version) const {
  // The part is refused before any of the layer's data is read.
  if (version == Halvo_v1) return MappingError(kHalvoV1);

  // The input layers stay on the host, so their rules are the first mapped layer's.
  const MappingStatus input = check_inbound_input_widths(layer);
  // The checks on the layer's inbound input widths run before any type-specific rule.
  if (!input.ok()) return input;

  MappingStatus status;
  switch (layer.params()->layer_type()) {
    case LayerType::InputConvolutional: status = check_hrc_constraints(layer); break;
    case LayerType::FullyConnected:
      (void)dynamic_cast<FullyConnected const&>(layer);
      // Each rule runs only while all before it have passed, so the first failure's message is the
      // one returned. The two learning rules run only for a layer that can learn.
      status = check_fnp_common_constraints(layer, version);
      if (status.ok()) status = check_fnp_weights_range(layer);
      if (status.ok() && layer.can_learn()) status = check_fnp_weights_per_neuron(layer);
      if (status.ok()) status = check_fnp_fields(layer);
      // The second argument is false here and true in the CNP rules.
      if (status.ok()) status = check_threshold_memory(layer, false);
      if (status.ok() && layer.can_learn()) status = check_fnp_learning(layer);
      break;
    case LayerType::Convolutional: status = check_std_cnp_constraints(layer, version); break;
    case LayerType::SeparableConvolutional: status = check_sep_cnp_constraints(layer, version); break;
    case LayerType::Add:
    case LayerType::Concatenate:
      // A merge goes through skip-DMA engines, which a discovered first-generation mesh
      // never has: say so rather than that the type is unknown here.
      status = MappingError(device.mesh().skip_dmas.empty() ? kNoSkipDmaEngine : kUnsupportedLayerType);
      break;
    default: status = MappingError(kUnsupportedLayerType); break;
  }
  // After each kind's own rules, which keep their messages.
  if (status.ok()) status = check_output_bits(layer);
  // Only failures get the layer-name prefix; a success is returned as it is.
  if (!status.ok()) return LayerMappingError(layer, status.message);
  return status;
}

MappingStatus CompatibilityCheckerImpl::check_layer_sequence(LayerList::const_iterator first,
                                                             LayerList::const_iterator last,
                                                             HwVersion version) const {
  // The sequence rules live in sequence_rules; only the arguments are forwarded.
  return check_sequence(first, last, version);
}

MappingStatus CompatibilityCheckerImpl::check_layer_mappings(Layer const& layer,
                                                             std::vector<hw::Component> const& components) const {
  MappingStatus status;
  switch (layer.params()->layer_type()) {
    case LayerType::InputConvolutional:
    // These types have no split rules of their own here, but they still go through the CNP
    // input-width check below.
    case LayerType::FullyConnected: break;
    case LayerType::Convolutional: status = check_std_cnp_mappings(layer, components, device.version()); break;
    case LayerType::SeparableConvolutional: status = check_sep_cnp_mappings(layer, components); break;
    default: status = MappingError(kUnknownLayerType); break;
  }
  // Runs only when the type's own mapping rule has passed.
  if (status.ok()) status = check_cnp_input_widths(components);
  if (!status.ok()) return LayerMappingError(layer, status.message);
  return MappingSuccess();
}

bool CompatibilityCheckerImpl::is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                               uint32_t channels, uint32_t fifo_size,
                                                               uint8_t input_bits,
                                                               uint32_t reserved_words) const {
  // Only the size arguments are used, against the single-buffer limit of the checker's
  // constraints.
  return is_sram_input_fit(height, width, channels, input_bits, constraints.input_sram_single_words);
}

bool CompatibilityCheckerImpl::is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width,
                                                             uint32_t channels, uint32_t fifo_size,
                                                             uint8_t input_bits,
                                                             uint32_t reserved_words) const {
  // This is the same test as the single-buffer one, against the dual-buffer limit instead.
  return is_sram_input_fit(height, width, channels, input_bits, constraints.input_sram_dual_words);
}

bool CompatibilityCheckerImpl::is_weights_size_fit_np(Layer const& layer, uint32_t filters) const {
  // The planner's filter count is passed through. The CNP rules ask the same function with a count
  // of 1.
  return check_weights_size_fit_cnp(constraints, layer, filters);
}

NpSplitParams CompatibilityCheckerImpl::np_split_params(hw::Type type, LayerParams const& params) const {
  const uint32_t kernel_width = static_cast<uint32_t>(params.get("kernel_width"));
  const uint32_t kernel_height = static_cast<uint32_t>(params.get("kernel_height"));
  NpSplitParams split;
  // Example: a 3-wide kernel gives a margin of 1 on each side and a 5-wide kernel a margin of 2.
  // An even width of 4 also gives 2 on each side.
  split.margin_left = kernel_width >> 1;
  split.margin_right = kernel_width >> 1;
  split.margin_top = kernel_height >> 1;
  split.margin_bottom = kernel_height >> 1;
  // A layer without pooling need not carry the pooling keys.
  split.pool_type = static_cast<uint32_t>(pool_type(params));
  split.pool_width = static_cast<uint32_t>(pool_width(params));
  split.pool_height = static_cast<uint32_t>(pool_height(params));
  split.filters = static_cast<uint32_t>(params.get("filters"));
  return split;
}

bool CompatibilityCheckerImpl::check_fnp3_sram_size(HardwareConstraints const& constraints,
                                                    Layer const& layer) const {
  // Uses the constraints it is given, not the checker's own, and a size equal to fnp3_sram_words
  // still fits.
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

}  // namespace velmo::v1
