#include <velmo/graph_queries.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <velmo/layer.h>

namespace velmo {

namespace {

bool is_merge_layer(const Layer& layer) { return layer.is_target_component(ComponentKind::SKIP_DMA); }

// Depth as the sorts compare it: layers absent from the map (no inbound) count as 0.
unsigned sort_key(const LayerPtr& layer, const LayerDepths& depths) {
  auto it = depths.find(layer);
  return it == depths.end() ? 0 : it->second;
}

void sort_by_depth_with(LayerList* layers, LayerDepths* depths) {
  for (const auto& layer : *layers) get_layer_depth(layer, depths);
  std::stable_sort(layers->begin(), layers->end(), [depths](const LayerPtr& a, const LayerPtr& b) {
    return sort_key(a, *depths) < sort_key(b, *depths);
  });
}

LayerList sorted_by_depth(LayerList layers) {
  sort_by_depth(&layers);
  return layers;
}

// One step of the open-branch count: the first element of the caller's list counts one
// inbound layer whatever it has (its producers lie outside the list).
size_t branch_delta(size_t count, const LayerPtr& layer, const LayerPtr& list_front) {
  count += layer->outbound_layers().size();
  count -= layer == list_front ? 1 : layer->inbound_layers().size();
  return count;
}

}  // namespace

unsigned get_layer_depth(const LayerPtr& layer, LayerDepths* depths) {
  auto found = depths->find(layer);
  if (found != depths->end()) return found->second;
  const auto inbound = layer->inbound_layers();
  if (inbound.empty()) return 1;
  unsigned deepest = 0;
  for (const auto& in : inbound) deepest = std::max(deepest, get_layer_depth(in, depths));
  const unsigned depth = deepest + 1;
  depths->emplace(layer, depth);  // never overwrites an existing entry
  return depth;
}

void sort_by_depth(LayerList* layers) {
  LayerDepths depths;
  sort_by_depth_with(layers, &depths);
}

bool is_split_layer(const LayerPtr& layer) { return layer->outbound_layers().size() > 1; }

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
  for (const auto& candidate : layers) {
    if (!is_merge_layer(*candidate) || candidate->inbound_layers().empty()) continue;
    if (merge_skip_input(*candidate, &depths) == layer) return true;
  }
  return false;
}

bool layer_need_store_dma(const LayerPtr& layer, const LayerList& layers) {
  return layer->is_target_component(ComponentKind::TNP_B) || is_skip_layer(layer, layers) ||
         is_dual_output_layer(layer);
}

LayerPtr first_mappable_layer(const LayerList& layers) {
  LayerDepths depths;
  const auto& first = layers.front();
  const unsigned depth = get_layer_depth(first, &depths);
  size_t same_depth = 0;
  for (const auto& layer : layers) same_depth += get_layer_depth(layer, &depths) == depth;
  if (same_depth > 1)
    throw std::runtime_error("Can't retrieve the first mappable layer. This pass definition is not yet supported.");
  if (!is_merge_layer(*first)) return first;
  const auto outbound = sorted_by_depth(first->outbound_layers());
  if (outbound.empty()) throw std::runtime_error("Can't retrieve the first layer of the pass.");
  if (outbound.size() > 1 && get_layer_depth(outbound.front(), &depths) == get_layer_depth(outbound.back(), &depths))
    throw std::runtime_error("Can't retrieve the first layer of the pass. This pass definition is not supported");
  return outbound.front();
}

LayerPtr last_mappable_layer(const LayerList& layers) {
  const auto sorted = sorted_by_depth(layers);
  const auto& last = sorted.back();
  if (!is_merge_layer(*last)) return last;
  const auto inbound = sorted_by_depth(last->inbound_layers());
  return inbound.empty() ? nullptr : inbound.back();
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
  size_t count = 1;
  for (const auto& layer : sorted_by_depth(layers)) count = branch_delta(count, layer, layers.front());
  return count;
}

LayerList get_layers_to_map_together(const LayerList& layers) {
  LayerList together;
  if (layers.empty()) return together;
  size_t count = 1;
  for (const auto& layer : sorted_by_depth(layers)) {
    together.push_back(layer);
    count = branch_delta(count, layer, layers.front());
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
