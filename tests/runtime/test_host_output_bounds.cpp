// The bounds of the host forward's output side: the first generation's threshold, step
// and top value (and the 128 bits its quotient may need), the second generation's ReLU
// clip, the element type an output is stored in and its clamp, and the Add's shifts,
// sum and output range. Each case sits at a bound or one step past it; the expected
// values are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/host_values.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::filled_with;
using test::k2To31;
using test::kInt32Max;
using test::kInt32Min;
using test::integers;
using test::ModelBuilder;
using test::Params;
using test::set_every;
using test::values_of;

namespace {

// The one output of a layer on an int32 sample of its input's shape, every value `value`,
// with the element type it is stored in.
struct Output {
  int64_t value;
  TensorType type;
};

Output one_output(Layer const& layer, int64_t value) {
  auto const sample = filled_with(TensorType::int32, layer.input_dimensions().at(0), value);
  auto const out = software_layer_forward(layer, {sample});
  const std::vector<int64_t> values = values_of(*out);
  EXPECT_EQ(values.size(), 1u);
  return {values.empty() ? 0 : values[0], out->type()};
}

// Adds "l", a merge of `type` over two Conv2D layers of `channels` filters, each of a
// (1, 1, 1) input; the tests hand it their own inputs.
std::shared_ptr<Layer> add_merge(ModelBuilder& b, LayerType type, Params const& params, int channels) {
  b.input(1, 1, 1);
  for (const char* name : {"a", "b"}) {
    b.add(name, LayerType::Conv2D, test::conv2d_params(channels, {{"activation", 0}}), {"input"});
  }
  return b.add("l", type, params, {"a", "b"});
}

// A first-generation layer with an activation: acc = n * sample * weight (n inputs), then
// 0 for acc <= threshold, else min(floor(16 (acc - threshold) / t16) + 1, 2^act_bits - 1),
// t16 = 16 * step.
struct V1Case {
  const char* why;
  uint32_t n;
  int64_t sample, weight, threshold;
  float step;
  int act_bits;
  int64_t expected;
  TensorType type;
};

const V1Case kV1Cases[] = {
    {"acc = threshold", 1, 100, 1, 100, 1.0f, 4, 0, TensorType::uint8},
    {"acc = threshold + 1: 16 / 16 + 1", 1, 101, 1, 100, 1.0f, 4, 2, TensorType::uint8},
    {"above 13: 13 + 1", 1, 113, 1, 100, 1.0f, 4, 14, TensorType::uint8},
    {"above 14: 14 + 1, the top", 1, 114, 1, 100, 1.0f, 4, 15, TensorType::uint8},
    {"above 15: 15 is the top", 1, 115, 1, 100, 1.0f, 4, 15, TensorType::uint8},
    {"above 16", 1, 116, 1, 100, 1.0f, 4, 15, TensorType::uint8},
    {"step 1/16 (t16 1): 16 * 1 / 1 + 1", 1, 101, 1, 100, 0.0625f, 8, 17, TensorType::uint8},
    {"step 0 (t16 0): the top", 1, 101, 1, 100, 0.0f, 8, 255, TensorType::uint8},
    // 16 (acc - threshold) within int64 or past it: acc = -2^31 * -2^28 = 2^59.
    {"above 2^59 - 1: 16 above < 2^63", 1, -k2To31, -(int64_t(1) << 28), 1, 1.0f, 8, 255, TensorType::uint8},
    {"above 2^59: 16 above = 2^63", 1, -k2To31, -(int64_t(1) << 28), 0, 1.0f, 8, 255, TensorType::uint8},
    // acc = 2 * 2^62 saturates to 2^63 - 1; less a threshold of -1 it is 2^63.
    {"acc 2^63 - 1 less -1", 2, -k2To31, -k2To31, -1, 1.0f, 8, 255, TensorType::uint8},
    {"acc 2^63 - 1 less -2^31", 2, -k2To31, -k2To31, kInt32Min, 1.0f, 8, 255, TensorType::uint8},
    // 8 bits are stored in uint8, 9 in int32.
    {"above 1000, 8 bits", 1, 1000, 1, 0, 1.0f, 8, 255, TensorType::uint8},
    {"above 1000, 9 bits", 1, 1000, 1, 0, 1.0f, 9, 511, TensorType::int32},
    {"above 510, 9 bits: 511", 1, 510, 1, 0, 1.0f, 9, 511, TensorType::int32},
    {"above 509, 9 bits: 510", 1, 509, 1, 0, 1.0f, 9, 510, TensorType::int32},
};

}  // namespace

TEST(HostOutputBounds, FirstGenerationActivationAtItsEdges) {
  for (LayerType type : {LayerType::Convolutional, LayerType::FullyConnected}) {
    for (V1Case const& c : kV1Cases) {
      ModelBuilder b;
      b.input(1, 1, c.n);
      const Params act = {{"activation", 1}, {"act_bits", c.act_bits}, {"weights_bits", 8}, {"pool_type", 0}};
      const Params pointwise = test::with(act, {{"kernel_width", 1}, {"kernel_height", 1}});
      auto l = type == LayerType::Convolutional ? b.add("l", type, test::convolutional_params(1, pointwise))
                                                : b.add("l", type, test::fully_connected_params(1, act));
      set_every(*l, "weights", c.weight);
      set_every(*l, "threshold", c.threshold);
      std::shared_ptr<Dense> step = Dense::create(TensorType::float32, Shape{1});
      step->set_index<float>(0, c.step);
      l->variables()->set("act_step", step);
      const Output out = one_output(*l, c.sample);
      EXPECT_EQ(out.value, c.expected) << layer_type_name(type) << ": " << c.why;
      EXPECT_EQ(out.type, c.type) << layer_type_name(type) << ": " << c.why;
    }
  }
}

namespace {

// A Conv2D 1x1 of weight 1 over (1, 1, 1): acc = sample << input_shift, then
// acc' = acc + (bias << bias_shift); without activation acc' as int32, with ReLU
// clamp(acc', 0, top), top = 2^bits - 1 or max_value << max_value_shift when that is
// not 0 and less.
struct V2Case {
  const char* why;
  bool relu;
  int bits;
  int64_t max_value, max_value_shift;
  int64_t bias, bias_shift;
  int64_t sample, input_shift;
  int64_t expected;
  TensorType type;
};

constexpr int64_t kNoBits = 0;  // the layer's own output bits (8 with ReLU, else 32)

const V2Case kV2Cases[] = {
    {"ReLU, 8 bits: 255", true, 8, 0, 0, 0, 0, 255, 0, 255, TensorType::uint8},
    {"ReLU, 8 bits: 256", true, 8, 0, 0, 0, 0, 256, 0, 255, TensorType::uint8},
    {"ReLU, 8 bits: -1", true, 8, 0, 0, 0, 0, -1, 0, 0, TensorType::uint8},
    {"ReLU, 9 bits: 511", true, 9, 0, 0, 0, 0, 511, 0, 511, TensorType::int32},
    {"ReLU, 9 bits: 512", true, 9, 0, 0, 0, 0, 512, 0, 511, TensorType::int32},
    {"ReLU, 9 bits: -1", true, 9, 0, 0, 0, 0, -1, 0, 0, TensorType::int32},
    {"ReLU, 4 bits: 15", true, 4, 0, 0, 0, 0, 15, 0, 15, TensorType::uint8},
    {"ReLU, 4 bits: 16", true, 4, 0, 0, 0, 0, 16, 0, 15, TensorType::uint8},
    {"ReLU, 31 bits: 2^31 - 1", true, 31, 0, 0, 0, 0, kInt32Max, 0, kInt32Max, TensorType::int32},
    {"ReLU, 31 bits: 2^31", true, 31, 0, 0, 1, 0, kInt32Max, 0, kInt32Max, TensorType::int32},
    {"ReLU, maximum 100: 100", true, 8, 100, 0, 0, 0, 100, 0, 100, TensorType::uint8},
    {"ReLU, maximum 100: 101", true, 8, 100, 0, 0, 0, 101, 0, 100, TensorType::uint8},
    {"ReLU, maximum 1 << 2: 4", true, 8, 1, 2, 0, 0, 4, 0, 4, TensorType::uint8},
    {"ReLU, maximum 1 << 2: 5", true, 8, 1, 2, 0, 0, 5, 0, 4, TensorType::uint8},
    {"ReLU, maximum 0 leaves the 8 bits: 255", true, 8, 0, 5, 0, 0, 255, 0, 255, TensorType::uint8},
    {"ReLU, maximum 300 beyond the 8 bits: 256", true, 8, 300, 0, 0, 0, 256, 0, 255, TensorType::uint8},
    // Without activation: int32 of acc + bias, each term up to the int64 ends.
    {"(2^31 - 2) + 1", false, kNoBits, 0, 0, 1, 0, kInt32Max - 1, 0, kInt32Max, TensorType::int32},
    {"(2^31 - 1) + 1", false, kNoBits, 0, 0, 1, 0, kInt32Max, 0, kInt32Max, TensorType::int32},
    {"(-2^31 + 1) - 1", false, kNoBits, 0, 0, -1, 0, kInt32Min + 1, 0, kInt32Min, TensorType::int32},
    {"-2^31 - 1", false, kNoBits, 0, 0, -1, 0, kInt32Min, 0, kInt32Min, TensorType::int32},
    {"-2^63 + (2^63 - 1) = -1", false, kNoBits, 0, 0, 1, 63, -1, 63, -1, TensorType::int32},
    {"(2^63 - 1) + -2^63 = -1", false, kNoBits, 0, 0, -1, 63, 1, 63, -1, TensorType::int32},
    {"-2^63 + 2^62 = -2^62", false, kNoBits, 0, 0, 1, 62, -1, 63, kInt32Min, TensorType::int32},
    {"(2^63 - 1) + 2 = 2^63 + 1", false, kNoBits, 0, 0, 2, 0, 1, 63, kInt32Max, TensorType::int32},
    {"-2^63 - 2", false, kNoBits, 0, 0, -2, 0, -1, 63, kInt32Min, TensorType::int32},
};

// A layer of one input and one filter (unit) set for the case: weight 1, its shifts, bias
// and maximum.
void set_stage_variables(Layer& l, V2Case const& c) {
  auto const vars = l.variables();
  set_every(l, "weights", 1);
  set_every(l, "input_shift", c.input_shift);
  vars->set("bias", integers(TensorType::int32, Shape{1}, {c.bias}));
  vars->set("bias_shift", integers(TensorType::int32, Shape{1}, {c.bias_shift}));
  vars->set("max_value", integers(TensorType::int32, Shape{1}, {c.max_value}));
  vars->set("max_value_shift", integers(TensorType::int32, Shape{1}, {c.max_value_shift}));
}

}  // namespace

TEST(HostOutputBounds, SecondGenerationOutputStageAtItsEdges) {
  for (V2Case const& c : kV2Cases) {
    ModelBuilder b;
    b.input(1, 1, 1);
    Params params = {{"kernel_size", 1}, {"activation", c.relu ? 1 : 0}};
    if (c.bits != kNoBits) params["output_bits"] = c.bits;
    auto l = b.add("l", LayerType::Conv2D, test::conv2d_params(1, params));
    set_stage_variables(*l, c);
    const Output out = one_output(*l, c.sample);
    EXPECT_EQ(out.value, c.expected) << c.why;
    EXPECT_EQ(out.type, c.type) << c.why;
  }
}

// The same stage after a Dense1D of one input and one unit taking a batch whole, which
// stores the stage's values as it makes them: both samples of the batch at each edge.
TEST(HostOutputBounds, SecondGenerationOutputStageOfADenseBatchAtItsEdges) {
  for (V2Case const& c : kV2Cases) {
    ModelBuilder b;
    b.input(1, 1, 1);
    Params params = {{"activation", c.relu ? 1 : 0}};
    if (c.bits != kNoBits) params["output_bits"] = c.bits;
    auto l = b.add("l", LayerType::Dense1D, test::dense1d_params(1, params));
    set_stage_variables(*l, c);
    ASSERT_TRUE(runs_batches_on_host(*l));
    auto const batch = filled_with(TensorType::int32, Shape{2, 1, 1, 1}, c.sample);
    auto const out = prepare_on_host(*l)->forward_batch(batch);
    EXPECT_EQ(values_of(*out), (std::vector<int64_t>{c.expected, c.expected})) << c.why;
    EXPECT_EQ(out->type(), c.type) << c.why;
  }
}

namespace {

// An Add of two one-channel inputs a and b: (a << a_shift) + (b << b_shift), each
// shift and the sum saturated to int64, shifted right by output_shift (left when
// negative), then clamped to the output's bits, signed without activation (int32) and
// unsigned with one (uint8 up to 8 bits).
struct AddCase {
  const char* why;
  bool activation;
  int bits;
  int64_t a, b, a_shift, b_shift, output_shift;
  int64_t expected;
};

const AddCase kAddCases[] = {
    // 255 << 55 = 255 * 2^55 < 2^63 - 1 =: M; twice that saturates to M, M >> 55 = 255
    // (a wrapped sum would be -2 * 2^55, giving -2). 255 << 62 saturates to M; M >> 62 = 1.
    {"(255 << 55) * 2 >> 55", false, 8, 255, 255, 55, 55, 55, 127},
    {"(255 << 62) * 2 >> 62", false, 8, 255, 255, 62, 62, 62, 1},
    {"(-255 << 55) * 2 >> 55 = -2^63 >> 55", false, 8, -255, -255, 55, 55, 55, -128},
    {"(-255 << 55) * 2 >> 55, 32 bits", false, 32, -255, -255, 55, 55, 55, -256},
    {"(255 << 55) * 2 >> 55, 32 bits", false, 32, 255, 255, 55, 55, 55, 255},
    // Shifts of 1 either way (right shifts floor), and at 62 and 63: 1 << 62 is exact,
    // 1 << 63 saturates to M; -1 << 63 is -2^63.
    {"1 << 1", false, 8, 1, 0, 1, 0, 0, 2},
    {"3 >> 1", false, 8, 3, 0, 0, 0, 1, 1},
    {"-3 >> 1", false, 8, -3, 0, 0, 0, 1, -2},
    {"3 by output_shift -1", false, 8, 3, 0, 0, 0, -1, 6},
    {"(1 << 62) >> 61", false, 8, 1, 0, 62, 0, 61, 2},
    {"(1 << 63) >> 61 = M >> 61", false, 8, 1, 0, 63, 0, 61, 3},
    {"(-1 << 62) >> 61", false, 8, -1, 0, 62, 0, 61, -2},
    {"(-1 << 63) >> 61", false, 8, -1, 0, 63, 0, 61, -4},
    {"(1 << 62) >> 62", false, 8, 1, 0, 62, 0, 62, 1},
    {"(1 << 62) >> 63", false, 8, 1, 0, 62, 0, 63, 0},
    {"((-1 << 62) + (-1 << 62)) >> 62", false, 8, -1, -1, 62, 62, 62, -2},
    {"((-1 << 62) + (-1 << 62)) >> 63", false, 8, -1, -1, 62, 62, 63, -1},
    {"1 << 30 by output_shift -30", false, 32, 1, 0, 0, 0, -30, 1 << 30},
    {"1 << 31 by output_shift -31", false, 32, 1, 0, 0, 0, -31, kInt32Max},
    // Signed ranges.
    {"signed 8 bits: 127", false, 8, 127, 0, 0, 0, 0, 127},
    {"signed 8 bits: 128", false, 8, 127, 1, 0, 0, 0, 127},
    {"signed 8 bits: -128", false, 8, -128, 0, 0, 0, 0, -128},
    {"signed 8 bits: -129", false, 8, -128, -1, 0, 0, 0, -128},
    {"signed 1 bit: 0", false, 1, 0, 0, 0, 0, 0, 0},
    {"signed 1 bit: 1", false, 1, 1, 0, 0, 0, 0, 0},
    {"signed 1 bit: -1", false, 1, -1, 0, 0, 0, 0, -1},
    {"signed 1 bit: -2", false, 1, -1, -1, 0, 0, 0, -1},
    {"signed 32 bits: 2^31 - 1", false, 32, kInt32Max, 0, 0, 0, 0, kInt32Max},
    {"signed 32 bits: 2^31", false, 32, kInt32Max, 1, 0, 0, 0, kInt32Max},
    {"signed 32 bits: -2^31", false, 32, kInt32Min, 0, 0, 0, 0, kInt32Min},
    {"signed 32 bits: -2^31 - 1", false, 32, kInt32Min, -1, 0, 0, 0, kInt32Min},
    // Unsigned ranges.
    {"unsigned 8 bits: -1", true, 8, -1, 0, 0, 0, 0, 0},
    {"unsigned 8 bits: 0", true, 8, 0, 0, 0, 0, 0, 0},
    {"unsigned 8 bits: 255", true, 8, 255, 0, 0, 0, 0, 255},
    {"unsigned 8 bits: 256", true, 8, 255, 1, 0, 0, 0, 255},
    {"unsigned 9 bits: 511", true, 9, 511, 0, 0, 0, 0, 511},
    {"unsigned 9 bits: 512", true, 9, 511, 1, 0, 0, 0, 511},
    {"unsigned 9 bits: -1", true, 9, -1, 0, 0, 0, 0, 0},
    {"unsigned 1 bit: 1", true, 1, 1, 0, 0, 0, 0, 1},
    {"unsigned 1 bit: 2", true, 1, 1, 1, 0, 0, 0, 1},
};

}  // namespace

TEST(HostOutputBounds, AddShiftsSumAndRangeAtTheirEdges) {
  for (AddCase const& c : kAddCases) {
    ModelBuilder b;
    auto l = add_merge(b, LayerType::Add, {{"output_bits", c.bits}, {"activation", c.activation ? 1 : 0}}, 1);
    set_every(*l, "a_shift", c.a_shift);
    set_every(*l, "b_shift", c.b_shift);
    set_every(*l, "output_shift", c.output_shift);
    auto const out = software_layer_forward(*l, {integers(TensorType::int32, Shape{1, 1, 1}, {c.a}),
                                                 integers(TensorType::int32, Shape{1, 1, 1}, {c.b})});
    EXPECT_EQ(values_of(*out), std::vector<int64_t>{c.expected}) << c.why;
    const TensorType type = c.activation && c.bits <= 8 ? TensorType::uint8 : TensorType::int32;
    EXPECT_EQ(out->type(), type) << c.why;
  }
}

namespace {

// A Concatenate of two (1, 1, 2) inputs keeps the first one's element type: the values
// of both are clamped to its range.
struct JoinCase {
  const char* why;
  TensorType first_type;
  std::vector<int64_t> first;
  TensorType second_type;
  std::vector<int64_t> second;
  std::vector<int64_t> expected;
};

const JoinCase kJoinCases[] = {
    {"int8 and int8", TensorType::int8, {-128, 127}, TensorType::int8, {-128, 127}, {-128, 127, -128, 127}},
    {"int8 and int32 at its ends", TensorType::int8, {0, 1}, TensorType::int32, {-128, 127}, {0, 1, -128, 127}},
    {"int8 and int32 past its ends", TensorType::int8, {0, 1}, TensorType::int32, {-129, 128}, {0, 1, -128, 127}},
    {"uint8 and int32 at its ends", TensorType::uint8, {0, 255}, TensorType::int32, {0, 255}, {0, 255, 0, 255}},
    {"uint8 and int32 past its ends", TensorType::uint8, {0, 255}, TensorType::int32, {-1, 256}, {0, 255, 0, 255}},
    {"int16 and int32 at its ends", TensorType::int16, {-32768, 32767}, TensorType::int32, {-32768, 32767},
     {-32768, 32767, -32768, 32767}},
    {"int16 and int32 past its ends", TensorType::int16, {0, 1}, TensorType::int32, {-32769, 32768},
     {0, 1, -32768, 32767}},
    {"int32 and int32", TensorType::int32, {kInt32Min, kInt32Max}, TensorType::int32, {kInt32Max, kInt32Min},
     {kInt32Min, kInt32Max, kInt32Max, kInt32Min}},
};

}  // namespace

TEST(HostOutputBounds, ConcatenateStoresInItsFirstInputsTypeAndRange) {
  for (JoinCase const& c : kJoinCases) {
    ModelBuilder b;
    auto l = add_merge(b, LayerType::Concatenate, {}, 2);
    auto const out = software_layer_forward(*l, {integers(c.first_type, Shape{1, 1, 2}, c.first),
                                                 integers(c.second_type, Shape{1, 1, 2}, c.second)});
    EXPECT_EQ(out->type(), c.first_type) << c.why;
    EXPECT_EQ(values_of(*out), c.expected) << c.why;
  }
}
