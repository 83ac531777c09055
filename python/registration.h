#pragma once
// Registration steps of the module, two per bound area. module.cpp first runs every
// declare step in their fixed order, which creates each name Python sees (classes
// without members, enums with their values, submodules, functions), then every define
// step, which adds the members of the classes. A signature names a class by its Python
// name only when the class exists when the signature is made; declaring every class
// first lets any member name any class.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <velmo/soc.h>

namespace velmo::py {

namespace pyb = pybind11;

void define_core_module(pyb::module_& m);

// The class object a declare step created, for the define step of the same area.
// `Class` must be the very pyb::class_ type the declare step used.
template <class Class>
Class declared_class() {
  return pyb::reinterpret_borrow<Class>(pyb::type::of<typename Class::type>());
}

// `value` under the type annotation `Typed` (a pyb::typing type), for a signature that
// tells what a function that builds its result by hand returns. Nothing is checked:
// the typing types' own conversion would leak a reference to the value's type.
template <class Typed>
Typed annotated(pyb::object value) {
  return pyb::reinterpret_steal<Typed>(value.release());
}

// Serialized bytes, or None when there are none.
using BytesOrNone = pyb::typing::Optional<pyb::bytes>;

// Class Model.
void declare_model(pyb::module_& m);
void define_model();
// Class Layer and its nested class Layer.Mapping.
void declare_layer(pyb::module_& m);
void define_layer();
// Enums LayerType, Padding, PoolType, ActivationType; class LayerParams.
void declare_layer_params(pyb::module_& m);
void define_layer_params();
// Class Optimizer; function VelmoUnsupervised.
void declare_optimizer(pyb::module_& m);
void define_optimizer();
// Class Variables.
void declare_variables(pyb::module_& m);
void define_variables();
// Function evaluate_bitwidth.
void declare_evaluate_bitwidth(pyb::module_& m);
// Class Metrics.
void declare_metrics(pyb::module_& m);
void define_metrics();
// Class Device (built from Python as a virtual device).
void declare_device(pyb::module_& m);
void define_device();
// Class SocDriver.
void declare_soc_driver(pyb::module_& m);
void define_soc_driver();
// Class HardwareDevice; function devices.
void declare_hardware_device(pyb::module_& m);
void define_hardware_device();
// Class HwVersion; its presets come with its members.
void declare_hw_version(pyb::module_& m);
void define_hw_version();
// In the submodule NP: SramSize, SramSize_v1, SramSize_v2, Mesh.
void declare_np_mesh(pyb::module_& m);
void define_np_mesh();
// In the submodule NP: Ident, Type, Info, NpSpace, MemoryInfo, Component.
void declare_np_components(pyb::module_& m);
void define_np_components();
// Class MapConstraints.
void declare_map_constraints(pyb::module_& m);
void define_map_constraints();
// Classes ProgramParts, Sequence and Pass.
void declare_sequences(pyb::module_& m);
void define_sequences();
// Classes PowerEvent and PowerMeter.
void declare_power_meter(pyb::module_& m);
void define_power_meter();
// The enum soc.ClockMode, without its values (the module body adds them).
pyb::enum_<soc::ClockMode> declare_clock_mode_enum(pyb::module_& soc);
// Class ProgramMemoryRequired; function get_program_memory_infos.
void declare_program_memory(pyb::module_& m);
void define_program_memory();
// The submodule nn with its twenty functions.
void declare_nn_ops(pyb::module_& m);
// The submodule boardTz318 with get_flash; class SpiFlashController (in core).
void declare_tz318_flash(pyb::module_& m);
void define_tz318_flash();

}  // namespace velmo::py
