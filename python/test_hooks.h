#pragma once
// C functions through which Python tests reach what the Python surface hands out only
// after later steps (a model's metrics, a mapped layer, a device's SoC driver). Tests
// call them through ctypes.PyDLL on the module's own file, which holds the interpreter
// lock: each returns a new reference, or null with a Python error set. They are not
// part of the Python surface.

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#define VELMO_PY_TEST_EXPORT __attribute__((visibility("default")))

extern "C" {

// A new numpy array made by numpy_from_tensor from a tensor of the given element type
// (TensorType value) and layout (0 RowMajor, 1 ColMajor) holding a copy of `size` bytes.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_tensor_to_numpy(int type, int layout, const uint32_t* extents, int ndims,
                                                             const void* bytes, size_t size);

// Converts `source` with one of the five converters (0 int32, 1 float32, 2 int8, 3 uint8,
// 4 int16) into a tensor of element type `type`, and describes the tensor as a tuple
// (type name, list of extents, layout value, bytes of its storage).
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_numpy_to_tensor(PyObject* source, int converter, int type);

// Writes one entry of a LayerParams or of an Optimizer (as the runtime does). Return None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_set_layer_param(PyObject* params, const char* key, int value);
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_set_learning_param(PyObject* optimizer, const char* key, double value);

// The element type name ("int4" ...) of a variable of a Variables object.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_variable_type(PyObject* variables, const char* name);
// Replaces a variable with a numpy array through the library's own Variables::set, which
// checks no shape (as a C++ user of the library may). Returns None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_set_variable(PyObject* variables, const char* name, PyObject* value);

// A Metrics object holding `count` name/value pairs.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_metrics(const char* const* names, const int64_t* values, int count);

// Adds the layers (a list of Layer) to a new model, in order; inbounds[i] is the list of
// indices of the layers that feed layer i (an empty list: the previous layer, or none
// for the first). The model stays alive until the process ends. Returns None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_build_model(PyObject* layers, PyObject* inbounds);

// Gives the layer a mapping with `nps` NP components, `loads` (0 or 1) skip-DMA load
// and `stores` (0 to 2) skip-DMA store components, the stores marked as dual output
// when `dual_output` is not 0; a negative `nps` removes the mapping. Returns None.
// The NP components: 0 and 1 differ only in single_buffer; from 2 on they differ in
// ident and start_neuron. See layer.cpp for the values.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_set_layer_mapping(PyObject* layer, int nps, int loads, int stores,
                                                               int dual_output);

// The SocDriver of the host driver at `index` (velmo::get_drivers()), or None when that
// driver is not a system-on-chip driver. IndexError past the end.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_soc_driver(int index);

// Logs one event into the process-wide power meter. Returns None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_log_power_event(int64_t ts, uint32_t voltage, uint32_t current);

// A PowerEvent object holding the three values.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_power_event(int64_t ts, uint32_t voltage, uint32_t current);

// Program bytes written by the engine's serializer, described by a dict (every key
// optional): "version" (packed HwVersion, default Bench_v2), "input_dims" ([8, 8, 1]),
// "output_dims" ([2, 1, 3]), "output_bits" (8), "has_activation" (True), "thresholds"
// and "scales" ([]), "descriptor_slots" (4), "passes" ([[0]]: one list per pass, one
// layer record per entry, the entry the word count of its FNP2 filters track, 0 for
// none; the first pass starts with the input/output record), "learn_mem" (the words
// of the learning layer's FNP2 memory, none by default).
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_program(PyObject* description);

// A ProgramMemoryRequired holding the six values, in field order.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_program_memory_required(const uint64_t* values);

// Keeps the MapConstraints object (None releases it) through a C++ shared pointer, as
// the mapper does. Returns None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_hold_constraints(PyObject* constraints);

// Calls the held constraints' hooks from C++: next_layer_handler(layer_name), then
// select_nps(source_nps, num_nps, type), whose result it returns as a list.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_call_held_constraints(const char* layer_name, PyObject* source_nps,
                                                                   size_t num_nps, int type);

// Adds the layers (a list of Layer) to a new model, each fed by the previous one, and
// maps it with only hardware allowed, through the constraints and onto their device.
// The model stays alive until the process ends. Returns None.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_map_with_constraints(PyObject* layers, PyObject* constraints);

// What the program of a mapped Model tells the chip against the layers the host
// computes: a list of texts, one per difference ("layer 'c' (Conv2D): stride: chip 1,
// host 3"), empty when they agree or the model is not mapped.
VELMO_PY_TEST_EXPORT PyObject* velmo_py_test_told_differences(PyObject* model);
}

namespace velmo::py {

// Runs a hook's body; an exception becomes the Python error the module's own
// translation gives it (std::invalid_argument a ValueError, and so on).
template <class Body>
PyObject* run_test_hook(Body body) {
  try {
    return body().release().ptr();
  } catch (...) {
    pybind11::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace velmo::py
