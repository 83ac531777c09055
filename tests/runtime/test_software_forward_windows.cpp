// The software forward's kernels and pooling windows: seeded random layers of every
// convolution type against a straightforward reference written here, windows and
// kernels far larger than their input against the smallest ones that cover it, and the
// refusal of a layer without output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::Params;

namespace {

constexpr int kHuge = 2147483647;

// One convolution layer of any of the six types, with no activation (int32 outputs: the
// accumulators after pooling).
struct ConvCase {
  LayerType type;
  uint32_t w, h, c;  // input
  uint32_t kx, ky;   // kernel (second generation: kx)
  uint32_t sx, sy;   // strides (second generation: sx)
  bool same;
  uint32_t filters;         // ignored by DepthwiseConv2D
  int pool_type;            // 0 none, 1 max, 2 average
  int pool_x, pool_y;       // windows (second generation: pool_x; -1 global average)
  int pool_sx, pool_sy;     // first generation and InputConv2D; -1: the window
  int pad;                  // padding value of the input convolutions

  bool v2() const {
    return type == LayerType::Conv2D || type == LayerType::InputConv2D || type == LayerType::DepthwiseConv2D;
  }
  bool input_layer() const { return type == LayerType::InputConv2D || type == LayerType::InputConvolutional; }
  bool per_channel() const { return type == LayerType::DepthwiseConv2D || type == LayerType::SeparableConvolutional; }
  uint32_t outputs() const { return type == LayerType::DepthwiseConv2D ? c : filters; }
};

Params params_of(ConvCase const& k) {
  Params p = {{"padding", k.same ? 1 : 0}, {"weights_bits", 8}, {"activation", 0}, {"pool_type", k.pool_type}};
  if (k.type != LayerType::DepthwiseConv2D) p["filters"] = int(k.filters);
  if (k.input_layer()) {
    p["input_width"] = int(k.w);
    p["input_height"] = int(k.h);
    p["input_channels"] = int(k.c);
  }
  if (k.v2()) {
    p["kernel_size"] = int(k.kx);
    p["kernel_stride"] = int(k.sx);
    if (k.pool_type != 0) p["pool_size"] = k.pool_x;
    if (k.pool_type != 0 && k.type == LayerType::InputConv2D && k.pool_sx > 0) p["pool_stride"] = k.pool_sx;
  } else {
    p["kernel_width"] = int(k.kx);
    p["kernel_height"] = int(k.ky);
    p["stride_x"] = int(k.sx);
    p["stride_y"] = int(k.sy);
    if (k.pool_type != 0) {
      p["pooling_width"] = k.pool_x;
      p["pooling_height"] = k.pool_y;
      if (k.pool_sx > 0) p["pooling_stride_x"] = k.pool_sx;
      if (k.pool_sy > 0) p["pooling_stride_y"] = k.pool_sy;
    }
    if (k.type == LayerType::InputConvolutional) p["padding_value"] = k.pad;
  }
  return p;
}

// Kernel values by (filter, channel, y, x); a per-channel kernel (depthwise, and the
// depthwise part of a separable one) has the channel as its filter and channel 0, and
// a separable layer mixes with pointwise[f * c + channel].
struct Kernel {
  ConvCase shape;
  std::vector<int> taps;
  std::vector<int> pointwise;

  uint32_t kernel_filters() const { return shape.per_channel() ? shape.c : shape.filters; }
  uint32_t kernel_channels() const { return shape.per_channel() ? 1 : shape.c; }
  int& at(uint32_t f, uint32_t c, uint32_t j, uint32_t i) {
    return taps[((size_t(f) * kernel_channels() + c) * shape.ky + j) * shape.kx + i];
  }
  int at(uint32_t f, uint32_t c, uint32_t j, uint32_t i) const {
    return taps[((size_t(f) * kernel_channels() + c) * shape.ky + j) * shape.kx + i];
  }
};

// Kernel values given by `value(f, c, y, x)`.
Kernel make_kernel(ConvCase const& k, std::function<int(uint32_t, uint32_t, uint32_t, uint32_t)> const& value,
                   std::function<int(uint32_t, uint32_t)> const& pointwise = {}) {
  Kernel kernel{k, {}, {}};
  kernel.taps.resize(size_t(kernel.kernel_filters()) * kernel.kernel_channels() * k.ky * k.kx);
  for (uint32_t f = 0; f < kernel.kernel_filters(); ++f)
    for (uint32_t c = 0; c < kernel.kernel_channels(); ++c)
      for (uint32_t j = 0; j < k.ky; ++j)
        for (uint32_t i = 0; i < k.kx; ++i) kernel.at(f, c, j, i) = value(f, c, j, i);
  if (k.type == LayerType::SeparableConvolutional) {
    for (uint32_t f = 0; f < k.filters; ++f)
      for (uint32_t c = 0; c < k.c; ++c) kernel.pointwise.push_back(pointwise ? pointwise(f, c) : 1);
  }
  return kernel;
}

// A tensor like the layer's variable `name`, filled by `value(coordinates)`.
void set_weights(Layer& layer, const char* name, std::function<int(std::vector<uint32_t> const&)> const& value) {
  auto const old = layer.variables()->get(name);
  std::shared_ptr<Dense> w = Dense::create(old->type(), old->dimensions(), old->layout());
  const Shape s = w->dimensions();
  std::vector<uint32_t> at(4, 0);
  for (at[0] = 0; at[0] < s[0]; ++at[0])
    for (at[1] = 0; at[1] < s[1]; ++at[1])
      for (at[2] = 0; at[2] < s[2]; ++at[2])
        for (at[3] = 0; at[3] < s[3]; ++at[3]) {
          const int v = value(at);
          if (v != 0) w->set<int8_t>(at, int8_t(v));
        }
  layer.variables()->set(name, std::move(w));
}

// The layer "c" after the input, its weights stored in its type's own orientation.
std::unique_ptr<Model> build(Kernel const& kernel) {
  ConvCase const& k = kernel.shape;
  test::ModelBuilder b;
  if (!k.input_layer()) b.input(k.w, k.h, k.c);
  auto layer = b.add("c", k.type, params_of(k));
  if (k.type == LayerType::InputConv2D) {
    std::shared_ptr<Dense> pad = Dense::create(TensorType::uint8, Shape{k.c});
    for (uint32_t c = 0; c < k.c; ++c) pad->set_index<uint8_t>(c, uint8_t(k.pad + 37 * c));
    layer->variables()->set("padding_value", std::move(pad));
  }
  switch (k.type) {
    case LayerType::Conv2D:
    case LayerType::InputConv2D:  // [x, y, c, f]
      set_weights(*layer, "weights", [&](auto const& a) { return kernel.at(a[3], a[2], a[1], a[0]); });
      break;
    case LayerType::DepthwiseConv2D:  // [x, y, 0, c]
      set_weights(*layer, "weights", [&](auto const& a) { return kernel.at(a[3], 0, a[1], a[0]); });
      break;
    case LayerType::Convolutional:  // [f, c, y, x]
      set_weights(*layer, "weights", [&](auto const& a) { return kernel.at(a[0], a[1], a[2], a[3]); });
      break;
    case LayerType::InputConvolutional:  // [y, x, c, f]
      set_weights(*layer, "weights", [&](auto const& a) { return kernel.at(a[3], a[2], a[0], a[1]); });
      break;
    default:  // SeparableConvolutional: [0, c, y, x], then [f, c, 0, 0]
      set_weights(*layer, "weights", [&](auto const& a) { return kernel.at(a[1], 0, a[2], a[3]); });
      set_weights(*layer, "weights_pw", [&](auto const& a) { return kernel.pointwise[a[0] * k.c + a[1]]; });
      break;
  }
  return b.release();
}

std::vector<int> random_values(std::mt19937& rng, size_t count, int lo, int hi) {
  std::uniform_int_distribution<int> pick(lo, hi);
  std::vector<int> values(count);
  for (int& v : values) v = pick(rng);
  return values;
}

std::shared_ptr<Dense> sample_of(ConvCase const& k, std::vector<int> const& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::uint8, Shape{k.w, k.h, k.c});
  for (size_t i = 0; i < values.size(); ++i) t->set_index<uint8_t>(i, uint8_t(values[i]));
  return t;
}

std::vector<int64_t> run(Model const& model, std::shared_ptr<Dense> const& sample) {
  auto out = software_forward(model.layers(), sample);
  std::vector<int64_t> values;
  for (size_t i = 0; i < out->size(); ++i) values.push_back(out->at_index<int32_t>(i));
  return values;
}

// --- the reference: every tap of every window, as the arithmetic is defined -----------

struct Axis {
  int64_t out, lead;
};

Axis conv_axis(int64_t in, int64_t kernel, int64_t stride, bool same) {
  if (!same) return {in >= kernel ? (in - kernel) / stride + 1 : 0, 0};
  const int64_t out = (in + stride - 1) / stride;
  return {out, std::max<int64_t>((out - 1) * stride + kernel - in, 0) / 2};
}

// Accumulators [x][y][f] of the convolution, then of the pooling.
std::vector<int64_t> reference(Kernel const& kernel, std::vector<int> const& input, uint32_t* out_w,
                               uint32_t* out_h) {
  ConvCase const& k = kernel.shape;
  const Axis ax = conv_axis(k.w, k.kx, k.sx, k.same);
  const Axis ay = conv_axis(k.h, k.ky, k.sy, k.same);
  const uint32_t n = k.outputs();
  std::vector<int64_t> pad(k.c, 0);
  for (uint32_t c = 0; c < k.c; ++c) {
    if (k.type == LayerType::InputConv2D) pad[c] = uint8_t(k.pad + 37 * c);
    if (k.type == LayerType::InputConvolutional) pad[c] = k.pad;
  }
  std::vector<int64_t> conv(size_t(ax.out * ay.out) * n, 0);
  for (int64_t ox = 0; ox < ax.out; ++ox)
    for (int64_t oy = 0; oy < ay.out; ++oy)
      for (uint32_t f = 0; f < n; ++f) {
        int64_t sum = 0;
        for (uint32_t c = 0; c < k.c; ++c) {
          if (k.type == LayerType::DepthwiseConv2D && c != f) continue;
          for (uint32_t j = 0; j < k.ky; ++j)
            for (uint32_t i = 0; i < k.kx; ++i) {
              const int64_t x = ox * k.sx + i - ax.lead, y = oy * k.sy + j - ay.lead;
              const bool inside = x >= 0 && y >= 0 && x < k.w && y < k.h;
              const int64_t v = inside ? input[size_t((x * k.h + y) * k.c + c)] : pad[c];
              int64_t w = 0;
              if (k.type == LayerType::DepthwiseConv2D) w = kernel.at(f, 0, j, i);
              else if (k.type == LayerType::SeparableConvolutional)
                w = int64_t(kernel.at(c, 0, j, i)) * kernel.pointwise[f * k.c + c];
              else w = kernel.at(f, c, j, i);
              sum += v * w;
            }
        }
        conv[size_t(ox * ay.out + oy) * n + f] = sum;
      }
  auto floored_mean = [](int64_t sum, int64_t count) { return sum / count - ((sum % count) < 0 ? 1 : 0); };
  // A global average of no position is no value: the output is empty.
  if (k.v2() && k.pool_type == 2 && k.pool_x == -1) {
    const bool any = ax.out > 0 && ay.out > 0;
    *out_w = *out_h = any ? 1 : 0;
    if (!any) return {};
    std::vector<int64_t> global(n, 0);
    for (uint32_t f = 0; f < n; ++f) {
      int64_t sum = 0;
      for (int64_t p = 0; p < ax.out * ay.out; ++p) sum += conv[size_t(p) * n + f];
      global[f] = floored_mean(sum, ax.out * ay.out);
    }
    return global;
  }
  if (k.pool_type == 0) {
    *out_w = uint32_t(ax.out);
    *out_h = uint32_t(ay.out);
    return conv;
  }
  const int wx = k.pool_x, wy = k.v2() ? k.pool_x : k.pool_y;
  const int sx = k.pool_sx > 0 && (k.type == LayerType::InputConv2D || !k.v2()) ? k.pool_sx : std::max(wx, 1);
  const int sy = k.v2() ? sx : (k.pool_sy > 0 ? k.pool_sy : std::max(wy, 1));
  const Axis px = conv_axis(ax.out, std::max(wx, 0), sx, true);
  const Axis py = conv_axis(ay.out, std::max(wy, 0), sy, true);
  std::vector<int64_t> pooled(size_t(px.out * py.out) * n, 0);
  for (int64_t ox = 0; ox < px.out; ++ox)
    for (int64_t oy = 0; oy < py.out; ++oy)
      for (uint32_t f = 0; f < n; ++f) {
        int64_t best = INT64_MIN, sum = 0, count = 0;
        for (int j = 0; j < wy; ++j)
          for (int i = 0; i < wx; ++i) {
            const int64_t x = ox * sx + i - px.lead, y = oy * sy + j - py.lead;
            if (x < 0 || y < 0 || x >= ax.out || y >= ay.out) continue;
            const int64_t v = conv[size_t(x * ay.out + y) * n + f];
            best = std::max(best, v);
            sum += v;
            ++count;
          }
        pooled[size_t(ox * py.out + oy) * n + f] = count == 0 ? 0 : k.pool_type == 1 ? best : floored_mean(sum, count);
      }
  *out_w = uint32_t(px.out);
  *out_h = uint32_t(py.out);
  return pooled;
}

const LayerType kTypes[] = {LayerType::Conv2D,        LayerType::InputConv2D,        LayerType::DepthwiseConv2D,
                            LayerType::Convolutional, LayerType::InputConvolutional, LayerType::SeparableConvolutional};

const char* name_of(LayerType type) {
  switch (type) {
    case LayerType::Conv2D: return "Conv2D";
    case LayerType::InputConv2D: return "InputConv2D";
    case LayerType::DepthwiseConv2D: return "DepthwiseConv2D";
    case LayerType::Convolutional: return "Convolutional";
    case LayerType::InputConvolutional: return "InputConvolutional";
    default: return "SeparableConvolutional";
  }
}

}  // namespace

// Seeded random small layers of every type: kernels, strides, Same and Valid padding,
// padding values, pooling windows (some larger than their input) and strides. A layer
// whose Valid kernel does not fit its input has an empty output (a global average
// too) and is refused when it is added.
TEST(SoftwareForwardWindows, RandomLayersMatchTheReference) {
  std::mt19937 rng(20251);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int checked = 0, refused = 0;
  for (int n = 0; n < 240; ++n) {
    ConvCase k{};
    k.type = kTypes[n % 6];
    k.w = uint32_t(pick(1, 7));
    k.h = uint32_t(pick(1, 7));
    k.c = uint32_t(pick(1, 3));
    k.kx = uint32_t(pick(0, 4) == 0 ? pick(6, 14) : pick(1, 5));
    k.ky = k.v2() ? k.kx : uint32_t(pick(0, 4) == 0 ? pick(6, 14) : pick(1, 5));
    k.sx = uint32_t(pick(1, 3));
    k.sy = k.v2() ? k.sx : uint32_t(pick(1, 3));
    k.same = pick(0, 2) != 0;
    k.filters = uint32_t(pick(1, 3));
    k.pool_type = pick(0, 2);
    k.pool_x = pick(0, 4) == 0 ? pick(5, 12) : pick(1, 4);
    k.pool_y = pick(0, 4) == 0 ? pick(5, 12) : pick(1, 4);
    if (k.v2() && k.pool_type == 2 && pick(0, 5) == 0) k.pool_x = -1;
    k.pool_sx = pick(0, 1) ? pick(1, 3) : -1;
    k.pool_sy = pick(0, 1) ? pick(1, 3) : -1;
    k.pad = pick(0, 255);
    const Kernel kernel =
        make_kernel(k, [&](auto...) { return pick(-128, 127); }, [&](auto...) { return pick(-128, 127); });
    const std::vector<int> input = random_values(rng, size_t(k.w) * k.h * k.c, 0, 255);
    const std::string what = std::string(name_of(k.type)) + " case " + std::to_string(n);
    uint32_t out_w = 0, out_h = 0;
    const std::vector<int64_t> expected = reference(kernel, input, &out_w, &out_h);
    if (out_w == 0 || out_h == 0) {
      EXPECT_EQ(message_of<std::invalid_argument>([&] { build(kernel); }),
                "Layer 'c': its output shape (" + std::to_string(out_w) + ", " + std::to_string(out_h) + ", " +
                    std::to_string(k.outputs()) + ") is empty (input shape (" + std::to_string(k.w) + ", " +
                    std::to_string(k.h) + ", " + std::to_string(k.c) + "))")
          << what;
      ++refused;
      continue;
    }
    auto const model = build(kernel);
    EXPECT_EQ(model->get_layer("c")->output_dimensions(), (Shape{out_w, out_h, k.outputs()})) << what;
    EXPECT_EQ(run(*model, sample_of(k, input)), expected) << what;
    ++checked;
  }
  // The draw covers both outcomes.
  EXPECT_GT(checked, 150);
  EXPECT_GT(refused, 10);
}

// Layers over more channels than one run of the kernel copy (64; 130 is two runs and a
// part) against the reference, every type: with 8-bit samples and weights, and with
// samples beyond 16 bits (int32, within +-40000) under weights of -3 .. 3, whose sums
// the host takes in wider integers.
TEST(SoftwareForwardWindows, ManyChannelsMatchTheReference) {
  struct Row {
    LayerType type;
    int sample_low, sample_high, weight_low, weight_high;
  };
  const Row rows[] = {
      {LayerType::Conv2D, 0, 255, -128, 127},
      {LayerType::InputConv2D, 0, 255, -128, 127},
      {LayerType::DepthwiseConv2D, 0, 255, -128, 127},
      {LayerType::Convolutional, 0, 255, -128, 127},
      {LayerType::InputConvolutional, 0, 255, -128, 127},
      {LayerType::SeparableConvolutional, 0, 255, -128, 127},
      {LayerType::Conv2D, -40000, 40000, -3, 3},
      {LayerType::DepthwiseConv2D, -40000, 40000, -3, 3},
      {LayerType::SeparableConvolutional, -40000, 40000, -3, 3},
  };
  std::mt19937 rng(64);
  for (Row const& row : rows) {
    ConvCase k{row.type, 3, 2, 130, 3, 3, 1, 1, true, 3, 0, 0, 0, -1, -1, 5};
    auto weight = [&](auto...) { return std::uniform_int_distribution<int>(row.weight_low, row.weight_high)(rng); };
    const Kernel kernel = make_kernel(k, weight, weight);
    const std::vector<int> input = random_values(rng, size_t(k.w) * k.h * k.c, row.sample_low, row.sample_high);
    std::shared_ptr<Dense> sample = sample_of(k, input);
    if (row.sample_high > 255) {
      sample = Dense::create(TensorType::int32, Shape{k.w, k.h, k.c});
      for (size_t i = 0; i < input.size(); ++i) sample->set_index<int32_t>(i, input[i]);
    }
    uint32_t out_w = 0, out_h = 0;
    const std::vector<int64_t> expected = reference(kernel, input, &out_w, &out_h);
    EXPECT_EQ(run(*build(kernel), sample), expected) << name_of(row.type) << " samples up to " << row.sample_high;
  }
}

// Layers whose output columns are taken in several bands (the last one shorter), and
// depthwise sums over runs of output rows, against the reference. Each bound that picks
// a path has a row at it and one past it: a band as wide as keeps its input columns
// within 65536 values (exactly 65536 for 4 columns of 128 x 64 under a 5 x 5 kernel),
// a kernel block of 65536 values read at every position and one of 65552 read four
// filters at a time, runs of 512 / channels rows (512 for one channel, 2 for 256, 1 for
// 257), and depthwise weights repeated over a run while taps x rows x channels stays
// within 2^18 (512 taps x 32 rows x 16 channels; 513 taps are not); and a separable
// layer's mix over tiles of 65536 / channels positions (256 of 256 channels, then 257).
TEST(SoftwareForwardWindows, BandsAndRowRunsMatchTheReference) {
  const LayerType depthwise = LayerType::DepthwiseConv2D, conv = LayerType::Conv2D;
  const LayerType separable = LayerType::SeparableConvolutional;
  struct Row {
    const char* what;
    ConvCase k;
    int high = 127;  // samples 0 .. 2 high + 1, weights -high .. high
  };
  const Row rows[] = {
      {"bands of 4 columns, at the bound", {depthwise, 10, 128, 64, 5, 5, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"bands of 2 columns, one row past it", {depthwise, 10, 129, 64, 5, 5, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"depthwise stride 2, bands of 4, 4 and 3", {depthwise, 21, 64, 64, 3, 3, 2, 2, true, 0, 0, 0, 0, -1, -1, 0}},
      {"depthwise stride 3 Valid", {depthwise, 30, 64, 64, 4, 4, 3, 3, false, 0, 0, 0, 0, -1, -1, 0}},
      {"one channel, one run of 512 rows", {depthwise, 5, 512, 1, 3, 3, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"one channel, runs of 512 and 1 rows", {depthwise, 5, 513, 1, 3, 3, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"one channel, stride 2", {depthwise, 7, 40, 1, 5, 5, 2, 2, true, 0, 0, 0, 0, -1, -1, 0}},
      {"two channels, runs of 256 and 44 rows", {depthwise, 4, 300, 2, 3, 3, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"256 channels, runs of 2 rows", {depthwise, 3, 5, 256, 3, 3, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"257 channels, a row at a time", {depthwise, 3, 5, 257, 3, 3, 1, 1, true, 0, 0, 0, 0, -1, -1, 0}},
      {"512 taps, weights repeated", {separable, 32, 32, 16, 32, 16, 1, 1, true, 1, 0, 0, 0, -1, -1, 0}},
      {"513 taps, weights not repeated", {separable, 27, 32, 16, 27, 19, 1, 1, true, 1, 0, 0, 0, -1, -1, 0}},
      // Depthwise sums within 16 bits: the mix takes them 16 x 16 bits at a time.
      {"a mix of one tile of 256 positions", {separable, 16, 16, 256, 3, 3, 1, 1, true, 2, 0, 0, 0, -1, -1, 0}, 3},
      {"a mix of tiles of 256 and 16 positions", {separable, 17, 16, 256, 3, 3, 1, 1, true, 2, 0, 0, 0, -1, -1, 0}, 3},
      {"a block of 65536 values", {conv, 2, 2, 4096, 1, 1, 1, 1, true, 16, 0, 0, 0, -1, -1, 0}},
      {"a block of 65552 values", {conv, 2, 2, 4097, 1, 1, 1, 1, true, 16, 0, 0, 0, -1, -1, 0}},
      {"17 filters past the bound", {conv, 2, 2, 4096, 1, 1, 1, 1, true, 17, 0, 0, 0, -1, -1, 0}},
      {"Conv2D, bands of 16, 16 and 8", {conv, 40, 64, 32, 3, 3, 1, 1, true, 5, 0, 0, 0, -1, -1, 0}},
      {"Conv2D stride 2 Valid, several bands", {conv, 41, 64, 32, 3, 3, 2, 2, false, 5, 0, 0, 0, -1, -1, 0}},
      {"Convolutional 5 x 3, strides 2 and 1",
       {LayerType::Convolutional, 37, 50, 40, 5, 3, 2, 1, true, 6, 0, 0, 0, -1, -1, 0}},
      {"InputConvolutional, padded, several bands",
       {LayerType::InputConvolutional, 70, 300, 3, 3, 3, 1, 1, true, 4, 0, 0, 0, -1, -1, 200}},
  };
  std::mt19937 rng(66);
  for (Row const& row : rows) {
    ConvCase const& k = row.k;
    auto weight = [&](auto...) { return std::uniform_int_distribution<int>(-row.high, row.high)(rng); };
    const Kernel kernel = make_kernel(k, weight, weight);
    const std::vector<int> input = random_values(rng, size_t(k.w) * k.h * k.c, 0, 2 * row.high + 1);
    uint32_t out_w = 0, out_h = 0;
    const std::vector<int64_t> expected = reference(kernel, input, &out_w, &out_h);
    EXPECT_EQ(run(*build(kernel), sample_of(k, input)), expected) << row.what;
  }
}

// Pooling windows of 2^31 - 1 on every pooling layer type pool like the smallest
// window that covers the whole 8 x 8 convolution output: a single position holding the
// maximum, or the floored mean, of all 64.
TEST(SoftwareForwardWindows, HugePoolingWindowsPoolLikeTheCoveringWindow) {
  std::mt19937 rng(7);
  for (LayerType type : kTypes) {
    for (int pool_type : {1, 2}) {
      ConvCase k{type, 8, 8, 3, 3, 3, 1, 1, true, 8, pool_type, kHuge, kHuge, -1, -1, 5};
      const Kernel kernel = make_kernel(k, [&](auto...) { return int(rng() % 21) - 10; });
      const auto sample = sample_of(k, random_values(rng, 8 * 8 * 3, 0, 255));
      ConvCase covering = k;
      covering.pool_x = covering.pool_y = 8;
      const std::string what = std::string(name_of(type)) + " pool " + std::to_string(pool_type);
      auto const huge = build(kernel);
      EXPECT_EQ(huge->get_layer("c")->output_dimensions(), (Shape{1, 1, k.outputs()})) << what;
      EXPECT_EQ(run(*huge, sample), run(*build(Kernel{covering, kernel.taps, kernel.pointwise}), sample)) << what;
    }
  }
}

// Kernels far larger than their 5 x 4 input (Same, stride 1) compute what the smallest
// kernel reading every input position from every output does (9 x 7 here), when both
// hold the same weights at the same offsets from the output position and the larger one
// holds zeros elsewhere, padding values included. Among them the SeparableConvolutional
// of kernel height 1024.
TEST(SoftwareForwardWindows, HugeKernelsComputeLikeTheCoveringKernel) {
  struct Case {
    LayerType type;
    uint32_t kx, ky;
  };
  const Case cases[] = {
      {LayerType::Conv2D, 1023, 1023},          {LayerType::InputConv2D, 1023, 1023},
      {LayerType::DepthwiseConv2D, 1023, 1023}, {LayerType::Convolutional, 1 << 16, 3},
      {LayerType::InputConvolutional, 5, 1 << 16}, {LayerType::SeparableConvolutional, 3, 1024},
  };
  std::mt19937 rng(11);
  for (Case const& c : cases) {
    ConvCase big{c.type, 5, 4, 2, c.kx, c.ky, 1, 1, true, 1, 0, 0, 0, -1, -1, 9};
    ConvCase covering = big;
    covering.kx = covering.v2() ? 9 : std::min(c.kx, 9u);
    covering.ky = covering.v2() ? 9 : std::min(c.ky, 7u);
    // Weights by offset from the kernel's centre tap (lead = (k - 1) / 2): the same in
    // both kernels, zero beyond what the covering one holds.
    const std::vector<int> offsets = random_values(rng, 2 * 2 * 9 * 9, -9, 9);
    const int64_t reach_x = (int64_t(covering.kx) - 1) / 2, reach_y = (int64_t(covering.ky) - 1) / 2;
    auto by_offset = [&](ConvCase const& k) {
      return [&offsets, k, reach_x, reach_y](uint32_t f, uint32_t ch, uint32_t j, uint32_t i) {
        const int64_t dx = int64_t(i) - (int64_t(k.kx) - 1) / 2, dy = int64_t(j) - (int64_t(k.ky) - 1) / 2;
        if (dx < -reach_x || dx > reach_x || dy < -reach_y || dy > reach_y) return 0;
        return offsets[((size_t(f % 2) * 2 + ch) * 9 + size_t(dy + 4)) * 9 + size_t(dx + 4)];
      };
    };
    const auto sample = sample_of(big, random_values(rng, 5 * 4 * 2, 0, 255));
    auto const pointwise = [](uint32_t f, uint32_t ch) { return int(f) * 3 - int(ch) + 1; };
    const std::vector<int64_t> expected = run(*build(make_kernel(covering, by_offset(covering), pointwise)), sample);
    EXPECT_EQ(run(*build(make_kernel(big, by_offset(big), pointwise)), sample), expected) << name_of(c.type);
  }
}

// Every padded tap adds the padding value times its weight, however many there are: an
// all-ones kernel over a 1 x 1 input of 5 padded with 2 gives 5 + 2 * (taps - 1).
TEST(SoftwareForwardWindows, PaddingOfHugeInputKernels) {
  {
    ConvCase k{LayerType::InputConv2D, 1, 1, 1, 1023, 1023, 1, 1, true, 1, 0, 0, 0, -1, -1, 2};
    EXPECT_EQ(run(*build(make_kernel(k, [](auto...) { return 1; })), sample_of(k, {5})),
              (std::vector<int64_t>{5 + 2 * (1023 * 1023 - 1)}));
  }
  {
    ConvCase k{LayerType::InputConvolutional, 1, 1, 1, 1 << 20, 1, 1, 1, true, 1, 0, 0, 0, -1, -1, 2};
    EXPECT_EQ(run(*build(make_kernel(k, [](auto...) { return 1; })), sample_of(k, {5})),
              (std::vector<int64_t>{5 + 2 * ((1 << 20) - 1)}));
  }
}

// Pooling strides beyond a signed byte (the computed record keeps them as one, as the
// registers do) still step by the whole stride: windows 200, 256 and 300 apart over a
// 450-wide convolution output read the positions the reference reads, not neighbours.
TEST(SoftwareForwardWindows, PoolingStridesBeyondASignedByte) {
  std::mt19937 rng(29);
  for (LayerType type : kTypes) {
    for (int stride : {200, 256, 300}) {
      for (int pool_type : {1, 2}) {
        // Conv2D and DepthwiseConv2D stride by their window; the others have a stride key.
        const bool window_stride = type == LayerType::Conv2D || type == LayerType::DepthwiseConv2D;
        ConvCase k{type, 450, 2, 2, 1, 1, 1, 1, true, 2, pool_type, window_stride ? stride : 3, 2,
                   window_stride ? -1 : stride, -1, 0};
        const Kernel kernel =
            make_kernel(k, [&](auto...) { return int(rng() % 21) - 10; }, [&](auto...) { return int(rng() % 5) - 2; });
        const std::vector<int> input = random_values(rng, size_t(k.w) * k.h * k.c, 0, 255);
        uint32_t out_w = 0, out_h = 0;
        const std::vector<int64_t> expected = reference(kernel, input, &out_w, &out_h);
        const std::string what = std::string(name_of(type)) + " stride " + std::to_string(stride);
        ASSERT_GT(out_w, 1u) << what;
        auto const model = build(kernel);
        EXPECT_EQ(model->get_layer("c")->output_dimensions(), (Shape{out_w, out_h, k.outputs()})) << what;
        EXPECT_EQ(run(*model, sample_of(k, input)), expected) << what;
      }
    }
  }
}
