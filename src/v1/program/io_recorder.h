#pragma once
// The first-generation I/O recorder: the sequence's input/output register words, its
// event-generator writes, and its input and output types.
//
// Sequence register block (component {0, 0, 0, 0}, ConfigRegisters), byte offsets:
//   4:  {0} input not on the HRC  {3} output type 0  {4} input type 0  {8} HRC only
//   64: {17-0} input channels (input type 0)
//   68: {19-0} channels x height  {30-20} channels (output type 0; 0 for a 1x1 output)
// The rules read the same fields and types: a sequence is refused where a word would
// not hold its value.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/epg.h>
#include <velmo/program_record.h>
#include <velmo/program_generated.h>
#include <velmo/register_field.h>

#include "v1/bounded_fields.h"

namespace velmo::v1 {

// The sequence input word: its channel count, written with input type 0 (chosen for
// every input whose channel count the field holds).
inline constexpr RegDetail kSequenceInputChannels = field_of(Field::SequenceInputChannels);
// The sequence output word, written with output type 0 (chosen only for a channel count
// the channel field holds): rows x channels, and channels.
inline constexpr RegDetail kSequenceOutputRowsChannels = field_of(Field::SequenceOutputRowsChannels);
inline constexpr RegDetail kSequenceOutputChannels = field_of(Field::SequenceOutputChannels);

// A FullyConnected layer on an FNP with a 1x1 input that CNPs do not feed.
bool is_fnp_layer_with_1x1_input(Layer const& layer);

// Whether `layer` is of a type the functions below give I/O types to.
bool has_sequence_io_types(Layer const& layer);

// The input type of a sequence starting with `first_layer`, and the output type of one
// ending with `last_layer`, on a chip of `version`. Layer types without a recorder are
// refused ("Unsupported layer type").
fb::IoType sequence_input_type(Layer const& first_layer, HwVersion const& version);
fb::IoType sequence_output_type(Layer const& last_layer, fb::IoType input_type, HwVersion const& version);

class IoRecorderImpl : public IoRecorder {
 public:
  explicit IoRecorderImpl(Device const& device) : IoRecorder(device) {}
  ~IoRecorderImpl() override = default;

  // `output_8bit` plays no part on this generation.
  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                              bool output_type_zero, bool output_8bit, Shape input_shape,
                                              Shape output_shape) const override;
  // Six writes; `hrc_only` plays no part on this generation.
  std::unique_ptr<std::vector<epg::epg_track>> record_epg(Layer const& first_layer, uint8_t first_col,
                                                          uint8_t last_col, uint8_t count, bool hrc_only,
                                                          bool multi_pass, bool input_type_zero) const override;
  fb::IoType get_input_type(Layer const& first_layer) const override;
  fb::IoType get_output_type(Layer const& last_layer, fb::IoType input_type) const override;
};

}  // namespace velmo::v1
