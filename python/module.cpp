// Entry point of the extension module velmo.core: interpreter check, the multi-phase
// module definition with its single execution step, and the registration order.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <mutex>

#include <velmo/hw.h>
#include <velmo/runtime_info.h>
#include <velmo/soc.h>

#include "interpreter_check.h"
#include "registration.h"

namespace velmo::py {

namespace {

// Builds the velmo.core extension module through CPython's multi-phase initialisation. PyInit_core
// first checks that the running interpreter matches the one the module was built for. It then
// prepares the binding library's internals and returns a module definition that is created once
// per process. CPython runs exec_core_module on the new module object, which passes it to
// define_core_module. That function declares every enum, class and submodule in a fixed order,
// then calls the define_ functions that add members, and any failure surfaces as ImportError.
void register_backend_type(pyb::module_& m) {
  pyb::enum_<BackendType>(m, "BackendType")
      .value("Software", BackendType::Software)
      .value("Hardware", BackendType::Hardware)
      .value("Hybrid", BackendType::Hybrid)
      .export_values();
}

// The member named none is an ordinary enum value exported as IpVersion.none; it is distinct from
// Python's None.
void register_ip_version(pyb::module_& m) {
  pyb::enum_<IpVersion>(m, "IpVersion", "The reference Velmo IP version")
      .value("none", IpVersion::none)
      .value("v1", IpVersion::v1)
      .value("v2", IpVersion::v2)
      .export_values();
}

// The soc submodule holds the clock-mode enum; declare_clock_mode_enum returns an object whose
// value and export_values calls chain like a fresh enum's.
void register_soc_submodule(pyb::module_& m) {
  auto soc = m.def_submodule("soc", "Velmo Halvo specific functions");
  declare_clock_mode_enum(soc)
      .value("Performance", soc::ClockMode::Performance)
      .value("Economy", soc::ClockMode::Economy)
      .value("LowPower", soc::ClockMode::LowPower)
      .export_values();
}

}  // namespace

void define_core_module(pyb::module_& m) {
  // The order below is the order in which Python sees names appear; keep it.
  m.doc() = "Velmo core library";                                       // 1
  // velmo::version() may return null; in that case __version__ is set to None instead of building
  // a str from a null pointer.
  const char* version_text = velmo::version();                          // 2
  m.attr("__version__") = version_text ? pyb::object(pyb::str(version_text)) : pyb::object(pyb::none());
  register_backend_type(m);                                             // 3
  declare_model(m);                                                     // 4
  declare_layer(m);                                                     // 5
  declare_layer_params(m);                                              // 6
  declare_optimizer(m);                                                 // 7
  declare_variables(m);                                                 // 8
  declare_evaluate_bitwidth(m);                                         // 9
  declare_metrics(m);                                                   // 10
  declare_device(m);                                                    // 11
  declare_soc_driver(m);                                                // 12
  declare_hardware_device(m);                                           // 13
  declare_hw_version(m);                                                // 14
  declare_np_mesh(m);                                                   // 15
  declare_np_components(m);                                             // 16
  declare_map_constraints(m);                                           // 17
  declare_sequences(m);                                                 // 18
  declare_power_meter(m);                                               // 19
  register_soc_submodule(m);                                            // 20
  declare_program_memory(m);                                            // 21
  declare_nn_ops(m);                                                    // 22
  register_ip_version(m);                                               // 23
  declare_tz318_flash(m);                                               // 24

  // Members last, once every class they may name exists.
  define_model();
  define_layer();
  define_layer_params();
  define_optimizer();
  define_variables();
  define_metrics();
  define_device();
  define_soc_driver();
  define_hardware_device();
  define_hw_version();
  define_np_mesh();
  define_np_components();
  define_map_constraints();
  define_sequences();
  define_power_meter();
  define_program_memory();
  define_tz318_flash();
}

}  // namespace velmo::py

namespace {

// Runs as the Py_mod_exec slot on a module object CPython has already created. Borrowing the
// reference leaves ownership with CPython. It returns 0 on success and -1 with a Python error set
// otherwise. Exceptions not derived from std::exception are not caught here.
int exec_core_module(PyObject* module) {
  try {
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
    velmo::py::define_core_module(m);
    return 0;
  } catch (pybind11::error_already_set& e) {
    // A Python error raised inside a binding is kept as the cause of a new ImportError with the
    // message "initialization failed".
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  // Reached only after a catch block has set the error, so CPython receives -1 together with a
  // pending ImportError.
  return -1;
}

// The list ends with a zeroed entry, which CPython scans for. There is no Py_mod_create slot, so
// CPython creates a plain module object before calling the exec slot.
PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_core_module)},
    {0, nullptr},
};

// m_size 0 means no per-module state is allocated, so no traverse, clear or free callbacks are
// needed.
PyModuleDef core_definition = {
    PyModuleDef_HEAD_INIT,
    "core",      // m_name
    nullptr,     // m_doc: the execution step sets __doc__
    0,           // m_size
    nullptr,     // m_methods
    core_slots,  // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

}  // namespace

// Default visibility keeps the symbol exported, so the import system can find it by the name
// PyInit_core.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_core() {
  const char* running = Py_GetVersion();
  // The version check runs before any binding-library state is touched; on a mismatch the
  // ImportError names both the compiled and the running version strings.
  if (!velmo::py::interpreter_version_matches(running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 velmo::py::kCompiledPythonVersion, running);
    return nullptr;
  }
  try {
    // Sets up the binding library's shared internal registry. A C++ exception from it becomes an
    // ImportError, because it must not cross this C entry point.
    pybind11::detail::ensure_internals();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  static PyObject* definition = nullptr;
  static std::once_flag once;
  // call_once makes every later call in the process reuse the first result, including a null one.
  std::call_once(once, [] { definition = PyModuleDef_Init(&core_definition); });
  // After a failed first call, later calls return null with no error pending, because the first
  // call's error was already consumed. This line then supplies an ImportError so a null result
  // never comes back without an exception.
  if (definition == nullptr && !PyErr_Occurred())
    PyErr_SetString(PyExc_ImportError, "internal error: module definition could not be initialised");
  return definition;
}
