// The sequence builder: passes, buffer modes, event-generator ranges, padded outputs,
// the order and arguments of the recording calls, the descriptor budget and the output
// conversion written into the program.

#include <gtest/gtest.h>

#include <stdexcept>

#include <velmo/hardware_device.h>
#include <velmo/ip_version_backend.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/program_info.h>
#include <velmo/sequence_builder.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/program_fixtures.h"
#include "support/scripted_strategies.h"
#include "support/test_devices.h"

using namespace velmo;
using velmo::test::ModelBuilder;

namespace {

hw::Component np_at(uint8_t col, uint8_t id = 0, hw::Type type = hw::Type::CNP2) {
  hw::Component c;
  c.type = type;
  c.ident = {col, 2, id, 0};
  c.np_details = hw::NpDetails{};
  c.np_details->single_buffer = false;
  return c;
}

// Stores a mapping running the layer on `components`, as a pass would.
void map_on(std::shared_ptr<Layer> const& layer, std::vector<hw::Component> components) {
  auto mapping = std::make_shared<LayerMapping>();
  mapping->components = std::make_shared<std::vector<hw::Component>>(std::move(components));
  dynamic_cast<LayerImpl&>(*layer).set_mapping(mapping);
}

std::vector<hw::Component>& components_of(std::shared_ptr<Layer> const& layer) {
  return *layer->mapping()->components;
}

std::shared_ptr<Sequence::Pass> pass_of(std::vector<std::shared_ptr<Layer>> layers) {
  return velmo::testing::make_pass(std::move(layers));
}

ProgramInfo info_of(HardwareSequence const& sequence) {
  return ProgramInfo(sequence.program().data, sequence.program().size);
}

// A builder for a device over the small v2 mesh, with the scripted recorders.
struct BuilderFixture {
  std::shared_ptr<test::TestDevice> device = test::v2_device();
  HardwareConstraints constraints = device_hardware_constraints(*device);
  velmo::testing::ScriptedIoRecorder io{*device};
  velmo::testing::ScriptedLayerRecorder recorder{*device, constraints};
  HardwareSequenceBuilder builder{device, constraints, io, recorder};
};

}  // namespace

TEST(SequenceBuilder, FnpInputPadding) {
  struct Case {
    uint32_t count;
    uint8_t bits;
    uint32_t padding;
  };
  // Bytes (count * bits + 7) / 8, padded up to a multiple of 4.
  const Case cases[] = {
      {10, 4, 3},  // 5 bytes -> 8
      {8, 4, 0},   // 4 bytes
      {1, 8, 3},   // 1 byte -> 4
      {0, 8, 0},
      {3, 1, 3},   // 3 bits: 1 byte -> 4
      {12, 8, 0},
      {13, 8, 3},  // 13 bytes -> 16
  };
  for (auto const& c : cases) {
    EXPECT_EQ(fnp_input_padding(c.count, c.bits), c.padding) << c.count << " x " << int(c.bits);
  }
}

TEST(SequenceBuilder, EpgTrackRangeOfAPass) {
  auto g = test::chain_graph();  // input -> a -> b -> c
  map_on(g["a"], {np_at(3), np_at(5), np_at(2, 1)});
  map_on(g["b"], {np_at(9)});
  // Columns of the first mappable layer only: smallest 2 low, largest 5 high.
  EXPECT_EQ(pass_epg_track_range(*pass_of(g.list({"a", "b"}))), 0x0502);

  // A first layer without any component has no range; the fold ignores it.
  map_on(g["c"], {});
  EXPECT_EQ(pass_epg_track_range(*pass_of(g.list({"c"}))), kNoEpgTrackRange);
  EXPECT_EQ(kNoEpgTrackRange, 0x00ff);
  EXPECT_EQ(pass_epg_track_range(*pass_of({})), kNoEpgTrackRange);

  // On the HRC: alone 0, else the columns of its first outbound layer.
  ModelBuilder h;
  auto ic = h.add("ic", LayerType::InputConv2D, test::input_conv2d_params(8, 8, 3, 4));
  auto after = h.conv("after");
  hw::Component hrc;
  hrc.type = hw::Type::HRC;
  map_on(ic, {hrc});
  map_on(after, {np_at(6), np_at(4)});
  EXPECT_EQ(pass_epg_track_range(*pass_of({ic})), 0);
  EXPECT_EQ(pass_epg_track_range(*pass_of({ic, after})), 0x0604);
}

TEST(SequenceBuilder, MultiPassBufferModes) {
  auto g = test::chain_graph();
  const auto a = g["a"], b = g["b"], c = g["c"];
  hw::Component no_details = np_at(7);
  no_details.np_details.reset();
  map_on(a, {np_at(2)});
  map_on(b, {np_at(3), np_at(4)});
  map_on(c, {np_at(4), np_at(5), no_details});

  // A single pass keeps the modes the mapper chose.
  set_multi_pass_buffer_modes({pass_of({a, b, c})});
  for (auto const& layer : {a, b, c}) {
    for (auto const& component : components_of(layer)) {
      if (component.np_details) {
        EXPECT_FALSE(component.np_details->single_buffer);
      }
    }
  }

  // Two passes: single buffering everywhere but on NP column 4, which hands the first
  // pass over to itself.
  set_multi_pass_buffer_modes({pass_of({a, b}), pass_of({c})});
  EXPECT_TRUE(components_of(a)[0].np_details->single_buffer);
  EXPECT_TRUE(components_of(b)[0].np_details->single_buffer);
  EXPECT_FALSE(components_of(b)[1].np_details->single_buffer);
  EXPECT_FALSE(components_of(c)[0].np_details->single_buffer);
  EXPECT_TRUE(components_of(c)[1].np_details->single_buffer);
  EXPECT_FALSE(components_of(c)[2].np_details.has_value());
}

TEST(SequenceBuilder, PaddedOutput) {
  struct Case {
    const char* what;
    LayerType next_type;
    test::Params next_params;
    test::Params layer_overrides;
    uint32_t size;  // square input of the layer, `size` x `size`
    uint32_t channels;
    bool expected;
  };
  const Case cases[] = {
      {"TNP-B next", LayerType::BufferTempConv, test::buffer_temp_conv_params(8), {}, 8, 8, true},
      {"CNP next", LayerType::Conv2D, test::conv2d_params(8), {}, 8, 8, false},
      {"4-bit output to an FNP", LayerType::Dense1D, test::dense1d_params(4), {{"output_bits", 4}}, 8, 8, true},
      // 8-bit input and weights from a CNP: (8 + 0) x 8 x 8 = 512 <= 2048 keeps rows as they are.
      {"8/8 rows fit", LayerType::Dense1D, test::dense1d_params(4), {}, 8, 8, false},
      // 4-bit weights: m = 5 x 3 = 15 bytes padded to 16: (15 + 1) x 5 = 80 <= 2048.
      {"padded rows fit", LayerType::Dense1D, test::dense1d_params(4, {{"weights_bits", 4}}), {}, 5, 3, true},
      // m = 64 x 1 = 64 bytes, no padding: 64 x 64 = 4096 > 2048.
      {"padded rows too big", LayerType::Dense1D, test::dense1d_params(4, {{"weights_bits", 4}}), {}, 64, 1, false},
  };
  for (auto const& c : cases) {
    ModelBuilder b;
    b.input(c.size, c.size, c.channels);
    auto x = b.add("x", LayerType::Conv2D, test::conv2d_params(int(c.channels), c.layer_overrides));
    auto n = b.add("n", c.next_type, c.next_params);
    EXPECT_EQ(is_padded_output(x, {x, n}), c.expected) << c.what;
    // Nothing follows in the pass: never padded.
    EXPECT_FALSE(is_padded_output(x, {x})) << c.what;
  }

  // A first-generation layer never pads.
  ModelBuilder v1;
  v1.input(8, 8, 8);
  auto conv = v1.add("conv", LayerType::Convolutional, test::convolutional_params(8));
  auto fc = v1.add("fc", LayerType::FullyConnected, test::fully_connected_params(4));
  EXPECT_FALSE(is_padded_output(conv, {conv, fc}));

  // The FNP's first inbound layer is a merge layer: padding is only computed.
  ModelBuilder merge;
  merge.input(5, 5, 3);
  merge.conv("x", {}, 3);
  auto y = merge.conv("y", {}, 3);
  merge.add_merge("add", "y", "x");
  merge.add("d", LayerType::Dense1D, test::dense1d_params(4, {{"weights_bits", 4}}));
  EXPECT_FALSE(is_padded_output(y, merge.list({"x", "y", "add", "d"})));
}

TEST(SequenceBuilder, PassAccessorsAndMergeHeldBack) {
  BuilderFixture f;
  EXPECT_EQ(f.builder.first_pass(), nullptr);
  EXPECT_EQ(f.builder.last_pass(), nullptr);

  auto g = test::residual_graph();  // input -> x -> y -> add(y, x) -> z
  const auto all = g.list({"x", "y", "add", "z"});
  f.builder.add_layers(g.list({"x", "y", "add"}), all, {{np_at(2)}, {np_at(3)}, {}});
  ASSERT_TRUE(f.builder.pending.has_value());
  EXPECT_EQ(f.builder.pending->first, g["add"]);
  f.builder.add_layers(g.list({"z"}), all, {{np_at(4)}});
  EXPECT_FALSE(f.builder.pending.has_value());

  // The Add opens the second pass instead of closing the first.
  ASSERT_EQ(f.builder.passes.size(), 2u);
  EXPECT_EQ(test::names_of(f.builder.first_pass()->layers), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(test::names_of(f.builder.last_pass()->layers), (std::vector<std::string>{"add", "z"}));
  EXPECT_EQ(test::names_of(f.builder.layers), (std::vector<std::string>{"x", "y", "add", "z"}));
  EXPECT_EQ(f.builder.hardware_pass(2), nullptr);

  // clear releases the passes, and the passes the mappings.
  EXPECT_NE(g["x"]->mapping(), nullptr);
  f.builder.clear();
  EXPECT_TRUE(f.builder.passes.empty());
  EXPECT_EQ(g["x"]->mapping(), nullptr);
  EXPECT_EQ(g["z"]->mapping(), nullptr);
}

TEST(SequenceBuilder, SinglePassProgram) {
  BuilderFixture f;
  auto g = test::chain_graph();
  const auto all = g.list({"a", "b", "c"});
  f.builder.add_layers(all, all, {{np_at(3), np_at(5)}, {np_at(6)}, {np_at(2)}});
  auto [status, sequence] = f.builder.build_sequence();
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->name(), "HW/a-c");
  EXPECT_EQ(sequence->passes().size(), 1u);
  EXPECT_TRUE(f.builder.passes.empty() && f.builder.layers.empty() && f.builder.program.empty());

  ASSERT_EQ(f.io.scc_calls.size(), 1u);
  auto const& scc = f.io.scc_calls[0];
  EXPECT_FALSE(scc.input_on_hrc);
  EXPECT_TRUE(scc.input_type_zero);
  EXPECT_FALSE(scc.hrc_only);
  EXPECT_TRUE(scc.output_type_zero);
  EXPECT_FALSE(scc.output_8bit);  // the last layer has an activation
  EXPECT_EQ(scc.input_shape, (Shape{8, 8, 8}));
  EXPECT_EQ(scc.output_shape, (Shape{8, 8, 8}));

  ASSERT_EQ(f.recorder.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto const& call = f.recorder.calls[i];
    EXPECT_EQ(call.layer, std::string(1, char('a' + i)));
    EXPECT_EQ(call.first_layer, "a");
    EXPECT_EQ(call.next_pass_layer, "");
    EXPECT_FALSE(call.pass_input || call.pass_output || call.registers_only || call.padded_output);
    EXPECT_TRUE(call.excluded_nps.empty());
  }

  // The columns of the first layer, 3 to 5.
  ASSERT_EQ(f.io.epg_calls.size(), 1u);
  auto const& epg = f.io.epg_calls[0];
  EXPECT_EQ(epg.first_layer, "a");
  EXPECT_EQ(epg.first_col, 3);
  EXPECT_EQ(epg.last_col, 5);
  EXPECT_EQ(epg.count, 1);
  EXPECT_FALSE(epg.hrc_only || epg.multi_pass);
  EXPECT_TRUE(epg.input_type_zero);

  // One descriptor (the input/output block) in the only pass: 2 slots.
  const ProgramInfo info = info_of(*sequence);
  EXPECT_EQ(info.descriptor_slots(), 2);
  EXPECT_EQ(info.output_dims(), (std::vector<uint32_t>{8, 8, 8}));
  EXPECT_EQ(info.output_bits(), 8);
  EXPECT_TRUE(info.has_activation());
  EXPECT_TRUE(info.conversion_scales().empty());
  EXPECT_TRUE(info.conversion_thresholds().empty());
  EXPECT_EQ(info.pass_spans().size(), 1u);
  EXPECT_EQ(info.version(), std::string("2.0.0+standin"));
  EXPECT_EQ(info.device_version().product_id, kProductIdV2);
}

TEST(SequenceBuilder, MultiPassRecordingArguments) {
  BuilderFixture f;
  auto g = test::chain_graph();
  const auto all = g.list({"a", "b", "c"});
  f.builder.add_layers(g.list({"a"}), all, {{np_at(3), np_at(4)}});
  f.builder.add_layers(g.list({"b"}), all, {{np_at(4)}});
  f.builder.add_layers(g.list({"c"}), all, {{np_at(6)}});
  auto [status, sequence] = f.builder.build_sequence();
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(sequence->passes().size(), 3u);

  // a; b's registers on the NPs a leaves unused; b; c's registers; c.
  ASSERT_EQ(f.recorder.calls.size(), 5u);
  auto const& a = f.recorder.calls[0];
  EXPECT_EQ(a.layer, "a");
  EXPECT_EQ(a.next_pass_layer, "b");
  EXPECT_FALSE(a.pass_input);
  EXPECT_TRUE(a.pass_output);
  auto const& b_unused = f.recorder.calls[1];
  EXPECT_EQ(b_unused.layer, "b");
  EXPECT_TRUE(b_unused.registers_only);
  EXPECT_EQ(b_unused.excluded_nps, (std::vector<hw::Ident>{{3, 2, 0, 0}, {4, 2, 0, 0}}));
  auto const& b = f.recorder.calls[2];
  EXPECT_EQ(b.layer, "b");
  EXPECT_EQ(b.first_layer, "a");
  EXPECT_EQ(b.next_pass_layer, "c");
  EXPECT_TRUE(b.pass_input && b.pass_output);
  EXPECT_FALSE(b.registers_only);
  auto const& c = f.recorder.calls[4];
  EXPECT_EQ(c.layer, "c");
  EXPECT_TRUE(c.pass_input);
  EXPECT_FALSE(c.pass_output);
  EXPECT_EQ(c.next_pass_layer, "");

  // The NP in column 4 hands pass 1 to pass 2 and keeps dual buffering; the others are
  // single-buffered.
  EXPECT_TRUE(components_of(g["a"])[0].np_details->single_buffer);
  EXPECT_FALSE(components_of(g["a"])[1].np_details->single_buffer);
  EXPECT_FALSE(components_of(g["b"])[0].np_details->single_buffer);
  EXPECT_TRUE(components_of(g["c"])[0].np_details->single_buffer);

  // Event-generator columns over all passes: 3 (a) to 6 (c); a multi-pass sequence.
  ASSERT_EQ(f.io.epg_calls.size(), 1u);
  EXPECT_EQ(f.io.epg_calls[0].first_col, 3);
  EXPECT_EQ(f.io.epg_calls[0].last_col, 6);
  EXPECT_TRUE(f.io.epg_calls[0].multi_pass);

  const ProgramInfo info = info_of(*sequence);
  EXPECT_EQ(info.pass_spans().size(), 3u);
  // Largest pass: the input/output block alone, 1 descriptor: 2 slots.
  EXPECT_EQ(info.descriptor_slots(), 2);
}

TEST(SequenceBuilder, DescriptorBudget) {
  struct Case {
    uint32_t last_pass_tracks;
    bool fits;
  };
  // Passes of 84 descriptors each (pass 1: the input/output block + 83): 85 slots x 3
  // passes = 255 entries fit; 85 descriptors in the last pass: 86 x 3 = 258 > 256.
  for (auto const& c : {Case{84, true}, Case{85, false}}) {
    BuilderFixture f;
    auto g = test::chain_graph();
    const auto all = g.list({"a", "b", "c"});
    f.recorder.on_record = [&](Layer const& layer) {
      if (f.recorder.calls.back().registers_only) return velmo::testing::record_of_tracks(0);
      const std::string name = layer.get_name();
      return velmo::testing::record_of_tracks(name == "a" ? 83 : name == "b" ? 84 : c.last_pass_tracks);
    };
    f.builder.add_layers(g.list({"a"}), all, {{np_at(2)}});
    f.builder.add_layers(g.list({"b"}), all, {{np_at(3)}});
    f.builder.add_layers(g.list({"c"}), all, {{np_at(4)}});
    auto [status, sequence] = f.builder.build_sequence();
    if (c.fits) {
      ASSERT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(info_of(*sequence).descriptor_slots(), 85);
    } else {
      EXPECT_EQ(status.code, 1);
      EXPECT_EQ(status.message, "the maximum number of descriptors is more than allowed");
      EXPECT_EQ(sequence, nullptr);
      EXPECT_TRUE(f.builder.passes.empty());
      EXPECT_EQ(g["a"]->mapping(), nullptr);  // the released passes cleared their mappings
    }
  }
}

TEST(SequenceBuilder, DescriptorCountsDoNotWrap) {
  struct Case {
    uint32_t a_tracks;
    uint32_t b_tracks;
    bool fits;
  };
  const Case cases[] = {
      {200, 53, true},    // 1 + 253 = 254 descriptors: 255 slots
      {200, 54, false},   // 255 descriptors: 256 slots do not fit the 8-bit slot count
      {200, 100, false},  // 301, which 8 bits would count as 45
  };
  for (auto const& c : cases) {
    BuilderFixture f;
    auto g = test::chain_graph();
    const auto all = g.list({"a", "b"});
    f.recorder.on_record = [&](Layer const& layer) {
      return velmo::testing::record_of_tracks(layer.get_name() == "a" ? c.a_tracks : c.b_tracks);
    };
    f.builder.add_layers(all, all, {{np_at(2)}, {np_at(3)}});
    auto [status, sequence] = f.builder.build_sequence();
    EXPECT_EQ(status.ok(), c.fits) << c.a_tracks << " + " << c.b_tracks;
    if (c.fits) {
      EXPECT_EQ(info_of(*sequence).descriptor_slots(), 255);
    }
  }
}

TEST(SequenceBuilder, SkipDmaDescriptorsOfAMultiPassSequence) {
  // a stores through a skip DMA and a dual-output skip DMA, b loads through one.
  struct Case {
    bool multi_pass;
    uint8_t slots;
  };
  // Two passes: pass 1 = the input/output block 1 + 4 + 4 = 9 descriptors, pass 2 = 1:
  // 10 slots. One pass: the skip-DMA engines are not counted: 1 descriptor, 2 slots.
  for (auto const& c : {Case{true, 10}, Case{false, 2}}) {
    BuilderFixture f;
    auto g = test::chain_graph();
    const auto all = g.list({"a", "b"});
    if (c.multi_pass) {
      f.builder.add_layers(g.list({"a"}), all, {{np_at(2)}});
      f.builder.add_layers(g.list({"b"}), all, {{np_at(3)}});
    } else {
      f.builder.add_layers(all, all, {{np_at(2)}, {np_at(3)}});
    }
    layer_mapping(*g["a"])->skipdma_store_info = std::make_unique<SkipDmaStoreInfo>();
    layer_mapping(*g["a"])->skipdma_store_dual_output_info = std::make_unique<SkipDmaStoreInfo>();
    layer_mapping(*g["b"])->skipdma_load_info = std::make_unique<SkipDmaLoadInfo>();
    auto [status, sequence] = f.builder.build_sequence();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(info_of(*sequence).descriptor_slots(), c.slots) << c.multi_pass;
  }
}

TEST(SequenceBuilder, OutputConversion) {
  // A Dequantizer last: its scales unchanged, zero thresholds.
  {
    BuilderFixture f;
    ModelBuilder b;
    b.input(4, 4, 8);
    auto c = b.conv("c", {}, 10);
    auto dq = b.add("dq", LayerType::Dequantizer, {});
    std::vector<float> scales;
    for (int i = 0; i < 10; ++i) scales.push_back(0.25f * float(i + 1));
    dq->variables()->set("scales", Dense::copy(scales.data(), scales.size() * 4, TensorType::float32, Shape{10}));
    f.builder.add_layers({c, dq}, {c, dq}, {{np_at(2)}, {}});
    auto [status, sequence] = f.builder.build_sequence();
    ASSERT_TRUE(status.ok()) << status.message;
    const ProgramInfo info = info_of(*sequence);
    EXPECT_EQ(info.conversion_scales(), scales);
    EXPECT_EQ(info.conversion_thresholds(), std::vector<int32_t>(10, 0));
    EXPECT_EQ(info.output_bits(), 8);         // the Dequantizer's input bits
    EXPECT_TRUE(f.io.scc_calls[0].output_8bit);  // the same, at most 8
  }
  // No activation: the thresholds and the inverse steps, a step of 0 staying 0.
  {
    BuilderFixture f;
    ModelBuilder b;
    b.input(4, 4, 8);
    auto conv = b.add("conv", LayerType::Convolutional, test::convolutional_params(2, {{"activation", 0}}));
    const int32_t thresholds[] = {7, -3};
    const float steps[] = {0.5f, 0.0f};
    conv->variables()->set("threshold", Dense::copy(thresholds, 8, TensorType::int32, Shape{2}));
    conv->variables()->set("act_step", Dense::copy(steps, 8, TensorType::float32, Shape{2}));
    f.builder.add_layers({conv}, {conv}, {{np_at(2)}});
    auto [status, sequence] = f.builder.build_sequence();
    ASSERT_TRUE(status.ok()) << status.message;
    const ProgramInfo info = info_of(*sequence);
    EXPECT_EQ(info.conversion_thresholds(), (std::vector<int32_t>{7, -3}));
    EXPECT_EQ(info.conversion_scales(), (std::vector<float>{2.0f, 0.0f}));
    EXPECT_FALSE(f.io.scc_calls[0].output_8bit);  // 32-bit output without activation
  }
  // A step of the wrong element type is the typed-read panic.
  {
    BuilderFixture f;
    ModelBuilder b;
    b.input(4, 4, 8);
    auto conv = b.add("conv", LayerType::Convolutional, test::convolutional_params(2, {{"activation", 0}}));
    const int32_t steps[] = {1, 2};
    conv->variables()->set("act_step", Dense::copy(steps, 8, TensorType::int32, Shape{2}));
    f.builder.add_layers({conv}, {conv}, {{np_at(2)}});
    EXPECT_EQ(message_of<std::runtime_error>([&] { f.builder.build_sequence(); }),
              "Wrong requested type f for a tensor of type int32.");
  }
}

TEST(SequenceBuilder, InputOnTheHrc) {
  BuilderFixture f;
  ModelBuilder b;
  // 8 wide, 6 high: the convolution output (Same, stride 1) is 8 x 6.
  auto ic = b.add("ic", LayerType::InputConv2D, test::input_conv2d_params(8, 6, 3, 4));
  hw::Component hrc;
  hrc.type = hw::Type::HRC;
  f.builder.add_layers({ic}, {ic}, {{hrc}});
  auto [status, sequence] = f.builder.build_sequence();
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(sequence->name(), "HW/ic");
  EXPECT_TRUE(f.io.scc_calls[0].input_on_hrc);
  EXPECT_TRUE(f.io.scc_calls[0].hrc_only);
  ASSERT_EQ(f.io.epg_calls.size(), 1u);
  EXPECT_EQ(f.io.epg_calls[0].first_col, 0);
  EXPECT_EQ(f.io.epg_calls[0].last_col, 0);
  EXPECT_TRUE(f.io.epg_calls[0].hrc_only);
  const ProgramInfo info = info_of(*sequence);
  EXPECT_EQ(info.hrc_conv_param0(), 8u);  // output width
  EXPECT_EQ(info.hrc_conv_param1(), 6u);  // output height
}

TEST(SequenceBuilder, DenseInputIsOneRow) {
  BuilderFixture f;
  ModelBuilder b;
  b.input(4, 2, 3);
  auto d = b.add("d", LayerType::Dense1D, test::dense1d_params(5));
  f.builder.add_layers({d}, {d}, {{np_at(4, 1, hw::Type::FNP3)}});
  auto [status, sequence] = f.builder.build_sequence();
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(f.io.scc_calls[0].input_shape, (Shape{1, 1, 24}));
  EXPECT_EQ(info_of(*sequence).input_dims(), (std::vector<uint32_t>{1, 1, 24}));
}

namespace {

// Output type 3: the HRC alone drives the output, no event-generator writes.
class HrcOutputIoRecorder : public velmo::testing::ScriptedIoRecorder {
 public:
  using ScriptedIoRecorder::ScriptedIoRecorder;
  fb::IoType get_output_type(Layer const&, fb::IoType) const override { return fb::IoType::Type3; }
};

}  // namespace

TEST(SequenceBuilder, OutputTypeThreeWritesNoEventGeneratorTracks) {
  auto device = test::v2_device();
  const HardwareConstraints constraints = device_hardware_constraints(*device);
  HrcOutputIoRecorder io(*device);
  velmo::testing::ScriptedLayerRecorder recorder(*device, constraints);
  HardwareSequenceBuilder builder(device, constraints, io, recorder);
  auto g = test::chain_graph();
  builder.add_layers(g.list({"a"}), g.list({"a"}), {{np_at(2)}});
  auto [status, sequence] = builder.build_sequence();
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(io.epg_calls.empty());
  EXPECT_FALSE(io.scc_calls[0].output_type_zero);
  EXPECT_EQ(info_of(*sequence).output_type(), 3);
  EXPECT_TRUE(info_of(*sequence).epg_registers().empty());
}

TEST(SequenceBuilder, EmptyBuilderBuildsNothing) {
  // Nothing added, or only a merge layer, which is held back for a pass after it.
  auto g = test::residual_graph();  // input -> x -> y -> add(y, x) -> z
  for (bool merge_only : {false, true}) {
    SCOPED_TRACE(merge_only);
    BuilderFixture f;
    if (merge_only) f.builder.add_layers(g.list({"add"}), g.list({"add", "z"}), {{}});
    EXPECT_TRUE(f.builder.passes.empty());
    auto [status, sequence] = f.builder.build_sequence();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "The sequence has no layer to program");
    EXPECT_EQ(sequence, nullptr);
  }
}
