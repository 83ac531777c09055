"""ctypes access to the module's test hooks (C functions exported by the module's own
file, outside the Python surface). PyDLL keeps the interpreter lock held, and a hook
that fails leaves a Python error, which ctypes raises."""

import ctypes

import velmo.core as core

_lib = ctypes.PyDLL(core.__file__)


def _hook(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_tensor_to_numpy = _hook(
    "velmo_py_test_tensor_to_numpy",
    ctypes.py_object,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_uint32),
    ctypes.c_int,
    ctypes.c_char_p,
    ctypes.c_size_t,
)
_numpy_to_tensor = _hook(
    "velmo_py_test_numpy_to_tensor", ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int
)
_metrics = _hook(
    "velmo_py_test_metrics",
    ctypes.py_object,
    ctypes.POINTER(ctypes.c_char_p),
    ctypes.POINTER(ctypes.c_int64),
    ctypes.c_int,
)
_build_model = _hook("velmo_py_test_build_model", ctypes.py_object, ctypes.py_object, ctypes.py_object)
_set_layer_mapping = _hook(
    "velmo_py_test_set_layer_mapping",
    ctypes.py_object,
    ctypes.py_object,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_int,
)
_set_layer_param = _hook(
    "velmo_py_test_set_layer_param", ctypes.py_object, ctypes.py_object, ctypes.c_char_p, ctypes.c_int
)
_set_learning_param = _hook(
    "velmo_py_test_set_learning_param", ctypes.py_object, ctypes.py_object, ctypes.c_char_p, ctypes.c_double
)
_variable_type = _hook("velmo_py_test_variable_type", ctypes.py_object, ctypes.py_object, ctypes.c_char_p)
_set_variable = _hook(
    "velmo_py_test_set_variable", ctypes.py_object, ctypes.py_object, ctypes.c_char_p, ctypes.py_object
)
_soc_driver = _hook("velmo_py_test_soc_driver", ctypes.py_object, ctypes.c_int)
_log_power_event = _hook(
    "velmo_py_test_log_power_event", ctypes.py_object, ctypes.c_int64, ctypes.c_uint32, ctypes.c_uint32
)
_power_event = _hook(
    "velmo_py_test_power_event", ctypes.py_object, ctypes.c_int64, ctypes.c_uint32, ctypes.c_uint32
)

# Element types of the runtime's tensors, by value.
TENSOR_TYPES = {
    "int32": 0,
    "float32": 1,
    "uint8": 2,
    "int16": 3,
    "int8": 4,
    "int4": 5,
    "int2": 6,
    "uint4": 7,
    "uint2": 8,
    "bit": 9,
}
ROW_MAJOR = 0
COL_MAJOR = 1
CONVERTERS = {"int32": 0, "float32": 1, "int8": 2, "uint8": 3, "int16": 4}


def tensor_to_numpy(type_name, extents, data: bytes, layout=ROW_MAJOR):
    """numpy_from_tensor of a tensor holding `data` as its storage."""
    dims = (ctypes.c_uint32 * len(extents))(*extents)
    return _tensor_to_numpy(TENSOR_TYPES[type_name], layout, dims, len(extents), data, len(data))


def numpy_to_tensor(source, converter, type_name=None):
    """(type name, extents, layout, storage bytes) of the tensor a converter makes."""
    return _numpy_to_tensor(source, CONVERTERS[converter], TENSOR_TYPES[type_name or converter])


def metrics(values: dict):
    names = (ctypes.c_char_p * len(values))(*[name.encode() for name in values])
    numbers = (ctypes.c_int64 * len(values))(*values.values())
    return _metrics(names, numbers, len(values))


def build_model(layers, inbounds=None):
    """Adds the layers to a model kept until the process ends; inbounds[i] lists the
    indices of the layers feeding layer i (empty: the previous layer)."""
    _build_model(list(layers), inbounds if inbounds is not None else [[] for _ in layers])


def set_layer_mapping(layer, nps, loads=0, stores=0, dual_output=False):
    """A mapping with test components (see the module's layer source); nps < 0 removes it."""
    _set_layer_mapping(layer, nps, loads, stores, int(dual_output))


def set_layer_param(params, key, value):
    """Writes an entry as the runtime does."""
    _set_layer_param(params, key.encode(), value)


def set_learning_param(optimizer, key, value):
    _set_learning_param(optimizer, key.encode(), value)


def variable_type(variables, name):
    """The element type name of a variable ("int4" ...)."""
    return _variable_type(variables, name.encode())


def set_variable(variables, name, value):
    """Stores a numpy array through the library's own set, which checks no shape."""
    _set_variable(variables, name.encode(), value)


def soc_driver(index):
    return _soc_driver(index)


def log_power_event(ts, voltage, current):
    _log_power_event(ts, voltage, current)


def power_event(ts, voltage, current):
    return _power_event(ts, voltage, current)

_program = _hook("velmo_py_test_program", ctypes.py_object, ctypes.py_object)
_program_memory_required = _hook(
    "velmo_py_test_program_memory_required", ctypes.py_object, ctypes.POINTER(ctypes.c_uint64)
)
_hold_constraints = _hook("velmo_py_test_hold_constraints", ctypes.py_object, ctypes.py_object)
_call_held_constraints = _hook(
    "velmo_py_test_call_held_constraints",
    ctypes.py_object,
    ctypes.c_char_p,
    ctypes.py_object,
    ctypes.c_size_t,
    ctypes.c_int,
)


def program(**description):
    """Program bytes written by the engine's serializer (see the module's test hooks for
    the keys: input_dims, output_dims, output_bits, has_activation, thresholds, scales,
    descriptor_slots, passes, learn_mem, version)."""
    return _program(description)


def program_memory_required(*values):
    """A ProgramMemoryRequired holding the six values in field order."""
    return _program_memory_required((ctypes.c_uint64 * 6)(*values))


def hold_constraints(constraints):
    """Keeps the constraints through a C++ shared pointer, as the mapper does (None
    releases them)."""
    _hold_constraints(constraints)


def call_held_constraints(layer_name, source_nps, num_nps, np_type):
    """Calls next_layer_handler, then select_nps, on the held constraints from C++."""
    return _call_held_constraints(layer_name.encode(), list(source_nps), num_nps, int(np_type))


_map_with_constraints = _hook(
    "velmo_py_test_map_with_constraints", ctypes.py_object, ctypes.py_object, ctypes.py_object
)


def map_with_constraints(layers, constraints):
    """Maps a new model of the layers (a chain), hardware only, with the constraints."""
    _map_with_constraints(list(layers), constraints)


_set_host_memory_limit = _hook("velmo_sim_set_host_memory_limit", None, ctypes.c_uint64)


def set_host_memory_limit(limit):
    """Makes the host refuse, as a failed allocation would, each of its own requests (a
    tensor, a layer's values) of more than `limit` bytes (0: no limit)."""
    _set_host_memory_limit(limit)
