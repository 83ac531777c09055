/*
 * Tests MeshMapper on hand-made meshes. The mapper keeps one NP list per hardware type, sorted by
 * a priority flag and then by identifier. NPs are held either by reservations, which are replaced
 * as a whole, or by allocations, which are released together or by a new pass. map_layer splits a
 * layer into shares, asks the constraints' select hook for NPs and skip-DMA channels type by type,
 * and reports through new_pass when it had to release everything. Each Fixture builds a device,
 * scripted constraints, a scripted checker and a mapper over them, then resets the mapper.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <velmo/mesh_mapper.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/scripted_checker.h"
#include "support/test_devices.h"

using namespace velmo;
using namespace velmo::test;

namespace {

using Idents = std::vector<hw::Ident>;
using T = hw::Type;

// The channel defaults to 0, so NP identifiers carry channel 0 and only skip-DMA identifiers name
// other channels.
hw::Ident id(uint8_t col, uint8_t row, uint8_t slot, uint8_t channel = 0) { return {col, row, slot, channel}; }

// The NP gets channel 0 and the given type set; the last field is true here, while the skip-DMA
// entries below pass false.
np::Info np_at(uint8_t col, uint8_t row, uint8_t slot, std::set<hw::Type> types) {
  return {id(col, row, slot), std::move(types), true};
}

// Skip-DMA engines at slot 3 of nodes (1, 1), (2, 1) ..., each with `channels` channels.
std::vector<np::Info> skip_engines(uint8_t count, uint8_t channels) {
  // The channel count goes in the identifier's channel field; the mapper expands it into channels
  // 0 to count-1, and a count of 0 gives no channels at all.
  std::vector<np::Info> engines;
  for (uint8_t i = 1; i <= count; ++i) {
    // Each engine serves both store and load, and the two types get separate lists.
    engines.push_back({id(i, 1, 3, channels), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}, false});
  }
  return engines;
}

// A mapper over a hand-made mesh, with a scripted checker and scripted constraints.
struct Fixture {
  // Members are initialised in declaration order: device, then constraints and checker over it,
  // then the mapper over both. The mapper must stay declared after the checker and constraints it
  // refers to.
  explicit Fixture(std::vector<np::Info> nps, std::vector<np::Info> skip_dmas = {}, HwVersion version = Bench_v2)
      : device(make_test_device(version,
                                make_mesh(ip_version_of(version), std::move(nps), true, std::move(skip_dmas)))),
        constraints(std::make_shared<ScriptedMapConstraints>(device)),
        checker(*device),
        mapper(checker, *constraints) {
    // The tests read the mapper's lists right after construction, so they depend on the state
    // reset leaves.
    mapper.reset();
  }

  // Maps one layer of a model with the model's layer list.
  std::tuple<std::vector<hw::Component>, MappingStatus> map(std::shared_ptr<Layer> const& layer,
                                                           LayerList const& layers, Idents const& reserved = {}) {
    // new_pass is passed by pointer and read after the call; the reservation is given afresh on
    // each call and replaces the previous one.
    return mapper.map_layer(layer, reserved, false, &new_pass, layers);
  }

  std::shared_ptr<TestDevice> device;
  // Held as a shared pointer so tests can set limits and hooks after the mapper was built over it.
  std::shared_ptr<ScriptedMapConstraints> constraints;
  ScriptedChecker checker;
  MeshMapper mapper;
  // Set by map_layer when the layer had to start a new pass.
  bool new_pass = false;
};

// nps.at throws for a type the mesh has no list of, so this is only used for types present; the
// order returned is the mapper's priority order.
Idents list_of(MeshMapper const& mapper, hw::Type type) {
  Idents idents;
  for (auto const& status : mapper.nps.at(type)) idents.push_back(status.ident);
  return idents;
}

// Keeps the components' order, so share order can be compared with list order.
Idents idents_of(std::vector<hw::Component> const& components, hw::Type type) {
  Idents idents;
  for (auto const& c : components)
    if (c.type == type) idents.push_back(c.ident);
  return idents;
}

// Eight CNP1 NPs: nodes (1..4, 1), slots 0 and 1.
std::vector<np::Info> eight_cnps() { return np_grid(4, 1, 2, {T::CNP1}); }

// input (w x h x c) -> "conv" with `filters` filters.
std::unique_ptr<Model> conv(uint32_t width, uint32_t height = 4, uint32_t channels = 2, int filters = 4) {
  // Defaults: height 4, 2 channels, 4 filters; only the width varies between tests.
  return conv2d_model(width, height, channels, conv2d_params(filters));
}

}  // namespace

// --- lists ----------------------------------------------------------------------------------

TEST(MeshMapper, ConvolutionsPreferNpsThatCannotServeDenseLayers) {
  // Flags: 0 plain, 1 in a node with an FNP3-capable NP, 3 FNP3-capable, 4 FNP2-capable,
  // 5 FNP2-capable in a node with an FNP3, 7 both.
  Fixture f({
      np_at(3, 1, 0, {T::CNP1, T::FNP2, T::FNP3}),  // 7
      np_at(2, 1, 0, {T::CNP1, T::FNP2}),           // 5 (node 2 has the FNP3 below)
      np_at(2, 1, 1, {T::FNP3}),                    // 3, not a CNP
      np_at(9, 1, 1, {T::CNP1, T::FNP2}),           // 4
      np_at(1, 1, 1, {T::CNP1, T::FNP3}),           // 3
      np_at(1, 1, 0, {T::CNP1}),                    // 1
      np_at(9, 1, 0, {T::CNP1}),                    // 0
      np_at(8, 1, 0, {T::CNP1}),                    // 0
  });
  // Flag 0 comes first, with ties broken by identifier ((8,1,0) before (9,1,0)), then flags 1, 3,
  // 4, 5 and 7. (2,1,1) is FNP3-only and is absent from the CNP1 list.
  EXPECT_EQ(list_of(f.mapper, T::CNP1),
            (Idents{id(8, 1, 0), id(9, 1, 0), id(1, 1, 0), id(1, 1, 1), id(9, 1, 1), id(2, 1, 0), id(3, 1, 0)}));
  // The FNP3 list uses the same ordering: two flag-3 NPs by identifier, then the flag-7 NP.
  EXPECT_EQ(list_of(f.mapper, T::FNP3), (Idents{id(1, 1, 1), id(2, 1, 1), id(3, 1, 0)}));
  EXPECT_EQ(list_of(f.mapper, T::FNP2), (Idents{id(9, 1, 1), id(2, 1, 0), id(3, 1, 0)}));
  // A type the mesh lacks has no list, and max_nps answers 0 instead of throwing.
  EXPECT_EQ(f.mapper.nps.count(T::TNP_B), 0u);
  EXPECT_EQ(f.mapper.max_nps(T::TNP_B), 0u);
}

TEST(MeshMapper, NodeOfAnFnp3ComesAfterOtherNodes) {
  Fixture f({np_at(1, 1, 0, {T::CNP1}), np_at(1, 1, 1, {T::CNP1, T::FNP3}), np_at(2, 1, 0, {T::CNP1}),
             np_at(2, 1, 1, {T::CNP1})});
  // (1,1,1) is FNP3-capable, so its node neighbour (1,1,0) gets flag 1. Both NPs of node 2 have
  // flag 0 and move ahead of node 1.
  EXPECT_EQ(list_of(f.mapper, T::CNP1), (Idents{id(2, 1, 0), id(2, 1, 1), id(1, 1, 0), id(1, 1, 1)}));
}

TEST(MeshMapper, PriorityOrder) {
  const MeshMapper::PriorityFlags flags{{id(1, 1, 0), 1}, {id(2, 1, 0), 0}, {id(3, 1, 0), 1}};
  // Flags are compared first: 0 against 1.
  EXPECT_TRUE(MeshMapper::np_priority_less(flags, id(2, 1, 0), id(1, 1, 0)));
  EXPECT_FALSE(MeshMapper::np_priority_less(flags, id(1, 1, 0), id(2, 1, 0)));
  // Equal flags (1 and 1) fall back to identifier order, column 1 before column 3.
  EXPECT_TRUE(MeshMapper::np_priority_less(flags, id(1, 1, 0), id(3, 1, 0)));
  // Without flags: 0, then identifier order, channel included.
  EXPECT_TRUE(MeshMapper::np_priority_less(flags, id(5, 1, 0), id(1, 1, 0)));
  // With everything else equal, the channel decides.
  EXPECT_TRUE(MeshMapper::np_priority_less(flags, id(5, 1, 0, 0), id(5, 1, 0, 1)));
  // Equal identifiers compare false, as a strict ordering needs.
  EXPECT_FALSE(MeshMapper::np_priority_less(flags, id(5, 1, 0), id(5, 1, 0)));
}

TEST(MeshMapper, SkipDmaChannelsOfEveryEngine) {
  Fixture f(eight_cnps(), skip_engines(3, 4));
  Idents expected;
  // Engine-major, channel-minor: 3 engines times 4 channels gives 12 entries per list.
  for (uint8_t e = 1; e <= 3; ++e)
    for (uint8_t c = 0; c < 4; ++c) expected.push_back(id(e, 1, 3, c));
  EXPECT_EQ(list_of(f.mapper, T::SKIP_DMA_STORE), expected);
  EXPECT_EQ(list_of(f.mapper, T::SKIP_DMA_LOAD), expected);

  // Engines with 0 channels leave both skip-DMA lists empty.
  Fixture none(eight_cnps(), skip_engines(2, 0));
  EXPECT_EQ(none.mapper.max_nps(T::SKIP_DMA_STORE), 0u);
  EXPECT_TRUE(none.mapper.available_nps(T::SKIP_DMA_LOAD).empty());
  EXPECT_EQ(none.mapper.available_count(T::SKIP_DMA_LOAD), 0u);
  // available_count answers 0 for a type without a list rather than throwing.
  EXPECT_EQ(none.mapper.available_count(T::FNP3), 0u);  // a type the mesh has no list of
}

TEST(MeshMapper, ReservationsAndAllocations) {
  Fixture f({np_at(1, 1, 0, {T::CNP1}), np_at(1, 1, 1, {T::CNP1, T::FNP2}), np_at(2, 1, 0, {T::CNP1})},
            skip_engines(1, 2));
  // A reservation removes the NP from max_nps as well as from the available lists: three CNP1s
  // minus one leaves 2.
  f.mapper.reserve_nps({id(2, 1, 0)});
  EXPECT_EQ(f.mapper.max_nps(T::CNP1), 2u);
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), (Idents{id(1, 1, 0), id(1, 1, 1)}));
  EXPECT_EQ(f.mapper.available_count(T::CNP1), 2u);

  // Type 0 marks the NP in every list; a type marks it in that list only.
  f.mapper.allocate_np(id(1, 1, 1), T(0));
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), (Idents{id(1, 1, 0)}));
  EXPECT_TRUE(f.mapper.available_nps(T::FNP2).empty());
  // Allocations, unlike reservations, stay within max_nps.
  EXPECT_EQ(f.mapper.max_nps(T::CNP1), 2u);  // allocated NPs still count
  // Allocating channel 1 as a store leaves the load list untouched.
  f.mapper.allocate_np(id(1, 1, 3, 1), T::SKIP_DMA_STORE);
  EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_STORE), (Idents{id(1, 1, 3, 0)}));
  EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_LOAD), (Idents{id(1, 1, 3, 0), id(1, 1, 3, 1)}));
  // Neither reserved nor allocated, counted without the list.
  EXPECT_EQ(f.mapper.available_count(T::CNP1), 1u);
  EXPECT_EQ(f.mapper.available_count(T::FNP2), 0u);
  EXPECT_EQ(f.mapper.available_count(T::SKIP_DMA_STORE), 1u);
  EXPECT_EQ(f.mapper.available_count(T::SKIP_DMA_LOAD), 2u);

  // Releasing keeps the reservation; a new reservation replaces the old one.
  f.mapper.deallocate_nps();
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), (Idents{id(1, 1, 0), id(1, 1, 1)}));
  f.mapper.reserve_nps({id(1, 1, 0), id(1, 1, 3, 0)});
  // Lists keep priority order after a reservation changes: (2,1,0) has flag 0 and (1,1,1),
  // FNP2-capable, has flag 4.
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), (Idents{id(2, 1, 0), id(1, 1, 1)}));  // FNP2-capable last
  EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_STORE), (Idents{id(1, 1, 3, 1)}));
  // An empty reservation clears the previous one, restoring all three CNP1s.
  f.mapper.reserve_nps({});
  EXPECT_EQ(f.mapper.max_nps(T::CNP1), 3u);
}

TEST(MeshMapper, FullyConnectedNpType) {
  Fixture f({np_at(1, 1, 0, {T::FNP2}), np_at(1, 1, 1, {T::FNP3})});
  auto model = single_layer_model(LayerType::Dense1D, dense1d_params(10), 1, 1, 16);
  auto const& dense = *model->get_layer("layer");
  // The scripted checker decides whether the layer fits an FNP3; here it does, and the mesh has an
  // unreserved FNP3.
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP3);
  f.checker.fnp3_fits = false;
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP2);
  f.mapper.allocate_np(id(1, 1, 0), T(0));
  // Allocation does not change the answer; it only depends on the type existing unreserved in the
  // mesh.
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP2);  // taken, but the mesh has one
  f.checker.fnp3_fits = true;
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP3);
  f.mapper.allocate_np(id(1, 1, 1), T(0));
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP3);
  f.mapper.reserve_nps({id(1, 1, 1)});
  // With the only FNP3 reserved, FNP2 is chosen even though the layer fits an FNP3.
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(dense), T::FNP2);

  Fixture cnp_only(eight_cnps());
  // T(0) is the answer when the mesh has no FNP of either kind.
  EXPECT_EQ(cnp_only.mapper.get_compatible_fnp_type(dense), T(0));
}

// --- map_layer ------------------------------------------------------------------------------

TEST(MeshMapper, DenseLayersTakeFnp3ThenFnp2ThenStartANewPass) {
  Fixture f({np_at(1, 1, 0, {T::FNP2}), np_at(1, 1, 1, {T::FNP3})});
  auto model = single_layer_model(LayerType::Dense1D, dense1d_params(10), 2, 1, 8);
  auto layer = model->get_layer("layer");

  // The first dense mapping prefers FNP3 and gets one share covering the whole 2 x 1 x 8 input and
  // all 10 neurons.
  auto [first, s1] = f.map(layer, model->layers());
  ASSERT_EQ(s1.code, 0);
  EXPECT_EQ(s1.message, "Success");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, T::FNP3);
  EXPECT_EQ(first[0].ident, id(1, 1, 1));
  ASSERT_TRUE(first[0].np_details.has_value());
  EXPECT_EQ(first[0].np_details->start_neuron, 0u);
  EXPECT_EQ(first[0].np_details->filters, 10u);
  EXPECT_EQ(first[0].np_details->spatial_partition.shape, (Shape{2, 1, 8}));
  EXPECT_EQ(first[0].np_details->overlapped_partition.shape, (Shape{2, 1, 8}));
  EXPECT_TRUE(first[0].np_details->single_buffer);
  EXPECT_FALSE(f.new_pass);

  // The FNP3 is now allocated, so the FNP2 is taken without a new pass.
  auto [second, s2] = f.map(layer, model->layers());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].type, T::FNP2);
  EXPECT_FALSE(f.new_pass);

  // With both FNPs taken, the mapper releases everything, sets new_pass and maps onto the FNP3
  // again.
  auto [third, s3] = f.map(layer, model->layers());
  EXPECT_EQ(s3.code, 0);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].type, T::FNP3);
  EXPECT_EQ(third[0].ident, id(1, 1, 1));
  EXPECT_TRUE(f.new_pass);
  // Only the FNP3 was taken after the release, so the FNP2 is free.
  EXPECT_EQ(f.mapper.available_nps(T::FNP2), (Idents{id(1, 1, 0)}));  // released with the new pass
}

TEST(MeshMapper, LayersItCannotMap) {
  Fixture f(eight_cnps());
  auto dense = single_layer_model(LayerType::Dense1D, dense1d_params(10), 1, 1, 8);
  // A CNP-only mesh offers no FNP, so the dense layer is refused with code 1 and no components.
  auto [none, status] = f.map(dense->get_layer("layer"), dense->layers());
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "MeshMapper cannot map layer layer.");
  EXPECT_TRUE(none.empty());

  auto graph = residual_graph();
  // A merge layer needs no hardware type and is refused the same way; neither refusal starts a
  // pass.
  auto [nothing, add_status] = f.map(graph["add"], graph.model().layers());
  EXPECT_EQ(add_status.code, 1);
  EXPECT_EQ(add_status.message, "MeshMapper cannot map layer add.");
  EXPECT_TRUE(nothing.empty());
  EXPECT_FALSE(f.new_pass);
}

TEST(MeshMapper, SplitSharesTakeFreeNpsInPreferenceOrder) {
  // 48 columns over at most 8: 6 shares, on the first 6 NPs of the CNP1 list.
  Fixture f(eight_cnps());
  f.constraints->set_cnp_max_width(8);
  auto model = conv(48);
  // ceil(48 / 8) = 6 shares, taken from the front of the priority list.
  auto [components, status] = f.map(model->get_layer("conv"), model->layers());
  ASSERT_EQ(status.code, 0) << status.message;
  auto const all = list_of(f.mapper, T::CNP1);
  EXPECT_EQ(idents_of(components, T::CNP1), Idents(all.begin(), all.begin() + 6));
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), Idents(all.begin() + 6, all.end()));
  EXPECT_FALSE(f.new_pass);

  // 4 more shares with 2 free NPs: everything is released and the layer opens a new pass
  // on the first 4 NPs.
  f.constraints->set_cnp_max_width(8);
  auto next = conv(32);
  // 32 / 8 = 4 shares against 2 free NPs: the mapper releases all and takes the first 4 of the
  // list.
  auto [again, status2] = f.map(next->get_layer("conv"), next->layers());
  ASSERT_EQ(status2.code, 0) << status2.message;
  EXPECT_TRUE(f.new_pass);
  EXPECT_EQ(idents_of(again, T::CNP1), Idents(all.begin(), all.begin() + 4));
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), Idents(all.begin() + 4, all.end()));
}

TEST(MeshMapper, ReservedNpsAreNeitherOfferedNorCounted) {
  Fixture f(eight_cnps());
  f.constraints->set_cnp_max_width(8);
  auto model = conv(48);  // 6 shares
  auto const all = list_of(f.mapper, T::CNP1);
  // Reserving 4 of 8 leaves 4 offered against 6 needed.
  auto [components, status] = f.map(model->get_layer("conv"), model->layers(), {all[0], all[1], all[2], all[3]});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "conv : not enough NPs available. 6 are needed but only 4 are available.");
  // The failed mapping still returns all 6 shares, and the select hook is never called.
  EXPECT_EQ(components.size(), 6u);
  EXPECT_TRUE(f.constraints->select_calls.empty());

  auto small = conv(16);  // 2 shares
  // This reservation replaces the previous one; all[2] and all[3] are the first unreserved.
  auto [two, ok] = f.map(small->get_layer("conv"), small->layers(), {all[0], all[1]});
  ASSERT_EQ(ok.code, 0) << ok.message;
  EXPECT_EQ(idents_of(two, T::CNP1), (Idents{all[2], all[3]}));
}

TEST(MeshMapper, SplitFailureComesBackUnchanged) {
  Fixture f(eight_cnps());
  // Zero limits make every split fail inside the checker.
  f.checker.dual_buffer_limit = f.checker.single_buffer_limit = 0;
  auto model = conv(8);
  auto [components, status] = f.map(model->get_layer("conv"), model->layers());
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "Cannot split to fit inputs in ram.");
  // The split failure is returned as it is, with no components and nothing allocated.
  EXPECT_TRUE(components.empty());
  EXPECT_EQ(f.mapper.available_nps(T::CNP1).size(), 8u);
}

TEST(MeshMapper, TransposedLayersGetHalfTheDefaultLimits) {
  // IP v1 defaults: 32 columns and 256 rows, halved to 16 and 128.
  Fixture f(eight_cnps(), {}, Duet_v1);
  auto wide = single_layer_model(LayerType::Conv2DTranspose, conv2d_transpose_params(4), 40, 128, 2);
  // ceil(40 / 16) = 3 column shares.
  auto [components, status] = f.map(wide->get_layer("layer"), wide->layers());
  ASSERT_EQ(status.code, 0) << status.message;
  EXPECT_EQ(components.size(), 3u);  // 40 columns in chunks of at most 16

  auto tall = single_layer_model(LayerType::Conv2DTranspose, conv2d_transpose_params(4), 8, 129, 2);
  // 129 rows exceed the halved 128, and no height split exists.
  auto [none, failed] = f.map(tall->get_layer("layer"), tall->layers());
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.message, "Split by height is not supported.");

  // A user limit below the halved default wins.
  f.constraints->set_cnp_max_width(10);
  auto [four, narrow] = f.map(wide->get_layer("layer"), wide->layers());
  ASSERT_EQ(narrow.code, 0) << narrow.message;
  EXPECT_EQ(four.size(), 4u);
}

TEST(MeshMapper, HooksAreCalledInOrder) {
  // residual: input -> x -> y -> add(y, x) -> z. x stores its output for the merge; z loads
  // the merge's result.
  Fixture f(eight_cnps(), skip_engines(1, 2));
  auto graph = residual_graph();
  auto const layers = graph.model().layers();
  auto const cnps = list_of(f.mapper, T::CNP1);

  // The notice comes before the layer's reservations are set: it still sees those of the
  // previous layer.
  std::vector<uint32_t> unreserved_at_notice;
  // Records CNP1 max_nps when the constraints are told of each layer.
  f.constraints->on_next_layer = [&](std::string const&) {
    unreserved_at_notice.push_back(f.mapper.max_nps(T::CNP1));
  };
  // Each choice sees the allocations already made for the layer's earlier types.
  std::vector<size_t> free_cnps_at_choice;
  // Records free CNP1s at each choice and answers the first n offered, like the default choice.
  f.constraints->on_select = [&](Idents const& offered, size_t n, hw::Type) {
    free_cnps_at_choice.push_back(f.mapper.available_nps(T::CNP1).size());
    return Idents(offered.begin(), offered.begin() + long(n));
  };

  // x reserves the lowest-priority CNP and needs a CNP plus a skip-DMA store for the merge.
  auto [x_components, x_status] = f.map(graph["x"], layers, {cnps[7]});
  ASSERT_EQ(x_status.code, 0) << x_status.message;
  auto [z_components, z_status] = f.map(graph["z"], layers);
  ASSERT_EQ(z_status.code, 0) << z_status.message;

  EXPECT_EQ(f.constraints->layer_names, (std::vector<std::string>{"x", "z"}));
  // x's notice sees no reservation (8). z's notice still sees x's reservation (7), which is
  // replaced only afterwards.
  EXPECT_EQ(unreserved_at_notice, (std::vector<uint32_t>{8, 7}));
  ASSERT_EQ(f.constraints->select_calls.size(), 4u);
  EXPECT_EQ(f.constraints->select_calls[0].type, T::CNP1);
  EXPECT_EQ(f.constraints->select_calls[0].num_nps, 1u);
  // 8 CNPs minus the reserved one gives 7 offered.
  EXPECT_EQ(f.constraints->select_calls[0].source_nps.size(), 7u);
  EXPECT_EQ(f.constraints->select_calls[1].type, T::SKIP_DMA_STORE);
  EXPECT_EQ(f.constraints->select_calls[1].source_nps, (Idents{id(1, 1, 3, 0), id(1, 1, 3, 1)}));
  EXPECT_EQ(f.constraints->select_calls[2].type, T::CNP1);
  EXPECT_EQ(f.constraints->select_calls[3].type, T::SKIP_DMA_LOAD);
  // The load list is apart from the store list: channel 0 is free there.
  EXPECT_EQ(f.constraints->select_calls[3].source_nps, (Idents{id(1, 1, 3, 0), id(1, 1, 3, 1)}));
  // For x, 7 free at the CNP choice and 6 after it. For z, the cleared reservation and x's one CNP
  // give 7, then 6.
  EXPECT_EQ(free_cnps_at_choice, (std::vector<size_t>{7, 6, 7, 6}));

  ASSERT_EQ(x_components.size(), 2u);
  EXPECT_EQ(x_components[0].ident, cnps[0]);
  EXPECT_EQ(x_components[1].type, T::SKIP_DMA_STORE);
  EXPECT_EQ(x_components[1].ident, id(1, 1, 3, 0));
  // Skip-DMA components carry no NP details.
  EXPECT_FALSE(x_components[1].np_details.has_value());
  ASSERT_EQ(z_components.size(), 2u);
  EXPECT_EQ(z_components[1].type, T::SKIP_DMA_LOAD);
  EXPECT_EQ(z_components[1].ident, id(1, 1, 3, 0));
  // Each list lost only channel 0: the store to x and the load to z.
  EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_STORE), (Idents{id(1, 1, 3, 1)}));
  EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_LOAD), (Idents{id(1, 1, 3, 1)}));
}

TEST(MeshMapper, ShortChoiceLeavesIdentifiersUnset) {
  Fixture f(eight_cnps());
  f.constraints->set_cnp_max_width(8);
  f.constraints->on_select = [](Idents const& offered, size_t, hw::Type) {
    // Always answers 3, whatever the count asked for.
    return Idents(offered.begin(), offered.begin() + 3);
  };
  auto model = conv(32);  // 4 shares
  auto [components, status] = f.map(model->get_layer("conv"), model->layers());
  EXPECT_EQ(status.code, 1);
  // The count reported as available is the size of the hook's answer.
  EXPECT_EQ(status.message, "conv : not enough NPs available. 4 are needed but only 3 are available.");
  ASSERT_EQ(components.size(), 4u);
  // All four shares come back without identifiers, and nothing is allocated.
  for (auto const& c : components) EXPECT_EQ(c.ident, hw::Ident{});
  EXPECT_EQ(f.mapper.available_nps(T::CNP1).size(), 8u);
}

TEST(MeshMapper, ChoiceOutsideTheOfferIsUsedAsGiven) {
  // The hook may take a reserved NP; it is used and allocated as returned.
  Fixture f(eight_cnps());
  auto const cnps = list_of(f.mapper, T::CNP1);
  f.constraints->on_select = [&](Idents const&, size_t, hw::Type) { return Idents{cnps[0]}; };
  auto model = conv(8);
  // The hook returns the reserved cnps[0], and the mapper takes it as given.
  auto [components, status] = f.map(model->get_layer("conv"), model->layers(), {cnps[0]});
  ASSERT_EQ(status.code, 0) << status.message;
  EXPECT_EQ(components[0].ident, cnps[0]);
  f.mapper.reserve_nps({});
  // After the reservation is cleared, cnps[0] is still missing because it was allocated.
  EXPECT_EQ(f.mapper.available_nps(T::CNP1), Idents(cnps.begin() + 1, cnps.end()));
}

TEST(MeshMapper, ChoiceOfAComponentTheMeshLacksIsRefused) {
  struct Case {
    hw::Ident chosen;
    bool for_store;
    const char* message;
  } cases[] = {
      {id(9, 9, 0), false, "x : select_nps returned (9, 9, 0), which is not an NP of the device's mesh."},
      {id(1, 1, 0, 2), false, "x : select_nps returned (1, 1, 0) channel 2, which is not an NP of the device's mesh."},
      // The engine exists but has channels 0 and 1 only.
      {id(1, 1, 3, 2), true,
       "x : select_nps returned (1, 1, 3) channel 2, which is not a skip-DMA channel of the device's mesh."},
      // An NP is no skip-DMA channel.
      {id(1, 1, 0), true, "x : select_nps returned (1, 1, 0), which is not a skip-DMA channel of the device's mesh."},
  };
  for (auto const& c : cases) {
    Fixture f(eight_cnps(), skip_engines(1, 2));
    f.constraints->on_select = [&](Idents const& offered, size_t n, hw::Type type) {
      // The bad choice answers the store request when for_store is set, otherwise the CNP request;
      // every other request gets the first n offered.
      if ((type == T::SKIP_DMA_STORE) == c.for_store) return Idents{c.chosen};
      return Idents(offered.begin(), offered.begin() + long(n));
    };
    auto graph = residual_graph();
    auto [components, status] = f.map(graph["x"], graph.model().layers());
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, c.message);
    ASSERT_EQ(components.size(), 2u);
    // The refused request's component, or the one never reached, keeps an unset identifier.
    EXPECT_EQ(components[1].ident, hw::Ident{});
    EXPECT_EQ(f.mapper.available_nps(T::SKIP_DMA_STORE).size(), 2u);
    // When the store choice fails, the CNP chosen before it stays allocated; a failed CNP choice
    // allocates nothing.
    EXPECT_EQ(f.mapper.available_nps(T::CNP1).size(), c.for_store ? 7u : 8u);
  }
}

TEST(MeshMapper, OnlyOneSkipDmaStorePerLayer) {
  // input -> t (TNP-B) -> y -> add(y, t) -> z: t stores for the TNP-B and for the merge.
  Fixture f({np_at(1, 1, 0, {T::TNP_B}), np_at(2, 1, 0, {T::CNP1})}, skip_engines(1, 4));
  ModelBuilder b;
  b.input(8, 8, 8);
  b.tnp_b("t");
  b.conv("y");
  b.add_merge("add", "y", "t");
  b.conv("z");
  // This case throws a runtime_error rather than returning a failed status.
  EXPECT_EQ(message_of<std::runtime_error>([&] { f.map(b["t"], b.model().layers()); }),
            "A layer which outputs directly to one skip dma and another skipdma via dual outputs is not yet "
            "implemented.");
}

TEST(MeshMapper, TnpBCannotOpenAPass) {
  // input -> t1 -> t2, both TNP-B, on a mesh with one TNP-B.
  Fixture f({np_at(1, 1, 0, {T::TNP_B}), np_at(2, 1, 0, {T::CNP1})}, skip_engines(1, 4));
  ModelBuilder b;
  b.input(8, 8, 8);
  b.tnp_b("t1");
  b.tnp_b("t2");
  auto const layers = b.model().layers();
  // t1 takes the TNP-B, a skip-DMA store and a load.
  auto [first, s1] = f.map(b["t1"], layers);
  ASSERT_EQ(s1.code, 0) << s1.message;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].type, T::TNP_B);
  EXPECT_EQ(first[1].type, T::SKIP_DMA_STORE);
  EXPECT_EQ(first[2].type, T::SKIP_DMA_LOAD);

  // With the only TNP-B taken, a new pass is needed, and a TNP-B layer cannot open one: code 1,
  // with the new pass already released.
  auto [second, s2] = f.map(b["t2"], layers);
  EXPECT_EQ(s2.code, 1);
  EXPECT_EQ(s2.message, "TNP-B cannot be the first layer of a pass.");
  EXPECT_TRUE(f.new_pass);
  EXPECT_EQ(f.mapper.available_nps(T::TNP_B).size(), 1u);  // released
}

TEST(MeshMapper, LayerAfterATnpBNeedsItsSkipDmaInThePass) {
  // tnp-b: input -> a -> t -> b. b, fed by t alone, opens a new pass unless a store, a
  // load and a TNP-B are still free. With one skip-DMA channel, t takes the only store
  // and load; with two channels (and a second TNP-B) b stays in the pass.
  for (uint8_t channels : {1, 2}) {
    Fixture f({np_at(1, 1, 0, {T::TNP_B}), np_at(1, 1, 1, {T::TNP_B}), np_at(2, 1, 0, {T::CNP1}),
               np_at(2, 1, 1, {T::CNP1})},
              skip_engines(1, channels));
    auto graph = tnp_b_graph();
    auto const layers = graph.model().layers();
    for (const char* name : {"a", "t", "b"}) {
      auto [components, status] = f.map(graph[name], layers);
      ASSERT_EQ(status.code, 0) << name << ": " << status.message;
      // With one channel, t holds the only store and load, so only b opens a pass.
      EXPECT_EQ(f.new_pass, channels == 1 && std::string(name) == "b") << name;
    }
  }
}

TEST(MeshMapper, TnpBSplitByChannelsInChunksOfFour) {
  // A depthwise TNP-B layer over 2 column chunks and 2 channel chunks of 8: more than three
  // components, split by channels, every chunk a multiple of 4: accepted.
  std::vector<np::Info> nps;
  for (uint8_t i = 0; i < 4; ++i) nps.push_back(np_at(1, 1, i, {T::TNP_B}));
  Fixture f(nps, skip_engines(1, 4));
  // 40 columns over 20 give 2 column chunks; 16 channels over 8 give 2 channel chunks, so 4 TNP-B
  // shares.
  f.constraints->set_cnp_max_width(20);
  f.constraints->set_cnp_max_filters(8);
  auto model = single_layer_model(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 40, 4, 16);
  auto [components, status] = f.map(model->get_layer("layer"), model->layers());
  EXPECT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 6u);  // 4 TNP-B shares, a store and a load
  // The second share is the second channel chunk: it starts at channel 8 and covers 8.
  EXPECT_EQ(components[1].np_details->start_neuron, 8u);
  EXPECT_EQ(components[1].np_details->filters, 8u);
  EXPECT_EQ(idents_of(components, T::TNP_B), (Idents{id(1, 1, 0), id(1, 1, 1), id(1, 1, 2), id(1, 1, 3)}));
}

TEST(MeshMapper, NotEnoughNpsErrorText) {
  // Formats the layer name, the needed count and the available count, with code 1.
  const MappingStatus s = NotEnoughNpsError("conv_1", 6, 4);
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.message, "conv_1 : not enough NPs available. 6 are needed but only 4 are available.");
}

TEST(MeshMapper, RequiredTypes) {
  auto graph = residual_graph();
  auto const layers = graph.model().layers();
  // x feeds the merge, so it also needs a store.
  EXPECT_EQ(get_required_hw_types(graph["x"], layers), (std::vector<T>{T::CNP1, T::SKIP_DMA_STORE}));
  EXPECT_EQ(get_required_hw_types(graph["y"], layers), (std::vector<T>{T::CNP1}));
  // z reads the merge's result, so it needs a load.
  EXPECT_EQ(get_required_hw_types(graph["z"], layers), (std::vector<T>{T::CNP1, T::SKIP_DMA_LOAD}));
  auto tnp = tnp_b_graph();
  EXPECT_EQ(get_required_hw_types(tnp["t"], tnp.model().layers()),
            (std::vector<T>{T::TNP_B, T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}));
  // The merge needs no hardware type, which matches map_layer refusing it.
  EXPECT_TRUE(get_required_hw_types(graph["add"], layers).empty());
}
