// Test hook: what a mapped model's program tells the chip, checked against the layers
// the host computes (the told-layer checks of the C++ tests' support code, built into
// the module for the Python tests and the fuzzers).

#include <string>
#include <vector>

#include <velmo/model.h>

#include "model.h"
#include "support/told_layers.h"
#include "test_hooks.h"

namespace pyb = pybind11;

extern "C" PyObject* velmo_py_test_told_differences(PyObject* model) {
  return velmo::py::run_test_hook([&]() -> pyb::object {
    const pyb::handle object(model);
    if (!pyb::isinstance<velmo::py::PyModel>(object)) throw pyb::type_error("told_differences takes a Model");
    auto& py_model = object.cast<velmo::py::PyModel&>();
    if (!py_model.model) throw pyb::value_error("the model holds no runtime model");
    pyb::list texts;
    for (auto const& text : velmo::testing::told_differences(*py_model.model)) texts.append(pyb::str(text));
    return std::move(texts);
  });
}
