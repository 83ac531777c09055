// Rules of the first-generation input convolution on the HRC.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <velmo/layers.h>

#include "v1/dense_values.h"
#include "v1/rules/hrc_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

const char* kNoActivation =
    "The first convolutional layer of a model can only be mapped if its activations are enabled";

// The HRC probe's input convolution (8 x 8 x 1 input, 3x3 kernel, stride 2, Same, one
// filter, 2x2 max pooling, 1-bit activation) with overrides, as the first layer of a
// model. Its weights are all 0 until `tweak` sets some.
// A layer without output is refused when it is added; one `without_output` reaches the
// rules as a platform library that keeps it would hand it over.
struct HrcCase {
  std::string label;
  Params overrides;
  std::string expected;
  std::function<void(Layer&)> tweak = set_value("weights", 0, 1);
  bool without_output = false;
};

std::shared_ptr<Layer> build_hrc(ModelBuilder& b, HrcCase const& c) {
  const Params params = input_convolutional_params(c.overrides);
  std::shared_ptr<Layer> layer;
  if (c.without_output) {
    layer = make_layer_kept_without_output(LayerType::InputConvolutional, params, "layer");
    b.model().add(layer);
  } else {
    layer = b.add("layer", LayerType::InputConvolutional, params);
  }
  if (c.tweak) c.tweak(*layer);
  return layer;
}

void run(std::vector<HrcCase> const& cases) {
  for (auto const& c : cases) {
    ModelBuilder b;
    auto layer = build_hrc(b, c);
    expect_plain(check_hrc_constraints(*layer), c.expected, c.label);
  }
}

const Params kNoPool = {{"pool_type", 0}};

Params kernel(int k, Params more = {}) { return with({{"kernel_width", k}, {"kernel_height", k}}, more); }

// Activation steps as float32 values.
std::function<void(Layer&)> act_steps(std::vector<float> steps) {
  return [steps](Layer& layer) {
    layer.variables()->get("weights")->set_index<int8_t>(0, 1);
    layer.variables()->set("act_step", Dense::copy(steps.data(), steps.size() * sizeof(float), TensorType::float32,
                                                   Shape{uint32_t(steps.size())}));
  };
}

TEST(V1HrcRules, NeuronLimits) {
  EXPECT_EQ(hrc_max_neurons[0][0], 192u);
  EXPECT_EQ(hrc_max_neurons[0][2], 64u);
  EXPECT_EQ(hrc_max_neurons[0][4], 32u);
  EXPECT_EQ(hrc_max_neurons[1][0], 512u);
  EXPECT_EQ(hrc_max_neurons[1][2], 192u);
  EXPECT_EQ(hrc_max_neurons[1][4], 96u);
}

TEST(V1HrcRules, KernelActivationChannelsStrides) {
  run({
      {"accepted", {}, ""},
      {"3 x 5", {{"kernel_height", 5}}, "kernel size should be symmetric."},
      {"4x4", kernel(4), "kernel size should be 3, 5 or 7"},
      // The whole parameter counts: 259 is not 3.
      {"259x259", kernel(259), "kernel size should be 3, 5 or 7"},
      {"5x5", kernel(5), ""},
      {"7x7", kernel(7), ""},
      {"3-bit act", {{"act_bits", 3}}, "act_bits should be 1, 2 or 4"},
      {"4-bit act", {{"act_bits", 4}}, ""},
      // Without activation the act bits are not looked at; the layer is refused later.
      {"3-bit act, no activation", {{"act_bits", 3}, {"activation", 0}}, kNoActivation},
      {"3 channels", {{"input_channels", 3}}, ""},
      {"2 channels", {{"input_channels", 2}}, "input_channels must be 1 or 3"},
      {"stride_x 0", {{"stride_x", 0}}, "stride_x should be 1, 2 or 3"},
      {"stride_x 4", {{"stride_x", 4}}, "stride_x should be 1, 2 or 3"},
      {"stride_x 3", {{"stride_x", 3}}, ""},
      {"stride_y 0", {{"stride_y", 0}}, "stride_y should be 1, 2 or 3"},
      {"stride_y 4", {{"stride_y", 4}}, "stride_y should be 1, 2 or 3"},
      // Precedence: symmetry, kernel, act bits, channels, strides.
      {"4 x 3", {{"kernel_width", 4}}, "kernel size should be symmetric."},
      {"4x4, 3-bit act", kernel(4, {{"act_bits", 3}}), "kernel size should be 3, 5 or 7"},
      {"3-bit act, 2 channels", {{"act_bits", 3}, {"input_channels", 2}}, "act_bits should be 1, 2 or 4"},
      {"2 channels, stride 4", {{"input_channels", 2}, {"stride_x", 4}}, "input_channels must be 1 or 3"},
      {"stride_x before stride_y", {{"stride_x", 4}, {"stride_y", 4}}, "stride_x should be 1, 2 or 3"},
  });
}

TEST(V1HrcRules, Neurons) {
  struct Case {
    int channels;
    int k;
    int limit;
  };
  // Each limit is accepted and one more refused, with the limit in the message.
  const Case cases[] = {{3, 3, 192}, {3, 5, 64}, {3, 7, 32}, {1, 3, 512}, {1, 5, 192}, {1, 7, 96}};
  std::vector<HrcCase> rows;
  for (auto const& c : cases) {
    const std::string label = std::to_string(c.channels) + " channels, kernel " + std::to_string(c.k) + ": ";
    const Params at =
        kernel(c.k, {{"input_channels", c.channels}, {"filters", c.limit}, {"stride_x", 1}, {"stride_y", 1}});
    rows.push_back({label + std::to_string(c.limit), at, ""});
    rows.push_back({label + std::to_string(c.limit + 1), with(at, {{"filters", c.limit + 1}}),
                    "num_neurons should be set between 1 and " + std::to_string(c.limit)});
  }
  auto no_filters = [](Layer& layer) {
    layer.variables()->get("weights")->set_index<int8_t>(0, 1);
    layer.params()->set("filters", 0);
  };
  rows.push_back({"0 filters", {}, "num_neurons should be set between 1 and 512", no_filters});
  run(rows);
}

TEST(V1HrcRules, InputSize) {
  run({
      // Valid padding: at least the kernel plus the vertical stride, and at least 5 rows.
      {"valid 7x7 stride 2, 8 rows",
       kernel(7, {{"padding", 0}, {"stride_y", 2}, {"input_width", 16}, {"input_height", 8}}),
       "With valid padding, a 7 kernel size and a 2 kernel stride, input second dimension size cannot be smaller "
       "than 9"},
      {"valid 7x7 stride 2, 9 rows",
       kernel(7, with(kNoPool, {{"padding", 0}, {"stride_y", 2}, {"input_width", 16}, {"input_height", 9}})), ""},
      {"valid 3x3 stride 1, 4 rows", {{"padding", 0}, {"stride_y", 1}, {"input_height", 4}},
       "With valid padding, a 3 kernel size and a 1 kernel stride, input second dimension size cannot be smaller "
       "than 5"},
      {"valid 3x3 stride 1, 5 rows", with(kNoPool, {{"padding", 0}, {"stride_y", 1}, {"input_height", 5}}), ""},
      {"same, 4 rows", {{"input_height", 4}}, "input second dimension size cannot be smaller than 5"},
      {"same, 5 rows", with(kNoPool, {{"input_height", 5}}), ""},
      {"4 columns", {{"input_width", 4}}, "input first dimension size cannot be smaller than 5"},
      {"5 columns", {{"input_width", 5}}, ""},
      {"7x7 on 6 columns", kernel(7, {{"input_width", 6}}),
       "input first dimension size cannot be smaller than kernel size"},
      {"7x7 on 7 columns", kernel(7, {{"input_width", 7}}), ""},
      {"256 rows", {{"input_height", 256}}, ""},
      {"257 rows", {{"input_height", 257}}, "The maximum input second dimension size is 256 (got 257)"},
      // Precedence: rows before columns before the maximum height.
      {"4 rows, 4 columns", {{"input_height", 4}, {"input_width", 4}},
       "input second dimension size cannot be smaller than 5"},
      {"257 rows, 4 columns", {{"input_height", 257}, {"input_width", 4}},
       "input first dimension size cannot be smaller than 5"},
      {"neurons before size", {{"filters", 513}, {"input_height", 4}}, "num_neurons should be set between 1 and 512"},
  });
}

TEST(V1HrcRules, Pooling) {
  run({
      {"no pooling", kNoPool, ""},
      {"average", {{"pool_type", 2}}, "pool_type cannot be Average"},
      {"max 1x1", {{"pooling_width", 1}, {"pooling_height", 1}, {"pooling_stride_x", 1}, {"pooling_stride_y", 1}}, ""},
      {"max 3x3", {{"pooling_width", 3}, {"pooling_height", 3}}, "pooling_y should be 1 or 2"},
      {"max 3 x 2", {{"pooling_width", 3}, {"pooling_stride_x", 3}}, "pooling_x should be 1 or 2"},
      // A negative stride stands for the window.
      {"max 2x2, strides -1", {{"pooling_stride_x", -1}, {"pooling_stride_y", -1}}, ""},
      {"max 2x2, strides 1", {{"pooling_stride_x", 1}, {"pooling_stride_y", 1}},
       "pool_size and pool_stride should be equal"},
      {"max 2x2, stride_y 1", {{"pooling_stride_y", 1}}, "pool_size and pool_stride should be equal"},
      // 5 rows with a vertical stride of 3: 2 convolution rows, one after pooling; with a
      // stride of 2: 3 rows, then 2.
      {"one pooled row", {{"input_height", 5}, {"stride_y", 3}},
       "with max pooling, output second dimension size must be at least 2"},
      {"two pooled rows", {{"input_height", 5}, {"stride_y", 2}}, ""},
      {"one row without pooling", with(kNoPool, {{"input_height", 5}, {"stride_y", 3}}), ""},
      {"average before the maximum height", {{"pool_type", 2}, {"input_height", 257}},
       "The maximum input second dimension size is 256 (got 257)"},
  });
}

TEST(V1HrcRules, ActivationWeightsAndSteps) {
  run({
      {"no activation", {{"activation", 0}}, kNoActivation},
      {"weights all zero", {}, "All weights in a hrc layer cannot be zeroes.", nullptr},
      {"no activation, weights all zero", {{"activation", 0}}, kNoActivation, nullptr},
      {"last weight non-zero", {}, "", set_value("weights", 8, -1)},
      // Steps in sixteenths must lie in 0 .. 0xFFFFFF: 1048575.9375 is 16777215 sixteenths.
      {"largest step", {}, "", act_steps({1048575.9375f})},
      {"step 0", {}, "", act_steps({0.0f})},
      {"step 1048576", {}, "act_step should be between 0 and 1048575. Receives act_step 1048576",
       act_steps({1048576.0f})},
      {"step -1", {}, "act_step should be between 0 and 1048575. Receives act_step -1", act_steps({-1.0f})},
      // -8 sixteenths, shown truncated toward zero.
      {"step -0.5", {}, "act_step should be between 0 and 1048575. Receives act_step 0", act_steps({-0.5f})},
      {"first offender", {{"filters", 3}}, "act_step should be between 0 and 1048575. Receives act_step -1",
       act_steps({1.0f, -1.0f, 1048576.0f})},
  });
  // The steps are only looked at once the weights pass.
  ModelBuilder b;
  auto layer = build_hrc(b, {"zero weights, bad step", {}, "", act_steps({-1.0f})});
  layer->variables()->get("weights")->set_index<int8_t>(0, 0);
  expect_plain(check_hrc_constraints(*layer), "All weights in a hrc layer cannot be zeroes.", "weights before steps");
}

TEST(V1HrcRules, ThresholdsAndPaddingValueFitTheirFields) {
  // Thresholds are 24-bit two's complement values; the padding value is written into
  // three 8-bit fields.
  const char* kThreshold = "threshold should be between -8388608 and 8388607. Receives threshold ";
  const char* kPadding = "padding_value should be between 0 and 255. Receives padding_value ";
  auto threshold = [](int32_t value) { return both(set_value("weights", 0, 1), set_int32("threshold", 0, value)); };
  run({
      {"threshold 8388607", {}, "", threshold(8388607)},
      {"threshold -8388608", {}, "", threshold(-8388608)},
      {"threshold 8388608", {}, std::string(kThreshold) + "8388608", threshold(8388608)},
      {"threshold -8388609", {}, std::string(kThreshold) + "-8388609", threshold(-8388609)},
      {"padding value 255", {{"padding_value", 255}}, ""},
      {"padding value 256", {{"padding_value", 256}}, std::string(kPadding) + "256"},
      {"padding value -1", {{"padding_value", -1}}, std::string(kPadding) + "-1"},
      // The layer pads with 0 without the key.
      {"no padding value", {{"padding_value", kRemove}}, ""},
      // Precedence: the steps, then the thresholds, then the padding value.
      {"step and threshold", {}, "act_step should be between 0 and 1048575. Receives act_step -1",
       both(act_steps({-1.0f}), set_int32("threshold", 0, 8388608))},
      {"threshold and padding value", {{"padding_value", 256}}, std::string(kThreshold) + "8388608",
       threshold(8388608)},
      {"zero weights, threshold", {}, "All weights in a hrc layer cannot be zeroes.",
       set_int32("threshold", 0, -8388609)},
  });
}

TEST(V1HrcRules, OutputAndPaddingAfterTheOlderRules) {
  // The layer computes any padding but Same (1) as Valid, the registers any but Valid (0)
  // as Same: a layer must have an output, then a padding both read alike, after every
  // older rule.
  const char* kNoOutput = "The layer has no output: its kernel does not fit its input without padding.";
  auto padding = [](int value) {
    return "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). " + std::to_string(value) + " given.";
  };
  // 7x7 kernel, strides 3, 96 filters on one channel; computed as Valid, 16 x 16 gives
  // 4 x 4 outputs ((16 - 7) / 3 + 1), while 6 rows are fewer than the kernel's 7.
  const Params wide = kernel(7, with(kNoPool, {{"stride_x", 3}, {"stride_y", 3}, {"filters", 96}}));
  const Params rows16 = with(wide, {{"input_width", 16}, {"input_height", 16}});
  const Params rows6 = with(wide, {{"input_width", 52}, {"input_height", 6}});
  run({
      {"valid", with(kNoPool, {{"padding", 0}}), ""},
      {"same", with(kNoPool, {{"padding", 1}}), ""},
      {"padding 2", with(kNoPool, {{"padding", 2}}), padding(2)},
      {"padding -1", with(kNoPool, {{"padding", -1}}), padding(-1)},
      {"padding 2, max pooling", {{"padding", 2}}, padding(2)},
      {"16 x 16, valid", with(rows16, {{"padding", 0}}), ""},
      {"16 x 16, padding 2", with(rows16, {{"padding", 2}}), padding(2)},
      // Same pads the 6 rows to a 2-row output; computed as Valid they have none.
      {"52 x 6, same", with(rows6, {{"padding", 1}}), ""},
      {"52 x 6, padding 2", with(rows6, {{"padding", 2}}), kNoOutput, set_value("weights", 0, 1), true},
      // Max pooling counts the rows the layer computes, so without output it is refused
      // with the pooling rule's message rather than failing to read the output.
      {"52 x 6, padding 2, max pooling", with(rows6, {{"padding", 2}, {"pool_type", 1}}),
       "with max pooling, output second dimension size must be at least 2", set_value("weights", 0, 1), true},
      // Precedence: every older rule first.
      {"padding 2, 4 rows", with(kNoPool, {{"padding", 2}, {"input_height", 4}}),
       "input second dimension size cannot be smaller than 5"},
      {"padding 2, no activation", with(kNoPool, {{"padding", 2}, {"activation", 0}}), kNoActivation},
      {"padding 2, weights all zero", with(kNoPool, {{"padding", 2}}), "All weights in a hrc layer cannot be zeroes.",
       nullptr},
      {"padding 2, padding value 256", with(kNoPool, {{"padding", 2}, {"padding_value", 256}}),
       "padding_value should be between 0 and 255. Receives padding_value 256"},
      {"no output, step -1", with(rows6, {{"padding", 2}}),
       "act_step should be between 0 and 1048575. Receives act_step -1", act_steps({-1.0f}), true},
      {"no output, threshold 8388608", with(rows6, {{"padding", 2}}),
       "threshold should be between -8388608 and 8388607. Receives threshold 8388608",
       both(set_value("weights", 0, 1), set_int32("threshold", 0, 8388608)), true},
  });
  // Through the checker, named after the layer.
  V1Checker c;
  for (auto const& [label, params, expected, without_output] :
       {std::tuple{"padding 2", with(rows16, {{"padding", 2}}), padding(2), false},
        std::tuple{"no output", with(rows6, {{"padding", 2}}), std::string(kNoOutput), true}}) {
    ModelBuilder b;
    auto layer = build_hrc(b, {label, params, expected, set_value("weights", 0, 1), without_output});
    expect_named(c.check(*layer), expected, std::string(label) + " through the checker");
  }
}

// An input convolution of another class than the runtime's: it answers as the layer it
// wraps, without the computed pooling interface.
class WrappedLayer : public Layer {
 public:
  explicit WrappedLayer(std::shared_ptr<Layer> inner) : inner_(std::move(inner)) {}
  std::string get_name() const override { return inner_->get_name(); }
  std::vector<Shape> input_dimensions() const override { return inner_->input_dimensions(); }
  Shape output_dimensions() const override { return inner_->output_dimensions(); }
  uint8_t input_bits() const override { return inner_->input_bits(); }
  uint8_t output_bits() const override { return inner_->output_bits(); }
  bool output_signed() const override { return inner_->output_signed(); }
  int format_code() const override { return inner_->format_code(); }
  int data_mode() const override { return inner_->data_mode(); }
  bool is_target_component(ComponentKind kind) const override { return inner_->is_target_component(kind); }
  bool splittable() const override { return inner_->splittable(); }
  bool is_depthwise() const override { return inner_->is_depthwise(); }
  bool is_input_layer() const override { return inner_->is_input_layer(); }
  std::shared_ptr<const LayerParams> params() const override { return inner_->params(); }
  std::shared_ptr<LayerParams> params() override { return inner_->params(); }
  std::shared_ptr<const Variables> variables() const override { return inner_->variables(); }
  std::shared_ptr<Variables> variables() override { return inner_->variables(); }
  std::shared_ptr<const LearningParams> learning() const override { return inner_->learning(); }
  bool can_learn() const override { return inner_->can_learn(); }
  bool has_activation() const override { return inner_->has_activation(); }
  bool has_activation_type(ActivationType type) const override { return inner_->has_activation_type(type); }
  bool has_pool_type(PoolType type) const override { return inner_->has_pool_type(type); }
  std::vector<std::shared_ptr<Layer>> inbound_layers() const override { return inner_->inbound_layers(); }
  std::vector<std::shared_ptr<Layer>> outbound_layers() const override { return inner_->outbound_layers(); }
  std::shared_ptr<const Mapping> mapping() const override { return inner_->mapping(); }
  std::shared_ptr<Mapping> mapping() override { return inner_->mapping(); }
  uint64_t macs() const override { return inner_->macs(); }

 private:
  std::shared_ptr<Layer> inner_;
};

// The pooled-rows rule reads the rows through the layer's output shape, so a layer of
// another class than the runtime's is judged as the runtime's (Pooling above): 5 rows
// with stride 2 give 3 convolution rows, then 2; with stride 3, 2 rows, then 1.
TEST(V1HrcRules, PooledRowsReadThroughTheLayer) {
  const std::vector<HrcCase> cases = {
      {"wrapped, two pooled rows", {{"input_height", 5}, {"stride_y", 2}}, ""},
      {"wrapped, one pooled row", {{"input_height", 5}, {"stride_y", 3}},
       "with max pooling, output second dimension size must be at least 2"},
  };
  for (auto const& c : cases) {
    ModelBuilder b;
    WrappedLayer wrapped(build_hrc(b, c));
    ASSERT_EQ(dynamic_cast<HasPoolParams const*>(static_cast<Layer const*>(&wrapped)), nullptr);
    expect_plain(check_hrc_constraints(wrapped), c.expected, c.label);
  }
}

TEST(V1HrcRules, WeightsAreReadAsSignedBytes) {
  ModelBuilder b;
  auto layer = build_hrc(b, {"uint8 weights", {}, ""});
  layer->variables()->set("weights", uint8_tensor(Shape{3, 3, 1, 1}, {{{0, 0, 0, 0}, 1}}));
  EXPECT_EQ(message_of<std::runtime_error>([&] { check_hrc_constraints(*layer); }),
            "Wrong requested type a for a tensor of type uint8.");
}

}  // namespace
}  // namespace velmo::test
