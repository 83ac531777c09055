// Mapping layer lists into hardware sequences with scripted rules, sizer and recorders
// and the real mesh mapper: the whole-list attempt and the sequence-by-sequence loop,
// failures, HRC refusal, Halvo_v2, memory sizes; and the version-specific backend.

#include <gtest/gtest.h>


#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <velmo/hardware_backend.h>
#include <velmo/hardware_sequence.h>
#include <velmo/ip_version_backend.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/scripted_strategies.h"
#include "support/test_devices.h"
#include "v1/program/io_recorder.h"
#include "v1/program/layer_recorder.h"
#include "v1/program/memory_sizer.h"
#include "v1/rules/checker.h"
#include "v2/program/recorders.h"
#include "v2/rules/checker.h"

using namespace velmo;
using test::names_of;
using Names = std::vector<std::string>;

namespace {

const hw::Ident P0{2, 1, 0, 0}, P1{2, 1, 1, 0}, P2{2, 2, 0, 0}, P3{2, 2, 1, 0};

np::Info cnp_info(hw::Ident ident) { return {ident, {hw::Type::CNP1, hw::Type::CNP2}, true}; }

// A mesh of `cnps` CNPs (P0, P1, ...) and, when asked, one FNP2 and a skip-DMA engine.
Mesh small_mesh(IpVersion version, size_t cnps, bool has_hrc = true, bool fnp2 = false, bool skip_dma = false) {
  std::vector<np::Info> nps;
  const hw::Ident all[] = {P0, P1, P2, P3};
  for (size_t i = 0; i < cnps; ++i) nps.push_back(cnp_info(all[i]));
  if (fnp2) nps.push_back({hw::Ident{3, 1, 0, 0}, {hw::Type::FNP2}, true});
  std::vector<np::Info> skip_dmas;
  if (skip_dma) skip_dmas.push_back({hw::Ident{1, 1, 3, 4}, {hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}, false});
  return test::make_mesh(version, nps, has_hrc, skip_dmas);
}

std::shared_ptr<test::TestDevice> bench_device(size_t cnps, bool has_hrc = true, bool fnp2 = false) {
  return test::make_test_device(Bench_v2, small_mesh(IpVersion::v2, cnps, has_hrc, fnp2));
}

std::shared_ptr<test::TestDevice> halvo_device(size_t cnps, bool skip_dma = false) {
  return test::make_test_device(Halvo_v2, small_mesh(IpVersion::v1, cnps, true, false, skip_dma));
}

// input (8 x 8 x 8) -> a -> b -> ... , Conv2D layers; the list to map leaves the input out.
struct Chain {
  explicit Chain(Names const& names) {
    builder.input(8, 8, 8);
    for (auto const& name : names) layers.push_back(builder.conv(name));
  }
  test::ModelBuilder builder;
  std::vector<std::shared_ptr<Layer>> layers;
};

// Everything one map call needs.
struct MapFixture {
  explicit MapFixture(std::shared_ptr<Device> device_in)
      : device(std::move(device_in)), constraints(std::make_shared<test::ScriptedMapConstraints>(device)),
        scripted(device) {}

  // With the fixture's scripted constraints unless others are given.
  MappingStatus map(std::vector<std::shared_ptr<Layer>>* layers, std::shared_ptr<MapConstraints> with = nullptr) {
    return map_layers(*scripted.backend, with ? with : constraints, layers, &sequences);
  }
  HardwareSequence& sequence(size_t i) { return dynamic_cast<HardwareSequence&>(*sequences.at(i)); }
  std::vector<Names> pass_names(size_t i) {
    std::vector<Names> names;
    for (auto const& pass : sequences.at(i)->passes()) names.push_back(names_of(pass->layers));
    return names;
  }

  std::shared_ptr<Device> device;
  std::shared_ptr<test::ScriptedMapConstraints> constraints;
  test::ScriptedBackend scripted;
  std::vector<std::shared_ptr<Sequence>> sequences;
};

std::vector<hw::Ident> nps_of(std::shared_ptr<Layer> const& layer) {
  std::vector<hw::Ident> idents;
  for (auto const& component : *layer->mapping()->components) idents.push_back(component.ident);
  return idents;
}

// Every component of every layer of the sequence has the scripted sizes; skip-DMA loads
// read zero.
void expect_sizes_filled(HardwareSequence const& sequence) {
  const bool multi_pass = sequence.passes().size() > 1;
  for (auto const& pass : sequence.passes()) {
    for (auto const& layer : pass->layers) {
      auto mapping = layer_mapping(*layer);
      ASSERT_NE(mapping, nullptr) << layer->get_name();
      for (auto const& component : *mapping->components) {
        EXPECT_EQ(component.mem_info, test::ScriptedMemorySizer::expected(component, false, multi_pass))
            << layer->get_name() << " " << component.ident.to_string();
      }
      if (auto const* store = mapping->skipdma_store()) {
        EXPECT_EQ(store->mem_info, test::ScriptedMemorySizer::expected(*store, false, multi_pass));
      }
      if (auto const* load = mapping->skipdma_load()) {
        EXPECT_EQ(load->mem_info, MemoryInfo{});
      }
    }
  }
}

}  // namespace

TEST(HardwareBackend, WholeListIsOneSequenceOfSeveralPasses) {
  // Two CNPs for three layers: c cannot take b's NP, so it opens a second pass.
  MapFixture f(bench_device(2));
  Chain chain({"a", "b", "c"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(layers.empty());
  ASSERT_EQ(f.sequences.size(), 1u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a", "b"}, {"c"}}));
  EXPECT_EQ(f.sequence(0).name(), "HW/a-c");
  EXPECT_EQ(nps_of(chain.layers[0]), (std::vector<hw::Ident>{P0}));
  EXPECT_EQ(nps_of(chain.layers[1]), (std::vector<hw::Ident>{P1}));
  EXPECT_EQ(nps_of(chain.layers[2]), (std::vector<hw::Ident>{P0}));
  // The sequence rules were asked once, for the whole list.
  EXPECT_EQ(f.scripted.rules->sequence_calls, (std::vector<Names>{{"a", "b", "c"}}));
  EXPECT_EQ(f.scripted.rules->compatibility_calls,
            (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", "a"}, {"c", "b"}}));
  expect_sizes_filled(f.sequence(0));
  // The first layer of the first pass is the sizes' first layer.
  EXPECT_EQ(f.scripted.sizer->first_layers, Names(3, "a"));
}

TEST(HardwareBackend, HalvoV2MapsSequenceBySequence) {
  MapFixture f(halvo_device(2));
  Chain chain({"a", "b", "c"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(f.sequences.size(), 2u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a", "b"}}));
  EXPECT_EQ(f.pass_names(1), (std::vector<Names>{{"c"}}));
  // No whole-list attempt: only the runs of the piecewise steps.
  EXPECT_EQ(f.scripted.rules->sequence_calls, (std::vector<Names>{{"a"}, {"a", "b"}, {"c"}}));
  expect_sizes_filled(f.sequence(0));
  expect_sizes_filled(f.sequence(1));
}

TEST(HardwareBackend, EmptyListMapsToNothing) {
  MapFixture f(bench_device(2));
  std::vector<std::shared_ptr<Layer>> layers;
  const MappingStatus status = f.map(&layers);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, "Success");
  EXPECT_TRUE(f.sequences.empty());
  EXPECT_TRUE(f.scripted.rules->sequence_calls.empty());
}

TEST(HardwareBackend, FailureAtLayerK) {
  MapFixture f(bench_device(4));
  f.scripted.rules->layer_failures["c"] = {1, "Error when mapping layer 'c': refused"};
  Chain chain({"a", "b", "c", "d"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "Error when mapping layer 'c': refused");
  // The whole attempt left no trace; piecewise mapped a and b, then stopped at c.
  ASSERT_EQ(f.sequences.size(), 1u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a", "b"}}));
  EXPECT_EQ(names_of(layers), (Names{"c", "d"}));
  EXPECT_EQ(chain.layers[2]->mapping(), nullptr);
  EXPECT_EQ(chain.layers[3]->mapping(), nullptr);
}

TEST(HardwareBackend, RulesThatFailTheLayerMapping) {
  MapFixture f(bench_device(4));
  f.scripted.rules->mapping_failures["b"] = {1, "Error when mapping layer 'b': too wide"};
  Chain chain({"a", "b"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  EXPECT_EQ(status.message, "Error when mapping layer 'b': too wide");
  ASSERT_EQ(f.sequences.size(), 1u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a"}}));
  EXPECT_EQ(names_of(layers), (Names{"b"}));
}

TEST(HardwareBackend, NoCompatibleSequence) {
  struct Case {
    Names chain;
    std::string message;
  };
  // Every run fails the sequence rules. With more layers than NPs the new pass comes
  // while nothing is accepted: the whole remaining list is named. With one layer the
  // rule's own failure is the answer.
  const Case cases[] = {
      {{"a", "b", "c", "d"}, "a -> d: could not find a compatible sequence"},
      {{"a"}, "bad run"},
  };
  for (auto const& c : cases) {
    MapFixture f(bench_device(2));
    f.scripted.rules->sequence_rule = [](Names const&) { return MappingStatus{1, "bad run"}; };
    Chain chain(c.chain);
    auto layers = chain.layers;
    const MappingStatus status = f.map(&layers);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(f.sequences.empty());
    EXPECT_EQ(layers.size(), c.chain.size());
  }
}

// A run rule that refuses the first layer's own run by name says why that layer could
// not be placed: that refusal is the answer when the run rules alone stopped the run,
// also when a longer run was refused last. Where something else stopped it first (a
// layer's own rules, the mapping rules, a new pass the mapper asked for while nothing
// was accepted), that keeps its answer.
TEST(HardwareBackend, NoRunHoldsTheFirstLayerNamedByTheRules) {
  struct Case {
    const char* what;
    Names chain;
    size_t cnps;
    std::function<void(test::ScriptedRules&)> also;
    std::string message;
  };
  const auto nothing = [](test::ScriptedRules&) {};
  const Case cases[] = {
      {"one layer", {"a"}, 2, nothing, "Error when mapping layer 'a': bad run"},
      {"a longer run refused last", {"a", "b"}, 2, nothing, "Error when mapping layer 'a': bad run"},
      {"four layers on four NPs", {"a", "b", "c", "d"}, 4, nothing, "Error when mapping layer 'a': bad run"},
      // c asks for a new pass while nothing is accepted.
      {"the mapper's new pass", {"a", "b", "c", "d"}, 2, nothing, "a -> d: could not find a compatible sequence"},
      {"a later layer's own rules", {"a", "b", "c"}, 4,
       [](test::ScriptedRules& rules) { rules.layer_failures["b"] = {1, "Error when mapping layer 'b': refused"}; },
       "Error when mapping layer 'b': refused"},
      {"a later layer's mapping rules", {"a", "b", "c"}, 4,
       [](test::ScriptedRules& rules) { rules.mapping_failures["c"] = {1, "Error when mapping layer 'c': too wide"}; },
       "Error when mapping layer 'c': too wide"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    MapFixture f(bench_device(c.cnps));
    f.scripted.rules->sequence_rule = [](Names const& run) {
      return MappingStatus{1, "Error when mapping layer '" + run.back() + "': bad run"};
    };
    c.also(*f.scripted.rules);
    Chain chain(c.chain);
    auto layers = chain.layers;
    const MappingStatus status = f.map(&layers);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(f.sequences.empty());
    EXPECT_EQ(layers.size(), c.chain.size());
  }
}

TEST(HardwareBackend, PiecewiseSequencesEndWhereTheRulesLastHeld) {
  // A run fails when it ends with c or holds four layers (so the whole list fails).
  MapFixture f(bench_device(4));
  f.scripted.rules->sequence_rule = [](Names const& names) {
    return names.back() == "c" || names.size() == 4 ? MappingStatus{1, "bad run"} : MappingSuccess();
  };
  Chain chain({"a", "b", "c", "d"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  ASSERT_TRUE(status.ok()) << status.message;
  // First call: c and d deferred, nothing made the run valid again: a-b. Second call:
  // c deferred, d makes the run valid: c-d.
  ASSERT_EQ(f.sequences.size(), 2u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a", "b"}}));
  EXPECT_EQ(f.pass_names(1), (std::vector<Names>{{"c", "d"}}));
  EXPECT_TRUE(layers.empty());
  expect_sizes_filled(f.sequence(1));
}

TEST(HardwareBackend, HrcLayers) {
  struct Case {
    bool has_hrc;
    std::string message;
  };
  for (auto const& c : {Case{false, "Error when mapping layer 'ic': Layer should be mapped on HRC but the device "
                                    "does not have this hardware component."},
                        Case{true, "Success"}}) {
    MapFixture f(bench_device(2, c.has_hrc));
    test::ModelBuilder b;
    auto ic = b.add("ic", LayerType::InputConv2D, test::input_conv2d_params(8, 8, 3, 8));
    auto conv = b.conv("conv");
    std::vector<std::shared_ptr<Layer>> layers{ic, conv};
    const MappingStatus status = f.map(&layers);
    EXPECT_EQ(status.message, c.message);
    if (c.has_hrc) {
      ASSERT_EQ(f.sequences.size(), 1u);
      auto const& components = *ic->mapping()->components;
      ASSERT_EQ(components.size(), 1u);
      EXPECT_EQ(components[0].type, hw::Type::HRC);
      EXPECT_EQ(components[0].ident, hw::Ident{});
      EXPECT_FALSE(components[0].np_details.has_value());
      expect_sizes_filled(f.sequence(0));
    } else {
      EXPECT_EQ(status.code, 1);
      EXPECT_TRUE(f.sequences.empty());
      EXPECT_EQ(layers.size(), 2u);
    }
  }
}

TEST(HardwareBackend, LoopItselfLetsANewPassReuseThePreviousNps) {
  // The hook takes the first NP offered, but the last one for c.
  for (bool loopitself : {false, true}) {
    MapFixture f(bench_device(2));
    f.constraints->set_hwpr_loopitself(loopitself);
    auto* constraints = f.constraints.get();
    f.constraints->on_select = [constraints](std::vector<hw::Ident> const& offered, size_t n, hw::Type) {
      if (constraints->layer_names.back() == "c") return std::vector<hw::Ident>(offered.end() - long(n), offered.end());
      return std::vector<hw::Ident>(offered.begin(), offered.begin() + long(n));
    };
    Chain chain({"a", "b", "c"});
    auto layers = chain.layers;
    ASSERT_TRUE(f.map(&layers).ok());
    EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"a", "b"}, {"c"}})) << loopitself;
    EXPECT_EQ(nps_of(chain.layers[1]), (std::vector<hw::Ident>{P1}));
    // Without loop-itself c is not offered b's NP; with it, it may take it.
    EXPECT_EQ(nps_of(chain.layers[2]), (std::vector<hw::Ident>{loopitself ? P1 : P0})) << loopitself;
  }
}

TEST(HardwareBackend, MergeAndDequantizerLayersGetNoNp) {
  // input -> x -> y -> add(y, x) -> z -> dq on the small v2 mesh with skip-DMA engines.
  MapFixture f(test::v2_device());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("x");
  b.conv("y");
  b.add_merge("add", "y", "x");
  b.conv("z");
  b.add("dq", LayerType::Dequantizer, {});
  auto layers = b.list({"x", "y", "add", "z", "dq"});
  const MappingStatus status = f.map(&layers);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(f.sequences.size(), 1u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"x", "y", "add", "z", "dq"}}));
  EXPECT_TRUE(b["add"]->mapping()->components->empty());
  EXPECT_TRUE(b["dq"]->mapping()->components->empty());
  // The Add's inputs meet through a skip-DMA store and load, sized like any component
  // except the load.
  ASSERT_NE(layer_mapping(*b["x"])->skipdma_store(), nullptr);
  ASSERT_NE(layer_mapping(*b["z"])->skipdma_load(), nullptr);
  expect_sizes_filled(f.sequence(0));
}

// A v2 mesh whose skip-DMA engines report 20 channels, more than the 16 their registers
// address; the constraints pick channel 16 of the first engine for the first `refused`
// skip-DMA stores and let the others be picked as usual. The model is input -> x -> y ->
// add(y, x) -> z.
struct WideSkipDmaFixture : MapFixture {
  explicit WideSkipDmaFixture(int refused) : MapFixture(device()), builder(test::residual_graph()) {
    constraints->on_select = [this, refused](std::vector<hw::Ident> const& source, size_t n, hw::Type type) {
      if (type == hw::Type::SKIP_DMA_STORE && store_picks++ < refused) return std::vector<hw::Ident>{source.at(16)};
      return constraints->MapConstraints::select_nps(source, n, type);
    };
  }
  static std::shared_ptr<test::TestDevice> device() {
    Mesh mesh = test::small_v2_mesh();
    for (auto& engine : mesh.skip_dmas) engine.ident.channel = 20;
    return test::make_test_device(Bench_v2, std::move(mesh));
  }
  int store_picks = 0;
  test::ModelBuilder builder;
};

TEST(HardwareBackend, AnUnaddressableSkipDmaChannelFailsTheAttemptLikeARule) {
  const char* refused =
      "Error when mapping layer 'x': skip-DMA channel 16 is beyond the 16 channels the skip-DMA registers address";
  {
    // Only the whole-list attempt gets channel 16: the piecewise attempt then maps it all.
    WideSkipDmaFixture f(1);
    auto layers = f.builder.list({"x", "y", "add", "z"});
    const MappingStatus status = f.map(&layers);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(f.store_picks, 2);
    EXPECT_TRUE(layers.empty());
    EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"x", "y", "add", "z"}}));
    EXPECT_EQ(layer_mapping(*f.builder["x"])->skipdma_store()->ident, (hw::Ident{1, 1, 3, 0}));
  }
  {
    // Every attempt gets it: the mapping fails with the refusal and leaves nothing behind.
    WideSkipDmaFixture f(2);
    auto layers = f.builder.list({"x", "y", "add", "z"});
    const MappingStatus status = f.map(&layers);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, refused);
    EXPECT_EQ(f.store_picks, 2);
    EXPECT_TRUE(f.sequences.empty());
    EXPECT_EQ(names_of(layers), (Names{"x", "y", "add", "z"}));
    for (auto const& layer : layers) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
  }
}

TEST(HardwareBackend, AnFnp2ServesOneLayerPerSequence) {
  // One FNP2 and no FNP3: the second dense layer cannot have it in the same sequence.
  MapFixture f(bench_device(2, true, true));
  test::ModelBuilder b;
  b.input(4, 4, 4);
  b.add("d1", LayerType::Dense1D, test::dense1d_params(8));
  b.add("d2", LayerType::Dense1D, test::dense1d_params(8));
  auto layers = b.list({"d1", "d2"});
  const MappingStatus status = f.map(&layers);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(f.sequences.size(), 2u);
  EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"d1"}}));
  EXPECT_EQ(f.pass_names(1), (std::vector<Names>{{"d2"}}));
  EXPECT_EQ(nps_of(b["d2"]), (std::vector<hw::Ident>{{3, 1, 0, 0}}));
}

TEST(HardwareBackend, DescriptorBudgetStopsMapping) {
  MapFixture f(bench_device(4));
  f.scripted.recorder->on_record = [](Layer const&) { return velmo::testing::record_of_tracks(200); };
  Chain chain({"a", "b"});
  auto layers = chain.layers;
  const MappingStatus status = f.map(&layers);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "the maximum number of descriptors is more than allowed");
  EXPECT_TRUE(f.sequences.empty());
  EXPECT_EQ(layers.size(), 2u);
  EXPECT_EQ(chain.layers[0]->mapping(), nullptr);
}

// The scripted rules' check_layer_compatibility calls: (layer, previous layer or "").
using CompatibilityCalls = std::vector<std::pair<std::string, std::string>>;

// Every layer of the chain went into these sequences (the passes of each), after these
// compatibility checks.
void expect_chain_mapped(MapFixture& f, MappingStatus const& status, std::vector<std::shared_ptr<Layer>> const& left,
                         std::vector<std::vector<Names>> const& sequences, CompatibilityCalls const& calls) {
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(left.empty());
  ASSERT_EQ(f.sequences.size(), sequences.size());
  for (size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(f.pass_names(i), sequences[i]) << i;
  EXPECT_EQ(f.scripted.rules->compatibility_calls, calls);
}

TEST(HardwareBackend, WholeListAttemptGivesUpOnCertainDescriptorOverflow) {
  // The recorder's floors are taken at their word: over the table, the whole-list
  // attempt stops (before mapping anything, or when a pass opens) and the list is mapped
  // piecewise. On two CNPs the whole list runs as passes of two layers.
  struct Case {
    const char* name;
    Names chain;
    std::map<std::string, uint64_t> floors;
    std::vector<std::vector<Names>> sequences;  // passes of each sequence
    CompatibilityCalls compatibility_calls;
  };
  const Case cases[] = {
      // 1 (input/output block) + 253 in all, and a first pass of 127: two passes still
      // possibly within the table (2 x 128 entries).
      {"floors that may fit: mapped whole",
       {"a", "b", "c"},
       {{"a", 63}, {"b", 63}, {"c", 127}},
       {{{"a", "b"}, {"c"}}},
       {{"a", ""}, {"b", "a"}, {"c", "b"}}},
      // 1 + 255 descriptors in P passes need a table of at least 256 + P entries.
      {"floors over the table: no whole-list attempt",
       {"a", "b", "c"},
       {{"a", 255}},
       {{{"a", "b"}}, {{"c"}}},
       {{"a", ""}, {"b", "a"}, {"c", "b"}, {"c", ""}}},
      // A first pass of 1 + 120 in three passes needs 3 x 122 entries: the attempt stops
      // when e opens the third pass, and f is mapped piecewise only.
      {"largest pass too large for the passes opened: stops at the pass",
       {"a", "b", "c", "d", "e", "f"},
       {{"a", 60}, {"b", 60}},
       {{{"a", "b"}}, {{"c", "d"}}, {{"e", "f"}}},
       {{"a", ""}, {"b", "a"}, {"c", "b"}, {"d", "c"}, {"e", "d"},  // whole-list attempt
        {"a", ""}, {"b", "a"}, {"c", "b"}, {"c", ""}, {"d", "c"}, {"e", "d"}, {"e", ""}, {"f", "e"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f(bench_device(2));
    f.scripted.recorder->on_min_descriptors = [&c](Layer const& layer) {
      auto found = c.floors.find(layer.get_name());
      return found == c.floors.end() ? uint64_t{0} : found->second;
    };
    Chain chain(c.chain);
    auto layers = chain.layers;
    const MappingStatus status = f.map(&layers);
    expect_chain_mapped(f, status, layers, c.sequences, c.compatibility_calls);
  }
}

TEST(HardwareBackend, WholeListAttemptCountsThePassesTheLayersLeftNeed) {
  // With the base NP selection a CNP serves one layer of a pass: on two CNPs the four
  // layers after a pass of a and b need two more passes. The constraints that may choose
  // otherwise (a subclass) promise nothing, and the attempt goes on until a pass opens
  // over the table.
  const CompatibilityCalls piecewise = {{"a", ""}, {"b", "a"}, {"c", "b"}, {"c", ""}, {"d", "c"},
                           {"e", "d"}, {"e", ""}, {"f", "e"}};
  auto calls_then_piecewise = [&](CompatibilityCalls whole) {
    whole.insert(whole.end(), piecewise.begin(), piecewise.end());
    return whole;
  };
  struct Case {
    const char* name;
    bool base_constraints;
    uint64_t floor;  // of a and of b
    std::vector<std::vector<Names>> sequences;
    CompatibilityCalls compatibility_calls;
  };
  const Case cases[] = {
      // First pass 1 + 120 descriptors: 3 passes need 3 x 122 entries. The attempt stops
      // when c opens the second pass.
      {"base selection: stops at the first pass that opens",
       true,
       60,
       {{{"a", "b"}}, {{"c", "d"}}, {{"e", "f"}}},
       calls_then_piecewise({{"a", ""}, {"b", "a"}, {"c", "b"}})},
      {"scripted selection: stops when the third pass opens",
       false,
       60,
       {{{"a", "b"}}, {{"c", "d"}}, {{"e", "f"}}},
       calls_then_piecewise({{"a", ""}, {"b", "a"}, {"c", "b"}, {"d", "c"}, {"e", "d"}})},
      // First pass 1 + 80: 3 x 82 = 246 entries may fit, and do.
      {"base selection: passes that may fit are mapped whole",
       true,
       40,
       {{{"a", "b"}, {"c", "d"}, {"e", "f"}}},
       {{"a", ""}, {"b", "a"}, {"c", "b"}, {"d", "c"}, {"e", "d"}, {"f", "e"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f(bench_device(2));
    f.scripted.recorder->on_min_descriptors = [&c](Layer const& layer) {
      return layer.get_name() == "a" || layer.get_name() == "b" ? c.floor : uint64_t{0};
    };
    Chain chain({"a", "b", "c", "d", "e", "f"});
    auto layers = chain.layers;
    const MappingStatus status =
        f.map(&layers, c.base_constraints ? std::make_shared<MapConstraints>(f.device) : nullptr);
    expect_chain_mapped(f, status, layers, c.sequences, c.compatibility_calls);
  }
}

TEST(HardwareBackend, MapNeedsConstraints) {
  HardwareBackend backend;
  EXPECT_EQ(backend.type(), BackendType::Hardware);
  std::vector<std::shared_ptr<Layer>> layers;
  std::vector<std::shared_ptr<Sequence>> sequences;
  EXPECT_EQ(message_of<std::runtime_error>([&] { backend.map(&layers, &sequences, nullptr); }),
            "Map constraints must be specified");
  EXPECT_EQ(rt::make_hardware_backend()->type(), BackendType::Hardware);
}

TEST(IpVersionBackend, ConstraintsFollowTheProductId) {
  struct Case {
    std::shared_ptr<test::TestDevice> device;
    uint32_t fnp3, weight, dual, single, fnp_input, input_shift;
  };
  // Default SRAM sizes; product id 0 (Halvo_v2) is first generation.
  const Case cases[] = {
      {test::v1_device(), 10752, 7168, 5376, 10752, 10752, 0},
      {test::v2_device(), 12288, 4096, 8192, 16384, 16384, 256},
      {test::halvo_v2_device(), 10752, 7168, 5376, 10752, 10752, 0},
  };
  for (auto const& c : cases) {
    const HardwareConstraints h = device_hardware_constraints(*c.device);
    EXPECT_EQ(h.fnp3_sram_words, c.fnp3);
    EXPECT_EQ(h.weight_mem_words, c.weight);
    EXPECT_EQ(h.input_sram_dual_words, c.dual);
    EXPECT_EQ(h.input_sram_single_words, c.single);
    EXPECT_EQ(h.fnp_input_sram_words, c.fnp_input);
    EXPECT_EQ(h.input_shift_mem_words, c.input_shift);
  }
}

TEST(IpVersionBackend, EachGenerationGetsItsOwnObjects) {
  auto v1 = test::v1_device();
  auto v2 = test::v2_device();
  {
    IpVersionSpecificHardwareBackend backend(*v1);
    EXPECT_NE(dynamic_cast<v1::CompatibilityCheckerImpl*>(backend.checker.get()), nullptr);
    EXPECT_NE(dynamic_cast<v1::MemorySizerImpl*>(backend.memory_sizer.get()), nullptr);
    EXPECT_NE(dynamic_cast<v1::IoRecorderImpl*>(backend.io_recorder.get()), nullptr);
    EXPECT_NE(dynamic_cast<v1::LayerRecorderImpl*>(backend.layer_recorder.get()), nullptr);
  }
  {
    IpVersionSpecificHardwareBackend backend(*v2);
    EXPECT_NE(dynamic_cast<v2::CompatibilityCheckerImpl*>(backend.checker.get()), nullptr);
    EXPECT_NE(dynamic_cast<v2::MemorySizerImpl*>(backend.memory_sizer.get()), nullptr);
    EXPECT_NE(dynamic_cast<v2::IoRecorderImpl*>(backend.io_recorder.get()), nullptr);
    EXPECT_NE(dynamic_cast<v2::LayerRecorderImpl*>(backend.layer_recorder.get()), nullptr);
  }
}

TEST(IpVersionBackend, GivenObjectsAreKept) {
  auto device = test::v2_device();
  test::ScriptedBackend scripted(device);
  EXPECT_EQ(scripted.backend->checker.get(), scripted.rules);
  EXPECT_EQ(scripted.backend->memory_sizer.get(), scripted.sizer);
  EXPECT_EQ(scripted.backend->io_recorder.get(), scripted.io);
  EXPECT_EQ(scripted.backend->layer_recorder.get(), scripted.recorder);
  EXPECT_EQ(scripted.backend->constraints.weight_mem_words, 4096u);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              IpVersionSpecificHardwareBackend backend(*device, nullptr, nullptr, nullptr, nullptr);
            }),
            "IpVersionSpecificHardwareBackend: no rule checker");
}

TEST(HardwareBackend, AMergeEndingTheListIsKeptForTheCaller) {
  // input -> x -> y -> add(y, x) [-> z]: the Add waits for a next pass that never comes;
  // it must stay in the caller's list (to run elsewhere) rather than vanish. In
  // piecewise mode the next sequence would hold the Add alone, which makes no pass: that
  // is no sequence, with the failure that ended the run when there is one.
  struct Case {
    const char* name;
    std::shared_ptr<Device> device;
    bool with_z;
    MappingStatus expected;
    Names left;
  } const cases[] = {
      {"whole list", test::v2_device(), false, {0, "Success"}, {"add"}},
      {"piecewise", halvo_device(2, true), false, {1, "add -> add: could not find a compatible sequence"}, {"add"}},
      {"piecewise, refused after", halvo_device(2, true), true, {1, "Error when mapping layer 'z': refused"},
       {"add", "z"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f(c.device);
    f.scripted.rules->layer_failures["z"] = {1, "Error when mapping layer 'z': refused"};
    test::ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("x");
    b.conv("y");
    b.add_merge("add", "y", "x");
    if (c.with_z) b.conv("z");
    auto layers = c.with_z ? b.list({"x", "y", "add", "z"}) : b.list({"x", "y", "add"});
    const MappingStatus status = f.map(&layers);
    EXPECT_EQ(status.code, c.expected.code);
    EXPECT_EQ(status.message, c.expected.message);
    ASSERT_EQ(f.sequences.size(), 1u);
    EXPECT_EQ(f.pass_names(0), (std::vector<Names>{{"x", "y"}}));
    EXPECT_EQ(names_of(layers), c.left);
  }
}
