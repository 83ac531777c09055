// The second-generation rule checker: dispatch and precedence of the per-layer rules,
// the component check, the SRAM and weight fits, the split parameters and the FNP3 fit.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include <v2/program/weight_sizes.h>
#include <v2/rules/checker.h>
#include <v2/rules/cnp_common_rules.h>

#include "support/field_edges.h"
#include "support/test_devices.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

// A checker over a device; the constraints object is the test's, so a test can change
// a limit.
struct Checker {
  std::shared_ptr<TestDevice> device;
  HardwareConstraints constraints;
  CompatibilityCheckerImpl checker;

  explicit Checker(Mesh mesh = small_v2_mesh(), HardwareConstraints limits = v2_constraints())
      : device(make_test_device(Bench_v2, std::move(mesh))), constraints(limits), checker(*device, constraints) {}

  MappingStatus check(Layer const& layer, std::shared_ptr<Layer> const& previous = nullptr) const {
    return checker.check_layer_compatibility(layer, previous, Bench_v2);
  }
};

const char* kUnsupported = "Unsupported layer type on v2.";

// --- check_layer_compatibility ------------------------------------------------------------

TEST(CheckerCompatibility, DispatchByLayerType) {
  Checker c;
  // Each row breaks a rule that only its type has, so the text shows which rule ran.
  const std::vector<LayerCase> cases = {
      {"Conv2D accepted", LayerType::Conv2D, conv2d_params(8)},
      {"Conv2D", LayerType::Conv2D, conv2d_params(8, {{"kernel_size", 4}}), 8, 8, 3, 8, nullptr,
       "Kernel size must be 1, 3, 5 or 7"},
      {"DepthwiseConv2D", LayerType::DepthwiseConv2D, depthwise_conv2d_params({{"kernel_size", 1}}), 8, 8, 3, 8,
       nullptr, "Kernel size must be 3, 5 or 7"},
      {"Conv2DTranspose", LayerType::Conv2DTranspose, conv2d_transpose_params(8, {{"kernel_size", 5}}), 8, 8, 3, 8,
       nullptr, "Kernel size must be 3 or 4"},
      {"Conv2DTranspose fit", LayerType::Conv2DTranspose, conv2d_transpose_params(8, {{"kernel_size", 4}}), 8, 8, 342,
       8, nullptr, "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth."},
      {"DepthwiseConv2DTranspose", LayerType::DepthwiseConv2DTranspose,
       depthwise_conv2d_transpose_params({{"kernel_size", 4}}), 8, 8, 342},
      {"BufferTempConv", LayerType::BufferTempConv, buffer_temp_conv_params(8, {{"filters", 2049}}), 8, 8, 3, 8,
       nullptr, "The maximum number of filters is 2048 (got 2049)"},
      {"DepthwiseBufferTempConv", LayerType::DepthwiseBufferTempConv,
       depthwise_buffer_temp_conv_params({{"weights_bits", 4}}), 8, 8, 3, 8, nullptr,
       "Only 8-bit weights are supported."},
      {"StatefulRecurrentLegacy", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(8, 8), 8, 1, 8, 8,
       nullptr, "Input should be 16-bit."},
      // Its own rules met, the layer is refused for want of a program, naming it.
      {"StatefulRecurrentLegacy within its rules", LayerType::StatefulRecurrentLegacy,
       stateful_recurrent_params(8, 8), 8, 1, 8, 16, nullptr,
       "No program exists for the layer type StatefulRecurrentLegacy: no chip takes this layer."},
      {"Dequantizer", LayerType::Dequantizer, {}},
      {"FullyConnected", LayerType::FullyConnected, fully_connected_params(4), 8, 8, 3, 8, nullptr, kUnsupported},
      {"ExtractToken", LayerType::ExtractToken, {}, 8, 8, 3, 8, nullptr, kUnsupported},
      {"Dense2D", LayerType::Dense2D, {{"units", 4}}, 8, 8, 3, 8, nullptr, kUnsupported},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(c.check(*built.layer), lc.expected, lc.label);
  }
}

TEST(CheckerCompatibility, AddAndConcatenate) {
  Checker c;
  auto g = residual_graph();
  expect_status(c.check(*g["add"]), "", "Add followed by a CNP", "add");
  // Either merge layer must be read first by a CNP.
  for (LayerType type : {LayerType::Add, LayerType::Concatenate}) {
    auto h = ModelBuilder();
    h.input(8, 8, 8);
    h.conv("x");
    h.conv("y");
    h.add("merge", type, {}, {"y", "x"});
    EXPECT_EQ(c.check(*h["merge"]).message, layer_error("Must be followed by a merge layer.", "merge"));
  }

  // A Concatenate's shift variables are checked before its own rule.
  auto k = concat_graph();
  expect_status(c.check(*k["cat"]), "", "Concatenate", "cat");
  k["cat"]->variables()->set("output_shift", u8_tensor({64}));
  EXPECT_EQ(c.check(*k["cat"]).message,
            layer_error("output_shift should only contain unsigned values that use no more than 6 bit, 7 detected",
                        "cat"));
}

TEST(CheckerCompatibility, AddShiftsTheMergeByteHoldsComeLast) {
  // Every channel of the Add gets (a, b, o); a shift pair without a 0 is refused after
  // the shift-variable rules and the Add's own rules, whose texts a layer breaking them
  // keeps.
  const std::string kNoZero = "This model cannot be mapped in hardware, one of the Add input shifts must be 0.";
  struct Case {
    const char* label;
    int a, b, o;
    bool consumer;
    Params add_params;
    std::string expected;
  };
  const Case cases[] = {
      {"(1, 0, 0)", 1, 0, 0, true, {}, ""},
      {"(1, 1, -1)", 1, 1, -1, true, {}, kNoZero},
      // 32 takes 7 bits as a signed value.
      {"output shift of 7 bits", 1, 1, 32, true, {},
       "output_shift should only contain unsigned values that use no more than 6 bit, 7 detected"},
      {"4-bit output", 1, 1, -1, true, {{"output_bits", 4}}, "Output must be 8-bit."},
      {"input shifts 16 apart", 17, 1, -17, true, {},
       "This model cannot be mapped in hardware, Add input shift is out of range."},
      {"output shift out of range", 1, 1, 3, true, {},
       "This model cannot be mapped in hardware, Add output shift is out of range."},
      {"no consumer", 1, 1, -1, false, {}, "Must be followed by a merge layer."},
  };
  for (auto const& c : cases) {
    Checker checker;
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("x");
    b.conv("y");
    auto add = b.add("add", LayerType::Add, c.add_params, {"y", "x"});
    add->variables()->set("a_shift", u8_tensor(std::vector<uint8_t>(8, uint8_t(c.a))));
    add->variables()->set("b_shift", u8_tensor(std::vector<uint8_t>(8, uint8_t(c.b))));
    add->variables()->set("output_shift", i8_tensor(std::vector<int8_t>(8, int8_t(c.o))));
    if (c.consumer) b.conv("z");
    expect_status(checker.check(*add), c.expected, c.label, "add");
  }
}

TEST(CheckerCompatibility, DenseAndInputConvolutionRules) {
  Checker c;
  // Dense1D: the list neighbour reaches the rule. The first layer of the list takes its
  // input flat; after a Conv2D a flat input is refused.
  auto dense = build({"dense", LayerType::Dense1D, dense1d_params(4)});
  auto conv = build({"conv", LayerType::Conv2D, conv2d_params(8)});
  expect_status(c.check(*dense.layer), "", "Dense1D first");
  expect_status(c.check(*dense.layer, conv.layer),
                "Input dimensions are too large to fit in a FNP. The maximum value is 2048.", "Dense1D after a CNP");
  auto dense4 = build({"dense", LayerType::Dense1D, dense1d_params(4, {{"output_bits", 6}})});
  expect_status(c.check(*dense4.layer), "Output bits should be 4, 8 or > 8.", "Dense1D rule");
  // The rules of the FNP read the checker's own limits.
  c.constraints.fnp_input_sram_words = 47;  // 8 x 8 x 3 bytes take 48 words
  expect_status(c.check(*dense.layer), "Input size exceeds memory. Maximum size is 188 bytes. (got 192 bytes.)",
                "checker limits");

  // InputConv2D: its rules run behind the shift and activation rules.
  auto input_conv = [](Params const& overrides) {
    auto b = std::make_unique<ModelBuilder>();
    auto layer = b->add("layer", LayerType::InputConv2D,
                        input_conv2d_params(16, 16, 3, 8, with({{"pool_size", 2}, {"pool_stride", 2},
                                                                {"output_bits", 8}}, overrides)));
    first_weight(1)(*layer);
    return b;
  };
  expect_status(c.check(*(*input_conv({}))["layer"]), "", "InputConv2D");
  expect_status(c.check(*(*input_conv({{"kernel_size", 6}}))["layer"]),
                "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7.6 given.", "InputConv2D rule");
  auto shifted = input_conv({{"kernel_size", 6}});
  (*shifted)["layer"]->variables()->set("bias_shift", u8_tensor({32}));
  expect_status(c.check(*(*shifted)["layer"]),
                "bias_shift should only contain unsigned values that use no more than 5 bit, 6 detected",
                "bit widths first");
}

TEST(CheckerCompatibility, LayerWithoutOutput) {
  // An InputConv2D takes Valid padding: a 7 x 7 kernel leaves no column of a 5-wide input
  // (5 - 7 + 1 < 1), a 5 x 5 kernel one column. Its own rules pass both, so the output
  // rule is the one that refuses; a rule of its type that fails comes first. The layers
  // are those a platform library that keeps a layer without output hands over (the
  // runtime's add refuses one).
  const auto input_conv = [](uint32_t width, int kernel, Params const& overrides = {}) {
    return [=] {
      ModelBuilder b;
      auto layer = make_layer_kept_without_output(
          LayerType::InputConv2D,
          input_conv2d_params(width, 54, 3, 8,
                              with({{"kernel_size", kernel}, {"padding", 0}, {"pool_size", 1}, {"pool_stride", 1},
                                    {"output_bits", 8}},
                                   overrides)),
          "layer");
      b.model().add(layer);
      first_weight(1)(*layer);
      return BuiltLayer{b.release(), layer};
    };
  };
  const char* kNoOutput = "The layer has no output: its kernel does not fit its input without padding.";
  struct Row {
    std::string label;
    std::function<BuiltLayer()> make;
    bool on_hrc;
    std::string expected;
  } const rows[] = {
      {"7 x 7 on 5 wide", input_conv(5, 7), true, kNoOutput},
      {"5 x 5 on 5 wide", input_conv(5, 5), true, ""},
      {"7 x 7 on 7 wide", input_conv(7, 7), true, ""},
      {"type rule first", input_conv(5, 7, {{"filters", 513}}), true,
       "The filters number should be set between 1 and 512 513 given."},
      {"Conv2D, Valid 3 x 3 on 2 x 2: padding rule first",
       [] {
         ModelBuilder b;
         b.input(2, 2, 3);
         auto layer = make_layer_kept_without_output(LayerType::Conv2D, conv2d_params(8, {{"padding", 0}}), "layer");
         b.model().add(layer);
         return BuiltLayer{b.release(), layer};
       },
       false,
       "Only padding 'Same' is supported."},
  };
  Checker c;
  // On a mesh without HRC an HRC layer is left for the backend's refusal of the missing
  // component, which came before the output rule.
  Mesh no_hrc = small_v2_mesh();
  no_hrc.has_hrc = false;
  Checker without_hrc(no_hrc);
  for (Row const& row : rows) {
    auto built = row.make();
    expect_status(c.check(*built.layer), row.expected, row.label);
    expect_status(without_hrc.check(*built.layer), row.on_hrc && row.expected == kNoOutput ? "" : row.expected,
                  row.label + ", no HRC");
  }
}

TEST(CheckerCompatibility, TransposedConvolutionsHaveNoPooling) {
  // The CNP's transposed mode has no pooling: any pooling type but none is refused, a
  // type no CNP has with the Conv2D text, after every older rule of the layer (its type's
  // rules, the lookup table, the output).
  auto transposed_pooling = [](int type) {
    return "Transposed convolutions have no pooling. The pooling type should be 0 (none). " + std::to_string(type) +
           " given.";
  };
  auto unsupported = [](int type) {
    return "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). " +
           std::to_string(type) + " given.";
  };
  std::vector<int32_t> table(2048, 0);
  table[5] = 8192;
  auto wide_entry = [table](Layer& layer) {
    layer.variables()->set("lut_values", Dense::copy(table.data(), table.size() * sizeof(int32_t), TensorType::int32,
                                                     Shape{2048}));
  };
  const Params max2 = {{"pool_type", 1}, {"pool_size", 2}};
  const Params global = {{"pool_type", 2}, {"pool_size", -1}};
  struct Kind {
    const char* name;
    LayerType type;
    std::function<Params(Params const&)> params;
  } const kinds[] = {
      {"Conv2DTranspose", LayerType::Conv2DTranspose, [](Params const& p) { return conv2d_transpose_params(4, p); }},
      {"DepthwiseConv2DTranspose", LayerType::DepthwiseConv2DTranspose,
       [](Params const& p) { return depthwise_conv2d_transpose_params(p); }},
  };
  Checker c;
  for (Kind const& kind : kinds) {
    struct Row {
      const char* label;
      Params params;
      std::string expected;
      std::function<void(Layer&)> tweak = nullptr;
    } const rows[] = {
        {"no pool_type key", {}, ""},
        {"none", {{"pool_type", 0}, {"pool_size", -1}}, ""},
        {"max 2", max2, transposed_pooling(1)},
        {"max 1", {{"pool_type", 1}, {"pool_size", 1}}, transposed_pooling(1)},
        {"global average", global, transposed_pooling(2)},
        {"type 3", {{"pool_type", 3}}, unsupported(3)},
        {"type -1", {{"pool_type", -1}}, unsupported(-1)},
        // Precedence: the older rules keep their messages.
        {"global average, kernel 5", with(global, {{"kernel_size", 5}}), "Kernel size must be 3 or 4"},
        {"type 3, 4-bit weights", {{"pool_type", 3}, {"weights_bits", 4}}, "Weights should be 8-bit."},
        {"max 2, stride 1", with(max2, {{"kernel_stride", 1}}), "Kernel stride must be 2"},
        {"global average, lookup table entry 8192", with(global, {{"activation", 2}}),
         "lut_values should only contain signed values that use no more than 14 bit (-8192 to 8191), 15 detected",
         wide_entry},
        {"global average, lookup table", with(global, {{"activation", 2}}), transposed_pooling(2)},
        // An activation no NP has is refused after the pooling.
        {"max 2, activation 3", with(max2, {{"activation", 3}}), transposed_pooling(1)},
    };
    for (Row const& row : rows) {
      const std::string label = std::string(kind.name) + " " + row.label;
      auto built = build({"layer", kind.type, kind.params(row.params), 8, 8, 4, 8, row.tweak});
      expect_status(c.check(*built.layer), row.expected, label);
    }
    // The rule alone judges only the pooling type.
    auto kernel5 = build({"layer", kind.type, kind.params(with(max2, {{"kernel_size", 5}})), 8, 8, 4, 8});
    expect_status(check_transposed_pooling(*kernel5.layer), transposed_pooling(1),
                  std::string(kind.name) + ", the rule alone");
  }
}

TEST(CheckerCompatibility, ShiftVariableBitWidths) {
  Checker c;
  struct Case {
    const char* name;
    bool is_signed;
    int value;
    const char* expected;
  };
  // "output_shift" is signed on a Conv2D: 31 uses 6 bits, 32 uses 7.
  const Case cases[] = {
      {"input_shift", false, 7, ""},
      {"input_shift", false, 8, "input_shift should only contain unsigned values that use no more than 3 bit, 4 detected"},
      {"max_value_shift", false, 31, ""},
      {"max_value_shift", false, 32,
       "max_value_shift should only contain unsigned values that use no more than 5 bit, 6 detected"},
      {"output_shift", true, 31, ""},
      {"output_shift", true, 32,
       "output_shift should only contain unsigned values that use no more than 6 bit, 7 detected"},
      {"bias_shift", false, 31, ""},
      {"bias_shift", false, 255, "bias_shift should only contain unsigned values that use no more than 5 bit, 8 detected"},
  };
  for (auto const& s : cases) {
    auto tweak = s.is_signed ? set_i8(s.name, 8, int8_t(s.value)) : set_u8(s.name, 3, uint8_t(s.value));
    auto built = build({"shift", LayerType::Conv2D, conv2d_params(8), 8, 8, 3, 8, tweak});
    expect_status(c.check(*built.layer), s.expected, std::string(s.name) + " " + std::to_string(s.value));
    // The same answer from the free function.
    auto limit = std::string(s.name) == "input_shift" ? 3u : std::string(s.name) == "output_shift" ? 6u : 5u;
    expect_status(check_variable_bitwidth(*built.layer, limit, s.name), s.expected, s.name);
  }
}

TEST(CheckerCompatibility, AbsentShiftVariablePasses) {
  auto built = build({"no shifts", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(8, 8), 8, 1, 8, 16});
  ASSERT_FALSE(built.layer->variables()->has("input_shift"));
  expect_status(check_variable_bitwidth(*built.layer, 0, "input_shift"), "", "absent");
}

TEST(CheckerCompatibility, Precedence) {
  // input_shift before bias_shift, bit widths before activation, activation before the
  // type rule.
  Mesh no_lut = small_v2_mesh();
  no_lut.nps.front().has_lut = false;
  Checker c(no_lut);
  auto both = [](Layer& layer) {
    set_u8("input_shift", 3, 8)(layer);
    set_u8("bias_shift", 8, 255)(layer);
  };
  const std::vector<LayerCase> cases = {
      {"input_shift before bias_shift", LayerType::Conv2D, conv2d_params(8), 8, 8, 3, 8, both,
       "input_shift should only contain unsigned values that use no more than 3 bit, 4 detected"},
      // A LUT on a TNP-B is refused by the activation rule, but the shift comes first.
      {"bit widths before activation", LayerType::BufferTempConv, buffer_temp_conv_params(8, {{"activation", 2}}), 8,
       8, 3, 8, set_u8("input_shift", 3, 8),
       "input_shift should only contain unsigned values that use no more than 3 bit, 4 detected"},
      {"activation before type rule", LayerType::Conv2D, conv2d_params(8, {{"activation", 2}, {"kernel_size", 4}}),
       8, 8, 3, 8, nullptr, "Lookup tables are missing on some NPs."},
      {"activation before unsupported type", LayerType::FullyConnected, fully_connected_params(4, {{"activation", 2}}),
       8, 8, 3, 8, nullptr, "layer does not support activation type 'LUT'."},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(c.check(*built.layer), lc.expected, lc.label);
  }
}

// --- check_supported_activation -----------------------------------------------------------

TEST(CheckerActivation, ByKindOfLayer) {
  Checker c;
  const std::vector<LayerCase> cases = {
      {"Dense1D ReLU", LayerType::Dense1D, dense1d_params(4)},
      {"Dense1D LUT", LayerType::Dense1D, dense1d_params(4, {{"activation", 2}}), 8, 8, 3, 8, nullptr,
       "layer does not support activation type 'LUT'."},
      {"Dense1D no activation", LayerType::Dense1D, dense1d_params(4, {{"activation", 0}})},
      {"TNP-B LUT", LayerType::BufferTempConv, buffer_temp_conv_params(8, {{"activation", 2}}), 8, 8, 3, 8, nullptr,
       "layer does not support activation type 'LUT'."},
      {"TNP-B unknown activation", LayerType::BufferTempConv, buffer_temp_conv_params(8, {{"activation", 5}}), 8, 8,
       3, 8, nullptr, "layer does not support activation type 'Unknown'."},
      {"Conv2D LUT", LayerType::Conv2D, conv2d_params(8, {{"activation", 2}})},
      {"Conv2D unknown activation", LayerType::Conv2D, conv2d_params(8, {{"activation", 5}})},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(c.checker.check_supported_activation(*built.layer), lc.expected, lc.label);
  }
  // The HRC takes a lookup table too.
  auto hrc = ModelBuilder();
  hrc.add("layer", LayerType::InputConv2D, input_conv2d_params(16, 16, 3, 8, {{"activation", 2}}));
  expect_status(c.checker.check_supported_activation(*hrc["layer"]), "", "InputConv2D LUT");
}

// The NPs hold ReLU and a lookup table; another activation, which a CNP or HRC layer's
// own rules let through, would reach them as none. It is refused after every other rule.
TEST(CheckerActivation, UnknownActivationOnCnpAndHrcRefusedLast) {
  Checker c;
  const char* unknown = "layer does not support activation type 'Unknown'.";
  const std::vector<LayerCase> cases = {
      {"Conv2D none", LayerType::Conv2D, conv2d_params(8, {{"activation", 0}, {"output_bits", 8}})},
      {"Conv2D ReLU", LayerType::Conv2D, conv2d_params(8, {{"activation", 1}})},
      {"Conv2D LUT", LayerType::Conv2D, conv2d_params(8, {{"activation", 2}})},
      {"Conv2D 3", LayerType::Conv2D, conv2d_params(8, {{"activation", 3}}), 8, 8, 3, 8, nullptr, unknown},
      {"Conv2D -1", LayerType::Conv2D, conv2d_params(8, {{"activation", -1}}), 8, 8, 3, 8, nullptr, unknown},
      {"DepthwiseConv2D 5", LayerType::DepthwiseConv2D, depthwise_conv2d_params({{"activation", 5}}), 8, 8, 3, 8,
       nullptr, unknown},
      {"Conv2DTranspose 3", LayerType::Conv2DTranspose, conv2d_transpose_params(8, {{"activation", 3}}), 8, 8, 3, 8,
       nullptr, unknown},
      // An older rule keeps its message.
      {"kernel first", LayerType::Conv2D, conv2d_params(8, {{"activation", 3}, {"kernel_size", 4}}), 8, 8, 3, 8,
       nullptr, "Kernel size must be 1, 3, 5 or 7"},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(c.check(*built.layer), lc.expected, lc.label);
  }
  auto hrc = ModelBuilder();
  hrc.add("layer", LayerType::InputConv2D, input_conv2d_params(16, 16, 3, 8, {{"activation", 3}, {"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}}));
  fill_with(*hrc["layer"], "weights", 1);
  expect_status(c.check(*hrc["layer"]), unknown, "InputConv2D 3");
}

TEST(CheckerActivation, LookupTablesOnEveryNp) {
  auto built = build({"lut", LayerType::Conv2D, conv2d_params(8, {{"activation", 2}})});
  Mesh one_missing = small_v2_mesh();
  one_missing.nps.back().has_lut = false;
  expect_status(Checker(one_missing).checker.check_supported_activation(*built.layer),
                "Lookup tables are missing on some NPs.", "one NP without");
  expect_status(Checker(make_mesh(IpVersion::v2, {})).checker.check_supported_activation(*built.layer), "",
                "no NPs");
  expect_status(Checker().checker.check_supported_activation(*built.layer), "", "every NP");
  // Without a LUT activation the tables do not matter.
  auto relu = build({"relu", LayerType::Conv2D, conv2d_params(8)});
  expect_status(Checker(one_missing).checker.check_supported_activation(*relu.layer), "", "ReLU");
}

TEST(CheckerActivation, LookupTableValuesWithinTheirFields) {
  // Table entries are signed 14-bit fields (-8192..8191), the shift before the table a
  // signed 6-bit field (-32..31), on a CNP as on the HRC; the tables are looked at after
  // the NPs that must hold them.
  auto entry = [](int32_t value) {
    return [value](Layer& layer) {
      std::vector<int32_t> table(2048, 0);
      table[5] = value;
      layer.variables()->set("lut_values", Dense::copy(table.data(), table.size() * sizeof(int32_t),
                                                        TensorType::int32, Shape{2048}));
    };
  };
  const Params lut = {{"activation", 2}};
  const std::vector<LayerCase> cases = {
      {"entry 8191", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, entry(8191)},
      {"entry -8192", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, entry(-8192)},
      {"entry 8192", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, entry(8192),
       "lut_values should only contain signed values that use no more than 14 bit (-8192 to 8191), 15 detected"},
      {"entry -8193", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, entry(-8193),
       "lut_values should only contain signed values that use no more than 14 bit (-8192 to 8191), 15 detected"},
      {"shift 31", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, set_i8("activation_shift", 8, 31)},
      {"shift -32", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, set_i8("activation_shift", 8, -32)},
      {"shift 32", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, set_i8("activation_shift", 8, 32),
       "activation_shift should only contain signed values that use no more than 6 bit (-32 to 31), 7 detected"},
      {"shift -33", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, set_i8("activation_shift", 8, -33),
       "activation_shift should only contain signed values that use no more than 6 bit (-32 to 31), 7 detected"},
      {"table before shift", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8,
       [&](Layer& layer) {
         entry(9000)(layer);
         set_i8("activation_shift", 8, 40)(layer);
       },
       "lut_values should only contain signed values that use no more than 14 bit (-8192 to 8191), 15 detected"},
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(check_lut_values(*built.layer), lc.expected, lc.label);
    // The whole check: the values are judged after the rules of the layer's type.
    expect_status(Checker().check(*built.layer), lc.expected, lc.label + ", all rules");
  }
  Mesh one_missing = small_v2_mesh();
  one_missing.nps.back().has_lut = false;
  auto wide = build({"wide", LayerType::Conv2D, conv2d_params(8, lut), 8, 8, 3, 8, entry(8192)});
  expect_status(Checker(one_missing).check(*wide.layer), "Lookup tables are missing on some NPs.", "NPs first");
  auto wide_kernel =
      build({"wide, kernel 4", LayerType::Conv2D, conv2d_params(8, with(lut, {{"kernel_size", 4}})), 8, 8, 3, 8,
             entry(8192)});
  expect_status(Checker().check(*wide_kernel.layer), "Kernel size must be 1, 3, 5 or 7", "type rules first");

  auto hrc = ModelBuilder();
  auto layer = hrc.add("layer", LayerType::InputConv2D,
                       input_conv2d_params(16, 16, 3, 8,
                                           with(lut, {{"pool_size", 1}, {"pool_stride", 1}, {"output_bits", 8}})));
  first_weight(1)(*layer);
  set_i8("activation_shift", 8, -33)(*layer);
  expect_status(
      check_lut_values(*layer),
      "activation_shift should only contain signed values that use no more than 6 bit (-32 to 31), 7 detected",
      "InputConv2D");
  // Without an HRC the layer is left for the backend's refusal of the missing component.
  Mesh no_hrc = small_v2_mesh();
  no_hrc.has_hrc = false;
  expect_status(Checker(no_hrc).check(*layer), "", "InputConv2D, no HRC");
}

// --- check_layer_sequence ----------------------------------------------------------------

TEST(CheckerSequence, ThroughTheInterface) {
  // The sequence rules have their own tests; here the virtual call reaches them.
  Checker c;
  CompatibilityChecker const& base = c.checker;
  const LayerList none;
  const MappingStatus empty = base.check_layer_sequence(none.begin(), none.end(), Bench_v2);
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.message, "Empty layer sequence");

  auto g = chain_graph();
  const LayerList layers = g.list({"a", "b", "c"});
  expect_status(base.check_layer_sequence(layers.begin(), layers.end(), Bench_v2), "", "chain");
  // A sub-range: [b, c).
  expect_status(base.check_layer_sequence(layers.begin() + 1, layers.end() - 1, Bench_v2), "", "b alone");

  auto r = residual_graph();
  const LayerList from_add = r.list({"add", "z"});
  expect_status(base.check_layer_sequence(from_add.begin(), from_add.end(), Bench_v2),
                "Can't be the first layer of the sequence.", "Add first", "add");
}

// --- check_layer_mappings ----------------------------------------------------------------

hw::Component share(hw::Type type, uint32_t width) {
  hw::Component component;
  component.type = type;
  hw::NpDetails details;
  details.spatial_partition.shape = Shape{width, 4, 8};
  details.overlapped_partition.shape = Shape{width, 4, 8};
  component.np_details = details;
  return component;
}

TEST(CheckerMappings, NpInputWidth) {
  Checker c;
  auto built = build({"layer", LayerType::Conv2D, conv2d_params(8)});
  for (uint32_t width : {1u, 61u, 64u}) {
    for (hw::Type type : {hw::Type::CNP1, hw::Type::CNP2}) {
      EXPECT_TRUE(c.checker.check_layer_mappings(*built.layer, {share(type, width)}).ok()) << width;
    }
  }
  // 65 rounds up to 68; the message carries no layer name.
  const MappingStatus wide = c.checker.check_layer_mappings(*built.layer, {share(hw::Type::CNP2, 65)});
  EXPECT_EQ(wide.code, 1);
  EXPECT_EQ(wide.message, "68 exceeds the maximum value for NP input width: 64");
  // Other components are not measured; the first failing CNP decides.
  const MappingStatus mixed = c.checker.check_layer_mappings(
      *built.layer, {share(hw::Type::TNP_B, 300), share(hw::Type::FNP3, 500), share(hw::Type::CNP1, 64),
                     share(hw::Type::CNP1, 100), share(hw::Type::CNP2, 65)});
  EXPECT_EQ(mixed.message, "100 exceeds the maximum value for NP input width: 64");
  EXPECT_TRUE(c.checker.check_layer_mappings(*built.layer, {}).ok());
  EXPECT_TRUE(
      c.checker.check_layer_mappings(*built.layer, {share(hw::Type::TNP_B, 300), share(hw::Type::FNP2, 1000)}).ok());
  // Rounding is done without wrapping.
  EXPECT_EQ(c.checker.check_layer_mappings(*built.layer, {share(hw::Type::CNP1, 0xFFFFFFFF)}).message,
            "4294967296 exceeds the maximum value for NP input width: 64");
}

// --- SRAM fits ----------------------------------------------------------------------------

TEST(CheckerSramFit, CnpShare) {
  // 10 wide, 4 high, 3 channels at 8 bits: 10 bytes a row, 3 words; 4 x 3 x 3 = 36 words.
  HardwareConstraints limits = v2_constraints();
  limits.input_sram_single_words = 36;
  limits.input_sram_dual_words = 40;
  Checker c(small_v2_mesh(), limits);
  for (hw::Type type : {hw::Type::CNP1, hw::Type::CNP2}) {
    EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(type, 4, 10, 3, 0, 8, 0));
    EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(type, 4, 10, 3, 0, 8, 1));
    EXPECT_TRUE(c.checker.is_sram_input_fit_dual_buffer(type, 4, 10, 3, 0, 8, 4));
    EXPECT_FALSE(c.checker.is_sram_input_fit_dual_buffer(type, 4, 10, 3, 0, 8, 5));
  }
  // 7 wide at 4 bits: 28 bits, 4 bytes, 1 word a row; the FIFO size plays no part.
  EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 12, 7, 3, 99, 4, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 13, 7, 3, 99, 4, 0));
}

TEST(CheckerSramFit, CnpRowWithinItsRegisterField) {
  // A CNP share's row over all its channels goes to a 14-bit register field: 16383 words
  // at most, whatever room the SRAM has (16384 words single-buffered here).
  const HardwareConstraints limits = v2_constraints();
  ASSERT_EQ(limits.input_sram_single_words, 16384u);
  Checker c(small_v2_mesh(), limits);
  struct Case {
    const char* label;
    uint32_t height, width, channels;
    uint8_t bits;
    bool fits;
  };
  const Case cases[] = {
      // 64 wide at 8 bits: 16 words a channel's row.
      {"1023 channels, 16368 words", 1, 64, 1023, 8, true},
      {"1024 channels, 16384 words", 1, 64, 1024, 8, false},
      // Half as wide: 8 words a row, two rows fill the SRAM.
      {"32 wide, 2 rows", 2, 32, 1024, 8, true},
      // 4 bits: 64 wide is 8 words a row, 56 wide 7.
      {"4 bits, 64 wide, 2048 channels", 1, 64, 2048, 4, false},
      {"4 bits, 56 wide, 2048 channels", 1, 56, 2048, 4, true},
  };
  for (auto const& cs : cases) {
    for (hw::Type type : {hw::Type::CNP1, hw::Type::CNP2}) {
      EXPECT_EQ(c.checker.is_sram_input_fit_single_buffer(type, cs.height, cs.width, cs.channels, 0, cs.bits, 0),
                cs.fits)
          << cs.label;
    }
  }
  HardwareConstraints dual = limits;
  dual.input_sram_dual_words = 16384;
  Checker d(small_v2_mesh(), dual);
  EXPECT_TRUE(d.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, 1, 64, 1023, 0, 8, 0));
  EXPECT_FALSE(d.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, 1, 64, 1024, 0, 8, 0));
}

TEST(CheckerSramFit, TnpBShare) {
  // 3 channels (4 once rounded), 2 x 2 at 8 bits: 128 bits, 4 words, one 64-word frame;
  // FIFO of 2: 3 frames, 192 words.
  HardwareConstraints limits = v2_constraints();
  limits.input_sram_single_words = 192;
  limits.input_sram_dual_words = 191;
  Checker c(small_v2_mesh(), limits);
  EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, 2, 2, 3, 2, 8, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_dual_buffer(hw::Type::TNP_B, 2, 2, 3, 2, 8, 0));
  EXPECT_TRUE(c.checker.is_sram_input_fit_dual_buffer(hw::Type::TNP_B, 2, 2, 3, 1, 8, 63));
  // 4 channels, 1 x 64 at 8 bits: 64 words, one frame; 1 x 65: 65 words, two frames (128).
  EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, 1, 64, 4, 0, 8, 128));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, 1, 65, 4, 0, 8, 128));
}

TEST(CheckerSramFit, ReservationsAndWrapping) {
  HardwareConstraints limits = v2_constraints();
  limits.input_sram_single_words = 100;
  limits.input_sram_dual_words = 100;
  Checker c(small_v2_mesh(), limits);
  // A reservation above the limit leaves room for nothing, not a wrapped-round room.
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 1, 1, 1, 0, 8, 101));
  EXPECT_FALSE(c.checker.is_sram_input_fit_dual_buffer(hw::Type::TNP_B, 1, 1, 1, 0, 8, 0xFFFFFFFF));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 0, 1, 1, 0, 8, 101));
  // The whole room reserved: only an empty share fits.
  EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 0, 1, 1, 0, 8, 100));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 1, 1, 1, 0, 8, 100));
  // Shares whose size is 2^32 words or more never fit (in 32 bits they would wrap to 0).
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 0x10000, 4, 0x10000, 0, 8, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, 0x10000, 1, 0x10000, 0, 8, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::TNP_B, 1, 1, 1, 0xFFFFFFFF, 8, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0,
                                                         255, 0));
}

TEST(CheckerSramFit, OtherComponentsThrow) {
  Checker c;
  for (hw::Type type : {hw::Type::FNP2, hw::Type::FNP3, hw::Type::HRC, hw::Type::TNP_R}) {
    try {
      c.checker.is_sram_input_fit_single_buffer(type, 1, 1, 1, 0, 8, 0);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Type of NP not supported.");
    }
    // Also when the reservation leaves no room.
    EXPECT_THROW(c.checker.is_sram_input_fit_dual_buffer(type, 1, 1, 1, 0, 8, 0xFFFFFFFF), std::runtime_error);
  }
}

// --- weight fit ---------------------------------------------------------------------------

TEST(CheckerWeightFit, AgainstTheWeightMemory) {
  HardwareConstraints limits = v2_constraints();
  limits.weight_mem_words = 96;
  Checker c(small_v2_mesh(), limits);
  // Conv2D kernel 3, 8-bit weights, 16 input channels, 8 filters: 6 words a channel, 96.
  auto conv = build({"conv", LayerType::Conv2D, conv2d_params(16), 8, 8, 16});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*conv.layer, 8));
  // 9 filters count as 16: 12 words a channel, 192.
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*conv.layer, 9));
  // DepthwiseConv2D kernel 7: 7 words a channel.
  auto dwc = build({"dw", LayerType::DepthwiseConv2D, depthwise_conv2d_params({{"kernel_size", 7}}), 8, 8, 16});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*dwc.layer, 13));  // 91
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*dwc.layer, 14));  // 98
  // BufferTempConv, FIFO 2, 8 input channels: 3 x 8 x 2 words per 24 filters = 48.
  auto btc = build({"btc", LayerType::BufferTempConv, buffer_temp_conv_params(48), 8, 8, 8});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*btc.layer, 48));   // 3 x 8 x 4 = 96
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*btc.layer, 49));  // 3 x 8 x 6 = 144
  // DepthwiseBufferTempConv, FIFO 2: 3 words a channel.
  auto dbtc = build({"dbtc", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 8, 8, 8});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*dbtc.layer, 32));   // 96
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*dbtc.layer, 33));  // 99
}

TEST(CheckerWeightFit, ChannelContentMustFit18Bits) {
  // With a weight memory that takes anything, only the 18-bit field limits.
  HardwareConstraints limits = v2_constraints();
  limits.weight_mem_words = std::numeric_limits<uint32_t>::max();
  Checker c(small_v2_mesh(), limits);
  // Conv2D kernel 7, 8-bit: 7 words per filter: 37448 filters take 262136, 37456 take
  // 262192 (the count rounds up to 8).
  auto conv = build({"conv", LayerType::Conv2D, conv2d_params(8, {{"kernel_size", 7}}), 8, 8, 1});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*conv.layer, 37448));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*conv.layer, 37456));
  // Depthwise kernel 3: one word a channel; the whole size is the limit.
  auto dwc = build({"dw", LayerType::DepthwiseConv2D, depthwise_conv2d_params(), 8, 8, 1});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*dwc.layer, 262143));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*dwc.layer, 262144));
  // BufferTempConv: 2 words per started 24 filters: 3145704 filters take 262142, one
  // more takes 262144.
  auto btc = build({"btc", LayerType::BufferTempConv, buffer_temp_conv_params(8), 8, 8, 1});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*btc.layer, 3145704));
  EXPECT_FALSE(c.checker.is_weights_size_fit_np(*btc.layer, 3145705));
  // DepthwiseBufferTempConv has no such guard: 3 x 300000 words.
  auto dbtc = build({"dbtc", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 8, 8, 1});
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(*dbtc.layer, 300000));
}

TEST(CheckerWeightFit, OtherLayerTypesThrow) {
  Checker c;
  auto dense = build({"dense", LayerType::Dense1D, dense1d_params(4)});
  try {
    c.checker.is_weights_size_fit_np(*dense.layer, 4);
    FAIL() << "no exception";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "Unexpected layer type for CNP or TNP-B.");
  }
}

// --- np_split_params ----------------------------------------------------------------------

TEST(CheckerSplitParams, MarginsPoolingFilters) {
  Checker c;
  auto expect = [](NpSplitParams const& p, std::vector<uint32_t> const& values) {
    EXPECT_EQ((std::vector<uint32_t>{p.margin_left, p.margin_right, p.margin_top, p.margin_bottom, p.pool_type,
                                     p.pool_width, p.pool_height, p.filters}),
              values);
  };
  auto conv = LayerParams::create(LayerType::Conv2D, conv2d_params(32, {{"kernel_size", 5}, {"pool_type", 1},
                                                                        {"pool_size", 2}}));
  expect(c.checker.np_split_params(hw::Type::CNP1, *conv), {2, 2, 2, 2, 1, 2, 2, 32});
  // A TNP-B borrows no margin and its kernel size is not read.
  auto btc = LayerParams::create(LayerType::BufferTempConv, buffer_temp_conv_params(16));
  expect(c.checker.np_split_params(hw::Type::TNP_B, *btc), {0, 0, 0, 0, 0, 0, 0, 16});
  // Missing keys count as 0; kernel 3 gives margins of 1.
  auto bare = LayerParams::create(LayerType::DepthwiseConv2D, {{"kernel_size", 3}});
  expect(c.checker.np_split_params(hw::Type::CNP2, *bare), {1, 1, 1, 1, 0, 0, 0, 0});
  // Kernel 1 needs no margin; kernel 7 needs 3.
  expect(c.checker.np_split_params(hw::Type::CNP2, *LayerParams::create(LayerType::Conv2D, {{"kernel_size", 1}})),
         {0, 0, 0, 0, 0, 0, 0, 0});
  expect(c.checker.np_split_params(hw::Type::CNP2, *LayerParams::create(LayerType::Conv2D, {{"kernel_size", 7}})),
         {3, 3, 3, 3, 0, 0, 0, 0});
  // A CNP needs the kernel size.
  EXPECT_THROW(c.checker.np_split_params(hw::Type::CNP1, *LayerParams::create(LayerType::Conv2D, {})),
               std::invalid_argument);
}

// --- FNP3 fit ---------------------------------------------------------------------------

TEST(CheckerFnp3Fit, ComparesWithTheGivenConstraints) {
  Checker c;
  auto dense = build({"dense", LayerType::Dense1D, dense1d_params(16), 4, 4, 8});
  const uint32_t size = get_fnp_sram_size(*dense.layer);
  ASSERT_GT(size, 0u);
  HardwareConstraints other = v2_constraints();
  other.fnp3_sram_words = size;
  EXPECT_TRUE(c.checker.check_fnp3_sram_size(other, *dense.layer));
  other.fnp3_sram_words = size - 1;
  EXPECT_FALSE(c.checker.check_fnp3_sram_size(other, *dense.layer));
  // The checker's own limits serve the FNP type choice of the base class.
  c.constraints.fnp3_sram_words = size;
  EXPECT_TRUE(c.checker.is_fnp3_compatible(*dense.layer));
  c.constraints.fnp3_sram_words = size - 1;
  EXPECT_FALSE(c.checker.is_fnp3_compatible(*dense.layer));
  EXPECT_TRUE(c.checker.is_fnp_type_compatible(*dense.layer, hw::Type::FNP2));
}

}  // namespace
}  // namespace velmo::test
