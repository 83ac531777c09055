// Recording of a Conv2D layer on second-generation CNPs: the register image of every NP
// of the layer, then per NP its weights, input shifts, per-filter variables, lookup
// table and merge shifts, then the layer's skip-DMA channels.

#include <algorithm>
#include <stdexcept>

#include <velmo/device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/np_split.h>
#include <velmo/program_record.h>

#include "v2/program/cnp_config_registers.h"
#include "v2/program/conv2d_weights.h"
#include "v2/program/layer_variable.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/skipdma_recording.h"
#include "v2/program/variables_format.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

bool excluded(std::vector<hw::Ident> const& excluded_nps, hw::Ident const& ident) {
  return std::find(excluded_nps.begin(), excluded_nps.end(), ident) != excluded_nps.end();
}

// The words of one NP's input share: rows of `row bytes` per channel.
//   word 4  {15-0}  input words = h x (row bytes x c / 4)
//   word 28 {31-16} row bytes, {13-0} row bytes x c / 4
//   word 11 {29-12} channel content (100-bit weight words per input channel)
//   word 21 {10-0}  filters
//   word 29 {23-16} filter groups of 8
void format_conv2d_input_words(std::vector<uint32_t>* regs, NpSplitInterface const& split, uint8_t input_bits,
                               uint32_t kernel_size, uint32_t filters, uint8_t weights_bits) {
  auto& r = *regs;
  const uint64_t row_bytes = ((uint64_t{input_bits} * split.cut_width + 7) / 8 + 3) / 4 * 4;
  const uint64_t row_words = row_bytes * split.channels / 4;
  set_bits(&r[4], 0, 16, narrow_for_field(split.cut_height * row_words));
  set_bits(&r[11], 12, 18, conv2d_ch_cont_100b_size(kernel_size, filters, weights_bits));
  set_bits(&r[21], 0, 11, filters);
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(row_bytes));
  set_bits(&r[29], 16, 8, narrow_for_field((uint64_t{filters} + 7) / 8));
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(row_words));
}

}  // namespace

std::map<hw::Ident, std::vector<uint32_t>> format_conv2d_np_registers(Layer const& layer,
                                                                      std::shared_ptr<Layer> const& next_pass_layer,
                                                                      bool pass_input, bool pass_output,
                                                                      std::vector<hw::Ident> const& excluded_nps,
                                                                      bool registers_only, bool padded_output) {
  auto const& conv = dynamic_cast<Conv2D const&>(layer);
  LayerMapping const& mapping = recorded_mapping(layer);
  auto params = layer.params();

  ConvCalculatedParams const& conv_params = conv.conv_calculated_params();
  const CnpPooling pooling = cnp_pooling(layer, conv_params, conv.pool_calculated_params());

  const auto activation = static_cast<ActivationType>(params->get("activation"));
  const Shape input_shape = layer.input_dimensions().front();
  const int kernel_size = params->get("kernel_size");
  const int stride = params->get("kernel_stride");
  const uint8_t input_bits = layer.input_bits();
  const uint8_t output_bits = layer.output_bits();
  const bool previous_max_pooling = previous_layer_max_pooling(layer);
  const bool merge = mapping.merge_info && mapping.merge_info->is_add;
  const uint64_t channel_offset = mapping.output_channel_offset ? *mapping.output_channel_offset : 0;

  ComponentList const& components = mapped_components(mapping);

  std::map<hw::Ident, std::vector<uint32_t>> images;
  for (hw::Component const& component : components) {
    if (excluded(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    std::vector<uint32_t> regs = default_np_regs(component, mapping.np_layer, registers_only, merge);
    const auto weights_bits = static_cast<uint8_t>(params->get("weights_bits"));
    const NpSplit split(input_shape, details.spatial_partition, details.overlapped_partition, kernel_size, stride,
                        conv_params.padding, pooling.size, pooling.stride, pooling.params.padding);
    // Behind a Concatenate the layer's filters land after the other branch's channels.
    const uint32_t first_filter = narrow_for_field(details.start_neuron + channel_offset);

    format_cnp_tnp_common_config_registers(&regs, split, kernel_size, stride, activation, first_filter,
                                           details.filters, weights_bits, components, details.single_buffer,
                                           false, input_bits, output_bits, mapping.merge_info,
                                           mapping.skipdma_load(), mapping.skipdma_store_dual_output(),
                                           padded_output, !registers_only);
    format_conv2d_input_words(&regs, split, input_bits, static_cast<uint32_t>(kernel_size), details.filters,
                              weights_bits);
    format_cnp_pooling_registers(&regs, input_shape, details.spatial_partition, pooling.size, pooling.stride,
                                 pooling.params.global, pooling.params.padding, previous_max_pooling);
    route_np_registers(&regs, mapping, component, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

std::unique_ptr<program::Record> record_program_conv2d_layer(Device const& device, Layer const& layer,
                                                             std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                             bool pass_output,
                                                             std::vector<hw::Ident> const& excluded_nps,
                                                             bool registers_only, bool padded_output) {
  if (layer.params()->layer_type() != LayerType::Conv2D) {
    throw std::runtime_error("Invalid layer type for CNP recording.");
  }
  const auto images = format_conv2d_np_registers(layer, next_pass_layer, pass_input, pass_output, excluded_nps,
                                                 registers_only, padded_output);
  auto record = program::new_record(device.version());
  LayerMapping const& mapping = recorded_mapping(layer);
  ComponentList const& components = mapped_components(mapping);

  if (registers_only) {
    for (hw::Component const& component : components) {
      auto image = images.find(component.ident);
      if (image != images.end()) {
        record->add_np_track(component.ident, dma::Target::NpRegisters, 0, image->second);
      }
    }
    return record;
  }

  // Everything a track needs is looked up before the first track is added. Weights and
  // input shifts are required; the per-filter variables may be absent (their bits stay 0).
  const auto weights = required_variable(layer, "weights");
  const std::vector<uint32_t> input_shift = format_input_shift(*required_variable(layer, "input_shift"), 0, 0);
  const auto max_value = optional_variable(layer, "max_value");
  const auto max_value_shift = optional_variable(layer, "max_value_shift");
  const auto activation_shift = optional_variable(layer, "activation_shift");
  const auto activation_scales = optional_variable(layer, "activation_scales");
  const auto output_shift = optional_variable(layer, "output_shift");
  const auto bias_shift = optional_variable(layer, "bias_shift");
  const auto bias = optional_variable(layer, "bias");
  const auto output_scales = optional_variable(layer, "output_scales");
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const dma::Target weight_target = conv2d_dma_target(weights->dimensions()[0], weights_bits);
  const bool lut = layer.has_activation_type(ActivationType::LUT);
  const auto lut_values = lut ? required_variable(layer, "lut_values") : nullptr;
  MergeLayerMapInfo const* merge =
      mapping.merge_info && mapping.merge_info->is_add ? mapping.merge_info.get() : nullptr;

  for (hw::Component const& component : components) {
    auto image = images.find(component.ident);
    if (image == images.end()) continue;
    hw::NpDetails const& details = *component.np_details;
    hw::Ident const& np = component.ident;
    record->add_np_track(np, dma::Target::NpRegisters, 0, image->second);
    record->add_np_track(np, weight_target, 0,
                         format_conv2d_cnp_weights(*weights, details.start_neuron, details.filters, weights_bits));
    record->add_np_track(np, dma::Target::NpInputShift, 0, input_shift);
    record->add_np_track(np, dma::Target::NpVariables, 0,
                         format_cnp_tnp_variables(max_value.get(), max_value_shift.get(), activation_shift.get(),
                                                  activation_scales.get(), output_shift.get(), bias_shift.get(),
                                                  bias.get(), output_scales.get(), details.start_neuron,
                                                  details.filters));
    if (lut) record->add_np_track(np, dma::Target::NpLut, 0, format_lut_values_for_cnp(lut_values.get()));
    if (merge) {
      // The merge shifts cover every merged channel, whatever the NP's filter range.
      const uint32_t channels = merge->a_shift ? merge->a_shift->dimensions()[0] : 0;
      record->add_np_track(np, dma::Target::NpMergeShift, 0,
                           format_merge_layer_shift(merge->a_shift, merge->b_shift, merge->output_shift, 0, channels));
    }
  }
  record_skipdma(record.get(), layer);
  return record;
}

}  // namespace velmo::v2
