#include "memory_errors.h"

namespace velmo::py {

namespace {

std::string cannot_allocate(uint64_t bytes) { return ": the host cannot allocate " + std::to_string(bytes) + " bytes"; }

}  // namespace

std::string model_copy_shortage(uint64_t bytes, bool output) {
  return "Model" + cannot_allocate(bytes) + " for a copy of its " + (output ? "output" : "input");
}

std::string variable_shortage(std::string const& layer, std::string const& name, uint64_t bytes, bool reading) {
  return "Layer '" + layer + "'" + cannot_allocate(bytes) + (reading ? " for a copy of" : " for") + " variable '" +
         name + "'";
}

std::string save_shortage(std::string const& path) {
  return "Model: the host cannot allocate the memory to save it as '" + path + "'; the file is left as it was";
}

}  // namespace velmo::py
