// Recording of Conv2DTranspose and DepthwiseConv2DTranspose layers on second-generation
// CNPs: the Conv2D and DepthwiseConv2D patterns with the CNP in transposed mode, the
// transposed split, no pooling and 8-bit weights in the registers.

#include "v2/program/transposed_recording.h"

#include <stdexcept>

#include <velmo/device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/np_split.h>
#include <velmo/program_record.h>

#include "v2/program/cnp_config_registers.h"
#include "v2/program/conv2d_weights.h"
#include "v2/program/depthwise_weights.h"
#include "v2/program/np_recording_support.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/skipdma_recording.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

// The registers hold the hardware's transposed mode: stride 1, 8-bit weights.
constexpr int kTransposedStride = 1;
constexpr uint8_t kTransposedWeightsBits = 8;

void format_transposed_conv2d_input_words(std::vector<uint32_t>* regs, NpSplitInterface const& split,
                                          uint8_t input_bits, uint32_t kernel_size, hw::NpDetails const& details) {
  auto& r = *regs;
  const CnpInputContainer box = cnp_input_container(input_bits, split.cut_width, split.cut_height, split.channels);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  set_bits(&r[11], 12, 18, conv2d_ch_cont_100b_size(kernel_size, details.filters, kTransposedWeightsBits));
  set_bits(&r[21], 0, 11, details.filters);
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(box.row_bytes));
  set_bits(&r[29], 16, 8, narrow_for_field((uint64_t{details.filters} + 7) / 8));
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.row_words));
}

void format_transposed_dwconv2d_input_words(std::vector<uint32_t>* regs, NpSplitInterface const& split,
                                            uint8_t input_bits, uint32_t kernel_size, hw::NpDetails const& details) {
  auto& r = *regs;
  const CnpInputContainer box = cnp_input_container(input_bits, split.cut_width, split.cut_height, split.channels);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  set_bits(&r[11], 12, 18, dwc_ch_cont_100b_size(kernel_size, details.filters, kTransposedWeightsBits));
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(box.plane_bytes));
  set_bits(&r[29], 16, 8, 1);
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.words_per_row));
}

// Channel-group mode of a depthwise NP that reads fewer channels than the layer has.
void format_transposed_dwconv2d_channel_group(std::vector<uint32_t>* regs, uint32_t layer_channels,
                                              hw::NpDetails const& details) {
  auto& r = *regs;
  set_bit(&r[3], 2, true);
  if (layer_channels <= details.filters) return;
  set_bit(&r[3], 10, true);
  // The raw first channel: the output-channel offset only moves where filters land.
  set_field(&r[22], CNP3_CH_ORIG_CUT, details.start_neuron);
  set_field(&r[22], CNP3_CH_SIZE_CUT, details.filters);
}

NpImages format_transposed_np_registers(Layer const& layer, bool depthwise,
                                        std::shared_ptr<Layer> const& next_pass_layer, bool pass_input,
                                        bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                        bool registers_only, bool padded_output) {
  if (depthwise) {
    static_cast<void>(dynamic_cast<DepthwiseConv2DTranspose const&>(layer));
  } else {
    static_cast<void>(dynamic_cast<Conv2DTranspose const&>(layer));
  }
  LayerMapping const& mapping = recorded_mapping(layer);
  auto params = layer.params();
  const auto activation = static_cast<ActivationType>(params->get("activation"));
  const int kernel_size = params->get("kernel_size");
  const uint8_t input_bits = layer.input_bits();
  const uint8_t output_bits = layer.output_bits();
  const Shape input_shape = layer.input_dimensions().front();
  const bool previous_max_pooling = previous_layer_max_pooling(layer);
  const bool merge = mapping.merge_info && mapping.merge_info->is_add;
  const uint64_t channel_offset = mapping.output_channel_offset ? *mapping.output_channel_offset : 0;
  const PaddingParams no_padding;

  ComponentList const& components = mapped_components(mapping);
  NpImages images;
  for (hw::Component const& component : components) {
    if (is_excluded_np(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    std::vector<uint32_t> regs = default_np_regs(component, mapping.np_layer, registers_only, merge);
    const TransposedCnpSplit split(details.spatial_partition, details.overlapped_partition);
    const uint32_t first_filter = narrow_for_field(details.start_neuron + channel_offset);

    format_cnp_tnp_common_config_registers(&regs, split, kernel_size, kTransposedStride, activation, first_filter,
                                           details.filters, kTransposedWeightsBits, components,
                                           details.single_buffer, true, input_bits, output_bits, mapping.merge_info,
                                           mapping.skipdma_load(), mapping.skipdma_store_dual_output(),
                                           padded_output, !registers_only);
    if (depthwise) {
      format_transposed_dwconv2d_channel_group(&regs, input_shape[2], details);
      format_transposed_dwconv2d_input_words(&regs, split, input_bits, static_cast<uint32_t>(kernel_size), details);
    } else {
      format_transposed_conv2d_input_words(&regs, split, input_bits, static_cast<uint32_t>(kernel_size), details);
    }
    format_cnp_pooling_registers(&regs, input_shape, details.spatial_partition, 1, 1, false, no_padding,
                                 previous_max_pooling);
    route_np_registers(&regs, mapping, component, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

std::unique_ptr<program::Record> record_transposed_layer(Device const& device, Layer const& layer, bool depthwise,
                                                         std::shared_ptr<Layer> const& next_pass_layer,
                                                         bool pass_input, bool pass_output,
                                                         std::vector<hw::Ident> const& excluded_nps,
                                                         bool registers_only, bool padded_output) {
  const LayerType expected = depthwise ? LayerType::DepthwiseConv2DTranspose : LayerType::Conv2DTranspose;
  if (layer.params()->layer_type() != expected) throw std::runtime_error("Invalid layer type for CNP recording.");
  const NpImages images = format_transposed_np_registers(layer, depthwise, next_pass_layer, pass_input, pass_output,
                                                         excluded_nps, registers_only, padded_output);
  auto record = program::new_record(device.version());
  LayerMapping const& mapping = recorded_mapping(layer);
  ComponentList const& components = mapped_components(mapping);
  if (registers_only) {
    record_register_images(record.get(), components, images);
    return record;
  }

  // Everything the tracks need is looked up before the first track is added.
  const auto weights = required_variable(layer, "weights");
  const auto input_shift = required_variable(layer, "input_shift");
  const FilterVariables variables(layer);
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const uint32_t kernel = weights->dimensions()[0];
  const dma::Target weight_target = depthwise ? dwc_dma_target(kernel, weights_bits)
                                              : conv2d_dma_target(kernel, weights_bits);
  // A standard convolution reads every input channel on every NP; a depthwise NP only
  // its own.
  std::vector<uint32_t> layer_input_shift;
  if (!depthwise) layer_input_shift = format_input_shift(*input_shift, 0, 0);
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
    record->add_np_track(np, weight_target, 0,
                         depthwise ? format_depthwise_conv_cnp_weights(*weights, first, count, weights_bits)
                                   : format_conv2d_cnp_weights(*weights, first, count, weights_bits));
    record->add_np_track(np, dma::Target::NpInputShift, 0,
                         depthwise ? format_input_shift(*input_shift, first, count) : layer_input_shift);
    record->add_np_track(np, dma::Target::NpVariables, 0, variables.format(first, count));
    if (lut) record->add_np_track(np, dma::Target::NpLut, 0, format_lut_values_for_cnp(lut_values.get()));
    if (merge) {
      // A standard convolution merges every channel; a depthwise NP its own channels.
      const uint32_t merge_first = depthwise ? first : 0;
      const uint32_t merge_count = depthwise ? count : (merge->a_shift ? merge->a_shift->dimensions()[0] : 0);
      record->add_np_track(np, dma::Target::NpMergeShift, 0,
                           format_merge_layer_shift(merge->a_shift, merge->b_shift, merge->output_shift, merge_first,
                                                    merge_count));
    }
  }
  record_skipdma(record.get(), layer);
  return record;
}

}  // namespace

NpImages format_transposed_conv2d_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                               bool pass_input, bool pass_output,
                                               std::vector<hw::Ident> const& excluded_nps, bool registers_only,
                                               bool padded_output) {
  return format_transposed_np_registers(layer, false, next_pass_layer, pass_input, pass_output, excluded_nps,
                                        registers_only, padded_output);
}

NpImages format_transposed_dwconv2d_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                                 bool pass_input, bool pass_output,
                                                 std::vector<hw::Ident> const& excluded_nps, bool registers_only,
                                                 bool padded_output) {
  return format_transposed_np_registers(layer, true, next_pass_layer, pass_input, pass_output, excluded_nps,
                                        registers_only, padded_output);
}

std::unique_ptr<program::Record> record_program_transposed_conv2d_layer(Device const& device, Layer const& layer,
                                                                        std::shared_ptr<Layer> next_pass_layer,
                                                                        bool pass_input, bool pass_output,
                                                                        std::vector<hw::Ident> const& excluded_nps,
                                                                        bool registers_only, bool padded_output) {
  return record_transposed_layer(device, layer, false, next_pass_layer, pass_input, pass_output, excluded_nps,
                                 registers_only, padded_output);
}

std::unique_ptr<program::Record> record_program_transposed_dwconv2d_layer(Device const& device, Layer const& layer,
                                                                          std::shared_ptr<Layer> next_pass_layer,
                                                                          bool pass_input, bool pass_output,
                                                                          std::vector<hw::Ident> const& excluded_nps,
                                                                          bool registers_only, bool padded_output) {
  return record_transposed_layer(device, layer, true, next_pass_layer, pass_input, pass_output, excluded_nps,
                                 registers_only, padded_output);
}

}  // namespace velmo::v2
