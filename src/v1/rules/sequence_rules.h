#pragma once
// Rules on a run of layers that is to form one first-generation sequence.

#include <velmo/backend_interfaces.h>
#include <velmo/mapping_status.h>

namespace velmo::v1 {

// A CNP layer with max pooling cannot end the run; on Halvo_v2 it must also be followed
// directly by another CNP layer. The run must not be empty. Violations name the layer
// at fault.
MappingStatus check_max_pooling_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                         HwVersion version);

// A first-generation chip feeds each layer of a sequence but the first with the output
// of the layer before it: a layer that does not read that output is refused, named, so
// that a new sequence starts there. The run must not be empty.
MappingStatus check_layers_read_in_turn(LayerList::const_iterator first, LayerList::const_iterator last);

// Only the last layer of a sequence hands its output out: a layer before it whose
// output another layer of the model reads, outside the run, is refused, named, so that
// the sequence ends after it (a layer read by two layers of equal depth is an alternate
// layer, whose readers this generation cannot run side by side). A CNP layer with max
// pooling, which cannot end a sequence, is let through: the host computes its output
// for the readers outside. The run must not be empty.
MappingStatus check_outputs_read_inside(LayerList::const_iterator first, LayerList::const_iterator last);

// A run whose output word declares its size (output type 0, an output other than 1x1)
// is refused, naming its last layer, when the word's rows x channels field cannot hold
// it. The run must not be empty.
MappingStatus check_output_size_word(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version);

// Every rule on a run: the max pooling rules first, then the reading rules, then the
// output size.
MappingStatus check_sequence(LayerList::const_iterator first, LayerList::const_iterator last, HwVersion version);

}  // namespace velmo::v1
