// The software forward at the extremes of its inputs: every variable of every layer
// kind it computes at the least and the greatest value of its element type (and of
// int32, the widest integer type it reads), with samples at the extremes of uint8, int8
// and int32. These tests run under UBSan without recovery, so an overflowing shift, sum
// or product fails them; the values the saturation gives are worked out by hand below.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/layer_fixtures.h"

using namespace velmo;
using test::ModelBuilder;
using test::Params;

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Sets the element at storage index `i` of `t` to `v`, in its storage type (NaN and
// infinities only make sense for float32).
void set_at(Dense& t, size_t i, double v) {
  switch (t.type()) {
    case TensorType::float32: t.set_index<float>(i, float(v)); break;
    case TensorType::int32: t.set_index<int32_t>(i, int32_t(v)); break;
    case TensorType::int16: t.set_index<int16_t>(i, int16_t(v)); break;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: t.set_index<uint8_t>(i, uint8_t(v)); break;
    default: t.set_index<int8_t>(i, int8_t(v)); break;
  }
}

// Sets every element of `t` to `v`.
void fill(Dense& t, double v) {
  for (size_t i = 0; i < t.size(); ++i) set_at(t, i, v);
}

// The values at the ends of an element type's range; for float32 also the infinities,
// NaN and 0 (a step of 0 divides by nothing).
std::vector<double> extremes(TensorType type) {
  switch (type) {
    case TensorType::int32: return {double(kInt32Min), double(kInt32Max)};
    case TensorType::int16: return {-32768, 32767};
    case TensorType::int8: return {-128, 127};
    case TensorType::int4: return {-8, 7};
    case TensorType::int2: return {-2, 1};
    case TensorType::bit: return {0, 1};
    case TensorType::uint8: return {0, 255};
    case TensorType::uint4: return {0, 15};
    case TensorType::uint2: return {0, 3};
    case TensorType::float32: {
      const double inf = std::numeric_limits<double>::infinity();
      return {-inf, inf, std::nan(""), double(std::numeric_limits<float>::lowest()),
              double(std::numeric_limits<float>::max()), 0};
    }
    default: return {0};
  }
}

std::shared_ptr<Dense> filled(TensorType type, Shape const& shape, double v) {
  std::shared_ptr<Dense> t = Dense::create(type, shape);
  fill(*t, v);
  return t;
}

// A layer of one kind in a small model, with the inputs it reads.
struct LayerCase {
  const char* name;
  std::function<void(ModelBuilder&)> build;  // adds the layer "l" after an input (3, 3, 2)
  size_t inputs = 1;
};

// Adds "l", a merge of type `type` over two Conv2D layers "a" and "b" of the input,
// which give int32 outputs.
std::shared_ptr<Layer> add_merge(ModelBuilder& b, LayerType type, Params const& params) {
  b.add("a", LayerType::Conv2D, test::conv2d_params(2, {{"activation", 0}}), {"input"});
  b.add("b", LayerType::Conv2D, test::conv2d_params(2, {{"activation", 0}}), {"input"});
  return b.add("l", type, params, {"a", "b"});
}

std::vector<LayerCase> layer_cases() {
  auto single = [](LayerType type, Params params) {
    return [type, params](ModelBuilder& b) { b.add("l", type, params); };
  };
  auto merge = [](LayerType type, Params params) {
    return [type, params](ModelBuilder& b) { add_merge(b, type, params); };
  };
  return {
      {"Conv2D, ReLU", single(LayerType::Conv2D, test::conv2d_params(2))},
      {"Conv2D, no activation", single(LayerType::Conv2D, test::conv2d_params(2, {{"activation", 0}}))},
      {"Conv2D, ReLU of 32 bits", single(LayerType::Conv2D, test::conv2d_params(2, {{"output_bits", 32}}))},
      {"Conv2D, average pooling",
       single(LayerType::Conv2D, test::conv2d_params(2, {{"pool_type", 2}, {"pool_size", 2}}))},
      {"Conv2D, global average",
       single(LayerType::Conv2D, test::conv2d_params(2, {{"activation", 0}, {"pool_type", 2}, {"pool_size", -1}}))},
      {"Conv2D, max pooling",
       single(LayerType::Conv2D, test::conv2d_params(2, {{"pool_type", 1}, {"pool_size", 2}}))},
      {"InputConv2D",
       [](ModelBuilder& b) {
         b.add("l", LayerType::InputConv2D, test::input_conv2d_params(3, 3, 2, 2), {});
       }},
      {"DepthwiseConv2D", single(LayerType::DepthwiseConv2D, test::depthwise_conv2d_params())},
      {"DepthwiseConv2D, no activation",
       single(LayerType::DepthwiseConv2D, test::depthwise_conv2d_params({{"activation", 0}}))},
      {"Dense1D, ReLU", single(LayerType::Dense1D, test::dense1d_params(2))},
      {"Dense1D, no activation", single(LayerType::Dense1D, test::dense1d_params(2, {{"activation", 0}}))},
      {"Convolutional, 4-bit activation",
       single(LayerType::Convolutional, test::convolutional_params(2, {{"act_bits", 4}, {"weights_bits", 8}}))},
      {"Convolutional, no activation",
       single(LayerType::Convolutional, test::convolutional_params(2, {{"activation", 0}}))},
      {"Convolutional, average pooling",
       single(LayerType::Convolutional,
          test::convolutional_params(2, {{"pool_type", 2}, {"pooling_width", 2}, {"pooling_height", 2}}))},
      {"SeparableConvolutional",
       single(LayerType::SeparableConvolutional, test::separable_convolutional_params(2, {{"act_bits", 4}}))},
      {"SeparableConvolutional, no activation",
       single(LayerType::SeparableConvolutional, test::separable_convolutional_params(2, {{"activation", 0}}))},
      {"InputConvolutional",
       [](ModelBuilder& b) {
         b.add("l", LayerType::InputConvolutional,
               test::input_convolutional_params({{"input_width", 3}, {"input_height", 3}, {"input_channels", 2},
                                                 {"filters", 2}, {"weights_bits", 8}, {"act_bits", 4}}),
               {});
       }},
      {"FullyConnected", single(LayerType::FullyConnected, test::fully_connected_params(2, {{"act_bits", 4}}))},
      {"FullyConnected, no activation",
       single(LayerType::FullyConnected, test::fully_connected_params(2, {{"activation", 0}}))},
      {"Add", merge(LayerType::Add, {}), 2},
      {"Add, 32 signed bits", merge(LayerType::Add, {{"output_bits", 32}, {"output_signed", 1}}), 2},
      {"Concatenate", merge(LayerType::Concatenate, {}), 2},
      {"Dequantizer", single(LayerType::Dequantizer, {})},
  };
}

// One setting of the layer's variables: each at one of its extremes, in its own element
// type or widened to int32.
struct Setting {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Dense>> tensors;
};

// Every combination of the extremes of the layer's variables.
std::vector<Setting> settings(Layer const& layer, bool widened) {
  auto const vars = layer.variables();
  std::vector<std::string> names = vars->names();
  std::vector<std::vector<std::shared_ptr<Dense>>> choices;
  for (auto const& name : names) {
    auto const held = vars->get(name);
    const TensorType type = widened && held->type() != TensorType::float32 ? TensorType::int32 : held->type();
    std::vector<std::shared_ptr<Dense>> values;
    for (double v : extremes(type)) {
      std::shared_ptr<Dense> t = Dense::create(type, held->dimensions(), held->layout());
      fill(*t, v);
      values.push_back(std::move(t));
    }
    choices.push_back(std::move(values));
  }
  std::vector<Setting> all(1, Setting{names, {}});
  for (auto const& values : choices) {
    std::vector<Setting> next;
    for (Setting const& s : all) {
      for (auto const& value : values) {
        next.push_back(s);
        next.back().tensors.push_back(value);
      }
    }
    all = std::move(next);
  }
  return all;
}

}  // namespace

// Every layer kind the software forward computes, with its variables at every
// combination of their extremes and samples at the extremes of three element types:
// the run gives the layer's output shape in an integer type (float32 for the
// Dequantizer) and throws nothing.
TEST(SoftwareForwardExtremes, EveryVariableAtItsExtremesGivesADefinedOutput) {
  const std::vector<std::pair<TensorType, double>> samples = {
      {TensorType::uint8, 0},          {TensorType::uint8, 255},       {TensorType::int8, -128},
      {TensorType::int8, 127},         {TensorType::int32, kInt32Min}, {TensorType::int32, kInt32Max},
  };
  for (LayerCase const& c : layer_cases()) {
    ModelBuilder b;
    b.input(3, 3, 2);
    c.build(b);
    auto const layer = b["l"];
    for (bool widened : {false, true}) {
      for (Setting const& s : settings(*layer, widened)) {
        for (size_t i = 0; i < s.names.size(); ++i) layer->variables()->set(s.names[i], s.tensors[i]);
        for (auto const& [type, value] : samples) {
          std::vector<std::shared_ptr<const Dense>> in;
          for (size_t k = 0; k < c.inputs; ++k) in.push_back(filled(type, layer->input_dimensions().at(k), value));
          std::shared_ptr<const Dense> out;
          try {
            out = software_layer_forward(*layer, in);
          } catch (std::exception const& e) {
            ADD_FAILURE() << c.name << (widened ? " (int32)" : "") << ", sample " << tensor_type_name(type) << " "
                          << value << ": " << e.what();
            continue;
          }
          ASSERT_EQ(out->dimensions(), layer->output_dimensions()) << c.name;
          if (layer->params()->layer_type() == LayerType::Dequantizer) {
            EXPECT_EQ(out->type(), TensorType::float32);
          } else if (layer->params()->layer_type() != LayerType::Concatenate) {
            const TensorType t = out->type();
            EXPECT_TRUE(t == TensorType::uint8 || t == TensorType::int8 || t == TensorType::int32) << c.name;
          }
        }
      }
    }
  }
}

namespace {

// A Conv2D or DepthwiseConv2D of a 1x1 kernel over a (w, 1, c) input, or a Dense1D of
// one unit over a (1, 1, c) input, c the number of weights, every input value shifted
// left by `input_shift` (which saturates at 63 and beyond).
struct ShiftedConv {
  LayerType type;
  Params params;
  uint32_t w;
  std::vector<int> sample;   // row-major (x, 0, c), in `sample_type`
  std::vector<int> weights;  // per input channel (Conv2D: one filter); per channel (depthwise)
  int input_shift;
  std::vector<int64_t> expected;
  const char* why;
  TensorType sample_type = TensorType::uint8;
};

// `count` values, `value` at `index` and 0 elsewhere.
std::vector<int> one_at(size_t count, size_t index, int value) {
  std::vector<int> values(count, 0);
  values.at(index) = value;
  return values;
}

// 1, 2, ..., count.
std::vector<int> counting(size_t count) {
  std::vector<int> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = int(i + 1);
  return values;
}

}  // namespace

// M = 2^63 - 1, the greatest accumulator. A value shifted by 63 or more saturates to M;
// the products and their sum are then exact and saturated once, so the result does not
// depend on the order of the terms:
//   127 M - 126 M = M (saturating each product first would give M + INT64_MIN = -1).
TEST(SoftwareForwardExtremes, SaturatedInputsSumExactlyThenSaturateOnce) {
  const Params none = {{"kernel_size", 1}, {"activation", 0}};
  const Params relu = {{"kernel_size", 1}, {"activation", 1}};
  const ShiftedConv cases[] = {
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {127, -126}, 63, {kInt32Max},
       "127 M - 126 M = M, then int32"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {-127, 126}, 63, {kInt32Min},
       "-127 M + 126 M = -M, then int32"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {2, -2}, 255, {0}, "2 M - 2 M = 0"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 0}, {127, 127}, 62, {kInt32Max},
       "127 * 2^62 > M: saturated to M, then int32"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 0}, {1, 0}, 62, {kInt32Max},
       "2^62 fits: int32 saturates it"},
      // Sums one past the int64 range: 2^62 + 2^62 = 2^63 saturates to M (wrapping
      // would give -2^63); -2^62 - 2^62 = -2^63 is the least accumulator itself.
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {1, 1}, 62, {kInt32Max}, "2^63 > M"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {-1, -1}, 62, {kInt32Min}, "-2^63"},
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {1, 1}, {1, -1}, 62, {0}, "2^62 - 2^62"},
      // Average pooling of two accumulators of M: their exact mean is M.
      {LayerType::Conv2D, test::conv2d_params(1, test::with(none, {{"pool_type", 2}, {"pool_size", 2}})),
       2, {1, 0, 1, 0}, {1, 0}, 63, {kInt32Max}, "the mean of M and M is M"},
      // ReLU stage of M: (M * 1) >> 0 is clamped to the 8 output bits.
      {LayerType::Conv2D, test::conv2d_params(1, relu), 1, {255, 255}, {127, 127}, 63, {255}, "ReLU of M"},
      {LayerType::DepthwiseConv2D, test::depthwise_conv2d_params(none), 1, {1, 3}, {-128, 127}, 63,
       {kInt32Min, kInt32Max}, "-128 M and 127 M, per channel"},
      // The most negative input counts as much as the largest one: -1 << 62 = -2^62 (the
      // other channel 0) times -128 is 2^69, which saturates to M in 128 bits; summed in
      // int64 it would wrap (2^69 is 0 modulo 2^64).
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, {-1, 0}, {-128, -128}, 62, {kInt32Max},
       "-2^62 * -128 = 2^69 > M", TensorType::int8},
      // 64 channels, the kernel read in runs of 64 channels: the last channel of the run
      // counts. Channel c holds c + 1; only channel 63 weighs, 3: 64 * 3 = 192.
      {LayerType::Conv2D, test::conv2d_params(1, none), 1, counting(64), one_at(64, 63, 3), 0, {192},
       "channel 63 of 64"},
      // 16-bit samples are read a value at a time: 300 - 5 = 295 (byte by byte, 300 =
      // 0x012c would give its bytes 44 and 1: 45).
      {LayerType::Dense1D, test::dense1d_params(1, {{"activation", 0}}), 1, {300, -5}, {1, 1}, 0, {295},
       "16-bit inputs 300 and -5", TensorType::int16},
  };
  for (ShiftedConv const& c : cases) {
    const uint32_t channels = uint32_t(c.weights.size());
    ModelBuilder b;
    b.input(c.w, 1, channels);
    b.add("l", c.type, c.params);
    auto model = b.release();
    auto vars = model->get_layer("l")->variables();
    const bool depthwise = c.type == LayerType::DepthwiseConv2D;
    const Shape weights_shape = c.type == LayerType::Dense1D ? Shape{channels, 1}
                                : depthwise                  ? Shape{1, 1, 1, channels}
                                                             : Shape{1, 1, channels, 1};
    std::shared_ptr<Dense> w = Dense::create(TensorType::int8, weights_shape);
    for (uint32_t ch = 0; ch < channels; ++ch) w->set_index<int8_t>(ch, int8_t(c.weights[ch]));
    vars->set("weights", w);
    vars->set("input_shift", filled(TensorType::uint8, Shape{channels}, c.input_shift));
    std::shared_ptr<Dense> sample = Dense::create(c.sample_type, Shape{c.w, 1, channels});
    for (size_t i = 0; i < c.sample.size(); ++i) set_at(*sample, i, c.sample[i]);
    auto out = software_forward(model->layers(), sample);
    std::vector<int64_t> values;
    for (size_t i = 0; i < out->size(); ++i) {
      if (out->type() == TensorType::uint8) {
        values.push_back(out->at_index<uint8_t>(i));
      } else {
        values.push_back(out->at_index<int32_t>(i));
      }
    }
    EXPECT_EQ(values, c.expected) << c.why;
  }
}

// The output stage of a second-generation ReLU layer on an accumulator of M (inputs 255
// shifted by 63, weights 127), bias 127 << 255 (saturated: M + M stays M), scales 255
// (M * 255 stays M), then the output shift:
//   62: floor(M / 2^62) = 1;  63 and 127: 0;  -128: left by 128, saturated, then 255;
//   0: M clamped to 255.
TEST(SoftwareForwardExtremes, ReluStageOfTheGreatestAccumulator) {
  const std::pair<int, int64_t> cases[] = {{62, 1}, {63, 0}, {127, 0}, {-128, 255}, {0, 255}};
  for (auto const& [shift, expected] : cases) {
    ModelBuilder b;
    b.input(1, 1, 1);
    b.add("l", LayerType::Conv2D, test::conv2d_params(1, {{"kernel_size", 1}}));
    auto model = b.release();
    auto vars = model->get_layer("l")->variables();
    vars->set("weights", filled(TensorType::int8, Shape{1, 1, 1, 1}, 127));
    vars->set("input_shift", filled(TensorType::uint8, Shape{1}, 63));
    vars->set("bias", filled(TensorType::int8, Shape{1}, 127));
    vars->set("bias_shift", filled(TensorType::uint8, Shape{1}, 255));
    vars->set("output_scales", filled(TensorType::uint8, Shape{1}, 255));
    vars->set("output_shift", filled(TensorType::int8, Shape{1}, shift));
    auto out = software_forward(model->layers(), filled(TensorType::uint8, Shape{1, 1, 1}, 255));
    EXPECT_EQ(int64_t(out->at_index<uint8_t>(0)), expected) << "output_shift " << shift;
  }
}

// Dense1D flattens its inputs and shifts each by its own "input_shift": inputs (1, 1)
// shifted by 255 are both M; weights (127, -126) give 127 M - 126 M = M, int32 at the
// end, and so do the two units of weights [i, u] = [[127, -126], [-126, 127]], read
// input by input; a first-generation threshold of INT32_MIN under an accumulator near
// INT32_MAX leaves a difference beyond 32 bits, which the activation's top value takes.
TEST(SoftwareForwardExtremes, DenseLayersAtTheirExtremes) {
  for (const uint32_t units : {1u, 2u}) {
    ModelBuilder b;
    b.input(1, 1, 2);
    b.add("l", LayerType::Dense1D, test::dense1d_params(int(units), {{"activation", 0}}));
    auto model = b.release();
    auto vars = model->get_layer("l")->variables();
    std::shared_ptr<Dense> w = Dense::create(TensorType::int8, Shape{2, units});
    for (uint32_t u = 0; u < units; ++u) {
      w->set<int8_t>({0, u}, u == 0 ? 127 : -126);
      w->set<int8_t>({1, u}, u == 0 ? -126 : 127);
    }
    vars->set("weights", w);
    vars->set("input_shift", filled(TensorType::uint8, Shape{2}, 255));
    auto out = software_forward(model->layers(), filled(TensorType::uint8, Shape{1, 1, 2}, 1));
    for (uint32_t u = 0; u < units; ++u) {
      EXPECT_EQ(int64_t(out->at_index<int32_t>(u)), kInt32Max) << "unit " << u << " of " << units;
    }
  }
  {
    // acc = 2 * 127 * INT32_MAX; acc - INT32_MIN > 0, step 1: far above 2^4 - 1 = 15.
    ModelBuilder b;
    b.input(1, 1, 2);
    b.add("l", LayerType::FullyConnected, test::fully_connected_params(1, {{"act_bits", 4}, {"weights_bits", 8}}));
    auto model = b.release();
    auto vars = model->get_layer("l")->variables();
    vars->set("weights", filled(TensorType::int8, Shape{1, 2}, 127));
    vars->set("threshold", filled(TensorType::int32, Shape{1}, double(kInt32Min)));
    auto out = software_forward(model->layers(), filled(TensorType::int32, Shape{1, 1, 2}, double(kInt32Max)));
    EXPECT_EQ(int64_t(out->at_index<uint8_t>(0)), 15);
  }
  {
    // 16 (acc - threshold) on each side of the int64 range: acc = 2^29 * 2^30 = 2^59,
    // thresholds 0 and 1 leave 2^59 (16 times it is 2^63, one past the top) and
    // 2^59 - 1; step 1, both far above 2^2 - 1 = 3.
    ModelBuilder b;
    b.input(1, 1, 1);
    b.add("l", LayerType::FullyConnected, test::fully_connected_params(2, {{"act_bits", 2}, {"weights_bits", 8}}));
    auto model = b.release();
    auto vars = model->get_layer("l")->variables();
    vars->set("weights", filled(TensorType::int32, Shape{2, 1}, double(int64_t(1) << 30)));
    std::shared_ptr<Dense> threshold = Dense::create(TensorType::int32, Shape{2});
    threshold->set_index<int32_t>(1, 1);
    vars->set("threshold", threshold);
    auto out = software_forward(model->layers(), filled(TensorType::int32, Shape{1, 1, 1}, double(int64_t(1) << 29)));
    EXPECT_EQ(int64_t(out->at_index<uint8_t>(0)), 3);
    EXPECT_EQ(int64_t(out->at_index<uint8_t>(1)), 3);
  }
}

// Parameters at the ends of their range: strides, pooling windows (a stride as large as
// the window), the padding value of a first-generation input convolution and the output
// widths. Each row runs its layer with its variables and samples at their greatest
// values: the window arithmetic and the output stages stay defined and give the layer's
// output shape.
TEST(SoftwareForwardExtremes, ParametersAtTheirExtremes) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min() + 1;  // INT_MIN is the fixtures' kRemove
  struct Row {
    const char* name;
    LayerType type;
    Params params;
  };
  const Params ic = {{"input_width", 3}, {"input_height", 3}, {"input_channels", 2}};
  const Row rows[] = {
      {"kernel_stride", LayerType::Conv2D, test::conv2d_params(2, {{"kernel_stride", kMax}})},
      {"average pool_size", LayerType::Conv2D, test::conv2d_params(2, {{"pool_type", 2}, {"pool_size", kMax}})},
      {"max pool_size", LayerType::Conv2D, test::conv2d_params(2, {{"pool_type", 1}, {"pool_size", kMax}})},
      {"negative pool_size", LayerType::Conv2D, test::conv2d_params(2, {{"pool_type", 2}, {"pool_size", kMin}})},
      {"output_bits", LayerType::Conv2D, test::conv2d_params(2, {{"output_bits", kMax}})},
      {"negative output_bits", LayerType::Conv2D, test::conv2d_params(2, {{"output_bits", kMin}})},
      {"Dense1D output_bits", LayerType::Dense1D, test::dense1d_params(2, {{"output_bits", kMax}})},
      {"strides", LayerType::Convolutional, test::convolutional_params(2, {{"stride_x", kMax}, {"stride_y", kMax}})},
      {"pooling", LayerType::Convolutional,
       test::convolutional_params(2, {{"pool_type", 2}, {"pooling_width", kMax}, {"pooling_height", kMax},
                                      {"pooling_stride_x", kMax}, {"pooling_stride_y", kMax}})},
      {"act_bits", LayerType::Convolutional, test::convolutional_params(2, {{"act_bits", kMax}})},
      {"negative act_bits", LayerType::Convolutional, test::convolutional_params(2, {{"act_bits", kMin}})},
      {"padding_value", LayerType::InputConvolutional,
       test::input_convolutional_params(test::with(ic, {{"padding_value", kMax}}))},
      {"negative padding_value", LayerType::InputConvolutional,
       test::input_convolutional_params(test::with(ic, {{"padding_value", kMin}}))},
      {"Add output_bits", LayerType::Add, {{"output_bits", kMax}, {"output_signed", 1}}},
      {"negative Add output_bits", LayerType::Add, {{"output_bits", kMin}}},
  };
  for (Row const& row : rows) {
    ModelBuilder b;
    b.input(3, 3, 2);
    std::shared_ptr<Layer> layer;
    if (row.type == LayerType::Add) {
      layer = add_merge(b, row.type, row.params);
    } else {
      // An input convolution reads the sample itself.
      const bool reads_the_sample = row.type == LayerType::InputConvolutional;
      layer = b.add("l", row.type, row.params,
                    reads_the_sample ? std::vector<std::string>{} : std::vector<std::string>{"input"});
    }
    auto const vars = layer->variables();
    for (auto const& name : vars->names()) {
      auto const held = vars->get(name);
      const std::vector<double> ends = extremes(held->type());
      std::shared_ptr<Dense> t = Dense::create(held->type(), held->dimensions(), held->layout());
      fill(*t, held->type() == TensorType::float32 ? double(std::numeric_limits<float>::max()) : ends.back());
      vars->set(name, t);
    }
    std::vector<std::shared_ptr<const Dense>> in;
    for (auto const& shape : layer->input_dimensions()) in.push_back(filled(TensorType::uint8, shape, 255));
    std::shared_ptr<const Dense> out;
    EXPECT_NO_THROW(out = software_layer_forward(*layer, in)) << row.name;
    if (out) {
      EXPECT_EQ(out->dimensions(), layer->output_dimensions()) << row.name;
    }
  }
}
