// The host's answer to a run whose memory it cannot allocate. Every allocation of this
// test program goes through the replacement operator new below, which, while a test asks
// it to, refuses each request of at least a given size with std::bad_alloc and records
// the largest request: the host's run meets a real failed allocation without asking for
// the memory (which the sanitizers would stop as too large), and a test can see that a
// refusal came before any large request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <velmo/model.h>
#include <velmo/sim/test_hooks.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/host_values.h"
#include "support/layer_fixtures.h"

namespace {

std::atomic<size_t> refused_from{0};  // 0: every request is served
std::atomic<size_t> largest_request{0};

void* allocate(std::size_t size) {
  size_t seen = largest_request;
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
  }
  const size_t limit = refused_from;
  if (limit != 0 && size >= limit) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }

using namespace velmo;
using namespace velmo::test;

namespace {

// While alive, allocations of `from` bytes or more fail; the largest request is recorded.
class RefusedAllocations {
 public:
  explicit RefusedAllocations(size_t from) {
    largest_request = 0;
    refused_from = from;
  }
  ~RefusedAllocations() { refused_from = 0; }
  RefusedAllocations(RefusedAllocations const&) = delete;
  RefusedAllocations& operator=(RefusedAllocations const&) = delete;
};

// While alive, the host refuses each of its own requests of more than `bytes` bytes.
class HostLimit {
 public:
  explicit HostLimit(uint64_t bytes) { velmo_sim_set_host_memory_limit(bytes); }
  ~HostLimit() { velmo_sim_set_host_memory_limit(0); }
  HostLimit(HostLimit const&) = delete;
  HostLimit& operator=(HostLimit const&) = delete;
};

constexpr size_t kMiB = size_t(1) << 20;

std::shared_ptr<Dense> samples(uint32_t n, uint32_t w, uint32_t h, uint32_t c) {
  auto x = Dense::create(TensorType::uint8, Shape{n, w, h, c});
  for (size_t i = 0; i < x->size(); ++i) x->data<uint8_t>()[i] = uint8_t(i % 7);
  return x;
}

struct Case {
  const char* name;
  std::function<std::unique_ptr<Model>()> model;
  std::function<std::shared_ptr<Dense>()> input;
  bool predict;  // predict (float values) in place of forward
  const char* message;
};

// Each case's first request of 1 MiB or more, worked out from its sizes:
// - "conv": 8 x 8 x 1 -> 1x1 Conv2D of 16384 filters without activation; its sums go a
//   band of columns at a time (under 1 MiB) into its output, 8 * 8 * 16384 int32 values:
//   4194304 bytes, the first request as large.
// - "pooled": 256 x 512 x 1 -> 1x1 Conv2D of one filter with 2 x 2 max pooling; the
//   sums it pools, one 8-byte integer per position, take 256 * 512 * 8 = 1048576 bytes,
//   the first request as large (the input and the pooled output are smaller).
// - "split": two samples of 1024 x 1024 x 1 (1 MiB each) into an input layer; the first
//   sample's copy fails, and the input, 2 * 1048576 = 2097152 bytes, is named.
// - "gather": two samples of 768 x 512 x 2 (786432 bytes each) through an input layer:
//   the stacked output takes 1572864 bytes.
// - "float": one sample of 512 x 384 x 2 (393216 bytes) through an input layer, as float
//   values: 4 * 393216 = 1572864 bytes.
std::vector<Case> cases() {
  auto conv = [] {
    ModelBuilder b;
    b.input(8, 8, 1);
    b.add("conv", LayerType::Conv2D, conv2d_params(16384, {{"kernel_size", 1}, {"activation", 0}}));
    return b.release();
  };
  auto pooled = [] {
    ModelBuilder b;
    b.input(256, 512, 1);
    b.add("pooled", LayerType::Conv2D, conv2d_params(1, {{"kernel_size", 1}, {"pool_type", 1}, {"pool_size", 2}}));
    return b.release();
  };
  auto input_only = [](uint32_t w, uint32_t h, uint32_t c) {
    return [=] {
      ModelBuilder b;
      b.input(w, h, c);
      return b.release();
    };
  };
  return {
      {"conv", conv, [] { return samples(1, 8, 8, 1); }, false,
       "Layer 'conv': the host cannot allocate 4194304 bytes to compute it"},
      {"pooled", pooled, [] { return samples(1, 256, 512, 1); }, false,
       "Layer 'pooled': the host cannot allocate 1048576 bytes to compute it"},
      {"split", input_only(1024, 1024, 1), [] { return samples(2, 1024, 1024, 1); }, false,
       "Model: the host cannot allocate 2097152 bytes to split its input into samples"},
      {"gather", input_only(768, 512, 2), [] { return samples(2, 768, 512, 2); }, false,
       "Model: the host cannot allocate 1572864 bytes to gather its output"},
      {"float", input_only(512, 384, 2), [] { return samples(1, 512, 384, 2); }, true,
       "Model: the host cannot allocate 1572864 bytes to gather its output"},
  };
}

std::shared_ptr<const Dense> run(Model& model, Case const& c, std::shared_ptr<Dense> const& x) {
  return Tensor::ensure_dense(c.predict ? model.predict(x) : model.forward(x));
}

void expect_same(Dense const& a, Dense const& b) {
  EXPECT_EQ(a.dimensions(), b.dimensions());
  EXPECT_EQ(a.type(), b.type());
  ASSERT_EQ(a.size_bytes(), b.size_bytes());
  EXPECT_EQ(0, std::memcmp(a.buffer().data(), b.buffer().data(), a.size_bytes()));
}

}  // namespace

// A request the host cannot meet raises std::bad_alloc saying what could not be held and
// how much the failed request asked for; what the run allocated is released (the leak
// check at exit), and the model runs again as before.
TEST(HostMemory, FailedAllocationSaysWhatCouldNotBeHeld) {
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    auto model = c.model();
    const auto x = c.input();
    const auto before = run(*model, c, x);
    {
      RefusedAllocations refused(kMiB);
      EXPECT_EQ(message_of<std::bad_alloc>([&] { run(*model, c, x); }), c.message);
    }
    expect_same(*run(*model, c, x), *before);
  }
}

// The test limit refuses a request of more than its bytes without making it; one of
// exactly the limit is made.
TEST(HostMemory, TestLimitRefusesBeforeAllocating) {
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    auto model = c.model();
    const auto x = c.input();
    {
      HostLimit limit(kMiB - 1);
      RefusedAllocations watched(0);
      EXPECT_EQ(message_of<std::bad_alloc>([&] { run(*model, c, x); }), c.message);
      EXPECT_LT(largest_request.load(), kMiB);
    }
  }
  // The Conv2D's request is exactly 4 MiB.
  HostLimit limit(4 * kMiB);
  auto model = cases()[0].model();
  EXPECT_EQ(run(*model, cases()[0], cases()[0].input())->dimensions(), (Shape{1, 8, 8, 16384}));
}

// A dense layer reads its input a block of inputs at a time, shifted as it goes: over
// 2^20 uint8 inputs (1 MiB), x(i) = i % 7, every weight 1, it computes with the host's
// limit at twice its input, and no request reaches 2 MiB (one 8-byte value per input
// would take 8 MiB, and as much again for its shifts). 2^20 = 7 * 149796 + 4, so the sum
// is 149796 * (0 + 1 + ... + 6) + (0 + 1 + 2 + 3) = 3145716 + 6 = 3145722; twice that
// with every shift 1.
TEST(HostMemory, ADenseLayerHoldsNoCopyOfItsInputPerInput) {
  constexpr uint32_t kInputs = 1u << 20;
  struct Row {
    const char* what;
    LayerType type;
    int shift;  // every input shift; -1: the variable left as the layer makes it
    int64_t expected;
  };
  const Row rows[] = {
      {"Dense1D, shifts as made", LayerType::Dense1D, -1, 3145722},
      {"Dense1D, every shift 0", LayerType::Dense1D, 0, 3145722},
      {"Dense1D, every shift 1", LayerType::Dense1D, 1, 6291444},
      {"FullyConnected", LayerType::FullyConnected, -1, 3145722},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    ModelBuilder b;
    b.input(1, 1, kInputs);
    const bool v2 = row.type == LayerType::Dense1D;
    auto layer = b.add("dense", row.type,
                       v2 ? dense1d_params(1, {{"activation", 0}})
                          : fully_connected_params(1, {{"activation", 0}, {"weights_bits", 8}}));
    layer->variables()->set("weights", filled_with(TensorType::int8, v2 ? Shape{kInputs, 1} : Shape{1, kInputs}, 1));
    if (row.shift >= 0) layer->variables()->set("input_shift", filled_with(TensorType::uint8, Shape{kInputs}, row.shift));
    auto model = b.release();
    const auto x = samples(1, 1, 1, kInputs);
    HostLimit limit(2 * kMiB);
    RefusedAllocations watched(0);
    const auto out = model->forward(x);
    EXPECT_EQ(values_of(*Tensor::ensure_dense(out)), std::vector<int64_t>{row.expected});
    EXPECT_LT(largest_request.load(), 2 * kMiB);
  }
}
