#pragma once
// What the Python surface raises when the host cannot hold a copy it makes (a model's
// input or output, a variable, a device run's input or output, program bytes), a model
// being saved or a model file being loaded: a MemoryError saying what could not be held,
// in place of a bare std::bad_alloc, numpy's own error or pybind11's RuntimeError.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmo::py {

// std::bad_alloc (MemoryError in Python) with a text of its own.
class HostMemoryShortage : public std::bad_alloc {
 public:
  explicit HostMemoryShortage(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "<subject>: the host cannot allocate <bytes> bytes <purpose>", "the memory" in place of
// "<bytes> bytes" when the size is not known.
std::string shortage(std::string const& subject, std::optional<uint64_t> bytes, std::string const& purpose);
// "<subject>: the host cannot allocate <bytes> bytes for a copy of its <what>".
std::string copy_shortage(std::string const& subject, std::optional<uint64_t> bytes, std::string const& what);
// "Model: the host cannot allocate <bytes> bytes for a copy of its input" (or output).
std::string model_copy_shortage(uint64_t bytes, bool output);
// "Layer '<layer>': the host cannot allocate <bytes> bytes for variable '<name>'"
// (setting it), "... for a copy of variable '<name>'" (reading it).
std::string variable_shortage(std::string const& layer, std::string const& name, uint64_t bytes, bool reading);
// "Model: the host cannot allocate the memory to save it as '<path>'; the file is left
// as it was"
std::string save_shortage(std::string const& path);
// "Model: the host cannot allocate <bytes> bytes to load '<path>'".
std::string load_shortage(std::string const& path, std::optional<uint64_t> bytes);

// The size of the request a refusal names, when the library's allocator made it.
std::optional<uint64_t> refused_bytes(std::bad_alloc const& refusal);

// Runs `work`; an allocation it cannot make (std::bad_alloc other than a
// HostMemoryShortage, std::length_error, numpy's MemoryError) raises
// HostMemoryShortage(message(n)), n the size of the refused request when it is known.
// What `work` allocated is released as the exception leaves.
template <class Message, class Work>
auto holding_request(Message&& message, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (HostMemoryShortage const&) {
    throw;
  } catch (std::bad_alloc const& refusal) {
    throw HostMemoryShortage(message(refused_bytes(refusal)));
  } catch (std::length_error const&) {
    throw HostMemoryShortage(message(std::nullopt));
  } catch (pybind11::error_already_set const& error) {
    if (!error.matches(PyExc_MemoryError)) throw;
    throw HostMemoryShortage(message(std::nullopt));
  }
}

// As holding_request, with one message whatever the request, made by `message()` only
// when the request is refused.
template <class Message, class Work>
auto holding(Message&& message, Work&& work) -> decltype(work()) {
  return holding_request([&](std::optional<uint64_t>) { return message(); }, work);
}

// A bytes object holding a copy of the `size` bytes at `data` (left for the caller to
// fill when `data` is null); one Python cannot allocate raises HostMemoryShortage(message).
pybind11::bytes bytes_copy(const char* data, size_t size, std::string const& message);

}  // namespace velmo::py
