#pragma once
// Registration steps of the module, one per bound area. module.cpp calls them in
// their fixed order.

#include <pybind11/pybind11.h>

namespace velmo::py {

namespace pyb = pybind11;

void define_core_module(pyb::module_& m);

}  // namespace velmo::py
