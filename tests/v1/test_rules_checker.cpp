// The first-generation rule checker: the Halvo_v1 refusal, dispatch by layer type with
// the layer-name prefix, the Halvo_v2 differences seen through it, the SRAM and weight
// fits, the split parameters and the FNP3 fit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velmo/layers.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

const char* kHalvoV1 = "Halvo_v1 is not supported on this version. Please install velmo 2.0.5 instead.";

TEST(V1Checker, HalvoV1IsRefusedWhateverTheLayer) {
  V1Checker c(Halvo_v1);
  auto m = every_layer_type_model();
  uint32_t count = 0;
  for (; auto layer = m->get_layer(count); ++count) {
    const MappingStatus status = c.check(*layer);
    EXPECT_EQ(status.code, 1) << layer->get_name();
    EXPECT_EQ(status.message, kHalvoV1) << layer->get_name();
  }
  EXPECT_EQ(count, 19u);
  // It is the version given that counts, not the device's.
  V1Checker duet;
  auto conv = build({"conv", LayerType::Convolutional, convolutional_params(8), 8, 8, 3, 4});
  expect_plain(duet.checker.check_layer_compatibility(*conv.layer, nullptr, Halvo_v1), kHalvoV1, "Halvo_v1 given");
  expect_named(duet.checker.check_layer_compatibility(*conv.layer, nullptr, Duet_v1), "", "Duet_v1 given");
}

TEST(V1Checker, OtherLayerTypesAreUnsupported) {
  V1Checker c;
  auto m = every_layer_type_model();
  for (const char* name : {"in", "ic2", "c2", "dw", "ct", "dwt", "btc", "dbtc", "rnn", "d2", "tok", "d1", "dq"}) {
    expect_named(c.check(*m->get_layer(name)), "Unsupported layer type", name, name);
  }
  ModelBuilder r;
  r.input(8, 8, 8);
  r.conv("x");
  r.conv("y");
  auto add = r.add_merge("add_1", "y", "x");
  const MappingStatus status = c.check(*add);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message,
            "Error when mapping layer 'add_1': The device has no skip-DMA engine for this merge layer.");
}

TEST(V1Checker, AMergeIsRefusedForTheSkipDmaEngineTheMeshLacks) {
  // A first-generation mesh, as discovered, has no skip-DMA engine; one given engines is
  // still no mesh this generation programs merges on.
  auto m = every_layer_type_model();
  V1Checker discovered;
  Mesh with_engines = small_v1_mesh();
  with_engines.skip_dmas = small_v2_mesh().skip_dmas;
  auto device = make_test_device(Duet_v1, with_engines);
  const v1::CompatibilityCheckerImpl given_engines(*device, v1_constraints());
  for (const char* name : {"add", "cat"}) {
    expect_named(discovered.check(*m->get_layer(name)), "The device has no skip-DMA engine for this merge layer.",
                 name, name);
    expect_named(given_engines.check_layer_compatibility(*m->get_layer(name), nullptr, Duet_v1),
                 "Unsupported layer type", name, name);
  }
}

TEST(V1Checker, DispatchByLayerType) {
  V1Checker c;
  const auto non_zero = both(set_value("weights", 0, 1), set_value("weights_pw", 0, 1));
  // Each refused row breaks a rule only its type has.
  const std::vector<LayerCase> cases = {
      {"convolution", LayerType::Convolutional, convolutional_params(8), 8, 8, 3, 4},
      {"convolution refused", LayerType::Convolutional,
       convolutional_params(8, {{"kernel_width", 9}, {"kernel_height", 9}}), 8, 8, 3, 4, nullptr,
       "Kernel size must be 1, 3, 5 or 7"},
      {"separable", LayerType::SeparableConvolutional, separable_convolutional_params(8), 8, 8, 3, 4, non_zero},
      {"separable refused", LayerType::SeparableConvolutional, separable_convolutional_params(8), 8, 8, 3, 4, nullptr,
       "All weights in a separable cnp layer cannot be zeroes."},
      {"fully connected", LayerType::FullyConnected, fully_connected_params(4), 1, 1, 64, 1},
      {"fully connected refused", LayerType::FullyConnected, fully_connected_params(4), 1, 1, 64, 8, nullptr,
       "Input bitwidth should be 1, 2 or 4."},
      {"fully connected weights", LayerType::FullyConnected, fully_connected_params(4), 1, 1, 64, 1,
       set_value("weights", 0, -2), "weights contain values out of range (0, 1) (e.g.: -2)"},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_named(c.check(*built.layer), lc.expected, lc.label);
  }

  auto probe = hrc_probe_model();
  auto hrc = probe->get_layer("inputconv");
  expect_named(c.check(*hrc), "", "input convolution", "inputconv");
  hrc->params()->set("kernel_height", 5);
  expect_named(c.check(*hrc), "kernel size should be symmetric.", "input convolution refused", "inputconv");
}

TEST(V1Checker, OutputBitsAreWhatTheNpsHandOut) {
  // Each kind's NPs hand out act_bits-bit activations, or 32-bit potentials without an
  // activation; an "output_bits" saying otherwise would have the host compute another
  // width than the chip. Checked after each kind's own rules.
  const std::string kWithActivation = "With activation, output_bits should be equal to act_bits: ";
  const std::string kWithout = "Without activation, output_bits should be 0 or at least 32 (got ";
  struct Case {
    const char* label;
    Params params;  // over each kind's defaults, which have an activation
    std::string expected;
  };
  const Case cases[] = {
      {"no output_bits", {}, ""},
      {"act_bits 4, output_bits 4", {{"act_bits", 4}, {"output_bits", 4}}, ""},
      {"act_bits 4, output_bits 8", {{"act_bits", 4}, {"output_bits", 8}}, kWithActivation + "4 (got 8)"},
      {"act_bits 4, output_bits 2", {{"act_bits", 4}, {"output_bits", 2}}, kWithActivation + "4 (got 2)"},
      {"act_bits 2, output_bits 32", {{"act_bits", 2}, {"output_bits", 32}}, kWithActivation + "2 (got 32)"},
      {"act_bits 1, output_bits 0", {{"act_bits", 1}, {"output_bits", 0}}, kWithActivation + "1 (got 0)"},
      // The layer's width is a byte: 260 is 4, which host and chip both compute with.
      {"act_bits 4, output_bits 260", {{"act_bits", 4}, {"output_bits", 260}}, ""},
      {"act_bits 4, output_bits 264", {{"act_bits", 4}, {"output_bits", 264}}, kWithActivation + "4 (got 8)"},
      // An older rule keeps its message.
      {"act_bits 3, output_bits 8", {{"act_bits", 3}, {"output_bits", 8}}, "act_bits should be 1, 2 or 4."},
      {"no activation", {{"activation", 0}}, ""},
      {"no activation, output_bits 32", {{"activation", 0}, {"output_bits", 32}}, ""},
      {"no activation, output_bits 64", {{"activation", 0}, {"output_bits", 64}}, ""},
      {"no activation, output_bits 0", {{"activation", 0}, {"output_bits", 0}}, ""},
      {"no activation, output_bits 31", {{"activation", 0}, {"output_bits", 31}}, kWithout + "31)"},
      {"no activation, output_bits 8", {{"activation", 0}, {"output_bits", 8}}, kWithout + "8)"},
      {"no activation, output_bits 1", {{"activation", 0}, {"output_bits", 1}}, kWithout + "1)"},
  };
  V1Checker c;
  const auto non_zero = both(set_value("weights", 0, 1), set_value("weights_pw", 0, 1));
  for (auto const& row : cases) {
    const std::vector<LayerCase> kinds = {
        {std::string("convolution, ") + row.label, LayerType::Convolutional, convolutional_params(8, row.params), 8,
         8, 3, 4},
        {std::string("separable, ") + row.label, LayerType::SeparableConvolutional,
         separable_convolutional_params(8, row.params), 8, 8, 3, 4, non_zero},
        {std::string("fully connected, ") + row.label, LayerType::FullyConnected,
         fully_connected_params(4, row.params), 1, 1, 64, 1},
    };
    for (auto const& lc : kinds) {
      auto built = build(lc);
      expect_named(c.check(*built.layer), row.expected, lc.label);
    }
    // The input convolution maps only with an activation: without one its own rule
    // speaks first.
    auto probe = hrc_probe_model();
    auto hrc = probe->get_layer("inputconv");
    for (auto const& [key, value] : row.params) hrc->params()->set(key, value);
    const bool without_activation = row.params.count("activation") != 0;
    expect_named(c.check(*hrc),
                 without_activation ? "The first convolutional layer of a model can only be mapped if its "
                                      "activations are enabled"
                 : row.expected == "act_bits should be 1, 2 or 4." ? "act_bits should be 1, 2 or 4"
                                                                   : row.expected,
                 std::string("input convolution, ") + row.label, "inputconv");
  }
  // The FNP's older rules first too.
  auto wide = build({"weights_bits 5", LayerType::FullyConnected,
                     fully_connected_params(4, {{"weights_bits", 5}, {"output_bits", 8}}), 1, 1, 64, 1});
  expect_named(c.check(*wide.layer), "Weight bits should be between 1 and 4 inclusive.", "weights_bits 5");
}

TEST(V1Checker, InputOutputBitsAreTheValuesFed) {
  // The input layer stays on the host and hands on the values fed to it at its
  // input_bits; its output_bits is what the next layer's NPs are told they read. Checked
  // for the layer it feeds, before that layer's own rules, and named after the input.
  const std::string kInput = "output_bits should be equal to input_bits: ";
  struct Case {
    const char* label;
    int input_bits;
    int output_bits;  // -1: unset
    std::string expected;
  };
  const Case cases[] = {
      {"unset", 4, -1, ""},
      {"equal", 4, 4, ""},
      {"narrower", 4, 2, kInput + "4 (got 2)"},
      {"1 of 2", 2, 1, kInput + "2 (got 1)"},
      // The next layer's own rule would speak of 8-bit inputs it is never fed.
      {"wider", 4, 8, kInput + "4 (got 8)"},
      {"0", 1, 0, kInput + "1 (got 0)"},
      // The width is a byte: 260 is 4.
      {"260", 4, 260, ""},
  };
  V1Checker c;
  const auto non_zero = both(set_value("weights", 0, 1), set_value("weights_pw", 0, 1));
  for (Case const& row : cases) {
    const std::vector<LayerCase> kinds = {
        {std::string("convolution, ") + row.label, LayerType::Convolutional, convolutional_params(8), 8, 8, 3,
         row.input_bits},
        {std::string("separable, ") + row.label, LayerType::SeparableConvolutional, separable_convolutional_params(8),
         8, 8, 3, row.input_bits, non_zero},
        {std::string("fully connected, ") + row.label, LayerType::FullyConnected, fully_connected_params(4), 1, 1, 64,
         row.input_bits},
    };
    for (auto const& lc : kinds) {
      auto built = build(lc);
      if (row.output_bits >= 0) built.model->get_layer("input")->params()->set("output_bits", row.output_bits);
      expect_named(c.check(*built.layer), row.expected, lc.label, "input");
    }
  }
  // Before the HRC, which reads bytes.
  ModelBuilder b;
  b.input(8, 8, 1, 8);
  auto hrc = b.add("ic", LayerType::InputConvolutional, input_convolutional_params());
  set_value("weights", 0, 1)(*hrc);
  expect_named(c.check(*hrc), "", "input convolution after 8-bit inputs", "ic");
  b["input"]->params()->set("output_bits", 4);
  expect_named(c.check(*hrc), kInput + "8 (got 4)", "input convolution, output_bits 4", "input");
}

TEST(V1Checker, HalvoV2Differences) {
  V1Checker duet;
  V1Checker halvo(Halvo_v2);
  const Params max3 = {{"pool_type", 1}, {"pooling_width", 3}, {"pooling_height", 3}};
  auto pool3 = build({"pool 3", LayerType::Convolutional, convolutional_params(8, max3), 8, 8, 3, 4});
  expect_named(duet.check(*pool3.layer), "", "pool 3 on Duet_v1");
  expect_named(halvo.check(*pool3.layer), "Pooling size 3 is not supported on Halvo_v2", "pool 3 on Halvo_v2");

  auto wide = build({"57335 values", LayerType::FullyConnected, fully_connected_params(1), 1, 1, 57335, 1});
  expect_named(duet.check(*wide.layer), "", "57335 values on Duet_v1");
  expect_named(halvo.check(*wide.layer), "Input dimensions are too large to fit in a FNP.  The maximum value is 57334",
               "57335 values on Halvo_v2");
}

TEST(V1Checker, SramInputFits) {
  V1Checker c;
  struct Case {
    uint32_t height, width, channels;
    uint8_t bits;
    bool single, dual;
  };
  // Words: height x ((container x channels x 8 + 31) / 32), container = (width x bits + 7)
  // / 8 bytes; single buffer 10752 words, dual buffer 5376.
  const Case cases[] = {
      // 32 wide at 4 bits: 16 bytes; 64 channels: 256 words a row.
      {21, 32, 64, 4, true, true},     // 5376
      {22, 32, 64, 4, true, false},    // 5632
      {42, 32, 64, 4, true, false},    // 10752
      {43, 32, 64, 4, false, false},   // 11008
      // 5 wide at 1 bit: 1 byte; 3 channels: 24 bits, one word a row.
      {10752, 5, 3, 1, true, false},
      {10753, 5, 3, 1, false, false},
      {5376, 5, 3, 1, true, true},
      // Far beyond 32 bits: never a fit.
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 8, false, false},
  };
  for (auto const& s : cases) {
    const std::string label = std::to_string(s.height) + " x " + std::to_string(s.width) + " x " +
                              std::to_string(s.channels) + " at " + std::to_string(s.bits);
    EXPECT_EQ(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, s.height, s.width, s.channels, 0, s.bits, 0),
              s.single)
        << label;
    EXPECT_EQ(c.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP2, s.height, s.width, s.channels, 0, s.bits, 0),
              s.dual)
        << label;
    // The NP type, the fifo size and the reserved words play no part here.
    EXPECT_EQ(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, s.height, s.width, s.channels, 7, s.bits,
                                                        10000),
              s.single)
        << label;
  }
  // The held constraints are the limits.
  HardwareConstraints limits = v1_constraints();
  limits.input_sram_single_words = 100;
  limits.input_sram_dual_words = 50;
  V1Checker small(Duet_v1, limits);
  EXPECT_TRUE(small.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 100, 5, 3, 0, 1, 0));
  EXPECT_FALSE(small.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 101, 5, 3, 0, 1, 0));
  EXPECT_TRUE(small.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, 50, 5, 3, 0, 1, 0));
  EXPECT_FALSE(small.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, 51, 5, 3, 0, 1, 0));
}

TEST(V1Checker, WeightsFitOneNp) {
  V1Checker c;
  const Params k7 = {{"kernel_width", 7}, {"kernel_height", 7}};
  // One 7x7 4-bit filter: 96 words a channel (see the CNP rule tests); 149 channels give
  // 7152 weight words, 150 give 7200, above 7168.
  auto c149 = build({"149", LayerType::Convolutional, convolutional_params(8, k7), 8, 8, 149});
  auto c150 = build({"150", LayerType::Convolutional, convolutional_params(8, k7), 8, 8, 150});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*c149.layer, 1));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*c150.layer, 1));
  // 3x3 4-bit, 3 channels: F filters take 6 x ceil8(F) / 8 rows, rounded to 16, of two
  // words a channel. 2704 filters: 2032 rows, 4064 words a channel (1016 in the 10-bit
  // per-channel size); 2705: 2048 rows, 4096 words (1024, too many for the field).
  auto c3 = build({"3x3", LayerType::Convolutional, convolutional_params(8)});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*c3.layer, 2704));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*c3.layer, 2705));
  // Separable 7x7 4-bit: 896 channels take exactly 7168 weight words, 897 more.
  auto s896 = build({"896", LayerType::SeparableConvolutional, separable_convolutional_params(8, k7), 8, 8, 896});
  auto s897 = build({"897", LayerType::SeparableConvolutional, separable_convolutional_params(8, k7), 8, 8, 897});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*s896.layer, 1));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*s897.layer, 1));
}

TEST(V1Checker, NpSplitParams) {
  V1Checker c;
  struct Case {
    const char* label;
    Params params;
    NpSplitParams expected;
  };
  const Case cases[] = {
      {"3 x 5 kernel",
       {{"kernel_width", 3}, {"kernel_height", 5}, {"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 3},
        {"filters", 16}},
       {1, 1, 2, 2, 1, 2, 3, 16}},
      {"1 x 1 kernel", {{"kernel_width", 1}, {"kernel_height", 1}, {"pool_type", 0}, {"filters", 8}},
       {0, 0, 0, 0, 0, 0, 0, 8}},
      {"7 x 7 kernel, global average",
       {{"kernel_width", 7}, {"kernel_height", 7}, {"pool_type", 2}, {"pooling_width", -1}, {"filters", 4}},
       {3, 3, 3, 3, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 4}},
  };
  for (auto const& s : cases) {
    for (hw::Type type : {hw::Type::CNP1, hw::Type::CNP2, hw::Type::FNP2}) {
      const auto params = LayerParams::create(LayerType::Convolutional, s.params);
      const NpSplitParams got = c.checker.np_split_params(type, *params);
      EXPECT_EQ(got.margin_left, s.expected.margin_left) << s.label;
      EXPECT_EQ(got.margin_right, s.expected.margin_right) << s.label;
      EXPECT_EQ(got.margin_top, s.expected.margin_top) << s.label;
      EXPECT_EQ(got.margin_bottom, s.expected.margin_bottom) << s.label;
      EXPECT_EQ(got.pool_type, s.expected.pool_type) << s.label;
      EXPECT_EQ(got.pool_width, s.expected.pool_width) << s.label;
      EXPECT_EQ(got.pool_height, s.expected.pool_height) << s.label;
      EXPECT_EQ(got.filters, s.expected.filters) << s.label;
    }
  }
}

TEST(V1Checker, Fnp3Fit) {
  // 32 inputs of 1-bit weights: one 32-input group, one plane, plus 4 words a neuron.
  // 2 units: 10 words. 52 units: 260 words, a block above 255 words, rounded to 272.
  HardwareConstraints held = v1_constraints();
  held.fnp3_sram_words = 0;
  V1Checker c(Duet_v1, held);
  auto two = build({"2 units", LayerType::FullyConnected, fully_connected_params(2), 1, 1, 32, 1});
  auto many = build({"52 units", LayerType::FullyConnected, fully_connected_params(52), 1, 1, 32, 1});
  // 4-bit weights: 2 x 3 planes, 10 words a neuron.
  auto four =
      build({"4-bit", LayerType::FullyConnected, fully_connected_params(2, {{"weights_bits", 4}}), 1, 1, 32, 1});
  struct Case {
    Layer const& layer;
    uint32_t limit;
    bool fits;
  };
  const Case cases[] = {
      {*two.layer, 10, true}, {*two.layer, 9, false},    {*many.layer, 272, true},
      {*many.layer, 271, false}, {*four.layer, 20, true}, {*four.layer, 19, false},
  };
  for (auto const& s : cases) {
    // The limit is the argument's, not the held constraints'.
    HardwareConstraints given = v1_constraints();
    given.fnp3_sram_words = s.limit;
    EXPECT_EQ(c.checker.check_fnp3_sram_size(given, s.layer), s.fits) << s.layer.get_name() << " in " << s.limit;
  }
  // FNP2 takes anything; FNP3 asks the held constraints.
  EXPECT_TRUE(c.checker.is_fnp_type_compatible(*two.layer, hw::Type::FNP2));
  EXPECT_FALSE(c.checker.is_fnp3_compatible(*two.layer));
}

}  // namespace
}  // namespace velmo::test
