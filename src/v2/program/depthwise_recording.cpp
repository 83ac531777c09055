// Recording of a DepthwiseConv2D layer on second-generation CNPs: the register image of
// every NP, then per NP its channels' weights, input shifts, per-filter variables,
// lookup table and merge shifts, then the layer's skip-DMA channels.

#include "v2/program/depthwise_recording.h"

#include <stdexcept>

#include <velmo/layers.h>

#include "v2/program/cnp_convolution_recording.h"
#include "v2/program/np_registers.h"
#include "v2/program/recorders.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

// format_strided_cnp_images calls this once per NP. It writes only the input-dependent words,
// sized from the NP's overlapped cut width, cut height and channel count rather than from the
// layer's whole input.
void format_dwconv2d_input_words(std::vector<uint32_t>* regs, CnpConvolution const& cnp,
                                 NpSplitInterface const& split, hw::NpDetails const& details, uint8_t weights_bits) {
  auto& r = *regs;
  const CnpInputContainer box = cnp_input_container(cnp.input_bits, split.cut_width, split.cut_height, split.channels);
  set_bit(&r[3], 2, true);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  // Channel-group mode is set only when the NP holds fewer filters than the layer has input
  // channels. For example, with 32 channels over NPs of 16 filters each, every NP reads its 16
  // channels from details.start_neuron on. An NP holding all 32 leaves word 22 untouched.
  if (details.filters < cnp.input_shape[2]) {
    set_field(&r[3], REG4_IB_CH_GRP_EN, 1);
    // The raw first channel: the output-channel offset only moves where filters land.
    set_field(&r[22], CNP3_CH_ORIG_CUT, details.start_neuron);
    set_field(&r[22], CNP3_CH_SIZE_CUT, details.filters);
  }
  set_field(&r[11], kChannelContentField,
            dwc_ch_cont_100b_size(static_cast<uint32_t>(cnp.kernel_size), details.filters, weights_bits));
  // Each channel is a plane of its own.
  const uint32_t plane_bytes = narrow_for_field(box.plane_bytes);
  // The plane size is checked against the field's width before it is written, so a plane that is
  // too large is stopped here.
  check_field_value(plane_bytes, CNP8_CPK_CHCONT_SIZE.width);
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, plane_bytes);
  set_bits(&r[29], 16, 8, 1);
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.words_per_row));
}

}  // namespace

NpImages format_dwconv2d_np_registers(Layer const& layer, std::shared_ptr<Layer> const& next_pass_layer,
                                      bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                      bool registers_only, bool padded_output) {
  // dynamic_cast to a reference throws std::bad_cast when the layer is not a DepthwiseConv2D. The
  // recorder below checks the layer type first, so its callers get the runtime_error instead.
  return format_strided_cnp_images(dynamic_cast<DepthwiseConv2D const&>(layer), next_pass_layer, pass_input,
                                   pass_output, excluded_nps, registers_only, padded_output,
                                   format_dwconv2d_input_words);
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
  return record_cnp_convolution(device, layer, images, true, registers_only);
}

}  // namespace velmo::v2
