/*
 * Assigns mesh components to one layer at a time and tracks which of them the current pass has
 * taken. reset builds one list per hardware type in priority order, turning each skip-DMA engine
 * into one store entry and one load entry per channel. map_layer reapplies the caller's
 * reservations and works out the components the layer needs. It checks that the whole mesh can
 * hold them, frees every allocation to start a new pass when the current pass cannot, and lets the
 * constraints' select_nps choose among the free identifiers.
 */
#include <velmo/mesh_mapper.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <velmo/graph_queries.h>
#include <velmo/layer.h>
#include <velmo/np_split.h>
#include <velmo/split_planner.h>

namespace velmo {

namespace {

// Means "no type". allocate_np reads it as every list, and a required entry of this type never
// matches a component, so map_layer refuses the layer.
constexpr hw::Type kNoType = hw::Type(0);

bool is_skip_dma_type(hw::Type type) {
  return type == hw::Type::SKIP_DMA_STORE || type == hw::Type::SKIP_DMA_LOAD;
}

// names_mapped_layer compares against this exact text to recognise the refusal.
MappingStatus cannot_map(std::string const& name) { return {1, "MeshMapper cannot map layer " + name + "."}; }

// The merge layer for which `layer` would take a skip-DMA component: the merge whose
// skip input it is, else the merge it reads first (its output comes through a load, or
// goes on through a dual-output store as well). Null for a layer that needs one for
// itself (a TNP-B layer) or serves no merge.
std::shared_ptr<Layer> merge_served(std::shared_ptr<Layer> const& layer) {
  if (layer->is_target_component(ComponentKind::TNP_B)) return nullptr;
  LayerDepths depths;
  for (auto const& reader : layer->outbound_layers()) {
    if (reader->is_target_component(ComponentKind::SKIP_DMA) && reader->inbound_layers().size() == 2 &&
        merge_skip_input(*reader, &depths) == layer) {
      return reader;
    }
  }
  const auto inbound = layer->inbound_layers();
  if (!inbound.empty() && inbound.front()->is_target_component(ComponentKind::SKIP_DMA)) return inbound.front();
  return nullptr;
}

std::string describe_ident(hw::Ident const& ident) {
  std::string text = ident.to_string();
  if (ident.channel != 0) text += " channel " + std::to_string(ident.channel);
  return text;
}

// What reset sorts by: the NP's flags, then its identifier.
std::pair<uint8_t, hw::Ident> priority_key(MeshMapper::PriorityFlags const& flags, hw::Ident const& ident) {
  // An NP with no recorded flags keys as 0, so it sorts before every NP that has a flag.
  auto found = flags.find(ident);
  return {found == flags.end() ? uint8_t(0) : found->second, ident};
}

}  // namespace

MeshMapper::MeshMapper(CompatibilityChecker const& checker, MapConstraints const& constraints)
    : checker(checker), constraints(constraints) {}

bool MeshMapper::np_priority_less(PriorityFlags const& flags, hw::Ident const& a, hw::Ident const& b) {
  return priority_key(flags, a) < priority_key(flags, b);
}

void MeshMapper::reset() {
  Mesh const& mesh = constraints.device()->mesh();
  // Rebuilds from scratch, dropping the reservations and allocations of the previous build.
  nps.clear();

  // Each NP's flags, and the nodes (column, row) that hold an FNP3-capable NP.
  PriorityFlags flags;
  std::vector<std::pair<uint8_t, uint8_t>> fnp3_nodes;
  for (np::Info const& info : mesh.nps) {
    if (info.types.count(hw::Type::FNP3) != 0) {
      fnp3_nodes.emplace_back(info.ident.col, info.ident.row);
      flags[info.ident] |= kIsFnp3;
    }
    if (info.types.count(hw::Type::FNP2) != 0) flags[info.ident] |= kIsFnp2;
  }
  // Sorted so that each NP's node can be found with binary_search below.
  std::sort(fnp3_nodes.begin(), fnp3_nodes.end());
  // Needs a second pass: a node's flag can only be set once every FNP3 is known, and it then marks
  // every NP in that node, whether FNP3-capable or not.
  for (np::Info const& info : mesh.nps) {
    if (std::binary_search(fnp3_nodes.begin(), fnp3_nodes.end(), std::make_pair(info.ident.col, info.ident.row))) {
      flags[info.ident] |= kNodeHasFnp3;
    }
  }

  // The lists are sorted on keys worked out once an NP (looking the flags up at every
  // comparison made this sort most of a small model's map). A skip-DMA list keeps the
  // mesh's order.
  std::map<hw::Type, std::vector<std::pair<uint8_t, hw::Ident>>> keys;
  for (np::Info const& info : mesh.nps) {
    const auto key = priority_key(flags, info.ident);
    // An NP with several types, such as CNP1 and CNP2, gets an entry in each of their lists.
    for (hw::Type type : info.types) keys[type].push_back(key);
  }
  for (auto& [type, list] : keys) {
    // Ascending keys put NPs with no flag first, so the mapper draws on NPs that are neither
    // FNP-capable nor in an FNP3 node before any others.
    if (!is_skip_dma_type(type)) std::sort(list.begin(), list.end());
    std::vector<ComponentStatus>& statuses = nps[type];
    statuses.reserve(list.size());
    for (auto const& key : list) statuses.push_back({key.second, false, false});
  }

  // A discovered mesh stores its channel count in every skip-DMA entry.
  const uint8_t channels = mesh.skip_dmas.empty() ? 0 : mesh.skip_dmas.front().ident.channel;
  // With no engines, or a channel count of zero, no skip-DMA entries are added, and
  // has_no_component then reports both types as absent.
  if (channels != 0) {
    std::vector<ComponentStatus>& stores = nps[hw::Type::SKIP_DMA_STORE];
    std::vector<ComponentStatus>& loads = nps[hw::Type::SKIP_DMA_LOAD];
    stores.reserve(stores.size() + mesh.skip_dmas.size() * channels);
    loads.reserve(loads.size() + mesh.skip_dmas.size() * channels);
    for (np::Info const& engine : mesh.skip_dmas) {
      for (uint8_t c = 0; c < channels; ++c) {
        // Each channel becomes its own identifier in both lists, so a store and a load can share
        // one identifier. For example, 2 engines with 4 channels give 8 stores and 8 loads.
        const hw::Ident ident{engine.ident.col, engine.ident.row, engine.ident.id, c};
        stores.push_back({ident, false, false});
        loads.push_back({ident, false, false});
      }
    }
  }
}

void MeshMapper::reserve_nps(std::vector<hw::Ident> const& reserved) {
  for (auto& [type, statuses] : nps) {
    for (ComponentStatus& status : statuses) {
      // Assigned rather than OR-ed, so each call replaces the previous reservation set. A reserved
      // identifier that is not in any list has no effect.
      status.reserved = std::find(reserved.begin(), reserved.end(), status.ident) != reserved.end();
    }
  }
}

void MeshMapper::allocate_np(hw::Ident ident, hw::Type type) {
  for (auto& [list_type, statuses] : nps) {
    // With kNoType the identifier is taken in every list it appears in, so an NP listed under both
    // CNP1 and CNP2 cannot be handed out twice. A skip-DMA channel is taken only in its own list,
    // which leaves the matching store or load free.
    if (type != kNoType && list_type != type) continue;
    for (ComponentStatus& status : statuses) {
      if (status.ident == ident) status.allocated = true;
    }
  }
}

void MeshMapper::deallocate_nps() {
  for (auto& [type, statuses] : nps) {
    for (ComponentStatus& status : statuses) status.allocated = false;
  }
}

uint32_t MeshMapper::max_nps(hw::Type type) const {
  auto found = nps.find(type);
  if (found == nps.end()) return 0;
  // Counts allocated entries too. This is what a fresh pass could offer, and it separates a
  // shortage that a new pass cures from one that it cannot.
  return uint32_t(std::count_if(found->second.begin(), found->second.end(),
                                [](ComponentStatus const& status) { return !status.reserved; }));
}

std::vector<hw::Ident> MeshMapper::available_nps(hw::Type type) const {
  std::vector<hw::Ident> available;
  auto found = nps.find(type);
  if (found == nps.end()) return available;
  available.reserve(found->second.size());
  for (ComponentStatus const& status : found->second) {
    // Keeps the list's priority order, which becomes the order of select_nps's offer.
    if (!status.reserved && !status.allocated) available.push_back(status.ident);
  }
  return available;
}

bool MeshMapper::has_no_component(hw::Type type) const {
  auto found = nps.find(type);
  // True only when the mesh has no component of this type at all, reserved or not.
  return found == nps.end() || found->second.empty();
}

uint32_t MeshMapper::available_count(hw::Type type) const {
  auto found = nps.find(type);
  if (found == nps.end()) return 0;
  auto const free = [](ComponentStatus const& status) { return !status.reserved && !status.allocated; };
  return static_cast<uint32_t>(std::count_if(found->second.begin(), found->second.end(), free));
}

hw::Type MeshMapper::get_compatible_fnp_type(Layer const& layer) const {
  // Prefers a type that is free in the current pass, FNP3 before FNP2. Only then does it fall back
  // to one that exists unreserved, which map_layer later answers with a new pass. FNP3 is chosen
  // only when the checker accepts the layer for it.
  const bool fnp3_compatible = checker.is_fnp3_compatible(layer);
  if (fnp3_compatible && available_count(hw::Type::FNP3) != 0) return hw::Type::FNP3;
  if (available_count(hw::Type::FNP2) != 0) return hw::Type::FNP2;
  if (fnp3_compatible && max_nps(hw::Type::FNP3) != 0) return hw::Type::FNP3;
  if (max_nps(hw::Type::FNP2) != 0) return hw::Type::FNP2;
  return kNoType;
}

std::tuple<std::vector<hw::Component>, MappingStatus> MeshMapper::map_layer(
    std::shared_ptr<Layer> const& layer, std::vector<hw::Ident> const& reserved, bool dual_buffer_only,
    bool* new_pass, std::vector<std::shared_ptr<Layer>> const& layers) {
  std::vector<hw::Component> components;
  MappingStatus status = MappingSuccess();
  // Stays {kNoType}, with no components, for a layer that is neither dense nor a split type, so
  // the check below refuses it.
  std::vector<hw::Type> required{kNoType};
  *new_pass = false;

  const std::string name = layer->get_name();
  constraints.next_layer_handler(name);
  // Reapplied on every call, so each layer can fence off a different set.
  reserve_nps(reserved);

  const bool on_tnp_b = layer->is_target_component(ComponentKind::TNP_B);
  const LayerType layer_type = layer->params()->layer_type();
  if (layer_type == LayerType::FullyConnected || layer_type == LayerType::Dense1D) {
    const hw::Type type = get_compatible_fnp_type(*layer);
    required = {type};
    // A dense layer maps to a single FNP that covers the whole first input, with its filter count
    // taken from the units parameter.
    if (type != kNoType) {
      const Shape input = layer->input_dimensions().at(0);
      hw::NpDetails details;
      details.start_neuron = 0;
      details.filters = uint32_t(layer->params()->get("units"));
      details.spatial_partition = NpSpace{0, 0, input};
      details.overlapped_partition = NpSpace{0, 0, input};
      details.single_buffer = true;
      hw::Component component;
      component.type = type;
      component.np_details = details;
      components.push_back(component);
    }
  } else if (is_split_layer_type(layer_type)) {
    required = get_required_hw_types(layer, layers);
    // A layer of these types that targets neither a CNP nor a TNP-B has no NP type to
    // split for.
    if (required.empty() || is_skip_dma_type(required.front())) return {components, cannot_map(name)};
    const hw::Type np_type = required.front();
    const uint32_t max_height = constraints.cnp_max_height();
    const uint32_t max_width = constraints.cnp_max_width();
    const uint32_t max_filters = constraints.cnp_max_filters();
    // A transposed convolution doubles its input: its NPs take half the limits.
    const uint32_t half_height = std::min(max_height, constraints.cnp_max_height_default() / kTransposedUpsampling);
    const uint32_t half_width = std::min(max_width, constraints.cnp_max_width_default() / kTransposedUpsampling);
    switch (layer_type) {
      case LayerType::DepthwiseConv2D:
      case LayerType::DepthwiseBufferTempConv:
        std::tie(components, status) = split_depthwise_conv_layer(*layer, checker, max_height, max_width,
                                                                  max_filters, np_type, dual_buffer_only);
        break;
      case LayerType::Conv2DTranspose:
        std::tie(components, status) = split_transposed_conv2d_layer(*layer, checker, half_height, half_width,
                                                                     max_filters, dual_buffer_only);
        break;
      case LayerType::DepthwiseConv2DTranspose:
        std::tie(components, status) = split_transposed_dwconv2d_layer(*layer, checker, half_height, half_width,
                                                                       max_filters, dual_buffer_only);
        break;
      default:
        std::tie(components, status) =
            split_conv_layer(*layer, checker, max_height, max_width, max_filters, np_type, dual_buffer_only);
        break;
    }
    // A failed split returns its own (empty) list.
    if (status.ok()) request_skipdma(&components, required, layer, layers);
  }
  if (!status.ok()) return {components, status};

  std::map<hw::Type, uint32_t> needed;
  // Each required type starts at 0. Components of types that are not required are not counted.
  for (hw::Type type : required) needed[type] = 0;
  for (hw::Component const& component : components) {
    auto found = needed.find(component.type);
    if (found != needed.end()) ++found->second;
  }

  auto is_required = [&required](hw::Type type) {
    return std::find(required.begin(), required.end(), type) != required.end();
  };
  if (is_required(hw::Type::SKIP_DMA_STORE) && needed[hw::Type::SKIP_DMA_STORE] > 1) {
    throw std::runtime_error(
        "A layer which outputs directly to one skip dma and another skipdma via dual outputs is not yet "
        "implemented.");
  }

  for (hw::Type type : required) {
    // A required type that no component uses refuses the layer outright; this is where every
    // kNoType case ends.
    if (needed[type] == 0) return {components, cannot_map(name)};
    // A mesh without skip-DMA engines can never hold the merge: the refusal is the
    // merge's, not a shortage of the layer at hand.
    if (is_skip_dma_type(type) && has_no_component(type)) {
      if (auto merge = merge_served(layer)) return {components, NoSkipDmaEngineError(*merge)};
    }
    const uint32_t unreserved = max_nps(type);
    // Compared with the unreserved count over the whole mesh, so a new pass would not help. For
    // example, 5 CNP1 needed with 4 unreserved refuses the layer.
    if (unreserved < needed[type]) return {components, NotEnoughNpsError(name, needed[type], unreserved)};
  }

  for (hw::Type type : required) {
    // The first type short in this pass frees every allocation and starts a new pass, which the
    // check above ensures can hold the layer. A TNP-B layer would then open the pass, so it is
    // refused instead.
    if (available_count(type) < needed[type]) {
      deallocate_nps();
      *new_pass = true;
      if (on_tnp_b) return {components, {1, "TNP-B cannot be the first layer of a pass."}};
      break;
    }
  }

  // A layer fed by a single TNP-B layer needs that layer's store, its own load and the
  // TNP-B in the same pass.
  const auto inbound = layer->inbound_layers();
  if (inbound.size() == 1 && inbound.front()->is_target_component(ComponentKind::TNP_B) &&
      (available_count(hw::Type::SKIP_DMA_STORE) == 0 || available_count(hw::Type::SKIP_DMA_LOAD) == 0 ||
       available_count(hw::Type::TNP_B) == 0)) {
    deallocate_nps();
    *new_pass = true;
  }

  Mesh const& mesh = constraints.device()->mesh();
  // Skip-DMA identifiers are checked against the store list alone, which reset fills with the same
  // channel identifiers as the load list.
  auto names_mesh_component = [&](hw::Ident const& ident, hw::Type type) {
    if (is_skip_dma_type(type)) {
      auto channels = nps.find(hw::Type::SKIP_DMA_STORE);
      return channels != nps.end() &&
             std::any_of(channels->second.begin(), channels->second.end(),
                         [&ident](ComponentStatus const& channel) { return channel.ident == ident; });
    }
    return std::any_of(mesh.nps.begin(), mesh.nps.end(), [&ident](np::Info const& np) { return np.ident == ident; });
  };

  for (hw::Type type : required) {
    // Offered the free identifiers in priority order. If the hook returns a different count, the
    // loop ends with a not-enough error.
    const std::vector<hw::Ident> chosen = constraints.select_nps(available_nps(type), needed[type], type);
    if (chosen.size() != needed[type]) {
      status = NotEnoughNpsError(name, needed[type], chosen.size());
      break;
    }
    // The hook may pick components that were not offered, but never one the mesh does
    // not have: its identifier would index per-NP tables further on.
    auto unknown = std::find_if(chosen.begin(), chosen.end(),
                                [&](hw::Ident const& ident) { return !names_mesh_component(ident, type); });
    if (unknown != chosen.end()) {
      status = {1, name + " : select_nps returned " + describe_ident(*unknown) + ", which is not " +
                       (is_skip_dma_type(type) ? "a skip-DMA channel" : "an NP") + " of the device's mesh."};
      break;
    }
    // The chosen identifiers go to this type's components in list order, one each. They are
    // allocated at once, so the next type's offer leaves out any NP already taken under another
    // type.
    size_t next = 0;
    for (hw::Component& component : components) {
      if (component.type != type) continue;
      component.ident = chosen[next++];
      allocate_np(component.ident, is_skip_dma_type(type) ? type : kNoType);
    }
  }

  // Applies only to a TNP-B split of more than three components. When the first component's
  // channel count differs from the input's, the split is by filter, and each TNP-B part must carry
  // a multiple of 4 filters: 10 fails, 8 passes.
  if (on_tnp_b && components.size() > 3) {
    hw::Component const& first = components.front();
    const uint32_t in_channels = layer->input_dimensions().at(0)[2];
    const bool split_by_filter =
        first.np_details && first.np_details->spatial_partition.shape[2] != in_channels;
    const bool unaligned = std::any_of(components.begin(), components.end(), [](hw::Component const& c) {
      return c.type == hw::Type::TNP_B && c.np_details && c.np_details->filters % 4 != 0;
    });
    if (split_by_filter && unaligned) {
      status = {1, "The number of channels must be a multiple of 4 to be split by filter."};
    }
  }
  return {components, status};
}

bool is_split_layer_type(LayerType type) {
  switch (type) {
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
    case LayerType::Conv2D:
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseBufferTempConv:
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose: return true;
    default: return false;
  }
}

std::vector<hw::Type> get_required_hw_types(std::shared_ptr<Layer> const& layer,
                                            std::vector<std::shared_ptr<Layer>> const& layers) {
  std::vector<hw::Type> types;
  // At most one NP type comes first, CNP1 for any CNP target, followed by the store and then the
  // load. map_layer refuses a list that is empty or starts with a skip-DMA type.
  if (layer->is_target_component(ComponentKind::CNP)) {
    types.push_back(hw::Type::CNP1);
  } else if (layer->is_target_component(ComponentKind::TNP_B)) {
    types.push_back(hw::Type::TNP_B);
  }
  if (layer_need_store_dma(layer, layers) || is_dual_output_layer(layer)) types.push_back(hw::Type::SKIP_DMA_STORE);
  if (layer_need_load_dma(*layer)) types.push_back(hw::Type::SKIP_DMA_LOAD);
  return types;
}

MappingStatus NotEnoughNpsError(std::string const& layer_name, uint64_t needed, uint64_t available) {
  return {1, layer_name + " : not enough NPs available. " + std::to_string(needed) + " are needed but only " +
                 std::to_string(available) + " are available."};
}

// Names the merge, not the layer being mapped, using the layer-prefix form.
MappingStatus NoSkipDmaEngineError(Layer const& merge) { return LayerMappingError(merge, kNoSkipDmaEngine); }

// Recognises refusals of layer_name itself. The NotEnoughNpsError and select_nps forms match by
// their prefix and cannot_map by its exact text; the TNP-B messages and a merge's error do not
// match.
bool names_mapped_layer(MappingStatus const& status, std::string const& layer_name) {
  return status.message.rfind(layer_name + " : ", 0) == 0 || status.message == cannot_map(layer_name).message;
}

}  // namespace velmo
