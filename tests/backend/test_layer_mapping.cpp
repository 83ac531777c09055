// Layer mappings of one pass: numbering, ends, skip-DMA records, links.

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_pass.h>
#include <velmo/layer_mapping.h>
#include <velmo/layer_mapping_builder.h>
#include <velmo/mapping_status.h>
#include <velmo/variables.h>

#include "support/layer_fixtures.h"

using namespace velmo;
using velmo::test::ModelBuilder;

namespace {

const hw::Ident kEndpoint{1, 1, 0, 0};

hw::Component component(hw::Type type, uint8_t col, uint8_t row = 2, uint8_t id = 0, uint8_t channel = 0) {
  hw::Component c;
  c.type = type;
  c.ident = {col, row, id, channel};
  return c;
}

hw::Component cnp(uint8_t col, uint8_t id = 0) { return component(hw::Type::CNP2, col, 2, id); }

// One CNP per layer, in distinct columns; merge layers get nothing, TNP-B layers a
// TNP-B NP with a skip-DMA load and store.
std::vector<std::vector<hw::Component>> one_np_each(LayerList const& layers) {
  std::vector<std::vector<hw::Component>> lists;
  uint8_t col = 2;
  for (const auto& layer : layers) {
    if (layer->is_target_component(ComponentKind::SKIP_DMA)) {
      lists.push_back({});
    } else if (layer->is_target_component(ComponentKind::TNP_B)) {
      lists.push_back({component(hw::Type::TNP_B, col, 3),
                       component(hw::Type::SKIP_DMA_LOAD, col, 0, 0, 1),
                       component(hw::Type::SKIP_DMA_STORE, col, 0, 0, 2)});
    } else {
      lists.push_back({cnp(col)});
    }
    ++col;
  }
  return lists;
}

LayerMapping& map_of(LayerPtr const& layer) {
  auto m = layer_mapping(*layer);
  if (!m) throw std::runtime_error("no mapping");
  return *m;
}

bool is_endpoint_list(SharedComponentList const& list) {
  return list->size() == 1 && (*list)[0].type == hw::Type::DMA_ENDPOINT && (*list)[0].ident == kEndpoint;
}

}  // namespace

TEST(LayerMapping, PassNumbering) {
  auto hrc = test::make_layer(LayerType::InputConv2D, test::input_conv2d_params(8, 8, 3, 4), "hrc");
  auto add = test::make_layer(LayerType::Add, {}, "add");
  auto c1 = test::make_layer(LayerType::Conv2D, test::conv2d_params(4), "c1");
  auto t = test::make_layer(LayerType::BufferTempConv, test::buffer_temp_conv_params(4), "t");
  auto c2 = test::make_layer(LayerType::Conv2D, test::conv2d_params(4), "c2");
  LayerMappingBuilder::map_standalone({hrc, add, c1, t, c2}, {{}, {}, {cnp(2)}, {}, {cnp(3)}}, kEndpoint);
  EXPECT_EQ(map_of(hrc).np_layer, 0);
  EXPECT_EQ(map_of(add).np_layer, 255);
  EXPECT_EQ(map_of(c1).np_layer, 1);
  EXPECT_EQ(map_of(t).np_layer, 3);
  EXPECT_EQ(map_of(c2).np_layer, 4);

  auto t_first = test::make_layer(LayerType::BufferTempConv, test::buffer_temp_conv_params(4), "t0");
  LayerMappingBuilder::map_standalone({t_first}, {{}}, kEndpoint);
  EXPECT_EQ(map_of(t_first).np_layer, 2);

  // Fewer component lists than layers: only those layers are mapped.
  auto unmapped = test::make_layer(LayerType::Conv2D, test::conv2d_params(4), "u");
  LayerMappingBuilder::map_standalone({c1, unmapped}, {{cnp(2)}}, kEndpoint);
  EXPECT_EQ(unmapped->mapping(), nullptr);
}

TEST(LayerMapping, StandaloneEndsAndComponentLists) {
  auto hrc = test::make_layer(LayerType::InputConv2D, test::input_conv2d_params(8, 8, 3, 4), "hrc");
  LayerMappingBuilder::map_standalone(hrc, {component(hw::Type::HRC, 0, 0)}, 0, kEndpoint);
  auto& h = map_of(hrc);
  ASSERT_EQ(h.sources.size(), 1u);
  ASSERT_EQ(h.sources[0]->size(), 1u);
  EXPECT_EQ((*h.sources[0])[0].type, hw::Type::HRC);
  EXPECT_EQ((*h.sources[0])[0].ident, hw::Ident{});
  ASSERT_EQ(h.destinations.size(), 1u);
  EXPECT_TRUE(is_endpoint_list(h.destinations[0]));
  EXPECT_TRUE(h.p2p_out);
  EXPECT_FALSE(h.p2p_in);
  EXPECT_EQ(h.next_np_layer, 255);

  auto conv = test::make_layer(LayerType::Conv2D, test::conv2d_params(4), "c");
  const auto a = cnp(2), b = cnp(3);
  const auto s = component(hw::Type::SKIP_DMA_STORE, 2, 0, 0, 1);
  const auto l = component(hw::Type::SKIP_DMA_LOAD, 3, 0, 0, 1);
  LayerMappingBuilder::map_standalone(conv, {a, s, b, l}, 1, kEndpoint);
  auto& m = map_of(conv);
  ASSERT_EQ(m.components->size(), 2u);
  EXPECT_EQ((*m.components)[0].ident, a.ident);
  EXPECT_EQ((*m.components)[1].ident, b.ident);
  ASSERT_EQ(m.skipdma_stores.size(), 1u);
  EXPECT_EQ(m.skipdma_stores[0].ident, s.ident);
  ASSERT_EQ(m.skipdma_loads.size(), 1u);
  EXPECT_TRUE(is_endpoint_list(m.sources[0]));
  EXPECT_FALSE(m.tnpb_skipdma);  // a CNP layer with skip DMAs

  auto t = test::make_layer(LayerType::BufferTempConv, test::buffer_temp_conv_params(4), "t");
  LayerMappingBuilder::map_standalone(t, {component(hw::Type::TNP_B, 2, 3)}, 2, kEndpoint);
  EXPECT_FALSE(map_of(t).tnpb_skipdma);
  LayerMappingBuilder::map_standalone(t, {component(hw::Type::TNP_B, 2, 3), s}, 2, kEndpoint);
  EXPECT_TRUE(map_of(t).tnpb_skipdma);
}

TEST(LayerMapping, StoreAccessors) {
  const auto s1 = component(hw::Type::SKIP_DMA_STORE, 1, 0, 0, 1);
  const auto s2 = component(hw::Type::SKIP_DMA_STORE, 2, 0, 0, 2);
  const auto s3 = component(hw::Type::SKIP_DMA_STORE, 3, 0, 0, 3);
  struct Case {
    std::vector<hw::Component> stores;
    bool dual;
    int store, dual_index;
  };
  const Case cases[] = {
      {{}, false, -1, -1}, {{}, true, -1, -1},       {{s1}, false, 0, -1},      {{s1}, true, -1, 0},
      {{s1, s2}, false, 0, -1}, {{s1, s2}, true, 0, 1}, {{s1, s2, s3}, false, -1, -1}, {{s1, s2, s3}, true, -1, 2},
  };
  for (const auto& c : cases) {
    LayerMapping m;
    m.skipdma_stores = c.stores;
    if (c.dual) {
      m.merge_info = std::make_unique<MergeLayerMapInfo>();
      m.merge_info->dual_output = true;
    }
    EXPECT_EQ(m.get_skipdma_store_index(), c.store) << c.stores.size() << " dual " << c.dual;
    EXPECT_EQ(m.get_skipdma_store_dual_output_index(), c.dual_index) << c.stores.size() << " dual " << c.dual;
    EXPECT_EQ(m.skipdma_store() == nullptr, c.store < 0);
    EXPECT_EQ(m.skipdma_store_dual_output() == nullptr, c.dual_index < 0);
    if (c.store >= 0) {
      EXPECT_EQ(m.skipdma_store(), &m.skipdma_stores[size_t(c.store)]);
    }
  }
  LayerMapping two_loads;
  two_loads.skipdma_loads = {s1, s2};
  EXPECT_EQ(two_loads.skipdma_load(), &two_loads.skipdma_loads[0]);
  EXPECT_EQ(LayerMapping{}.skipdma_load(), nullptr);
}

TEST(LayerMappingLinks, Chain) {
  auto g = test::chain_graph();
  const auto layers = g.list({"a", "b", "c"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto &a = map_of(g["a"]), &b = map_of(g["b"]), &c = map_of(g["c"]);
  ASSERT_EQ(a.sources.size(), 1u);
  EXPECT_TRUE(is_endpoint_list(a.sources[0]));
  ASSERT_EQ(a.destinations.size(), 1u);
  EXPECT_EQ(a.destinations[0], b.components);  // the very list object
  EXPECT_EQ(a.next_np_layer, b.np_layer);
  EXPECT_FALSE(a.p2p_out);
  ASSERT_EQ(b.sources.size(), 1u);
  EXPECT_EQ(b.sources[0], a.components);
  ASSERT_EQ(c.destinations.size(), 1u);
  EXPECT_TRUE(is_endpoint_list(c.destinations[0]));
  EXPECT_TRUE(c.p2p_out);
  EXPECT_EQ(c.next_np_layer, 255);

  // Sizes written once are seen through every link.
  (*b.components)[0].mem_info.input_size = 1234;
  EXPECT_EQ((*a.destinations[0])[0].mem_info.input_size, 1234u);
}

TEST(LayerMappingLinks, ResidualAdd) {
  auto g = test::residual_graph();  // input -> x -> y -> add(y, x) -> z
  const auto layers = g.list({"x", "y", "add", "z"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto &x = map_of(g["x"]), &y = map_of(g["y"]), &z = map_of(g["z"]);
  EXPECT_EQ(x.np_layer, 1);
  EXPECT_EQ(y.np_layer, 2);
  EXPECT_EQ(map_of(g["add"]).np_layer, 255);
  EXPECT_EQ(z.np_layer, 3);

  // x is the skip source: depths x 2, y 3, add 4; widest gap to its outbound 2 -> 1.
  // First of all layers -> channel 1; two outbound layers -> not a single target.
  ASSERT_TRUE(x.skipdma_store_info);
  EXPECT_EQ(x.skipdma_store_info->fifo_depth, 1);
  EXPECT_EQ(x.skipdma_store_info->channel, 1);
  EXPECT_EQ(x.skipdma_store_info->single_target, 0);
  EXPECT_FALSE(y.skipdma_store_info);

  // z takes the deeper branch (y) as its source and x through the load.
  ASSERT_EQ(z.sources.size(), 1u);
  EXPECT_EQ(z.sources[0], y.components);
  EXPECT_EQ(y.destinations.size(), 1u);
  EXPECT_EQ(y.destinations[0], z.components);
  EXPECT_EQ(y.next_np_layer, 3);

  // Link numbers of z: 4 layers -> a = 5; z needs a load -> +4 = 9, 10, 11, 12.
  ASSERT_TRUE(z.merge_info);
  EXPECT_TRUE(z.merge_info->is_add);
  EXPECT_EQ(z.merge_info->link_id, 10u);
  EXPECT_TRUE(z.merge_info->not_first_in_pass);
  const auto add_vars = g["add"]->variables();
  EXPECT_EQ(z.merge_info->a_shift, add_vars->get("a_shift"));  // in0 (y) is the deeper one
  EXPECT_EQ(z.merge_info->b_shift, add_vars->get("b_shift"));
  EXPECT_EQ(z.merge_info->output_shift, add_vars->get("output_shift"));
  ASSERT_TRUE(z.skipdma_load_info);
  EXPECT_EQ(z.skipdma_load_info->np_layer, 9);
  EXPECT_EQ(z.skipdma_load_info->fifo_depth, 1);  // |3 - 2|
  EXPECT_EQ(z.skipdma_load_info->channel, x.skipdma_store_info->channel);
  EXPECT_EQ(z.skipdma_load_info->channel_offset, 0u);
}

TEST(LayerMappingLinks, AddWithSwappedInputsKeepsTheDeeperShiftInA) {
  ModelBuilder g;
  g.input(8, 8, 8);
  g.conv("p");
  g.conv("x");
  g.conv("y");
  g.add_merge("add", "p", "y");  // in0 is the shallower input
  g.conv("z");
  const auto layers = g.list({"p", "x", "y", "add", "z"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto& z = map_of(g["z"]);
  auto& p = map_of(g["p"]);
  const auto add_vars = g["add"]->variables();
  EXPECT_EQ(z.merge_info->a_shift, add_vars->get("b_shift"));
  EXPECT_EQ(z.merge_info->b_shift, add_vars->get("a_shift"));
  EXPECT_EQ(z.sources[0], map_of(g["y"]).components);
  // p: depth 2, outbound x (3) and add (5): gap 3 -> fifo depth 2.
  EXPECT_EQ(p.skipdma_store_info->fifo_depth, 2);
  EXPECT_EQ(z.skipdma_load_info->fifo_depth, 2);  // |2 - 4|
  EXPECT_EQ(z.skipdma_load_info->channel, p.skipdma_store_info->channel);
}

TEST(LayerMappingLinks, SkipSourceFeedingOnlyTheMerge) {
  // input -> s -> a -> b -> add(b, a) -> z: a's only outbound besides b... use a
  // source whose only outbound is the merge.
  ModelBuilder g;
  g.input(8, 8, 8);
  g.conv("s");
  g.conv("a", {"s"});
  g.conv("k", {"s"});
  g.conv("b", {"k"});
  g.add_merge("add", "b", "a");
  g.conv("z");
  const auto layers = g.list({"s", "a", "k", "b", "add", "z"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto& a = map_of(g["a"]);
  ASSERT_TRUE(a.skipdma_store_info);
  // Link numbers of a: 6 layers -> 7; walking from the second pass layer (a, which
  // needs a store) -> 11, 12, 13, 14.
  EXPECT_EQ(a.next_np_layer, 13);
  EXPECT_FALSE(a.p2p_out);
  EXPECT_EQ(a.skipdma_store_info->single_target, 1);
  // a is the second of all layers and the first needing a store: channel 1 + 2*1.
  EXPECT_EQ(a.skipdma_store_info->channel, 3);
  EXPECT_EQ(map_of(g["z"]).skipdma_load_info->channel, 3);
}

TEST(LayerMappingLinks, EqualBranchesLinkTheFirstInputAndLoadTheSecond) {
  // input -> s -> (a, b) -> add(a, b) -> z: both inputs at depth 3.
  ModelBuilder g;
  g.input(8, 8, 8);
  g.conv("s");
  g.conv("a", {"s"});
  g.conv("b", {"s"});
  g.add_merge("add", "a", "b");
  g.conv("z");
  const auto layers = g.list({"s", "a", "b", "add", "z"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto &a = map_of(g["a"]), &b = map_of(g["b"]), &z = map_of(g["z"]);
  EXPECT_EQ(z.sources[0], a.components);
  EXPECT_FALSE(a.skipdma_store_info);
  ASSERT_TRUE(b.skipdma_store_info);
  EXPECT_EQ(z.skipdma_load_info->channel, b.skipdma_store_info->channel);
  EXPECT_EQ(z.skipdma_load_info->fifo_depth, 0);
  const auto add_vars = g["add"]->variables();
  EXPECT_EQ(z.merge_info->a_shift, add_vars->get("a_shift"));  // the linked (first) input's shift
  EXPECT_EQ(z.merge_info->b_shift, add_vars->get("b_shift"));
}

TEST(LayerMappingLinks, ConcatenateChannelOffsets) {
  {
    auto g = test::concat_graph();  // input -> a -> b -> cat(b, a) -> d
    const auto layers = g.list({"a", "b", "cat", "d"});
    HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
    EXPECT_FALSE(map_of(g["a"]).output_channel_offset);
    EXPECT_FALSE(map_of(g["b"]).output_channel_offset);
    auto& d = map_of(g["d"]);
    EXPECT_FALSE(d.merge_info->is_add);
    EXPECT_FALSE(d.merge_info->a_shift);
    EXPECT_EQ(d.skipdma_load_info->channel_offset, 8u);  // in0 (b) is deeper: b's 8 channels
  }
  {
    ModelBuilder g;
    g.input(8, 8, 8);
    g.conv("a", {}, 4);
    g.conv("b", {}, 8);
    g.concat("cat", "a", "b");  // in1 is the deeper one
    g.conv("d");
    const auto layers = g.list({"a", "b", "cat", "d"});
    HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
    ASSERT_TRUE(map_of(g["b"]).output_channel_offset);
    EXPECT_EQ(*map_of(g["b"]).output_channel_offset, 4u);  // a's channel count
    EXPECT_EQ(map_of(g["d"]).skipdma_load_info->channel_offset, 0u);
  }
}

TEST(LayerMappingLinks, TnpBFifo) {
  auto g = test::tnp_b_graph();  // input -> a -> t -> b
  const auto layers = g.list({"a", "t", "b"});
  HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
  auto &a = map_of(g["a"]), &t = map_of(g["t"]);
  EXPECT_EQ(t.np_layer, 3);
  EXPECT_TRUE(t.tnpb_skipdma);
  // fifo_size 2 at position 1 of all layers: store {3, 1, 1}, load {np_layer - 1, 3, 1, 0}.
  ASSERT_TRUE(t.skipdma_store_info);
  EXPECT_EQ(t.skipdma_store_info->fifo_depth, 3);
  EXPECT_EQ(t.skipdma_store_info->single_target, 1);
  EXPECT_EQ(t.skipdma_store_info->channel, 1);
  ASSERT_TRUE(t.skipdma_load_info);
  EXPECT_EQ(t.skipdma_load_info->np_layer, 2);
  EXPECT_EQ(t.skipdma_load_info->fifo_depth, 3);
  EXPECT_EQ(t.skipdma_load_info->channel, 1);
  // a sends to t's NPs and to t's FIFO load.
  ASSERT_EQ(a.destinations.size(), 2u);
  EXPECT_EQ(a.destinations[0], t.components);
  ASSERT_EQ(a.destinations[1]->size(), 1u);
  EXPECT_EQ((*a.destinations[1])[0].type, hw::Type::SKIP_DMA_LOAD);
  // t's stores count as inputs.
  EXPECT_EQ(t.input_components().size(), 3u);  // a's NP, load, store
  EXPECT_EQ(t.output_components().size(), 1u);  // b's NP

  // The lists handed out without a copy hold the same components as the copies: one
  // list as it stands (t's output, a's input) is the mapping's own, anything joined (a's
  // two destination lists, t's NP with its load and store) is built into the storage.
  auto idents = [](ComponentList const& list) {
    std::vector<std::pair<hw::Type, hw::Ident>> out;
    for (auto const& c : list) out.emplace_back(c.type, c.ident);
    return out;
  };
  ComponentList storage;
  EXPECT_EQ(&t.output_components(&storage), t.destinations[0].get());
  EXPECT_EQ(&a.input_components(&storage), a.sources[0].get());
  EXPECT_EQ(&a.output_components(&storage), &storage);
  EXPECT_EQ(idents(storage), idents(a.output_components()));
  EXPECT_EQ(&t.input_components(&storage), &storage);
  EXPECT_EQ(idents(storage), idents(t.input_components()));
}

TEST(LayerMappingLinks, SkipDmaChannelsBeyondTheRegistersAreAMappingFailure) {
  // The skip-DMA registers address channels 0 to 15; a pass using another channel is
  // refused as a mapping failure and leaves no mapping on its layers.
  struct Case {
    const char* name;
    ModelBuilder (*graph)();
    std::initializer_list<const char*> layers;
    size_t layer;  // the one given skip-DMA components, and named in the refusal
    hw::Type type;
    uint8_t channel;
    const char* expected;  // "" for accepted
  } const cases[] = {
      {"store 16", test::residual_graph, {"x", "y", "add", "z"}, 0, hw::Type::SKIP_DMA_STORE, 16,
       "Error when mapping layer 'x': skip-DMA channel 16 is beyond the 16 channels the skip-DMA registers address"},
      {"store 15", test::residual_graph, {"x", "y", "add", "z"}, 0, hw::Type::SKIP_DMA_STORE, 15, ""},
      {"load 16", test::residual_graph, {"x", "y", "add", "z"}, 3, hw::Type::SKIP_DMA_LOAD, 16,
       "Error when mapping layer 'z': skip-DMA channel 16 is beyond the 16 channels the skip-DMA registers address"},
      {"load 127", test::residual_graph, {"x", "y", "add", "z"}, 3, hw::Type::SKIP_DMA_LOAD, 127,
       "Error when mapping layer 'z': skip-DMA channel 127 is beyond the 16 channels the skip-DMA registers address"},
      {"TNP-B store 16", test::tnp_b_graph, {"a", "t", "b"}, 1, hw::Type::SKIP_DMA_STORE, 16,
       "Error when mapping layer 't': skip-DMA channel 16 is beyond the 16 channels the skip-DMA registers address"},
      {"TNP-B load 200", test::tnp_b_graph, {"a", "t", "b"}, 1, hw::Type::SKIP_DMA_LOAD, 200,
       "Error when mapping layer 't': skip-DMA channel 200 is beyond the 16 channels the skip-DMA registers address"},
  };
  for (auto const& c : cases) {
    auto g = c.graph();
    const auto layers = g.list(c.layers);
    auto lists = one_np_each(layers);
    auto& skip = lists[c.layer];
    if (!layers[c.layer]->is_target_component(ComponentKind::TNP_B)) skip.push_back(component(c.type, 9, 0, 0, 0));
    for (auto& placed : skip)
      if (placed.type == c.type) placed.ident.channel = c.channel;
    if (*c.expected == 0) {
      HardwarePass pass(layers, layers, lists, kEndpoint);
      EXPECT_NE(layers[c.layer]->mapping(), nullptr) << c.name;
      continue;
    }
    try {
      HardwarePass pass(layers, layers, lists, kEndpoint);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (MappingRefusal const& e) {
      EXPECT_EQ(e.status.code, 1) << c.name;
      EXPECT_EQ(e.status.message, c.expected) << c.name;
    }
    for (auto const& layer : layers) EXPECT_EQ(layer->mapping(), nullptr) << c.name << " " << layer->get_name();
  }
}

TEST(LayerMappingLinks, AlternateBranches) {
  auto g = test::split_graph();  // input -> s -> (l1 -> l2), (r1 -> r2)
  const auto layers = g.list({"s", "l1", "l2", "r1", "r2"});
  auto lists = one_np_each(layers);
  lists[3].push_back(cnp(9, 1));  // r1 on two NPs
  HardwarePass pass(layers, layers, lists, kEndpoint);
  auto &s = map_of(g["s"]), &l1 = map_of(g["l1"]), &r1 = map_of(g["r1"]);
  ASSERT_EQ(s.destinations.size(), 2u);
  EXPECT_EQ(s.destinations[0], l1.components);
  EXPECT_EQ(s.destinations[1], r1.components);
  EXPECT_EQ(s.next_np_layer, l1.np_layer);
  ASSERT_TRUE(l1.alt_info && r1.alt_info);
  EXPECT_FALSE(l1.alt_info->is_second);
  EXPECT_EQ(l1.alt_info->nps_count, 3u);
  EXPECT_EQ(l1.alt_info->first_np_layer, 0);
  EXPECT_TRUE(r1.alt_info->is_second);
  EXPECT_EQ(r1.alt_info->nps_count, 3u);
  EXPECT_EQ(r1.alt_info->first_np_layer, l1.np_layer);
  EXPECT_EQ(r1.sources[0], s.components);
}

// An alternate layer whose second branch does not go on in its pass is refused, named.
TEST(LayerMappingLinks, AlternateBranchOutsideThePassIsRefused) {
  // input -> c1, input -> c2; add = Add(c1, c2); c4 reads c2; c5 reads add. add and c4
  // are equally deep, so c2 feeds two branches; add's goes on in c5.
  ModelBuilder merge;
  merge.input(8, 8, 8);
  merge.conv("c1");
  merge.conv("c2", {"input"});
  merge.add_merge("add", "c1", "c2");
  merge.conv("c4", {"c2"});
  merge.conv("c5", {"add"});
  auto split = test::split_graph();  // input -> s -> (l1 -> l2), (r1 -> r2)
  struct Case {
    const char* what;
    LayerList pass, all;
    const char* named;
  };
  const Case cases[] = {
      {"a reader outside the pass", split.list({"s", "l1", "l2"}), split.list({"s", "l1", "l2", "r1", "r2"}), "s"},
      {"a merge reader going on outside the pass", merge.list({"c1", "c2", "add", "c4"}),
       merge.list({"c1", "c2", "add", "c4", "c5"}), "c2"},
  };
  for (auto const& c : cases) {
    try {
      HardwarePass pass(c.pass, c.all, one_np_each(c.pass), kEndpoint);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Error when mapping layer '") + c.named +
                    "': Hw partial reconfiguration with layers on the second branch is not yet implemented.")
          << c.what;
    }
  }
}

// A generation that runs chains only hands an alternate layer's output out: its pass
// links it as any other layer, and no reader gets alternate records.
TEST(LayerMappingLinks, AlternateReadersHandedOut) {
  auto g = test::split_graph();  // input -> s -> (l1 -> l2), (r1 -> r2)
  const auto all = g.list({"s", "l1", "l2", "r1", "r2"});
  {
    // s ends its pass: its output goes to the DMA endpoint, as a last layer's does.
    const auto layers = g.list({"s"});
    HardwarePass pass(layers, all, one_np_each(layers), kEndpoint, AlternateReaders::handed_out);
    auto& s = map_of(g["s"]);
    ASSERT_EQ(s.destinations.size(), 1u);
    ASSERT_EQ(s.destinations[0]->size(), 1u);
    EXPECT_EQ(s.destinations[0]->front().type, hw::Type::DMA_ENDPOINT);
    EXPECT_EQ(s.next_np_layer, 255);
    EXPECT_TRUE(s.p2p_out);
  }
  {
    // A reader in the pass is linked as in a chain, the other reader left out.
    const auto layers = g.list({"s", "l1", "l2"});
    HardwarePass pass(layers, all, one_np_each(layers), kEndpoint, AlternateReaders::handed_out);
    auto &s = map_of(g["s"]), &l1 = map_of(g["l1"]);
    ASSERT_EQ(s.destinations.size(), 1u);
    EXPECT_EQ(s.destinations[0], l1.components);
    EXPECT_EQ(s.next_np_layer, l1.np_layer);
    EXPECT_FALSE(s.p2p_out);
    ASSERT_EQ(l1.sources.size(), 1u);
    EXPECT_EQ(l1.sources[0], s.components);
    EXPECT_EQ(l1.alt_info, nullptr);
  }
}

TEST(LayerMappingLinks, AlternateBranchThroughAMergeNobodyReadsIsRefused) {
  // input -> a; cat = Concatenate(a, input); b reads a. cat and b are equally deep, so a
  // feeds two branches, and cat's branch goes on in no layer.
  ModelBuilder g;
  g.input(8, 8, 8);
  g.conv("a");
  g.concat("cat", "a", "input");
  g.conv("b", {"a"});
  const auto layers = g.list({"a", "cat", "b"});
  try {
    HardwarePass pass(layers, layers, one_np_each(layers), kEndpoint);
    FAIL() << "no exception";
  } catch (MappingRefusal const& e) {
    EXPECT_EQ(e.status.code, 1);
    EXPECT_EQ(e.status.message, "Error when mapping layer 'cat': A merge layer that no layer reads cannot be linked.");
  }
  for (auto const& layer : layers) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
}

TEST(LayerMappingLinks, FifoIndexOfAMissingLayer) {
  auto g = test::chain_graph();
  EXPECT_EQ(get_fifo_index(g["b"], g.list({"a", "b"})), 1u);
  try {
    get_fifo_index(g["c"], g.list({"a", "b"}));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Layer not found in the sequence.");
  }
}

TEST(LayerMappingLinks, FirstLayerLinkNumbers) {
  auto g = test::residual_graph();
  const auto all = g.list({"x", "y", "add", "z"});
  // First of its pass: (number of layers) + 1 = 5.
  EXPECT_EQ(skipdma_channel_ids(g["x"], all, all), 0x08070605u);
  EXPECT_EQ(skipdma_channel_ids(g["z"], all, all), 0x0c0b0a09u);
}

TEST(HardwarePass, LaterPassLinksToThePreviousOne) {
  auto g = test::chain_graph();
  const auto all = g.list({"a", "b", "c"});
  auto first = std::make_shared<HardwarePass>(g.list({"a", "b"}), all, one_np_each(g.list({"a", "b"})), kEndpoint);
  HardwarePass second(g.list({"c"}), all, {{cnp(7)}}, first);
  auto &b = map_of(g["b"]), &c = map_of(g["c"]);
  ASSERT_EQ(b.destinations.size(), 1u);
  EXPECT_EQ(b.destinations[0], c.components);
  EXPECT_FALSE(b.p2p_out);
  EXPECT_EQ(b.next_np_layer, 3);  // b's np_layer 2 + 1
  EXPECT_EQ(c.input_np_layer, 3);
  ASSERT_EQ(c.sources.size(), 2u);
  EXPECT_TRUE(is_endpoint_list(c.sources[0]));
  EXPECT_EQ(c.sources[1], b.components);
  EXPECT_EQ(c.np_layer, 1);
  EXPECT_EQ(second.size(), 1u);

  // The first pass no longer sends to a DMA endpoint: a pass after it has no input.
  try {
    HardwarePass third(g.list({"c"}), all, {{cnp(8)}}, first);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The previous pass gives its output to no DMA endpoint.");
  }
}

TEST(HardwarePass, ReleasingAPassUnmapsOnlyWhatItMapped) {
  auto g = test::chain_graph();
  const auto all = g.list({"a", "b", "c"});
  {
    HardwarePass pass(all, all, one_np_each(all), kEndpoint);
    EXPECT_NE(g["a"]->mapping(), nullptr);
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(g[name]->mapping(), nullptr) << name;

  // A pass that outlives a re-map must not erase the newer mappings.
  auto old_pass = std::make_unique<HardwarePass>(all, all, one_np_each(all), kEndpoint);
  HardwarePass new_pass(all, all, one_np_each(all), kEndpoint);
  const auto newer = g["b"]->mapping();
  old_pass.reset();
  EXPECT_EQ(g["b"]->mapping(), newer);
}
