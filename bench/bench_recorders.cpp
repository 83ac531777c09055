// What recording a layer's program costs, per program byte, for each kind of layer of
// each generation, against the second generation's Conv2D recorder; and how much memory
// a map adds to the process's peak, against the layer's weights and program.
//
// Each row is one model, mostly an input and one large layer, mapped with Model::map
// (hw_only true) onto a simulated chip: bench_v2 for the second generation, duet_v1 for
// the first (a model too large for the chip onto a device of its kind without it).
// Weights hold seeded pseudo-random values within the range their width allows, so the
// program bytes depend on every weight. A row runs in a child process of its own: the
// memory of one row's model and mappings does not hide another's peak.
// The child maps the row's model until it has had at least 3 runs and 0.5 s (at most 20
// runs) and keeps the fastest run; then it builds the model again and measures the peak
// of one more map, with the code every map uses already brought in by the timed maps,
// in two ways:
// - heap: the most bytes the map holds at once in blocks from operator new (usable
//   sizes, counted by the replacement operators below), less those held before it. This
//   is what the map asks of the allocator, whatever the allocator does with pages.
// - RSS: the resident high-water mark, reset just before the map, less the resident
//   size before it. Freed heap is handed back to the system before the map, so each
//   small block the map places in a handed-back page brings in the whole page (4 KiB for
//   a few dozen bytes), and blocks freed during the map keep their pages: for a small
//   program this is several times the bytes the map holds (a map makes a few hundred
//   small blocks for its mapping and passes), and it varies from run to run with where
//   the allocator places them.
//
// Columns: program bytes (all hardware sequences), weights bytes (every "weights*"
// variable as stored), best map time, ns per program byte and its ratio to the first
// row's (v2 Conv2D 3x3, 16 x 16 x 256 -> 256, 8-bit), peak memory added by the map as
// heap bytes and as resident size, each with its ratio to weights + 2 x program, and the
// SHA-256 of the programs. A row whose
// mapping fails prints FAIL and its message (no time).
//
// The program bytes of every row are checked against SHA-256 digests recorded from the
// recorders as they were before any speed work: a speed change must not change a single
// byte. A mismatch, a missing digest or a failed mapping fails the run (exit status 1).
//
// Run: build/<dir>/bench/bench_recorders [row-name-substring ...]

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/hardware_sequence.h>
#include <velmo/host_device.h>
#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/learning_params.h>
#include <velmo/mesh.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "chipless_device.h"
#include "random.h"
#include "sha256.h"

using namespace velmo;

// Bytes held in blocks from operator new, and the most held since the last reset.
namespace heap {
std::atomic<long long> held{0};
std::atomic<long long> high{0};

long long size_of(void* block) { return static_cast<long long>(malloc_usable_size(block)); }

void* note_new(void* block) {
  if (!block) return block;
  const long long size = size_of(block);
  const long long now = held.fetch_add(size, std::memory_order_relaxed) + size;
  long long seen = high.load(std::memory_order_relaxed);
  while (now > seen && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return block;
}
void note_delete(void* block) {
  if (block) held.fetch_sub(size_of(block), std::memory_order_relaxed);
}
void* allocate(size_t size) { return note_new(std::malloc(size ? size : 1)); }
void* allocate(size_t size, std::align_val_t align) {
  const size_t a = size_t(align);
  return note_new(std::aligned_alloc(a, (size + a - 1) / a * a));
}
void* allocate_or_throw(void* block) {
  if (!block) throw std::bad_alloc();
  return block;
}
void release(void* block) {
  note_delete(block);
  std::free(block);
}
}  // namespace heap

void* operator new(size_t size) { return heap::allocate_or_throw(heap::allocate(size)); }
void* operator new[](size_t size) { return heap::allocate_or_throw(heap::allocate(size)); }
void* operator new(size_t size, std::nothrow_t const&) noexcept { return heap::allocate(size); }
void* operator new[](size_t size, std::nothrow_t const&) noexcept { return heap::allocate(size); }
void* operator new(size_t size, std::align_val_t align) { return heap::allocate_or_throw(heap::allocate(size, align)); }
void* operator new[](size_t size, std::align_val_t align) {
  return heap::allocate_or_throw(heap::allocate(size, align));
}
void operator delete(void* block) noexcept { heap::release(block); }
void operator delete[](void* block) noexcept { heap::release(block); }
void operator delete(void* block, size_t) noexcept { heap::release(block); }
void operator delete[](void* block, size_t) noexcept { heap::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { heap::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { heap::release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { heap::release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { heap::release(block); }

namespace {

using Params = std::map<std::string, int>;

enum class Chip { BenchV2, DuetV1 };

struct Case {
  const char* name;
  Chip chip;
  std::function<std::unique_ptr<Model>()> build;
  // A model whose program, with the memory its run needs, exceeds the chip's memory: a
  // chip refuses it at map, so it is mapped on a device of the chip's kind without
  // the chip, which records the same program (to be read, not run).
  bool too_large_for_the_chip = false;
};

// Program digests of the recorders before the speed work (see the file comment): the
// SHA-256 of, for each hardware sequence in order, its byte count (8 bytes, little
// endian) and its program bytes.
const std::map<std::string, const char*> kDigests = {
    {"v2 Conv2D 3x3 16x16x256->256 8b", "0685404ef090591d3835ff1f1f7f09a40157fb5352e1a4b1253f4ca630f3e5c1"},
    {"v2 Conv2D 3x3 16x16x128->1536 8b", "a4be8e37af6a791ed5f73c9051cbe39dfc9dd1db081f4f97fdbbce676039c94a"},
    {"v2 Conv2D 3x3 16x16x256->1536 4b", "e7a906e533a8da3014f3e6f8d187ecc69e1611a22288623490404f0b065892f5"},
    {"v2 Conv2D 1x1 16x16x512->1536 4b", "b4847026676576550c5edbec783a35c5c8eb47af148a74442b3bf23458f38073"},
    {"v2 Conv2D 5x5 16x16x64->1536 4b", "14964061ec0aadab5c8d4064f3ed972c06262c10cd5a6cdaf300b425e37f1b4a"},
    {"v2 Conv2D 7x7 16x16x32->1536 4b", "321ca64c82fa90ede18523d7dfa448a12b0a731d5502b5d761ed7951781c9676"},
    {"v2 DepthwiseConv2D 3x3 64x64x512 8b", "d43e5b0361c1b3a1ba285d927fb36ffc10ff6e197e88fb112941106234d1de96"},
    {"v2 Conv2DTranspose 3x3/2 16x16x128->1536 8b", "a430fc933fea0c3c8891b8f4ef41a44c245d6f492b862f2f5f5272d1a7f4bda4"},
    {"v2 Dense1D 2047->8192 8b", "4ff62ab81a296cf9fb1c3d1bcdc6205034ae645fda76d10b8b3eb295b80b47ee"},
    {"v2 InputConv2D 3x3 384x384x3->512 8b", "b48727aa74ed12db28121d0dcb68d12662f6ab01571d5c06856429fd499f33ad"},
    {"v2 BufferTempConv fifo 2 16x16x64->384 8b", "9f3aa57e15e53f9c4fbe8266eecdf6e89af5b08422dc01495615b009ea352ff2"},
    {"v1 InputConvolutional 3x3 256x256x1->512 4b", "37ebaa43279662125fe9226adfd1914e620239db48e04fa34b63c49eac9c34d4"},
    {"v1 Convolutional 3x3 16x16x256->512 4b", "dd2f0d6acddf46ddd6876e41b17a8886679c5d2bc4075d3c5ef3ccfcdd49552c"},
    {"v1 Convolutional 3x3 16x16x384->1024 4b", "855adb945a0a2a2b4ecec70002d62214a5d073710b0de361bd1d237bb37a11a6"},
    {"v1 Convolutional 1x1 16x16x256->2048 4b", "4056757cb6fa2ea4e90e2084c3e50f975cc351518cb82ee37fc781705d0fe261"},
    {"v1 Convolutional 5x5 16x16x128->1024 4b", "d7f0234ee0c1eda449e7e9f40e88efed6dc1a770d25a0080cbe6064239a8303b"},
    {"v1 Convolutional 7x7 16x16x64->1024 4b", "eef47ce3a3f066006236994e19227ab36057d5bba5231b5f90280cc1c4a9532a"},
    {"v1 Convolutional 3x3 16x16x768->1024 2b", "a4134fcaf31938faa0597cb94437a99dc0eb197a9d8e2a6658f24ceb86493947"},
    {"v1 Convolutional 3x3 16x16x512->2048 1b", "d81a7073e898fd8b8abe05f222deb1909023fea2e11173899db1dab0ae4309e9"},
    {"v1 SeparableConvolutional 3x3 8x8x1536->2048 4b", "c34bb6c185799c22f84f83e1bf25a36e28054d11c385e9392030a116b1871dd5"},
    {"v1 FullyConnected FNP3 2048->512 4b", "5569027edfb1f1b583ff193d72543e264dbfffb47210c1fae141908a7124db10"},
    {"v1 FullyConnected FNP2 7168->1024 4b", "30b53fb8e9569c382d6ab77019bd9d09a6dd8d41ea7a12ba952bcc399ed6ea8f"},
    {"v1 FullyConnected FNP2 8192->2048 4b", "3398765624094b48c4143da9cbbe9db88b6cc0ba958361abd3124a092b7f56b1"},
    {"v1 FullyConnected FNP2 64x28x32 1b->2048 4b", "c02aa82cecfc31076d4c142bbe81044ce64a3d11358807fece1923acb16f5f00"},
    {"v1 FullyConnected learning 8192->2048 1b", "95f753737916f50f98ff57be4096ce41e7337bfcad5696aa8342de8a361a9d2a"},
};

using bench::Random;

uint64_t seed_of(std::string const& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Fills a weights variable with values its width allows: b-bit weights (the layer's
// "weights_bits", else the width of the stored type) take -(2^(b-1) - 1) .. 2^(b-1) - 1
// (the lowest value is refused by some layers), 1-bit ones 0 and 1, unsigned types
// 0 .. 2^b - 1.
void fill_weights(Layer& layer, std::string const& name, Random& random) {
  auto weights = layer.variables()->get(name);
  const TensorType type = weights->type();
  int bits = 0;
  bool is_signed = true;
  switch (type) {
    case TensorType::int8: bits = 8; break;
    case TensorType::int4: bits = 4; break;
    case TensorType::int2: bits = 2; break;
    case TensorType::bit: bits = 1; break;
    case TensorType::uint8: bits = 8, is_signed = false; break;
    case TensorType::uint4: bits = 4, is_signed = false; break;
    case TensorType::uint2: bits = 2, is_signed = false; break;
    default: return;
  }
  if (is_signed && layer.params()->has("weights_bits")) bits = std::min(bits, layer.params()->get("weights_bits"));
  int low = 0, high = (1 << bits) - 1;
  if (is_signed) {
    high = bits == 1 ? 1 : (1 << (bits - 1)) - 1;
    low = bits == 1 ? 0 : -high;
  }
  uint8_t* bytes = weights->buffer().data();
  for (size_t i = 0; i < weights->size_bytes(); ++i) bytes[i] = uint8_t(int8_t(random.in(low, high)));
}

// A model under construction: layers follow each other; every weights variable is
// filled as it is added.
class Chain {
 public:
  explicit Chain(std::string const& seed) : model_(Model::create()), random_(seed_of(seed)) {}

  Chain& input(int width, int height, int channels, int bits) {
    return add(LayerType::InputData,
               {{"input_width", width}, {"input_height", height}, {"input_channels", channels}, {"input_bits", bits}});
  }
  Chain& add(LayerType type, Params const& params) {
    auto layer = Layer::create(*LayerParams::create(type, params), "l" + std::to_string(count_++));
    model_->add(layer);
    for (auto const& name : layer->variables()->names()) {
      if (name.rfind("weights", 0) == 0) fill_weights(*layer, name, random_);
    }
    last_ = layer;
    return *this;
  }
  Layer& last() { return *last_; }
  Random& random() { return random_; }
  std::unique_ptr<Model> release() { return std::move(model_); }

 private:
  std::unique_ptr<Model> model_;
  Random random_;
  std::shared_ptr<Layer> last_;
  int count_ = 0;
};

Params with(Params base, Params const& overrides) {
  for (auto const& [key, value] : overrides) base[key] = value;
  return base;
}

// Second generation: k x k (3 x 3), stride 1, Same padding, no pooling, ReLU.
Params conv2d(int filters, int bits, int kernel = 3) {
  return {{"filters", filters}, {"kernel_size", kernel}, {"kernel_stride", 1}, {"padding", 1},
          {"pool_type", 0},     {"weights_bits", bits}, {"activation", 1}};
}

// First generation: k x k (3 x 3), stride 1, Same padding, no pooling, 1-bit activations.
Params v1_conv(int filters, int bits, int kernel = 3) {
  return {{"filters", filters}, {"kernel_width", kernel}, {"kernel_height", kernel}, {"stride_x", 1},
          {"stride_y", 1},      {"padding", 1},      {"pool_type", 0},     {"weights_bits", bits},
          {"activation", 1},    {"act_bits", 1}};
}

Params fully_connected(int units, int bits, int activation = 1) {
  return {{"units", units}, {"weights_bits", bits}, {"activation", activation}, {"act_bits", 1}};
}

std::unique_ptr<Model> v2_conv2d(const char* seed, int width, int height, int channels, int filters, int bits,
                                 int kernel = 3) {
  Chain c(seed);
  c.input(width, height, channels, 8).add(LayerType::Conv2D, conv2d(filters, bits, kernel));
  return c.release();
}

std::unique_ptr<Model> v1_convolutional(const char* seed, int width, int height, int channels, int filters,
                                        int bits, int kernel = 3) {
  Chain c(seed);
  c.input(width, height, channels, 1).add(LayerType::Convolutional, v1_conv(filters, bits, kernel));
  return c.release();
}

std::unique_ptr<Model> v1_fully_connected(const char* seed, int width, int height, int channels, int input_bits,
                                          int units, int bits) {
  Chain c(seed);
  c.input(width, height, channels, input_bits).add(LayerType::FullyConnected, fully_connected(units, bits));
  return c.release();
}

// A FullyConnected of 1-bit weights without activation compiled for learning: every
// neuron holds exactly `num_weights` weights of 1 on inputs drawn at random.
std::unique_ptr<Model> v1_learning(const char* seed, int inputs, int units, int num_weights) {
  Chain c(seed);
  c.input(1, 1, inputs, 1).add(LayerType::FullyConnected, fully_connected(units, 1, 0));
  auto weights = c.last().variables()->get("weights");
  uint8_t* bytes = weights->buffer().data();
  std::memset(bytes, 0, weights->size_bytes());
  // The weights are stored with the neuron's index fastest or slowest; strides tell.
  auto const& strides = weights->strides();
  for (int n = 0; n < units; ++n) {
    for (int placed = 0; placed < num_weights;) {
      const size_t at = size_t(n) * strides[0] + size_t(c.random().in(0, inputs - 1)) * strides[1];
      if (bytes[at] == 0) {
        bytes[at] = 1;
        ++placed;
      }
    }
  }
  auto model = c.release();
  model->compile(LearningParams::create(LearningType::VelmoUnsupervised, {{"num_classes", 8},
                                                                          {"num_weights", double(num_weights)},
                                                                          {"initial_plasticity", 1.0},
                                                                          {"learning_competition", 0.0},
                                                                          {"min_plasticity", 0.1},
                                                                          {"plasticity_decay", 0.25}}));
  return model;
}

std::vector<Case> cases() {
  return {
      // The reference row: the ratios are taken against its cost per byte.
      {"v2 Conv2D 3x3 16x16x256->256 8b", Chip::BenchV2, [] { return v2_conv2d("v2c8", 16, 16, 256, 256, 8); }},
      {"v2 Conv2D 3x3 16x16x128->1536 8b", Chip::BenchV2, [] { return v2_conv2d("v2c8big", 16, 16, 128, 1536, 8); }},
      {"v2 Conv2D 3x3 16x16x256->1536 4b", Chip::BenchV2, [] { return v2_conv2d("v2c4", 16, 16, 256, 1536, 4); }},
      {"v2 Conv2D 1x1 16x16x512->1536 4b", Chip::BenchV2,
       [] { return v2_conv2d("v2c4k1", 16, 16, 512, 1536, 4, 1); }},
      {"v2 Conv2D 5x5 16x16x64->1536 4b", Chip::BenchV2,
       [] { return v2_conv2d("v2c4k5", 16, 16, 64, 1536, 4, 5); }},
      {"v2 Conv2D 7x7 16x16x32->1536 4b", Chip::BenchV2,
       [] { return v2_conv2d("v2c4k7", 16, 16, 32, 1536, 4, 7); }},
      {"v2 DepthwiseConv2D 3x3 64x64x512 8b", Chip::BenchV2,
       [] {
         Chain c("v2dw");
         c.input(64, 64, 512, 8).add(LayerType::DepthwiseConv2D, conv2d(1, 8));
         return c.release();
       }},
      {"v2 Conv2DTranspose 3x3/2 16x16x128->1536 8b", Chip::BenchV2,
       [] {
         Chain c("v2ct");
         c.input(16, 16, 128, 8)
             .add(LayerType::Conv2DTranspose,
                  {{"filters", 1536}, {"kernel_size", 3}, {"kernel_stride", 2}, {"weights_bits", 8}, {"activation", 1}});
         return c.release();
       }},
      {"v2 Dense1D 2047->8192 8b", Chip::BenchV2,
       [] {
         Chain c("v2d");
         c.input(1, 1, 2047, 8).add(LayerType::Dense1D, {{"units", 8192}, {"weights_bits", 8}, {"activation", 1}});
         return c.release();
       }},
      {"v2 InputConv2D 3x3 384x384x3->512 8b", Chip::BenchV2,
       [] {
         Chain c("v2ic");
         c.add(LayerType::InputConv2D, with(conv2d(512, 8), {{"input_width", 384},
                                                            {"input_height", 384},
                                                            {"input_channels", 3},
                                                            {"output_bits", 8},
                                                            {"pool_size", 0},
                                                            {"pool_stride", 0}}));
         return c.release();
       },
       true},
      {"v2 BufferTempConv fifo 2 16x16x64->384 8b", Chip::BenchV2,
       [] {
         Chain c("v2btc");
         c.input(16, 16, 64, 8)
             .add(LayerType::BufferTempConv, {{"filters", 384}, {"fifo_size", 2}, {"weights_bits", 8}, {"activation", 1}});
         return c.release();
       }},
      {"v1 InputConvolutional 3x3 256x256x1->512 4b", Chip::DuetV1,
       [] {
         Chain c("v1ic");
         c.add(LayerType::InputConvolutional,
               {{"input_width", 256},   {"input_height", 256}, {"input_channels", 1}, {"kernel_width", 3},
                {"kernel_height", 3},   {"padding", 1},        {"stride_x", 1},       {"stride_y", 1},
                {"filters", 512},       {"weights_bits", 4},   {"padding_value", 0},  {"activation", 1},
                {"act_bits", 1},        {"pool_type", 0}});
         return c.release();
       }},
      {"v1 Convolutional 3x3 16x16x256->512 4b", Chip::DuetV1,
       [] { return v1_convolutional("v1c", 16, 16, 256, 512, 4); }},
      {"v1 Convolutional 3x3 16x16x384->1024 4b", Chip::DuetV1,
       [] { return v1_convolutional("v1cbig", 16, 16, 384, 1024, 4); }},
      // Other kernels and widths: the other layouts of the same recorders.
      {"v1 Convolutional 1x1 16x16x256->2048 4b", Chip::DuetV1,
       [] { return v1_convolutional("v1c1", 16, 16, 256, 2048, 4, 1); }},
      {"v1 Convolutional 5x5 16x16x128->1024 4b", Chip::DuetV1,
       [] { return v1_convolutional("v1c5", 16, 16, 128, 1024, 4, 5); }},
      {"v1 Convolutional 7x7 16x16x64->1024 4b", Chip::DuetV1,
       [] { return v1_convolutional("v1c7", 16, 16, 64, 1024, 4, 7); }},
      {"v1 Convolutional 3x3 16x16x768->1024 2b", Chip::DuetV1,
       [] { return v1_convolutional("v1c2b", 16, 16, 768, 1024, 2); }},
      {"v1 Convolutional 3x3 16x16x512->2048 1b", Chip::DuetV1,
       [] { return v1_convolutional("v1c1b", 16, 16, 512, 2048, 1); }},
      {"v1 SeparableConvolutional 3x3 8x8x1536->2048 4b", Chip::DuetV1,
       [] {
         Chain c("v1sep");
         c.input(8, 8, 1536, 1).add(LayerType::SeparableConvolutional, v1_conv(2048, 4));
         return c.release();
       }},
      {"v1 FullyConnected FNP3 2048->512 4b", Chip::DuetV1,
       [] { return v1_fully_connected("v1f3", 1, 1, 2048, 1, 512, 4); }},
      // A program of a few MB, as large first-generation maps have: the weight packer's share
      // of the map shows.
      {"v1 FullyConnected FNP2 7168->1024 4b", Chip::DuetV1,
       [] { return v1_fully_connected("v1f2mid", 1, 1, 7168, 1, 1024, 4); }},
      {"v1 FullyConnected FNP2 8192->2048 4b", Chip::DuetV1,
       [] { return v1_fully_connected("v1f2", 1, 1, 8192, 1, 2048, 4); }},
      {"v1 FullyConnected FNP2 64x28x32 1b->2048 4b", Chip::DuetV1,
       [] { return v1_fully_connected("v1f2big", 64, 28, 32, 1, 2048, 4); }, true},
      {"v1 FullyConnected learning 8192->2048 1b", Chip::DuetV1, [] { return v1_learning("v1learn", 8192, 2048, 64); }},
  };
}

// The process's resident size or high-water mark ("VmRSS" / "VmHWM"), in bytes; -1
// when /proc does not say.
long long proc_status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0 && line[length] == ':') return std::atoll(line.c_str() + length + 1) * 1024;
  }
  return -1;
}

bool reset_high_water_mark() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

struct Result {
  bool mapped = false;
  size_t program_bytes = 0;
  size_t weights_bytes = 0;
  double map_ms = 0;
  int runs = 0;
  long long heap_added = -1;  // bytes; -1 when not measured
  long long peak_added = -1;  // resident bytes; -1 when not measured
  char digest[65] = {};
  char message[256] = {};
};

std::shared_ptr<Device> make_device(Case const& c, std::unique_ptr<sim::SimDriver>* driver) {
  *driver = std::make_unique<sim::SimDriver>(c.chip == Chip::BenchV2 ? sim::presets::bench_v2(true)
                                                                     : sim::presets::duet_v1());
  std::shared_ptr<HardwareDevice> hardware = HardwareDevice::create(driver->get());
  auto device = std::make_shared<HostDevice>(hardware, Mesh::discover(hardware.get()));
  // A device of the chip's kind (its version and mesh) without the chip.
  if (c.too_large_for_the_chip) return std::make_shared<bench::ChiplessDevice>(device->version(), device->mesh());
  return device;
}

Result run_case(Case const& c) {
  Result result;
  std::unique_ptr<sim::SimDriver> driver;
  auto device = make_device(c, &driver);
  using clock = std::chrono::steady_clock;

  // The timed maps.
  auto model = c.build();
  try {
    double total_ms = 0;
    result.map_ms = 1e300;
    while (result.runs < 20 && (result.runs < 3 || total_ms < 500)) {
      const auto start = clock::now();
      model->map(device, true);
      const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      result.map_ms = std::min(result.map_ms, ms);
      total_ms += ms;
      ++result.runs;
    }
  } catch (std::exception const& e) {
    std::snprintf(result.message, sizeof result.message, "%s", e.what());
    return result;
  }
  bench::Sha256 sha;
  for (auto const& sequence : model->sequences()) {
    auto hw = std::dynamic_pointer_cast<HardwareSequence>(sequence);
    if (!hw) {
      std::snprintf(result.message, sizeof result.message, "a sequence is not on hardware");
      return result;
    }
    const Bytes program = hw->program();
    result.program_bytes += program.size;
    sha.update_sized(program.data, program.size);
  }
  std::snprintf(result.digest, sizeof result.digest, "%s", sha.hex_digest().c_str());
  model.reset();

  // The peak, of one more map of a model built again. The maps above have brought in the
  // code and tables every map uses (no memory of the map's own). The allocator is set
  // back to its defaults, which it moves away from as large blocks are freed: blocks of
  // 128 KiB and more are mapped apart and handed back when freed, as in a fresh process.
  // Freed heap is handed back before the map, so that memory the map reuses is counted.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  malloc_trim(0);
  model = c.build();
  for (auto const& layer : model->layers()) {
    for (auto const& name : layer->variables()->names()) {
      if (name.rfind("weights", 0) == 0) result.weights_bytes += layer->variables()->get(name)->size_bytes();
    }
  }
  malloc_trim(0);
  const long long before = proc_status_bytes("VmRSS");
  const bool reset = reset_high_water_mark();
  const long long held_before = heap::held.load();
  heap::high.store(held_before);
  try {
    model->map(device, true);
  } catch (std::exception const& e) {
    std::snprintf(result.message, sizeof result.message, "%s", e.what());
    return result;
  }
  result.heap_added = heap::high.load() - held_before;
  const long long high = proc_status_bytes("VmHWM");
  if (reset && before >= 0 && high >= 0) result.peak_added = high - before;
  result.mapped = true;
  return result;
}

// Runs the case in a child process and reads its result through a pipe.
Result run_in_child(Case const& c) {
  Result result;
  int fds[2];
  if (pipe(fds) != 0) {
    std::snprintf(result.message, sizeof result.message, "pipe failed");
    return result;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result child = run_case(c);
    const ssize_t written = write(fds[1], &child, sizeof child);
    _exit(written == ssize_t(sizeof child) ? 0 : 1);
  }
  close(fds[1]);
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&result);
  while (got < sizeof result) {
    const ssize_t n = read(fds[0], into + got, sizeof result - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof result) {
    result = Result();
    std::snprintf(result.message, sizeof result.message, "the row's process ended without a result (status %d)",
                  status);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> all = cases();
  std::vector<Case> chosen;
  for (auto const& c : all) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strstr(c.name, argv[i]) != nullptr;
    if (wanted) chosen.push_back(c);
  }

  bool ok = true;
  double reference_ns = 0;
  std::printf("%-50s %11s %11s %10s %4s %8s %7s %8s %7s %7s %7s  %s\n", "layer", "program B", "weights B", "map ms",
              "runs", "ns/B", "vs ref", "heap MB", "/(w+2p)", "RSS MB", "/(w+2p)", "program digest");
  for (auto const& c : chosen) {
    const Result r = run_in_child(c);
    if (!r.mapped) {
      std::printf("%-50s FAIL: %s\n", c.name, r.message);
      std::fflush(stdout);
      ok = false;
      continue;
    }
    const double ns = r.program_bytes ? r.map_ms * 1e6 / double(r.program_bytes) : 0;
    if (&c == &chosen.front() && std::strcmp(c.name, all.front().name) == 0) reference_ns = ns;
    char ratio[16] = "-";
    if (reference_ns > 0) std::snprintf(ratio, sizeof ratio, "%.1fx", ns / reference_ns);
    const double limit = double(r.weights_bytes + 2 * r.program_bytes);
    char heap_peak[16] = "?", heap_ratio[16] = "?", peak[16] = "?", peak_ratio[16] = "?";
    if (r.heap_added >= 0) {
      std::snprintf(heap_peak, sizeof heap_peak, "%.3f", double(r.heap_added) / 1e6);
      std::snprintf(heap_ratio, sizeof heap_ratio, "%.2f", double(r.heap_added) / limit);
    }
    if (r.peak_added >= 0) {
      std::snprintf(peak, sizeof peak, "%.1f", double(r.peak_added) / 1e6);
      std::snprintf(peak_ratio, sizeof peak_ratio, "%.2f", double(r.peak_added) / limit);
    }
    auto expected = kDigests.find(c.name);
    const char* check = expected == kDigests.end() ? "NONE RECORDED"
                        : std::strcmp(expected->second, r.digest) == 0 ? "ok"
                                                                      : "MISMATCH";
    if (std::strcmp(check, "ok") != 0) ok = false;
    std::printf("%-50s %11zu %11zu %10.3f %4d %8.2f %7s %8s %7s %7s %7s  %s %s\n", c.name, r.program_bytes,
                r.weights_bytes, r.map_ms, r.runs, ns, ratio, heap_peak, heap_ratio, peak, peak_ratio, r.digest, check);
    std::fflush(stdout);
  }
  if (!ok) {
    std::printf("A MAPPING FAILED OR PROGRAM DIGESTS DO NOT ALL MATCH THE RECORDED ONES\n");
    return 1;
  }
  return 0;
}
