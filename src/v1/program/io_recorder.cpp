/*
 * Records a sequence's input/output setup for this generation and chooses its I/O types.
 * record_scc writes the control word to the configuration block, then the input word when the
 * input is type 0 and the output word when the output is type 0. record_epg returns a fixed list
 * of six event-generator writes, with the column range, count and a few input flags filled in.
 * sequence_input_type and sequence_output_type choose the types by chip version, channel counts
 * and layer type, and the recorder's getters pass the device version to them. The output type
 * depends on the input type, so the input type has to be decided first.
 */
#include "v1/program/io_recorder.h"

#include <stdexcept>

#include <velmo/output_size_rule.h>
#include <velmo/program_record.h>

#include "v1/program/layer_access.h"

namespace velmo::v1 {

namespace {

constexpr hw::Ident kConfigBlock{0, 0, 0, 0};
constexpr uint16_t kControlOffset = 4;
constexpr uint16_t kInputOffset = 64;
constexpr uint16_t kOutputOffset = 68;
[[noreturn]] void unsupported_layer_type() { throw std::runtime_error("Unsupported layer type"); }

}  // namespace

// Only dimension 0 of the layer's inputs is examined, and only its first two extents. For example,
// a 1x1x512 input on an FNP that no CNP feeds returns true.
bool is_fnp_layer_with_1x1_input(Layer const& layer) {
  if (!layer.is_target_component(ComponentKind::FNP)) return false;
  // A layer with no inbound layer is not fed by CNPs.
  const auto inbound = layer.inbound_layers();
  // A null first inbound layer counts the same as having no inbound layer.
  if (!inbound.empty() && inbound.front() && inbound.front()->is_target_component(ComponentKind::CNP)) return false;
  const Shape input = layer.input_dimensions().at(0);
  return input[0] == 1 && input[1] == 1;
}

std::unique_ptr<program::Record> IoRecorderImpl::record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                                            bool output_type_zero, bool /*output_8bit*/,
                                                            Shape input_shape, Shape output_shape) const {
  auto record = program::new_record(device.version());
  uint32_t control = 0;
  write_bit(&control, 0, !input_on_hrc);
  write_bit(&control, 3, output_type_zero);
  write_bit(&control, 4, input_type_zero);
  write_bit(&control, 8, hrc_only);
  record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kControlOffset, {control});

  // The input channel count comes from input_shape[2], and this word is written only for input
  // type 0.
  if (input_type_zero) {
    uint32_t input = 0;
    set_field(&input, kSequenceInputChannels, input_shape[2]);
    record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kInputOffset, {input});
  }
  if (output_type_zero) {
    uint32_t output = 0;
    // When output_needs_size is false, the output word is still written, as zero. The
    // rows-times-channels value is saturated so that an oversized value still meets the field's
    // overflow rule.
    if (output_needs_size(output_shape)) {
      set_field(&output, kSequenceOutputChannels, output_shape[2]);
      set_field(&output, kSequenceOutputRowsChannels, saturate32(output_rows_channels(output_shape)));
    }
    record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kOutputOffset, {output});
  }
  return record;
}

std::unique_ptr<std::vector<epg::epg_track>> IoRecorderImpl::record_epg(Layer const& first_layer, uint8_t first_col,
                                                                        uint8_t last_col, uint8_t count,
                                                                        bool /*hrc_only*/, bool multi_pass,
                                                                        bool input_type_zero) const {
  uint32_t input = 0x00020200u;
  // Bit 1 marks a first layer that is an FNP layer with a 1x1 input. Bit 12 marks input type 0.
  if (is_fnp_layer_with_1x1_input(first_layer)) input |= 1u << 1;
  if (input_type_zero) input |= 1u << 12;
  auto writes = std::make_unique<std::vector<epg::epg_track>>();
  writes->push_back({0, input});
  writes->push_back({12, multi_pass ? 0x012C0010u : 0x00000010u});
  // last_col goes in bits 31-24, first_col in bits 23-16, and bit 0 is set. For example, columns 2
  // to 5 give 0x05020001.
  writes->push_back({16, uint32_t{last_col} << 24 | uint32_t{first_col} << 16 | 1u});
  // The count sits in bits 15-8. Because it is a uint8_t, it can never spill into other bits.
  writes->push_back({20, uint32_t{count} << 8});
  writes->push_back({24, uint32_t{count} << 24 | 0x00FE0001u});
  writes->push_back({28, 0x027FFFFFu});
  return writes;
}

bool has_sequence_io_types(Layer const& layer) {
  switch (layer.params()->layer_type()) {
    case LayerType::InputConvolutional:
    case LayerType::FullyConnected:
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional: return true;
    default: return false;
  }
}

// On any version other than Halvo_v2, an input whose channel count fits the field returns Type0
// before the layer type is checked.
fb::IoType sequence_input_type(Layer const& first_layer, HwVersion const& version) {
  if (version != Halvo_v2 && first_layer.input_dimensions().at(0)[2] <= field_mask(kSequenceInputChannels.width)) {
    return fb::IoType::Type0;
  }
  // This switch is reached only on Halvo_v2 or when the channel count is too large for the field.
  switch (first_layer.params()->layer_type()) {
    case LayerType::InputConvolutional:
      return fb::IoType::Type0;
    case LayerType::FullyConnected:
      return is_fnp_layer_with_1x1_input(first_layer) ? fb::IoType::Type1 : fb::IoType::Type2;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      return fb::IoType::Type2;
    default:
      unsupported_layer_type();
  }
}

fb::IoType sequence_output_type(Layer const& last_layer, fb::IoType input_type, HwVersion const& version) {
  // Type0 output requires a chip other than Halvo_v2, a channel count that fits the field, and a
  // Type0 input.
  const bool plain = version != Halvo_v2 &&
                     last_layer.output_dimensions()[2] <= field_mask(kSequenceOutputChannels.width) &&
                     input_type == fb::IoType::Type0;
  switch (last_layer.params()->layer_type()) {
    case LayerType::InputConvolutional:
      // An InputConvolutional last layer always yields Type3, whatever `plain` is.
      return fb::IoType::Type3;
    case LayerType::FullyConnected:
      return plain ? fb::IoType::Type0 : fb::IoType::Type1;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      // Convolutional layers also need an activation before they can get Type0.
      return plain && last_layer.has_activation() ? fb::IoType::Type0 : fb::IoType::Type2;
    default:
      unsupported_layer_type();
  }
}

fb::IoType IoRecorderImpl::get_input_type(Layer const& first_layer) const {
  return sequence_input_type(first_layer, device.version());
}

fb::IoType IoRecorderImpl::get_output_type(Layer const& last_layer, fb::IoType input_type) const {
  return sequence_output_type(last_layer, input_type, device.version());
}

}  // namespace velmo::v1
