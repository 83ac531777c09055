#pragma once
// What the host raises when it cannot allocate what a run asks for, and the limit tests
// set to see it without asking for the memory.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer.h>

namespace velmo::host_memory {

// A request for `bytes` of host memory that was refused (std::bad_alloc): "the host
// cannot allocate <bytes> bytes". Where the library allocates the large buffers of a run
// (tensors, a sample's values), a failure carries the size of the request.
class FailedRequest : public std::bad_alloc {
 public:
  explicit FailedRequest(uint64_t bytes);
  uint64_t bytes() const { return bytes_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  uint64_t bytes_;
  std::string message_;
};

// std::bad_alloc (MemoryError in Python) saying what could not be held:
// "<subject>: the host cannot allocate <bytes> bytes <purpose>", or "the memory" in
// place of the bytes when the size of the failed request is not known.
class HostMemoryError : public std::bad_alloc {
 public:
  HostMemoryError(std::string const& subject, std::optional<uint64_t> bytes, std::string const& purpose);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The test limit: 0 (the default) for none; else every request of the library's own
// larger than this many bytes is refused as though its allocation had failed.
void set_limit_for_tests(uint64_t bytes);
uint64_t limit_for_tests();

// Runs `allocate`, which asks for `bytes`; a request past the test limit (not made) or
// one that fails raises FailedRequest(bytes).
template <class Allocate>
auto requested(uint64_t bytes, Allocate&& allocate) -> decltype(allocate()) {
  const uint64_t limit = limit_for_tests();
  if (limit != 0 && bytes > limit) throw FailedRequest(bytes);
  try {
    return allocate();
  } catch (FailedRequest const&) {
    throw;
  } catch (std::bad_alloc const&) {
    throw FailedRequest(bytes);
  } catch (std::length_error const&) {
    // A container asked for more elements than it can address.
    throw FailedRequest(bytes);
  }
}

// `count` copies of `value`: a request of count * sizeof(T) bytes, as `requested` makes it.
template <class T>
std::vector<T> values_of(size_t count, T value = T()) {
  return requested(uint64_t(count) * sizeof(T), [&] { return std::vector<T>(count, value); });
}

// Runs `work`; a request it cannot have raises HostMemoryError(subject(), n, purpose), n
// `needed` when given, else the size of the failed request when known. A HostMemoryError
// from within passes as it is. What `work` allocated is released as the exception leaves.
// The subject and the text are made only then: a run that gets its memory pays for
// neither.
template <class Subject, class Work>
auto within_named(Subject&& subject, std::optional<uint64_t> needed, const char* purpose, Work&& work)
    -> decltype(work()) {
  try {
    return work();
  } catch (HostMemoryError const&) {
    throw;
  } catch (FailedRequest const& failed) {
    throw HostMemoryError(subject(), needed ? needed : failed.bytes(), purpose);
  } catch (std::bad_alloc const&) {
    throw HostMemoryError(subject(), needed, purpose);
  } catch (std::length_error const&) {
    throw HostMemoryError(subject(), needed, purpose);
  }
}

// The same with a subject given.
template <class Work>
auto within(const char* subject, std::optional<uint64_t> needed, const char* purpose, Work&& work)
    -> decltype(work()) {
  return within_named([&] { return std::string(subject); }, needed, purpose, work);
}

// A layer computed on the host: "Layer '<name>': the host cannot allocate <n> bytes to
// compute it", n the size of the request that failed (or "the memory").
template <class Compute>
auto within_layer(Layer const& layer, Compute&& compute) -> decltype(compute()) {
  return within_named([&] { return "Layer '" + layer.get_name() + "'"; }, std::nullopt, "to compute it", compute);
}

}  // namespace velmo::host_memory
