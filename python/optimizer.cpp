// Python face of learning parameters: the Optimizer class and the factory of the
// built-in unsupervised learning rule.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <velmo/learning_params.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

// Packs the six arguments into a map keyed by the parameter names and hands it to
// LearningParams::create under the VelmoUnsupervised learning type. The two counts become doubles,
// and that is exact for every uint32_t because a double holds integers up to 2^53.
std::shared_ptr<LearningParams> core_velmo_unsupervised(uint32_t num_weights, uint32_t num_classes,
                                                        double initial_plasticity, double learning_competition,
                                                        double min_plasticity, double plasticity_decay) {
  const std::map<std::string, double> entries = {
      {"num_weights", double(num_weights)},
      {"num_classes", double(num_classes)},
      {"initial_plasticity", initial_plasticity},
      {"learning_competition", learning_competition},
      {"min_plasticity", min_plasticity},
      {"plasticity_decay", plasticity_decay},
  };
  return LearningParams::create(LearningType::VelmoUnsupervised, entries);
}

// Backs both get and __getattr__, so the two always give the same value or the same error for a
// key.
double optimizer_get(LearningParams const& params, std::string const& key) { return params.get(key); }

using OptimizerClass = pyb::class_<LearningParams, std::shared_ptr<LearningParams>>;

}  // namespace

// Creates only the Optimizer class, with no members, and the factory. Because the class exists
// before m.def runs, the factory's signature can name Optimizer as its return type. The defaults
// mean that VelmoUnsupervised(num_weights=4) gives num_classes 1, initial_plasticity 1.0,
// learning_competition 0.0 and plasticity_decay 0.25.
void declare_optimizer(pyb::module_& m) {
  // The temporary class_ object is dropped, but the Python type stays registered. define_optimizer
  // finds it again through declared_class, using this same OptimizerClass type.
  OptimizerClass(m, "Optimizer", "Optimizer generic parameters");
  m.def("VelmoUnsupervised", &core_velmo_unsupervised, pyb::arg("num_weights"), pyb::arg("num_classes") = 1u,
        pyb::arg("initial_plasticity") = 1.0, pyb::arg("learning_competition") = 0.0,
        // The single-precision value nearest 0.1, as the learning rule stores it.
        pyb::arg("min_plasticity") = double(0.1f), pyb::arg("plasticity_decay") = 0.25,
        "Prepares the unsupervised optimizer for learning of the last layer.\n\n"
        ":param num_weights: number of connections for each neuron: every neuron of the learning layer must hold "
        "exactly num_weights non-zero weights (not the input count), else the map refuses the layer with \"The "
        "number of weights per neuron should match the num_weights VelmoUnsupervised parameter.\"\n"
        ":param num_classes: number of classes when running in a labeled mode\n"
        ":param initial_plasticity: defines how easily the weights will change when learning occurs\n"
        ":param learning_competition: controls competition between neurons\n"
        ":param min_plasticity: defines the minimum level to which plasticity will decay\n"
        ":param plasticity_decay: defines the decay of plasticity with each learning step\n"
        ":return: an Optimizer holding the learning parameters");
}

// Must run after declare_optimizer, because declared_class looks up the type that step registered.
// Python calls __getattr__ only for names that normal lookup misses, so get, learning_type and the
// dunder methods still resolve as usual. Every other attribute name is read as a key, and __dir__
// lists the keys in the same way.
void define_optimizer() {
  declared_class<OptimizerClass>()
      .def("get", &optimizer_get, pyb::arg("key"),
           "Retrieves a value from the LearningParams object.\n\n"
           ":param key: the key of the value\n"
           ":return: the float associated to the key\n"
           ":raises ValueError: if the key is not present")
      .def("__getattr__", &optimizer_get, pyb::arg("key"),
           "Reads a learning parameter as an attribute (optimizer.num_classes): the same as get(key).\n\n"
           ":raises ValueError: for a name that is not a key")
      .def("__copy__", [](LearningParams const& params) { return params.clone(); })
      .def("__dir__", [](LearningParams const& params) { return params.keys(); })
      // No Python type stands for the learning rule; its integer value is given
      // (0: the built-in unsupervised rule).
      .def_property_readonly(
          "learning_type", [](LearningParams const& params) { return uint32_t(params.learning_type()); },
          "The learning rule, as an int: 0 for the built-in unsupervised rule that VelmoUnsupervised prepares.");
}

}  // namespace velmo::py

// Sets one learning parameter on an existing Optimizer from C, returning None through
// run_test_hook. The cast fails for an object that does not hold a LearningParams.
extern "C" PyObject* velmo_py_test_set_learning_param(PyObject* optimizer, const char* key, double value) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    // The cast yields a reference to the object the Python Optimizer holds, so the new value is
    // what later get or attribute reads on that same Optimizer return.
    pybind11::handle(optimizer).cast<velmo::LearningParams&>().set(key, value);
    return pybind11::none();
  });
}
