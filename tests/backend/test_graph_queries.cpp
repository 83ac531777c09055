#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/graph_queries.h>
#include <velmo/layers.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/program_fixtures.h"

using namespace velmo;
using namespace velmo::test;

namespace {

std::vector<std::string> names(LayerList const& layers) {
  std::vector<std::string> out;
  for (auto const& l : layers) out.push_back(l ? l->get_name() : "<null>");
  return out;
}

std::string name(LayerPtr const& layer) { return layer ? layer->get_name() : "<null>"; }

using Names = std::vector<std::string>;

// residual_graph() with one more layer "w" after "z".
ModelBuilder residual_with_tail() {
  auto b = residual_graph();
  b.conv("w");
  return b;
}

// input -> x -> y -> add(y, x), ending there.
ModelBuilder residual_without_tail() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("x");
  b.conv("y");
  b.add_merge("add", "y", "x");
  return b;
}

// ---------------------------------------------------------------------------------------

TEST(LayerDepth, ChainIsMemoisedWithoutRoots) {
  auto b = chain_graph();  // input 1, a 2, b 3, c 4
  LayerDepths depths;
  EXPECT_EQ(get_layer_depth(b["c"], &depths), 4u);
  EXPECT_EQ(depths.size(), 3u);
  EXPECT_EQ(depths.at(b["a"]), 2u);
  EXPECT_EQ(depths.at(b["b"]), 3u);
  EXPECT_EQ(depths.count(b["input"]), 0u);  // layers without inbound are not stored
  EXPECT_EQ(get_layer_depth(b["input"], &depths), 1u);
  EXPECT_EQ(depths.count(b["input"]), 0u);

  // A value already in the map is used and kept.
  LayerDepths preset{{b["b"], 10}};
  EXPECT_EQ(get_layer_depth(b["c"], &preset), 11u);
  EXPECT_EQ(preset.at(b["b"]), 10u);
}

TEST(LayerDepth, DeepestInboundDecides) {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("p", {"input"});  // 2
  b.conv("q1", {"input"});
  b.conv("q2");
  b.conv("q3");
  b.conv("q4");  // 5
  b.add_merge("m", "p", "q4");
  LayerDepths depths;
  EXPECT_EQ(get_layer_depth(b["m"], &depths), 6u);
}

TEST(LayerDepth, SortIsStableOnTies) {
  auto b = split_graph();  // s 2, l1 3, r1 3, l2 4, r2 4
  auto list = b.list({"r2", "r1", "l2", "l1", "input", "s"});
  sort_by_depth(&list);
  EXPECT_EQ(names(list), (Names{"input", "s", "r1", "l1", "r2", "l2"}));
  list = b.list({"l1", "r1"});
  sort_by_depth(&list);
  EXPECT_EQ(names(list), (Names{"l1", "r1"}));
}

// ---------------------------------------------------------------------------------------

TEST(SplitLayers, SplitAndAlternative) {
  auto split = split_graph();
  LayerDepths depths;
  EXPECT_TRUE(is_split_layer(split["s"]));
  EXPECT_FALSE(is_split_layer(split["l1"]));
  EXPECT_TRUE(is_alt_layer(split["s"], &depths));  // outbound l1 and r1, both depth 3
  EXPECT_FALSE(is_alt_layer(split["l1"], &depths));

  auto residual = residual_graph();  // x feeds y (3) and add (4)
  EXPECT_TRUE(is_split_layer(residual["x"]));
  EXPECT_FALSE(is_alt_layer(residual["x"], &depths));

  split.conv("third", {"s"});  // three outbound layers
  EXPECT_FALSE(is_alt_layer(split["s"], &depths));
}

TEST(SkipDma, LoadAndDualOutputAfterAMerge) {
  auto only = residual_graph();  // the Add feeds z only
  EXPECT_TRUE(layer_need_load_dma(*only["z"]));
  EXPECT_FALSE(is_dual_output_layer(only["z"]));
  EXPECT_FALSE(layer_need_load_dma(*only["y"]));
  EXPECT_FALSE(layer_need_load_dma(*only["add"]));    // not on a CNP
  EXPECT_FALSE(layer_need_load_dma(*only["input"]));  // no hardware

  auto two = residual_graph();
  two.conv("w", {"add"});  // the Add now feeds z and w
  EXPECT_TRUE(layer_need_load_dma(*two["z"]));
  EXPECT_TRUE(is_dual_output_layer(two["z"]));
  EXPECT_TRUE(is_dual_output_layer(two["w"]));
  EXPECT_FALSE(is_dual_output_layer(two["y"]));

  // A layer that was never added has no inbound layer.
  auto loose = make_layer(LayerType::Conv2D, conv2d_params(4), "loose");
  EXPECT_FALSE(layer_need_load_dma(*loose));
  EXPECT_FALSE(is_dual_output_layer(loose));
}

TEST(SkipDma, BufferedTemporalLayerLoadsAndStores) {
  auto b = tnp_b_graph();
  auto all = b.list({"input", "a", "t", "b"});
  EXPECT_TRUE(layer_need_load_dma(*b["t"]));
  EXPECT_TRUE(layer_need_store_dma(b["t"], all));
  EXPECT_TRUE(layer_need_store_dma(b["t"], {}));  // whatever the list
  EXPECT_FALSE(layer_need_load_dma(*b["b"]));
  EXPECT_FALSE(layer_need_store_dma(b["b"], all));
  EXPECT_FALSE(is_dual_output_layer(b["b"]));
}

TEST(SkipDma, SkipLayerIsTheShallowerInput) {
  auto residual = residual_graph();
  auto all = residual.list({"input", "x", "y", "add", "z"});
  EXPECT_TRUE(is_skip_layer(residual["x"], all));
  EXPECT_FALSE(is_skip_layer(residual["y"], all));
  EXPECT_TRUE(layer_need_store_dma(residual["x"], all));
  EXPECT_FALSE(layer_need_store_dma(residual["y"], all));
  EXPECT_FALSE(is_skip_layer(residual["x"], residual.list({"x", "y"})));  // no merge in the list

  // The inputs in the other order: still the shallower one.
  ModelBuilder swapped;
  swapped.input(8, 8, 8);
  swapped.conv("x");
  swapped.conv("y");
  swapped.add_merge("add", "x", "y");
  EXPECT_TRUE(is_skip_layer(swapped["x"], swapped.list({"x", "y", "add"})));
  EXPECT_FALSE(is_skip_layer(swapped["y"], swapped.list({"x", "y", "add"})));

  auto cat = concat_graph();  // cat(b, a)
  auto cat_all = cat.list({"a", "b", "cat", "d"});
  EXPECT_TRUE(is_skip_layer(cat["a"], cat_all));
  EXPECT_FALSE(is_skip_layer(cat["b"], cat_all));

  // Equal depths: the first input is linked directly, so the second is the skip layer.
  auto split = split_graph();
  split.add_merge("m", "l2", "r2");
  auto split_all = split.list({"s", "l1", "l2", "r1", "r2", "m"});
  EXPECT_FALSE(is_skip_layer(split["l2"], split_all));
  EXPECT_TRUE(is_skip_layer(split["r2"], split_all));

  // A merge layer without inbound layers is passed over.
  auto loose_add = make_layer(LayerType::Add, {}, "loose");
  EXPECT_FALSE(is_skip_layer(residual["x"], {loose_add}));
}

// A merge layer with any number of inbound layers; the runtime's merges take exactly two.
class LooseMerge : public velmo::testing::FakeLayer {
 public:
  explicit LooseMerge(LayerList inbound) : FakeLayer("merge"), inbound(std::move(inbound)) {
    kinds = {ComponentKind::SKIP_DMA};
  }
  LayerList inbound_layers() const override { return inbound; }
  LayerList inbound;
};

TEST(SkipDma, SkipQueriesRefuseAMergeOfOtherThanTwoInputs) {
  // chain: input -> a -> b -> c. Of merge(c, b, a) the shallowest input is a, which the
  // first two inputs alone would never show: the queries refuse the merge rather than
  // answer b.
  auto chain = chain_graph();
  auto three = std::make_shared<LooseMerge>(chain.list({"c", "b", "a"}));
  auto one = std::make_shared<LooseMerge>(chain.list({"a"}));
  for (auto const& merge : {three, one}) {
    SCOPED_TRACE(merge->inbound.size());
    LayerDepths depths;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { merge_skip_input(*merge, &depths); }),
              "A merge layer needs exactly two inbound layers");
    for (char const* name : {"a", "b"}) {
      EXPECT_EQ(message_of<std::invalid_argument>([&] { is_skip_layer(chain[name], {merge}); }),
                "A merge layer needs exactly two inbound layers")
          << name;
    }
  }
}

// ---------------------------------------------------------------------------------------

TEST(PassEnds, FirstMappableLayer) {
  auto chain = chain_graph();
  EXPECT_EQ(name(first_mappable_layer(chain.list({"a", "b", "c"}))), "a");

  auto split = split_graph();
  EXPECT_EQ(message_of<std::runtime_error>([&] { first_mappable_layer(split.list({"l1", "r1", "l2"})); }),
            "Error when mapping layer 'l1': Can't retrieve the first mappable layer. This pass definition is not yet "
            "supported.");

  auto residual = residual_graph();
  EXPECT_EQ(name(first_mappable_layer(residual.list({"add", "z"}))), "z");

  auto open = residual_without_tail();
  EXPECT_EQ(message_of<std::runtime_error>([&] { first_mappable_layer(open.list({"add"})); }),
            "Error when mapping layer 'add': Can't retrieve the first layer of the pass.");

  auto fork = residual_without_tail();
  fork.conv("l", {"add"});
  fork.conv("r", {"add"});
  EXPECT_EQ(message_of<std::runtime_error>([&] { first_mappable_layer(fork.list({"add", "l", "r"})); }),
            "Error when mapping layer 'add': Can't retrieve the first layer of the pass. This pass definition is not "
            "supported");

  // A merge feeding layers of different depths: the shallowest follows it.
  auto deeper = residual_graph();  // add -> z (5)
  deeper.add_merge("m2", "z", "add");  // add -> m2 (6)
  EXPECT_EQ(name(first_mappable_layer(deeper.list({"add", "z", "m2"}))), "z");
}

TEST(PassEnds, LastMappableLayer) {
  auto chain = chain_graph();
  EXPECT_EQ(name(last_mappable_layer(chain.list({"c", "a", "b"}))), "c");
  auto residual = residual_graph();
  EXPECT_EQ(name(last_mappable_layer(residual.list({"x", "y", "add"}))), "y");
  EXPECT_EQ(name(last_mappable_layer(residual.list({"add"}))), "y");
  EXPECT_EQ(last_mappable_layer({make_layer(LayerType::Concatenate, {}, "loose")}), nullptr);
}

TEST(PassEnds, NextMappableLayer) {
  auto residual = residual_graph();
  auto pass = residual.list({"x", "y", "add", "z"});
  EXPECT_EQ(name(next_mappable_layer(residual["x"], pass)), "y");
  EXPECT_EQ(name(next_mappable_layer(residual["y"], pass)), "z");  // through the Add
  EXPECT_EQ(next_mappable_layer(residual["z"], pass), nullptr);    // the last mappable layer

  auto chain = chain_graph();
  EXPECT_EQ(next_mappable_layer(chain["c"], chain.list({"a", "b"})), nullptr);  // no outbound

  auto open = residual_without_tail();
  EXPECT_EQ(next_mappable_layer(open["y"], open.list({"x"})), nullptr);  // the Add feeds nothing
}

// ---------------------------------------------------------------------------------------

TEST(Branches, OutBranchesCount) {
  auto chain = chain_graph();
  EXPECT_EQ(get_out_branches_count(chain.list({"a", "b"})), 1u);
  EXPECT_EQ(get_out_branches_count(chain.list({"a", "b", "c"})), 0u);
  EXPECT_EQ(get_out_branches_count({}), 0u);

  auto tail = residual_with_tail();
  // The Add has two inbound layers but, first in the list, counts one: 1 + 1 - 1 + 1 - 1.
  EXPECT_EQ(get_out_branches_count(tail.list({"add", "z"})), 1u);
  // x opens a second branch: 1 + 2 - 1, then y: + 1 - 1.
  EXPECT_EQ(get_out_branches_count(tail.list({"x", "y"})), 2u);

  // Closing a branch the list did not open wraps below zero: 1 + 1 - 1 + 0 - 2.
  auto open = residual_without_tail();
  EXPECT_EQ(get_out_branches_count(open.list({"y", "add"})), SIZE_MAX);
}

TEST(Branches, LayersToMapTogether) {
  auto tail = residual_with_tail();
  // x: 2 open, y: 2, add: 1 but a merge, z: 1 -> stop after z.
  EXPECT_EQ(names(get_layers_to_map_together(tail.list({"z", "add", "y", "x", "w"}))), (Names{"x", "y", "add", "z"}));
  auto chain = chain_graph();
  EXPECT_EQ(names(get_layers_to_map_together(chain.list({"a", "b", "c"}))), (Names{"a"}));
  // Never back to one branch: the whole sorted list.
  EXPECT_EQ(names(get_layers_to_map_together(tail.list({"y", "x"}))), (Names{"x", "y"}));
  EXPECT_TRUE(get_layers_to_map_together({}).empty());
}

// ---------------------------------------------------------------------------------------

TEST(SkipConnection, BranchesAndSplitLayer) {
  LayerDepths depths;
  auto residual = residual_graph();
  auto r = get_skipconnect_branch(residual["add"], &depths);
  EXPECT_EQ(names(r.deep_branch), (Names{"y"}));
  EXPECT_TRUE(r.shallow_branch.empty());
  EXPECT_EQ(name(r.split_layer), "x");
  EXPECT_EQ(depths.at(residual["y"]), 3u);  // the caller's map is filled

  // input -> s -> p -> q, s -> r, m = add(r, q): the deeper input comes second.
  ModelBuilder longer;
  longer.input(8, 8, 8);
  longer.conv("s");
  longer.conv("p");
  longer.conv("q");
  longer.conv("r", {"s"});
  longer.add_merge("m", "r", "q");
  LayerDepths d2;
  auto l = get_skipconnect_branch(longer["m"], &d2);
  EXPECT_EQ(names(l.deep_branch), (Names{"p", "q"}));
  EXPECT_EQ(names(l.shallow_branch), (Names{"r"}));
  EXPECT_EQ(name(l.split_layer), "s");

  // Equal depths: the first input is taken as the deeper branch.
  auto split = split_graph();
  split.add_merge("m", "r2", "l2");
  LayerDepths d3;
  auto s = get_skipconnect_branch(split["m"], &d3);
  EXPECT_EQ(names(s.deep_branch), (Names{"r1", "r2"}));
  EXPECT_EQ(names(s.shallow_branch), (Names{"l1", "l2"}));
  EXPECT_EQ(name(s.split_layer), "s");

  auto cat = concat_graph();
  LayerDepths d4;
  auto c = get_skipconnect_branch(cat["cat"], &d4);
  EXPECT_EQ(names(c.deep_branch), (Names{"b"}));
  EXPECT_EQ(name(c.split_layer), "a");
}

TEST(SkipConnection, BranchWalkCollectsEachLayerOnce) {
  auto residual = residual_graph();
  LayerList out;
  collect_branch_layers(residual["add"], &out);
  EXPECT_EQ(names(out), (Names{"add", "y", "x", "input"}));

  // 32 diamonds in a row: each layer is collected once, and the walk does not go down
  // every one of the 2^32 paths.
  ModelBuilder b;
  b.input(4, 4, 4);
  b.conv("s0", {}, 4);
  for (int i = 0; i < 32; ++i) {
    const std::string n = std::to_string(i);
    b.conv("l" + n, {"s" + n}, 4);
    b.conv("r" + n, {"s" + n}, 4);
    b.add_merge("m" + n, "l" + n, "r" + n);
    b.conv("s" + std::to_string(i + 1), {"m" + n}, 4);
  }
  LayerList all;
  collect_branch_layers(b["s32"], &all);
  EXPECT_EQ(all.size(), b.model().layer_count());
  std::set<Layer*> distinct;
  for (auto const& layer : all) distinct.insert(layer.get());
  EXPECT_EQ(distinct.size(), all.size());

  LayerDepths depths;
  auto branches = get_skipconnect_branch(b["m31"], &depths);
  EXPECT_EQ(names(branches.deep_branch), (Names{"l31"}));
  EXPECT_EQ(names(branches.shallow_branch), (Names{"r31"}));
  EXPECT_EQ(name(branches.split_layer), "s31");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Facts computed once for a list give the answers the queries give alone.

namespace {

// residual_graph() and a second block:
// input -> x -> y -> add(y, x) -> z -> w -> add2(w, z) -> v
ModelBuilder two_blocks_graph() {
  auto b = residual_graph();
  b.conv("w");
  b.add_merge("add2", "w", "z");
  b.conv("v");
  return b;
}

}  // namespace

TEST(GraphFacts, ScopedAnswersEqualTheLoneOnes) {
  auto g = two_blocks_graph();
  const LayerList all = g.list({"input", "x", "y", "add", "z", "w", "add2", "v"});
  // Depths: input 1, x 2, y 3, add 4, z 5, w 6, add2 7, v 8. The skip inputs are the
  // shallower inputs of the Adds: x (2 < 3) and z (5 < 6). Stores counted from the
  // second layer on, up to and including the layer: x is the first, z the second; the
  // input (first of the list, so never counted as a position) gets the whole list's 2.
  struct Expected {
    const char* layer;
    bool skip;
    size_t stores;
  };
  const Expected expected[] = {{"input", false, 2}, {"x", true, 1},    {"y", false, 1}, {"add", false, 1},
                               {"z", true, 2},      {"w", false, 2},   {"add2", false, 2}, {"v", false, 2}};
  // Facts found on demand answer the same whichever layer is asked first.
  auto check = [&](const char* when, bool from_the_back = false) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < std::size(expected); ++i) {
      const Expected& e = expected[from_the_back ? std::size(expected) - 1 - i : i];
      EXPECT_EQ(count_store_dma_layers(g[e.layer], all), e.stores) << e.layer;
      EXPECT_EQ(is_skip_layer(g[e.layer], all), e.skip) << e.layer;
      EXPECT_EQ(layer_need_store_dma(g[e.layer], all), e.skip) << e.layer;
    }
    EXPECT_EQ(name(first_mappable_layer(all)), "input");
    EXPECT_EQ(name(last_mappable_layer(all)), "v");
    EXPECT_EQ(name(next_mappable_layer(g["y"], all)), "z");  // through add
    EXPECT_EQ(get_out_branches_count(all), 0u);  // 1 + 9 outbound links - 1 (front) - 9 inbound
    // input alone leaves one branch open: the run ends there.
    EXPECT_EQ(names(get_layers_to_map_together(all)), (Names{"input"}));
  };
  check("alone");
  {
    const GraphFactsScope facts(all);
    check("in a scope");
    check("in a scope, again");
  }
  {
    const GraphFactsScope facts(all);
    check("in a scope, from the back", true);
    check("in a scope, again from the front");
  }
  check("after the scope");
}

TEST(GraphFacts, ListChangedInTheScopeIsAnsweredWithoutFacts) {
  auto g = two_blocks_graph();
  LayerList list = g.list({"x", "y", "add", "z", "w", "add2", "v"});
  const GraphFactsScope facts(list);
  EXPECT_EQ(name(last_mappable_layer(list)), "v");
  EXPECT_EQ(count_store_dma_layers(g["v"], list), 1u);  // z only: x is first in the list
  list.pop_back();
  // The list now ends on add2, a merge: its deeper input w is the last mappable layer.
  EXPECT_EQ(name(last_mappable_layer(list)), "w");
  // A copy of the list is another list.
  const LayerList copy = g.list({"x", "y", "add"});
  EXPECT_EQ(name(last_mappable_layer(copy)), "y");
  EXPECT_EQ(count_store_dma_layers(g["y"], copy), 0u);
}

TEST(GraphFacts, DepthsInAScopeEnterOnlyTheAskedLayer) {
  auto g = chain_graph();  // input -> a -> b -> c
  const LayerList all = g.list({"input", "a", "b", "c"});
  const GraphFactsScope facts(all);
  LayerDepths depths;
  EXPECT_EQ(get_layer_depth(g["c"], &depths), 4u);
  EXPECT_EQ(get_layer_depth(g["input"], &depths), 1u);
  // The caller's map holds c, never the root; b's depth is answered the same.
  EXPECT_EQ(depths.count(g["c"]), 1u);
  EXPECT_EQ(depths.count(g["input"]), 0u);
  EXPECT_EQ(get_layer_depth(g["b"], &depths), 3u);
}
