#pragma once
// What a layer run on the host raises when the host cannot allocate what it computes,
// and the limit tests set to see it without asking for the memory.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <velmo/layer.h>

namespace velmo::host_forward {

// std::bad_alloc (MemoryError in Python) naming the layer and the bytes of its output:
// "Layer '<name>': the host cannot allocate <bytes> bytes for its output".
class HostMemoryError : public std::bad_alloc {
 public:
  HostMemoryError(Layer const& layer, uint64_t output_bytes);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The test limit: 0 (the default) for none; else a layer whose output takes more bytes is
// refused before it computes, as though its allocation had failed.
void set_memory_limit_for_tests(uint64_t bytes);
uint64_t memory_limit_for_tests();

// Runs `compute`, the layer's computation on the host giving its output of
// `output_bytes` bytes; an allocation it cannot make (or one past the test limit) raises
// HostMemoryError. What it allocated is released as the exception leaves it.
template <class Compute>
auto within_host_memory(Layer const& layer, uint64_t output_bytes, Compute&& compute) -> decltype(compute()) {
  const uint64_t limit = memory_limit_for_tests();
  if (limit != 0 && output_bytes > limit) throw HostMemoryError(layer, output_bytes);
  try {
    return compute();
  } catch (HostMemoryError const&) {
    throw;
  } catch (std::bad_alloc const&) {
    throw HostMemoryError(layer, output_bytes);
  } catch (std::length_error const&) {
    // A container asked for more elements than it can address.
    throw HostMemoryError(layer, output_bytes);
  }
}

}  // namespace velmo::host_forward
