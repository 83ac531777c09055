// Recording of Conv2DTranspose and DepthwiseConv2DTranspose layers on second-generation
// CNPs: the Conv2D and DepthwiseConv2D patterns with the CNP in transposed mode, the
// transposed split, no pooling and 8-bit weights in the registers.

#include "v2/program/transposed_recording.h"

#include <stdexcept>

#include <velmo/layers.h>

#include "v2/program/cnp_convolution_recording.h"
#include "v2/program/np_registers.h"
#include "v2/program/recorders.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

// The registers hold the hardware's transposed mode: stride 1, 8-bit weights.
constexpr int kTransposedModeStride = 1;
constexpr uint8_t kTransposedWeightsBits = 8;

// Depthwise input layout of one NP, sized from its split's cut width, height and channels: input
// words in word 4, the weight words of its channels in word 11, and per-channel planes in words 28
// and 29.
void format_transposed_dwconv2d_input_words(std::vector<uint32_t>* regs, CnpConvolution const& cnp,
                                            NpSplitInterface const& split, hw::NpDetails const& details) {
  auto& r = *regs;
  const CnpInputContainer box = cnp_input_container(cnp.input_bits, split.cut_width, split.cut_height, split.channels);
  set_bits(&r[4], 0, 16, narrow_for_field(box.input_words));
  // Weight words of the NP's filters at the kernel size and 8-bit weights.
  set_field(&r[11], kChannelContentField,
            dwc_ch_cont_100b_size(static_cast<uint32_t>(cnp.kernel_size), details.filters, kTransposedWeightsBits));
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(box.plane_bytes));
  // Word 29 {23-16} is 1 here, where Conv2DTranspose holds ceil(filters / 8).
  set_bits(&r[29], 16, 8, 1);
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(box.words_per_row));
}

// Channel-group mode of a depthwise NP that reads fewer channels than the layer has.
void format_transposed_dwconv2d_channel_group(std::vector<uint32_t>* regs, uint32_t layer_channels,
                                              hw::NpDetails const& details) {
  auto& r = *regs;
  // Bit 2 of word 3 is set on every depthwise NP, channel group or not.
  set_bit(&r[3], 2, true);
  // An NP holding all the layer's channels stays out of channel-group mode: 32 channels and 32
  // filters return here, 64 channels and 16 filters go on.
  if (layer_channels <= details.filters) return;
  set_bit(&r[3], 10, true);
  // The raw first channel: the output-channel offset only moves where filters land.
  set_field(&r[22], CNP3_CH_ORIG_CUT, details.start_neuron);
  // With 16 filters starting at channel 32 of 64, word 22 holds 32 and 16.
  set_field(&r[22], CNP3_CH_SIZE_CUT, details.filters);
}

// Shared body of the four entry points: checks the layer's class, builds its CnpConvolution from
// the recorded mapping, and has format_np_images call the callback below once per NP image.
NpImages format_transposed_np_registers(Layer const& layer, bool depthwise,
                                        std::shared_ptr<Layer> const& next_pass_layer, bool pass_input,
                                        bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                        bool registers_only, bool padded_output) {
  // A reference dynamic_cast throws std::bad_cast when the layer is not of the class the depthwise
  // flag names; the result is discarded.
  if (depthwise) {
    static_cast<void>(dynamic_cast<DepthwiseConv2DTranspose const&>(layer));
  } else {
    static_cast<void>(dynamic_cast<Conv2DTranspose const&>(layer));
  }
  LayerMapping const& mapping = recorded_mapping(layer);
  const CnpConvolution cnp(layer, mapping);
  // No pooling: size and stride 1, no padding.
  const CnpPooling no_pooling;

  return format_np_images(
      mapping, next_pass_layer, pass_input, pass_output, excluded_nps, registers_only, cnp.merge,
      [&](std::vector<uint32_t>* regs, hw::NpDetails const& details) {
        // The transposed split of this NP's spatial and overlapped partitions gives the cut sizes
        // the input words use.
        const TransposedCnpSplit split(details.spatial_partition, details.overlapped_partition);
        // Common CNP words come first, with stride 1 and 8-bit weights; the layer-specific calls
        // after it write their own fields into the same image.
        cnp.format_common_registers(regs, split, kTransposedModeStride, kTransposedWeightsBits, true, details,
                                    registers_only, padded_output);
        if (depthwise) {
          // cnp.input_shape[2] is the layer's channel count, compared with the NP's filters.
          format_transposed_dwconv2d_channel_group(regs, cnp.input_shape[2], details);
          format_transposed_dwconv2d_input_words(regs, cnp, split, details);
        } else {
          format_standard_cnp_input_words(regs, cnp, split, details, kTransposedWeightsBits);
        }
        // The default CnpPooling, size and stride 1 with no padding, leaves the output unpooled.
        cnp.format_pooling_registers(regs, details, no_pooling);
      });
}

// Checks the declared layer type before formatting, then hands the images to
// record_cnp_convolution with the depthwise flag.
std::unique_ptr<program::Record> record_transposed_layer(Device const& device, Layer const& layer, bool depthwise,
                                                         std::shared_ptr<Layer> const& next_pass_layer,
                                                         bool pass_input, bool pass_output,
                                                         std::vector<hw::Ident> const& excluded_nps,
                                                         bool registers_only, bool padded_output) {
  const LayerType expected = depthwise ? LayerType::DepthwiseConv2DTranspose : LayerType::Conv2DTranspose;
  // This checks the params' layer type; the class check inside formatting fails separately with
  // std::bad_cast.
  if (layer.params()->layer_type() != expected) throw std::runtime_error("Invalid layer type for CNP recording.");
  const NpImages images = format_transposed_np_registers(layer, depthwise, next_pass_layer, pass_input, pass_output,
                                                         excluded_nps, registers_only, padded_output);
  return record_cnp_convolution(device, layer, images, depthwise, registers_only);
}

}  // namespace

// Formatting only: the class check applies, the recorders' layer-type check does not.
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

// Record of a Conv2DTranspose layer: layer-type check, NP images, then the CNP convolution record.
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
