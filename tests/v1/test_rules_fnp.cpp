// Rules of first-generation fully connected layers: the common FNP rules with the
// Halvo_v2 input limit, the weight range, the values of the threshold memory, and the
// per-neuron weight count and learning records of a learning layer.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include <velmo/layers.h>

#include "v1/dense_values.h"
#include "v1/rules/fnp_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

const char* kPerNeuron = "The number of weights per neuron should match the num_weights VelmoUnsupervised parameter.";
// Two blanks after the full stop.
const char* kTooLarge81920 = "Input dimensions are too large to fit in a FNP.  The maximum value is 81920";
const char* kTooLarge57334 = "Input dimensions are too large to fit in a FNP.  The maximum value is 57334";

// A fully connected layer of 2 units behind an input of the given size (1-bit by default).
LayerCase fc(std::string label, Params overrides, std::string expected, uint32_t width = 1, uint32_t height = 1,
             uint32_t channels = 64, int input_bits = 1, std::function<void(Layer&)> tweak = nullptr) {
  return {std::move(label), LayerType::FullyConnected, fully_connected_params(2, overrides), width, height, channels,
          input_bits, std::move(tweak), std::move(expected)};
}

void run_common(V1Checker const& c, std::vector<LayerCase> const& cases) {
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_plain(c.checker.check_fnp_common_constraints(*built.layer, c.device->version()), lc.expected, lc.label);
  }
}

TEST(V1FnpRules, CommonRules) {
  V1Checker c;
  run_common(c, {
                    fc("accepted", {}, ""),
                    fc("2-bit input", {}, "", 1, 1, 64, 2),
                    fc("4-bit input", {}, "", 1, 1, 64, 4),
                    fc("8-bit input", {}, "Input bitwidth should be 1, 2 or 4.", 1, 1, 64, 8),
                    fc("3-bit input", {}, "Input bitwidth should be 1, 2 or 4.", 1, 1, 64, 3),
                    fc("81920 values", {}, "", 1, 1, 81920),
                    fc("81921 values", {}, kTooLarge81920, 1, 1, 81921),
                    // 5000 x 2 x 1 is small enough, but not as a CNP input; a flat input is not a CNP
                    // input at all.
                    fc("5000 x 2 x 1", {}, "The maximum input width is 4096 (got 5000)", 5000, 2, 1),
                    fc("2 x 5000 x 1", {}, "The maximum input height is 4096 (got 5000)", 2, 5000, 1),
                    fc("1 x 1 x 5000", {}, "", 1, 1, 5000),
                    // The FNP's registers hold the width and height in 11-bit fields: 2047 at
                    // most, below the CNP limit of 4096.
                    fc("2047 x 2 x 1", {}, "", 2047, 2, 1),
                    fc("2048 x 2 x 1", {}, "The maximum input width is 2047 (got 2048)", 2048, 2, 1),
                    fc("3000 x 2 x 1", {}, "The maximum input width is 2047 (got 3000)", 3000, 2, 1),
                    fc("4096 x 2 x 1", {}, "The maximum input width is 2047 (got 4096)", 4096, 2, 1),
                    fc("2 x 2047 x 1", {}, "", 2, 2047, 1),
                    fc("2 x 2048 x 1", {}, "The maximum input height is 2047 (got 2048)", 2, 2048, 1),
                    fc("1 x 3000 x 1", {}, "The maximum input height is 2047 (got 3000)", 1, 3000, 1),
                    fc("4-bit weights", {{"weights_bits", 4}}, ""),
                    fc("5-bit weights", {{"weights_bits", 5}}, "Weight bits should be between 1 and 4 inclusive."),
                    // Below the range the message states.
                    fc("0-bit weights", {{"weights_bits", 0}}, "Weight bits should be between 1 and 4 inclusive."),
                    fc("3-bit act without activation", {{"activation", 0}, {"act_bits", 3}}, ""),
                    fc("no act_bits, no activation", {{"activation", 0}, {"act_bits", kRemove}}, ""),
                    fc("3-bit act with activation", {{"act_bits", 3}}, "act_bits should be 1, 2 or 4."),
                    fc("4-bit act", {{"act_bits", 4}}, ""),
                    fc("131072 units, 3-bit act", {{"units", 131072}, {"act_bits", 3}},
                       "act_bits should be 1, 2 or 4.", 1, 1, 4),
                    // Precedence: input bits, input size, input shape, weight bits, act bits.
                    fc("8-bit input of 81921 values", {}, "Input bitwidth should be 1, 2 or 4.", 1, 1, 81921, 8),
                    fc("81921 values, too wide", {}, kTooLarge81920, 81921, 1, 1),
                    fc("too wide, 5-bit weights", {{"weights_bits", 5}}, "The maximum input width is 4096 (got 5000)",
                       5000, 2, 1),
                    fc("5-bit weights, 3-bit act", {{"weights_bits", 5}, {"act_bits", 3}},
                       "Weight bits should be between 1 and 4 inclusive."),
                });
}

TEST(V1FnpRules, InputLimitOnHalvoV2) {
  V1Checker c(Halvo_v2);
  run_common(c, {
                    fc("57334 values", {}, "", 1, 1, 57334),
                    fc("57335 values", {}, kTooLarge57334, 1, 1, 57335),
                    fc("81920 values", {}, kTooLarge57334, 1, 1, 81920),
                });
}

TEST(V1FnpRules, InputMemory) {
  // At one bit a value, 3200 values take 100 words and 3201 take 101.
  HardwareConstraints limits = v1_constraints();
  limits.fnp_input_sram_words = 100;
  V1Checker c(Duet_v1, limits);
  run_common(c, {
                    fc("100 words", {}, "", 1, 1, 3200),
                    fc("101 words", {}, "Input size exceeds memory. Maximum size is 400 bytes. (got 404 bytes.)", 1, 1,
                       3201),
                    // The act bits come first.
                    fc("101 words, 3-bit act", {{"act_bits", 3}}, "act_bits should be 1, 2 or 4.", 1, 1, 3201),
                });
}

TEST(V1FnpRules, LayersThatCannotBeChecked) {
  V1Checker c;
  auto conv = build({"conv", LayerType::Convolutional, convolutional_params(8)});
  EXPECT_THROW(c.checker.check_fnp_common_constraints(*conv.layer, Duet_v1), std::bad_cast);
  auto loose = make_layer(LayerType::FullyConnected, fully_connected_params(2), "loose");
  EXPECT_EQ(message_of<std::runtime_error>([&] { c.checker.check_fnp_common_constraints(*loose, Duet_v1); }),
            "Cannot get input size before it is set.");
}

TEST(V1FnpRules, WeightRange) {
  struct Case {
    int bits;
    int value;
    const char* expected;
  };
  // Exclusive limit L = 2^(b - 1), accepted 1 - L .. L - 1; 1-bit weights are 0 or 1 (the
  // memory image has no negative half for them).
  const Case cases[] = {
      {1, 1, ""},
      {1, 0, ""},
      {1, -1, "weights contain values out of range (0, 1) (e.g.: -1)"},
      {1, 2, "weights contain values out of range (0, 1) (e.g.: 2)"},
      {1, -2, "weights contain values out of range (0, 1) (e.g.: -2)"},
      {2, 1, ""},
      {2, -1, ""},
      {2, 2, "weights contain values out of range (-1, 1) (e.g.: 2)"},
      {3, 3, ""},
      {3, -3, ""},
      {3, 4, "weights contain values out of range (-3, 3) (e.g.: 4)"},
      {3, -4, "weights contain values out of range (-3, 3) (e.g.: -4)"},
      {4, 7, ""},
      {4, -7, ""},
      {4, -8, "weights contain values out of range (-7, 7) (e.g.: -8)"},
      {4, 8, "weights contain values out of range (-7, 7) (e.g.: 8)"},
  };
  for (auto const& c : cases) {
    auto built =
        build(fc("range", {{"weights_bits", c.bits}}, "", 1, 1, 4, 1, set_value("weights", 5, int8_t(c.value))));
    expect_plain(check_fnp_weights_range(*built.layer), c.expected,
                 std::to_string(c.bits) + "-bit weight " + std::to_string(c.value));
  }
  // The first offender in storage order is the one shown.
  auto two = build(fc("two offenders", {{"weights_bits", 2}}, "", 1, 1, 4, 1,
                      both(set_value("weights", 1, 3), set_value("weights", 6, -2))));
  expect_plain(check_fnp_weights_range(*two.layer), "weights contain values out of range (-1, 1) (e.g.: 3)",
               "first offender");
}

using Learning = std::map<std::string, double>;
// The learning parameters with the defaults of the Python API, 2 classes and the given
// num_weights, then `overrides` (a NaN value removes the key).
Learning learning_with(double num_weights, Learning const& overrides = {}) {
  Learning p = {{"num_weights", num_weights},   {"num_classes", 2},        {"initial_plasticity", 1.0},
                {"learning_competition", 0.0}, {"min_plasticity", 0.1}, {"plasticity_decay", 0.25}};
  for (auto const& [key, value] : overrides) {
    if (std::isnan(value)) {
      p.erase(key);
    } else {
      p[key] = value;
    }
  }
  return p;
}

// input (1 x 1 x 16 or `inputs`, 1 bit) -> "layer" (`units`, 2 by default), compiled with
// the given learning parameters. Weights [2, 16] are stored neuron-fastest: element
// (k, j) at k + 2 j.
struct LearningLayer {
  ModelBuilder b;
  std::shared_ptr<Layer> layer;

  explicit LearningLayer(double num_weights, bool compile = true, uint32_t inputs = 16, Learning overrides = {},
                         Params layer_overrides = {}, int units = 2) {
    b.input(1, 1, inputs, 1);
    layer = b.add("layer", LayerType::FullyConnected, fully_connected_params(units, layer_overrides));
    if (compile) {
      b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised, learning_with(num_weights, overrides)));
    }
  }
  // Neuron k gets `count` weights of `value`, from input 0 on.
  LearningLayer& fill(uint32_t k, uint32_t count, int8_t value = 1) {
    auto weights = layer->variables()->get("weights");
    for (uint32_t j = 0; j < count; ++j) weights->set<int8_t>({k, j}, value);
    return *this;
  }
};

TEST(V1FnpRules, WeightsPerNeuron) {
  struct Case {
    const char* label;
    double num_weights;
    uint32_t count0, count1;
    const char* expected;
  };
  const Case cases[] = {
      {"10 and 10", 10, 10, 10, ""},
      // Truncated: 10.7 asks for 10.
      {"10.7: 10 and 10", 10.7, 10, 10, ""},
      {"10.7: 11 and 11", 10.7, 11, 11, kPerNeuron},
      {"second neuron short", 10, 10, 9, kPerNeuron},
      {"first neuron over", 10, 11, 10, kPerNeuron},
      {"none wanted, none held", 0, 0, 0, ""},
      {"all 16", 16, 16, 16, ""},
      // Read as the learning recorder writes it: negative values and NaN ask for 0, values
      // of 2^32 or more for 4294967295, which no neuron holds.
      {"negative, none held", -1, 0, 0, ""},
      {"negative, one held", -1, 1, 0, kPerNeuron},
      {"-0.5, none held", -0.5, 0, 0, ""},
      {"not a number, none held", std::numeric_limits<double>::quiet_NaN(), 0, 0, ""},
      {"not a number, one held", std::numeric_limits<double>::quiet_NaN(), 0, 1, kPerNeuron},
      {"2^32, none held", 4294967296.0, 0, 0, kPerNeuron},
      {"beyond 32 bits, 16 held", 4294967296.0 + 16, 16, 16, kPerNeuron},
  };
  for (auto const& c : cases) {
    LearningLayer l(c.num_weights);
    l.fill(0, c.count0).fill(1, c.count1);
    expect_plain(check_fnp_weights_per_neuron(*l.layer), c.expected, c.label);
  }
  // Negative weights count as well.
  LearningLayer negative(3);
  negative.fill(0, 3, -1).fill(1, 3, 1);
  expect_plain(check_fnp_weights_per_neuron(*negative.layer), "", "negative weights");
}

TEST(V1FnpRules, HundredsOfWeightsPerNeuron) {
  // 600 weights per neuron, more than a byte counts: 600 and 344 (600 - 256) differ.
  struct Case {
    double num_weights;
    uint32_t count0, count1;
    const char* expected;
  };
  const Case cases[] = {
      {600, 600, 600, ""}, {600, 600, 344, kPerNeuron}, {344, 600, 344, kPerNeuron}, {599, 599, 599, ""}};
  for (auto const& c : cases) {
    LearningLayer l(c.num_weights, true, 600);
    l.fill(0, c.count0).fill(1, c.count1);
    expect_plain(check_fnp_weights_per_neuron(*l.layer), c.expected,
                 std::to_string(c.count0) + " and " + std::to_string(c.count1));
  }
}

TEST(V1FnpRules, WeightsPerNeuronInAnyLayout) {
  // Four-dimensional weights stored row-major: neuron k owns storage 16 k .. 16 k + 15.
  LearningLayer l(10);
  auto weights = Dense::create(TensorType::bit, Shape{2, 2, 2, 4});
  for (uint32_t i = 0; i < 10; ++i) weights->set_index<int8_t>(i, 1);
  for (uint32_t i = 0; i < 10; ++i) weights->set_index<int8_t>(31 - i, 1);
  l.layer->variables()->set("weights", std::move(weights));
  expect_plain(check_fnp_weights_per_neuron(*l.layer), "", "row-major, 10 each");
  l.layer->variables()->get("weights")->set_index<int8_t>(16, 1);
  expect_plain(check_fnp_weights_per_neuron(*l.layer), kPerNeuron, "row-major, 10 and 11");
}

TEST(V1FnpRules, ThresholdMemoryValues) {
  // The values' limits are the shared field rules' (V1FieldRules); an FNP checks its
  // thresholds and steps with an activation only, after the weight range.
  V1Checker c;
  auto threshold = [](int32_t value) { return set_int32("threshold", 1, value); };
  const std::vector<LayerCase> cases = {
      fc("threshold 524288", {}, "threshold should be between -524288 and 524287. Receives threshold 524288", 1, 1,
         64, 1, threshold(524288)),
      fc("no activation, step 65536", {{"activation", 0}}, "", 1, 1, 64, 1, set_step(0, 65536.0f)),
      fc("range before thresholds", {}, "weights contain values out of range (0, 1) (e.g.: -1)", 1, 1, 64, 1,
         both(threshold(524288), set_value("weights", 0, -1))),
  };
  for (auto const& lc : cases) expect_named(c.check(*build(lc).layer), lc.expected, lc.label);
}

TEST(V1FnpRules, LearningRecordsHoldTheLayer) {
  // 2 units of 16 one-bit inputs, 10 weights each; the learning parameters default to
  // num_classes 2, initial_plasticity 1, learning_competition 0, min_plasticity 0.1 and
  // plasticity_decay 0.25 (words 36-38: 10, 1 and 3).
  const char* kWinners = "(1 - learning_competition) x num_weights should be between 0 and 1048575 (got ";
  const char* kMinimum = "num_weights x min_plasticity should be between 0 and 65535 (got ";
  const char* kDecayed = "num_weights x initial_plasticity x plasticity_decay should be between 0 and 65535 (got ";
  const char* kThresholdLearning = "threshold_learning should be between 0 and 524287. Receives threshold_learning ";
  const char* kThswap = "thswap should be between 0 and 65535. Receives thswap ";
  const double kMissing = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    Learning learning;
    std::string expected;
    Params layer = {};
    std::function<void(Layer&)> tweak = nullptr;
    int units = 2;
  };
  const Case cases[] = {
      {"defaults", {}, ""},
      {"2-bit weights", {}, "On-chip learning needs 1-bit weights, got 2 bits", {{"weights_bits", 2}}},
      {"no plasticity_decay", {{"plasticity_decay", kMissing}}, "LearningParams: no key 'plasticity_decay'"},
      {"no num_classes", {{"num_classes", kMissing}}, "LearningParams: no key 'num_classes'"},
      // Word 36: round((1 - learning_competition) x 10).
      {"competition 1", {{"learning_competition", 1.0}}, ""},
      {"competition 1.5", {{"learning_competition", 1.5}}, std::string(kWinners) + "-5)"},
      // Word 37: ceil(10 x min_plasticity); 6553.5 and 6554 are exact in binary.
      {"min_plasticity 6553.5", {{"min_plasticity", 6553.5}}, ""},
      {"min_plasticity 6554", {{"min_plasticity", 6554.0}}, std::string(kMinimum) + "65540)"},
      {"min_plasticity -0.5", {{"min_plasticity", -0.5}}, std::string(kMinimum) + "-5)"},
      // Word 38: ceil(round(10 x initial_plasticity) x plasticity_decay).
      {"decay 6553.5", {{"plasticity_decay", 6553.5}}, ""},
      {"decay 6554", {{"plasticity_decay", 6554.0}}, std::string(kDecayed) + "65540)"},
      {"decay -1", {{"plasticity_decay", -1.0}}, std::string(kDecayed) + "-10)"},
      // Every class gets units / num_classes units; labels (unit / that + 1) take 10 bits.
      {"2 classes of 1 unit", {}, ""},
      {"3 classes, 2 units", {{"num_classes", 3}}, "num_classes (3) exceeds the number of units (2)"},
      {"1023 classes of 1 unit", {{"num_classes", 1023}}, "", {}, nullptr, 1023},
      {"1030 units in 1000 classes", {{"num_classes", 1000}},
       "The class labels reach 1030 (1030 units in 1000 classes); at most 1023 are supported", {}, nullptr, 1030},
      {"1030 units in 1 class", {{"num_classes", 1}}, "", {}, nullptr, 1030},
      {"threshold_learning 524287", {}, "", {}, set_int32("threshold_learning", 1, 524287)},
      {"threshold_learning 524288", {}, std::string(kThresholdLearning) + "524288", {},
       set_int32("threshold_learning", 1, 524288)},
      {"threshold_learning -1", {}, std::string(kThresholdLearning) + "-1", {}, set_int32("threshold_learning", 0, -1)},
      {"thswap 65535", {}, "", {}, set_int32("thswap", 1, 65535)},
      {"thswap 65536", {}, std::string(kThswap) + "65536", {}, set_int32("thswap", 1, 65536)},
      {"thswap -1", {}, std::string(kThswap) + "-1", {}, set_int32("thswap", 0, -1)},
      // Precedence: weight width, parameters, words 36-38, classes, threshold_learning, thswap.
      {"2-bit weights, no key", {{"plasticity_decay", kMissing}}, "On-chip learning needs 1-bit weights, got 2 bits",
       {{"weights_bits", 2}}},
      {"competition 1.5, 3 classes", {{"learning_competition", 1.5}, {"num_classes", 3}},
       std::string(kWinners) + "-5)"},
      {"3 classes, threshold_learning -1", {{"num_classes", 3}}, "num_classes (3) exceeds the number of units (2)", {},
       set_int32("threshold_learning", 0, -1)},
      {"threshold_learning and thswap", {}, std::string(kThresholdLearning) + "-1", {},
       both(set_int32("thswap", 0, -1), set_int32("threshold_learning", 1, -1))},
  };
  for (auto const& c : cases) {
    LearningLayer l(10, true, 16, c.learning, c.layer, c.units);
    if (c.tweak) c.tweak(*l.layer);
    expect_plain(check_fnp_learning(*l.layer), c.expected, c.label);
  }
  // Through the checker, after the per-neuron count.
  V1Checker checker;
  LearningLayer counted(10, true, 16, {{"learning_competition", 1.5}});
  counted.fill(0, 10).fill(1, 9);
  expect_named(checker.check(*counted.layer), kPerNeuron, "count first");
  counted.fill(1, 10);
  expect_named(checker.check(*counted.layer), std::string(kWinners) + "-5)", "then the learning records");
}

TEST(V1FnpRules, WeightRulesThroughTheChecker) {
  V1Checker c;
  // Out of range is refused whether the layer learns or not.
  LearningLayer fixed(10, false);
  fixed.fill(0, 1, 2);
  expect_named(c.check(*fixed.layer), "weights contain values out of range (0, 1) (e.g.: 2)", "not learning");
  // In range, a layer that does not learn passes whatever its counts.
  LearningLayer uneven(10, false);
  uneven.fill(0, 3).fill(1, 16);
  expect_named(c.check(*uneven.layer), "", "not learning, uneven counts");
  // A learning layer: the range first, then the counts.
  LearningLayer learning(10);
  learning.fill(0, 10).fill(1, 9);
  expect_named(c.check(*learning.layer), kPerNeuron, "learning, 9 in neuron 1");
  learning.fill(1, 1, 2);
  expect_named(c.check(*learning.layer), "weights contain values out of range (0, 1) (e.g.: 2)",
               "learning, range first");
  LearningLayer good(10);
  good.fill(0, 10).fill(1, 10);
  expect_named(c.check(*good.layer), "", "learning, 10 each");
  // The common rules come before the weights.
  LearningLayer wide(10);
  wide.fill(0, 1, 2);
  wide.layer->params()->set("act_bits", 3);
  expect_named(c.check(*wide.layer), "act_bits should be 1, 2 or 4.", "common rules first");
}

TEST(V1FnpRules, RegisterFieldsAfterTheListedRules) {
  // act_bits without activation (halved into a 2-bit field) and the neuron count (17
  // bits) are checked after the common rules, the weight range and the per-neuron count,
  // so that a layer those refuse keeps their message.
  const char* kActBits = "act_bits should be 1, 2 or 4.";
  const Params off = {{"activation", 0}};
  V1Checker c;
  const std::vector<LayerCase> cases = {
      fc("7-bit act without activation", with(off, {{"act_bits", 7}}), ""),
      fc("8-bit act without activation", with(off, {{"act_bits", 8}}), kActBits),
      fc("act_bits -1 without activation", with(off, {{"act_bits", -1}}), kActBits),
      fc("131071 units", {{"units", 131071}}, "", 1, 1, 4),
      fc("131072 units", {{"units", 131072}}, "The maximum number of filters is 131071 (got 131072)", 1, 1, 4),
      fc("131072 units, weight 2", {{"units", 131072}}, "weights contain values out of range (0, 1) (e.g.: 2)", 1, 1,
         4, 1, set_value("weights", 0, 2)),
      fc("8-bit act without activation, weight 2", with(off, {{"act_bits", 8}}),
         "weights contain values out of range (0, 1) (e.g.: 2)", 1, 1, 64, 1, set_value("weights", 0, 2)),
      fc("8-bit act without activation, 131072 units", with(off, {{"act_bits", 8}, {"units", 131072}}), kActBits, 1,
         1, 4),
  };
  for (auto const& lc : cases) {
    auto built = build(lc);
    expect_named(c.check(*built.layer), lc.expected, lc.label);
  }
  // The input memory comes first (a 4-byte memory: 64 one-bit inputs take 8 bytes).
  HardwareConstraints small = v1_constraints();
  small.fnp_input_sram_words = 1;
  V1Checker tight(Duet_v1, small);
  auto built = build(fc("input memory", with(off, {{"act_bits", 8}}), ""));
  expect_named(tight.check(*built.layer), "Input size exceeds memory. Maximum size is 4 bytes. (got 8 bytes.)",
               "input memory before act_bits without activation");
  // A learning layer's per-neuron count comes first too, then the fields, then the
  // threshold memory.
  LearningLayer learning(10, true, 16, {}, {{"activation", 0}, {"act_bits", 8}});
  learning.fill(0, 10).fill(1, 9);
  expect_named(c.check(*learning.layer), kPerNeuron, "count before act_bits without activation");
  learning.fill(1, 10);
  expect_named(c.check(*learning.layer), kActBits, "then act_bits without activation");
  LearningLayer thresholds(10);
  thresholds.fill(0, 10).fill(1, 9);
  set_int32("threshold", 0, 524288)(*thresholds.layer);
  expect_named(c.check(*thresholds.layer), kPerNeuron, "count before the threshold memory");
  thresholds.fill(1, 10);
  expect_named(c.check(*thresholds.layer), "threshold should be between -524288 and 524287. Receives threshold 524288",
               "then the threshold memory");
}

TEST(V1FnpRules, NumWeightsWithinItsHeaderField) {
  // Word 2 of each neuron's learning header holds num_weights in bits 0-15 (bits 16-19
  // are threshold_learning's): 65535 at most, read as the recorder truncates it.
  // Competition 1, minimum plasticity 0 and decay 0 keep words 36-38 at 0 whatever
  // num_weights is.
  const std::string k = "num_weights should be between 0 and 65535 (got ";
  const Learning quiet = {{"learning_competition", 1.0}, {"min_plasticity", 0.0}, {"plasticity_decay", 0.0}};
  struct Case {
    double num_weights;
    std::string expected;
    std::function<void(Layer&)> tweak = nullptr;
  };
  const Case cases[] = {
      {0, ""},
      {65535, ""},
      {65535.9, ""},
      {65536, k + "65536)"},
      {70000, k + "70000)"},
      {1048575, k + "1048575)"},
      {4294967296.0, k + "4294967295)"},
      // After the other learning fields.
      {70000, "thswap should be between 0 and 65535. Receives thswap 65536", set_int32("thswap", 1, 65536)},
  };
  for (auto const& c : cases) {
    LearningLayer l(c.num_weights, true, 16, quiet);
    if (c.tweak) c.tweak(*l.layer);
    expect_plain(check_fnp_learning(*l.layer), c.expected, std::to_string(c.num_weights));
  }
}

}  // namespace
}  // namespace velmo::test
