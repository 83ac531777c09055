// Metrics and bit-width evaluation.

#include "metrics.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>

#include <velmo/runtime_info.h>

#include "numpy_conversion.h"
#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

// A missing name throws std::invalid_argument, which pybind11 raises in Python as ValueError.
int64_t PyMetrics::get(std::string const& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw std::invalid_argument(name + " : no such metrics");
  return found->second;
}

std::vector<std::string> PyMetrics::names() const {
  std::vector<std::string> names;
  names.reserve(values_.size());
  for (auto const& entry : values_) names.push_back(entry.first);
  return names;
}

namespace {

// Converts the array to a Dense of its own integer type and measures it with evaluate_bitwidth;
// float32 answers 0 without any conversion. E.g. an int16 array goes through
// dense_from_numpy_int16 with TensorType::int16.
int core_evaluate_bitwidth(pyb::array variable) {
  const pyb::dtype dtype = variable.dtype();
  std::shared_ptr<Dense> tensor;
  if (dtype.equal(pyb::dtype::of<float>())) return 0;
  if (dtype.equal(pyb::dtype::of<int32_t>())) {
    tensor = dense_from_numpy_int32(variable, TensorType::int32);
  } else if (dtype.equal(pyb::dtype::of<int16_t>())) {
    tensor = dense_from_numpy_int16(variable, TensorType::int16);
  } else if (dtype.equal(pyb::dtype::of<int8_t>())) {
    tensor = dense_from_numpy_int8(variable, TensorType::int8);
  } else if (dtype.equal(pyb::dtype::of<uint8_t>())) {
    tensor = dense_from_numpy_uint8(variable, TensorType::uint8);
  } else {
    // Any other dtype, float64 or uint16 among them, raises RuntimeError.
    throw std::runtime_error("Wrong py::array type: cannot evaluate the bitwidth.");
  }
  return evaluate_bitwidth(*tensor);
}

using MetricsClass = pyb::class_<PyMetrics, std::shared_ptr<PyMetrics>>;

}  // namespace

void declare_evaluate_bitwidth(pyb::module_& m) {
  m.def("evaluate_bitwidth", &core_evaluate_bitwidth, pyb::arg("variable"),
        "Evaluates the maximum bit width that the values of the variable take.\n\n"
        ":param variable: a numpy array of float32, int32, int16, int8 or uint8 values\n"
        ":return: the number of bits the values need (0 for float32 values)");
}

// No constructor is bound, so Python receives Metrics objects only from C++, such as through a
// model's metrics property.
void declare_metrics(pyb::module_& m) {
  MetricsClass(m, "Metrics", "\nA set of 64-bit integer metrics indexed by name.\n");
}

void define_metrics() {
  // __getitem__ makes metrics[name] work; the names property returns a fresh list on each read.
  declared_class<MetricsClass>()
      .def_property_readonly("names", &PyMetrics::names, "The list of metrics names")
      .def("__getitem__", &PyMetrics::get, pyb::arg("name"),
           "Reads a metric: metrics[name].\n\n"
           ":param name: the metric's name, one of names\n"
           ":return: its value, an int\n"
           ":raises ValueError: when no metric of that name was written (\"<name> : no such metrics\")");
}

}  // namespace velmo::py

// Test hook: builds a Metrics from count parallel entries of names and values; a repeated name
// keeps its last value, and a count of zero or less gives an empty Metrics.
extern "C" PyObject* velmo_py_test_metrics(const char* const* names, const int64_t* values, int count) {
  return velmo::py::run_test_hook([&] {
    auto metrics = std::make_shared<velmo::py::PyMetrics>();
    for (int i = 0; i < count; ++i) metrics->set(names[i], values[i]);
    // Cast from the shared pointer, matching the class's std::shared_ptr holder.
    return pybind11::cast(metrics);
  });
}
