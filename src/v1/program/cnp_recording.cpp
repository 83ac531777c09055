/*
 * Records the programs of Convolutional and SeparableConvolutional layers mapped on CNPs. The
 * register images come from the cnp_registers formatters. This code walks the mapping's components
 * in order, skips any component that got no image, and appends that NP's register, weight and
 * threshold tracks to one record. The threshold source is created on the first NP that needs it,
 * so a registers-only program never reads the threshold or act_step variables.
 */
#include "v1/program/cnp_recording.h"

#include <stdexcept>
#include <string>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/runtime_info.h>

#include "v1/cnp_weights.h"
#include "v1/program/cnp_registers.h"
#include "v1/program/layer_access.h"

namespace velmo::v1 {

namespace {

// The layer's thresholds and steps (in sixteenths), read once for all its NPs.
struct ThresholdSource {
  // The layer's "threshold" variable; each NP takes only its own filters' slice of it.
  std::shared_ptr<const Dense> thresholds;
  // Activation steps converted into sixteenths by get_threshold_t16_from_act_steps, indexed by
  // filter like the thresholds.
  std::shared_ptr<const Dense> steps;
  bool activation = false;

  // Reads both variables and the optional "activation" parameter, which defaults to 0 (off).
  explicit ThresholdSource(Layer const& layer)
      : thresholds(layer.variables()->get("threshold")),
        steps(get_threshold_t16_from_act_steps(*layer.variables()->get("act_step"))),
        activation(layer.params()->get_or("activation", 0) != 0) {}

  // Formats only the NP's filters, from start_neuron through start_neuron + filters - 1.
  std::vector<uint32_t> format(hw::NpDetails const& details) const {
    return format_cnp_thresholds(*thresholds, *steps, activation, details.start_neuron, details.filters);
  }
};

// Offsets of NpWeights blocks count 16-word units.
uint16_t pointwise_offset(size_t depthwise_words) {
  // Rounds up to whole blocks. For example, 33 depthwise words give 3 blocks, so the pointwise
  // weights begin at word 48. The result must fit the uint16_t offset, so more than 0xFFFF blocks
  // throws.
  const size_t blocks = (depthwise_words + 15) / 16;
  if (blocks > 0xFFFF) {
    throw std::runtime_error("Depthwise weights of " + std::to_string(depthwise_words) +
                             " words leave no addressable room for the pointwise weights");
  }
  return static_cast<uint16_t>(blocks);
}

}  // namespace

// The discarded dynamic_cast only checks the class: a layer that is not a Convolutional throws
// std::bad_cast before anything is recorded.
std::unique_ptr<program::Record> record_program_conv_layer(Device const& device, Layer const& layer,
                                                           std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                           bool pass_output,
                                                           std::vector<hw::Ident> const& excluded_nps,
                                                           bool registers_only) {
  (void)dynamic_cast<Convolutional const&>(layer);
  ComponentList const& components = mapped_components(layer);
  const std::shared_ptr<const Dense> weights = layer.variables()->get("weights");
  // Selects the packer: 4 uses the 4-bit formatter, and any other width uses the standard one,
  // which is told whether the weights are 2-bit.
  const int weights_bits = layer.params()->get("weights_bits");

  const NpRegisterImages images =
      format_conv_np_registers(layer, next_pass_layer, pass_input, pass_output, excluded_nps);
  auto record = program::new_record(device.version());
  std::unique_ptr<ThresholdSource> thresholds;
  for (auto const& component : components) {
    auto const image = images.find(component.ident);
    if (image == images.end()) continue;  // an excluded NP
    hw::NpDetails const& details = np_details_of(component);
    // The register track is always added, even with registers_only, and it comes before that NP's
    // weight and threshold tracks.
    record->add_np_track(component.ident, dma::Target::NpRegisters, 0, image->second);
    if (registers_only) continue;
    const std::vector<uint32_t> packed =
        weights_bits == 4 ? format_4bits_std_cnp_weights(*weights, details.start_neuron, details.filters)
                          : format_std_cnp_weights(weights, weights_bits == 2, details.start_neuron, details.filters);
    record->add_np_track(component.ident, dma::Target::NpWeights, 0, packed);
    // Created once and reused for every later NP of the layer.
    if (!thresholds) thresholds = std::make_unique<ThresholdSource>(layer);
    record->add_np_track(component.ident, dma::Target::NpThresholds, 0, thresholds->format(details));
  }
  return record;
}

// Same flow as the convolutional recorder, but the class check requires a SeparableConvolutional,
// and each NP gets two weight tracks.
std::unique_ptr<program::Record> record_program_sep_conv_layer(Device const& device, Layer const& layer,
                                                               std::shared_ptr<Layer> next_pass_layer,
                                                               bool pass_input, bool pass_output,
                                                               std::vector<hw::Ident> const& excluded_nps,
                                                               bool registers_only) {
  (void)dynamic_cast<SeparableConvolutional const&>(layer);
  ComponentList const& components = mapped_components(layer);
  const std::shared_ptr<const Dense> depthwise = layer.variables()->get("weights");
  const std::shared_ptr<const Dense> pointwise = layer.variables()->get("weights_pw");
  const int weights_bits = layer.params()->get("weights_bits");

  // Every NP holds all the depthwise kernels.
  const std::vector<uint32_t> dw = format_sep_cnp_dw_weights(*depthwise, weights_bits);
  // Computed once from the shared depthwise image. It throws before any register image is
  // formatted.
  const uint16_t pw_offset = pointwise_offset(dw.size());
  const NpRegisterImages images =
      format_sep_conv_np_registers(layer, next_pass_layer, pass_input, pass_output, excluded_nps);
  auto record = program::new_record(device.version());
  std::unique_ptr<ThresholdSource> thresholds;
  for (auto const& component : components) {
    auto const image = images.find(component.ident);
    if (image == images.end()) continue;
    hw::NpDetails const& details = np_details_of(component);
    record->add_np_track(component.ident, dma::Target::NpRegisters, 0, image->second);
    if (registers_only) continue;
    const std::vector<uint32_t> pw =
        format_sep_cnp_pw_weights(*pointwise, weights_bits, details.start_neuron, details.filters);
    // Both tracks target NpWeights. The shared depthwise words start at offset 0, and this NP's
    // own pointwise words start at pw_offset, past the last depthwise block.
    record->add_np_track(component.ident, dma::Target::NpWeights, 0, dw);
    record->add_np_track(component.ident, dma::Target::NpWeights, pw_offset, pw);
    if (!thresholds) thresholds = std::make_unique<ThresholdSource>(layer);
    record->add_np_track(component.ident, dma::Target::NpThresholds, 0, thresholds->format(details));
  }
  return record;
}

}  // namespace velmo::v1
