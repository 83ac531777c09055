// Rules of the Dense1D layer on an FNP.

#include <gtest/gtest.h>

#include <stdexcept>

#include <v2/rules/dense_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

const char* kInput4Or8 = "Input should be 4-bit or 8-bit.";
const char* kOutputBits = "Output bits should be 4, 8 or > 8.";
const char* kFourBitRelu = "4-bit activation is only supported with ReLU.";
const char* kActivationOutput = "With activation output bitwidth should be 4 or 8.";
const char* kNoActivationOutput = "Without activation output bitwidth should be 8, 28 or 32.";
const char* kLayout = "Input dimensions are too large to fit in a FNP. The maximum value is 2048.";
const char* kWeights4Or8 = "Weights bitwidth should be 4-bit or 8-bit.";
const char* kStoredWeights = "Expected bitwidth is 4-bit but provided weights are 5-bit.";
const char* kFourBitWeightsOutput = "With 4-bit weights, output must be 4-bit or 32-bit.";
const char* kInputBelowWeights = "Input bits should be >= weights bits.";

const Params kNoActivation = {{"activation", 0}};

// A Dense1D of 4 units right after the model's input (8x8x3 unless said otherwise),
// checked as the first layer of the list: its input arrives flat.
LayerCase dense(std::string label, Params const& overrides, std::string expected, int input_bits = 8,
                std::function<void(Layer&)> tweak = nullptr) {
  return {std::move(label), LayerType::Dense1D, dense1d_params(4, overrides), 8, 8, 3, input_bits, std::move(tweak),
          std::move(expected)};
}

TEST(DenseRules, BitWidthsAndActivation) {
  const HardwareConstraints limits = v2_constraints();
  const std::vector<LayerCase> cases = {
      dense("accepted", {}, ""),
      // Rule 1 decides whatever else is wrong.
      dense("2-bit input", {{"output_bits", 6}, {"weights_bits", 2}}, kInput4Or8, 2),
      dense("1-bit input", {}, kInput4Or8, 1),
      dense("16-bit input", {}, kInput4Or8, 16),
      dense("4-bit input, 4-bit weights", {{"weights_bits", 4}, {"output_bits", 4}}, "", 4),
      // Rule 2: 4 or at least 8.
      dense("6-bit output", {{"output_bits", 6}}, kOutputBits),
      dense("7-bit output", with(kNoActivation, {{"output_bits", 7}}), kOutputBits),
      dense("2-bit output", {{"output_bits", 2}}, kOutputBits),
      // Rule 3 with an activation: 4 with ReLU only, 8, nothing above.
      dense("4-bit ReLU output", {{"output_bits", 4}}, ""),
      dense("4-bit LUT output", {{"output_bits", 4}, {"activation", 2}}, kFourBitRelu),
      dense("8-bit ReLU output", {{"output_bits", 8}}, ""),
      dense("9-bit ReLU output", {{"output_bits", 9}}, kActivationOutput),
      dense("16-bit ReLU output", {{"output_bits", 16}}, kActivationOutput),
      // Rule 3 without an activation: 8, 28 or 32.
      dense("4-bit plain output", with(kNoActivation, {{"output_bits", 4}}), kNoActivationOutput),
      dense("8-bit plain output", with(kNoActivation, {{"output_bits", 8}}), ""),
      dense("16-bit plain output", with(kNoActivation, {{"output_bits", 16}}), kNoActivationOutput),
      dense("27-bit plain output", with(kNoActivation, {{"output_bits", 27}}), kNoActivationOutput),
      dense("28-bit plain output", with(kNoActivation, {{"output_bits", 28}}), ""),
      dense("32-bit plain output (the default)", kNoActivation, ""),
      // Rules 5 and 6: declared weight width, then the stored values.
      dense("2-bit weights", {{"weights_bits", 2}}, kWeights4Or8),
      dense("1-bit weights", {{"weights_bits", 1}}, kWeights4Or8),
      dense("5-bit values in 4-bit weights", with(kNoActivation, {{"weights_bits", 4}}), kStoredWeights, 8,
            first_weight(8)),
      dense("7 fits 4-bit weights", with(kNoActivation, {{"weights_bits", 4}}), "", 8, first_weight(7)),
      // Rule 7: 4-bit weights with exactly 8 output bits.
      dense("4-bit weights, 8-bit ReLU output", {{"weights_bits", 4}}, kFourBitWeightsOutput),
      dense("4-bit weights, 8-bit plain output", with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 8}}),
            kFourBitWeightsOutput),
      dense("4-bit weights, 28-bit output", with(kNoActivation, {{"weights_bits", 4}, {"output_bits", 28}}), ""),
      dense("4-bit weights, 32-bit output", with(kNoActivation, {{"weights_bits", 4}}), ""),
      dense("4-bit weights, 4-bit ReLU output", {{"weights_bits", 4}, {"output_bits", 4}}, ""),
      // Rule 8.
      dense("4-bit input, 8-bit weights", {}, kInputBelowWeights, 4),
      // Precedence: weight width before stored values, stored values before rule 7.
      dense("2-bit weights holding wide values", {{"weights_bits", 2}}, kWeights4Or8, 8, first_weight(100)),
      dense("stored values before rule 7", {{"weights_bits", 4}}, kStoredWeights, 8, first_weight(8)),
      // Rule 7 before rule 8 (4-bit input, 4-bit weights, 8-bit output).
      dense("rule 7 at 4-bit input", {{"weights_bits", 4}, {"output_bits", 8}}, kFourBitWeightsOutput, 4),
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(check_fnp_constraints(limits, *built.layer, nullptr), lc.expected, lc.label);
  }
}

// --- input layout -------------------------------------------------------------------------

// Kinds of layer the list may hold before the Dense1D; they only need to exist.
struct Neighbours {
  ModelBuilder builder;
  ModelBuilder hrc_builder;  // the InputConv2D starts its own model
  Neighbours() {
    builder.input(8, 8, 8);
    builder.conv("cnp");
    builder.add("fnp", LayerType::Dense1D, dense1d_params(4), {"input"});
    builder.tnp_b("tnp_b", {"input"});
    builder.add("none", LayerType::Dequantizer, {}, {"input"});
    hrc_builder.add("hrc", LayerType::InputConv2D, input_conv2d_params(8, 8, 3, 4));
  }
  std::shared_ptr<Layer> operator[](std::string const& name) const {
    if (name.empty()) return nullptr;
    return name == "hrc" ? hrc_builder[name] : builder[name];
  }
};

// A Dense1D named "layer" after a graph producer of the given kind ("input": the
// model's input); the layout follows from that producer (flat after the model's input
// or an FNP, padded rows after a convolution).
struct DenseAfter {
  ModelBuilder builder;
  std::shared_ptr<Layer> layer;

  DenseAfter(std::string const& producer, uint32_t width, uint32_t height, uint32_t channels,
             Params const& overrides = {}) {
    if (producer == "hrc") {
      builder.add("producer", LayerType::InputConv2D, input_conv2d_params(width, height, 3, int(channels)));
    } else {
      builder.input(width, height, channels);
      if (producer == "cnp") builder.add("producer", LayerType::Conv2D, conv2d_params(int(channels)));
      if (producer == "tnp_b") builder.tnp_b("producer", {}, int(channels));
      if (producer == "fnp") builder.add("producer", LayerType::Dense1D, dense1d_params(int(channels)));
    }
    layer = builder.add("layer", LayerType::Dense1D, dense1d_params(4, overrides));
  }
};

TEST(DenseRules, LayoutMustSuitThePreviousLayer) {
  const HardwareConstraints limits = v2_constraints();
  Neighbours n;
  struct Case {
    const char* label;
    const char* producer;     // graph producer of the Dense1D: decides the layout
    const char* previous;     // list neighbour ("" for the first layer of the list)
    Params overrides;
    const char* expected;
  };
  // With a convolution producer, 8-bit inputs and weights take ChannelRowPadded, 4-bit
  // weights RowPadded; the HRC producer gives RowPadded. Other producers: Flat.
  const Case cases[] = {
      {"first, flat", "input", "", {}, ""},
      {"after an FNP, flat", "fnp", "fnp", {}, ""},
      {"after a CNP, flat", "input", "cnp", {}, kLayout},
      {"after a TNP-B, flat", "input", "tnp_b", {}, kLayout},
      {"after the HRC, flat", "input", "hrc", {}, kLayout},
      {"after a layer without hardware, flat", "input", "none", {}, kLayout},
      {"after a CNP, channel rows", "cnp", "cnp", {}, ""},
      {"after a TNP-B, channel rows", "tnp_b", "tnp_b", {}, ""},
      {"after the HRC, channel rows", "cnp", "hrc", {}, kLayout},
      {"after an FNP, channel rows", "cnp", "fnp", {}, kLayout},
      {"after a CNP, rows", "cnp", "cnp", {{"weights_bits", 4}, {"activation", 0}}, ""},
      {"after a TNP-B, rows", "tnp_b", "tnp_b", {{"weights_bits", 4}, {"activation", 0}}, ""},
      {"after the HRC, rows", "hrc", "hrc", {}, ""},
      {"after an FNP, rows", "hrc", "fnp", {}, kLayout},
      {"after nothing, rows", "hrc", "none", {}, kLayout},
  };
  for (auto const& c : cases) {
    DenseAfter d(c.producer, 8, 8, 8, c.overrides);
    expect_status(check_fnp_constraints(limits, *d.layer, n[c.previous]), c.expected, c.label);
  }
}

TEST(DenseRules, LayoutLimitOf2048Positions) {
  const HardwareConstraints limits = v2_constraints();
  Neighbours n;
  // Flat: the values plus the bytes that close the last word, at most 2048.
  {
    auto over = build({"2049 values", LayerType::Dense1D, dense1d_params(4), 2049, 1, 1});
    auto fits = build({"2048 values", LayerType::Dense1D, dense1d_params(4), 2048, 1, 1});
    expect_status(check_fnp_constraints(limits, *fits.layer, nullptr), "", "2048 values");
    expect_status(check_fnp_constraints(limits, *over.layer, nullptr), kLayout, "2049 values");
  }
  // ChannelRowPadded after a CNP: each channel's row of 13 values takes 16 positions;
  // 16 x 8 channels x 16 rows = 2048, 17 rows 2176. At 17 rows RowPadded takes over:
  // rows of 13 x 8 = 104 positions, 104 x 17 = 1768.
  {
    DenseAfter fits("cnp", 13, 16, 8);
    expect_status(check_fnp_constraints(limits, *fits.layer, n["cnp"]), "", "channel rows, 16 rows");
    DenseAfter rows("cnp", 13, 17, 8);
    expect_status(check_fnp_constraints(limits, *rows.layer, n["cnp"]), "", "rows, 17 rows");
    // 104 x 19 = 1976, 104 x 20 = 2080.
    DenseAfter last("cnp", 13, 19, 8);
    expect_status(check_fnp_constraints(limits, *last.layer, n["cnp"]), "", "rows, 19 rows");
    DenseAfter none("cnp", 13, 20, 8);
    expect_status(check_fnp_constraints(limits, *none.layer, n["cnp"]), kLayout, "no layout, 20 rows");
  }
  // Precedence: the layout before the weight width.
  auto both = build({"both", LayerType::Dense1D, dense1d_params(4, {{"weights_bits", 2}}), 2049, 1, 1});
  expect_status(check_fnp_constraints(limits, *both.layer, nullptr), kLayout, "layout before weights");
}

TEST(DenseRules, InputWidthWithinItsRegisterField) {
  // The FNP's registers hold the input width in 11 bits: 2047 at most. One row of one
  // channel 2048 wide still fits every padded layout (ChannelRowPadded: ceil4(2048) =
  // 2048 positions; RowPadded: 2048 values, no padding), 2049 fits none.
  const HardwareConstraints limits = v2_constraints();
  Neighbours n;
  const char* kRegisterWidth = "Input dimensions are too large to fit in a FNP. The maximum value is 2047.";
  const Params kRows = {{"weights_bits", 4}, {"activation", 0}};  // 4-bit weights: RowPadded
  struct Case {
    const char* label;
    const char* producer;
    uint32_t width;
    Params overrides;
    const char* expected;
  };
  const Case cases[] = {
      {"channel rows, 2047 wide", "cnp", 2047, {}, ""},
      {"channel rows, 2048 wide", "cnp", 2048, {}, kRegisterWidth},
      {"rows after a CNP, 2047 wide", "cnp", 2047, kRows, ""},
      {"rows after a CNP, 2048 wide", "cnp", 2048, kRows, kRegisterWidth},
      {"rows after a TNP-B, 2048 wide", "tnp_b", 2048, kRows, kRegisterWidth},
      {"rows after the HRC, 2047 wide", "hrc", 2047, {}, ""},
      {"rows after the HRC, 2048 wide", "hrc", 2048, {}, kRegisterWidth},
      // Beyond the layouts the layout's own limit is reported.
      {"2049 wide", "cnp", 2049, {}, kLayout},
  };
  for (auto const& c : cases) {
    DenseAfter d(c.producer, c.width, 1, 1, c.overrides);
    expect_status(check_fnp_constraints(limits, *d.layer, n[c.producer]), c.expected, c.label);
  }
  // The first layer of the list takes its input flat, 1 x 1 x 2048: width 1.
  auto flat = build({"2048 x 1 x 1 first", LayerType::Dense1D, dense1d_params(4), 2048, 1, 1});
  expect_status(check_fnp_constraints(limits, *flat.layer, nullptr), "", "2048 x 1 x 1 first");
}

TEST(DenseRules, NeuronsWithinTheirRegisterField) {
  // The neuron count goes to a 16-bit register field: 65535 at most. It is checked last.
  const HardwareConstraints limits = v2_constraints();
  auto units = [](int count, int input_bits = 8) {
    return LayerCase{std::to_string(count) + " units", LayerType::Dense1D, dense1d_params(count), 1, 1, 4,
                     input_bits};
  };
  const std::vector<std::pair<LayerCase, std::string>> cases = {
      {units(65535), ""},
      {units(65536), "The maximum number of filters is 65535 (got 65536)"},
      {units(70000), "The maximum number of filters is 65535 (got 70000)"},
      {units(65536, 4), kInputBelowWeights},
  };
  for (auto const& [lc, expected] : cases) {
    auto built = build(lc);
    expect_status(check_fnp_constraints(limits, *built.layer, nullptr), expected, lc.label);
  }
  HardwareConstraints small = limits;
  small.fnp_input_sram_words = 0;
  auto built = build(units(65536));
  expect_status(check_fnp_constraints(small, *built.layer, nullptr),
                "Input size exceeds memory. Maximum size is 0 bytes. (got 4 bytes.)", "input memory first");
}

// --- memories -------------------------------------------------------------------------------

TEST(DenseRules, InputShiftMemory) {
  // The v2 input-shift memory holds 256 24-bit words of 8 shifts. A flat layout takes one
  // word per started 8 shifts of "input_shift".
  const HardwareConstraints limits = v2_constraints();
  ASSERT_EQ(limits.input_shift_mem_words, 256u);
  auto shifts = [](uint32_t count) { return set_u8("input_shift", count, 0); };
  const std::vector<LayerCase> cases = {
      dense("2048 shifts, 256 words", {}, "", 8, shifts(2048)),
      // 2049 shifts: 257 words, 771 bytes against 768.
      dense("2049 shifts, 257 words", {}, "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes.)",
            8, shifts(2049)),
      dense("2400 shifts, 300 words", {}, "Input shift exceeds memory. Maximum size is 768 bytes. (got 900 bytes.)",
            8, shifts(2400)),
      // Rule 8 comes before.
      dense("input below weights first", {}, kInputBelowWeights, 4, shifts(2400)),
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_status(check_fnp_constraints(limits, *built.layer, nullptr), lc.expected, lc.label);
  }
}

TEST(DenseRules, InputShiftMemoryFollowsThePaddedLayout) {
  // A 1 x 8 x 1 input after a CNP takes ChannelRowPadded: each row of the one channel
  // closed to a word, 8 rows of 4 positions = 32 shifts, 4 words (12 bytes). Flat it
  // would take 1 word.
  HardwareConstraints limits = v2_constraints();
  Neighbours n;
  limits.input_shift_mem_words = 4;
  DenseAfter d("cnp", 1, 8, 1);
  expect_status(check_fnp_constraints(limits, *d.layer, n["cnp"]), "", "4 words");
  limits.input_shift_mem_words = 3;
  expect_status(check_fnp_constraints(limits, *d.layer, n["cnp"]),
                "Input shift exceeds memory. Maximum size is 9 bytes. (got 12 bytes.)", "3 words");
}

TEST(DenseRules, InputMemory) {
  // 8 x 8 x 3 flat 8-bit values: 192 bytes, 48 words.
  HardwareConstraints limits = v2_constraints();
  auto built = build(dense("flat", {}, ""));
  limits.fnp_input_sram_words = 48;
  expect_status(check_fnp_constraints(limits, *built.layer, nullptr), "", "exactly the memory");
  limits.fnp_input_sram_words = 47;
  expect_status(check_fnp_constraints(limits, *built.layer, nullptr),
                "Input size exceeds memory. Maximum size is 188 bytes. (got 192 bytes.)", "one word more");
  // The input-shift memory is checked first.
  limits.input_shift_mem_words = 23;  // 192 shifts take 24 words
  expect_status(check_fnp_constraints(limits, *built.layer, nullptr),
                "Input shift exceeds memory. Maximum size is 69 bytes. (got 72 bytes.)", "shift memory first");

  // After a CNP the 1 x 8 x 1 input takes ChannelRowPadded: 8 rows of one word.
  Neighbours n;
  DenseAfter d("cnp", 1, 8, 1);
  limits = v2_constraints();
  limits.fnp_input_sram_words = 8;
  expect_status(check_fnp_constraints(limits, *d.layer, n["cnp"]), "", "8 padded rows");
  limits.fnp_input_sram_words = 7;
  expect_status(check_fnp_constraints(limits, *d.layer, n["cnp"]),
                "Input size exceeds memory. Maximum size is 28 bytes. (got 32 bytes.)", "7 words");
}

TEST(DenseRules, MissingParameterPassesThrough) {
  auto built = build(dense("no weights_bits", {{"weights_bits", kRemove}}, ""));
  try {
    check_fnp_constraints(v2_constraints(), *built.layer, nullptr);
    FAIL() << "no exception";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "LayerParams: no key 'weights_bits'");
  }
}

}  // namespace
}  // namespace velmo::test
