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
  // The output's element type, shape and bytes: a change to the host's arithmetic must
  // not change them (compare the column between builds).
  bench::Sha256 out_sha;
  if (auto dense = std::dynamic_pointer_cast<Dense>(output)) {
    const uint8_t type = uint8_t(dense->type());
    out_sha.update(&type, 1);
    const std::string shape = dense->dimensions().to_string();
    out_sha.update_sized(reinterpret_cast<const uint8_t*>(shape.data()), shape.size());
    out_sha.update_sized(dense->buffer().data(), dense->size_bytes());
  }
  result.output_digest = out_sha.hex_digest().substr(0, 16);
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
  std::printf("%-62s %12s %10s %12s %8s %4s  %-16s  %s\n", "row", "host wts B", "map ms", "forward ms", "map/fwd",
              "runs", "output digest", "program digest");
  for (auto const& c : cases()) {
    bool chosen = wanted.empty();
    for (const char* w : wanted) chosen = chosen || std::strstr(c.name, w) != nullptr;
    if (!chosen) continue;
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
  if (!ok) {
    std::printf("A ROW FAILED OR PROGRAM DIGESTS DO NOT ALL MATCH THE RECORDED ONES\n");
    return 1;
  }
  return 0;
}
