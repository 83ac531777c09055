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
#include "support/layer_fixtures.h"

namespace {

std::atomic<size_t> refused_from{0};  // 0: every request is served
std::atomic<size_t> largest_request{0};
std::atomic<size_t> counted_from{0};  // 0: no request is counted
std::atomic<size_t> counted_requests{0};

void* allocate(std::size_t size) {
  size_t seen = largest_request;
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
  }
  const size_t counted = counted_from;
  if (counted != 0 && size >= counted) ++counted_requests;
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
// - "dense": 1 x 1 x 131072 -> Dense1D of one unit, whose output takes 1 byte; the
//   input's values, one 8-byte integer per input, take 131072 * 8 = 1048576 bytes.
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
  auto dense = [] {
    ModelBuilder b;
    b.input(1, 1, 131072);
    b.add("dense", LayerType::Dense1D, dense1d_params(1));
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
      {"dense", dense, [] { return samples(1, 1, 1, 131072); }, false,
       "Layer 'dense': the host cannot allocate 1048576 bytes to compute it"},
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
  // The Dense1D's request is exactly 1 MiB.
  HostLimit limit(kMiB);
  auto model = cases()[1].model();
  EXPECT_EQ(run(*model, cases()[1], cases()[1].input())->dimensions(), (Shape{1, 1, 1, 1}));
}

// A dense layer holds one 8-byte value per input for its input's values, and another per
// input for its input shifts only when one of them is not 0: 131072 inputs give one
// request of 1 MiB (131072 * 8 bytes) or more with no shift set or every shift 0, two
// with a shift of 1 on the last input.
TEST(HostMemory, ADenseLayerHoldsItsInputShiftsOnlyWhenOneIsSet) {
  struct Row {
    const char* what;
    int last_shift;  // -1: the variable left as the layer makes it
    size_t requests;
  };
  for (Row const& row : {Row{"shifts as made", -1, 1}, Row{"every shift 0", 0, 1}, Row{"last shift 1", 1, 2}}) {
    SCOPED_TRACE(row.what);
    ModelBuilder b;
    b.input(1, 1, 131072);
    b.add("dense", LayerType::Dense1D, dense1d_params(1));
    auto model = b.release();
    if (row.last_shift >= 0) {
      auto shifts = Dense::create(TensorType::uint8, Shape{131072});
      for (size_t i = 0; i < shifts->size(); ++i) shifts->set_index<uint8_t>(i, 0);
      shifts->set_index<uint8_t>(131071, uint8_t(row.last_shift));
      model->get_layer("dense")->variables()->set("input_shift", std::move(shifts));
    }
    const auto x = samples(1, 1, 1, 131072);
    counted_requests = 0;
    counted_from = kMiB;
    run(*model, cases()[1], x);
    counted_from = 0;
    EXPECT_EQ(counted_requests.load(), row.requests);
  }
}
