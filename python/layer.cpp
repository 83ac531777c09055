// Python face of a layer: a thin view over the runtime's layer, held by shared
// ownership, and of its hardware mapping (Layer.Mapping).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/model.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

// NP.Type to the kind of component a layer asks about; the two types of a family map
// to the same kind.
ComponentKind component_kind_of(hw::Type type) {
  switch (type) {
    case hw::Type::HRC: return ComponentKind::HRC;
    case hw::Type::CNP1:
    case hw::Type::CNP2: return ComponentKind::CNP;
    case hw::Type::FNP2:
    case hw::Type::FNP3: return ComponentKind::FNP;
    case hw::Type::SKIP_DMA_STORE:
    case hw::Type::SKIP_DMA_LOAD: return ComponentKind::SKIP_DMA;
    case hw::Type::TNP_B: return ComponentKind::TNP_B;
    case hw::Type::TNP_R: return ComponentKind::TNP_R;
    case hw::Type::DMA_ENDPOINT: return ComponentKind::DMA;
  }
  return ComponentKind::NONE;
}

pyb::list extents_of(Shape const& shape) {
  pyb::list extents;
  for (uint32_t extent : shape.extents()) extents.append(extent);
  return extents;
}

// One input: a flat list of its extents; none or several: a list of such lists.
pyb::list layer_input_dims(Layer const& layer) {
  const std::vector<Shape> inputs = layer.input_dimensions();
  if (inputs.size() == 1) return extents_of(inputs.front());
  pyb::list dims;
  for (Shape const& input : inputs) dims.append(extents_of(input));
  return dims;
}

pyb::list layer_output_dims(Layer const& layer) { return extents_of(layer.output_dimensions()); }

// Every list below holds copies, so that nothing handed out refers into the mapping.
std::vector<hw::Component> layer_mapping_nps(Layer::Mapping const& mapping) {
  if (!mapping.components) return {};
  return *mapping.components;
}

// Every mapping the engine stores is a LayerMapping; another kind has no skip DMA.
std::vector<hw::Component> layer_mapping_skipdma_loads(Layer::Mapping const& mapping) {
  auto const* layer_mapping = dynamic_cast<LayerMapping const*>(&mapping);
  if (layer_mapping == nullptr) return {};
  hw::Component const* load = layer_mapping->skipdma_load();
  if (load == nullptr) return {};
  return {*load};
}

// The ordinary store first, then the dual-output store.
std::vector<hw::Component> layer_mapping_skipdma_stores(Layer::Mapping const& mapping) {
  auto const* layer_mapping = dynamic_cast<LayerMapping const*>(&mapping);
  if (layer_mapping == nullptr) return {};
  std::vector<hw::Component> stores;
  if (hw::Component const* store = layer_mapping->skipdma_store()) stores.push_back(*store);
  if (hw::Component const* dual = layer_mapping->skipdma_store_dual_output()) stores.push_back(*dual);
  return stores;
}

using LayerClass = pyb::class_<Layer, std::shared_ptr<Layer>>;
using MappingClass = pyb::class_<Layer::Mapping, std::shared_ptr<Layer::Mapping>>;

}  // namespace

void declare_layer(pyb::module_& m) {
  LayerClass layer(m, "Layer");
  MappingClass(layer, "Mapping", "The mapping of a Layer on one or more Neural Processors.");
}

void define_layer() {
  declared_class<MappingClass>()
      .def_property_readonly("nps", &layer_mapping_nps,
                             "The Neural Processors that run the layer, as a list of ``NP.Component`` objects.")
      .def_property_readonly("skipdma_loads", &layer_mapping_skipdma_loads,
                             "The skip DMA load engine of the layer, as a list of zero or one ``NP.Component`` "
                             "objects.")
      .def_property_readonly("skipdma_stores", &layer_mapping_skipdma_stores,
                             "The skip DMA store engines of the layer, as a list of zero to two ``NP.Component`` "
                             "objects.");

  declared_class<LayerClass>()
      .def(pyb::init([](LayerParams const& params, std::string name) {
             return Layer::create(params, std::move(name));
           }),
           pyb::arg("params"), pyb::arg("name"))
      .def(
          "is_target_component",
          [](Layer const& self, hw::Type hw_type) { return self.is_target_component(component_kind_of(hw_type)); },
          pyb::arg("hw_type"), "Checks whether the layer can be mapped on the specified hardware component type. ")
      .def_property_readonly("name", &Layer::get_name, "The layer name.")
      .def_property_readonly("macs", &Layer::macs, "The number of multiply-accumulate operations.")
      .def_property_readonly("input_dims", &layer_input_dims, "The layer input dimensions.")
      .def_property_readonly("output_dims", &layer_output_dims, "The layer output dimensions.")
      // The variables object keeps its layer alive while it lives.
      .def_property_readonly(
          "variables",
          pyb::cpp_function([](Layer& self) { return self.variables(); }, pyb::keep_alive<0, 1>()),
          "The layer trainable variables.")
      // The layer's own dictionary, shared: it stays valid after the layer goes.
      .def_property_readonly(
          "parameters", [](Layer& self) { return self.params(); }, "The layer parameters set.")
      .def_property_readonly(
          "input_bits", [](Layer const& self) { return unsigned(self.input_bits()); }, "The layer input bits.")
      .def_property_readonly("output_signed", &Layer::output_signed, "Whether output is signed or not.")
      .def_property_readonly(
          "inbounds", [](Layer const& self) { return self.inbound_layers(); }, "The layer inbound layers.")
      .def_property_readonly(
          "mapping",
          [](Layer const& self) { return std::const_pointer_cast<Layer::Mapping>(self.mapping()); },
          "The layer hardware mapping.")
      .def_property_readonly("splittable", &Layer::splittable, "The layer is splittable.");
}

}  // namespace velmo::py

// ------------------------------------------------------------------------------------
// Test hooks.

namespace {

namespace pyb = pybind11;
using velmo::hw::Component;
using velmo::hw::Ident;
using velmo::hw::Type;

// NP component i of a test mapping. 0 and 1 differ only in single_buffer; from 2 on
// the ident (column 1 + i) and the first filter (16 * i) differ as well.
Component test_np_component(int i) {
  const uint32_t k = i < 2 ? 0 : uint32_t(i);
  Component component;
  component.type = Type::CNP2;
  component.ident = Ident{uint8_t(1 + k), 2, uint8_t(k % 4), 0};
  velmo::hw::NpDetails details;
  details.start_neuron = 16 * k;
  details.filters = 16;
  details.spatial_partition = velmo::NpSpace{k, 1, velmo::Shape{8, 4, 3}};
  details.overlapped_partition = velmo::NpSpace{k, 0, velmo::Shape{10, 6, 3}};
  details.single_buffer = i != 1;
  component.np_details = details;
  component.mem_info = velmo::MemoryInfo{1024 + k, 2048 + k, 0};
  return component;
}

// Skip-DMA components carry no NP details.
Component test_skipdma_component(Type type, uint8_t channel) {
  Component component;
  component.type = type;
  component.ident = Ident{5, 1, 0, channel};
  component.mem_info = velmo::MemoryInfo{64, 0, 128};
  return component;
}

}  // namespace

extern "C" PyObject* velmo_py_test_build_model(PyObject* layers, PyObject* inbounds) {
  return velmo::py::run_test_hook([&]() -> pyb::object {
    auto added = pyb::reinterpret_borrow<pyb::list>(layers).cast<std::vector<std::shared_ptr<velmo::Layer>>>();
    auto links = pyb::reinterpret_borrow<pyb::list>(inbounds).cast<std::vector<std::vector<size_t>>>();
    if (links.size() != added.size()) throw pyb::value_error("one inbound list per layer");
    // Kept for the whole process: the layers stay linked to the model that built them.
    static auto* models = new std::vector<std::unique_ptr<velmo::Model>>();
    std::unique_ptr<velmo::Model> model = velmo::Model::create();
    for (size_t i = 0; i < added.size(); ++i) {
      std::vector<std::shared_ptr<velmo::Layer>> inbound;
      for (size_t j : links[i]) inbound.push_back(added.at(j));
      model->add(added[i], inbound);
    }
    models->push_back(std::move(model));
    return pyb::none();
  });
}

extern "C" PyObject* velmo_py_test_set_layer_mapping(PyObject* layer, int nps, int loads, int stores,
                                                     int dual_output) {
  return velmo::py::run_test_hook([&]() -> pyb::object {
    auto impl = std::dynamic_pointer_cast<velmo::LayerImpl>(pyb::handle(layer).cast<std::shared_ptr<velmo::Layer>>());
    if (!impl) throw pyb::type_error("not a layer of the runtime");
    if (nps < 0) {
      impl->set_mapping(nullptr);
      return pyb::none();
    }
    auto mapping = std::make_shared<velmo::LayerMapping>();
    mapping->components = std::make_shared<std::vector<Component>>();
    for (int i = 0; i < nps; ++i) mapping->components->push_back(test_np_component(i));
    for (int i = 0; i < loads; ++i) mapping->skipdma_loads.push_back(test_skipdma_component(Type::SKIP_DMA_LOAD, 1));
    for (int i = 0; i < stores; ++i) {
      mapping->skipdma_stores.push_back(test_skipdma_component(Type::SKIP_DMA_STORE, uint8_t(2 + i)));
    }
    if (dual_output != 0) {
      mapping->merge_info = std::make_unique<velmo::MergeLayerMapInfo>();
      mapping->merge_info->dual_output = true;
    }
    impl->set_mapping(std::move(mapping));
    return pyb::none();
  });
}
