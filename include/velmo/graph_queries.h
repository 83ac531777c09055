#pragma once
// Questions about the graph of layers being mapped: depths, splits and merges, which
// layers need skip-DMA loads and stores, where a pass starts and ends, and how many
// branches stay open after a run of layers. The graph is only read through the
// layers' inbound/outbound lists and their target kinds; nothing but the caller's depth
// map and the lists handed in is changed.
//
// Whenever a query sorts layers by depth, layers of equal depth keep their relative
// order (stable sort), so the answers do not depend on the standard library.
//
// Every query works on its own. While a GraphFactsScope is alive on the thread, the
// facts that do not change while a list is mapped (depths, each layer's inbound and
// outbound counts, the depth order of the list, its skip inputs, its store counts, its
// first and last mappable layers) are computed once and looked up, with the same answers.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace velmo {

class Layer;

using LayerPtr = std::shared_ptr<Layer>;
using LayerList = std::vector<LayerPtr>;
// Depths memoised for one task (one pass, one sequence check); owned by the caller.
// Layers without inbound layers are never entered (their depth, 1, is cheap).
using LayerDepths = std::unordered_map<LayerPtr, unsigned>;

// Facts of `layers` (the very vector, not a copy) computed at most once while the scope
// lives, and depths and link counts of any layer memoised on the thread. Neither the graph nor the list
// may change while the scope lives; a list whose size or storage changed is no longer
// recognised and is answered without facts. Scopes nest.
class GraphFactsScope {
 public:
  explicit GraphFactsScope(const LayerList& layers);
  ~GraphFactsScope();
  GraphFactsScope(const GraphFactsScope&) = delete;
  GraphFactsScope& operator=(const GraphFactsScope&) = delete;

  struct Facts;

 private:
  std::unique_ptr<Facts> facts_;
};

// Names the outermost GraphFactsScope alive on the thread: a number that no other
// outermost scope of the thread had; 0 while none is alive. Facts about the graph that a
// caller memoises under it stay true until it changes.
unsigned long long graph_facts_generation();

// 1 without inbound layers, else 1 + the largest depth of the inbound layers.
unsigned get_layer_depth(const LayerPtr& layer, LayerDepths* depths);

// Sorts by ascending depth; a layer without inbound layers compares as 0.
void sort_by_depth(LayerList* layers);

// How many outbound layers the layer has (memoised while a scope lives).
size_t outbound_count(const Layer& layer);

// More than one outbound layer.
bool is_split_layer(const LayerPtr& layer);

// Exactly two outbound layers, of equal depth.
bool is_alt_layer(const LayerPtr& layer, LayerDepths* depths);

// A TNP-B layer, or a CNP layer whose first inbound layer is a merge layer.
bool layer_need_load_dma(const Layer& layer);

// A CNP layer fed by a merge layer that also feeds other layers.
bool is_dual_output_layer(const LayerPtr& layer);

// The two inputs of a merge layer: the deeper one is linked directly to the layer
// after the merge, the other (the skip input) arrives through a skip DMA. On equal
// depths the first inbound layer is the linked one. A merge of other than two inbound
// layers is refused (std::invalid_argument).
// The tie decides store, load, link and Add shifts, not channels: a Concatenate's
// inputs always land in inbound order, the second behind the first's channels.
LayerPtr merge_linked_input(const Layer& merge, LayerDepths* depths);
LayerPtr merge_skip_input(const Layer& merge, LayerDepths* depths);

// The layer is the skip input of one of the merge layers of the list; merges without
// inbound layers are passed over, merges of other than two refused as above.
bool is_skip_layer(const LayerPtr& layer, const LayerList& layers);

// TNP-B layer, skip layer or dual-output layer.
bool layer_need_store_dma(const LayerPtr& layer, const LayerList& layers);

// How many layers from the second of `layers` up to and including the first such
// occurrence of `layer` (the whole list when it is absent there) need a skip-DMA store.
size_t count_store_dma_layers(const LayerPtr& layer, const LayerList& layers);

// The first layer of a pass that gets hardware; the list must not be empty. A pass
// shape it cannot tell is refused (std::runtime_error) naming the list's first layer.
LayerPtr first_mappable_layer(const LayerList& layers);

// The last layer of a pass that gets hardware; the list must not be empty.
LayerPtr last_mappable_layer(const LayerList& layers);

// The layer that follows `layer` in the pass (looking through a merge layer), or null.
LayerPtr next_mappable_layer(const LayerPtr& layer, const LayerList& layers);

// Branches open after the list. Unsigned arithmetic: a list that closes more branches
// than it opens wraps modulo 2^64.
size_t get_out_branches_count(const LayerList& layers);

// One step of that count: the branches open after `layer`, `count` being those open
// before it, in a list whose first element is `list_front` (which counts one inbound
// layer whatever it has). A list's count is 1 stepped through each of its layers, in
// any order.
size_t out_branches_step(size_t count, const LayerPtr& layer, const LayerPtr& list_front);

// The depth-ordered front of the list up to the first non-merge layer after which
// exactly one branch is open; the whole sorted list when that never happens.
LayerList get_layers_to_map_together(const LayerList& layers);

// The two branches that meet in a merge layer and the layer where they part.
struct SkipConnectBranches {
  LayerList deep_branch;     // the deeper inbound layer and its ancestors, by depth
  LayerList shallow_branch;  // the other inbound layer and its ancestors, by depth
  LayerPtr split_layer;      // deepest layer common to both, or null
};

// `merge` must have at least two inbound layers.
SkipConnectBranches get_skipconnect_branch(const LayerPtr& merge, LayerDepths* depths);

// Appends `layer` and its ancestors to `out`, each once (preorder, inbound order). A
// layer already in `out` is not walked again.
void collect_branch_layers(const LayerPtr& layer, LayerList* out);

}  // namespace velmo
