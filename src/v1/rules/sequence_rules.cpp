// Rules on a run of first-generation layers forming one sequence.

#include "v1/rules/sequence_rules.h"

#include <algorithm>

#include <velmo/layer.h>
#include <velmo/output_size_rule.h>

#include "v1/program/io_recorder.h"

namespace velmo::v1 {

namespace {

constexpr const char* kEmptySequence = "Empty layer sequence";
constexpr const char* kMaxPoolLast =
    "A convolutional or separable convolutional layer with max pooling cannot be the last layer of a sequence";
constexpr const char* kMaxPoolFollowed =
    "A convolutional or separable convolutional layer with max pooling must be followed by another convolutional or "
    "separable convolutional layer";
constexpr const char* kNotReadingPrevious = "A layer of a sequence must read the output of the layer before it";
constexpr const char* kReadOutside =
    "A layer whose output is read outside its sequence must be the last layer of the sequence";

bool is_cnp(Layer const& layer) { return layer.is_target_component(ComponentKind::CNP); }

// A CNP finishes its max pooling only once the next CNP reads its output, so such a
// layer cannot hand its output out of the sequence.
bool is_cnp_with_max_pooling(Layer const& layer) { return is_cnp(layer) && layer.has_pool_type(PoolType::Max); }

}  // namespace

// Needs only the run's last layer and, on Halvo_v2, each adjacent pair. The error is reported
// against the layer that breaks the rule.
MappingStatus check_max_pooling_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                         HwVersion version) {
  if (first == last) return MappingError(kEmptySequence);
  // last is one past the end, so last - 1 is the final layer; the empty check above keeps this
  // step valid.
  Layer const& last_layer = **(last - 1);
  if (is_cnp_with_max_pooling(last_layer)) return LayerMappingError(last_layer, kMaxPoolLast);
  // On other versions a max-pooling CNP layer may be followed by any layer, so only the last-layer
  // rule applies.
  if (version != Halvo_v2) return MappingSuccess();

  // Walks adjacent pairs; a one-layer run has none and passes.
  for (auto it = first; it + 1 != last; ++it) {
    Layer const& next = **(it + 1);
    // The follower is named, since it is the layer that is not a CNP.
    if (is_cnp_with_max_pooling(**it) && !is_cnp(next)) return LayerMappingError(next, kMaxPoolFollowed);
  }
  return MappingSuccess();
}

MappingStatus check_layers_read_in_turn(LayerList::const_iterator first, LayerList::const_iterator last) {
  if (first == last) return MappingError(kEmptySequence);
  for (auto it = first; it + 1 != last; ++it) {
    Layer const& next = **(it + 1);
    auto const inbound = next.inbound_layers();
    // The search looks for the run's own element among next's inbound layers. The run's first
    // layer is never checked, since nothing before it is in the run.
    if (std::find(inbound.begin(), inbound.end(), *it) == inbound.end()) {
      return LayerMappingError(next, kNotReadingPrevious);
    }
  }
  return MappingSuccess();
}

MappingStatus check_outputs_read_inside(LayerList::const_iterator first, LayerList::const_iterator last) {
  if (first == last) return MappingError(kEmptySequence);
  // The last layer is skipped, because it is the one allowed to hand its output out of the run.
  for (auto it = first; it + 1 != last; ++it) {
    // Such a layer cannot end a sequence: the host computes its output for the readers
    // outside.
    if (is_cnp_with_max_pooling(**it)) continue;
    for (auto const& reader : (*it)->outbound_layers()) {
      // One reader outside [first, last) is enough to refuse. The layer being read is named, not
      // the reader.
      if (std::find(first, last, reader) == last) return LayerMappingError(**it, kReadOutside);
    }
  }
  return MappingSuccess();
}

MappingStatus check_output_size_word(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version) {
  if (first == last) return MappingError(kEmptySequence);
  Layer const& front = **first;
  Layer const& back = **(last - 1);
  // A run whose ends lack sequence IO types, or whose output type is not Type0, has no size word
  // to check.
  if (!has_sequence_io_types(front) || !has_sequence_io_types(back)) return MappingSuccess();
  // The output type depends on the front layer's input type, so both ends of the run are needed.
  if (sequence_output_type(back, sequence_input_type(front, version), version) != fb::IoType::Type0) {
    return MappingSuccess();
  }
  return check_output_rows_channels(back, back.output_dimensions(), kSequenceOutputRowsChannels);
}

MappingStatus check_sequence(LayerList::const_iterator first, LayerList::const_iterator last, HwVersion version) {
  // Each rule runs only while the earlier ones pass, so the first failure's message is returned;
  // every rule also refuses an empty run.
  MappingStatus status = check_max_pooling_sequence(first, last, version);
  if (status.ok()) status = check_layers_read_in_turn(first, last);
  if (status.ok()) status = check_outputs_read_inside(first, last);
  if (status.ok()) status = check_output_size_word(first, last, version);
  return status;
}

}  // namespace velmo::v1
