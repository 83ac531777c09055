#pragma once
// Registration steps of the module, one per bound area. module.cpp calls them in
// their fixed order.

#include <pybind11/pybind11.h>

#include <velmo/soc.h>

namespace velmo::py {

namespace pyb = pybind11;

void define_core_module(pyb::module_& m);

// Class Model.
void register_model(pyb::module_& m);
// Class Layer and its nested class Layer.Mapping.
void register_layer(pyb::module_& m);
// Enums LayerType, Padding, PoolType, ActivationType; class LayerParams.
void register_layer_params(pyb::module_& m);
// Class Optimizer; function VelmoUnsupervised.
void register_optimizer(pyb::module_& m);
// Class Variables.
void register_variables(pyb::module_& m);
// Function evaluate_bitwidth.
void register_evaluate_bitwidth(pyb::module_& m);
// Class Metrics.
void register_metrics(pyb::module_& m);
// Class Device (built from Python as a virtual device).
void register_device(pyb::module_& m);
// Class SocDriver.
void register_soc_driver(pyb::module_& m);
// Class HardwareDevice; function devices.
void register_hardware_device(pyb::module_& m);
// Class HwVersion with its presets.
void register_hw_version(pyb::module_& m);
// In the submodule NP: SramSize, SramSize_v1, SramSize_v2, Mesh.
void register_np_mesh(pyb::module_& m);
// In the submodule NP: Ident, Type, Info, NpSpace, MemoryInfo, Component.
void register_np_components(pyb::module_& m);
// Class MapConstraints.
void register_map_constraints(pyb::module_& m);
// Classes ProgramParts, Sequence and Pass.
void register_sequences(pyb::module_& m);
// Classes PowerEvent and PowerMeter.
void register_power_meter(pyb::module_& m);
// The enum soc.ClockMode, without its values (the module body adds them).
pyb::enum_<soc::ClockMode> register_clock_mode_enum(pyb::module_& soc);
// Class ProgramMemoryRequired; function get_program_memory_infos.
void register_program_memory(pyb::module_& m);
// The submodule nn with its twenty functions.
void bind_nn_ops(pyb::module_& m);
// The submodule boardTz318 with get_flash; class SpiFlashController (in core).
void register_tz318_flash(pyb::module_& m);

}  // namespace velmo::py
