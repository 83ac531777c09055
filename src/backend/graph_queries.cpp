#include <velmo/graph_queries.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <velmo/layer.h>
#include <velmo/mapping_status.h>

namespace velmo {

// Facts of one list, each computed on first use.
struct GraphFactsScope::Facts {
  explicit Facts(const LayerList& layers) : list(&layers), size(layers.size()), data(layers.data()) {}

  const LayerList* list;
  size_t size;
  const LayerPtr* data;

  bool has_sorted = false;
  LayerList sorted;
  bool has_skip_inputs = false;
  std::unordered_set<const Layer*> skip_inputs;
  std::unordered_map<const Layer*, size_t> position;  // first index from 1 on, of those scanned
  std::vector<size_t> stores_through;                 // [i]: store layers among 1..i, as far as scanned
  bool has_first = false;
  LayerPtr first;
  bool has_last = false;
  LayerPtr last;

  bool describes(const LayerList& layers) const {
    return &layers == list && layers.size() == size && layers.data() == data;
  }
};

namespace {

using Facts = GraphFactsScope::Facts;

// The scopes alive on this thread, innermost last, and the depth and link-count memos
// they share.
struct LinkCounts {
  size_t outbound;
  size_t inbound;
};
thread_local std::vector<Facts*> active_facts;
thread_local std::unique_ptr<LayerDepths> shared_depths;
thread_local std::unique_ptr<std::unordered_map<const Layer*, LinkCounts>> shared_link_counts;
thread_local std::unique_ptr<std::unordered_map<const Layer*, LayerPtr>> shared_skip_inputs;
thread_local unsigned long long generation = 0;
thread_local unsigned long long generations_started = 0;

// The layer's outbound and inbound counts, memoised while a scope lives (the sequence
// rules count the branches of every run they check, a run per layer added).
LinkCounts link_counts(const Layer& layer) {
  if (!shared_link_counts) return {layer.outbound_layers().size(), layer.inbound_layers().size()};
  auto found = shared_link_counts->find(&layer);
  if (found != shared_link_counts->end()) return found->second;
  const LinkCounts counts{layer.outbound_layers().size(), layer.inbound_layers().size()};
  shared_link_counts->emplace(&layer, counts);
  return counts;
}

// The depth map of a query that would otherwise keep its own: the memo shared while a
// scope lives (a map of the query's own would copy into it the depth of every layer
// asked about, with no other effect), else `own`. Either holds a layer asked about
// exactly when it has inbound layers, so answers do not depend on which one is used.
LayerDepths* query_depths(LayerDepths* own) { return shared_depths ? shared_depths.get() : own; }

Facts* facts_of(const LayerList& layers) {
  for (auto it = active_facts.rbegin(); it != active_facts.rend(); ++it)
    if ((*it)->describes(layers)) return *it;
  return nullptr;
}

unsigned compute_depth(const LayerPtr& layer, LayerDepths* depths) {
  auto found = depths->find(layer);
  if (found != depths->end()) return found->second;
  const auto inbound = layer->inbound_layers();
  if (inbound.empty()) return 1;
  unsigned deepest = 0;
  for (const auto& in : inbound) deepest = std::max(deepest, compute_depth(in, depths));
  const unsigned depth = deepest + 1;
  depths->emplace(layer, depth);  // never overwrites an existing entry
  return depth;
}

bool is_merge_layer(const Layer& layer) { return layer.is_target_component(ComponentKind::SKIP_DMA); }

// Depth as the sorts compare it: layers absent from the map (no inbound) count as 0.
unsigned sort_key(const LayerPtr& layer, const LayerDepths& depths) {
  auto it = depths.find(layer);
  return it == depths.end() ? 0 : it->second;
}

void sort_by_depth_with(LayerList* layers, LayerDepths* depths) {
  for (const auto& layer : *layers) get_layer_depth(layer, depths);
  auto shallower = [depths](const LayerPtr& a, const LayerPtr& b) {
    return sort_key(a, *depths) < sort_key(b, *depths);
  };
  // A list already in depth order, as a chain's passes are, is left as it is: the sort is
  // stable, so it would not move a thing, only compare the list over and over.
  if (std::is_sorted(layers->begin(), layers->end(), shallower)) return;
  std::stable_sort(layers->begin(), layers->end(), shallower);
}

LayerList sorted_by_depth(LayerList layers) {
  sort_by_depth(&layers);
  return layers;
}

// The list sorted by depth, from the facts when there are some (a reference into them),
// else sorted into *storage.
const LayerList& sorted_list(const LayerList& layers, LayerList* storage) {
  Facts* facts = facts_of(layers);
  if (!facts) return *storage = sorted_by_depth(layers);
  if (!facts->has_sorted) {
    facts->sorted = sorted_by_depth(layers);
    facts->has_sorted = true;
  }
  return facts->sorted;
}

// merge_skip_input, memoised while a scope lives (every sequence's facts look for the
// skip inputs of the whole list left to map). A merge that is refused is asked again.
LayerPtr skip_input_of(const Layer& merge, LayerDepths* depths) {
  if (!shared_skip_inputs) return merge_skip_input(merge, depths);
  auto found = shared_skip_inputs->find(&merge);
  if (found != shared_skip_inputs->end()) return found->second;
  LayerPtr skip = merge_skip_input(merge, depths);
  shared_skip_inputs->emplace(&merge, skip);
  return skip;
}

// Calls visit with the skip input of every merge layer of the list that has inbound
// layers (one of other than two is refused), in list order, until visit answers true.
template <class Visit>
void visit_skip_inputs(const LayerList& layers, LayerDepths* depths, Visit&& visit) {
  for (const auto& candidate : layers) {
    if (!is_merge_layer(*candidate) || link_counts(*candidate).inbound == 0) continue;
    if (visit(skip_input_of(*candidate, depths))) return;
  }
}

}  // namespace

size_t out_branches_step(size_t count, const LayerPtr& layer, const LayerPtr& list_front) {
  const LinkCounts links = link_counts(*layer);
  count += links.outbound;
  // The first element's producers lie outside the list.
  count -= layer == list_front ? 1 : links.inbound;
  return count;
}

GraphFactsScope::GraphFactsScope(const LayerList& layers)
    : facts_(std::make_unique<Facts>(layers)) {
  if (active_facts.empty()) {
    generation = ++generations_started;
    shared_depths = std::make_unique<LayerDepths>();
    // Room for a depth per layer of the list, which a map or a build of its sequences
    // asks for nearly every one of: the memo does not grow by rehashing.
    shared_depths->reserve(layers.size());
    shared_skip_inputs = std::make_unique<std::unordered_map<const Layer*, LayerPtr>>();
    shared_link_counts = std::make_unique<std::unordered_map<const Layer*, LinkCounts>>();
  }
  active_facts.push_back(facts_.get());
}

GraphFactsScope::~GraphFactsScope() {
  active_facts.erase(std::find(active_facts.begin(), active_facts.end(), facts_.get()));
  if (active_facts.empty()) {
    generation = 0;
    shared_depths.reset();
    shared_skip_inputs.reset();
    shared_link_counts.reset();
  }
}

unsigned long long graph_facts_generation() { return generation; }

unsigned get_layer_depth(const LayerPtr& layer, LayerDepths* depths) {
  auto found = depths->find(layer);
  if (found != depths->end()) return found->second;
  if (!shared_depths || depths == shared_depths.get()) return compute_depth(layer, depths);
  // The caller's map gets the layer itself, as if walked (a layer without inbound layers
  // is never entered); its ancestors stay in the shared memo.
  const unsigned depth = compute_depth(layer, shared_depths.get());
  if (shared_depths->count(layer)) depths->emplace(layer, depth);
  return depth;
}

void sort_by_depth(LayerList* layers) {
  LayerDepths depths;
  sort_by_depth_with(layers, query_depths(&depths));
}

size_t outbound_count(const Layer& layer) { return link_counts(layer).outbound; }

bool is_split_layer(const LayerPtr& layer) { return outbound_count(*layer) > 1; }

bool is_alt_layer(const LayerPtr& layer, LayerDepths* depths) {
  const auto outbound = layer->outbound_layers();
  if (outbound.size() != 2) return false;
  return get_layer_depth(outbound[0], depths) == get_layer_depth(outbound[1], depths);
}

bool layer_need_load_dma(const Layer& layer) {
  if (layer.is_target_component(ComponentKind::TNP_B)) return true;
  if (!layer.is_target_component(ComponentKind::CNP)) return false;
  const auto inbound = layer.inbound_layers();
  return !inbound.empty() && is_merge_layer(*inbound.front());
}

bool is_dual_output_layer(const LayerPtr& layer) {
  if (!layer->is_target_component(ComponentKind::CNP)) return false;
  const auto inbound = layer->inbound_layers();
  if (inbound.empty()) return false;
  const auto& merge = inbound.front();
  return is_merge_layer(*merge) && is_split_layer(merge);
}

LayerPtr merge_linked_input(const Layer& merge, LayerDepths* depths) {
  const auto inbound = merge.inbound_layers();
  // Only the first two inputs are compared: a merge of any other count would be answered
  // wrongly, not refused.
  if (inbound.size() != 2) throw std::invalid_argument("A merge layer needs exactly two inbound layers");
  return get_layer_depth(inbound[0], depths) >= get_layer_depth(inbound[1], depths) ? inbound[0] : inbound[1];
}

LayerPtr merge_skip_input(const Layer& merge, LayerDepths* depths) {
  const auto inbound = merge.inbound_layers();
  const auto linked = merge_linked_input(merge, depths);
  return linked == inbound[0] ? inbound[1] : inbound[0];
}

bool is_skip_layer(const LayerPtr& layer, const LayerList& layers) {
  LayerDepths depths;
  Facts* facts = facts_of(layers);
  if (!facts) {
    bool found = false;
    visit_skip_inputs(layers, &depths, [&](const LayerPtr& skip) { return found = skip == layer; });
    return found;
  }
  if (!facts->has_skip_inputs) {
    visit_skip_inputs(layers, &depths, [&](const LayerPtr& skip) {
      facts->skip_inputs.insert(skip.get());
      return false;
    });
    facts->has_skip_inputs = true;
  }
  return facts->skip_inputs.count(layer.get()) > 0;
}

bool layer_need_store_dma(const LayerPtr& layer, const LayerList& layers) {
  return layer->is_target_component(ComponentKind::TNP_B) || is_skip_layer(layer, layers) ||
         is_dual_output_layer(layer);
}

size_t count_store_dma_layers(const LayerPtr& layer, const LayerList& layers) {
  Facts* facts = facts_of(layers);
  if (!facts) {
    // Alone, the count still tests each layer against the list's skip inputs found once.
    const GraphFactsScope local(layers);
    return count_store_dma_layers(layer, layers);
  }
  // Scanned only as far as the layers asked for: a map asks about the front of its list.
  std::vector<size_t>& through = facts->stores_through;
  if (through.empty()) through.push_back(0);
  auto found = facts->position.find(layer.get());
  if (found != facts->position.end()) return through[found->second];
  size_t count = through.back();
  for (size_t i = through.size(); i < layers.size(); ++i) {
    if (layer_need_store_dma(layers[i], layers)) ++count;
    through.push_back(count);
    facts->position.emplace(layers[i].get(), i);
    if (layers[i] == layer) return count;
  }
  return layers.size() > 1 ? through.back() : 0;
}

namespace {

LayerPtr find_first_mappable_layer(const LayerList& layers) {
  LayerDepths own;
  LayerDepths* depths = query_depths(&own);
  const auto& first = layers.front();
  const unsigned depth = get_layer_depth(first, depths);
  size_t same_depth = 0;
  for (const auto& layer : layers) same_depth += get_layer_depth(layer, depths) == depth;
  // The pass shapes not handled are refused naming the pass's first layer.
  auto refuse = [&first](const char* text) { throw std::runtime_error(LayerMappingError(*first, text).message); };
  if (same_depth > 1) refuse("Can't retrieve the first mappable layer. This pass definition is not yet supported.");
  if (!is_merge_layer(*first)) return first;
  const auto outbound = sorted_by_depth(first->outbound_layers());
  if (outbound.empty()) refuse("Can't retrieve the first layer of the pass.");
  if (outbound.size() > 1 && get_layer_depth(outbound.front(), depths) == get_layer_depth(outbound.back(), depths))
    refuse("Can't retrieve the first layer of the pass. This pass definition is not supported");
  return outbound.front();
}

}  // namespace

LayerPtr first_mappable_layer(const LayerList& layers) {
  Facts* facts = facts_of(layers);
  if (facts && facts->has_first) return facts->first;
  LayerPtr result = find_first_mappable_layer(layers);
  if (facts) {
    facts->first = result;
    facts->has_first = true;
  }
  return result;
}

LayerPtr last_mappable_layer(const LayerList& layers) {
  Facts* facts = facts_of(layers);
  if (facts && facts->has_last) return facts->last;
  LayerList storage;
  const auto& last = sorted_list(layers, &storage).back();
  LayerPtr result = last;
  if (is_merge_layer(*last)) {
    const auto inbound = sorted_by_depth(last->inbound_layers());
    result = inbound.empty() ? nullptr : inbound.back();
  }
  if (facts) {
    facts->last = result;
    facts->has_last = true;
  }
  return result;
}

LayerPtr next_mappable_layer(const LayerPtr& layer, const LayerList& layers) {
  if (layer == last_mappable_layer(layers)) return nullptr;
  const auto outbound = layer->outbound_layers();
  if (outbound.empty()) return nullptr;
  const auto& next = outbound.front();
  if (!is_merge_layer(*next)) return next;
  const auto after_merge = next->outbound_layers();
  return after_merge.empty() ? nullptr : after_merge.front();
}

size_t get_out_branches_count(const LayerList& layers) {
  if (layers.empty()) return 0;
  // A sum modulo 2^64: the order of the steps (by depth) does not change it.
  size_t count = 1;
  for (const auto& layer : layers) count = out_branches_step(count, layer, layers.front());
  return count;
}

LayerList get_layers_to_map_together(const LayerList& layers) {
  LayerList together;
  if (layers.empty()) return together;
  size_t count = 1;
  LayerList storage;
  for (const auto& layer : sorted_list(layers, &storage)) {
    together.push_back(layer);
    count = out_branches_step(count, layer, layers.front());
    if (count == 1 && !is_merge_layer(*layer)) break;
  }
  return together;
}

void collect_branch_layers(const LayerPtr& layer, LayerList* out) {
  // Iterative preorder walk (deep graphs must not exhaust the stack); a layer already
  // collected is neither appended nor walked again.
  std::unordered_set<Layer*> seen;
  for (const auto& held : *out) seen.insert(held.get());
  std::vector<LayerPtr> stack{layer};
  while (!stack.empty()) {
    LayerPtr current = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(current.get()).second) continue;
    out->push_back(current);
    const auto inbound = current->inbound_layers();
    for (auto it = inbound.rbegin(); it != inbound.rend(); ++it) stack.push_back(*it);
  }
}

SkipConnectBranches get_skipconnect_branch(const LayerPtr& merge, LayerDepths* depths) {
  const LayerPtr a = merge_linked_input(*merge, depths);
  const LayerPtr b = merge_skip_input(*merge, depths);

  SkipConnectBranches result;
  collect_branch_layers(a, &result.deep_branch);
  collect_branch_layers(b, &result.shallow_branch);

  const std::unordered_set<Layer*> in_shallow = [&] {
    std::unordered_set<Layer*> set;
    for (const auto& layer : result.shallow_branch) set.insert(layer.get());
    return set;
  }();
  LayerList common;
  for (const auto& layer : result.deep_branch)
    if (in_shallow.count(layer.get())) common.push_back(layer);
  const std::unordered_set<Layer*> common_set = [&] {
    std::unordered_set<Layer*> set;
    for (const auto& layer : common) set.insert(layer.get());
    return set;
  }();
  auto drop_common = [&](LayerList* branch) {
    branch->erase(std::remove_if(branch->begin(), branch->end(),
                                 [&](const LayerPtr& layer) { return common_set.count(layer.get()) > 0; }),
                  branch->end());
  };
  drop_common(&result.deep_branch);
  drop_common(&result.shallow_branch);

  sort_by_depth_with(&result.deep_branch, depths);
  sort_by_depth_with(&result.shallow_branch, depths);
  sort_by_depth_with(&common, depths);
  if (!common.empty()) result.split_layer = common.back();
  return result;
}

}  // namespace velmo
