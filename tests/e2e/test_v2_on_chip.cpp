// Second-generation models mapped with hw_only onto a simulated bench_v2 chip, their
// programs read back through the program-information reader, and run.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/map_constraints.h>
#include <velmo/program_info.h>
#include <velmo/sim/presets.h>
#include <velmo/variables.h>

#include "e2e/chip_models.h"
#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/mapped_run_check.h"
#include "support/program_decode.h"
#include "support/sim_chip.h"
#include "support/told_v2_records.h"

using namespace velmo;
using test::sequence_names;
using velmo::dma::Target;
using velmo::hw::Ident;

namespace {

std::vector<hw::Component> const& components(Model const& model, std::string const& name) {
  return *model.get_layer(name)->mapping()->components;
}

// (spatial x, spatial width, first filter, filters) of every NP of a layer.
using Share = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
std::set<Share> shares(Model const& model, std::string const& name) {
  std::set<Share> found;
  for (auto const& c : components(model, name)) {
    auto const& d = *c.np_details;
    found.insert({d.spatial_partition.x, d.spatial_partition.shape[0], d.start_neuron, d.filters});
  }
  return found;
}

}  // namespace

TEST(V2OnChip, DepthwiseSplitOverChannelGroups) {
  // dw: 8 x 8 x 64, kernel 3, 8-bit weights; channel c's nine taps all hold c + 1. At
  // most 16 filters an NP: four NPs of 16 channels.
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 64);
  auto dw = b.add("dw", LayerType::DepthwiseConv2D, test::depthwise_conv2d_params());
  auto weights = dw->variables()->get("weights")->clone();
  for (uint32_t x = 0; x < 3; ++x)
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t c = 0; c < 64; ++c) weights->set<int8_t>({x, y, 0, c}, int8_t(c + 1));
  dw->variables()->set("weights", std::move(weights));
  auto model = b.release();
  model->map(chip.device(), true, test::cnp_limits(chip, 0, 16));

  EXPECT_EQ(shares(*model, "dw"), (std::set<Share>{{0, 8, 0, 16}, {0, 8, 16, 16}, {0, 8, 32, 16}, {0, 8, 48, 16}}));
  auto programs = test::expect_layers_where_mapped(*model);
  ASSERT_EQ(programs.size(), 1u);
  // Each NP's weights hold its own channels: a kernel-3 channel is 12 bytes, its nine
  // taps then three zero bytes, sent as 3 words of the 96-bit form (target 1).
  auto const& record = programs[0].passes.at(0).at(1);
  for (auto const& c : components(*model, "dw")) {
    const uint32_t first = c.np_details->start_neuron;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t v = first + i + 1;
      expected.insert(expected.end(), {v * 0x01010101u, v * 0x01010101u, v});
    }
    std::vector<std::vector<uint32_t>> found;
    for (auto const& block : record.blocks()) {
      if (block.np == c.ident && block.target == Target::NpWeights96) found.push_back(block.payload);
    }
    EXPECT_EQ(found, (std::vector<std::vector<uint32_t>>{expected})) << "channels from " << first;
  }
  test::expect_runs_to_output_shape(*model);
}

TEST(V2OnChip, TransposedPairSplitOverColumnsAndFilters) {
  // ct: 8 x 8 x 8 -> 64 filters, stride 2 (output 16 x 16); dwt: 16 x 16 x 64 -> 32 x 32.
  // At most 4 columns and 32 filters an NP: ct takes 2 column chunks of 4 times 2 filter
  // chunks of 32, dwt 4 column chunks of 4 times 2 channel chunks of 32.
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("ct", LayerType::Conv2DTranspose, test::conv2d_transpose_params(64));
  b.add("dwt", LayerType::DepthwiseConv2DTranspose, test::depthwise_conv2d_transpose_params());
  auto model = b.release();
  model->map(chip.device(), true, test::cnp_limits(chip, 4, 32));

  EXPECT_EQ(shares(*model, "ct"), (std::set<Share>{{0, 4, 0, 32}, {0, 4, 32, 32}, {4, 4, 0, 32}, {4, 4, 32, 32}}));
  std::set<Share> dwt;
  for (uint32_t x : {0u, 4u, 8u, 12u})
    for (uint32_t f : {0u, 32u}) dwt.insert({x, 4, f, 32});
  EXPECT_EQ(shares(*model, "dwt"), dwt);
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model);
}

TEST(V2OnChip, DepthwiseTemporalLayerOverTwoTnpBs) {
  // 8 channels at most 4 an NP (TNP-B chunks are multiples of 4): the chip's two TNP-Bs.
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("dbt", LayerType::DepthwiseBufferTempConv, test::depthwise_buffer_temp_conv_params());
  auto model = b.release();
  model->map(chip.device(), true, test::cnp_limits(chip, 0, 4));

  auto const& nps = components(*model, "dbt");
  ASSERT_EQ(nps.size(), 2u);
  EXPECT_EQ(std::set<Ident>({nps[0].ident, nps[1].ident}), (std::set<Ident>{Ident{3, 3, 2, 0}, Ident{3, 3, 3, 0}}));
  for (auto const& np : nps) EXPECT_EQ(np.type, hw::Type::TNP_B);
  EXPECT_EQ(shares(*model, "dbt"), (std::set<Share>{{0, 8, 0, 4}, {0, 8, 4, 4}}));
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model);
}

// in (8 x 8 x 8) -> a (Conv2D of 4 filters) -> x (Conv2D) -> t (BufferTempConv of 8
// filters, at most 4 an NP) -> cat (Concatenate of a and t) -> c (Conv2D): t, the deeper
// input, writes behind a's 4 channels, an output offset its mapping holds. Its two
// TNP-Bs are told their own first filters, 0 and 4, in word 26 {10-0}, without the
// offset a CNP adds; the run gives the chip's answer.
TEST(V2OnChip, TemporalLayerBehindAConcatenateIsToldItsOwnFilters) {
  test::SimChip chip(sim::presets::bench_v2());
  auto model = test::weighed_model([](test::ModelBuilder& b) {
    b.input(8, 8, 8);
    b.conv("a", {}, 4);
    b.conv("x");
    b.tnp_b("t");
    b.concat("cat", "a", "t");
    b.conv("c");
  });
  model->map(chip.device(), true, test::cnp_limits(chip, 0, 4));
  ASSERT_EQ(sequence_names(*model), std::vector<std::string>{"HW/a-c"});
  auto const& mapping = dynamic_cast<LayerMapping const&>(*model->get_layer("t")->mapping());
  ASSERT_TRUE(mapping.output_channel_offset);
  EXPECT_EQ(*mapping.output_channel_offset, 4u);
  EXPECT_EQ(shares(*model, "t"), (std::set<Share>{{0, 8, 0, 4}, {0, 8, 4, 4}}));

  std::vector<std::string> problems;
  const auto records =
      velmo::testing::v2::records_by_layer(velmo::testing::decode_hardware_sequences(*model, &problems));
  ASSERT_EQ(problems, std::vector<std::string>{});
  auto const* blocks = velmo::testing::v2::record_of(records, model->get_layer("t").get());
  ASSERT_NE(blocks, nullptr);
  std::map<Ident, uint32_t> first_filters;
  for (auto const& block : *blocks) {
    if (block.target == Target::NpRegisters && block.offset == 0) first_filters[block.np] = block.payload.at(26) & 0x7FF;
  }
  EXPECT_EQ(first_filters, (std::map<Ident, uint32_t>{{Ident{3, 3, 2, 0}, 0}, {Ident{3, 3, 3, 0}, 4}}));
  test::expect_forward_as_documented(*model, {{"a", "c"}});
}

TEST(V2OnChip, EachLayerKindRunsOnItsComponent) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Model>()> build;
    // The component types each layer may take; none for a layer without NP.
    std::vector<std::pair<const char*, std::set<hw::Type>>> types;
  };
  const std::set<hw::Type> cnp = {hw::Type::CNP1, hw::Type::CNP2};
  const std::set<hw::Type> fnp = {hw::Type::FNP2, hw::Type::FNP3};
  const Case cases[] = {
      {"BufferTempConv on a TNP-B",
       [] {
         test::ModelBuilder b;
         b.input(8, 8, 8);
         b.tnp_b("bt");
         return b.release();
       },
       {{"bt", {hw::Type::TNP_B}}}},
      {"Dense1D on an FNP",
       [] {
         test::ModelBuilder b;
         b.input(1, 1, 64);
         b.add("d", LayerType::Dense1D, test::dense1d_params(10));
         return b.release();
       },
       {{"d", fnp}}},
      {"Concatenate of branches of unequal depth", [] { return test::concat_graph().release(); },
       {{"a", cnp}, {"b", cnp}, {"cat", {}}, {"d", cnp}}},
      {"InputConv2D on the HRC, Conv2D, Dense1D, Dequantizer", test::v2_hrc_chain,
       {{"ic", {hw::Type::HRC}}, {"c", cnp}, {"d", fnp}, {"dq", {}}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimChip chip(sim::presets::bench_v2());
    auto model = c.build();
    model->map(chip.device(), true);
    ASSERT_EQ(model->sequences().size(), 1u);
    for (auto const& [name, types] : c.types) {
      for (auto const& component : components(*model, name)) EXPECT_EQ(types.count(component.type), 1u) << name;
      if (types.empty()) {
        EXPECT_TRUE(components(*model, name).empty()) << name;
      }
    }
    test::expect_layers_where_mapped(*model);
    test::expect_runs_to_output_shape(*model);
  }
}

TEST(V2OnChip, ResidualAddGoesThroughSkipDma) {
  // input -> x -> y -> add(y, x) -> z: x's output is stored by a skip-DMA engine and
  // loaded again for the Add, which runs inside z's NP.
  test::SimChip chip(sim::presets::bench_v2());
  auto model = test::residual_graph().release();
  model->map(chip.device(), true);

  auto const& x = dynamic_cast<LayerMapping const&>(*model->get_layer("x")->mapping());
  auto const& z = dynamic_cast<LayerMapping const&>(*model->get_layer("z")->mapping());
  ASSERT_EQ(x.skipdma_stores.size(), 1u);
  ASSERT_EQ(z.skipdma_loads.size(), 1u);
  const Ident engine = x.skipdma_stores[0].ident;
  EXPECT_EQ(z.skipdma_loads[0].ident, engine);
  EXPECT_TRUE(z.skipdma_stores.empty());
  EXPECT_TRUE(model->get_layer("add")->mapping()->components->empty());

  test::expect_layers_where_mapped(*model);
  // The program information lists the store and the load on that engine.
  const auto bytes = test::program_bytes(*model->sequences().at(0));
  const ProgramInfo info(bytes.data(), bytes.size());
  ASSERT_EQ(info.pass_spans().size(), 1u);
  const uint32_t packed = engine.col | engine.row << 8 | engine.id << 16 | uint32_t(engine.channel) << 24;
  auto const& pass = info.pass_spans()[0];
  ASSERT_EQ(pass.skipdma_stores.size(), 1u);
  ASSERT_EQ(pass.skipdma_loads.size(), 1u);
  EXPECT_EQ(pass.skipdma_stores[0].ident, packed);
  EXPECT_EQ(pass.skipdma_loads[0].ident, packed);
  // x is the model's first layer: store channel 1, which the load reads. The data
  // waits depth(add) - depth(x) - 1 = 1 step; the branches differ by 1 layer.
  EXPECT_EQ(pass.skipdma_stores[0].channel, 1u);
  EXPECT_EQ(pass.skipdma_loads[0].channel, 1u);
  EXPECT_EQ(pass.skipdma_stores[0].fifo_depth, 1u);
  EXPECT_EQ(pass.skipdma_loads[0].fifo_depth, 1u);
  test::expect_runs_to_output_shape(*model);
}

namespace {

using ModelMaker = std::function<std::unique_ptr<Model>()>;

// The model mapped with hw_only on a bench_v2 chip takes these sequences, sends each
// layer's program where the layer is mapped and runs `samples` samples; `more` checks
// the mapped model further.
void expect_maps_and_runs(ModelMaker const& make, std::vector<std::string> const& sequences, uint32_t samples = 2,
                          std::function<void(Model const&)> const& more = nullptr) {
  test::SimChip chip(sim::presets::bench_v2());
  auto model = make();
  model->map(chip.device(), true);
  EXPECT_EQ(sequence_names(*model), sequences);
  if (more) more(*model);
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model, samples);
}

// Mapped with hw_only the model is refused with `message`; without, it takes these
// sequences and runs.
void expect_refused_then_runs(ModelMaker const& make, std::string const& message,
                              std::vector<std::string> const& sequences, uint32_t samples = 2) {
  test::SimChip chip(sim::presets::bench_v2());
  auto model = make();
  EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), true); }), message);
  model->map(chip.device(), false);
  EXPECT_EQ(sequence_names(*model), sequences);
  test::expect_runs_to_output_shape(*model, samples);
}

}  // namespace

TEST(V2OnChip, DenseInputWidthUpToItsRegisterField) {
  // c (Conv2D, one filter) gives a width x 1 x 1 output, which d takes as one padded
  // row of one channel: 2048 values fit the FNP's input layout, but its registers hold
  // the width in 11 bits (2047). Refused behind c, d starts a sequence of its own and
  // reads its input flat, 1 x 1 x 2048.
  auto build = [](uint32_t width) {
    return [width] {
      test::ModelBuilder b;
      b.input(width, 1, 1);
      b.add("c", LayerType::Conv2D, test::conv2d_params(1));
      b.add("d", LayerType::Dense1D, test::dense1d_params(4));
      return b.release();
    };
  };
  expect_maps_and_runs(build(2047), {"HW/c-d"});
  expect_maps_and_runs(build(2048), {"HW/c", "HW/d"});
}

TEST(V2OnChip, DenseNeuronsUpToTheirRegisterField) {
  // d's neuron count goes to a 16-bit register field: 65535 neurons map (on the FNP2,
  // too many for the FNP3's memory), 65536 run in software.
  auto build = [](int units) {
    return [units] {
      test::ModelBuilder b;
      b.input(1, 1, 4);
      b.add("d", LayerType::Dense1D, test::dense1d_params(units));
      return b.release();
    };
  };
  expect_maps_and_runs(build(65535), {"HW/d"}, 1, [](Model const& model) {
    EXPECT_EQ(components(model, "d").at(0).type, hw::Type::FNP2);
  });
  expect_refused_then_runs(build(65536),
                           "Error when mapping layer 'd': The maximum number of filters is 65535 (got 65536)",
                           {"SW/d"}, 1);
}

TEST(V2OnChip, ConvRowWithinItsRegisterField) {
  // c (Conv2D, kernel 1, 8 filters) over one row of 64 x C 8-bit values: each NP takes
  // one row of all its channels, 16 words a channel, in a 14-bit register field. 1023
  // channels (16368 words) fit one NP; 1024 (16384 words) would fill the SRAM exactly
  // but not the field, so the row is split in two halves of 8 words a channel.
  const std::pair<uint32_t, std::set<Share>> cases[] = {
      {1023, {{0, 64, 0, 8}}},
      {1024, {{0, 32, 0, 8}, {32, 32, 0, 8}}},
  };
  for (auto const& [channels, expected] : cases) {
    SCOPED_TRACE(channels);
    const uint32_t in_channels = channels;
    const std::set<Share> want = expected;
    auto make = [in_channels] {
      test::ModelBuilder b;
      b.input(64, 1, in_channels);
      b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", 1}}));
      return b.release();
    };
    expect_maps_and_runs(make, {"HW/c"}, 2, [want](Model const& model) { EXPECT_EQ(shares(model, "c"), want); });
  }
}

TEST(V2OnChip, InputConvChannelsTheHrcTakes) {
  // The HRC's registers code one or three input channels; two run in software.
  auto build = [](uint32_t channels) {
    return [channels] {
      test::ModelBuilder b;
      auto ic = b.add("ic", LayerType::InputConv2D,
                      test::input_conv2d_params(16, 16, channels, 8,
                                                {{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}}));
      test::fill_variable(*ic, "weights", 1);
      return b.release();
    };
  };
  expect_maps_and_runs(build(1), {"HW/ic"});
  expect_maps_and_runs(build(3), {"HW/ic"});
  expect_refused_then_runs(build(2),
                           "Error when mapping layer 'ic': Unsupported input size. Received: 2 as third dimension.\n "
                           "The third dimension should be 1 or 3",
                           {"SW/ic"});
}

TEST(V2OnChip, SequenceOutputSizeWithinItsRegisterField) {
  // c (Conv2D, kernel 1) gives 1 x 1024 x filters as the sequence's output, whose rows
  // x channels the mesh configuration takes in 20 bits (1048575): 1023 filters map,
  // 1024 filters run in software.
  auto build = [](int filters) {
    return [filters] {
      test::ModelBuilder b;
      b.input(1, 1024, 1);
      b.add("c", LayerType::Conv2D, test::conv2d_params(filters, {{"kernel_size", 1}}));
      return b.release();
    };
  };
  expect_maps_and_runs(build(1023), {"HW/c"}, 1);
  expect_refused_then_runs(build(1024),
                           "Error when mapping layer 'c': The maximum output height x channels is 1048575 (got "
                           "1048576)",
                           {"SW/c"}, 1);
}

TEST(V2OnChip, InputConvSettingsTheHrcCannotProgramRunInSoftware) {
  // Settings the HRC's registers have no code for are refused by the rules: required on
  // hardware the map fails with the rule's text, otherwise the layer runs in software.
  struct Refused {
    test::Params settings;
    std::string text;
  } const refused[] = {
      {{{"pool_type", 2}, {"pool_size", 2}, {"pool_stride", 2}},
       "Unsupported pooling type.\n The pooling type should be 0 (none) or 1 (max). 2 given."},
      {{{"pool_type", 0}, {"pool_size", 16}},
       "Unsupported pooling size, pooling stride combinaison. Pool_size and Pool_stride should be at most 15. "
       "Received (16, 0)."},
      {{{"kernel_stride", -1}}, "Unsupported kernel stride.\n The kernel stride should be >= 1. -1 given."},
      {{{"kernel_stride", 0}}, "Unsupported kernel stride.\n The kernel stride should be >= 1. 0 given."},
      {{{"padding", 2}}, "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). 2 given."},
  };
  for (auto const& r : refused) {
    SCOPED_TRACE(r.text);
    test::SimChip chip(sim::presets::bench_v2());
    test::ModelBuilder b;
    auto ic = b.add("ic", LayerType::InputConv2D,
                    test::input_conv2d_params(16, 16, 3, 8,
                                              test::with({{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}},
                                                         r.settings)));
    test::fill_variable(*ic, "weights", 1);
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), true); }),
              "Error when mapping layer 'ic': " + r.text);
    model->map(chip.device(), false);
    EXPECT_EQ(sequence_names(*model), (std::vector<std::string>{"SW/ic"}));
    test::expect_runs_to_output_shape(*model);
  }
}
