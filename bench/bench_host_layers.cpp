// What mapping and running cost for models that leave a large layer to the host.
//
// A map without hw_only checks every layer it leaves to the host, and every run checks
// each layer it computes there before any work, then sets each one up once. The check
// reads only what it checks, so a map costs little whatever the size of the host's
// weights or inputs, while a forward pays for the host's arithmetic. Each row is one
// model, mapped with Model::map (hw_only false) onto a simulated chip of either
// generation, then run on one sample with Model::forward:
// - a second-generation Dense1D of millions of inputs after two Conv2D layers the chip
//   computes (the Dense1D has too many inputs for it), on bench_v2_nohrc;
// - first-generation SeparableConvolutional and FullyConnected layers, and a
//   second-generation Conv2D, on a chip of the other generation (the whole model goes
//   to the host), and on one of their own generation that refuses them (a Conv2D of a
//   4 x 4 kernel; a SeparableConvolutional and a FullyConnected of 8-bit inputs).
// Weights hold seeded pseudo-random values within their width. A row checks that the
// map left the large layer to the host with the sequences it names; otherwise it is
// reported as failing, without times.
//
// Columns: host weights (bytes of the "weights*" variables of the layers left to the
// host), best map time, best forward time, their ratio (map / forward), the number of
// runs, the start of the SHA-256 of the forward's output and the program digest. A check
// that set up the host's computation would show as a map/fwd near 1. Each time
// is the fastest of at least 3 runs and 0.5 s (at most 20 runs), map and forward in
// turns, so a slow spell of a shared machine falls on both alike.
//
// The program bytes of every row (its hardware sequences; nothing for a row wholly on
// the host) are checked against SHA-256 digests recorded from the mapping code before
// the host's check was made cheap: a change there must not change a byte. A mismatch,
// a missing digest or a failed row fails the run (exit status 1).
//
// A second table times models the map never sees (Model::forward of an unmapped model
// runs every layer on the host), one convolution or dense layer each, at the shapes
// users run, and a chain of 52 convolutions of seeded random shapes; then the other kinds
// the host computes (Add and Concatenate of the input with itself, Dequantizer, small
// dense layers), over one channel and many, small and large images, shifts whose sums
// pass int64 (and shifted dense inputs), and batches of 16 samples (a row's forward runs them all). Weights and
// samples hold seeded pseudo-random values of their width, and the convolutions have no
// activation, so the output digest covers every exact sum. Each row prints the median
// and the best of its forwards (at least 5 and 0.2 s, at most 200), their count and the
// output digest: a change that helps one shape and hurts another shows there, and the
// digests must not change. bench/compare_builds.py runs this table of several builds in
// turns and prints the medians and their ratios.
//
// Run: build/<dir>/bench/bench_host_layers [row-name-substring ...]
// With --once, each chosen row is mapped and run once, untimed (for an instruction
// count of the map: valgrind --tool=callgrind --toggle-collect='velmo::Model::map(std::shared_ptr<velmo::Device>,
// bool, std::shared_ptr<velmo::MapConstraints>)' (in one line; a pattern matching both
// overloads would toggle the collection off again in the inner one).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/hardware_sequence.h>
#include <velmo/host_device.h>
#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/mesh.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "random.h"
#include "sha256.h"

using namespace velmo;

namespace {

using Params = std::map<std::string, int>;

enum class Chip { BenchV2, BenchV2NoHrc, DuetV1 };

sim::SimDeviceConfig config_of(Chip chip) {
  switch (chip) {
    case Chip::BenchV2: return sim::presets::bench_v2(true);
    case Chip::BenchV2NoHrc: return sim::presets::bench_v2(false);
    case Chip::DuetV1: return sim::presets::duet_v1();
  }
  return sim::presets::bench_v2(true);
}

struct Case {
  const char* name;
  Chip chip;
  std::function<std::unique_ptr<Model>()> build;
  std::vector<std::string> sequences;  // the names the map must give
};

// Program digests (see the file comment): the SHA-256 of, for each hardware sequence
// in order, its byte count (8 bytes, little endian) and its program bytes. A row wholly
// on the host has the digest of nothing.
const char* const kNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::map<std::string, const char*> kDigests = {
    {"v2 HW conv1-conv2, SW Dense1D 143x240x128->10",
     "68bf3c876df6247f2683051e3d7983f1f2106769be343d195c4b63ed6eb9a8e6"},
    {"v2 HW conv1-conv2, SW Dense1D 143x120x64->10", "9079c9037f01930078cedbfe2042f00837d3a16e08f6ad9904b0ba749205916d"},
    {"v1 SeparableConvolutional 3x3 8x8x1536->2048 on bench_v2", kNothing},
    {"v1 SeparableConvolutional 3x3 8x8x1536->2048 8b in on duet_v1", kNothing},
    {"v1 FullyConnected 8192->2048 on bench_v2", kNothing},
    {"v1 FullyConnected 8192->2048 8b in on duet_v1", kNothing},
    {"v2 Conv2D 3x3 4x4x512->1536 on duet_v1", kNothing},
    {"v2 Conv2D 4x4 4x4x512->1536 on bench_v2", kNothing},
};

using bench::Random;

// Fills every "weights*" variable with values of its stored width: b-bit signed types
// -(2^(b-1) - 1) .. 2^(b-1) - 1, 1-bit ones 0 and 1, unsigned types 0 .. 2^b - 1.
void fill_weights(Layer& layer, uint64_t seed) {
  Random random(seed);
  for (auto const& name : layer.variables()->names()) {
    if (name.rfind("weights", 0) != 0) continue;
    auto weights = layer.variables()->get(name);
    int low = 0, high = 0;
    switch (weights->type()) {
      case TensorType::int8: low = -127, high = 127; break;
      case TensorType::int4: low = -7, high = 7; break;
      case TensorType::int2: low = -1, high = 1; break;
      case TensorType::bit: high = 1; break;
      case TensorType::uint8: high = 255; break;
      case TensorType::uint4: high = 15; break;
      case TensorType::uint2: high = 3; break;
      default: continue;
    }
    uint8_t* bytes = weights->buffer().data();
    for (size_t i = 0; i < weights->size_bytes(); ++i) bytes[i] = uint8_t(int8_t(random.in(low, high)));
  }
}

// A chain of layers after an input of w x h x c, named as given.
class Chain {
 public:
  Chain(uint32_t width, uint32_t height, uint32_t channels, int bits) : model_(Model::create()) {
    model_->add(Layer::create(*LayerParams::create(LayerType::InputData, {{"input_width", int(width)},
                                                                          {"input_height", int(height)},
                                                                          {"input_channels", int(channels)},
                                                                          {"input_bits", bits}}),
                              "in"));
  }
  Chain& add(LayerType type, Params const& params, std::string const& name) {
    auto layer = Layer::create(*LayerParams::create(type, params), name);
    model_->add(layer);
    fill_weights(*layer, seed_++);
    return *this;
  }
  std::unique_ptr<Model> release() { return std::move(model_); }

 private:
  std::unique_ptr<Model> model_;
  uint64_t seed_ = 1;
};

// Second generation: k x k, stride 1, Same padding, no pooling, 8-bit weights, ReLU.
Params conv2d(int filters, int kernel = 3) {
  return {{"filters", filters}, {"kernel_size", kernel}, {"kernel_stride", 1}, {"padding", 1},
          {"pool_type", 0},     {"weights_bits", 8},     {"activation", 1}};
}

// First generation: 3 x 3, stride 1, Same padding, no pooling, 4-bit weights, 1-bit
// activations.
Params v1_conv(int filters) {
  return {{"filters", filters}, {"kernel_width", 3}, {"kernel_height", 3}, {"stride_x", 1},   {"stride_y", 1},
          {"padding", 1},       {"pool_type", 0},    {"weights_bits", 4},  {"activation", 1}, {"act_bits", 1}};
}

Params fully_connected(int units) { return {{"units", units}, {"weights_bits", 4}, {"activation", 1}, {"act_bits", 1}}; }

std::unique_ptr<Model> v2_dense_after_convs(uint32_t width, uint32_t height, int filters1, int filters2) {
  Chain c(width, height, 8, 8);
  c.add(LayerType::Conv2D, conv2d(filters1), "conv1")
      .add(LayerType::Conv2D, conv2d(filters2), "conv2")
      .add(LayerType::Dense1D, {{"units", 10}, {"weights_bits", 8}, {"activation", 1}}, "fc3");
  return c.release();
}

std::unique_ptr<Model> v1_separable(int input_bits) {
  Chain c(8, 8, 1536, input_bits);
  c.add(LayerType::SeparableConvolutional, v1_conv(2048), "sep");
  return c.release();
}

std::unique_ptr<Model> v1_fully_connected(int input_bits) {
  Chain c(1, 1, 8192, input_bits);
  c.add(LayerType::FullyConnected, fully_connected(2048), "fc");
  return c.release();
}

std::unique_ptr<Model> v2_conv2d(int kernel) {
  Chain c(4, 4, 512, 8);
  c.add(LayerType::Conv2D, conv2d(1536, kernel), "conv");
  return c.release();
}

std::vector<Case> cases() {
  return {
      {"v2 HW conv1-conv2, SW Dense1D 143x240x128->10", Chip::BenchV2NoHrc,
       [] { return v2_dense_after_convs(143, 240, 32, 128); }, {"HW/conv1-conv2", "SW/fc3"}},
      {"v2 HW conv1-conv2, SW Dense1D 143x120x64->10", Chip::BenchV2NoHrc,
       [] { return v2_dense_after_convs(143, 120, 32, 64); }, {"HW/conv1-conv2", "SW/fc3"}},
      {"v1 SeparableConvolutional 3x3 8x8x1536->2048 on bench_v2", Chip::BenchV2, [] { return v1_separable(1); },
       {"SW/sep"}},
      {"v1 SeparableConvolutional 3x3 8x8x1536->2048 8b in on duet_v1", Chip::DuetV1, [] { return v1_separable(8); },
       {"SW/sep"}},
      {"v1 FullyConnected 8192->2048 on bench_v2", Chip::BenchV2, [] { return v1_fully_connected(1); }, {"SW/fc"}},
      {"v1 FullyConnected 8192->2048 8b in on duet_v1", Chip::DuetV1, [] { return v1_fully_connected(8); },
       {"SW/fc"}},
      {"v2 Conv2D 3x3 4x4x512->1536 on duet_v1", Chip::DuetV1, [] { return v2_conv2d(3); }, {"SW/conv"}},
      {"v2 Conv2D 4x4 4x4x512->1536 on bench_v2", Chip::BenchV2, [] { return v2_conv2d(4); }, {"SW/conv"}},
  };
}

// ---------------------------------------------------------------------------------
// Unmapped forwards

struct HostRow {
  const char* name;
  std::function<std::unique_ptr<Model>()> build;
  uint32_t batch = 1;  // samples a forward runs
};

// Second generation, without activation (int32 outputs): k x k, Same padding, no pooling,
// 8-bit weights.
Params conv2d_sums(int filters, int kernel, int stride = 1) {
  return {{"filters", filters}, {"kernel_size", kernel}, {"kernel_stride", stride}, {"padding", 1},
          {"pool_type", 0},     {"weights_bits", 8},     {"activation", 0}};
}

// First generation, without activation: 3 x 3, Same padding, no pooling, 4-bit weights.
Params v1_conv_sums(int filters) {
  return {{"filters", filters}, {"kernel_width", 3}, {"kernel_height", 3}, {"stride_x", 1},  {"stride_y", 1},
          {"padding", 1},       {"pool_type", 0},    {"weights_bits", 4},  {"activation", 0}};
}

std::unique_ptr<Model> one_layer(uint32_t width, uint32_t height, uint32_t channels, LayerType type,
                                 Params const& params) {
  Chain c(width, height, channels, 8);
  c.add(type, params, "layer");
  return c.release();
}

// An InputConv2D of 3 channels padded with the values 1, 2 and 3.
std::unique_ptr<Model> input_conv2d(uint32_t width, uint32_t height, int filters) {
  Params params = conv2d_sums(filters, 3);
  params["input_width"] = int(width);
  params["input_height"] = int(height);
  params["input_channels"] = 3;
  auto model = Model::create();
  auto layer = Layer::create(*LayerParams::create(LayerType::InputConv2D, params), "layer");
  model->add(layer);
  fill_weights(*layer, 1);
  std::shared_ptr<Dense> pad = Dense::create(TensorType::uint8, Shape{3});
  for (uint8_t c = 0; c < 3; ++c) pad->set_index<uint8_t>(c, uint8_t(c + 1));
  layer->variables()->set("padding_value", pad);
  return model;
}

// An InputConvolutional of one channel, padded with the value 1.
std::unique_ptr<Model> input_convolutional(uint32_t width, uint32_t height, int filters) {
  Params params = v1_conv_sums(filters);
  params["input_width"] = int(width);
  params["input_height"] = int(height);
  params["input_channels"] = 1;
  params["padding_value"] = 1;
  auto model = Model::create();
  auto layer = Layer::create(*LayerParams::create(LayerType::InputConvolutional, params), "layer");
  model->add(layer);
  fill_weights(*layer, 1);
  return model;
}

// 52 convolutions of seeded random kinds and shapes on 16 x 16 samples: Conv2D of
// kernel 1, 3 or 5 and 8 to 48 filters, one in six a DepthwiseConv2D of kernel 3 or 5,
// each with a ReLU to 8 bits as a model's inner layers have.
std::unique_ptr<Model> random_convolutions() {
  Random random(52);
  Chain c(16, 16, 16, 8);
  for (int i = 0; i < 52; ++i) {
    const std::string name = "conv" + std::to_string(i);
    if (random.in(0, 5) == 0) {
      c.add(LayerType::DepthwiseConv2D, {{"kernel_size", random.in(0, 1) == 0 ? 3 : 5}, {"kernel_stride", 1},
                                         {"padding", 1}, {"pool_type", 0}, {"weights_bits", 8}, {"activation", 1}},
            name);
    } else {
      const int kernels[] = {1, 3, 5};
      c.add(LayerType::Conv2D, conv2d(8 * random.in(1, 6), kernels[random.in(0, 2)]), name);
    }
  }
  return c.release();
}

// An Add or Concatenate of the 8-bit input with itself. An Add's a_shift, b_shift and
// output_shift of channel c are drawn from [low, high] (each seeded by the row).
std::unique_ptr<Model> merge_of_input(uint32_t width, uint32_t height, uint32_t channels, LayerType type,
                                      int low = 0, int high = 0, int out_low = 0, int out_high = 0) {
  auto model = Model::create();
  auto in = Layer::create(*LayerParams::create(LayerType::InputData, {{"input_width", int(width)},
                                                                       {"input_height", int(height)},
                                                                       {"input_channels", int(channels)},
                                                                       {"input_bits", 8}}),
                          "in");
  model->add(in);
  auto merge = Layer::create(*LayerParams::create(type, {}), "layer");
  model->add(merge, {in, in});
  if (type != LayerType::Add) return model;
  Random random(uint64_t(channels) * 31 + uint64_t(high));
  auto shifts = [&](TensorType element, int lo, int hi) {
    std::shared_ptr<Dense> values = Dense::create(element, Shape{channels});
    for (uint32_t c = 0; c < channels; ++c) {
      const int v = random.in(lo, hi);
      if (element == TensorType::int8) {
        values->set_index<int8_t>(c, int8_t(v));
      } else {
        values->set_index<uint8_t>(c, uint8_t(v));
      }
    }
    return values;
  };
  merge->variables()->set("a_shift", shifts(TensorType::uint8, low, high));
  merge->variables()->set("b_shift", shifts(TensorType::uint8, low, high));
  merge->variables()->set("output_shift", shifts(TensorType::int8, out_low, out_high));
  return model;
}

// A Dequantizer after the input, with seeded scales in [0, 1).
std::unique_ptr<Model> dequantizer_of_input(uint32_t width, uint32_t height, uint32_t channels) {
  Chain c(width, height, channels, 8);
  c.add(LayerType::Dequantizer, {}, "layer");
  auto model = c.release();
  Random random(channels);
  std::shared_ptr<Dense> scales = Dense::create(TensorType::float32, Shape{channels});
  for (uint32_t ch = 0; ch < channels; ++ch) scales->set_index<float>(ch, float(random.in(0, 1 << 20)) / float(1 << 20));
  model->layers().back()->variables()->set("scales", scales);
  return model;
}

Params dense1d_sums(int units) { return {{"units", units}, {"weights_bits", 8}, {"activation", 0}}; }
Params fully_connected_sums(int units) { return {{"units", units}, {"weights_bits", 4}, {"activation", 0}}; }

// The layer's input shifted left by `shift` on every channel (a dense layer's: on every
// input): by 8 its differences pass 16 bits (int32 sums under a small depthwise kernel,
// else int64 ones), by 16 a depthwise kernel's sums pass 32 bits (int64 sums).
std::unique_ptr<Model> shifted(std::unique_ptr<Model> model, uint32_t channels, int shift) {
  if (shift == 0) return model;
  std::shared_ptr<Dense> shifts = Dense::create(TensorType::uint8, Shape{channels});
  for (uint32_t c = 0; c < channels; ++c) shifts->set_index<uint8_t>(c, uint8_t(shift));
  model->layers().back()->variables()->set("input_shift", shifts);
  return model;
}

// A DepthwiseConv2D without activation, k x k, Same padding, 8-bit weights.
std::unique_ptr<Model> depthwise(uint32_t width, uint32_t height, uint32_t channels, int kernel, int stride = 1,
                                 int shift = 0) {
  Params params = conv2d_sums(0, kernel, stride);
  params.erase("filters");
  return shifted(one_layer(width, height, channels, LayerType::DepthwiseConv2D, params), channels, shift);
}

// A Conv2D without activation whose input is shifted left by 8.
std::unique_ptr<Model> shifted_conv2d(uint32_t width, uint32_t height, uint32_t channels, int filters, int kernel) {
  return shifted(one_layer(width, height, channels, LayerType::Conv2D, conv2d_sums(filters, kernel)), channels, 8);
}

// Convolutions over one channel, many channels, a batch of 16, strides, shifted inputs
// (int32 and int64 sums) and large images, and the series over which a multiply-accumulate should cost the same.
std::vector<HostRow> convolution_sweep() {
  const LayerType conv = LayerType::Conv2D;
  return {
      {"sweep DepthwiseConv2D 3x3 224x224x1", [] { return depthwise(224, 224, 1, 3); }},
      {"sweep DepthwiseConv2D 5x5 224x224x1", [] { return depthwise(224, 224, 1, 5); }},
      {"sweep DepthwiseConv2D 7x7 112x112x1", [] { return depthwise(112, 112, 1, 7); }},
      {"sweep DepthwiseConv2D 5x5 64x64x1 batch 16", [] { return depthwise(64, 64, 1, 5); }, 16},
      {"sweep DepthwiseConv2D 3x3 56x56x2", [] { return depthwise(56, 56, 2, 3); }},
      {"sweep DepthwiseConv2D 3x3 56x56x64 batch 16", [] { return depthwise(56, 56, 64, 3); }, 16},
      {"sweep DepthwiseConv2D 3x3 stride 2 112x112x32", [] { return depthwise(112, 112, 32, 3, 2); }},
      {"sweep DepthwiseConv2D 3x3 s2 112x112x32 shift 8", [] { return depthwise(112, 112, 32, 3, 2, 8); }},
      {"sweep DepthwiseConv2D 3x3 s2 112x112x32 shift 16", [] { return depthwise(112, 112, 32, 3, 2, 16); }},
      {"sweep DepthwiseConv2D 5x5 56x56x1 shift 8", [] { return depthwise(56, 56, 1, 5, 1, 8); }},
      {"sweep DepthwiseConv2D 5x5 56x56x1 shift 16", [] { return depthwise(56, 56, 1, 5, 1, 16); }},
      {"sweep DepthwiseConv2D 3x3 14x14x64", [] { return depthwise(14, 14, 64, 3); }},
      {"sweep DepthwiseConv2D 3x3 28x28x64", [] { return depthwise(28, 28, 64, 3); }},
      {"sweep DepthwiseConv2D 3x3 56x56x64", [] { return depthwise(56, 56, 64, 3); }},
      {"sweep DepthwiseConv2D 3x3 112x112x64", [] { return depthwise(112, 112, 64, 3); }},
      {"sweep DepthwiseConv2D 3x3 224x224x64", [] { return depthwise(224, 224, 64, 3); }},
      {"sweep Conv2D 3x3 14x14x16->16", [=] { return one_layer(14, 14, 16, conv, conv2d_sums(16, 3)); }},
      {"sweep Conv2D 3x3 28x28x16->16", [=] { return one_layer(28, 28, 16, conv, conv2d_sums(16, 3)); }},
      {"sweep Conv2D 3x3 56x56x16->16", [=] { return one_layer(56, 56, 16, conv, conv2d_sums(16, 3)); }},
      {"sweep Conv2D 3x3 112x112x16->16", [=] { return one_layer(112, 112, 16, conv, conv2d_sums(16, 3)); }},
      {"sweep Conv2D 3x3 224x224x16->16", [=] { return one_layer(224, 224, 16, conv, conv2d_sums(16, 3)); }},
      {"sweep Conv2D 3x3 224x224x1->8", [=] { return one_layer(224, 224, 1, conv, conv2d_sums(8, 3)); }},
      {"sweep Conv2D 3x3 32x32x16->16 batch 16", [=] { return one_layer(32, 32, 16, conv, conv2d_sums(16, 3)); }, 16},
      {"sweep Conv2D 7x7 48x16x16->16 shift 8", [] { return shifted_conv2d(48, 16, 16, 16, 7); }},
      {"sweep Conv2D 1x1 112x112x64->64", [=] { return one_layer(112, 112, 64, conv, conv2d_sums(64, 1)); }},
      {"sweep InputConv2D 3x3 224x224x3->16", [] { return input_conv2d(224, 224, 16); }},
      {"sweep Convolutional 3x3 112x112x16->16",
       [] { return one_layer(112, 112, 16, LayerType::Convolutional, v1_conv_sums(16)); }},
      {"sweep InputConvolutional 3x3 224x224x1->16", [] { return input_convolutional(224, 224, 16); }},
      {"sweep SeparableConvolutional 3x3 112x112x32->32",
       [] { return one_layer(112, 112, 32, LayerType::SeparableConvolutional, v1_conv_sums(32)); }},
  };
}

std::vector<HostRow> host_rows() {
  const LayerType conv = LayerType::Conv2D;
  return {
      {"unmapped Conv2D 3x3 64x64x32->32", [=] { return one_layer(64, 64, 32, conv, conv2d_sums(32, 3)); }},
      {"unmapped Conv2D 7x7 48x16x16->16", [=] { return one_layer(48, 16, 16, conv, conv2d_sums(16, 7)); }},
      {"unmapped Conv2D 3x3 48x16x8->16", [=] { return one_layer(48, 16, 8, conv, conv2d_sums(16, 3)); }},
      {"unmapped Conv2D 3x3 16x16x256->256", [=] { return one_layer(16, 16, 256, conv, conv2d_sums(256, 3)); }},
      {"unmapped Conv2D 3x3 64x64x8->8", [=] { return one_layer(64, 64, 8, conv, conv2d_sums(8, 3)); }},
      {"unmapped Conv2D 1x1 48x16x16->128", [=] { return one_layer(48, 16, 16, conv, conv2d_sums(128, 1)); }},
      {"unmapped Conv2D 1x1 48x16x128->16", [=] { return one_layer(48, 16, 128, conv, conv2d_sums(16, 1)); }},
      {"unmapped Conv2D 3x3 16x16x64->64", [=] { return one_layer(16, 16, 64, conv, conv2d_sums(64, 3)); }},
      {"unmapped Conv2D 3x3 128x128x3->16", [=] { return one_layer(128, 128, 3, conv, conv2d_sums(16, 3)); }},
      {"unmapped InputConv2D 3x3 128x128x3->16", [] { return input_conv2d(128, 128, 16); }},
      {"unmapped Conv2D 3x3 8x8x512->512", [=] { return one_layer(8, 8, 512, conv, conv2d_sums(512, 3)); }},
      {"unmapped Conv2D 3x3 32x32x64->64", [=] { return one_layer(32, 32, 64, conv, conv2d_sums(64, 3)); }},
      {"unmapped Conv2D 3x3 stride 2 64x64x32->32", [=] { return one_layer(64, 64, 32, conv, conv2d_sums(32, 3, 2)); }},
      {"unmapped DepthwiseConv2D 5x5 48x16x16",
       [] {
         Params params = conv2d_sums(0, 5);
         params.erase("filters");
         return one_layer(48, 16, 16, LayerType::DepthwiseConv2D, params);
       }},
      {"unmapped DepthwiseConv2D 3x3 32x32x64",
       [] {
         Params params = conv2d_sums(0, 3);
         params.erase("filters");
         return one_layer(32, 32, 64, LayerType::DepthwiseConv2D, params);
       }},
      {"unmapped Conv2D 3x3 4x4x512->256", [=] { return one_layer(4, 4, 512, conv, conv2d_sums(256, 3)); }},
      {"unmapped Conv2D 3x3 4x4x512->1536", [=] { return one_layer(4, 4, 512, conv, conv2d_sums(1536, 3)); }},
      {"unmapped Convolutional 3x3 32x32x64->64",
       [] { return one_layer(32, 32, 64, LayerType::Convolutional, v1_conv_sums(64)); }},
      {"unmapped Convolutional 3x3 16x16x256->256",
       [] { return one_layer(16, 16, 256, LayerType::Convolutional, v1_conv_sums(256)); }},
      {"unmapped InputConvolutional 3x3 64x64x1->16", [] { return input_convolutional(64, 64, 16); }},
      {"unmapped SeparableConvolutional 3x3 32x32x64->64",
       [] { return one_layer(32, 32, 64, LayerType::SeparableConvolutional, v1_conv_sums(64)); }},
      {"unmapped SeparableConvolutional 3x3 16x16x256->256",
       [] { return one_layer(16, 16, 256, LayerType::SeparableConvolutional, v1_conv_sums(256)); }},
      {"unmapped Dense1D 16x16x64->256",
       [] { return one_layer(16, 16, 64, LayerType::Dense1D, {{"units", 256}, {"weights_bits", 8}, {"activation", 0}}); }},
      {"unmapped FullyConnected 1x1x8192->2048",
       [] { return one_layer(1, 1, 8192, LayerType::FullyConnected, {{"units", 2048}, {"weights_bits", 4}, {"activation", 0}}); }},
      {"unmapped 52 random convolutions 16x16x16", random_convolutions},
      {"unmapped Add 56x56x64", [] { return merge_of_input(56, 56, 64, LayerType::Add, 0, 8, 0, 8); }},
      {"unmapped Add 224x224x1", [] { return merge_of_input(224, 224, 1, LayerType::Add, 0, 8, 0, 8); }},
      {"unmapped Add 7x7x1024 shifts 40-50",
       [] { return merge_of_input(7, 7, 1024, LayerType::Add, 40, 50, 40, 50); }},
      {"unmapped Add 7x7x1024 shifts 55-62",
       [] { return merge_of_input(7, 7, 1024, LayerType::Add, 55, 62, 50, 62); }},
      {"unmapped Add 8x8x8", [] { return merge_of_input(8, 8, 8, LayerType::Add, 0, 8, 0, 8); }},
      {"unmapped Add 14x14x64 shift left batch 16",
       [] { return merge_of_input(14, 14, 64, LayerType::Add, 0, 8, -4, 2); }, 16},
      {"unmapped Concatenate 56x56x64", [] { return merge_of_input(56, 56, 64, LayerType::Concatenate); }},
      {"unmapped Concatenate 224x224x1", [] { return merge_of_input(224, 224, 1, LayerType::Concatenate); }},
      {"unmapped Concatenate 7x7x1024", [] { return merge_of_input(7, 7, 1024, LayerType::Concatenate); }},
      {"unmapped Concatenate 14x14x64 batch 16",
       [] { return merge_of_input(14, 14, 64, LayerType::Concatenate); }, 16},
      {"unmapped Dequantizer 56x56x64", [] { return dequantizer_of_input(56, 56, 64); }},
      {"unmapped Dequantizer 224x224x1", [] { return dequantizer_of_input(224, 224, 1); }},
      {"unmapped Dequantizer 7x7x64 batch 16", [] { return dequantizer_of_input(7, 7, 64); }, 16},
      {"unmapped Dense1D 1x1x64->10", [] { return one_layer(1, 1, 64, LayerType::Dense1D, dense1d_sums(10)); }},
      {"unmapped Dense1D 1x1x64->10 batch 16",
       [] { return one_layer(1, 1, 64, LayerType::Dense1D, dense1d_sums(10)); }, 16},
      {"unmapped Dense1D 1x1x1->64 batch 16",
       [] { return one_layer(1, 1, 1, LayerType::Dense1D, dense1d_sums(64)); }, 16},
      {"unmapped Dense1D 7x7x1024->10", [] { return one_layer(7, 7, 1024, LayerType::Dense1D, dense1d_sums(10)); }},
      {"unmapped Dense1D 143x120x64->10",
       [] { return one_layer(143, 120, 64, LayerType::Dense1D, dense1d_sums(10)); }},
      {"unmapped Dense1D 1x1x64->10 shifted 4",
       [] { return shifted(one_layer(1, 1, 64, LayerType::Dense1D, dense1d_sums(10)), 64, 4); }},
      {"unmapped Dense1D 143x120x64->10 shifted 8",
       [] { return shifted(one_layer(143, 120, 64, LayerType::Dense1D, dense1d_sums(10)), 143 * 120 * 64, 8); }},
      {"unmapped Dense1D 1x1x1024->1000 batch 16",
       [] { return one_layer(1, 1, 1024, LayerType::Dense1D, dense1d_sums(1000)); }, 16},
      {"unmapped FullyConnected 1x1x256->10",
       [] { return one_layer(1, 1, 256, LayerType::FullyConnected, fully_connected_sums(10)); }},
      {"unmapped FullyConnected 1x1x256->10 batch 16",
       [] { return one_layer(1, 1, 256, LayerType::FullyConnected, fully_connected_sums(10)); }, 16},
      {"unmapped FullyConnected 1x1x1024->64 batch 16",
       [] { return one_layer(1, 1, 1024, LayerType::FullyConnected, fully_connected_sums(64)); }, 16},
      {"unmapped FullyConnected 4x4x64->64",
       [] { return one_layer(4, 4, 64, LayerType::FullyConnected, fully_connected_sums(64)); }},
  };
}

// The start of the SHA-256 of a forward's output: its element type, shape and bytes. A
// change to the host's arithmetic must not change it (compare the column between builds).
std::string output_digest(std::shared_ptr<Tensor> const& output) {
  bench::Sha256 sha;
  if (auto dense = std::dynamic_pointer_cast<Dense>(output)) {
    const uint8_t type = uint8_t(dense->type());
    sha.update(&type, 1);
    const std::string shape = dense->dimensions().to_string();
    sha.update_sized(reinterpret_cast<const uint8_t*>(shape.data()), shape.size());
    sha.update_sized(dense->buffer().data(), dense->size_bytes());
  }
  return sha.hex_digest().substr(0, 16);
}

struct Result {
  bool ok = false;
  std::string message;  // why the row failed
  size_t host_weights_bytes = 0;
  double map_ms = 1e300;
  double forward_ms = 1e300;
  int runs = 0;
  std::string digest;
  std::string output_digest;  // of the last forward's output
};

Result run_case(Case const& c, bool once) {
  Result result;
  sim::SimDriver driver(config_of(c.chip));
  std::shared_ptr<HardwareDevice> hardware = HardwareDevice::create(&driver);
  auto device = std::make_shared<HostDevice>(hardware, Mesh::discover(hardware.get()));
  auto model = c.build();
  // One sample of the input's shape, (1, w, h, c), of small values.
  const Shape in = model->layers().front()->output_dimensions();
  std::shared_ptr<Dense> sample = Dense::create(TensorType::uint8, Shape{1, in[0], in[1], in[2]});
  for (size_t i = 0; i < sample->size(); ++i) sample->set_index<uint8_t>(i, uint8_t(i % 2));

  using clock = std::chrono::steady_clock;
  auto time_ms = [](auto&& f) {
    const auto start = clock::now();
    f();
    return std::chrono::duration<double, std::milli>(clock::now() - start).count();
  };
  std::shared_ptr<Tensor> output;
  try {
    double total_ms = 0;
    while (result.runs < 20 && (result.runs < 3 || total_ms < 500)) {
      const double map = time_ms([&] { model->map(device, false); });
      const double forward = time_ms([&] { output = model->forward(sample); });
      result.map_ms = std::min(result.map_ms, map);
      result.forward_ms = std::min(result.forward_ms, forward);
      total_ms += map + forward;
      ++result.runs;
      if (once) break;
    }
  } catch (std::exception const& e) {
    result.message = e.what();
    return result;
  }

  std::vector<std::string> names;
  bench::Sha256 sha;
  for (auto const& sequence : model->sequences()) {
    names.push_back(sequence->name());
    if (auto hw = std::dynamic_pointer_cast<HardwareSequence>(sequence)) {
      const Bytes program = hw->program();
      sha.update_sized(program.data, program.size);
    }
  }
  result.digest = sha.hex_digest();
  result.output_digest = output_digest(output);
  if (names != c.sequences) {
    result.message = "the map gave the sequences";
    for (auto const& name : names) result.message += " " + name;
    return result;
  }
  for (auto const& layer : model->layers()) {
    if (std::as_const(*layer).mapping()) continue;
    for (auto const& name : layer->variables()->names()) {
      if (name.rfind("weights", 0) == 0) result.host_weights_bytes += layer->variables()->get(name)->size_bytes();
    }
  }
  result.ok = true;
  return result;
}

// The unmapped row's forward, timed as the file comment says; false with a message on
// stdout when it throws.
bool run_host_row(HostRow const& row, bool once) {
  auto model = row.build();
  // An input layer's sample, as its parameters give it (w, h, c).
  LayerParams const& first = *model->layers().front()->params();
  const Shape in{uint32_t(first.get("input_width")), uint32_t(first.get("input_height")),
                 uint32_t(first.get("input_channels"))};
  std::shared_ptr<Dense> sample = Dense::create(TensorType::uint8, Shape{row.batch, in[0], in[1], in[2]});
  Random random(7);
  for (size_t i = 0; i < sample->size(); ++i) sample->set_index<uint8_t>(i, uint8_t(random.in(0, 255)));
  std::vector<double> times;
  std::shared_ptr<Tensor> output;
  try {
    double total_ms = 0;
    while (times.size() < 200 && (times.size() < 5 || total_ms < 200)) {
      const auto start = std::chrono::steady_clock::now();
      output = model->forward(sample);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      total_ms += times.back();
      if (once) break;
    }
  } catch (std::exception const& e) {
    std::printf("%-50s FAIL: %s\n", row.name, e.what());
    return false;
  }
  std::sort(times.begin(), times.end());
  std::printf("%-50s %12.4f %12.4f %5zu  %s\n", row.name, times[times.size() / 2], times.front(), times.size(),
              output_digest(output).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool once = false;
  std::vector<const char*> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else {
      wanted.push_back(argv[i]);
    }
  }
  bool ok = true;
  auto chosen = [&](const char* name) {
    bool yes = wanted.empty();
    for (const char* w : wanted) yes = yes || std::strstr(name, w) != nullptr;
    return yes;
  };
  std::printf("%-62s %12s %10s %12s %8s %4s  %-16s  %s\n", "row", "host wts B", "map ms", "forward ms", "map/fwd",
              "runs", "output digest", "program digest");
  for (auto const& c : cases()) {
    if (!chosen(c.name)) continue;
    const Result r = run_case(c, once);
    if (!r.ok) {
      std::printf("%-62s FAIL: %s\n", c.name, r.message.c_str());
      std::fflush(stdout);
      ok = false;
      continue;
    }
    auto expected = kDigests.find(c.name);
    const char* check = expected == kDigests.end()           ? "NONE RECORDED"
                        : r.digest == expected->second ? "ok"
                                                             : "MISMATCH";
    if (std::strcmp(check, "ok") != 0) ok = false;
    std::printf("%-62s %12zu %10.3f %12.3f %8.4f %4d  %s  %s %s\n", c.name, r.host_weights_bytes, r.map_ms,
                r.forward_ms, r.map_ms / r.forward_ms, r.runs, r.output_digest.c_str(), r.digest.c_str(), check);
    std::fflush(stdout);
  }
  std::printf("\n%-50s %12s %12s %5s  %s\n", "row", "median ms", "best ms", "runs", "output digest");
  for (auto const& row : host_rows()) {
    if (chosen(row.name)) ok = run_host_row(row, once) && ok;
  }
  for (auto const& row : convolution_sweep()) {
    if (chosen(row.name)) ok = run_host_row(row, once) && ok;
  }
  if (!ok) {
    std::printf("A ROW FAILED OR PROGRAM DIGESTS DO NOT ALL MATCH THE RECORDED ONES\n");
    return 1;
  }
  return 0;
}
