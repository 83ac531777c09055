// Python face of layer descriptions: the enums a layer's parameters use and the
// parameter dictionary, with composite keys that read two plain keys at once.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_params.h>
#include <velmo/layer_types.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

// Built when the module is loaded, before any Python code runs; never changed.
const std::map<std::string, std::vector<std::string>> composite_param_keys = {
    {"kernel_size", {"kernel_width", "kernel_height"}},
    {"kernel_stride", {"stride_x", "stride_y"}},
    {"pool_size", {"pooling_width", "pooling_height"}},
    {"pool_stride", {"pooling_stride_x", "pooling_stride_y"}},
};

// A plain key's value is an int, a composite key's a list of ints.
using ParamValue = pyb::typing::Union<pyb::int_, pyb::typing::List<pyb::int_>>;

// A plain key wins over a composite key of the same name. The plain keys of a composite
// key are not tested first: a missing one fails in the dictionary itself.
ParamValue layer_params_get(LayerParams const& params, std::string const& key) {
  // keys() is copied into a vector and searched linearly, so each lookup makes one pass over all
  // plain keys; the composite table is consulted only when this search misses.
  const std::vector<std::string> keys = params.keys();
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
    // A plain key always yields a single Python int, even when its name is also a composite key.
    return annotated<ParamValue>(pyb::int_(params.get(key)));
  }
  const auto composite = composite_param_keys.find(key);
  if (composite != composite_param_keys.end()) {
    pyb::list values;
    // Values come in the table's order, width or x first: kernel_size on params with kernel_width
    // 3 and kernel_height 5 gives [3, 5].
    for (std::string const& plain : composite->second) values.append(pyb::int_(params.get(plain)));
    return annotated<ParamValue>(std::move(values));
  }
  // pybind11 turns std::invalid_argument into a Python ValueError; because __getattr__ uses this
  // function too, an unknown attribute name raises ValueError and not AttributeError.
  throw std::invalid_argument("Key " + key + " not found");
}

// Registers the four enums at module level; export_values also puts each value name straight into
// the module, so velmo's LayerType.Add and Add both resolve.
void register_enums(pyb::module_& m) {
  // All four enums export into the same module namespace, so a new value here must not reuse a
  // name already taken by another enum, such as Valid, Max or ReLU.
  pyb::enum_<LayerType>(m, "LayerType", "The layer type")
      .value("Unknown", LayerType::Unknown)
      .value("InputData", LayerType::InputData)
      .value("InputConvolutional", LayerType::InputConvolutional)
      .value("FullyConnected", LayerType::FullyConnected)
      .value("Convolutional", LayerType::Convolutional)
      .value("SeparableConvolutional", LayerType::SeparableConvolutional)
      .value("Add", LayerType::Add)
      .value("Dense2D", LayerType::Dense2D)
      .value("Concatenate", LayerType::Concatenate)
      .value("Conv2D", LayerType::Conv2D)
      .value("InputConv2D", LayerType::InputConv2D)
      .value("DepthwiseConv2D", LayerType::DepthwiseConv2D)
      .value("Conv2DTranspose", LayerType::Conv2DTranspose)
      .value("ExtractToken", LayerType::ExtractToken)
      .value("Dequantizer", LayerType::Dequantizer)
      .value("DepthwiseConv2DTranspose", LayerType::DepthwiseConv2DTranspose)
      .value("BufferTempConv", LayerType::BufferTempConv)
      .value("DepthwiseBufferTempConv", LayerType::DepthwiseBufferTempConv)
      .value("StatefulRecurrentLegacy", LayerType::StatefulRecurrentLegacy)
      .value("Dense1D", LayerType::Dense1D)
      .export_values();

  // Like LayerType, these names are exported to module scope, which is why they must stay distinct
  // from every other exported value.
  pyb::enum_<Padding>(m, "Padding",
                      "Sets the effective padding of the input for convolution, thereby determining the "
                      "output dimensions. Naming conventions are the same as Keras/Tensorflow.")
      .value("Valid", Padding::Valid, "No padding")
      .value("Same", Padding::Same, "Padded so that output size is input size divided by the stride")
      .export_values();

  pyb::enum_<PoolType>(m, "PoolType", "The pooling type")
      .value("NoPooling", PoolType::NoPooling, "No pooling applied")
      .value("Max", PoolType::Max, "Maximum pixel value is selected")
      .value("Average", PoolType::Average, "Average pixel value is selected")
      .export_values();

  pyb::enum_<ActivationType>(m, "ActivationType", "The activation type")
      .value("NoActivation", ActivationType::NoActivation, "No activation is applied")
      .value("ReLU", ActivationType::ReLU, "ReLU activation is selected")
      .value("LUT", ActivationType::LUT, "LUT activation is selected")
      .export_values();
}

using LayerParamsClass = pyb::class_<LayerParams, std::shared_ptr<LayerParams>>;

}  // namespace

// Only the enums and the bare class object are created here; methods are attached later in
// define_layer_params, which must run after this call because it looks the class up through
// declared_class.
void declare_layer_params(pyb::module_& m) {
  register_enums(m);
  LayerParamsClass(m, "LayerParams", "Parameters dictionary for layers");
}

void define_layer_params() {
  declared_class<LayerParamsClass>()
      .def(pyb::init([](LayerType layer_type, std::map<std::string, int> const& entries) {
             return LayerParams::create(layer_type, entries);
           }),
           pyb::arg("layer_type"), pyb::arg("entries"),
           "Creates a generic LayerParams object.\n\n"
           "Each layer type reads its own keys, and the two IP generations name them differently "
           "(kernel_width and kernel_height against kernel_size, ...): docs/layers.md of the source tree lists "
           "the keys of every layer type with their meaning and the values the chips accept, and the layer's "
           "variables.\n\n"
           ":param layer_type: the type of layer\n"
           ":param entries: a dictionary of key (string) and value (int) pairs")
      .def("get", &layer_params_get, pyb::arg("key"),
           "Retrieves a value from the LayerParams object.\n\n"
           ":param key: the key of the value\n"
           ":return: the int associated to the key\n"
           ":raises ValueError: if the value is not present")
      .def("__getattr__", &layer_params_get, pyb::arg("key"),
           "Reads a value as an attribute (params.kernel_width): the same as get(key).\n\n"
           ":raises ValueError: for a name that is not a key, so hasattr raises too rather than answering False")
      .def("__copy__", [](LayerParams const& params) { return params.clone(); })
      .def("__dir__", [](LayerParams const& params) { return params.keys(); })
      .def("has", [](LayerParams const& params, std::string const& key) { return params.has(key); },
           pyb::arg("key"),
           "Checks whether a key is present in the LayerParams object.\n\n"
           ":param key: the key to look for\n"
           ":return: True if present, otherwise False")
      .def_property_readonly(
          "layer_type", [](LayerParams const& params) { return params.layer_type(); },
          "The LayerType the parameters were made for.");
}

}  // namespace velmo::py

// Test hook that writes one key into an existing LayerParams in place, although Python code can
// only read the object; because the cast yields a reference, the change is seen through every
// Python reference to that object.
extern "C" PyObject* velmo_py_test_set_layer_param(PyObject* params, const char* key, int value) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    // The cast fails with pybind11's cast error when params is not a LayerParams. The key is used
    // as given: should a name such as kernel_size become a plain key, get returns that single int
    // instead of the composite pair.
    pybind11::handle(params).cast<velmo::LayerParams&>().set(key, value);
    return pybind11::none();
  });
}
