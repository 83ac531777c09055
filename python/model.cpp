// Python face of a model: the Model class, its construction from layers, the members
// that forward to the runtime's model, add_classes, and the counts read from a mapped
// model's layers and sequences.

#include "model.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/device.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/map_constraints.h>
#include <velmo/sequence.h>
#include <velmo/tensor.h>

#include "memory_errors.h"
#include "registration.h"

namespace velmo::py {

namespace {

// An InputData layer that feeds `first` with what it expects.
std::shared_ptr<Layer> input_layer_for(Layer const& first) {
  // Only the first of the first layer's input shapes is used, read as width, height and channels
  // at indices 0, 1 and 2.
  const Shape input = first.input_dimensions().front();
  const int bits = first.input_bits();
  // input_signed is 1 only for format code 2 at 8 bits: a first layer expecting 32x32x3 at 8 bits
  // with format code 2 gets an InputData of 32, 32, 3 with input_bits 8 and input_signed 1; the
  // same at 4 bits gets input_signed 0.
  const std::map<std::string, int> entries = {
      {"input_width", int(input[0])},
      {"input_height", int(input[1])},
      {"input_channels", int(input[2])},
      {"input_bits", bits},
      {"input_signed", first.format_code() == 2 && bits == 8 ? 1 : 0},
  };
  return Layer::create(*LayerParams::create(LayerType::InputData, entries), "InputData");
}

// Turns a null result of Layer::create into RuntimeError "Invalid layer received", so callers
// never go on with a null layer.
std::shared_ptr<Layer> created(LayerParams const& params, std::string const& name) {
  std::shared_ptr<Layer> layer = Layer::create(params, name);
  if (!layer) throw std::runtime_error("Invalid layer received");
  return layer;
}

// Null for a layer without a mapping or with a mapping of another type; for_each_component then
// visits nothing.
LayerMapping const* mapping_of(Layer const& layer) {
  return dynamic_cast<LayerMapping const*>(layer.mapping().get());
}

// Calls `visit` with every component a mapped layer uses: its skip-DMA load, its
// skip-DMA store, then its NPs.
template <class Visit>
void for_each_component(Layer const& layer, Visit visit) {
  LayerMapping const* mapping = mapping_of(layer);
  if (mapping == nullptr) return;
  if (hw::Component const* load = mapping->skipdma_load()) visit(*load);
  if (hw::Component const* store = mapping->skipdma_store()) visit(*store);
  // components may be null, as the two skip-DMA pointers may be, and is then skipped.
  if (mapping->components) {
    for (hw::Component const& component : *mapping->components) visit(component);
  }
}

// Counts over model.layers(); a type that no component uses is absent from the map rather than 0.
// E.g. two layers each using three components of one type give that type 6.
std::map<hw::Type, int64_t> component_count(Model const& model) {
  std::map<hw::Type, int64_t> counts;
  for (auto const& layer : model.layers()) {
    for_each_component(*layer, [&](hw::Component const& component) { ++counts[component.type]; });
  }
  return counts;
}

uint32_t external_memory_size(Model const& model) {
  uint32_t total = 0;  // wraps, as the memory registers do
  // Walks the layers through the sequences' passes, so a layer that appears in several passes is
  // counted each time.
  for (auto const& sequence : model.sequences()) {
    for (auto const& pass : sequence->passes()) {
      for (auto const& layer : pass->layers) {
        for_each_component(*layer, [&](hw::Component const& component) { total += component.mem_info.external_size; });
      }
    }
  }
  return total;
}

// Python list of the extents the shape reports, in its order.
pyb::list used_extents(Shape const& shape) {
  pyb::list extents;
  for (uint32_t extent : shape.extents()) extents.append(extent);
  return extents;
}

[[noreturn]] void variable_too_small(std::string const& name) {
  throw std::runtime_error("The variable '" + name + "' of the new layer is smaller than the old one.");
}

// The fresh tensor of the grown layer with the old values copied in: for "weights" the
// old neurons of every input column, for any other variable the old bytes at the start.
std::shared_ptr<Dense> grown_variable(std::string const& name, Dense const& old, Dense const& fresh) {
  // The clone is filled and returned, leaving the fresh tensor itself unchanged.
  std::shared_ptr<Dense> copy = fresh.clone();
  if (name == "weights") {
    const int8_t* from = old.data<int8_t>();
    int8_t* to = copy->data<int8_t>();
    const Shape old_shape = old.dimensions();
    if (old_shape.ndims() < 2 || copy->dimensions().ndims() < 2) variable_too_small(name);
    // Counted in bytes, since the copy moves int8 values: one memcpy of old_shape[0] bytes per
    // index j of dimension 1, at j times each tensor's own strides()[1].
    const size_t neurons = old_shape[0];
    // E.g. old dimensions [4, 10] with strides()[1] 4, into a clone with strides()[1] 4: index j
    // copies bytes 4j to 4j+3 to the same place, and indices 10 and up keep the clone's bytes.
    for (uint32_t j = 0; j < old_shape[1]; ++j) {
      const size_t from_offset = size_t(j) * old.strides()[1];
      const size_t to_offset = size_t(j) * copy->strides()[1];
      // Each offset is checked against both sizes before copying, so a new tensor too small for
      // the old columns throws instead of being written past its end.
      if (from_offset + neurons > old.size_bytes() || to_offset + neurons > copy->size_bytes()) {
        variable_too_small(name);
      }
      std::memcpy(to + to_offset, from + from_offset, neurons);
    }
    return copy;
  }
  // Other variables: e.g. an old 10-byte tensor into a 12-byte clone fills its first 10 bytes and
  // leaves the last 2 as the clone had them.
  if (old.size_bytes() > copy->size_bytes()) variable_too_small(name);
  std::memcpy(copy->buffer().data(), old.buffer().data(), old.size_bytes());
  return copy;
}

}  // namespace

// Every layer is checked for null before any is added. An empty list gives an empty model with no
// InputData; otherwise one is prepended when the first layer is not an input layer.
PyModel::PyModel(std::vector<std::shared_ptr<Layer>> const& layers) : model(Model::create()) {
  for (auto const& layer : layers) {
    if (!layer) throw std::runtime_error("Invalid layer received");
  }
  if (layers.empty()) return;
  if (!layers.front()->is_input_layer()) model->add(input_layer_for(*layers.front()), {});
  // Each given layer is rebuilt from its params and name, so the new model holds its own layers
  // and never one of the list's.
  for (size_t i = 0; i < layers.size(); ++i) {
    Layer const& given = *layers[i];
    // The message is built only if an allocation is refused, with the size of that request.
    const auto copying = [&](std::optional<uint64_t> bytes) {
      return shortage("Model", bytes, "for a copy of layer '" + given.get_name() + "'");
    };
    holding_request(copying, [&] {
      std::shared_ptr<Layer> layer = created(*given.params(), given.get_name());
      std::vector<std::shared_ptr<Layer>> inbound;
      // The first given layer gets no inbound layers even if it had some, so a prepended InputData
      // feeds it as the last layer added; later layers find their sources by name in the new
      // model, so those must come earlier in the list.
      if (i > 0) {
        for (auto const& source : given.inbound_layers()) inbound.push_back(model->get_layer(source->get_name()));
      }
      model->add(layer, inbound);
      // compile acts on the last layer, so it runs right after add; the learning settings are
      // cloned so the two models never share them.
      if (given.can_learn()) model->compile(given.learning()->clone());
      // Copies, so that the two layers never share a tensor.
      auto const variables = given.variables();
      for (std::string const& name : variables->names()) layer->variables()->set(name, variables->get(name)->clone());
    });
  }
}

void PyModel::add_classes(int32_t num_add_classes) {
  // Zero and negative counts are refused before the model is touched.
  if (num_add_classes < 1) throw std::invalid_argument("The number of classes to add must be positive.");
  // On an empty model the index wraps to the largest one, which holds no layer.
  const std::shared_ptr<Layer> old = model->get_layer(model->layer_count() - 1);
  if (!old) throw std::runtime_error("The model must have at least one layer.");
  if (old->params()->layer_type() != LayerType::FullyConnected) {
    throw std::runtime_error("The last layer must be a FullyConnected layer.");
  }
  // The model's learning is that of its last layer, so it is null when that layer was never
  // compiled.
  const std::shared_ptr<LearningParams> learning = model->learning();
  if (!learning) throw std::runtime_error("The last layer must be compiled.");

  std::map<std::string, double> entries;
  // Every learning entry is carried over, so only num_classes changes.
  for (std::string const& key : learning->keys()) entries[key] = learning->get(key);
  // A missing num_classes reads as 0 and so fails the next test, which is written as a negation so
  // that NaN fails it too.
  const double old_classes = entries.count("num_classes") ? entries["num_classes"] : 0.0;
  // Without a class to divide the units among, no count of units per class exists.
  if (!(old_classes >= 1.0)) throw std::runtime_error("The last layer must be compiled with at least one class.");
  entries["num_classes"] = old_classes + num_add_classes;
  const std::shared_ptr<LearningParams> grown_learning = LearningParams::create(learning->learning_type(), entries);

  LayerParams const& old_params = *old->params();
  const int32_t units = old_params.get("units");
  // E.g. 10 units over 3 classes give trunc(10 / 3) = 3 units per class; adding 2 classes makes 10
  // + 3 * 2 = 16 units and 5 classes. With more classes than units, units_per_class is 0 and the
  // unit count stays.
  const int64_t units_per_class = int64_t(std::trunc(double(units) / old_classes));
  const int64_t grown_units = int64_t(units) + units_per_class * num_add_classes;
  // The product is formed in 64 bits so it cannot wrap before this test: 1000 units over 1 class
  // plus 2147483647 classes gives about 2.1e12, refused here.
  if (grown_units > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("The number of classes to add is too large.");
  }
  // Only these four entries are passed to the grown layer's params; the old layer's other entries
  // are not carried over.
  const std::map<std::string, int> grown_entries = {
      {"units", int(grown_units)},
      {"weights_bits", old_params.get("weights_bits")},
      {"activation", old_params.get("activation")},
      {"act_bits", old_params.get("act_bits")},
  };
  // The grown layer keeps the old name and is built before the model changes, so a refusal here
  // leaves the model intact.
  const std::shared_ptr<Layer> grown =
      created(*LayerParams::create(LayerType::FullyConnected, grown_entries), old->get_name());

  // Saved before the pop so that the old layer can be put back with the same sources.
  const std::vector<std::shared_ptr<Layer>> old_inbound = old->inbound_layers();
  const auto growing = [&](std::optional<uint64_t> bytes) {
    return shortage("Layer '" + old->get_name() + "'", bytes, "for its variables");
  };
  holding_request(growing, [&] {
    // The old layer is removed first so that the grown one takes its place as the last layer.
    model->pop_layer();
    try {
      model->add(grown, {});
      // Compiled after add, since compile acts on the last layer.
      model->compile(grown_learning);
      // Every copy is made before any is set, so a refused variable changes nothing.
      std::vector<std::pair<std::string, std::shared_ptr<Dense>>> copies;
      auto const old_variables = old->variables();
      for (std::string const& name : old_variables->names()) {
        // Each old variable is copied by grown_variable into a clone of the grown layer's variable
        // of the same name; a grown one too small throws std::runtime_error.
        copies.emplace_back(name, grown_variable(name, *old_variables->get(name), *grown->variables()->get(name)));
      }
      for (auto& [name, copy] : copies) grown->variables()->set(name, std::move(copy));
    } catch (...) {
      // The old layer goes back as it was, so that a failure loses nothing it learned.
      if (model->layer_count() > 0 && model->get_layer(model->layer_count() - 1) == grown) model->pop_layer();
      model->add(old, old_inbound);
      model->compile(learning);
      // The error is rethrown after the restore; holding_request raises an allocation failure as
      // MemoryError naming the layer's variables, and any other error as it was.
      throw;
    }
  });
}

void declare_model(pyb::module_& m) {
  pyb::class_<PyModel>(m, "Model",
                       "A Velmo neural network model.\n\n"
                       "A model is a hierarchy of layers. It can be created empty and filled layer by layer with "
                       "add, reloaded from a serialized model file, or created from a list of layers taken from "
                       "another model.\n\n"
                       "Its input and output shapes have four dimensions, the first being the number of samples. "
                       "Inputs are uint8 tensors, or int8 or int16 ones when the input layer has input_signed 1; "
                       "each value uses the input layer's input_bits bits. Which widths a chip takes depends on its "
                       "generation: a first-generation chip takes 1, 2 or 4 bits, and 8 only into an "
                       "InputConvolutional with 1 or 3 channels; a second-generation chip takes 4 or 8 bits, and "
                       "8-bit inputs need no input convolution there (a Conv2D or a Dense1D may read them). Layers "
                       "a chip does not take run on the host when the model is mapped with hw_only=False. Outputs "
                       "are int8 or uint8 tensors when the last layer has activations, int32 tensors otherwise.\n\n"
                       "Use:\n\n"
                       "- build: model = Model(); model.add(Layer(LayerParams(InputData, {\"input_width\": 16, ...}), "
                       "\"input\")), then one add per layer. The keys of each layer type, the values the chips "
                       "accept and the variables (weights start at zero: set them through "
                       "layer.variables[\"weights\"]) are listed in docs/layers.md of the source tree.\n"
                       "- map: model._map(device, hw_only=False, constraints=None), device one of devices(). With "
                       "hw_only=True every layer must go on the chip, else the rule's message is raised and the "
                       "model stays unmapped; with hw_only=False the layers the chip does not take run on the host "
                       "after the chip's sequences (model.sequences).\n"
                       "- run: model.forward(inputs), inputs a numpy array (samples, width, height, channels), "
                       "uint8 (int8 or int16 for a signed input); also predict, evaluate, and fit after compile.\n"
                       "- save: model.save(\"model.fbz\"); Model(\"model.fbz\") reads it back, unmapped.");
}

void define_model() {
  auto cls = declared_class<pyb::class_<PyModel>>();
  // pybind11 tries overloads in the order they are added, so a call is matched against the
  // constructors added by bind_model_file_constructor before this one.
  bind_model_file_constructor(cls);
  cls.def(pyb::init<std::vector<std::shared_ptr<Layer>> const&>(),
          pyb::arg("layers") = std::vector<std::shared_ptr<Layer>>{},
          "Creates a model from copies of a list of layers.\n\n"
          "When the first layer is not an input layer, an input layer named \"InputData\" is added first.\n\n"
          ":param layers: the layers, in model order (default: none, an empty model)\n"
          ":raises MemoryError: when the host cannot allocate a layer's copy (\"Model: the host cannot allocate <n> "
          "bytes for a copy of layer '<name>'\", n the size of the request that failed); no model is made");
  cls.def(
      "add",
      [](PyModel& self, std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbound_layers) {
        // The subject is built before the layer is moved into add; a null layer is named just
        // "Layer".
        const std::string subject = layer ? "Layer '" + layer->get_name() + "'" : std::string("Layer");
        holding_request([&](std::optional<uint64_t> bytes) { return shortage(subject, bytes, "for its variables"); },
                        [&] { self.model->add(std::move(layer), std::move(inbound_layers)); });
      },
      pyb::arg("layer"), pyb::arg("inbound_layers") = std::vector<std::shared_ptr<Layer>>{},
      "Adds a layer to the model.\n\n"
      "When no inbound layer is given and the layer is not the first one, the last layer added becomes its "
      "inbound layer. A layer whose output would be empty (a kernel that does not fit its input without "
      "padding) is refused with ValueError \"Layer '<name>': its output shape (w, h, c) is empty (input shape "
      "(w, h, c))\", and the model stays as it was.\n\n"
      ":param layer: the layer to add\n"
      ":param inbound_layers: the layers that feed it; they must already be in the model\n"
      ":raises MemoryError: when the host cannot allocate the layer's variables (\"Layer '<name>': the host "
      "cannot allocate <n> bytes for its variables\", n the size of the request that failed); the model stays as "
      "it was");
  cls.def("add_classes", &PyModel::add_classes, pyb::arg("num_add_classes"),
          "Adds new neurons (classes) to the compiled last layer, keeping the classes it already learned.\n\n"
          "With U units over K classes the layer gets U + trunc(U / K) * num_add_classes units and the "
          "learning settings K + num_add_classes classes. The old units keep their weights and variables; the "
          "new ones start with all-zero weights (threshold 0, act_step 1.0, threshold_learning and thswap 0). "
          "Like compile, it unmaps the model. A map takes the layer for learning only when every neuron holds "
          "exactly num_weights non-zero weights: before mapping again, set num_weights non-zero weights in "
          "each new column of layer.variables[\"weights\"] (shape (inputs, units)); otherwise hw_only=True "
          "refuses the layer (\"The number of weights per neuron should match the num_weights "
          "VelmoUnsupervised parameter.\") and hw_only=False leaves it to the host, which does not learn.\n\n"
          ":param num_add_classes: the number of classes to add\n"
          ":raises RuntimeError: when the last layer is not a compiled FullyConnected layer\n"
          ":raises MemoryError: when the host cannot allocate the grown layer's variables (\"Layer '<name>': the "
          "host cannot allocate <n> bytes for its variables\", n the size of the request that failed); the old "
          "layer stays, as it was");
  // Python None for constraints arrives as a null shared pointer, which the docstring describes as
  // the device's own constraints.
  cls.def(
      "_map",
      [](PyModel& self, std::shared_ptr<Device> device, bool hw_only, std::shared_ptr<MapConstraints> constraints) {
        self.model->map(std::move(device), hw_only, std::move(constraints));
      },
      pyb::arg("device"), pyb::arg("hw_only") = false, pyb::arg("constraints") = pyb::none(),
      "Maps the model onto a device.\n\n"
      "Checks every layer against the rules of the device's IP generation, places the layers on its "
      "Neural Processors and records their programs (the model's sequences). With hw_only, a layer the "
      "device refuses raises the rule's message, which names the layer (but for the Halvo_v1 system on chip's "
      "\"Halvo_v1 is not supported on this version. Please install velmo 2.0.5 instead.\", which names none), "
      "and the model stays unmapped; a program larger than the device memory is refused alike, with "
      "\"Error when mapping layer '<name>': Invalid program: it needs N bytes of device memory, the device has "
      "M\", naming the first layer of its sequence whose program (holding it and the layers before it in the "
      "sequence) does not fit. "
      "Without hw_only, the layers the device does not take are left to the host (for such a program: that "
      "layer, the rest of its sequence and the layers of every later sequence, while the layers before it "
      "stay on the chip), and a layer the host "
      "cannot compute is refused. The programs hold the layers' variables as they are now: a variable of a "
      "layer on the chip set afterwards makes the model's runs refuse until it is mapped again.\n\n"
      ":param device: the Device to map on (see devices())\n"
      ":param hw_only: whether every layer must run on the hardware (default False)\n"
      ":param constraints: the MapConstraints to map with (default: the device's own)");
  cls.def(
      "pop_layer", [](PyModel& self) { self.model->pop_layer(); }, "Removes the last layer of the model.");
  cls.def(
      "compile",
      [](PyModel& self, std::shared_ptr<LearningParams> optimizer) { self.model->compile(std::move(optimizer)); },
      pyb::arg("optimizer"),
      "Selects and prepares the optimizer for learning of the last layer.\n\n"
      "Only a first-generation FullyConnected last layer learns. A map writes the learning settings into its "
      "programs: compile unmaps a mapped model, as add, pop_layer and add_classes do, so that no run answers "
      "from a program of other settings; until the model is mapped again every run (fit too) goes to the "
      "host, where a learning layer does not learn.\n\n"
      "Every neuron of the learning layer must hold exactly num_weights non-zero weights for a map to take it "
      "for learning; the neurons add_classes adds start with none, so give them theirs before mapping again. "
      "save keeps the settings: a model read back is still compiled.\n\n"
      ":param optimizer: the Optimizer to use");
  bind_model_runs(cls);
  // Two overloads of get_layer: pybind11 picks by argument type, a str selecting by name and an
  // int by position.
  cls.def(
      "get_layer", [](PyModel const& self, std::string const& layer_name) { return self.model->get_layer(layer_name); },
      pyb::arg("layer_name"),
      "Returns a layer of the model for introspection.\n\n"
      ":param layer_name: the name of the layer\n"
      ":return: the Layer");
  cls.def(
      "get_layer", [](PyModel const& self, uint32_t layer_index) { return self.model->get_layer(layer_index); },
      pyb::arg("layer_index"),
      "Returns a layer of the model for introspection.\n\n"
      ":param layer_index: the position of the layer in the model\n"
      ":return: the Layer");
  cls.def_property_readonly(
      "sequences", [](PyModel const& self) { return self.model->sequences(); },
      "The list of sequences of the mapped model.");
  cls.def_property_readonly(
      "layers", [](PyModel const& self) { return self.model->layers(); }, "The list of layers of the model.");
  cls.def_property_readonly(
      "learning", [](PyModel const& self) { return self.model->learning(); },
      "The Optimizer of the model's last layer, or None when the model is not compiled.");
  cls.def_property_readonly(
      "input_shape", [](PyModel const& self) { return used_extents(self.model->input_shape()); },
      "The model input dimensions (width, height, channels).");
  cls.def_property_readonly(
      "output_shape", [](PyModel const& self) { return used_extents(self.model->output_shape()); },
      "The model output dimensions (width, height, channels).");
  // The model's own metrics: later inferences show through the object, which keeps
  // the model alive.
  cls.def_property_readonly(
      "metrics", [](PyModel& self) -> PyMetrics& { return self.metrics; }, pyb::return_value_policy::reference_internal,
      "The metrics of the last inference.");
  cls.def_property_readonly(
      "ip_version", [](PyModel const& self) { return self.model->ip_version(); }, "The IP version of the model.");
  cls.def_property_readonly(
      "device", [](PyModel const& self) { return self.model->device(); },
      "The Device the model is mapped on, or None.");
  cls.def_property_readonly(
      "layer_count", [](PyModel const& self) { return self.model->layer_count(); },
      "The number of layers of the model.");
  // The std::map becomes a dict keyed by hw::Type, holding only the types in use.
  cls.def_property_readonly(
      "component_count", [](PyModel const& self) { return component_count(*self.model); },
      "A dictionary with the number of components per type used in the model.");
  cls.def_property_readonly(
      "external_memory_size", [](PyModel const& self) { return external_memory_size(*self.model); },
      "Returns model external memory usage in Bytes.");
  cls.def_property_readonly(
      "macs", [](PyModel const& self) { return self.model->macs(); },
      "The number of multiply-accumulate operations of one inference.");
  bind_model_evaluate(cls);
  bind_model_save(cls);
  cls.def(
      "to_buffer",
      [](PyModel const& self) {
        // Serialized straight into the bytes object: the one copy the caller gets.
        const size_t size = self.model->buffer_size();
        // With a null source, bytes_copy leaves the size bytes for the serializer to fill; the
        // message is built now, with the full size as the refused request.
        pyb::bytes buffer = bytes_copy(nullptr, size, shortage("Model", size, "to serialize it"));
        // The bytes object has not reached Python yet, so filling its storage in place is the
        // usual CPython way of building one.
        self.model->to_buffer(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(buffer.ptr())), size);
        return buffer;
      },
      "Serializes all layers and weights of the model into bytes.\n\n:return: the serialized model\n"
      ":raises MemoryError: when the host cannot allocate the bytes (\"Model: the host cannot allocate <n> bytes "
      "to serialize it\", n their size)");
  // The lambda returns by value, so each read converts a fresh copy of the events.
  cls.def_property_readonly(
      "power_events", [](PyModel const& self) { return self.power_events; },
      "Copy of power events logged after inference");
}

}  // namespace velmo::py
