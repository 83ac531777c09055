// The bounds by which the host forward chooses how to take its sums: int16 weights and
// differences from the padding multiplied into int32 sums, int64 sums, or 128 bits.
// Each case sits at a bound or one step past it, so that a bound moved by one, or a term
// left out of it, gives a value the exact sum does not. The layers run through the
// public paths (a layer of a model on a sample, its variables held in int32 as the C++
// API allows), so the cases hold whatever the kernels look like inside.
//
// Every layer here has no activation: its output is the exact sum saturated to int64,
// then to int32. Expected values are the products worked out by hand in the comments,
// or, for the groups of filters, a naive sum over every tap of every window.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
using test::ModelBuilder;
using test::set_every;
using test::Params;
using test::values_of;

namespace {

// The layer on an int32 sample of its input's shape, every value `value`.
std::vector<int64_t> run_on(Layer const& layer, int64_t value) {
  auto const sample = filled_with(TensorType::int32, layer.input_dimensions().at(0), value);
  return values_of(*software_layer_forward(layer, {sample}));
}

// A layer that sums n equal products of its input value and its weight into its one
// output: what a kind can sum (n taps), and how to build it.
struct SumKind {
  const char* name;
  bool shifts;                                           // has "input_shift", one per input channel
  std::function<bool(uint32_t n)> takes;                 // whether it can sum n products
  std::function<void(ModelBuilder&, uint32_t n)> build;  // adds "l", summing n products
  const char* weights = "weights";                       // holds the weight (the others hold 1)
};

const Params kPlain = {{"activation", 0}, {"pool_type", 0}};
const Params kPlain8 = test::with(kPlain, {{"weights_bits", 8}});

bool any(uint32_t) { return true; }
bool square(uint32_t n) { return n == 1 || n == 4 || n == 9; }
uint32_t side(uint32_t n) { return n == 1 ? 1 : n == 4 ? 2 : 3; }

// Adds the first-generation layer "l" of 1x1 kernels over (1, 1, n).
void v1_pointwise(ModelBuilder& b, LayerType type, uint32_t n) {
  b.input(1, 1, n);
  b.add("l", type,
        test::convolutional_params(1, test::with(kPlain8, {{"kernel_width", 1}, {"kernel_height", 1}})));
}

std::vector<SumKind> sum_kinds() {
  return {
      {"Conv2D 1x1 over n channels", true, any,
       [](ModelBuilder& b, uint32_t n) {
         b.input(1, 1, n);
         b.add("l", LayerType::Conv2D, test::conv2d_params(1, test::with(kPlain, {{"kernel_size", 1}})));
       }},
      {"Conv2D 3x3 Valid over n / 9 channels", true, [](uint32_t n) { return n % 9 == 0; },
       [](ModelBuilder& b, uint32_t n) {
         b.input(3, 3, n / 9);
         b.add("l", LayerType::Conv2D, test::conv2d_params(1, test::with(kPlain, {{"padding", 0}})));
       }},
      {"DepthwiseConv2D k x k Valid", true, square,
       [](ModelBuilder& b, uint32_t n) {
         b.input(side(n), side(n), 1);
         b.add("l", LayerType::DepthwiseConv2D,
               test::depthwise_conv2d_params(test::with(kPlain, {{"kernel_size", int(side(n))}, {"padding", 0}})));
       }},
      {"Dense1D", true, any,
       [](ModelBuilder& b, uint32_t n) {
         b.input(1, 1, n);
         b.add("l", LayerType::Dense1D, test::dense1d_params(1, kPlain));
       }},
      {"InputConv2D 1x1", false, any,
       [](ModelBuilder& b, uint32_t n) {
         const Params pointwise = test::with(kPlain, {{"kernel_size", 1}});
         b.add("l", LayerType::InputConv2D, test::input_conv2d_params(1, 1, n, 1, pointwise), {});
       }},
      {"Convolutional 1x1", false, any,
       [](ModelBuilder& b, uint32_t n) { v1_pointwise(b, LayerType::Convolutional, n); }},
      {"SeparableConvolutional, depthwise weights", false, any,
       [](ModelBuilder& b, uint32_t n) { v1_pointwise(b, LayerType::SeparableConvolutional, n); }},
      {"SeparableConvolutional, pointwise weights", false, any,
       [](ModelBuilder& b, uint32_t n) { v1_pointwise(b, LayerType::SeparableConvolutional, n); }, "weights_pw"},
      {"InputConvolutional 1x1", false, any,
       [](ModelBuilder& b, uint32_t n) {
         b.add("l", LayerType::InputConvolutional,
               test::input_convolutional_params(test::with(
                   kPlain8, {{"input_width", 1}, {"input_height", 1}, {"input_channels", int(n)}, {"kernel_width", 1},
                            {"kernel_height", 1}, {"stride_x", 1}, {"stride_y", 1}})),
               {});
       }},
      {"FullyConnected", false, any,
       [](ModelBuilder& b, uint32_t n) {
         b.input(1, 1, n);
         b.add("l", LayerType::FullyConnected, test::fully_connected_params(1, kPlain8));
       }},
  };
}

// n products of the input value (sample << shift) and the weight, and their sum as the
// layer gives it: saturated to int64, then to int32.
struct SumCase {
  const char* why;
  uint32_t n;
  int64_t sample;
  int shift;
  int64_t weight;
  int64_t expected;
};

const SumCase kSumCases[] = {
    // Weights are multiplied 16 x 16 bits when every one fits int16.
    {"weight 32767, the greatest int16", 1, 1, 0, 32767, 32767},
    {"weight 32768, one past it", 1, 1, 0, 32768, 32768},
    {"weight -32768, the least int16", 1, 1, 0, -32768, -32768},
    {"weight -32769, one past it", 1, 1, 0, -32769, -32769},
    {"weight 40000 times 3", 1, 3, 0, 40000, 120000},
    // Inputs (less their padding, 0 here) likewise.
    {"input 32767", 1, 32767, 0, 1, 32767},
    {"input 32768", 1, 32768, 0, 1, 32768},
    {"input -32768", 1, -32768, 0, 1, -32768},
    {"input -32769", 1, -32769, 0, 1, -32769},
    {"input 1 << 15 = 32768", 1, 1, 15, 1, 32768},
    {"input -1 << 15 = -32768, weight -1", 1, -1, 15, -1, 32768},
    // int16 terms summed in int32: 2 * 32767^2 = 2147352578 is the greatest such sum of
    // two products; 8 * 2^14 * 2^14 = 2^31 is one past the int32 range (it would wrap to
    // -2^31), -2^31 its least value, and 9 * 2^28 = 2415919104 past both ends.
    {"2 * 32767 * 32767 = 2147352578", 2, 32767, 0, 32767, 2147352578},
    {"2 * 32767 * -32767 = -2147352578", 2, 32767, 0, -32767, -2147352578},
    {"8 * 16384 * 16384 = 2^31", 8, 16384, 0, 16384, kInt32Max},
    {"8 * 16384 * -16384 = -2^31", 8, 16384, 0, -16384, kInt32Min},
    {"9 * 16384 * 16384 = 2415919104", 9, 16384, 0, 16384, kInt32Max},
    {"9 * 16384 * -16384 = -2415919104", 9, 16384, 0, -16384, kInt32Min},
    {"4 * -16384 * -32768 = 2^31", 4, -16384, 0, -32768, kInt32Max},
    // 3x3 taps over 64 channels of 255 << 7 = 32640, each difference within int16:
    // 576 * 32640 * 127 = 2387681280 (in int32: -1907286016) and
    // 576 * 32640 * -128 = -2406481920 (in int32: 1888485376).
    {"576 * (255 << 7) * 127 = 2387681280", 576, 255, 7, 127, kInt32Max},
    {"576 * (255 << 7) * -128 = -2406481920", 576, 255, 7, -128, kInt32Min},
    {"576 * 32640 * 127 = 2387681280", 576, 32640, 0, 127, kInt32Max},
    // int64 sums: (-2^31)^2 = 2^62 fits, two of them are 2^63, one past the int64 range
    // (wrapping to -2^63), -2^62 - 2^62 = -2^63 is its least value; -2^63 * -1 = 2^63.
    {"-2^31 * -2^31 = 2^62", 1, -k2To31, 0, -k2To31, kInt32Max},
    {"2 * -2^31 * -2^31 = 2^63", 2, -k2To31, 0, -k2To31, kInt32Max},
    {"4 * -2^31 * -2^31 = 2^64", 4, -k2To31, 0, -k2To31, kInt32Max},
    {"2 * -2^31 * (2^31 - 1) = -2^63 + 2^32", 2, -k2To31, 0, k2To31 - 1, kInt32Min},
    {"4 * (1 << 61) = 2^63", 4, 1, 61, 1, kInt32Max},
    {"9 * (1 << 60) = 9 * 2^60", 9, 1, 60, 1, kInt32Max},
    {"2 * (-1 << 62) = -2^63", 2, -1, 62, 1, kInt32Min},
    {"(-1 << 63 = -2^63) * -1 = 2^63", 1, -1, 63, -1, kInt32Max},
    {"(1 << 63, saturated to 2^63 - 1) * 1", 1, 1, 63, 1, kInt32Max},
};

}  // namespace

// Every kind that sums products, at every bound of the ways it may take them: the exact
// sum either way.
TEST(HostPathBounds, SumsAtTheEdgesOfInt16Int32AndInt64AreExact) {
  for (SumKind const& kind : sum_kinds()) {
    for (SumCase const& c : kSumCases) {
      if (!kind.takes(c.n) || (c.shift != 0 && !kind.shifts)) continue;
      ModelBuilder b;
      kind.build(b, c.n);
      Layer& layer = *b["l"];
      set_every(layer, "weights", 1);
      if (layer.variables()->find("weights_pw")) set_every(layer, "weights_pw", 1);
      set_every(layer, kind.weights, c.weight);
      if (kind.shifts) set_every(layer, "input_shift", c.shift);
      EXPECT_EQ(run_on(layer, c.sample), std::vector<int64_t>{c.expected}) << kind.name << ": " << c.why;
    }
  }
}

namespace {

// A 3x3 Same kernel over a (1, 1, c) input, every weight w, padded with p: each channel
// reads its input once and its padding at 8 taps, so the output is c (v w + 8 p w).
struct PaddedCase {
  const char* why;
  uint32_t channels;
  int64_t sample;
  int64_t pad;
  int64_t weight;
  int64_t expected;
};

const PaddedCase kPaddedCases[] = {
    // The differences v - p (int16 when |v| + |p| fits).
    {"0 - (-32767) = 32767: -8 * 32767", 1, 0, -32767, 1, -262136},
    {"0 - (-32768) = 32768: -8 * 32768", 1, 0, -32768, 1, -262144},
    {"255 - 32512 with |v| + |p| = 32767: 255 + 8 * 32512", 1, 255, 32512, 1, 260351},
    {"255 - (-32513) = 32768: 255 - 8 * 32513", 1, 255, -32513, 1, -259849},
    {"0 - 32769 = -32769: 8 * 32769", 1, 0, 32769, 1, 262152},
    {"0 - 40000 = -40000: 8 * 40000", 1, 0, 40000, 1, 320000},
    // The padding's terms within int64 or past it, P = 2^31 - 1:
    // 8 P P = 2^65 - 2^35 + 8 > 2^63, though one product P P is within it.
    {"8 P P", 1, 0, k2To31 - 1, k2To31 - 1, kInt32Max},
    {"8 P (-P)", 1, 0, k2To31 - 1, -(k2To31 - 1), kInt32Min},
    // Two channels of 8 P W, W = 358000000: 16 P W = 1.23e19 > 2^63, where one channel's
    // share (and its products) would stay within it.
    {"2 channels of 8 P 358000000", 2, 0, k2To31 - 1, 358000000, kInt32Max},
};

// Adds "l", a 3x3 Same convolution with padding values over (1, 1, channels).
using PaddedKind = std::function<void(ModelBuilder&, uint32_t channels, int64_t pad)>;

std::vector<std::pair<const char*, PaddedKind>> padded_kinds() {
  return {
      {"InputConv2D",
       [](ModelBuilder& b, uint32_t channels, int64_t pad) {
         auto l = b.add("l", LayerType::InputConv2D, test::input_conv2d_params(1, 1, channels, 1, kPlain), {});
         set_every(*l, "padding_value", pad);
       }},
      {"InputConvolutional",
       [](ModelBuilder& b, uint32_t channels, int64_t pad) {
         b.add("l", LayerType::InputConvolutional,
               test::input_convolutional_params(test::with(
                   kPlain8, {{"input_width", 1}, {"input_height", 1}, {"input_channels", int(channels)},
                            {"stride_x", 1}, {"stride_y", 1}, {"padding_value", int(pad)}})),
               {});
       }},
  };
}

}  // namespace

// The padding counts in the bounds: its difference from the input, and its own terms.
TEST(HostPathBounds, PaddedSumsAtTheEdgesAreExact) {
  for (auto const& [name, build] : padded_kinds()) {
    for (PaddedCase const& c : kPaddedCases) {
      ModelBuilder b;
      build(b, c.channels, c.pad);
      Layer& layer = *b["l"];
      set_every(layer, "weights", c.weight);
      EXPECT_EQ(run_on(layer, c.sample), std::vector<int64_t>{c.expected}) << name << ": " << c.why;
    }
  }
}

namespace {

// A convolution of stride 1 and kernel k, Same, over a (w, h, c) input: weights, input
// and per-channel padding made up from their coordinates, and the sums taken naively
// over every tap of every window, padding included.
struct NaiveConvolution {
  uint32_t w, h, c, k, filters;
  bool depthwise;
  std::vector<int64_t> pad;  // per channel
  int64_t scale;             // of the weights, from -9 to 9 times it

  int64_t weight(uint32_t i, uint32_t j, uint32_t ch, uint32_t f) const {
    return (int64_t((i * 7 + j * 3 + ch * 5 + f * 11 + 3) % 19) - 9) * scale;
  }
  static int64_t input(uint32_t x, uint32_t y, uint32_t ch) { return int64_t((x * 13 + y * 7 + ch * 29) % 251); }

  // Output (x, y, f), row-major.
  std::vector<int64_t> outputs() const {
    const int64_t lead = int64_t(k - 1) / 2;
    std::vector<int64_t> out;
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t f = 0; f < filters; ++f) {
          int64_t sum = 0;
          for (uint32_t i = 0; i < k; ++i)
            for (uint32_t j = 0; j < k; ++j)
              for (uint32_t ch = depthwise ? f : 0; ch < (depthwise ? f + 1 : c); ++ch) {
                const int64_t px = int64_t(x) + i - lead, py = int64_t(y) + j - lead;
                const bool inside = px >= 0 && py >= 0 && px < int64_t(w) && py < int64_t(h);
                const int64_t v = inside ? input(uint32_t(px), uint32_t(py), ch) : pad[ch];
                sum += v * weight(i, j, depthwise ? 0 : ch, depthwise ? ch : f);
              }
          out.push_back(sum);
        }
    return out;
  }

  std::shared_ptr<Dense> sample() const {
    std::vector<int64_t> values;
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t ch = 0; ch < c; ++ch) values.push_back(input(x, y, ch));
    return test::integers(TensorType::int32, Shape{w, h, c}, values);
  }

  // The weights in the layout of `type`, [x, y, c, f] for the second generation.
  std::shared_ptr<Dense> weights(LayerType type) const {
    const uint32_t kc = depthwise ? 1 : c;
    std::shared_ptr<Dense> t;
    if (type == LayerType::InputConvolutional) {
      t = Dense::create(TensorType::int32, Shape{k, k, kc, filters});  // [y, x, c, f]
    } else if (type == LayerType::Convolutional) {
      t = Dense::create(TensorType::int32, Shape{filters, kc, k, k});  // [f, c, y, x]
    } else {
      t = Dense::create(TensorType::int32, Shape{k, k, kc, filters});
    }
    for (uint32_t i = 0; i < k; ++i)
      for (uint32_t j = 0; j < k; ++j)
        for (uint32_t ch = 0; ch < kc; ++ch)
          for (uint32_t f = 0; f < filters; ++f) {
            const auto v = int32_t(weight(i, j, ch, f));
            if (type == LayerType::InputConvolutional) {
              t->set<int32_t>({j, i, ch, f}, v);
            } else if (type == LayerType::Convolutional) {
              t->set<int32_t>({f, ch, j, i}, v);
            } else {
              t->set<int32_t>({i, j, ch, f}, v);
            }
          }
    return t;
  }
};

// Adds "l", a 3x3 Same convolution of `type` over the input `n` describes (a
// first-generation input convolution pads with the one value n.pad[0]).
std::shared_ptr<Layer> add_convolution(ModelBuilder& b, LayerType type, NaiveConvolution const& n) {
  const Params same = test::with(kPlain, {{"kernel_size", 3}});
  const int filters = int(n.filters);
  switch (type) {
    case LayerType::InputConv2D: {
      auto l = b.add("l", type, test::input_conv2d_params(n.w, n.h, n.c, filters, same), {});
      l->variables()->set("padding_value", test::integers(TensorType::int32, Shape{n.c}, n.pad));
      return l;
    }
    case LayerType::InputConvolutional:
      return b.add("l", type,
                   test::input_convolutional_params(test::with(
                       kPlain8, {{"input_width", int(n.w)}, {"input_height", int(n.h)}, {"input_channels", int(n.c)},
                                {"filters", filters}, {"stride_x", 1}, {"stride_y", 1},
                                {"padding_value", int(n.pad[0])}})),
                   {});
    case LayerType::Convolutional:
      b.input(n.w, n.h, n.c);
      return b.add("l", type, test::convolutional_params(filters, kPlain8));
    case LayerType::DepthwiseConv2D:
      b.input(n.w, n.h, n.c);
      return b.add("l", type, test::depthwise_conv2d_params(same));
    default:
      b.input(n.w, n.h, n.c);
      return b.add("l", type, test::conv2d_params(filters, same));
  }
}

}  // namespace

// Filters are taken a few at a time, each with its own padding term, over few channels
// (a window's patch) or many, and filter by filter when the kernel outweighs the input:
// from 4 to 9 filters every filter's output is its own, over inputs large (12 x 12) and
// small (3 x 3), with weights within int16 and past it (up to 9 * 4000 = 36000).
TEST(HostPathBounds, EveryFilterOfAGroupHasItsOwnSumsAndPadding) {
  const std::vector<int64_t> pads = {10, 200, 77, 31, 150};
  std::vector<std::pair<LayerType, NaiveConvolution>> cases;
  for (int64_t scale : {1, 4000}) {
    for (uint32_t side : {12u, 3u}) {
      for (uint32_t filters = 4; filters <= 9; ++filters) {
        // A depthwise kernel has as many channels as filters.
        cases.push_back({LayerType::DepthwiseConv2D,
                         {side, side, filters, 3, filters, true, std::vector<int64_t>(filters, 0), scale}});
        for (uint32_t channels : {3u, 4u, 5u}) {
          const std::vector<int64_t> zeros(channels, 0);
          const std::vector<int64_t> pad(pads.begin(), pads.begin() + channels);
          const NaiveConvolution plain{side, side, channels, 3, filters, false, zeros, scale};
          cases.push_back({LayerType::Conv2D, plain});
          cases.push_back({LayerType::Convolutional, plain});
          cases.push_back({LayerType::InputConv2D, {side, side, channels, 3, filters, false, pad, scale}});
          cases.push_back({LayerType::InputConvolutional,
                           {side, side, channels, 3, filters, false, std::vector<int64_t>(channels, 90), scale}});
        }
      }
    }
  }
  for (auto const& [type, n] : cases) {
    ModelBuilder b;
    auto const l = add_convolution(b, type, n);
    l->variables()->set("weights", n.weights(type));
    EXPECT_EQ(values_of(*software_layer_forward(*l, {n.sample()})), n.outputs())
        << layer_type_name(type) << ": " << n.w << "x" << n.h << "x" << n.c << ", " << n.filters
        << " filters, weights times " << n.scale;
  }
}
