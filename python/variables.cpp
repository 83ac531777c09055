// Python face of a layer's variables: names, reading as numpy arrays, and replacing a
// variable with an array of the numpy dtype that matches its element type.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <velmo/variables.h>

#include "memory_errors.h"
#include "numpy_conversion.h"
#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

using Converter = std::shared_ptr<Dense> (*)(pyb::handle, TensorType);

// The numpy dtype an array written to a variable of this element type must have, and
// the converter that reads it. The narrow types take one byte per element.
struct RequiredArray {
  // The dtype's name as the ValueError text prints it after "expected".
  const char* dtype_name;
  // A factory rather than a stored dtype; converted_for calls it to compare the array's dtype
  // exactly.
  pyb::dtype (*dtype)();
  Converter convert;
};

// Fills *required and returns true for each listed element type. The narrow types share a one-byte
// dtype: an int4, int2 or bit variable takes an int8 array, and a uint4 or uint2 one takes a uint8
// array. On false, *required is left unset and must not be read.
bool required_array_of(TensorType type, RequiredArray* required) {
  switch (type) {
    case TensorType::int32: *required = {"int32", &pyb::dtype::of<int32_t>, &dense_from_numpy_int32}; return true;
    case TensorType::float32:
      *required = {"float32", &pyb::dtype::of<float>, &dense_from_numpy_float32};
      return true;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: *required = {"uint8", &pyb::dtype::of<uint8_t>, &dense_from_numpy_uint8}; return true;
    case TensorType::int16: *required = {"int16", &pyb::dtype::of<int16_t>, &dense_from_numpy_int16}; return true;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::bit: *required = {"int8", &pyb::dtype::of<int8_t>, &dense_from_numpy_int8}; return true;
  }
  // Reached only for a TensorType value that no case names, since the switch has no default.
  return false;
}

std::string unsupported_variable_type_message(std::string const& name, const char* expected,
                                              pyb::dtype const& received) {
  // Example: a float64 array written to an int8 variable 'w' gives "Unsupported variable type for
  // w expected int8 received float64".
  return "Unsupported variable type for " + name + " expected " + expected + " received " +
         std::string(pyb::str(received));
}

// The layer the variables belong to, as a refusal names it.
std::string layer_of(Variables const& variables) {
  // Only variables built as VariablesImpl know their layer. Any other Variables gives an empty
  // layer name in the MemoryError text.
  auto const* built = dynamic_cast<VariablesImpl const*>(&variables);
  return built != nullptr ? built->layer_name() : std::string();
}

pyb::array variables_getitem(Variables const& variables, std::string const& name) {
  // The tensor is fetched before the copy so that its byte count can go into the shortage message.
  // The true here and the false in variables_setitem match the two MemoryError wordings in the
  // docstrings: one for a copy, one for storing.
  const std::shared_ptr<const Dense> tensor = variables.get(name);
  return holding([&] { return variable_shortage(layer_of(variables), name, numpy_size_bytes(*tensor), true); },
                 [&] { return numpy_from_tensor(tensor); });
}

// The array as a tensor of the element type of the variable it replaces, refused unless
// it has the dtype that type needs.
std::shared_ptr<Dense> converted_for(Variables const& variables, std::string const& name, pyb::array const& value) {
  const pyb::dtype dtype = value.dtype();
  // The element type comes from the variable already stored, never from the array, so a write
  // cannot change it.
  const TensorType type = variables.get(name)->type();
  RequiredArray required;
  // An element type with no required array is refused with a message that names the received dtype
  // but no expected one.
  if (!required_array_of(type, &required)) {
    throw std::invalid_argument("Unsupported variable type for " + name + " " + std::string(pyb::str(dtype)));
  }
  // Exact equality: a float64 array for a float32 variable, or int32 for int16, is refused and
  // never cast.
  if (!dtype.equal(required.dtype())) {
    throw std::invalid_argument(unsupported_variable_type_message(name, required.dtype_name, dtype));
  }
  // The converter gets the variable's type as well as the array, so an int8 array written to an
  // int4 variable yields an int4 tensor.
  return required.convert(value, type);
}

// Nothing is stored before the array has been converted and the runtime has checked its
// shape against the layer's (Variables::assign).
void variables_setitem(Variables& variables, std::string const& name, pyb::array value) {
  // The byte count is the array's own, e.g. 288 for a (3, 3, 4, 8) int8 array. Conversion runs
  // inside the second callable, so a refused dtype throws before assign and leaves the variable as
  // it was.
  holding([&] { return variable_shortage(layer_of(variables), name, uint64_t(value.nbytes()), false); },
          [&] { variables.assign(name, converted_for(variables, name, value)); });
}

using VariablesClass = pyb::class_<Variables, std::shared_ptr<Variables>>;

}  // namespace

// The shared_ptr holder matches the type Layer::variables() returns. Only the name is registered
// here; the members come in define_variables.
void declare_variables(pyb::module_& m) { VariablesClass(m, "Variables"); }

void define_variables() {
  // names is a read-only property, and __getitem__ and __setitem__ make variables[name] reads and
  // writes work in Python.
  declared_class<VariablesClass>()
      .def_property_readonly(
          "names", [](Variables const& variables) { return variables.names(); },
          "The names of the layer's variables (weights, thresholds, shifts, lookup tables ...), as a list of str.\n\n"
          "A layer gets its variables when it is added to a model; before that the list is empty.")
      .def("__getitem__", &variables_getitem,
           "Reads a variable: variables[name].\n\n"
           ":param arg0: the variable's name, one of names\n"
           ":return: a new numpy array holding a copy of the values (changing it leaves the variable as it "
           "is), of the variable's shape; its dtype follows the variable's element type: int8 for int8, int4, "
           "int2 and 1-bit variables, uint8 for uint8, uint4 and uint2 ones, else int16, int32 or float32\n"
           ":raises ValueError: when the layer has no variable of that name\n"
           ":raises MemoryError: when the host cannot allocate the copy (\"Layer '<layer>': the host cannot "
           "allocate <n> bytes for a copy of variable '<name>'\", n the bytes of the array)")
      .def("__setitem__", &variables_setitem,
           "Replaces a variable: variables[name] = array. This is how weights are set: a layer's variables "
           "are made with default values (the weights zero) when the layer is added to a model, and are set "
           "before the model is mapped.\n\n"
           ":param arg0: the variable's name, one of names\n"
           ":param arg1: the new values, a numpy array of the dtype that __getitem__ gives for this variable "
           "(int8 for int8, int4, int2 and 1-bit variables, uint8 for uint8, uint4 and uint2 ones, else int16, "
           "int32 or float32; no conversion is made) and of a shape the layer takes for it: the shape "
           "__getitem__ gives. The weights of the first-generation Convolutional, SeparableConvolutional and "
           "FullyConnected layers, which are stored column-major, also take the reversed shape (filters or "
           "units first), as the layer's own order. The shapes come from the layer's parameters and inputs, "
           "never from the values set before. The variable keeps its element type, and the values are stored "
           "as given: a chip refuses to take the layer when its weights need more bits than its "
           "weights_bits.\n\n"
           "Setting a variable of a mapped model does not change the programs the map wrote: a run of the "
           "model (forward, predict, evaluate, fit) then refuses, with RuntimeError \"Model: variable '<name>' "
           "of layer '<layer>' was set after the model was mapped; map the model again\", when the layer is "
           "computed on the chip, until the model is mapped again. A layer the map left to the host computes "
           "with the new values. Setting the values the variable already holds changes nothing, and the "
           "values learning writes back after fit are the model's own.\n"
           ":raises ValueError: when the dtype differs (\"Unsupported variable type for <name> expected <dtype> "
           "received <dtype>\"), when the shape is not one the layer takes (\"Layer '<layer>': variable "
           "'<name>' takes the shape <shape>, got <shape>\", both shapes in the form (3, 3, 4, 8), the two the "
           "layer takes joined by \" or \" for column-major weights), when the layer has no variable of that "
           "name, or when the array has 0 or more than 4 dimensions; nothing is changed then\n"
           ":raises RuntimeError: when an extent of the array is 0\n"
           ":raises MemoryError: when the host cannot allocate the variable's copy of the values (\"Layer "
           "'<layer>': the host cannot allocate <n> bytes for variable '<name>'\", n the bytes of the array); the "
           "variable keeps its values\n"
           ":raises TypeError: when the values are not a numpy array");
}

}  // namespace velmo::py

extern "C" PyObject* velmo_py_test_variable_type(PyObject* variables, const char* name) {
  return velmo::py::run_test_hook([&] {
    // A handle that is not a Variables object makes the cast throw, and run_test_hook turns that
    // into a Python error.
    auto const& held = pybind11::handle(variables).cast<velmo::Variables const&>();
    // Reports the element type's name so that tests can check a write kept the variable's type.
    return pybind11::str(velmo::tensor_type_name(held.get(name)->type()));
  });
}

extern "C" PyObject* velmo_py_test_set_variable(PyObject* variables, const char* name, PyObject* value) {
  return velmo::py::run_test_hook([&] {
    auto& held = pybind11::handle(variables).cast<velmo::Variables&>();
    // Variables::set skips the shape check that assign makes, while converted_for still enforces
    // the dtype. This lets tests store a shape the layer would refuse.
    held.set(name, velmo::py::converted_for(held, name, pybind11::reinterpret_borrow<pybind11::array>(value)));
    return pybind11::none();
  });
}
