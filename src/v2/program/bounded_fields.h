#pragma once
// Second-generation register fields that a layer's value reaches, with the rule that
// holds the value and the writer; writers and rules take these fields from here.
//
//   sequence words (component {0, 0, 0, 0}):
//     offset 64: {17-0} input channels     offset 68: {19-0} rows x channels {30-20} channels

#include <velmo/bounded_field.h>

namespace velmo::v2 {

enum class Field {
  SequenceInputChannels,
  SequenceOutputRowsChannels,
  SequenceOutputChannels,
  Count
};

inline constexpr BoundedField kBoundedFields[] = {
    {int(Field::SequenceInputChannels), "sequence input channels", {0, 18}, false,
     "the first layer's channel rules (HRC 3 channels, CNP input memory)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputRowsChannels), "sequence output rows x channels", {0, 20}, false,
     "check_layer_sequence (check_output_rows_channels)", "IoRecorderImpl::record_scc"},
    {int(Field::SequenceOutputChannels), "sequence output channels", {20, 11}, false,
     "written only while the channels fit", "IoRecorderImpl::record_scc"},
};
static_assert(entries_in_order<Field>(kBoundedFields), "one entry per field, in the enumeration's order");

constexpr RegDetail field_of(Field id) { return kBoundedFields[static_cast<int>(id)].field; }

}  // namespace velmo::v2
