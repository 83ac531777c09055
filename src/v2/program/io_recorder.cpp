// The second-generation recorder of a sequence's input and output set-up: three
// configuration words of the mesh and the event generator's register list.

#include <velmo/layer.h>
#include <velmo/output_size_rule.h>
#include <velmo/program_record.h>
#include <velmo/register_field.h>

#include "v2/program/recorders.h"

namespace velmo::v2 {

namespace {

// The mesh configuration block: component {0, 0, 0, 0}, byte offsets.
const hw::Ident kMeshConfig{0, 0, 0, 0};
constexpr uint16_t kIoModeOffset = 4;
constexpr uint16_t kInputChannelsOffset = 64;
constexpr uint16_t kOutputSizeOffset = 68;

}  // namespace

std::unique_ptr<program::Record> IoRecorderImpl::record_scc(bool input_on_hrc, bool, bool, bool, bool output_8bit,
                                                            Shape input_shape, Shape output_shape) const {
  // {0} input from the mesh DMA rather than the HRC  {3}, {4} always  {20} 8-bit output
  const uint32_t mode = (input_on_hrc ? 0u : 1u) | 1u << 3 | 1u << 4 | (output_8bit ? 1u : 0u) << 20;

  uint32_t input_channels = 0;
  set_field(&input_channels, kSequenceInputChannels, input_shape[2]);

  // A 1 x 1 output (a vector) needs no size; otherwise {19-0} rows x channels and, while
  // the channel count fits, {30-20} channels.
  uint32_t output_size = 0;
  if (output_needs_size(output_shape)) {
    const uint64_t product = output_rows_channels(output_shape);
    const uint32_t rows_channels = product > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(product);
    set_field(&output_size, kSequenceOutputRowsChannels, rows_channels);
    if (output_shape[2] <= field_mask(kSequenceOutputChannels.width)) {
      set_field(&output_size, kSequenceOutputChannels, output_shape[2]);
    }
  }

  auto record = program::new_record(device.version());
  record->add_np_track(kMeshConfig, dma::Target::ConfigRegisters, kIoModeOffset, {mode});
  record->add_np_track(kMeshConfig, dma::Target::ConfigRegisters, kInputChannelsOffset, {input_channels});
  record->add_np_track(kMeshConfig, dma::Target::ConfigRegisters, kOutputSizeOffset, {output_size});
  return record;
}

std::unique_ptr<std::vector<epg::epg_track>> IoRecorderImpl::record_epg(Layer const& first_layer, uint8_t first_col,
                                                                        uint8_t last_col, uint8_t count,
                                                                        bool hrc_only, bool, bool) const {
  const uint32_t fnp_input = first_layer.is_target_component(ComponentKind::FNP) ? 1u << 1 : 0u;
  const uint32_t n = count;
  return std::make_unique<std::vector<epg::epg_track>>(std::vector<epg::epg_track>{
      {0, 0x21200u | uint32_t{hrc_only} << 16 | fnp_input},
      {12, 0x10u},
      {16, uint32_t{last_col} << 24 | uint32_t{first_col} << 16 | 1u},
      {20, n << 8},
      {24, n << 24 | 0xFE0001u},
      {28, 0x027FFFFFu},
  });
}

fb::IoType IoRecorderImpl::get_input_type(Layer const&) const { return static_cast<fb::IoType>(0); }

fb::IoType IoRecorderImpl::get_output_type(Layer const&, fb::IoType) const { return static_cast<fb::IoType>(0); }

}  // namespace velmo::v2
