#pragma once
// What the Python surface raises when the host cannot hold a copy it makes (a model's
// input or output, a variable) or a model being saved: a MemoryError saying what could
// not be held, in place of a bare std::bad_alloc or numpy's own error.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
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

// "Model: the host cannot allocate <bytes> bytes for a copy of its input" (or output).
std::string model_copy_shortage(uint64_t bytes, bool output);
// "Layer '<layer>': the host cannot allocate <bytes> bytes for variable '<name>'"
// (setting it), "... for a copy of variable '<name>'" (reading it).
std::string variable_shortage(std::string const& layer, std::string const& name, uint64_t bytes, bool reading);
// "Model: the host cannot allocate the memory to save it as '<path>'; the file is left
// as it was"
std::string save_shortage(std::string const& path);

// Runs `work`; an allocation it cannot make (std::bad_alloc other than a
// HostMemoryShortage, std::length_error, numpy's MemoryError) raises
// HostMemoryShortage(message). What `work` allocated is released as the exception leaves.
template <class Work>
auto holding(std::string const& message, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (HostMemoryShortage const&) {
    throw;
  } catch (std::bad_alloc const&) {
    throw HostMemoryShortage(message);
  } catch (std::length_error const&) {
    throw HostMemoryShortage(message);
  } catch (pybind11::error_already_set const& error) {
    if (!error.matches(PyExc_MemoryError)) throw;
    throw HostMemoryShortage(message);
  }
}

}  // namespace velmo::py
