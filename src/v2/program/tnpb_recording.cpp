// Recording of BufferTempConv and DepthwiseBufferTempConv layers on second-generation
// TNP-Bs: the layer's skip-DMA channels first (its FIFO load feeds every NP), then per
// NP its register image, weights, input shifts and per-filter variables.

#include "v2/program/tnpb_recording.h"

#include <stdexcept>

#include <velmo/device.h>
#include <velmo/layer_mapping.h>
#include <velmo/np_split.h>
#include <velmo/program_record.h>

#include "v2/program/cnp_config_registers.h"
#include "v2/program/layer_settings.h"
#include "v2/program/np_recording_support.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/skipdma_recording.h"
#include "v2/program/tnpb_weights.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

// What the NP is told about the convolution: a 1 x 1 kernel; the stride field stays 0.
constexpr int kTnpBKernel = 1;
// The existing note above covers both of these constants.
constexpr int kTnpBStride = 0;
// Every TNP-B image gives the common register writer an 8-bit weight width.
constexpr uint8_t kTnpBWeightsBits = 8;

// This runs after format_cnp_tnp_common_config_registers on the same image, so the words it sets
// here override that writer's values. It indexes up to word 56. c4 rounds the split's channels up
// to a multiple of 4; for example, 10 gives 12. Channel grouping applies only to a depthwise NP
// that holds fewer filters than the layer has channels. For example, 32 filters of 64 channels
// enable grouping with origin start_neuron and size 32; otherwise both cut fields are 0.
void format_tnp_b_words(std::vector<uint32_t>* regs, NpSplitInterface const& split, bool depthwise,
                        uint32_t fifo_size, uint8_t input_bits, uint32_t layer_channels,
                        hw::NpDetails const& details) {
  auto& r = *regs;
  const uint32_t n = details.filters;
  const uint64_t c4 = (uint64_t{split.channels} + 3) / 4 * 4;
  const bool channel_group = depthwise && n < layer_channels;

  set_bit(&r[1], 28, true);
  if (depthwise) {
    set_bit(&r[3], 2, true);
    set_field(&r[3], REG4_IB_CH_GRP_EN, channel_group ? 1 : 0);
  }
  set_bits(&r[4], 0, 16, fifo_size);
  // A depthwise layer writes 1 here; a full layer writes a value derived from the NP's filter
  // count.
  set_field(&r[11], kChannelContentField, depthwise ? 1 : buffer_temp_conv_ch_cont_100b_size(n));
  set_bits(&r[21], 0, kTnpBChannelsBits, split.channels);
  if (depthwise) {
    set_field(&r[22], CNP3_CH_ORIG_CUT, channel_group ? details.start_neuron : 0);
    set_field(&r[22], CNP3_CH_SIZE_CUT, channel_group ? n : 0);
  }
  set_field(&r[28], CNP8_CPK_CHCONT_SIZE, narrow_for_field(c4));
  // For example, c4 = 12 and cut_width = 8 give 24.
  set_field(&r[28], CNP8_CPK_ICONT_SIZE, narrow_for_field(c4 * split.cut_width / 4));
  // This is filters / 8 rounded up; for example, 20 filters give 3. A depthwise layer always
  // writes 1.
  set_bits(&r[29], 16, 8, depthwise ? 1 : narrow_for_field((uint64_t{n} + 7) / 8));
  set_bits(&r[30], 0, 2, 2);
  // These are fifo_size and fifo_size + 1 (3 and 4 for a FIFO of 3), matching the frame count the
  // skip-DMA store writes.
  set_bits(&r[30], 8, kTnpBFifoBits, fifo_size);
  set_bits(&r[30], 16, kTnpBFifoBits, fifo_size + 1);
  // One frame of the FIFO in blocks of 64 words.
  const uint64_t frame_words = (uint64_t{split.cut_width} * split.cut_height * input_bits * c4 + 31) / 32;
  set_field(&r[56], SP1_TNP_BUFFER_SIZE, narrow_for_field((frame_words + 63) / 64));
  set_bit(&r[56], 31, false);
}

// Layer-wide values are gathered once. format_np_images then calls the lambda for each NP with
// that NP's details, so only the split and the filter range change from one NP to the next.
NpImages format_tnp_b_np_registers(Layer const& layer, bool depthwise, std::shared_ptr<Layer> const& next_pass_layer,
                                   bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                   bool registers_only, bool padded_output) {
  LayerMapping const& mapping = recorded_mapping(layer);
  auto params = layer.params();
  const ActivationType activation = activation_of(*params);
  const auto fifo_size = static_cast<uint32_t>(params->get("fifo_size"));
  const Shape input_shape = layer.input_dimensions().front();
  const uint8_t input_bits = layer.input_bits();
  const uint8_t output_bits = layer.output_bits();
  const PaddingParams no_padding;
  const std::unique_ptr<MergeLayerMapInfo> no_merge;
  ComponentList const& components = mapped_components(mapping);

  // A TNP-B image never carries the merge flag nor skip-DMA words of its own: its FIFO
  // load is programmed on the skip-DMA engine.
  return format_np_images(
      mapping, next_pass_layer, pass_input, pass_output, excluded_nps, registers_only, false,
      [&](std::vector<uint32_t>* regs, hw::NpDetails const& details) {
        // The split uses a 1 × 1 kernel with no padding. Its cut width, cut height and channels
        // feed both the common words and the TNP-B words.
        const NpSplit split(input_shape, details.spatial_partition, details.overlapped_partition, kTnpBKernel, 1,
                            no_padding, 0, 1, no_padding);
        format_cnp_tnp_common_config_registers(regs, split, kTnpBKernel, kTnpBStride, activation,
                                               details.start_neuron, details.filters, kTnpBWeightsBits, components,
                                               details.single_buffer, false, input_bits, output_bits, no_merge,
                                               nullptr, nullptr, padded_output, false);
        // Dimension 2 of the input is passed as the layer's channel count for the channel-group
        // test.
        format_tnp_b_words(regs, split, depthwise, fifo_size, input_bits, input_shape[2], details);
      });
}

// The type is checked and the images are built before the record exists, so a failure in either
// leaves no record. With registers_only, only the register images are recorded.
std::unique_ptr<program::Record> record_tnp_b_layer(Device const& device, Layer const& layer, bool depthwise,
                                                    std::shared_ptr<Layer> const& next_pass_layer, bool pass_input,
                                                    bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                    bool registers_only, bool padded_output) {
  const LayerType expected = depthwise ? LayerType::DepthwiseBufferTempConv : LayerType::BufferTempConv;
  if (layer.params()->layer_type() != expected) throw std::runtime_error("Invalid layer type for TNP-B recording.");
  const NpImages images = format_tnp_b_np_registers(layer, depthwise, next_pass_layer, pass_input, pass_output,
                                                    excluded_nps, registers_only, padded_output);
  auto record = program::new_record(device.version());
  ComponentList const& components = mapped_components(recorded_mapping(layer));
  if (registers_only) {
    record_register_images(record.get(), components, images);
    return record;
  }

  // Everything the tracks need is looked up before the first block is added.
  Dense const& weights = required_variable_in_place(layer, "weights");
  Dense const& input_shift = required_variable_in_place(layer, "input_shift");
  const FilterVariables variables(layer);
  // fifo_size is needed again here, but only by the non-depthwise weight format.
  const auto fifo_size = static_cast<uint32_t>(layer.params()->get("fifo_size"));

  // The skip-DMA channels go first, ahead of every NP block of the layer.
  record_skipdma(record.get(), layer);
  // The input shifts are prepared once; of(first, count) returns the slice for each NP's filter
  // range.
  NpInputShifts input_shifts(input_shift, depthwise);
  // The callback receives each NP with its first filter and filter count, and adds that NP's
  // weights, input shifts and variables in that order.
  record_np_blocks(record.get(), components, images, [&](hw::Ident const& np, uint32_t first, uint32_t count) {
    record->add_np_track(np, dma::Target::NpWeights96, 0,
                         depthwise ? format_tnp_b_depthwise_buffer_temp_conv_weights(weights, first, count)
                                   : format_tnp_b_buffer_temp_conv_weights(weights, fifo_size, first, count));
    record->add_np_track(np, dma::Target::NpInputShift, 0, input_shifts.of(first, count));
    record->add_np_track(np, dma::Target::NpVariables, 0, variables.format(first, count));
  });
  return record;
}

}  // namespace

// This wrapper fixes depthwise to false; the next one fixes it to true.
NpImages format_buffer_temp_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                              bool pass_input, bool pass_output,
                                              std::vector<hw::Ident> const& excluded_nps, bool registers_only,
                                              bool padded_output) {
  return format_tnp_b_np_registers(layer, false, next_pass_layer, pass_input, pass_output, excluded_nps,
                                   registers_only, padded_output);
}

NpImages format_depthwise_buffer_temp_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                                        bool pass_input, bool pass_output,
                                                        std::vector<hw::Ident> const& excluded_nps,
                                                        bool registers_only, bool padded_output) {
  return format_tnp_b_np_registers(layer, true, next_pass_layer, pass_input, pass_output, excluded_nps,
                                   registers_only, padded_output);
}

// This entry point and the depthwise one below share record_tnp_b_layer and differ only in the
// depthwise flag, which also selects the expected layer type.
std::unique_ptr<program::Record> record_program_buffer_temp_conv_layer(Device const& device, Layer const& layer,
                                                                       std::shared_ptr<Layer> next_pass_layer,
                                                                       bool pass_input, bool pass_output,
                                                                       std::vector<hw::Ident> const& excluded_nps,
                                                                       bool registers_only, bool padded_output) {
  return record_tnp_b_layer(device, layer, false, next_pass_layer, pass_input, pass_output, excluded_nps,
                            registers_only, padded_output);
}

std::unique_ptr<program::Record> record_program_depthwise_buffer_temp_conv_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output) {
  return record_tnp_b_layer(device, layer, true, next_pass_layer, pass_input, pass_output, excluded_nps,
                            registers_only, padded_output);
}

}  // namespace velmo::v2
