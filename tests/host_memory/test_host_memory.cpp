// The host's answer to a layer whose output it cannot allocate. Every allocation of this
// test program goes through the replacement operator new below, which, while a test asks
// it to, refuses each request of at least a given size with std::bad_alloc and records
// the largest request: the host's run meets a real failed allocation without asking for
// the memory (which the sanitizers would stop as too large), and a test can see that a
// refusal came before any large request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <velmo/model.h>
#include <velmo/sim/test_hooks.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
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

// While alive, the host refuses a layer whose output takes more than `bytes` bytes.
class HostLimit {
 public:
  explicit HostLimit(uint64_t bytes) { velmo_sim_set_host_memory_limit(bytes); }
  ~HostLimit() { velmo_sim_set_host_memory_limit(0); }
  HostLimit(HostLimit const&) = delete;
  HostLimit& operator=(HostLimit const&) = delete;
};

constexpr size_t kMiB = size_t(1) << 20;

// 8 x 8 x 1 -> "conv", a 1x1 Conv2D of 16384 filters: 8 * 8 * 16384 = 1048576 outputs,
// int32 without activation (4194304 bytes), uint8 with one (1048576 bytes), summed in
// 64-bit values (8 MiB) first. What the host reads to compute it stays far below 1 MiB.
std::unique_ptr<Model> wide_output_model(int activation) {
  ModelBuilder b;
  b.input(8, 8, 1);
  b.add("conv", LayerType::Conv2D, conv2d_params(16384, {{"kernel_size", 1}, {"activation", activation}}));
  return b.release();
}

std::shared_ptr<Dense> one_sample() { return Dense::create(TensorType::uint8, Shape{1, 8, 8, 1}); }

struct Case {
  int activation;
  TensorType output_type;
  uint64_t output_bytes;
};

const Case kCases[] = {{0, TensorType::int32, 4194304}, {1, TensorType::uint8, 1048576}};

std::string refusal(uint64_t bytes) {
  return "Layer 'conv': the host cannot allocate " + std::to_string(bytes) + " bytes for its output";
}

}  // namespace

// An allocation the host's run cannot make raises std::bad_alloc naming the layer and the
// bytes of its output; what the run allocated is released (the leak check at exit), and
// the next forward of the model runs.
TEST(HostMemory, FailedAllocationNamesTheLayer) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.activation);
    auto model = wide_output_model(c.activation);
    {
      RefusedAllocations refused(kMiB);
      EXPECT_EQ(message_of<std::bad_alloc>([&] { model->forward(one_sample()); }), refusal(c.output_bytes));
    }
    auto out = Tensor::ensure_dense(model->forward(one_sample()));
    EXPECT_EQ(out->dimensions(), (Shape{1, 8, 8, 16384}));
    EXPECT_EQ(out->type(), c.output_type);
  }
}

// The test limit refuses a layer whose output exceeds it before the run asks for anything
// of that size; an output of exactly the limit runs.
TEST(HostMemory, TestLimitRefusesBeforeAllocating) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.activation);
    auto model = wide_output_model(c.activation);
    {
      HostLimit limit(c.output_bytes - 1);
      RefusedAllocations watched(0);
      EXPECT_EQ(message_of<std::bad_alloc>([&] { model->forward(one_sample()); }), refusal(c.output_bytes));
      EXPECT_LT(largest_request.load(), kMiB);
    }
    HostLimit limit(c.output_bytes);
    EXPECT_EQ(Tensor::ensure_dense(model->forward(one_sample()))->dimensions(), (Shape{1, 8, 8, 16384}));
  }
}
