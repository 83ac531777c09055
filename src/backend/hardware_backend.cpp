#include <velmo/hardware_backend.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <typeinfo>

#include <velmo/graph_queries.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/map_constraints.h>
#include <velmo/mesh_mapper.h>
#include <velmo/sequence_builder.h>

namespace velmo {

namespace {

using LayerList = std::vector<std::shared_ptr<Layer>>;
using ComponentLists = std::vector<std::vector<hw::Component>>;

bool is_dequantizer(Layer const& layer) {
  auto params = layer.params();
  return params && params->layer_type() == LayerType::Dequantizer;
}

// The layers the mesh mapper places: all but the HRC's, merge layers and dequantizers.
bool placed_on_the_mesh(Layer const& layer) {
  return !layer.is_target_component(ComponentKind::HRC) && !is_dequantizer(layer) &&
         !layer.is_target_component(ComponentKind::SKIP_DMA);
}

MappingStatus no_hrc_error(Layer const& layer) {
  return {1, "Error when mapping layer '" + layer.get_name() + "': " +
                 "Layer should be mapped on HRC but the device does not have this hardware component."};
}

// The NPs the layer after `accepted` must not take in whole mode: those of the last NP
// layer of the pass, skip-DMA channels aside.
std::vector<hw::Ident> nps_of_last_np_layer(ComponentLists const& accepted) {
  std::vector<hw::Ident> idents;
  auto last = std::find_if(accepted.rbegin(), accepted.rend(), [](auto const& list) { return !list.empty(); });
  if (last == accepted.rend()) return idents;
  for (hw::Component const& component : *last) {
    if (component.type == hw::Type::SKIP_DMA_STORE || component.type == hw::Type::SKIP_DMA_LOAD) continue;
    idents.push_back(component.ident);
  }
  return idents;
}

// The fewest passes the layers from a position on can take in one sequence. With the
// base select_nps, which picks among the free components only, a component serves one
// layer of a pass, and every convolution-kind layer the mesh mapper places takes at
// least one component of each type get_required_hw_types names: a pass holds at most as
// many such layers as the mesh has components of each of those types. Constraints that
// choose otherwise may give one component to several layers, and then nothing is
// promised beyond the one pass the first of the layers opens. It reads the mapper's
// lists, which exist once a layer has been placed.
class PassDemand {
 public:
  PassDemand(MeshMapper const& mapper, MapConstraints const& constraints, LayerList const& list)
      : mapper_(mapper), list_(list), base_selection_(typeid(constraints) == typeid(MapConstraints)) {}

  size_t fewest_passes_from(size_t first) {
    if (!base_selection_) return 1;
    if (suffix_counts_.empty()) count_demand();
    size_t passes = 1;
    for (size_t t = 0; t < kTypes.size(); ++t) {
      auto found = mapper_.nps.find(kTypes[t]);
      const size_t capacity = found == mapper_.nps.end() ? 0 : found->second.size();
      // A demand the mesh cannot meet at all fails the mapping by itself.
      if (capacity == 0) continue;
      passes = std::max(passes, (suffix_counts_[first][t] + capacity - 1) / capacity);
    }
    return passes;
  }

 private:
  static constexpr std::array<hw::Type, 4> kTypes = {hw::Type::CNP1, hw::Type::TNP_B, hw::Type::SKIP_DMA_STORE,
                                                     hw::Type::SKIP_DMA_LOAD};

  void count_demand() {
    suffix_counts_.assign(list_.size() + 1, {});
    for (size_t i = list_.size(); i-- > 0;) {
      suffix_counts_[i] = suffix_counts_[i + 1];
      Layer const& layer = *list_[i];
      if (!placed_on_the_mesh(layer) || !is_split_layer_type(layer.params()->layer_type())) continue;
      for (hw::Type type : get_required_hw_types(list_[i], list_)) {
        auto t = std::find(kTypes.begin(), kTypes.end(), type);
        if (t != kTypes.end()) ++suffix_counts_[i][size_t(t - kTypes.begin())];
      }
    }
  }

  MeshMapper const& mapper_;
  LayerList const& list_;
  const bool base_selection_;
  std::vector<std::array<size_t, kTypes.size()>> suffix_counts_;
};

void size_component(MemorySizer const& sizer, std::shared_ptr<Layer> const& layer, hw::Component* component,
                    std::shared_ptr<Layer> const& first_layer, bool dual_output, bool multi_pass) {
  component->mem_info = {sizer.get_input_memory_size(layer, *component, first_layer),
                         sizer.get_weight_memory_size(layer, *component),
                         sizer.get_external_memory_size(layer, *component, dual_output, multi_pass)};
}

// Writes every component's memory needs into the mappings of the sequence's layers.
// The lists are shared with the neighbours' mappings, so each size is seen through every
// link. Skip-DMA loads keep zero sizes.
void fill_memory_info(MemorySizer const& sizer, HardwareSequence const& sequence) {
  auto const& passes = sequence.passes();
  if (passes.empty() || passes.front()->layers.empty()) return;
  const bool multi_pass = passes.size() > 1;
  std::shared_ptr<Layer> const first_layer = passes.front()->layers.front();
  for (auto const& pass : passes) {
    for (auto const& layer : pass->layers) {
      auto mapping = layer_mapping(*layer);
      if (!mapping) continue;
      if (mapping->components) {
        for (hw::Component& component : *mapping->components) {
          size_component(sizer, layer, &component, first_layer, false, multi_pass);
        }
      }
      if (hw::Component* store = mapping->skipdma_store_dual_output()) {
        size_component(sizer, layer, store, first_layer, true, multi_pass);
      }
      if (hw::Component* store = mapping->skipdma_store()) {
        size_component(sizer, layer, store, first_layer, false, multi_pass);
      }
    }
  }
}

// Whether the refusal is the layer's, behind its name.
bool names_layer(MappingStatus const& status, Layer const& layer) {
  return status.message.rfind(LayerMappingError(layer, "").message, 0) == 0;
}

// A refusal of the step that places `layer` on the mesh, named after the layer as its
// rules' refusals are: the split planner's and the mapper's fixed texts name none. A text
// that names a layer already (the layer, or the merge it serves) keeps its form.
MappingStatus naming_placed_layer(Layer const& layer, MappingStatus status) {
  if (status.ok() || names_a_layer(status) || names_mapped_layer(status, layer.get_name())) return status;
  return LayerMappingError(layer, status.message);
}

// A rule on a run of layers that throws is the run's last layer's: the one whose
// coming made the run what it is.
MappingStatus check_run(CompatibilityChecker const& checker, LayerList::const_iterator first,
                        LayerList::const_iterator last, HwVersion version) {
  if (first == last) return checker.check_layer_sequence(first, last, version);
  return naming_layer(**(last - 1), [&] { return checker.check_layer_sequence(first, last, version); });
}

// The first of `layers`, in order, that its own rules refuse: that refusal, else success.
// A layer whose rules throw throws here too, naming it.
MappingStatus first_refused_layer(CompatibilityChecker const& checker, LayerList const& layers, HwVersion version) {
  std::shared_ptr<Layer> previous;
  for (auto const& layer : layers) {
    const MappingStatus status =
        naming_layer(*layer, [&] { return checker.check_layer_compatibility(*layer, previous, version); });
    if (!status.ok()) return status;
    previous = layer;
  }
  return MappingSuccess();
}

MappingStatus map_whole_or_piecewise(IpVersionSpecificHardwareBackend const& backend,
                                     std::shared_ptr<MapConstraints> const& constraints, LayerList* layers,
                                     std::vector<std::shared_ptr<Sequence>>* sequences) {
  MappingStatus status = MappingSuccess();
  const HwVersion version = constraints->device()->version();
  if (version != Halvo_v2) {
    status = check_run(*backend.checker, layers->cbegin(), layers->cend(), version);
    // A list whose descriptors cannot fit one sequence is not mapped whole only to be
    // refused at the end.
    if (status.ok() && !over_descriptor_budget_as_one_sequence(*layers, *backend.layer_recorder)) {
      status = map_next_sequence(backend.constraints, constraints, backend, layers, sequences, true);
      if (status.ok()) return status;
    }
  }
  // A failed whole-list attempt leaves no trace: no layer removed, no sequence kept.
  status = MappingSuccess();
  while (status.ok() && !layers->empty()) {
    status = map_next_sequence(backend.constraints, constraints, backend, layers, sequences, false);
  }
  return status;
}

}  // namespace

MappingStatus HardwareBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                   std::vector<std::shared_ptr<Sequence>>* sequences,
                                   std::shared_ptr<MapConstraints> constraints) {
  if (!constraints) throw std::runtime_error("Map constraints must be specified");
  std::shared_ptr<Device> const device = constraints->device();
  const IpVersionSpecificHardwareBackend backend(*device);
  return map_layers(backend, constraints, layers, sequences);
}

MappingStatus map_layers(IpVersionSpecificHardwareBackend const& backend,
                         std::shared_ptr<MapConstraints> const& constraints, LayerList* layers,
                         std::vector<std::shared_ptr<Sequence>>* sequences) {
  // Nothing to map is no sequence, whatever a checker says of an empty run.
  if (layers->empty()) return MappingSuccess();
  // Depths are shared by every sequence of the map.
  const GraphFactsScope facts(*layers);
  try {
    return map_whole_or_piecewise(backend, constraints, layers, sequences);
  } catch (std::exception const& thrown) {
    // The pass builder throws on shapes it cannot build, which a layer further on may
    // have led to; a layer its own rules refuse is the cause to report: the first such
    // layer of those not mapped, in order. Exceptions from outside the library (a
    // caller's constraints hook) go through.
    if (dynamic_cast<std::runtime_error const*>(&thrown) == nullptr &&
        dynamic_cast<std::logic_error const*>(&thrown) == nullptr) {
      throw;
    }
    const MappingStatus refused = first_refused_layer(*backend.checker, *layers, constraints->device()->version());
    if (refused.ok()) throw;
    return refused;
  }
}

MappingStatus map_next_sequence(HardwareConstraints const& hardware_constraints,
                                std::shared_ptr<MapConstraints> const& constraints,
                                IpVersionSpecificHardwareBackend const& backend, LayerList* layers,
                                std::vector<std::shared_ptr<Sequence>>* sequences, bool whole) {
  LayerList& list = *layers;
  // The list stays as it is until the sequence is built.
  const GraphFactsScope facts(list);
  CompatibilityChecker const& checker = *backend.checker;
  std::shared_ptr<Device> const device = constraints->device();
  const HwVersion version = device->version();

  MappingStatus status = MappingSuccess();
  HardwareSequenceBuilder builder(device, hardware_constraints, *backend.io_recorder, *backend.layer_recorder);
  MeshMapper mapper(checker, *constraints);
  // The mapper's lists are built for the first layer placed on the mesh: a run whose
  // first layer its rules refuse (as when the layers go to the host) never reads them.
  bool mapper_reset = false;
  PassDemand demand(mapper, *constraints, list);
  std::shared_ptr<Layer> previous;
  bool new_pass = false;
  bool np_layer_seen = false;
  size_t pass_start = 0;
  size_t accepted_end = 0;
  ComponentLists accepted;
  ComponentLists deferred;
  std::vector<hw::Ident> used_fnp2;

  // Piecewise, the refusal of the first layer's own run when it names that layer: the
  // answer when every layer after it was placed and still no run held, the run rules
  // alone having stopped it. A layer's own rules, the mapper or a new pass stopping the
  // scan first keep their answer.
  MappingStatus unplaced = MappingSuccess();
  size_t scanned = 0;

  auto no_sequence = [&]() -> MappingStatus {
    if (!unplaced.ok() && scanned == list.size()) return unplaced;
    if (!status.ok()) return status;
    return {1, list.front()->get_name() + " -> " + list.back()->get_name() + ": could not find a compatible sequence"};
  };

  // A pass refused while its layers are linked fails the mapping like a refused rule.
  auto add_pass = [&](size_t end) -> MappingStatus {
    try {
      builder.add_layers(LayerList(list.begin() + std::ptrdiff_t(pass_start), list.begin() + std::ptrdiff_t(end)),
                         list, accepted);
    } catch (MappingRefusal const& refusal) {
      return refusal.status;
    }
    return MappingSuccess();
  };

  auto build = [&]() -> MappingStatus {
    status = add_pass(accepted_end);
    if (!status.ok()) return status;
    // A merge layer that ends the sequence is held back for a next pass that never
    // came: it stays in the list for the next sequence instead of being dropped.
    const size_t consumed = builder.pending ? accepted_end - 1 : accepted_end;
    auto [built, sequence] = builder.build_sequence();
    status = built;
    if (!status.ok()) return status;
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(consumed));
    fill_memory_info(*backend.memory_sizer, *sequence);
    sequences->push_back(std::move(sequence));
    return status;
  };

  for (size_t i = 0; i < list.size(); scanned = ++i) {
    std::shared_ptr<Layer> const& layer = list[i];

    status = naming_layer(*layer, [&] { return checker.check_layer_compatibility(*layer, previous, version); });
    if (!status.ok()) break;

    std::vector<hw::Component> components;
    if (layer->is_target_component(ComponentKind::HRC)) {
      if (!device->mesh().has_hrc) return no_hrc_error(*layer);
      hw::Component hrc;
      hrc.type = hw::Type::HRC;
      hrc.ident = hw::Ident{0, 0, 0, 0};
      components.push_back(hrc);
    } else if (placed_on_the_mesh(*layer)) {
      // An FNP2 serves at most one layer per sequence, across all passes.
      std::vector<hw::Ident> reserved;
      if (layer->is_target_component(ComponentKind::FNP)) reserved = used_fnp2;
      // Unless the NPs may loop on themselves, a layer never reuses the NPs of the NP
      // layer before it: that matters when it opens a new pass.
      if (whole && np_layer_seen && !constraints->hwpr_loopitself()) {
        const auto before = nps_of_last_np_layer(accepted);
        reserved.insert(reserved.end(), before.begin(), before.end());
      }
      const bool dual_buffer_only = whole ? constraints->hwpr_loopitself() : false;
      if (!mapper_reset) {
        mapper.reset();
        mapper_reset = true;
      }
      std::tie(components, status) = naming_layer(
          *layer, [&] { return mapper.map_layer(layer, reserved, dual_buffer_only, &new_pass, list); });
      if (status.ok()) status = naming_layer(*layer, [&] { return checker.check_layer_mappings(*layer, components); });
      if (!status.ok()) {
        status = naming_placed_layer(*layer, status);
        break;
      }

      for (hw::Component const& component : components) {
        if (component.type == hw::Type::FNP2) used_fnp2.push_back(component.ident);
      }
      // A new-pass request on the first NP layer of the call means nothing.
      if (np_layer_seen && new_pass) {
        if (!whole) return accepted.empty() ? no_sequence() : build();
        status = add_pass(i);
        if (!status.ok()) break;
        // Layer i opens one more pass: when the passes so far and those the layers left
        // need at least cannot fit the descriptor table, the attempt is bound to fail,
        // and the layers left need not be mapped for it.
        if (builder.over_descriptor_budget_with_more_passes(demand.fewest_passes_from(i))) {
          status = {1, kDescriptorBudgetExceeded};
          break;
        }
        accepted.clear();
        pass_start = i;
      }
      np_layer_seen = true;
    }

    previous = layer;
    if (whole) {
      accepted.push_back(std::move(components));
      accepted_end = i + 1;
      continue;
    }
    // Piecewise: the sequence covers the layers up to the last one after which the
    // sequence rules held; a later layer may make the run valid again.
    status = check_run(checker, list.cbegin(), list.cbegin() + std::ptrdiff_t(i + 1), version);
    if (!status.ok()) {
      if (i == 0 && names_layer(status, *layer)) unplaced = status;
      deferred.push_back(std::move(components));
      continue;
    }
    for (auto& list_of_deferred : deferred) accepted.push_back(std::move(list_of_deferred));
    deferred.clear();
    accepted.push_back(std::move(components));
    accepted_end = i + 1;
  }

  // A run that holds a merge layer alone makes no pass (the builder holds the merge back
  // for a pass that would follow it): that is no sequence either.
  const bool lone_merge = builder.passes.empty() && accepted_end == pass_start + 1 &&
                          list[pass_start]->is_target_component(ComponentKind::SKIP_DMA);
  if (accepted.empty() || lone_merge) return no_sequence();
  if (whole && !status.ok()) return status;
  // In piecewise mode a failure after accepted layers only ends the sequence: the failing
  // layer is tried again first by the next call.
  return build();
}

namespace rt {
std::unique_ptr<Backend> make_hardware_backend() { return std::make_unique<HardwareBackend>(); }
}  // namespace rt

}  // namespace velmo
