// Memory requirements of a serialized program, read from its program information.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/layer_mapping.h>
#include <velmo/layer_params.h>
#include <velmo/layers.h>
#include <velmo/program_info.h>
#include <velmo/program_memory.h>
#include <velmo/program_record.h>
#include <velmo/sequence_serializer.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

// Six byte counts, each zero until core_get_program_memory_infos fills it. Python sees them only
// as read-only attributes.
struct ProgramMemoryRequired {
  uint64_t input_memory = 0;
  uint64_t input_descriptor_memory = 0;
  uint64_t output_memory = 0;
  uint64_t program_memory = 0;
  uint64_t extra_program_memory = 0;
  uint64_t program_descriptors_memory = 0;
};

// Every field comes from the one ProgramSizes that program_sizes derives from the program
// information. Each requirement function reads that same summary, so the six values agree with one
// another.
ProgramMemoryRequired core_get_program_memory_infos(pyb::bytes const& program) {
  // The view points into the buffer of the Python bytes object without copying it. It stays valid
  // for the whole call because `program` holds that object.
  const std::string_view bytes = program;
  const ProgramSizes sizes =
      program_sizes(ProgramInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ProgramMemoryRequired required;
  required.input_memory = input_memory_required(sizes);
  required.input_descriptor_memory = input_descriptor_memory_required(sizes);
  required.output_memory = output_memory_required(sizes);
  required.program_memory = program_data_memory_required(sizes);
  required.extra_program_memory = extra_program_memory_required(sizes);
  required.program_descriptors_memory = program_descriptors_memory_required(sizes);
  return required;
}

// Each count is printed in decimal with a B suffix, so an input_memory of 64 appears as
// "input_memory=64B". The fields appear in declaration order.
std::string program_memory_repr(ProgramMemoryRequired const& r) {
  return "<velmo.ProgramMemoryRequired(input_memory=" + std::to_string(r.input_memory) +
         "B, input_descriptor_memory=" + std::to_string(r.input_descriptor_memory) +
         "B, output_memory=" + std::to_string(r.output_memory) + "B, program_memory=" +
         std::to_string(r.program_memory) + "B, extra_program_memory=" + std::to_string(r.extra_program_memory) +
         "B, program_descriptors_memory=" + std::to_string(r.program_descriptors_memory) + "B)>";
}

}  // namespace

// Registers the class with no members, so that the function's signature can name
// ProgramMemoryRequired when it is made.
void declare_program_memory(pyb::module_& m) {
  pyb::class_<ProgramMemoryRequired>(m, "ProgramMemoryRequired");
  m.def("get_program_memory_infos", &core_get_program_memory_infos,
        "Get the memory requirements for the given program");
}

// Adds the six read-only attributes and the repr to the class made by declare_program_memory. Only
// extra_program_memory has no docstring.
void define_program_memory() {
  declared_class<pyb::class_<ProgramMemoryRequired>>()
      .def_readonly("input_memory", &ProgramMemoryRequired::input_memory, "memory required (in bytes) for one input")
      .def_readonly("input_descriptor_memory", &ProgramMemoryRequired::input_descriptor_memory,
                    "memory required (in bytes) for one input descriptor")
      .def_readonly("output_memory", &ProgramMemoryRequired::output_memory, "memory required (in bytes) for one output")
      .def_readonly("program_memory", &ProgramMemoryRequired::program_memory, "memory required (in bytes) for program")
      .def_readonly("extra_program_memory", &ProgramMemoryRequired::extra_program_memory)
      .def_readonly("program_descriptors_memory", &ProgramMemoryRequired::program_descriptors_memory,
                    "memory required (in bytes) for program descriptors")
      .def("__repr__", &program_memory_repr);
}

}  // namespace velmo::py

// ---------------------------------------------------------------------------------
// Test hooks: small programs written by the engine's serializer, and records with
// chosen values.

namespace {

using velmo::hw::Ident;
using velmo::program::Record;

// The NPs the two test layers are mapped on. Layer records are written under kLayerNp and learning
// records under kLearningNp, so the two kinds stay apart in the program.
const Ident kLayerNp{1, 2, 0, 0};
const Ident kLearningNp{4, 1, 0, 0};

// A device holding only a version, an empty mesh and no hardware. The recorders read its version
// to open every record they create.
class ProgramDevice : public velmo::Device {
 public:
  explicit ProgramDevice(velmo::HwVersion version) : version_(version) {}
  velmo::HwVersion version() const override { return version_; }
  const char* desc() const override { return "program builder"; }
  const velmo::Mesh& mesh() const override { return mesh_; }
  velmo::HardwareDevice* hardware() const override { return nullptr; }

 private:
  velmo::HwVersion version_;
  velmo::Mesh mesh_;
};

// Records with fixed contents: a layer's record is one register block of two words
// and, for a positive count, an FNP2 filters track of that many words (1, 2, ...); the
// learning layer's memory is the given words.
class ProgramLayerRecorder : public velmo::LayerRecorder {
 public:
  using LayerRecorder::LayerRecorder;
  // Read by record_layer for the layer serialized next, so the hook sets it before each
  // serialize_layer_program call.
  uint32_t next_filters = 0;
  // The words of the learning layer's memory record. The hook copies them in from its description.
  std::vector<uint32_t> learn_mem;

  // Ignores every argument: the record depends only on next_filters. For example, next_filters 3
  // gives the register words 0x11 and 0x22 plus a filters track of 1, 2 and 3, while 0 gives the
  // register block alone.
  std::unique_ptr<Record> record_layer(velmo::Layer const&, velmo::Layer const&, std::shared_ptr<velmo::Layer>,
                                       bool, bool, std::vector<Ident> const&, bool, bool) const override {
    auto record = velmo::program::new_record(device.version());
    record->add_np_track(kLayerNp, velmo::dma::Target::NpRegisters, 0, {0x11, 0x22});
    if (next_filters > 0) {
      std::vector<uint32_t> filters(next_filters);
      for (uint32_t i = 0; i < next_filters; ++i) filters[i] = i + 1;
      record->add_fnp2_filters_track(kLayerNp, filters);
    }
    return record;
  }

  // Makes the learn registers (one word, 0x33), the infer registers (one word, 0x44) and a memory
  // record holding learn_mem.
  velmo::program::LearnRecordsPtr record_learning_layer(velmo::Layer const&, bool) const override {
    velmo::program::LearnRecordsPtr records;
    records.learn_registers = velmo::program::new_record(device.version());
    records.learn_registers->add_np_track(kLearningNp, velmo::dma::Target::NpRegisters, 0, {0x33});
    records.infer_registers = velmo::program::new_record(device.version());
    records.infer_registers->add_np_track(kLearningNp, velmo::dma::Target::NpRegisters, 0, {0x44});
    records.memory = velmo::program::new_record(device.version());
    records.memory->add_fnp2_filters_track(kLearningNp, learn_mem);
    // The memory size is counted in words, so three words of learn_mem give 3.
    records.memory_size = uint32_t(learn_mem.size());
    return records;
  }

  // The test layers have no learning variables to bring back, so this does nothing.
  void sync_learning_vars(std::shared_ptr<velmo::Layer>) const override {}
};

// Gives the serializer fixed input and output parts: a one-word configuration record, an empty EPG
// track list, and Type0 for both input and output.
class ProgramIoRecorder : public velmo::IoRecorder {
 public:
  using IoRecorder::IoRecorder;

  std::unique_ptr<Record> record_scc(bool, bool, bool, bool, bool, velmo::Shape, velmo::Shape) const override {
    auto record = velmo::program::new_record(device.version());
    record->add_np_track({0, 0, 0, 0}, velmo::dma::Target::ConfigRegisters, 0, {0xAB});
    return record;
  }
  std::unique_ptr<std::vector<velmo::epg::epg_track>> record_epg(velmo::Layer const&, uint8_t, uint8_t, uint8_t,
                                                                 bool, bool, bool) const override {
    return std::make_unique<std::vector<velmo::epg::epg_track>>();
  }
  velmo::fb::IoType get_input_type(velmo::Layer const&) const override { return velmo::fb::IoType::Type0; }
  velmo::fb::IoType get_output_type(velmo::Layer const&, velmo::fb::IoType) const override {
    return velmo::fb::IoType::Type0;
  }
};

// A layer the serializer can name and locate: it carries a mapping on one NP.
std::shared_ptr<velmo::Layer> mapped_layer(std::string const& name, Ident np, velmo::hw::Type type) {
  // A one-unit Dense1D layer. The cast to LayerImpl gives access to set_mapping, which the
  // serializer needs to locate the layer.
  auto params = velmo::LayerParams::create(velmo::LayerType::Dense1D, {{"units", 1}});
  auto layer = std::dynamic_pointer_cast<velmo::LayerImpl>(velmo::Layer::create(*params, name));
  auto mapping = std::make_shared<velmo::LayerMapping>();
  velmo::hw::Component component;
  component.type = type;
  component.ident = np;
  // A single component, so the layer is placed on exactly the NP given.
  mapping->components = std::make_shared<std::vector<velmo::hw::Component>>(1, component);
  layer->set_mapping(mapping);
  return layer;
}

// Returns the key's value cast to T, or the fallback when the key is absent. A present value that
// cannot be cast raises pybind11's cast error instead of falling back.
template <class T>
T entry(pybind11::dict const& description, const char* key, T fallback) {
  return description.contains(key) ? description[key].cast<T>() : fallback;
}

}  // namespace

// Serializes a small program from a dict, where each key overrides a default. With an empty dict
// the program is for Bench_v2, 8x8x1 in and 2x1x3 out, with 8 output bits and activation on, four
// descriptor slots, one pass with one layer and no filters, and no learning layer.
extern "C" PyObject* velmo_py_test_program(PyObject* description_object) {
  namespace pyb = pybind11;
  return velmo::py::run_test_hook([&]() -> pyb::object {
    const auto description = pyb::reinterpret_borrow<pyb::dict>(description_object);
    const auto version = velmo::HwVersion::unpack(entry<uint32_t>(description, "version", velmo::Bench_v2.packed()));
    const auto input_dims = entry<std::vector<uint32_t>>(description, "input_dims", {8, 8, 1});
    const auto output_dims = entry<std::vector<uint32_t>>(description, "output_dims", {2, 1, 3});
    const auto output_bits = entry<uint8_t>(description, "output_bits", 8);
    const auto has_activation = entry<bool>(description, "has_activation", true);
    const auto thresholds = entry<std::vector<int32_t>>(description, "thresholds", {});
    const auto scales = entry<std::vector<float>>(description, "scales", {});
    const auto slots = entry<uint8_t>(description, "descriptor_slots", 4);
    // One list per pass and one filter count per layer in it. For example, {{0, 2}, {1}} gives two
    // passes: the first with layers of 0 and 2 filter words, the second with one layer of 1 word.
    const auto passes = entry<std::vector<std::vector<uint32_t>>>(description, "passes", {{0}});
    const auto learn_mem = entry<std::vector<uint32_t>>(description, "learn_mem", {});

    ProgramDevice device(version);
    velmo::HardwareConstraints constraints;
    ProgramLayerRecorder layer_recorder(device, constraints);
    layer_recorder.learn_mem = learn_mem;
    ProgramIoRecorder io_recorder(device);
    auto layer = mapped_layer("layer", kLayerNp, velmo::hw::Type::CNP1);
    auto learner = mapped_layer("learner", kLearningNp, velmo::hw::Type::FNP2);

    velmo::SequenceSerializer serializer(layer_recorder, io_recorder);
    serializer.serialize_version(version);
    std::vector<std::shared_ptr<velmo::Sequence::Pass>> pass_list;
    for (size_t p = 0; p < passes.size(); ++p) {
      // The SCC program is written only once, ahead of the first pass's layers.
      if (p == 0) {
        serializer.serialize_scc_program(false, false, false, false, false, velmo::Shape(input_dims),
                                         velmo::Shape(output_dims));
      }
      for (uint32_t filters : passes[p]) {
        layer_recorder.next_filters = filters;
        serializer.serialize_layer_program(*layer, *layer, nullptr, false, false, {}, false, false);
      }
      // The learning layer goes only into the last pass, and only when learn_mem has words, so a
      // program with learning always ends with it.
      if (p + 1 == passes.size() && !learn_mem.empty()) serializer.serialize_learning_layer_program(*learner, false);
      serializer.finalize_pass();
      // One empty Pass per serialized pass, so the count handed to finalize matches the passes
      // written.
      pass_list.push_back(std::make_shared<velmo::Sequence::Pass>());
    }
    // The flag is true only when the description has more than one pass.
    serializer.record_dummy_desc_hdr(passes.size() > 1);
    std::vector<uint8_t> program;
    // Writes the whole serialized program into `program`. The name "hook" and the zero arguments
    // are fixed for every description.
    serializer.finalize("hook", velmo::Shape(input_dims), velmo::Shape(output_dims), 0, 0, output_bits,
                        has_activation, 0, 0, thresholds, scales, slots, &program, pass_list);
    // Hands the program to Python as bytes of exactly its size.
    return pyb::bytes(reinterpret_cast<const char*>(program.data()), program.size());
  });
}

// Builds a ProgramMemoryRequired from six counts given in field order, so `values` must hold at
// least six. This gives the Python attributes and repr values chosen by the caller, without
// parsing any program.
extern "C" PyObject* velmo_py_test_program_memory_required(const uint64_t* values) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    velmo::py::ProgramMemoryRequired r;
    r.input_memory = values[0];
    r.input_descriptor_memory = values[1];
    r.output_memory = values[2];
    r.program_memory = values[3];
    r.extra_program_memory = values[4];
    r.program_descriptors_memory = values[5];
    return pybind11::cast(r);
  });
}
