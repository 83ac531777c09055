/*
 * Builds the register images and program record of a CNP convolution. CnpConvolution gathers
 * layer-wide values once from the layer and its mapping; format_strided_cnp_images then, for each
 * NP that format_np_images hands it, builds an NpSplit and writes the common configuration, the
 * caller's input words and the pooling, in that order. record_cnp_convolution turns finished
 * images into a record: the register blocks alone, or per NP the register, weight, shift,
 * variable, LUT and merge-shift tracks, followed by the layer's skip-DMA blocks.
 */
#include "v2/program/cnp_convolution_recording.h"

#include <velmo/device.h>

#include "v2/program/conv2d_weights.h"
#include "v2/program/depthwise_weights.h"
#include "v2/program/layer_settings.h"
#include "v2/program/layer_variable.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/skipdma_recording.h"
#include "v2/program/variables_format.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

// merge is true only for an Add; no merge information, or a merge that is not an Add, gives false.
// A mapping without an output channel offset gives 0.
CnpConvolution::CnpConvolution(Layer const& layer, LayerMapping const& mapping)
    : mapping(mapping),
      components(mapped_components(mapping)),
      activation(activation_of(*layer.params())),
      kernel_size(layer.params()->get("kernel_size")),
      input_bits(layer.input_bits()),
      output_bits(layer.output_bits()),
      input_shape(layer.input_dimensions().front()),
      previous_max_pooling(previous_layer_max_pooling(layer)),
      merge(mapping.merge_info && mapping.merge_info->is_add),
      channel_offset(mapping.output_channel_offset ? *mapping.output_channel_offset : 0) {}

void CnpConvolution::format_common_registers(std::vector<uint32_t>* regs, NpSplitInterface const& split, int stride,
                                             uint8_t weights_bits, bool transposed, hw::NpDetails const& details,
                                             bool registers_only, bool padded_output) const {
  // Filters move by the channel offset: an NP starting at neuron 16 behind a Concatenate whose
  // other branch has 32 channels programs first filter 48.
  const uint32_t first_filter = narrow_for_field(details.start_neuron + channel_offset);
  // The skip-DMA words are written only when tracks are recorded, since registers_only turns
  // program_skipdma off.
  format_cnp_tnp_common_config_registers(regs, split, kernel_size, stride, activation, first_filter, details.filters,
                                         weights_bits, components, details.single_buffer, transposed, input_bits,
                                         output_bits, mapping.merge_info, mapping.skipdma_load(),
                                         mapping.skipdma_store_dual_output(), padded_output, !registers_only);
}

void CnpConvolution::format_pooling_registers(std::vector<uint32_t>* regs, hw::NpDetails const& details,
                                              CnpPooling const& pooling) const {
  // The NP's spatial partition decides which input edges its pooling padding applies to.
  format_cnp_pooling_registers(regs, input_shape, details.spatial_partition, pooling.size, pooling.stride,
                               pooling.params.global, pooling.params.padding, previous_max_pooling);
}

NpImages format_strided_cnp_images(ConvolutionLayer const& layer, std::shared_ptr<Layer> const& next_pass_layer,
                                   bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                   bool registers_only, bool padded_output, CnpInputWords input_words) {
  LayerMapping const& mapping = recorded_mapping(layer);
  auto params = layer.params();
  ConvCalculatedParams const& conv_params = layer.conv_calculated_params();
  // Pooling, the CnpConvolution, stride and weight width are derived once for the layer; only the
  // NpSplit is rebuilt per NP.
  const CnpPooling pooling = cnp_pooling(layer, conv_params, layer.pool_calculated_params());
  const CnpConvolution cnp(layer, mapping);
  const int stride = kernel_stride_of(*params);
  const auto weights_bits = static_cast<uint8_t>(params->get("weights_bits"));

  return format_np_images(
      mapping, next_pass_layer, pass_input, pass_output, excluded_nps, registers_only, cnp.merge,
      [&](std::vector<uint32_t>* regs, hw::NpDetails const& details) {
        // The split takes both the NP's spatial and overlapped partitions and the pooling's size,
        // stride and padding, so its part covers the kernel overlap and the pooling window.
        const NpSplit split(cnp.input_shape, details.spatial_partition, details.overlapped_partition, cnp.kernel_size,
                            stride, conv_params.padding, pooling.size, pooling.stride, pooling.params.padding);
        // These layers are never transposed, so the transposed flag is false.
        cnp.format_common_registers(regs, split, stride, weights_bits, false, details, registers_only, padded_output);
        input_words(regs, cnp, split, details, weights_bits);
        cnp.format_pooling_registers(regs, details, pooling);
      });
}

void format_standard_cnp_input_words(std::vector<uint32_t>* regs, CnpConvolution const& cnp,
                                     NpSplitInterface const& split, hw::NpDetails const& details,
                                     uint8_t weights_bits) {
  auto& r = *regs;
  // The container is sized from the cut width and height, that is, the part with its overlap, not
  // the bare part.
  const CnpInputContainer box = cnp_input_container(cnp.input_bits, split.cut_width, split.cut_height, split.channels);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  set_field(&r[11], kChannelContentField,
            conv2d_ch_cont_100b_size(static_cast<uint32_t>(cnp.kernel_size), details.filters, weights_bits));
  set_bits(&r[21], 0, 11, details.filters);
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(box.row_bytes));
  // Filter groups round up and are summed in 64 bits so no count wraps: 20 filters give 3 groups,
  // 8 give 1, 0 give 0.
  set_bits(&r[29], 16, 8, narrow_for_field((uint64_t{details.filters} + 7) / 8));
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.row_words));
}

std::unique_ptr<program::Record> record_cnp_convolution(Device const& device, Layer const& layer,
                                                        NpImages const& images, bool depthwise, bool registers_only) {
  auto record = program::new_record(device.version());
  LayerMapping const& mapping = recorded_mapping(layer);
  ComponentList const& components = mapped_components(mapping);
  // Returning here means weights, shifts and variables are never looked up, so a registers-only
  // record needs none of them.
  if (registers_only) {
    record_register_images(record.get(), components, images);
    return record;
  }

  // Everything the tracks need is looked up before the first track is added. Weights and
  // input shifts are required; the per-filter variables may be absent (their bits stay 0).
  Dense const& weights = required_variable_in_place(layer, "weights");
  NpInputShifts input_shifts(required_variable_in_place(layer, "input_shift"), depthwise);
  const FilterVariables variables(layer);
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  // The DMA target follows the weights' first dimension, not the "kernel_size" parameter.
  const uint32_t kernel = weights.dimensions()[0];
  const dma::Target weight_target =
      depthwise ? dwc_dma_target(kernel, weights_bits) : conv2d_dma_target(kernel, weights_bits);
  const bool lut = layer.has_activation_type(ActivationType::LUT);
  // lut_values is fetched only for a LUT activation; otherwise it stays null and no LUT track is
  // added.
  const auto lut_values = lut ? required_variable(layer, "lut_values") : nullptr;
  // Only an Add merge yields merge shifts, the same test that sets CnpConvolution::merge.
  MergeLayerMapInfo const* merge =
      mapping.merge_info && mapping.merge_info->is_add ? mapping.merge_info.get() : nullptr;

  record_np_blocks(record.get(), components, images, [&](hw::Ident const& np, uint32_t first, uint32_t count) {
    record->add_np_track(np, weight_target, 0,
                         depthwise ? format_depthwise_conv_cnp_weights(weights, first, count, weights_bits)
                                   : format_conv2d_cnp_weights(weights, first, count, weights_bits));
    record->add_np_track(np, dma::Target::NpInputShift, 0, input_shifts.of(first, count));
    record->add_np_track(np, dma::Target::NpVariables, 0, variables.format(first, count));
    if (lut) record->add_np_track(np, dma::Target::NpLut, 0, format_lut_values_for_cnp(lut_values.get()));
    if (merge) {
      // A standard convolution merges every channel, whatever the NP's filter range; a
      // depthwise NP its own channels.
      const uint32_t merge_first = depthwise ? first : 0;
      // A standard convolution with an a_shift of 64 entries merges channels 0 to 63 on every NP;
      // with no a_shift the count is 0.
      const uint32_t merge_count = depthwise ? count : (merge->a_shift ? merge->a_shift->dimensions()[0] : 0);
      record->add_np_track(np, dma::Target::NpMergeShift, 0,
                           format_merge_layer_shift(merge->a_shift, merge->b_shift, merge->output_shift, merge_first,
                                                    merge_count));
    }
  });
  // The skip-DMA blocks follow every NP's tracks.
  record_skipdma(record.get(), layer);
  return record;
}

}  // namespace velmo::v2
