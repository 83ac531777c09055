/*
 * Builds the hardware mapping of each layer in a pass in two stages. map_standalone first gives
 * every layer its own mapping: an NP layer number, its components split into main, skip-DMA store
 * and skip-DMA load lists, the DMA endpoint (or the HRC) as source and the DMA endpoint as
 * destination. The linking stage then visits each mapped non-merge layer and rewrites these
 * mappings into a chain. It sets concatenation offsets, merge information, skip-DMA store and load
 * records and alternate branches. Source and destination links replace the endpoint placeholders
 * between layers of the pass. One LayerDepths cache is shared by every linking step.
 * link_to_previous_pass later joins two passes.
 */
#include <velmo/layer_mapping_builder.h>

#include <algorithm>
#include <stdexcept>

#include <velmo/layer_params.h>
#include <velmo/layers.h>
#include <velmo/mapping_status.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

namespace velmo {

namespace {

// Raised as a MappingRefusal, whereas kReaderOutsideThePass is raised as a plain runtime_error.
constexpr const char* kUnreadMerge = "A merge layer that no layer reads cannot be linked.";
constexpr const char* kReaderOutsideThePass =
    "Hw partial reconfiguration with layers on the second branch is not yet implemented.";

// Merge layers are recognized by targeting a skip-DMA component, TNP-B layers by targeting TNP_B.
bool is_merge(Layer const& layer) { return layer.is_target_component(ComponentKind::SKIP_DMA); }
bool is_tnpb(Layer const& layer) { return layer.is_target_component(ComponentKind::TNP_B); }

// Returns the layer's mapping for editing. A layer with no mapping, or with a mapping of another
// type, throws with the layer's name.
LayerMapping& mapping_of(Layer const& layer) {
  auto mapping = layer_mapping(layer);
  if (!mapping) throw std::runtime_error("Layer " + layer.get_name() + " has no hardware mapping.");
  return *mapping;
}

// Compares pointers, so a layer counts as in the list only if the same shared object is listed.
bool contains(LayerList const& layers, LayerPtr const& layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

// Builds a fresh one-component list, so each mapping gets its own endpoint list object and
// removing one never touches another mapping.
SharedComponentList endpoint_list(hw::Type type, hw::Ident ident) {
  hw::Component component;
  component.type = type;
  component.ident = ident;
  return std::make_shared<ComponentList>(ComponentList{component});
}

// Reads byte `byte` of a packed ID word, low byte first. If skipdma_channel_ids packed 10, 11, 12
// and 13, byte 2 gives 12.
uint8_t link_number(uint32_t ids, unsigned byte) { return static_cast<uint8_t>(ids >> (8 * byte)); }

// How many layers from the second of all_layers up to and including x (the whole list
// when x is absent) need a skip-DMA store or a dual output.
uint8_t stores_before(LayerPtr const& x, LayerList const& all_layers) {
  return static_cast<uint8_t>(count_store_dma_layers(x, all_layers));
}

// Ordinary stores get odd channels, two apart, in model order.
uint8_t store_channel(LayerPtr const& x, LayerList const& all_layers) {
  // The model's first layer takes channel 1 without counting. A layer whose count is 2 gets 1 + 2
  // * 2 = 5.
  if (!all_layers.empty() && all_layers.front() == x) return 1;
  return static_cast<uint8_t>(1 + 2 * stores_before(x, all_layers));
}

uint8_t dual_output_channel(LayerPtr const& x, LayerList const& all_layers) {
  // Dual outputs take the even channel just above the store channel: a count of 2 gives 6, and the
  // model's first layer gets 2.
  if (!all_layers.empty() && all_layers.front() == x) return 2;
  return static_cast<uint8_t>(2 + 2 * stores_before(x, all_layers));
}

// A channel the skip-DMA registers cannot address is refused before any record uses it,
// as a mapping failure: the model is then mapped another way.
void refuse_unaddressable_channels(Layer const& layer, ComponentList const& channels) {
  for (const auto& channel : channels) {
    // Checks every listed channel; the callers pass both store and load lists.
    if (channel.ident.channel >= kSkipDmaRegisterChannels)
      throw MappingRefusal(LayerMappingError(layer, unaddressable_skipdma_channel(channel.ident.channel)));
  }
}

// Largest (depth(o) - depth(from)) over the outbound layers of `of`, each as 8 bits.
uint8_t widest_outbound_gap(Layer const& of, LayerPtr const& from, LayerDepths* depths) {
  // Each get_layer_depth call also fills the shared depth cache.
  const unsigned base = get_layer_depth(from, depths);
  uint8_t widest = 0;
  for (const auto& out : of.outbound_layers())
    widest = std::max(widest, static_cast<uint8_t>(get_layer_depth(out, depths) - base));
  return widest;
}

void set_store_info(LayerPtr const& layer, LayerMapping& m, LayerList const& pass_layers,
                    LayerList const& all_layers, LayerDepths* depths) {
  // Channels are checked before the store record is created, so a refused layer is left with no
  // partial store record.
  refuse_unaddressable_channels(*layer, m.skipdma_stores);
  const uint8_t gap = widest_outbound_gap(*layer, layer, depths);
  m.skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
  auto& store = *m.skipdma_store_info;
  // A TNP-B layer stores into its own FIFO. The depth is the fifo_size parameter plus one, and the
  // channel is the layer's index in all_layers; map_skipdma_load reads this channel back for the
  // layer's load.
  if (is_tnpb(*layer)) {
    store.fifo_depth = static_cast<uint8_t>(layer->params()->get("fifo_size") + 1);
    store.single_target = 1;
    store.channel = static_cast<uint8_t>(get_fifo_index(layer, all_layers));
    return;
  }
  // An ordinary store's FIFO depth is one less than the widest gap: readers 3 levels deeper give a
  // depth of 2.
  store.fifo_depth = static_cast<uint8_t>(gap - 1);
  store.channel = store_channel(layer, all_layers);
  const auto outbound = layer->outbound_layers();
  // When the only reader is a merge layer, the store has that merge as its single target. The next
  // NP layer becomes byte 2 of the layer's channel IDs, and peer-to-peer output is turned off.
  if (outbound.size() == 1 && is_merge(*outbound[0])) {
    m.next_np_layer = link_number(skipdma_channel_ids(layer, pass_layers, all_layers), 2);
    m.p2p_out = false;
    store.single_target = 1;
  }
}

bool joined_alternate(LayerPtr const& layer, LayerDepths* depths, AlternateReaders alternates) {
  // A layer branches into alternate readers only when the caller asked for joined readers and
  // is_alt_layer holds.
  return alternates == AlternateReaders::joined && is_alt_layer(layer, depths);
}

void link_to_source(LayerPtr const& layer, LayerMapping& m, LayerList const& pass_layers, LayerDepths* depths,
                    AlternateReaders alternates) {
  // Only the first inbound layer is linked here.
  const auto first_inbound = layer->inbound_layers().front();
  if (!contains(pass_layers, first_inbound)) return;  // enters through the DMA endpoint
  // A merge in between is passed over: the layer links to the merge's linked input, chosen by
  // depth, because merge layers are never linked as readers themselves.
  const LayerPtr src = is_merge(*first_inbound) ? merge_linked_input(*first_inbound, depths) : first_inbound;
  auto& source = mapping_of(*src);

  // The source's components become this layer's input. DMA-endpoint lists are dropped from both
  // sides, so the link replaces the placeholders that map_standalone set.
  m.sources.push_back(source.components);
  remove_dma_endpoint_lists(&m.sources);
  source.p2p_out = false;
  remove_dma_endpoint_lists(&source.destinations);
  // set_alt_layers gives a joined alternate source both branch readers as destinations and sets
  // its next NP layer, so this link adds neither.
  if (!joined_alternate(src, depths, alternates)) {
    source.destinations.push_back(m.components);
    source.next_np_layer = m.np_layer;
  }
  // A TNP-B reader also adds a copy of its own skip-DMA loads to its source's destinations.
  if (is_tnpb(*layer)) source.destinations.push_back(std::make_shared<ComponentList>(m.skipdma_loads));
}

}  // namespace

std::shared_ptr<LayerMapping> layer_mapping(Layer const& layer) {
  // The mapping is kept as a const Layer::Mapping. The const is cast away, and the cast yields
  // null when the mapping is of another type.
  return std::dynamic_pointer_cast<LayerMapping>(std::const_pointer_cast<Layer::Mapping>(layer.mapping()));
}

// Gathers every source list, then the skip-DMA loads. For a TNP-B layer that has skip-DMA
// components, its stores are listed as inputs instead of outputs.
ComponentList LayerMapping::input_components() const {
  ComponentList out;
  for (const auto& list : sources) out.insert(out.end(), list->begin(), list->end());
  out.insert(out.end(), skipdma_loads.begin(), skipdma_loads.end());
  if (tnpb_skipdma) out.insert(out.end(), skipdma_stores.begin(), skipdma_stores.end());
  return out;
}

// Mirrors input_components: destination lists, plus the stores unless the layer is a TNP-B
// skip-DMA layer.
ComponentList LayerMapping::output_components() const {
  ComponentList out;
  for (const auto& list : destinations) out.insert(out.end(), list->begin(), list->end());
  if (!tnpb_skipdma) out.insert(out.end(), skipdma_stores.begin(), skipdma_stores.end());
  return out;
}

// Avoids a copy when the single source list is the whole answer. Otherwise the combined list is
// written into *storage and a reference to it is returned, so storage must outlive that reference.
ComponentList const& LayerMapping::input_components(ComponentList* storage) const {
  const bool adds_stores = tnpb_skipdma && !skipdma_stores.empty();
  if (sources.size() == 1 && skipdma_loads.empty() && !adds_stores) return *sources.front();
  return *storage = input_components();
}

ComponentList const& LayerMapping::output_components(ComponentList* storage) const {
  const bool adds_stores = !tnpb_skipdma && !skipdma_stores.empty();
  // Same shortcut as the input side, for a single destination list with no stores added.
  if (destinations.size() == 1 && !adds_stores) return *destinations.front();
  return *storage = output_components();
}

void LayerMappingBuilder::map_standalone(std::shared_ptr<Layer> const& layer,
                                         std::vector<hw::Component> const& components, uint8_t np_layer,
                                         hw::Ident dma_endpoint) {
  auto m = std::make_shared<LayerMapping>();
  m->np_layer = np_layer;
  // next_np_layer starts at 255 and is replaced only by linking.
  m->next_np_layer = 255;
  // Layers that target the HRC read from the HRC with a default ident; all others read from the
  // pass's DMA endpoint.
  m->sources.push_back(layer->is_target_component(ComponentKind::HRC)
                           ? endpoint_list(hw::Type::HRC, hw::Ident{})
                           : endpoint_list(hw::Type::DMA_ENDPOINT, dma_endpoint));
  m->components = std::make_shared<ComponentList>();
  for (const auto& component : components) {
    if (component.type == hw::Type::SKIP_DMA_STORE)
      m->skipdma_stores.push_back(component);
    else if (component.type == hw::Type::SKIP_DMA_LOAD)
      m->skipdma_loads.push_back(component);
    else
      m->components->push_back(component);
  }
  // tnpb_skipdma is true only for a TNP-B layer that was given skip-DMA components.
  m->tnpb_skipdma = (m->skipdma_stores.empty() && m->skipdma_loads.empty()) ? false : is_tnpb(*layer);
  m->destinations.push_back(endpoint_list(hw::Type::DMA_ENDPOINT, dma_endpoint));
  m->p2p_in = false;
  m->p2p_out = true;
  // Replaces any earlier mapping. The reference dynamic_cast throws std::bad_cast for a layer that
  // is not a LayerImpl.
  dynamic_cast<LayerImpl&>(*layer).set_mapping(m);
}

void LayerMappingBuilder::map_standalone(std::vector<std::shared_ptr<Layer>> const& layers,
                                         std::vector<std::vector<hw::Component>> const& components,
                                         hw::Ident dma_endpoint) {
  // Numbering: HRC layers get 0, merges 255, and others the next counter value, except that a
  // TNP-B first skips one number for its FIFO load. For conv, TNP-B, conv the numbers are 1, 3, 4,
  // and the TNP-B's load uses 2.
  uint8_t counter = 0;
  // The loop runs over the component lists. Layers beyond them stay unmapped, and fewer layers
  // than lists makes at() throw out_of_range.
  for (size_t i = 0; i < components.size(); ++i) {
    const auto& layer = layers.at(i);
    uint8_t number;
    if (layer->is_target_component(ComponentKind::HRC)) {
      number = 0;
    } else if (is_merge(*layer)) {
      number = 255;
    } else if (is_tnpb(*layer)) {
      counter = static_cast<uint8_t>(counter + 2);  // the number below is its FIFO load's
      number = counter;
    } else {
      number = ++counter;
    }
    map_standalone(layer, components[i], number, dma_endpoint);
  }
}

void LayerMappingBuilder::build_layer_mapping(LayerList const& pass_layers, LayerList const& all_layers,
                                              std::vector<std::vector<hw::Component>> const& components,
                                              hw::Ident dma_endpoint, AlternateReaders alternates) {
  // Every layer gets its standalone mapping before any linking, because linking reads and edits
  // other layers' mappings: sources, alternate readers and store owners.
  map_standalone(pass_layers, components, dma_endpoint);
  // Linking asks for facts of the pass (its first layer, its store counts) layer by layer.
  const GraphFactsScope pass_facts(pass_layers);
  // Each build uses a fresh depth cache, shared by all of its linking steps.
  LayerDepths depths;
  link_layers_mapping(pass_layers, all_layers, &depths, alternates);
}

void LayerMappingBuilder::link_layers_mapping(LayerList const& pass_layers, LayerList const& all_layers,
                                              LayerDepths* depths, AlternateReaders alternates) {
  for (const auto& layer : pass_layers) {
    // Layers not placed on hardware (NONE) and merge layers are skipped; merges are reached
    // through the layers that read them.
    if (layer->is_target_component(ComponentKind::NONE) || is_merge(*layer)) continue;
    update_layer_mapping(layer, pass_layers, all_layers, depths, alternates);
  }
}

void LayerMappingBuilder::update_layer_mapping(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                                               LayerList const& all_layers, LayerDepths* depths,
                                               AlternateReaders alternates) {
  const auto inbound = layer->inbound_layers();
  // A layer with no inbound layer keeps its standalone mapping; the steps below rely on
  // inbound.front().
  if (inbound.empty()) return;
  auto& m = mapping_of(*layer);

  // Order matters: for a TNP-B layer, set_store_info must run before map_skipdma_load, which
  // throws without the store record. link_to_source runs last, after any alternate destinations
  // are set.
  shift_output_into_sram(layer, depths);
  // Only a CNP layer that reads a merge directly gets merge information here.
  if (layer->is_target_component(ComponentKind::CNP) && is_merge(*inbound.front()))
    set_merge_layer_map_info(layer, pass_layers, all_layers, depths);
  if (layer_need_store_dma(layer, all_layers)) set_store_info(layer, m, pass_layers, all_layers, depths);
  if (layer_need_load_dma(*layer)) map_skipdma_load(layer, pass_layers, all_layers, depths);
  if (joined_alternate(layer, depths, alternates)) set_alt_layers(layer, pass_layers);
  link_to_source(layer, m, pass_layers, depths, alternates);
}

void LayerMappingBuilder::set_alt_layers(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers) {
  auto outbound = layer->outbound_layers();
  // Readers are sorted by depth, so which branch counts as first follows depth, not graph order.
  sort_by_depth(&outbound);
  auto refuse_outside = [&](LayerPtr const& reader) {
    if (!contains(pass_layers, reader))
      throw std::runtime_error(LayerMappingError(*layer, kReaderOutsideThePass).message);
  };
  // Every direct reader is checked before any mapping is changed.
  for (const auto& out : outbound) refuse_outside(out);
  // A merge layer's branch goes on in the layer that reads it, which must be in the pass
  // too; one that no layer reads ends nowhere (the rules refuse it).
  auto consumer = [&](LayerPtr l) {
    if (!is_merge(*l)) return l;
    const auto readers = l->outbound_layers();
    if (readers.empty()) throw MappingRefusal(LayerMappingError(*l, kUnreadMerge));
    refuse_outside(readers.front());
    return readers.front();
  };
  // Only the first two readers are used; with fewer than two, at() throws out_of_range.
  const LayerPtr first = consumer(outbound.at(0));
  const LayerPtr second = consumer(outbound.at(1));
  auto& first_map = mapping_of(*first);
  auto& second_map = mapping_of(*second);

  first_map.alt_info = std::make_unique<AltLayerMapInfo>();
  second_map.alt_info = std::make_unique<AltLayerMapInfo>();
  // Both branches record the combined component count of the two, and the second also records the
  // first branch's NP layer number.
  const auto count = static_cast<uint32_t>(first_map.components->size() + second_map.components->size());
  first_map.alt_info->nps_count = count;
  second_map.alt_info->nps_count = count;
  second_map.alt_info->first_np_layer = first_map.np_layer;
  second_map.alt_info->is_second = true;

  auto& m = mapping_of(*layer);
  // The branching layer's next NP layer is the first branch's, and both branch component lists are
  // appended as its destinations.
  m.next_np_layer = first_map.np_layer;
  m.destinations.push_back(first_map.components);
  m.destinations.push_back(second_map.components);
}

void LayerMappingBuilder::link_to_previous_pass(std::shared_ptr<Layer> first, std::shared_ptr<Layer> last) {
  auto& cur = mapping_of(*first);
  auto& prev = mapping_of(*last);
  // The previous pass's last layer drops all its destinations, its DMA endpoint included, and
  // sends to the first layer's components instead.
  prev.destinations.clear();
  prev.destinations.push_back(cur.components);
  prev.p2p_out = false;
  // If the previous layer has np_layer 4, its next NP layer and the current layer's input NP layer
  // both become 5.
  prev.next_np_layer = static_cast<uint8_t>(prev.np_layer + 1);
  cur.input_np_layer = prev.next_np_layer;
  cur.sources.push_back(prev.components);
}

void shift_output_into_sram(std::shared_ptr<Layer> const& layer, LayerDepths* depths) {
  // Gives the second input of a Concatenate, when it is linked directly, a channel offset equal to
  // the first input's channel count; 16 channels give an offset of 16. Only the layer's first
  // reader is examined.
  if (is_merge(*layer)) return;
  const auto outbound = layer->outbound_layers();
  if (outbound.empty()) return;
  const auto& concat = outbound.front();
  if (concat->params()->layer_type() != LayerType::Concatenate) return;
  const auto in = concat->inbound_layers();
  if (in.size() < 2 || in[1] != layer) return;
  // Only a second input deeper than the first gets this offset. Otherwise map_skipdma_load sets it
  // on the load, when the second input is the skipped one.
  if (get_layer_depth(in[0], depths) < get_layer_depth(in[1], depths))
    mapping_of(*layer).output_channel_offset = std::make_unique<uint32_t>(in[0]->output_dimensions()[2]);
}

size_t get_fifo_index(std::shared_ptr<Layer> const& layer, LayerList const& layers) {
  // Returns the position in the given list and throws when the layer is absent.
  const auto found = std::find(layers.begin(), layers.end(), layer);
  if (found == layers.end()) throw std::runtime_error("Layer not found in the sequence.");
  return static_cast<size_t>(found - layers.begin());
}

uint32_t skipdma_channel_ids(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                             LayerList const& all_layers) {
  // The base is the number of all layers plus one. It grows by 4 for each pass layer from the
  // second one up to the layer itself that needs a skip-DMA load or store. For 10 layers, with the
  // second and third pass layers both counted, the third gets 11 + 8 = 19. The first pass layer
  // always keeps the base.
  auto a = static_cast<uint8_t>(all_layers.size() + 1);
  if (pass_layers.empty() || pass_layers.front() != layer) {
    for (size_t i = 1; i < pass_layers.size(); ++i) {
      const auto& l = pass_layers[i];
      if (layer_need_load_dma(*l) || layer_need_store_dma(l, all_layers)) a = static_cast<uint8_t>(a + 4);
      if (l == layer) break;
    }
  }
  uint32_t ids = 0;
  // Packs four consecutive IDs, low byte first. Callers use byte 0 for the load's NP layer, byte 1
  // for the merge link, byte 2 for a store into a merge and byte 3 for a dual output.
  for (unsigned k = 0; k < 4; ++k) ids |= uint32_t(static_cast<uint8_t>(a + k)) << (8 * k);
  return ids;
}

void remove_dma_endpoint_lists(std::vector<SharedComponentList>* lists) {
  // Drops each whole list that holds any DMA endpoint and keeps the order of the rest.
  lists->erase(std::remove_if(lists->begin(), lists->end(),
                              [](SharedComponentList const& list) {
                                return std::any_of(list->begin(), list->end(), [](hw::Component const& c) {
                                  return c.type == hw::Type::DMA_ENDPOINT;
                                });
                              }),
               lists->end());
}

void set_merge_layer_map_info(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                              LayerList const& all_layers, LayerDepths* depths) {
  // The layer's first inbound layer is taken as the merge.
  const auto merge = layer->inbound_layers().front();
  auto& m = mapping_of(*layer);
  m.merge_info = std::make_unique<MergeLayerMapInfo>();
  auto& info = *m.merge_info;
  info.is_add = merge->params()->layer_type() == LayerType::Add;
  info.link_id = link_number(skipdma_channel_ids(layer, pass_layers, all_layers), 1);
  info.not_first_in_pass = first_mappable_layer(pass_layers) != layer;
  if (!info.is_add) return;
  const auto vars = merge->variables();
  // Only Add merges carry shift variables; a Concatenate returns earlier with only its link ID and
  // position.
  info.a_shift = vars->get("a_shift");
  info.b_shift = vars->get("b_shift");
  info.output_shift = vars->get("output_shift");
  // On equal depths the first input is the linked one and the shifts stay as named.
  if (merge_linked_input(*merge, depths) != merge->inbound_layers()[0]) std::swap(info.a_shift, info.b_shift);
}

void map_skipdma_load(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                      LayerList const& all_layers, LayerDepths* depths) {
  auto& m = mapping_of(*layer);
  // Both channel lists are checked before the load record is created.
  refuse_unaddressable_channels(*layer, m.skipdma_loads);
  refuse_unaddressable_channels(*layer, m.skipdma_stores);
  m.skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
  auto& load = *m.skipdma_load_info;
  // Fills the depth cache for every pass layer before any depth is read below.
  for (const auto& l : pass_layers) get_layer_depth(l, depths);

  if (is_tnpb(*layer)) {
    if (!m.skipdma_store_info)
      throw std::runtime_error("Layer " + layer->get_name() + " has no FIFO store to load from.");
    // A TNP-B load uses the NP number that map_standalone reserved just below the layer's own, and
    // reads its own FIFO store's channel and depth.
    load.np_layer = static_cast<uint8_t>(m.np_layer - 1);
    load.fifo_depth = static_cast<uint8_t>(layer->params()->get("fifo_size") + 1);
    load.channel = m.skipdma_store_info->channel;
    return;
  }

  const auto merge = layer->inbound_layers().front();
  const auto in = merge->inbound_layers();
  const long d0 = get_layer_depth(in.at(0), depths);
  const long d1 = get_layer_depth(in.at(1), depths);
  const uint32_t ids = skipdma_channel_ids(layer, pass_layers, all_layers);
  load.np_layer = link_number(ids, 0);
  // The FIFO depth is the depth difference between the merge's two inputs: depths 2 and 5 give 3.
  load.fifo_depth = static_cast<uint8_t>(d0 > d1 ? d0 - d1 : d1 - d0);

  // The load reads the store of the merge's skip input. When that input is itself a merge, the
  // store belongs to its shallowest reader, and the channel is one higher, which equals that
  // reader's dual-output channel.
  const LayerPtr shallow = merge_skip_input(*merge, depths);
  LayerPtr store_owner = shallow;
  if (is_merge(*shallow)) {
    auto outbound = shallow->outbound_layers();
    sort_by_depth(&outbound);
    store_owner = outbound.at(0);
  }
  load.channel = static_cast<uint8_t>(store_channel(store_owner, all_layers) + (is_merge(*shallow) ? 1 : 0));
  // A Concatenate stacks its inputs in inbound order, whichever of them is loaded: the
  // second lands behind the first's channels, on equal depths too (where the tie rule
  // loads the second).
  if (shallow == in[1] && merge->params()->layer_type() == LayerType::Concatenate)
    load.channel_offset = in[0]->output_dimensions()[2];

  // A dual-output layer also stores its merge result. It takes ID byte 3 and its own dual-output
  // channel, with a depth one less than the merge's widest outbound gap. Merge information is
  // created here when set_merge_layer_map_info did not run.
  if (is_dual_output_layer(layer)) {
    if (!m.merge_info) m.merge_info = std::make_unique<MergeLayerMapInfo>();
    m.merge_info->dual_output = true;
    m.merge_info->dual_output_id = link_number(ids, 3);
    m.skipdma_store_dual_output_info = std::make_unique<SkipDmaStoreInfo>();
    auto& dual = *m.skipdma_store_dual_output_info;
    dual.fifo_depth = static_cast<uint8_t>(widest_outbound_gap(*merge, merge, depths) - 1);
    dual.single_target = 0;
    dual.channel = dual_output_channel(layer, all_layers);
  }
}

}  // namespace velmo
