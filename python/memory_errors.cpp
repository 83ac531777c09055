/*
 * Builds the texts of the MemoryError messages raised when the host cannot allocate, most of them
 * through host_memory::HostMemoryError so they read like the runtime's own refusals. The other
 * helpers fix the subject or purpose of shortage, refused_bytes recovers a refusal's size, and
 * bytes_copy turns a failed Python bytes allocation into HostMemoryShortage.
 */
#include "memory_errors.h"

// The runtime's own refusal, which carries the size of its request, and its text.
#include "host_memory.h"

namespace velmo::py {

std::string shortage(std::string const& subject, std::optional<uint64_t> bytes, std::string const& purpose) {
  // what() is copied into the returned string before the temporary error is destroyed at the end
  // of the statement.
  return host_memory::HostMemoryError(subject, bytes, purpose).what();
}

std::string copy_shortage(std::string const& subject, std::optional<uint64_t> bytes, std::string const& what) {
  return shortage(subject, bytes, "for a copy of its " + what);
}

std::string model_copy_shortage(uint64_t bytes, bool output) {
  return copy_shortage("Model", bytes, output ? "output" : "input");
}

std::string variable_shortage(std::string const& layer, std::string const& name, uint64_t bytes, bool reading) {
  return shortage("Layer '" + layer + "'", bytes, (reading ? "for a copy of variable '" : "for variable '") + name + "'");
}

std::string save_shortage(std::string const& path) {
  return "Model: the host cannot allocate the memory to save it as '" + path + "'; the file is left as it was";
}

std::string load_shortage(std::string const& path, std::optional<uint64_t> bytes) {
  return shortage("Model", bytes, "to load '" + path + "'");
}

std::optional<uint64_t> refused_bytes(std::bad_alloc const& refusal) {
  // Only a FailedRequest carries a size; any other bad_alloc, such as one from plain operator new,
  // gives none.
  if (auto const* failed = dynamic_cast<host_memory::FailedRequest const*>(&refusal)) return failed->bytes();
  return std::nullopt;
}

pybind11::bytes bytes_copy(const char* data, size_t size, std::string const& message) {
  PyObject* copy = PyBytes_FromStringAndSize(data, Py_ssize_t(size));
  if (copy == nullptr) {
    // Only a MemoryError is translated; any other Python error is rethrown as it stands.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw pybind11::error_already_set();
    // The Python error indicator is cleared so that it is not left set beside the C++ exception
    // that replaces it.
    PyErr_Clear();
    throw HostMemoryShortage(message);
  }
  return pybind11::reinterpret_steal<pybind11::bytes>(copy);
}

}  // namespace velmo::py
