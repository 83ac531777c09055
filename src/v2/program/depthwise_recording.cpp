// Recording of a DepthwiseConv2D layer on second-generation CNPs: the register image of
// every NP, then per NP its channels' weights, input shifts, per-filter variables,
// lookup table and merge shifts, then the layer's skip-DMA channels.

#include "v2/program/depthwise_recording.h"

#include <stdexcept>

#include <velmo/device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/np_split.h>
#include <velmo/program_record.h>

#include "v2/program/cnp_config_registers.h"
#include "v2/program/depthwise_weights.h"
#include "v2/program/np_recording_support.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/skipdma_recording.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

void format_dwconv2d_input_words(std::vector<uint32_t>* regs, NpSplitInterface const& split, uint8_t input_bits,
                                 uint32_t layer_channels, hw::NpDetails const& details, uint32_t kernel_size,
                                 uint8_t weights_bits) {
  auto& r = *regs;
  const CnpInputContainer box = cnp_input_container(input_bits, split.cut_width, split.cut_height, split.channels);
  set_bit(&r[3], 2, true);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  if (details.filters < layer_channels) {
    set_field(&r[3], REG4_IB_CH_GRP_EN, 1);
    // The raw first channel: the output-channel offset only moves where filters land.
    set_field(&r[22], CNP3_CH_ORIG_CUT, details.start_neuron);
    set_field(&r[22], CNP3_CH_SIZE_CUT, details.filters);
  }
  set_bits(&r[11], 12, 18, dwc_ch_cont_100b_size(kernel_size, details.filters, weights_bits));
  // Each channel is a plane of its own.
  const uint32_t plane_bytes = narrow_for_field(box.plane_bytes);
  check_field_value(plane_bytes, CNP8_CPK_CHCONT_SIZE.width);
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, plane_bytes);
  set_bits(&r[29], 16, 8, 1);
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.words_per_row));
}

}  // namespace

NpImages format_dwconv2d_np_registers(Layer const& layer, std::shared_ptr<Layer> const& next_pass_layer,
                                      bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                      bool registers_only, bool padded_output) {
  auto const& dw = dynamic_cast<DepthwiseConv2D const&>(layer);
  LayerMapping const& mapping = recorded_mapping(layer);
  auto params = layer.params();

  ConvCalculatedParams const& conv_params = dw.conv_calculated_params();
  const CnpPooling pooling = cnp_pooling(layer, conv_params, dw.pool_calculated_params());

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
  NpImages images;
  for (hw::Component const& component : components) {
    if (is_excluded_np(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    std::vector<uint32_t> regs = default_np_regs(component, mapping.np_layer, registers_only, merge);
    const auto weights_bits = static_cast<uint8_t>(params->get("weights_bits"));
    const NpSplit split(input_shape, details.spatial_partition, details.overlapped_partition, kernel_size, stride,
                        conv_params.padding, pooling.size, pooling.stride, pooling.params.padding);
    const uint32_t first_filter = narrow_for_field(details.start_neuron + channel_offset);

    format_cnp_tnp_common_config_registers(&regs, split, kernel_size, stride, activation, first_filter,
                                           details.filters, weights_bits, components, details.single_buffer,
                                           false, input_bits, output_bits, mapping.merge_info,
                                           mapping.skipdma_load(), mapping.skipdma_store_dual_output(),
                                           padded_output, !registers_only);
    format_dwconv2d_input_words(&regs, split, input_bits, input_shape[2], details,
                                static_cast<uint32_t>(kernel_size), weights_bits);
    format_cnp_pooling_registers(&regs, input_shape, details.spatial_partition, pooling.size, pooling.stride,
                                 pooling.params.global, pooling.params.padding, previous_max_pooling);
    route_np_registers(&regs, mapping, component, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

std::unique_ptr<program::Record> record_program_dwconv2d_layer(Device const& device, Layer const& layer,
                                                               std::shared_ptr<Layer> next_pass_layer,
                                                               bool pass_input, bool pass_output,
                                                               std::vector<hw::Ident> const& excluded_nps,
                                                               bool registers_only, bool padded_output) {
  if (layer.params()->layer_type() != LayerType::DepthwiseConv2D) {
    throw std::runtime_error("Invalid layer type for CNP recording.");
  }
  const NpImages images = format_dwconv2d_np_registers(layer, next_pass_layer, pass_input, pass_output,
                                                       excluded_nps, registers_only, padded_output);
  auto record = program::new_record(device.version());
  LayerMapping const& mapping = recorded_mapping(layer);
  ComponentList const& components = mapped_components(mapping);
  if (registers_only) {
    record_register_images(record.get(), components, images);
    return record;
  }

  // Everything the tracks need is looked up before the first track is added; each NP
  // then formats its own channels.
  const auto weights = required_variable(layer, "weights");
  const auto input_shift = required_variable(layer, "input_shift");
  const FilterVariables variables(layer);
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const dma::Target weight_target = dwc_dma_target(weights->dimensions()[0], weights_bits);
  const bool lut = layer.has_activation_type(ActivationType::LUT);
  const auto lut_values = lut ? required_variable(layer, "lut_values") : nullptr;
  MergeLayerMapInfo const* merge =
      mapping.merge_info && mapping.merge_info->is_add ? mapping.merge_info.get() : nullptr;

  for (hw::Component const& component : components) {
    auto image = images.find(component.ident);
    if (image == images.end()) continue;
    hw::NpDetails const& details = *component.np_details;
    const uint32_t first = details.start_neuron, count = details.filters;
    hw::Ident const& np = component.ident;
    record->add_np_track(np, dma::Target::NpRegisters, 0, image->second);
    record->add_np_track(np, weight_target, 0, format_depthwise_conv_cnp_weights(*weights, first, count, weights_bits));
    record->add_np_track(np, dma::Target::NpInputShift, 0, format_input_shift(*input_shift, first, count));
    record->add_np_track(np, dma::Target::NpVariables, 0, variables.format(first, count));
    if (lut) record->add_np_track(np, dma::Target::NpLut, 0, format_lut_values_for_cnp(lut_values.get()));
    if (merge) {
      record->add_np_track(np, dma::Target::NpMergeShift, 0,
                           format_merge_layer_shift(merge->a_shift, merge->b_shift, merge->output_shift, first, count));
    }
  }
  record_skipdma(record.get(), layer);
  return record;
}

}  // namespace velmo::v2
