// The software forward: convolutions of both generations with their weight orientation,
// padding, pooling and output stages, dense layers with their flattening order, merges,
// and the refusals. Expected values are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/host_values.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::ModelBuilder;
using test::Params;
using test::values_of;

namespace {

// A tensor of `type` holding the values in row-major order.
std::shared_ptr<Dense> tensor(TensorType type, Shape const& shape, std::vector<int> const& values) {
  std::shared_ptr<Dense> t = Dense::create(type, shape);
  for (size_t i = 0; i < values.size(); ++i) {
    switch (type) {
      case TensorType::int32: t->set_index<int32_t>(i, values[i]); break;
      case TensorType::uint8: t->set_index<uint8_t>(i, uint8_t(values[i])); break;
      default: t->set_index<int8_t>(i, int8_t(values[i])); break;
    }
  }
  return t;
}

std::shared_ptr<Dense> floats(Shape const& shape, std::vector<float> const& values) {
  return Dense::copy(values.data(), values.size() * sizeof(float), TensorType::float32, shape);
}

void set(Model& model, const char* layer, const char* name, std::shared_ptr<Dense> value) {
  model.get_layer(layer)->variables()->set(name, std::move(value));
}

std::shared_ptr<Dense> run(Model const& model, std::shared_ptr<Dense> const& sample) {
  return software_forward(model.layers(), sample);
}

// in(x, y) = 1 + 3x + y on a 3 x 3 x 1 input, stored row-major (x, y, c).
std::shared_ptr<Dense> ramp3x3() { return tensor(TensorType::uint8, Shape{3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}); }

const Params kNoActivation = {{"activation", 0}};

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// A 3x3 kernel that reads in(x+1, y) with weight 1 and in(x, y+1) with weight 10, so
// out(x, y) = in(x+1, y) + 10 in(x, y+1), zero outside the input:
//   out(0,0) = 4 + 10*2 = 24, out(2,1) = 0 + 10*9 = 90, out(1,2) = 9 + 0 = 9, out(2,2) = 0.
// The three kernel orientations must all give that.
TEST(SoftwareForward, ConvolutionKernelsAreReadInTheirOwnOrientation) {
  {
    // Conv2D [x, y, c, f]; bias 3 << 2 = 12 is added to every output.
    ModelBuilder b;
    b.input(3, 3, 1);
    b.add("c", LayerType::Conv2D, test::conv2d_params(1, kNoActivation));
    auto model = b.release();
    auto w = tensor(TensorType::int8, Shape{3, 3, 1, 1}, std::vector<int>(9, 0));
    w->set<int8_t>({2, 1, 0, 0}, 1);
    w->set<int8_t>({1, 2, 0, 0}, 10);
    set(*model, "c", "weights", w);
    set(*model, "c", "bias", tensor(TensorType::int8, Shape{1}, {3}));
    set(*model, "c", "bias_shift", tensor(TensorType::uint8, Shape{1}, {2}));
    auto out = run(*model, ramp3x3());
    EXPECT_EQ(out->type(), TensorType::int32);
    EXPECT_EQ(out->dimensions(), (Shape{3, 3, 1}));
    EXPECT_EQ(out->at<int32_t>({0, 0, 0}), 24 + 12);
    EXPECT_EQ(out->at<int32_t>({2, 1, 0}), 90 + 12);
    EXPECT_EQ(out->at<int32_t>({1, 2, 0}), 9 + 12);
    EXPECT_EQ(out->at<int32_t>({2, 2, 0}), 0 + 12);
  }
  {
    // Convolutional [f, c, y, x] (stored column-major). Every output, row-major:
    // x=0: 4+20, 5+30, 6; x=1: 7+50, 8+60, 9; x=2: 80, 90, 0.
    ModelBuilder b;
    b.input(3, 3, 1);
    b.add("c", LayerType::Convolutional, test::convolutional_params(1, {{"activation", 0}, {"weights_bits", 8}}));
    auto model = b.release();
    auto w = Dense::create(TensorType::int8, Shape{1, 1, 3, 3}, Dense::Layout::ColMajor);
    w->set<int8_t>({0, 0, 1, 2}, 1);
    w->set<int8_t>({0, 0, 2, 1}, 10);
    set(*model, "c", "weights", std::move(w));
    EXPECT_EQ(values_of(*run(*model, ramp3x3())), (std::vector<int64_t>{24, 35, 6, 57, 68, 9, 80, 90, 0}));
  }
  {
    // InputConvolutional [y, x, c, f] with "padding_value" 1 instead of zeros:
    // out(2,1) = 1 + 10*9 = 91, out(1,2) = 9 + 10*1 = 19, out(2,2) = 1 + 10 = 11.
    Params params = test::input_convolutional_params({{"input_width", 3},
                                                      {"input_height", 3},
                                                      {"stride_x", 1},
                                                      {"stride_y", 1},
                                                      {"pool_type", 0},
                                                      {"weights_bits", 8},
                                                      {"activation", 0},
                                                      {"padding_value", 1}});
    ModelBuilder b;
    b.add("ic", LayerType::InputConvolutional, params);
    auto model = b.release();
    auto w = tensor(TensorType::int8, Shape{3, 3, 1, 1}, std::vector<int>(9, 0));
    w->set<int8_t>({1, 2, 0, 0}, 1);
    w->set<int8_t>({2, 1, 0, 0}, 10);
    set(*model, "ic", "weights", w);
    auto out = run(*model, ramp3x3());
    EXPECT_EQ(out->at<int32_t>({0, 0, 0}), 24);
    EXPECT_EQ(out->at<int32_t>({2, 1, 0}), 91);
    EXPECT_EQ(out->at<int32_t>({1, 2, 0}), 19);
    EXPECT_EQ(out->at<int32_t>({2, 2, 0}), 11);
  }
}

// A 1x1 input of 10 through two 1x1 filters of weights 3 and -2 (acc 30 and -20), ReLU:
//   filter 0: (30 * 5) >> 1 = 75, then the clip and the output bits;
//   filter 1: (-20 * 1) << 2 = -80, clamped to 0.
TEST(SoftwareForward, SecondGenerationReluStage) {
  struct Case {
    int max_value, max_value_shift, output_bits;
    int64_t filter0;
  };
  const Case cases[] = {
      {0, 0, 8, 75},   // max_value 0 leaves the range to the 8 output bits
      {4, 4, 8, 64},   // clipped at 4 << 4 = 64
      {5, 4, 8, 75},   // 80 is above 75: no clip
      {0, 0, 4, 15},   // 4 output bits: 2^4 - 1
  };
  for (Case const& c : cases) {
    ModelBuilder b;
    b.input(1, 1, 1);
    b.add("c", LayerType::Conv2D, test::conv2d_params(2, {{"kernel_size", 1}, {"output_bits", c.output_bits}}));
    auto model = b.release();
    set(*model, "c", "weights", tensor(TensorType::int8, Shape{1, 1, 1, 2}, {3, -2}));
    set(*model, "c", "output_scales", tensor(TensorType::uint8, Shape{2}, {5, 1}));
    set(*model, "c", "output_shift", tensor(TensorType::int8, Shape{2}, {1, -2}));
    set(*model, "c", "max_value", tensor(TensorType::uint8, Shape{2}, {c.max_value, 0}));
    set(*model, "c", "max_value_shift", tensor(TensorType::uint8, Shape{2}, {c.max_value_shift, 0}));
    auto out = run(*model, tensor(TensorType::uint8, Shape{1, 1, 1}, {10}));
    EXPECT_EQ(out->type(), TensorType::uint8);
    EXPECT_EQ(values_of(*out), (std::vector<int64_t>{c.filter0, 0})) << c.max_value << " " << c.output_bits;
  }
}

// Every output-stage value is the filter's own: three 1x1 filters of weights 1, 2, 3,
// each parameter different per filter, bias 1 << 0 = 1, -2 << 1 = -4, 3 << 2 = 12.
// Without activation (int32), on the inputs 10, 2^30 and -2^30 (M = INT32_MAX):
//   10: 11, 16, 42;
//   2^30: 2^30 + 1, 2^31 - 4 = M - 3 (the bias taken before the clamp), 3 * 2^30 + 12 to M;
//   -2^30: -2^30 + 1, -2^31 - 4 to -2^31, -3 * 2^30 + 12 to -2^31.
// With ReLU on the input 10: biased 11, 16, 42, scales 3, 5, 2: 33, 80, 84; shifts
// 1, -1, 2: 16, 160, 21; clipped at 0 (none), 9 << 4 = 144, 5 << 2 = 20 within 8 bits:
// 16, 144, 20; with 16 output bits (int32) and a maximum of -1 << 4 on filter 1, that
// filter is 0 (never below it).
TEST(SoftwareForward, OutputStageValuesArePerFilter) {
  struct Row {
    const char* what;
    Params params;
    std::vector<int> max_value, inputs;
    std::vector<int64_t> expected;
  };
  const Row rows[] = {
      {"no activation",
       {{"activation", 0}},
       {0, 0, 0},
       {10, 1 << 30, -(1 << 30)},
       {11, 16, 42, (1 << 30) + 1, kInt32Max - 3, kInt32Max, -(1 << 30) + 1, kInt32Min, kInt32Min}},
      {"ReLU, 8 bits", {{"output_bits", 8}}, {0, 9, 5}, {10}, {16, 144, 20}},
      {"ReLU, 16 bits, a negative maximum", {{"output_bits", 16}}, {0, -1, 5}, {10}, {16, 0, 20}},
  };
  for (Row const& row : rows) {
    Params params = row.params;
    params["kernel_size"] = 1;
    ModelBuilder b;
    const uint32_t positions = uint32_t(row.inputs.size());
    b.input(positions, 1, 1);
    b.add("c", LayerType::Conv2D, test::conv2d_params(3, params));
    auto model = b.release();
    set(*model, "c", "weights", tensor(TensorType::int8, Shape{1, 1, 1, 3}, {1, 2, 3}));
    set(*model, "c", "bias", tensor(TensorType::int8, Shape{3}, {1, -2, 3}));
    set(*model, "c", "bias_shift", tensor(TensorType::uint8, Shape{3}, {0, 1, 2}));
    set(*model, "c", "output_scales", tensor(TensorType::uint8, Shape{3}, {3, 5, 2}));
    set(*model, "c", "output_shift", tensor(TensorType::int8, Shape{3}, {1, -1, 2}));
    set(*model, "c", "max_value", tensor(TensorType::int8, Shape{3}, row.max_value));
    set(*model, "c", "max_value_shift", tensor(TensorType::uint8, Shape{3}, {0, 4, 2}));
    auto out = run(*model, tensor(TensorType::int32, Shape{positions, 1, 1}, row.inputs));
    EXPECT_EQ(values_of(*out), row.expected) << row.what;
  }
}

// Identity 1x1 convolution of in(x, y) = 4x + y over 4 x 4, then pooling of 2 with
// stride 2 (no padding needed). Window (px, py) holds base + {0, 1, 4, 5}, base =
// 8 px + 2 py: max = base + 5, floored mean = base + 2 (mean 2.5). Global average of
// 0..15 is 7.5, floored to 7.
TEST(SoftwareForward, PoolingOfTheAccumulators) {
  struct Case {
    int pool_type, pool_size;
    Shape shape;
    std::vector<int64_t> expected;  // row-major (x, y)
  };
  const Case cases[] = {
      {1, 2, Shape{2, 2, 1}, {5, 7, 13, 15}},
      {2, 2, Shape{2, 2, 1}, {2, 4, 10, 12}},
      {2, -1, Shape{1, 1, 1}, {7}},
  };
  std::vector<int> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[size_t(i)] = i;
  for (Case const& c : cases) {
    ModelBuilder b;
    b.input(4, 4, 1);
    b.add("c", LayerType::Conv2D,
          test::conv2d_params(1, {{"kernel_size", 1}, {"activation", 0}, {"pool_type", c.pool_type},
                                  {"pool_size", c.pool_size}}));
    auto model = b.release();
    set(*model, "c", "weights", tensor(TensorType::int8, Shape{1, 1, 1, 1}, {1}));
    auto out = run(*model, tensor(TensorType::uint8, Shape{4, 4, 1}, ramp));
    EXPECT_EQ(out->dimensions(), c.shape);
    EXPECT_EQ(values_of(*out), c.expected) << c.pool_type << " " << c.pool_size;
  }
}

// Depthwise: channel c uses its own kernel [0, 0, 0, c] (2 and -1) and "input_shift"
// [1, 0] doubles channel 0 first. in = (x=0: 1, 5), (x=1: 3, 7):
//   channel 0: (1 << 1) * 2 = 4, (3 << 1) * 2 = 12; channel 1: -5, -7.
TEST(SoftwareForward, DepthwiseUsesOneKernelPerChannel) {
  ModelBuilder b;
  b.input(2, 1, 2);
  b.add("dw", LayerType::DepthwiseConv2D, test::depthwise_conv2d_params({{"kernel_size", 1}, {"activation", 0}}));
  auto model = b.release();
  set(*model, "dw", "weights", tensor(TensorType::int8, Shape{1, 1, 1, 2}, {2, -1}));
  set(*model, "dw", "input_shift", tensor(TensorType::uint8, Shape{2}, {1, 0}));
  auto out = run(*model, tensor(TensorType::uint8, Shape{2, 1, 2}, {1, 5, 3, 7}));
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{4, -5, 12, -7}));
}

// InputConv2D pads with "padding_value" per channel: a 1x1 input of 5 under an all-ones
// 3x3 kernel (Same) sums the input and eight padding values of 2: 5 + 8 * 2 = 21.
TEST(SoftwareForward, InputConv2DPadsWithItsPaddingValue) {
  ModelBuilder b;
  b.add("ic", LayerType::InputConv2D, test::input_conv2d_params(1, 1, 1, 1, kNoActivation));
  auto model = b.release();
  set(*model, "ic", "weights", tensor(TensorType::int8, Shape{3, 3, 1, 1}, std::vector<int>(9, 1)));
  set(*model, "ic", "padding_value", tensor(TensorType::uint8, Shape{1}, {2}));
  EXPECT_EQ(values_of(*run(*model, tensor(TensorType::uint8, Shape{1, 1, 1}, {5}))), (std::vector<int64_t>{21}));
}

// SeparableConvolutional, 1x1: depthwise [2, 3] then pointwise f0 = [1, 1], f1 = [1, -1]
// on in = [3, 4]: f0 = 3*2 + 4*3 = 18, f1 = 6 - 12 = -6.
TEST(SoftwareForward, SeparableIsDepthwiseThenPointwise) {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("sep", LayerType::SeparableConvolutional,
        test::separable_convolutional_params(
            2, {{"kernel_width", 1}, {"kernel_height", 1}, {"activation", 0}, {"weights_bits", 8}}));
  auto model = b.release();
  auto dw = Dense::create(TensorType::int8, Shape{1, 2, 1, 1}, Dense::Layout::ColMajor);
  dw->set<int8_t>({0, 0, 0, 0}, 2);
  dw->set<int8_t>({0, 1, 0, 0}, 3);
  auto pw = Dense::create(TensorType::int8, Shape{2, 2, 1, 1}, Dense::Layout::ColMajor);
  pw->set<int8_t>({0, 0, 0, 0}, 1);
  pw->set<int8_t>({0, 1, 0, 0}, 1);
  pw->set<int8_t>({1, 0, 0, 0}, 1);
  pw->set<int8_t>({1, 1, 0, 0}, -1);
  set(*model, "sep", "weights", std::move(dw));
  set(*model, "sep", "weights_pw", std::move(pw));
  EXPECT_EQ(values_of(*run(*model, tensor(TensorType::uint8, Shape{1, 1, 2}, {3, 4}))),
            (std::vector<int64_t>{18, -6}));
}

// Dense1D flattens (x, y, c) row-major: in (2 x 1 x 2) = [1, 2, 3, 4] against the
// weights column [1, 10, 100, 1000] gives 1 + 20 + 300 + 4000 = 4321; the column
// [-1, 0, 0, 0] gives -1.
TEST(SoftwareForward, DenseFlattensRowMajor) {
  ModelBuilder b;
  b.input(2, 1, 2);
  b.add("d", LayerType::Dense1D, test::dense1d_params(2, kNoActivation));
  auto model = b.release();
  // 1000 does not fit int8: the weights are given as int32 values.
  auto w = tensor(TensorType::int32, Shape{4, 2}, {1, -1, 10, 0, 100, 0, 1000, 0});
  set(*model, "d", "weights", w);
  auto out = run(*model, tensor(TensorType::uint8, Shape{2, 1, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(out->dimensions(), (Shape{1, 1, 2}));
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{4321, -1}));
}

namespace {

// Weights w[i][u] of a dense layer of 3 inputs and 2 units, in one element type.
struct DenseWeights {
  TensorType type;
  int w[3][2];
  std::vector<int64_t> expected;  // on the inputs [1, 2, 3]
};

// A layer that sums input i times w[i][u] into unit u: a dense layer, or a 1x1
// convolution over a 1x1 input of 3 channels (the units its filters). Its weights hold
// w[i][u] at the coordinates `at(i, u)` of the shape `shape`.
struct WeighingKind {
  const char* name;
  LayerType type;
  Params params;
  Shape shape;
  std::vector<uint32_t> (*at)(uint32_t i, uint32_t u);
};

template <class T>
std::shared_ptr<Dense> weights_of(DenseWeights const& row, WeighingKind const& kind, Dense::Layout layout) {
  std::shared_ptr<Dense> t = Dense::create(row.type, kind.shape, layout);
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t u = 0; u < 2; ++u) t->set<T>(kind.at(i, u), T(row.w[i][u]));
  }
  return t;
}

std::shared_ptr<Dense> weights_of(DenseWeights const& row, WeighingKind const& kind, Dense::Layout layout) {
  switch (row.type) {
    case TensorType::int32: return weights_of<int32_t>(row, kind, layout);
    case TensorType::int16: return weights_of<int16_t>(row, kind, layout);
    case TensorType::uint8:
    case TensorType::uint4: return weights_of<uint8_t>(row, kind, layout);
    default: return weights_of<int8_t>(row, kind, layout);
  }
}

}  // namespace

// Dense layers and convolutions of both generations read their weights in every storage
// type, row- and column-major, each value as its type holds it (a uint8 200 is not -56,
// an int16 -300 not 212): unit u sums 1 w[0][u] + 2 w[1][u] + 3 w[2][u], int32 without
// activation.
TEST(SoftwareForward, WeightsOfEveryStorageTypeAndLayout) {
  const DenseWeights rows[] = {
      // -5 + 14 - 384 = -375; 127 + 0 + 3 = 130
      {TensorType::int8, {{-5, 127}, {7, 0}, {-128, 1}}, {-375, 130}},
      // -8 + 14 + 0 = 6; 0 - 2 + 3 = 1
      {TensorType::int4, {{-8, 0}, {7, -1}, {0, 1}}, {6, 1}},
      // 200 + 0 + 765 = 965; 1 + 256 + 0 = 257
      {TensorType::uint8, {{200, 1}, {0, 128}, {255, 0}}, {965, 257}},
      // 15 + 0 + 3 = 18; 8 + 18 + 0 = 26
      {TensorType::uint4, {{15, 8}, {0, 9}, {1, 0}}, {18, 26}},
      // -300 + 65534 + 0 = 65234; -32768 + 2 + 6 = -32760
      {TensorType::int16, {{-300, -32768}, {32767, 1}, {0, 2}}, {65234, -32760}},
      // 100000 - 2 + 0 = 99998; 0 + 0 - 2100000 = -2100000
      {TensorType::int32, {{100000, 0}, {-1, 0}, {0, -700000}}, {99998, -2100000}},
  };
  const WeighingKind kinds[] = {
      // [inputs, units]
      {"Dense1D", LayerType::Dense1D, test::dense1d_params(2, kNoActivation), Shape{3, 2},
       [](uint32_t i, uint32_t u) { return std::vector<uint32_t>{i, u}; }},
      // [units, inputs]
      {"FullyConnected", LayerType::FullyConnected, test::fully_connected_params(2, kNoActivation), Shape{2, 3},
       [](uint32_t i, uint32_t u) { return std::vector<uint32_t>{u, i}; }},
      // [x, y, c, f]
      {"Conv2D", LayerType::Conv2D, test::conv2d_params(2, {{"activation", 0}, {"kernel_size", 1}}), Shape{1, 1, 3, 2},
       [](uint32_t i, uint32_t u) { return std::vector<uint32_t>{0, 0, i, u}; }},
      // [f, c, y, x]
      {"Convolutional", LayerType::Convolutional,
       test::convolutional_params(2, {{"activation", 0}, {"kernel_width", 1}, {"kernel_height", 1}}), Shape{2, 3, 1, 1},
       [](uint32_t i, uint32_t u) { return std::vector<uint32_t>{u, i, 0, 0}; }},
  };
  for (DenseWeights const& row : rows) {
    for (WeighingKind const& kind : kinds) {
      for (const Dense::Layout layout : {Dense::Layout::RowMajor, Dense::Layout::ColMajor}) {
        ModelBuilder b;
        b.input(1, 1, 3);
        b.add("d", kind.type, kind.params);
        auto model = b.release();
        set(*model, "d", "weights", weights_of(row, kind, layout));
        auto out = run(*model, tensor(TensorType::uint8, Shape{1, 1, 3}, {1, 2, 3}));
        EXPECT_EQ(values_of(*out), row.expected)
            << tensor_type_name(row.type) << " " << kind.name
            << (layout == Dense::Layout::ColMajor ? " column-major" : " row-major");
      }
    }
  }
}

// FullyConnected [units, inputs], first-generation activation with 2 bits (top 3), on
// in = [3, 5]: accumulators 8, 1 and 3.
//   unit 0: threshold 0, step 1: floor(8 / 1) + 1 = 9, capped at 3;
//   unit 1: threshold 1: 1 <= 1 gives 0;
//   unit 2: threshold 1, step 1.5: floor(2 / 1.5) + 1 = 2.
TEST(SoftwareForward, FirstGenerationActivationSteps) {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("fc", LayerType::FullyConnected, test::fully_connected_params(3, {{"weights_bits", 8}, {"act_bits", 2}}));
  auto model = b.release();
  set(*model, "fc", "weights", tensor(TensorType::int8, Shape{3, 2}, {1, 1, 2, -1, 1, 0}));
  set(*model, "fc", "threshold", tensor(TensorType::int32, Shape{3}, {0, 1, 1}));
  set(*model, "fc", "act_step", floats(Shape{3}, {1.0f, 1.0f, 1.5f}));
  auto out = run(*model, tensor(TensorType::uint8, Shape{1, 1, 2}, {3, 5}));
  EXPECT_EQ(out->type(), TensorType::uint8);
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{3, 0, 2}));
}

// The chip stores each step in sixteenths, lround(16 step), and the host computes with
// that: floor(16 acc / t16) + 1 (threshold 0), capped at 15 (4 bits). One input of 1,
// so each unit's accumulator is its weight:
//   2.03: t16 lround(32.48) = 32 (2.0), acc 16: 16 * 16 / 32 = 8, output 9 (the float
//         step would give floor(7.9) + 1 = 8);
//   8.03: t16 128 (8.0), acc 64: 8, output 9 (64 / 8.03 = 7.97: 8);
//   3.03: t16 48 (3.0), acc 3: 1, output 2 (3 / 3.03 = 0.99: 1);
//   1.5: t16 24 exactly, acc 8: 128 / 24 = 5, output 6;
//   0.03: t16 lround(0.48) = 0, no quotient: 15; -1: t16 -16, 15 likewise;
//   1.0 (t16 16) at the top, acc 13 to 16: quotients 13 to 16, outputs 14, 15, then 15
//         twice (a quotient of 15 is already the top, not 15 + 1).
TEST(SoftwareForward, FirstGenerationStepsAreTakenInSixteenths) {
  ModelBuilder b;
  b.input(1, 1, 1);
  b.add("fc", LayerType::FullyConnected, test::fully_connected_params(10, {{"weights_bits", 8}, {"act_bits", 4}}));
  auto model = b.release();
  set(*model, "fc", "weights", tensor(TensorType::int8, Shape{10, 1}, {16, 64, 3, 8, 1, 1, 13, 14, 15, 16}));
  set(*model, "fc", "threshold", tensor(TensorType::int32, Shape{10}, std::vector<int>(10, 0)));
  set(*model, "fc", "act_step",
      floats(Shape{10}, {2.03f, 8.03f, 3.03f, 1.5f, 0.03f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
  auto out = run(*model, tensor(TensorType::uint8, Shape{1, 1, 1}, {1}));
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{9, 9, 2, 6, 15, 15, 14, 15, 15, 15}));
}

// Add of the input with itself, a_shift [1, 0], b_shift [0, 1], output_shift [0, -1],
// on [50, 20]: channel 0 = 100 + 50 = 150, channel 1 = (20 + 40) << 1 = 120. Eight
// signed output bits saturate 150 to 127; sixteen keep it.
TEST(SoftwareForward, AddShiftsAndSaturates) {
  for (auto [bits, first] : {std::pair<int, int64_t>{8, 127}, {16, 150}}) {
    ModelBuilder b;
    b.input(1, 1, 2);
    b.add("add", LayerType::Add, {{"output_bits", bits}}, {"input", "input"});
    auto model = b.release();
    set(*model, "add", "a_shift", tensor(TensorType::uint8, Shape{2}, {1, 0}));
    set(*model, "add", "b_shift", tensor(TensorType::uint8, Shape{2}, {0, 1}));
    set(*model, "add", "output_shift", tensor(TensorType::int8, Shape{2}, {0, -1}));
    auto out = run(*model, tensor(TensorType::uint8, Shape{1, 1, 2}, {50, 20}));
    EXPECT_EQ(values_of(*out), (std::vector<int64_t>{first, 120})) << bits;
  }
}

// An Add of a and b, per channel: ((a << a_shift) + b) >> output_shift, by default 32
// signed bits with b = 0. Each row shows one saturation or floor on channel 0 and its
// mirror on channel 1, with M = 2^63 - 1 and m = -2^63:
//   3 << 62 = 3 * 2^62 > M: M, and M >> 62 = 1 (wrapping: -2^62 >> 62 = -1);
//   -3 << 62 < m: m, and m >> 62 = -2 (wrapping: 2^62 >> 62 = 1);
//   -1 << 63 = m, m >> 62 = -2 (saturating to M: 1); 1 << 255 = M, M >> 62 = 1;
//   -5 >> 1 = floor(-2.5) = -3 (truncating: -2); 5 >> 1 = 2;
//   -1 >> 63 = -1 (0 would be truncation); 1 >> 127 = 0;
//   8 signed bits (no activation, so signed, in int32): -100 - 100 = -200 to the bottom
//   -2^7 = -128, 100 + 100 = 200 to the top 2^7 - 1 = 127;
//   4 bits with activation (unsigned, in uint8): 10 + 10 = 20 to the top 2^4 - 1 = 15
//   (not the storage's 255), -3 + 1 = -2 to 0.
TEST(SoftwareForward, AddSaturatesItsShiftsAndFloors) {
  struct Row {
    const char* what;
    std::vector<int> a, a_shift, output_shift;
    std::vector<int64_t> expected;
    std::vector<int> b = {0, 0};
    Params params = {{"output_bits", 32}, {"output_signed", 1}};
    TensorType type = TensorType::int32;
  };
  const Row rows[] = {
      {"left by 62 out of the int64 range", {3, -3}, {62, 62}, {62, 62}, {1, -2}},
      {"left by 63 or more", {-1, 1}, {63, 255}, {62, 62}, {-2, 1}},
      {"odd values right by 1", {-5, 5}, {0, 0}, {1, 1}, {-3, 2}},
      {"right by 63 or more", {-1, 1}, {0, 0}, {63, 127}, {-1, 0}},
      {"8 signed bits", {-100, 100}, {0, 0}, {0, 0}, {-128, 127}, {-100, 100}, {{"output_bits", 8}}},
      {"4 bits with activation", {10, -3}, {0, 0}, {0, 0}, {15, 0}, {10, 1}, {{"output_bits", 4}, {"activation", 1}},
       TensorType::uint8},
  };
  for (Row const& row : rows) {
    ModelBuilder b;
    b.input(1, 1, 2);
    auto const add = b.add("add", LayerType::Add, row.params, {"input", "input"});
    add->variables()->set("a_shift", tensor(TensorType::uint8, Shape{2}, row.a_shift));
    add->variables()->set("output_shift", tensor(TensorType::int8, Shape{2}, row.output_shift));
    auto const out = software_layer_forward(*add, {tensor(TensorType::int32, Shape{1, 1, 2}, row.a),
                                                   tensor(TensorType::int32, Shape{1, 1, 2}, row.b)});
    EXPECT_EQ(out->type(), row.type) << row.what;
    EXPECT_EQ(values_of(*out), row.expected) << row.what;
  }
}

// Concatenate joins the channels at every position: (x=0: 1, 2), (x=1: 3, 4) with
// itself gives (1, 2, 1, 2), (3, 4, 3, 4), in the input's type.
TEST(SoftwareForward, ConcatenateJoinsChannels) {
  ModelBuilder b;
  b.input(2, 1, 2);
  b.add("cat", LayerType::Concatenate, {}, {"input", "input"});
  auto model = b.release();
  auto out = run(*model, tensor(TensorType::uint8, Shape{2, 1, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(out->type(), TensorType::uint8);
  EXPECT_EQ(out->dimensions(), (Shape{2, 1, 4}));
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{1, 2, 1, 2, 3, 4, 3, 4}));
}

// A whole model runs every sample and stacks the results: a Dense1D with ReLU picks
// input 0 for unit 0 and input 1 for unit 1, then a Dequantizer scales by [0.5, 2].
TEST(SoftwareForward, ModelsStackTheSamples) {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("d", LayerType::Dense1D, test::dense1d_params(2));
  auto model = b.release();
  set(*model, "d", "weights", tensor(TensorType::int8, Shape{2, 2}, {1, 0, 0, 1}));
  auto batch = tensor(TensorType::uint8, Shape{2, 1, 1, 2}, {7, 9, 200, 3});
  auto out = Tensor::ensure_dense(model->forward(batch));
  EXPECT_EQ(out->type(), TensorType::uint8);
  EXPECT_EQ(out->dimensions(), (Shape{2, 1, 1, 2}));
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{7, 9, 200, 3}));

  model->add(test::make_layer(LayerType::Dequantizer, {}, "dq"));
  set(*model, "dq", "scales", floats(Shape{2}, {0.5f, 2.0f}));
  out = Tensor::ensure_dense(model->forward(batch));
  EXPECT_EQ(out->type(), TensorType::float32);
  EXPECT_EQ(out->at<float>({0, 0, 0, 0}), 3.5f);
  EXPECT_EQ(out->at<float>({1, 0, 0, 1}), 6.0f);
}

// A batch through a dense layer on the host: a weight and a bias a caller
// changes in place in the tensors the layer hands out count in the next call.
TEST(SoftwareForward, ABatchFollowsVariablesChangedInPlace) {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("d", LayerType::Dense1D, test::dense1d_params(2, {{"activation", 0}}));
  auto model = b.release();
  set(*model, "d", "weights", tensor(TensorType::int8, Shape{2, 2}, {1, 0, 0, 1}));
  auto batch = tensor(TensorType::uint8, Shape{3, 1, 1, 2}, {7, 9, 200, 3, 0, 255});
  EXPECT_EQ(values_of(*Tensor::ensure_dense(model->forward(batch))), (std::vector<int64_t>{7, 9, 200, 3, 0, 255}));

  auto const variables = model->get_layer("d")->variables();
  // Weight [0, 1] becomes 5: unit 1 is 5 x0 + x1; unit 0's bias becomes -4.
  variables->get("weights")->set_index<int8_t>(1, 5);
  variables->get("bias")->set_index<int8_t>(0, -4);
  EXPECT_EQ(values_of(*Tensor::ensure_dense(model->forward(batch))),
            (std::vector<int64_t>{3, 44, 196, 1003, -4, 255}));
}

TEST(SoftwareForward, Refusals) {
  {
    // A lookup-table activation has no software forward.
    ModelBuilder b;
    b.input(2, 2, 1);
    b.add("c", LayerType::Conv2D, test::conv2d_params(1, {{"activation", 2}}));
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { run(*model, tensor(TensorType::uint8, Shape{2, 2, 1}, {0, 0, 0, 0})); }),
              "software forward: layer 'c' of type Conv2D has a lookup-table activation, which the runtime "
              "stand-in does not implement");
  }
  {
    ModelBuilder b;
    b.input(2, 2, 1);
    b.add("t", LayerType::DepthwiseConv2DTranspose, test::depthwise_conv2d_transpose_params());
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { run(*model, tensor(TensorType::uint8, Shape{2, 2, 1}, {0, 0, 0, 0})); }),
              "software forward: layer 't' of type DepthwiseConv2DTranspose is not implemented by the runtime "
              "stand-in");
  }
  {
    // 256 x 256 positions of 65,536 filters before the global average: 2^32 sums, one
    // more than a tensor holds, though the output (1, 1, 65536) fits.
    ModelBuilder b;
    b.input(256, 256, 1);
    b.add("p", LayerType::Conv2D,
          test::conv2d_params(65536, {{"kernel_size", 1}, {"pool_type", 2}, {"pool_size", -1}}));
    auto model = b.release();
    EXPECT_EQ(model->get_layer("p")->output_dimensions(), (Shape{1, 1, 65536}));
    const std::string refusal =
        "software forward: layer 'p': its sums before pooling, (256, 256, 65536): Tensor shape size 4294967296 "
        "exceeds maximum shape size (4294967295)";
    // The check first: past a broken one the run would ask for 32 GiB of sums.
    ASSERT_EQ(host_refusal(*model->get_layer("p")).message, refusal);
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { run(*model, Dense::create(TensorType::uint8, Shape{256, 256, 1})); }),
              refusal);
    // A layer whose output itself no tensor holds is refused by its own text, before
    // the sample's shape is looked at.
    ModelBuilder wide;
    wide.input(65536, 1, 1);
    wide.add("big", LayerType::Conv2D, test::conv2d_params(65536, {{"kernel_size", 1}}));
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { software_layer_forward(*wide["big"], {Dense::create(TensorType::uint8, Shape{1})}); }),
              "Layer 'big': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)");
  }
  {
    // Without an input layer the first computing layer checks the sample's shape.
    ModelBuilder b;
    b.input(2, 2, 1);
    b.add("c", LayerType::Conv2D, test::conv2d_params(1));
    auto model = b.release();
    const std::vector<std::shared_ptr<Layer>> conv_only{model->get_layer("c")};
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                software_forward(conv_only, tensor(TensorType::uint8, Shape{2, 1, 1}, {0, 0}));
              }),
              "Input shape (2, 1, 1) does not match the shape (2, 2, 1) of layer 'c'");
    // Weights of another shape than the layer's are refused, not read out of range.
    set(*model, "c", "weights", tensor(TensorType::int8, Shape{1, 1, 1, 1}, {1}));
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { run(*model, tensor(TensorType::uint8, Shape{2, 2, 1}, {0, 0, 0, 0})); }),
              "software forward: variable 'weights' of layer 'c' has the shape (1, 1, 1, 1), expected (3, 3, 1, 1)");
  }
}
