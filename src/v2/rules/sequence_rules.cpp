// Rules of a run of layers forming one hardware sequence.

#include <v2/rules/sequence_rules.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <velmo/graph_queries.h>
#include <velmo/layer.h>
#include <velmo/output_size_rule.h>
#include <velmo/register_field.h>
#include <velmo/shared_rules.h>
#include <velmo/tensor.h>

#include <v2/program/recorders.h>
#include <v2/rules/checker.h>
#include <v2/rules/cnp_common_rules.h>

namespace velmo::v2 {

namespace {

constexpr const char* kEmptySequence = "Empty layer sequence";
constexpr const char* kMergeFirst = "Can't be the first layer of the sequence.";
constexpr const char* kDequantizerFirst = "Can't start a sequence with a Dequantizer.";
constexpr const char* kDequantizerNotLast = "Only 1 Dequantizer at the end of the model is supported.";
constexpr const char* kMaxPoolLast = "A layer with max pooling cannot be the last layer of a sequence.";
constexpr const char* kMaxPoolFollower =
    "Any layer with max pooling must be followed by a layer mapped on a CNP or a TNP-B.";
constexpr const char* kFnpThenCnp =
    "A layer mapped on FNP cannot be directly followed by a layer mapped on CNP due to incompatible data "
    "processing requirements.";
constexpr const char* kMergeThenFnp = "Dense layer can't have Add/Concat as inbound.";
constexpr const char* kOutbounds = "Layer has ";
constexpr const char* kOutboundsEnd = " outbounds. A maximum of 2 outbounds is supported.";
constexpr const char* kHrcOutbounds = "A layer mapped on HRC supports 1 outbound only";
constexpr const char* kOutputShiftZero = "Without activation output_shift should be 0.";
constexpr const char* kOutputScalesOne = "Without activation output_scales should be 1.";
constexpr const char* kSeveralBranches = "Bad mapping on skip connection. Several branches.";
constexpr const char* kNoMergeAtEnd = "Bad mapping on skip connection. No valid merge layer.";
constexpr const char* kConcatSecondInput = "Is the second input of a Concat, it can't have multiple outputs.";
constexpr const char* kSkipStoreUnlinked =
    "A layer that feeds a skip connection must also feed a layer of the same sequence.";

constexpr size_t kMaxOutbounds = 2;
constexpr size_t kMaxHrcOutbounds = 1;
constexpr size_t kMaxOpenBranches = 1;

MappingStatus bare_error(const char* text) { return {1, text}; }

bool is_merge(Layer const& layer) { return layer.is_target_component(ComponentKind::SKIP_DMA); }
bool is_type(Layer const& layer, LayerType type) { return layer.params()->layer_type() == type; }
bool has_max_pooling(Layer const& layer) { return layer.has_pool_type(PoolType::Max); }

// Output shifts are signed 8-bit values in the layers' variables; an unsigned 8-bit
// tensor is read as such (a shift is 0 or not either way). Any other element type is
// refused by the typed read. Both are read as bytes; only the value 0 matters.
uint8_t const* shift_bytes(Dense const& shifts) {
  if (detail::stores_as<int8_t>(shifts.type())) return reinterpret_cast<uint8_t const*>(shifts.data<int8_t>());
  return shifts.data<uint8_t>();
}

// A layer that is the deeper, second input of a Concatenate cannot feed other layers
// as well.
MappingStatus check_concatenate_input(LayerPtr const& layer) {
  if (outbound_count(*layer) < 2) return MappingSuccess();
  const LayerList consumers = layer->outbound_layers();
  LayerDepths depths;
  for (LayerPtr const& consumer : consumers) {
    if (!is_type(*consumer, LayerType::Concatenate)) continue;
    const LayerList inputs = consumer->inbound_layers();
    if (inputs.size() < 2 || inputs[1] != layer) continue;
    if (get_layer_depth(inputs[1], &depths) > get_layer_depth(inputs[0], &depths)) {
      return LayerMappingError(*layer, kConcatSecondInput);
    }
  }
  return MappingSuccess();
}

// A layer whose one reader is a merge layer sends its output to the skip-DMA store alone.
bool only_feeds_merge(Layer const& layer) {
  if (outbound_count(layer) != 1) return false;
  return is_merge(*layer.outbound_layers().front());
}

// Whether the layer is the shallower input of a merge layer that reads it and of other
// layers as well, whose output it then also keeps in a skip-DMA store (with the merge as
// its one reader it sends its output to the store alone).
bool is_skip_input_read_elsewhere(LayerPtr const& layer, LayerDepths* depths) {
  if (outbound_count(*layer) < 2) return false;
  for (LayerPtr const& consumer : layer->outbound_layers()) {
    if (!is_merge(*consumer) || consumer->inbound_layers().size() != 2) continue;
    if (merge_skip_input(*consumer, depths) == layer) return true;
  }
  return false;
}

// The walk's account of the layers that write to a skip-DMA store next to their output:
// the shallower input of a merge layer, or a CNP that passes on the merge layer it reads
// to the merge's other readers (a dual output). A layer of the run that reads another
// one first, or behind a merge layer reads the merge's deeper input, links to it; a
// store layer that no layer of the run links to is kept in `unlinked`. Merge layers are
// stored by the CNP that reads them first, a TNP-B's stores feed its own FIFO, and a
// Dequantizer is neither programmed nor linked.
void track_skip_stores(LayerPtr const& layer, std::vector<Layer const*>* unlinked, LayerDepths* depths) {
  Layer const& walked = *layer;
  if (is_merge(walked) || walked.is_target_component(ComponentKind::NONE)) return;
  const LayerList inputs = walked.inbound_layers();
  const bool reads_merge = !inputs.empty() && is_merge(*inputs.front());
  if (!unlinked->empty() && !inputs.empty()) {
    LayerPtr source = inputs.front();
    if (reads_merge) source = source->inbound_layers().size() == 2 ? merge_linked_input(*source, depths) : nullptr;
    unlinked->erase(std::remove(unlinked->begin(), unlinked->end(), source.get()), unlinked->end());
  }
  if (walked.is_target_component(ComponentKind::TNP_B)) return;
  const bool dual_output = reads_merge && is_dual_output_layer(layer) && !only_feeds_merge(walked);
  if (dual_output || is_skip_input_read_elsewhere(layer, depths)) unlinked->push_back(&walked);
}

// The flags that the walk over the run carries from one layer to the next.
struct PreviousLayer {
  bool max_pooling = false;
  bool on_fnp = false;
  bool merge = false;
};

// The rules between a layer and the one before it in the list, and on its consumers.
MappingStatus check_neighbours(Layer const& layer, PreviousLayer const& previous) {
  const bool on_cnp = layer.is_target_component(ComponentKind::CNP);
  const bool on_fnp = layer.is_target_component(ComponentKind::FNP);
  if (previous.max_pooling && !on_cnp && !layer.is_target_component(ComponentKind::TNP_B)) {
    return LayerMappingError(layer, kMaxPoolFollower);
  }
  if (previous.on_fnp && on_cnp) return LayerMappingError(layer, kFnpThenCnp);
  if (previous.merge && on_fnp) return LayerMappingError(layer, kMergeThenFnp);
  // Consumers outside the run count as well.
  const size_t outbounds = outbound_count(layer);
  if (outbounds > kMaxOutbounds) {
    return LayerMappingError(layer, kOutbounds + std::to_string(outbounds) + kOutboundsEnd);
  }
  return MappingSuccess();
}

// What a walk over a run found: its first Dequantizer, and the first neighbour rule
// that failed (the walk stops checking there) or the flags of its last layer.
struct RunWalk {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  unsigned long long generation = 0;
  std::vector<Layer const*> layers;
  size_t dequantizer = kNone;
  MappingStatus neighbours = MappingSuccess();
  PreviousLayer previous;
  // Branches open after the layers walked, and the first Concatenate-input refusal.
  size_t branches = 1;
  MappingStatus concatenate_inputs = MappingSuccess();
  // Layers writing to a skip connection that no layer walked so far reads: the output of
  // such a layer would leave the sequence point to point, and that route takes one
  // destination only, not the store as well.
  std::vector<Layer const*> unlinked_skip_stores;
};

// The piecewise mapper checks every prefix of a run, one layer longer each time: while
// the graph facts hold, the walk of the last run checked is kept and a run that extends
// it only walks the layers added.
thread_local RunWalk last_walk;

RunWalk const& walk_run(LayerList::const_iterator first, LayerList::const_iterator last, RunWalk* local) {
  const unsigned long long generation = graph_facts_generation();
  RunWalk& walk = generation != 0 ? last_walk : *local;
  const size_t size = static_cast<size_t>(last - first);
  const bool extends = generation != 0 && walk.generation == generation && walk.layers.size() <= size &&
                       std::equal(walk.layers.begin(), walk.layers.end(), first,
                                  [](Layer const* walked, LayerPtr const& layer) { return walked == layer.get(); });
  if (!extends) {
    walk = RunWalk();
    walk.generation = generation;
  }
  // Depths the skip-store rule asks for while this call walks (the walk itself, kept
  // from call to call, holds no layer).
  LayerDepths depths;
  for (auto it = first + std::ptrdiff_t(walk.layers.size()); it != last; ++it) {
    Layer const& layer = **it;
    if (walk.dequantizer == RunWalk::kNone && is_type(layer, LayerType::Dequantizer)) {
      walk.dequantizer = walk.layers.size();
    }
    if (walk.neighbours.ok()) {
      walk.neighbours = check_neighbours(layer, walk.previous);
      walk.previous = {has_max_pooling(layer), layer.is_target_component(ComponentKind::FNP), is_merge(layer)};
    }
    walk.branches = out_branches_step(walk.branches, *it, *first);
    if (walk.concatenate_inputs.ok()) walk.concatenate_inputs = check_concatenate_input(*it);
    track_skip_stores(*it, &walk.unlinked_skip_stores, &depths);
    walk.layers.push_back(&layer);
  }
  return walk;
}

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_layer_sequence(LayerList::const_iterator first,
                                                             LayerList::const_iterator last,
                                                             HwVersion version) const {
  if (first == last) return bare_error(kEmptySequence);
  Layer const& front = **first;
  if (is_merge(front)) return LayerMappingError(front, kMergeFirst);

  // Only a trailing Dequantizer is allowed; the rules of the last layer then apply to
  // the layer before it.
  auto last_layer = std::prev(last);
  RunWalk local;
  RunWalk const& walk = walk_run(first, last, &local);
  const auto dequantizer = walk.dequantizer == RunWalk::kNone ? last : first + std::ptrdiff_t(walk.dequantizer);
  const MappingStatus neighbours = walk.neighbours;
  if (dequantizer == first) return LayerMappingError(front, kDequantizerFirst);
  if (dequantizer != last) {
    if (dequantizer != last_layer) return bare_error(kDequantizerNotLast);
    last_layer = std::prev(dequantizer);
  }

  if (has_max_pooling(**last_layer)) return LayerMappingError(**last_layer, kMaxPoolLast);
  MappingStatus status = check_last_layer_output(**last_layer);
  if (!status.ok()) return status;
  // The mesh configuration takes the sequence output's size in a register field: a
  // larger output would only fail when programmed.
  // An empty output has no size; the layer's own rules refuse it.
  if (has_output(**last_layer)) {
    status = check_output_rows_channels(**last_layer, (*std::prev(last))->output_dimensions(),
                                        kSequenceOutputRowsChannels);
    if (!status.ok()) return status;
  }

  if (!neighbours.ok()) return neighbours;

  if (front.is_target_component(ComponentKind::HRC) && outbound_count(front) > kMaxHrcOutbounds) {
    return LayerMappingError(front, kHrcOutbounds);
  }
  // check_skip_connections over the run, from what the walk gathered.
  if (walk.branches > kMaxOpenBranches) return bare_error(kSeveralBranches);
  if (is_merge(**std::prev(last))) return bare_error(kNoMergeAtEnd);
  if (!walk.concatenate_inputs.ok()) return walk.concatenate_inputs;

  if (!walk.unlinked_skip_stores.empty()) {
    return LayerMappingError(*walk.unlinked_skip_stores.front(), kSkipStoreUnlinked);
  }
  return MappingSuccess();
}

MappingStatus check_last_layer_output(Layer const& last) {
  if (last.has_activation() || last.output_bits() <= 8) return MappingSuccess();
  auto variables = last.variables();
  auto scales = variables->get("output_scales");
  auto shifts = variables->get("output_shift");
  // Both are read before either is tested: a scale tensor the typed read refuses is
  // refused whatever the shifts hold.
  const uint8_t* scale_values = scales->data<uint8_t>();
  const uint8_t* shift_values = shift_bytes(*shifts);
  if (std::any_of(shift_values, shift_values + shifts->size(), [](uint8_t v) { return v != 0; })) {
    return LayerMappingError(last, kOutputShiftZero);
  }
  if (std::any_of(scale_values, scale_values + scales->size(), [](uint8_t v) { return v != 1; })) {
    return LayerMappingError(last, kOutputScalesOne);
  }
  return MappingSuccess();
}

MappingStatus check_skip_connections(LayerList const& layers) {
  if (get_out_branches_count(layers) > kMaxOpenBranches) return bare_error(kSeveralBranches);
  if (!layers.empty() && is_merge(*layers.back())) return bare_error(kNoMergeAtEnd);

  for (LayerPtr const& layer : layers) {
    MappingStatus status = check_concatenate_input(layer);
    if (!status.ok()) return status;
  }
  return MappingSuccess();
}

}  // namespace velmo::v2
