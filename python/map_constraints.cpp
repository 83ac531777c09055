// Python face of the mapping constraints. A Python subclass of MapConstraints is built
// as a PyMapConstraints, whose two hooks call the subclass's overrides when the mapper
// reaches them. Objects are held by pybind11's smart holder: a constraints object that
// the mapper keeps through a shared pointer keeps its Python object, and so its
// overrides, alive.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <velmo/map_constraints.h>
#include <velmo/model.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

// Trampoline that pybind11 constructs for Python subclasses of MapConstraints: each hook looks up
// a Python method of its own name and, when the subclass defines none, runs the base class's
// version, so a subclass may override either hook, both or neither.
class PyMapConstraints : public MapConstraints, public pyb::trampoline_self_life_support {
 public:
  using MapConstraints::MapConstraints;

  void next_layer_handler(std::string const& layer_name) const override {
    // The GIL is taken before any Python object is touched, since the mapper reaches this hook
    // from C++ and need not hold it.
    pyb::gil_scoped_acquire gil;
    // The lookup is keyed on the registered type MapConstraints, hence the cast; it yields a null
    // function when the Python type defines no next_layer_handler.
    pyb::function override = pyb::get_override(static_cast<MapConstraints const*>(this), "next_layer_handler");
    if (!override) {
      MapConstraints::next_layer_handler(layer_name);
      return;
    }
    // Whatever the override returns is dropped; an exception it raises leaves as
    // pybind11::error_already_set into the mapper's call.
    override(pyb::str(layer_name));
  }

  std::vector<hw::Ident> select_nps(std::vector<hw::Ident> const& source_nps, size_t num_nps,
                                    hw::Type type) const override {
    pyb::gil_scoped_acquire gil;
    pyb::function override = pyb::get_override(static_cast<MapConstraints const*>(this), "select_nps");
    if (!override) return MapConstraints::select_nps(source_nps, num_nps, type);
    // The override gets copies: nothing it keeps refers into the mapper's lists.
    pyb::list nps;
    for (hw::Ident const& ident : source_nps) nps.append(pyb::cast(ident, pyb::return_value_policy::copy));
    // The override is called as select_nps(list of Ident, int, Type), the Type converted through
    // its own binding.
    pyb::object selected = override(nps, pyb::int_(num_nps), pyb::cast(type));
    // The result may be any Python sequence of Ident; anything else fails with
    // pybind11::cast_error. Its length is not checked against num_nps here.
    return selected.cast<std::vector<hw::Ident>>();
  }
};

namespace {

using MapConstraintsClass = pyb::class_<MapConstraints, PyMapConstraints, pyb::smart_holder>;

}  // namespace

// Registers only the name, holder and docstring of the class; its constructor, properties and
// methods are attached by define_map_constraints.
void declare_map_constraints(pyb::module_& m) {
  MapConstraintsClass(m, "MapConstraints",
                      "The user's limits for mapping a model on one device, given to "
                      "Model._map(device, hw_only, constraints): the largest part of a layer one CNP is given, "
                      "in width, height and filters (cnp_max_width, cnp_max_height, cnp_max_filters: each "
                      "starts at the device's default and takes 1 up to it; 0 or a larger value raises "
                      "ValueError, a negative one TypeError), and on a second-generation device "
                      "hwpr_loopitself.\n\n"
                      "A subclass may override two hooks of the mapper: next_layer_handler(self, layer_name), "
                      "which it calls with the name of each layer it places (its result is ignored), and "
                      "select_nps(self, source_nps, num_nps, type), which chooses the NPs to use from a list. "
                      "Define next_layer_handler, not next_layer: the mapper never calls next_layer, the method "
                      "that calls the hook from Python, so an override of next_layer is never called.");
}

// Attaches the members of the class registered by declare_map_constraints; the three defaults are
// read-only, and the four limits are read and written through the getters and setters of
// MapConstraints.
void define_map_constraints() {
  declared_class<MapConstraintsClass>()
      .def(pyb::init<std::shared_ptr<Device> const&>(), pyb::arg("device"),
           "Obtain hardware constraints from a device.\n\n:param device: the Device the model will be mapped on")
      .def_property_readonly("cnp_max_width_default", &MapConstraints::cnp_max_width_default,
                             "Returns: the default width to use to map a CNP.")
      .def_property_readonly("cnp_max_height_default", &MapConstraints::cnp_max_height_default,
                             "Returns: the default height to use to map a CNP.")
      .def_property_readonly("cnp_max_filters_default", &MapConstraints::cnp_max_filters_default,
                             "Returns: the default filters number to use to map a CNP.")
      .def_property_readonly("device", &MapConstraints::device, "Returns: the Device of the constraints.")
      .def_property("cnp_max_width", &MapConstraints::cnp_max_width, &MapConstraints::set_cnp_max_width,
                    "The width to use to map a CNP.")
      .def_property("cnp_max_height", &MapConstraints::cnp_max_height, &MapConstraints::set_cnp_max_height,
                    "The height to use to map a CNP.")
      .def_property("cnp_max_filters", &MapConstraints::cnp_max_filters, &MapConstraints::set_cnp_max_filters,
                    "The filters number to use to map a CNP.")
      .def_property("hwpr_loopitself", &MapConstraints::hwpr_loopitself, &MapConstraints::set_hwpr_loopitself,
                    "The HWPR NP loopitself feature.")
      .def(
          "next_layer",
          [](MapConstraints const& self, std::string const& layer_name) { self.next_layer_handler(layer_name); },
          pyb::arg("layer_name"),
          "Callback on the layer mapping.\n\n"
          "Calls the hook next_layer_handler with the name; the mapper calls that hook, not this method, for "
          "each layer it places, so a subclass overrides next_layer_handler.\n\n"
          ":param layer_name: the name of the layer")
      .def(
          "select_nps",
          [](MapConstraints const& self, std::vector<hw::Ident> const& source_nps, size_t num_nps, hw::Type type) {
            // The call is virtual: on an instance of a Python subclass it goes through
            // PyMapConstraints, which runs the subclass's override when there is one.
            return self.select_nps(source_nps, num_nps, type);
          },
          pyb::arg("source_nps"), pyb::arg("num_nps"), pyb::arg("type"),
          "Selection from a predefined list of NPs.\n\n"
          ":param source_nps: the list of NP.Ident to choose from\n"
          ":param num_nps: the number of NPs to select\n"
          ":param type: the NP.Type of the NPs\n"
          ":return: the list of selected NP.Ident");
}

}  // namespace velmo::py

namespace {

// Constraints kept by C++ the way the mapper keeps them: through a shared pointer that
// outlives the Python reference.
std::shared_ptr<velmo::MapConstraints>& held_constraints() {
  // A heap object that is never deleted, so no release of a Python-backed constraints object runs
  // during static destruction at process exit.
  static auto* held = new std::shared_ptr<velmo::MapConstraints>();
  return *held;
}

}  // namespace

// Test hook: None drops what is held; any other object replaces it, and the assignment releases
// the one held before. An object that is not a MapConstraints fails with pybind11::cast_error.
extern "C" PyObject* velmo_py_test_hold_constraints(PyObject* constraints) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    if (constraints == Py_None) {
      held_constraints().reset();
    } else {
      held_constraints() = pybind11::handle(constraints).cast<std::shared_ptr<velmo::MapConstraints>>();
    }
    return pybind11::none();
  });
}

// Test hook: calls the held object's hooks in the mapper's order, next_layer_handler with the name
// and then select_nps, and returns the selection as a Python list; type is converted to hw::Type
// with no range check.
extern "C" PyObject* velmo_py_test_call_held_constraints(const char* layer_name, PyObject* source_nps,
                                                         size_t num_nps, int type) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    auto const& constraints = held_constraints();
    // Nothing is held before the first velmo_py_test_hold_constraints call, or after one with
    // None.
    if (!constraints) throw pybind11::value_error("no constraints held");
    constraints->next_layer_handler(layer_name);
    auto sources = pybind11::handle(source_nps).cast<std::vector<velmo::hw::Ident>>();
    return pybind11::cast(constraints->select_nps(sources, num_nps, velmo::hw::Type(type)));
  });
}

// Test hook: builds a model from the given layers and maps it with hw_only true on the
// constraints' own device, so the mapper itself reaches the hooks through the shared pointer.
extern "C" PyObject* velmo_py_test_map_with_constraints(PyObject* layers, PyObject* constraints) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    auto added = pybind11::handle(layers).cast<std::vector<std::shared_ptr<velmo::Layer>>>();
    auto held = pybind11::handle(constraints).cast<std::shared_ptr<velmo::MapConstraints>>();
    // Kept for the whole process, as the layers' mappings belong to its sequences.
    static auto* models = new std::vector<std::unique_ptr<velmo::Model>>();
    std::unique_ptr<velmo::Model> model = velmo::Model::create();
    // Each layer is added with no inbound layer, so each one after the first is fed by the layer
    // added before it.
    for (auto const& layer : added) model->add(layer, {});
    // The model is stored before map runs, so it stays kept even when map throws.
    models->push_back(std::move(model));
    models->back()->map(held->device(), true, held);
    return pybind11::none();
  });
}
