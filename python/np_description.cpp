// The submodule NP: SRAM sizes, mesh layouts, component identifiers, types,
// descriptions, input shares, memory needs and components.
//
// Properties whose value is an Ident, SramSize or MemoryInfo give the owner's own
// value object (assigning its fields changes the owner); list properties give new lists
// of copies, and assigning a list replaces the owner's list.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <velmo/hw.h>
#include <velmo/mesh.h>

#include "registration.h"

namespace velmo::py {

namespace {

// Builds the NP submodule in two phases, like the core module. declare_np_mesh and
// declare_np_components create the Python types, the SramSize presets and the Type enum values so
// other declarations can name them. define_np_mesh and define_np_components later reach those
// classes through declared_class to add constructors, fields, properties and equality. Both
// declare functions go through np_submodule, which creates NP on first use and returns the
// existing module afterwards, so either may run first. Helpers turn Python iterables into the
// ordered type sets np::Info stores and compare components field by field for ==.
pyb::module_ np_submodule(pyb::module_& m) {
  if (pyb::hasattr(m, "NP")) return m.attr("NP").cast<pyb::module_>();
  return m.def_submodule("NP", "Neural Processor");
}

// Any iterable of NP.Type; each type kept once, ordered by value. An element of
// another type fails with the binding library's cast error.
std::set<hw::Type> types_from(pyb::iterable types) {
  std::set<hw::Type> result;
  // A failed cast midway abandons the partial set. Duplicates collapse, so [CNP2, CNP2] stores one
  // entry.
  for (pyb::handle item : types) result.insert(item.cast<hw::Type>());
  return result;
}

std::vector<uint32_t> used_extents(Shape const& shape) { return shape.extents(); }

// Two spaces are equal only when both indices and the shape match.
bool same_space(NpSpace const& a, NpSpace const& b) { return a.x == b.x && a.y == b.y && a.shape == b.shape; }

// single_buffer takes no part: two shares that differ only in it are the same share.
bool component_equal(hw::Component const& a, hw::Component const& b) {
  // Type and ident are compared first. A component with np_details never equals one without, and
  // when both lack details only mem_info decides.
  if (a.type != b.type || a.ident != b.ident) return false;
  if (a.np_details.has_value() != b.np_details.has_value()) return false;
  if (a.np_details) {
    hw::NpDetails const& x = *a.np_details;
    hw::NpDetails const& y = *b.np_details;
    if (x.start_neuron != y.start_neuron || x.filters != y.filters) return false;
    if (!same_space(x.spatial_partition, y.spatial_partition)) return false;
    if (!same_space(x.overlapped_partition, y.overlapped_partition)) return false;
  }
  return a.mem_info == b.mem_info;
}

pyb::enum_<hw::Type> register_hw_type_enum(pyb::module_& np) {
  return pyb::enum_<hw::Type>(np, "Type", "Harwdare Component type");
}

using SramSizeClass = pyb::class_<SramSize>;
using MeshClass = pyb::class_<Mesh>;
using IdentClass = pyb::class_<hw::Ident>;
using InfoClass = pyb::class_<np::Info>;
using NpSpaceClass = pyb::class_<NpSpace>;
using MemoryInfoClass = pyb::class_<MemoryInfo>;
using ComponentClass = pyb::class_<hw::Component>;

}  // namespace

void declare_np_mesh(pyb::module_& m) {
  pyb::module_ np = np_submodule(m);
  // Only the type is created here; define_np_mesh adds its constructors and fields.
  SramSizeClass(np, "SramSize", "Size of shared SRAM available inside the mesh.");
  // Copies: changing them leaves the engine's presets untouched.
  np.attr("SramSize_v1") = SramSize(SramSize_v1);
  np.attr("SramSize_v2") = SramSize(SramSize_v2);
  MeshClass(np, "Mesh",
            "The layout of a mesh of Neural Processors: its configuration and event DMA endpoints, whether the "
            "HRC is installed, its Neural Processors and skip DMAs, and the size of its shared SRAM.");
}

void define_np_mesh() {
  // The arguments both mesh constructors share (the binding library copies docstrings).
  const std::string mesh_arguments =
      ":param version: the IpVersion, v1 or v2 (another raises RuntimeError \"The mesh should have a valid IP "
      "version.\")\n"
      ":param dma_event: the NP.Ident of the event DMA\n"
      ":param dma_conf: the NP.Ident of the configuration DMA\n"
      ":param has_hrc: whether the HRC is installed\n"
      ":param nps: the Neural Processors, a list of NP.Info\n"
      ":param skip_dmas: the skip DMAs, a list of NP.Info (default: none)";
  // The default constructor gives 0 for both sizes.
  declared_class<SramSizeClass>()
      .def(pyb::init<>(), "Creates SRAM sizes of 0 bytes.")
      // Sizes arrive as signed 32-bit values and are kept as their unsigned bit pattern.
      .def(pyb::init([](int32_t input_bytes, int32_t weight_bytes) {
             // For example, -1 is stored as 4294967295.
             return SramSize{uint32_t(input_bytes), uint32_t(weight_bytes)};
           }),
           pyb::arg("input_bytes"), pyb::arg("weight_bytes"),
           "Creates SRAM sizes.\n\n"
           ":param input_bytes: the shared input packet SRAM of each two NPs, in bytes\n"
           ":param weight_bytes: the shared filter SRAM of each two NPs, in bytes\n"
           "A negative value is kept as its unsigned 32-bit pattern.")
      .def_readwrite("input_bytes", &SramSize::input_bytes,
                     "Size of shared input packet SRAM in bytes available inside the mesh for each two NPs.")
      .def_readwrite("weight_bytes", &SramSize::weight_bytes,
                     "Size of shared filter SRAM in bytes available inside the mesh for each two NPs.");

  // Python tries the two constructors in registration order. The first keeps the size Mesh chooses
  // for the version, and the second overwrites np_sram_size after construction.
  declared_class<MeshClass>()
      .def(pyb::init([](IpVersion version, hw::Ident const& dma_event, hw::Ident const& dma_conf, bool has_hrc,
                        std::vector<np::Info> nps, std::vector<np::Info> skip_dmas) {
             // nps and skip_dmas are already converted per-call vectors, so they are moved into
             // the mesh rather than copied again.
             return Mesh(version, dma_event, dma_conf, has_hrc, std::move(nps), std::move(skip_dmas));
           }),
           pyb::arg("version"), pyb::arg("dma_event"), pyb::arg("dma_conf"), pyb::arg("has_hrc"), pyb::arg("nps"),
           pyb::arg("skip_dmas") = std::vector<np::Info>{},
           ("Creates a mesh layout whose shared SRAM has the default size of its IP version (NP.SramSize_v1 or "
            "NP.SramSize_v2).\n\n" +
            mesh_arguments)
               .c_str())
      .def(pyb::init([](IpVersion version, hw::Ident const& dma_event, hw::Ident const& dma_conf, bool has_hrc,
                        std::vector<np::Info> nps, std::vector<np::Info> skip_dmas, SramSize const& np_sram_size) {
             Mesh mesh(version, dma_event, dma_conf, has_hrc, std::move(nps), std::move(skip_dmas));
             mesh.np_sram_size = np_sram_size;
             return mesh;
           }),
           pyb::arg("version"), pyb::arg("dma_event"), pyb::arg("dma_conf"), pyb::arg("has_hrc"), pyb::arg("nps"),
           pyb::arg("skip_dmas") = std::vector<np::Info>{}, pyb::arg("np_sram_size"),
           ("Creates a mesh layout with the given shared SRAM size.\n\n" + mesh_arguments +
            "\n:param np_sram_size: the NP.SramSize of the mesh")
               .c_str())
      .def_readwrite("dma_event", &Mesh::dma_event, "DMA event endpoint")
      .def_readwrite("dma_conf", &Mesh::dma_conf, "DMA configuration endpoint")
      .def_readwrite("has_hrc", &Mesh::has_hrc, "If HRC is installed.")
      .def_property(
          "skip_dmas", [](Mesh const& mesh) { return mesh.skip_dmas; },
          [](Mesh& mesh, std::vector<np::Info> infos) { mesh.skip_dmas = std::move(infos); }, "Skip DMAs")
      .def_property(
          "nps", [](Mesh const& mesh) { return mesh.nps; },
          [](Mesh& mesh, std::vector<np::Info> infos) { mesh.nps = std::move(infos); }, "Neural processors")
      .def_readwrite("np_sram_size", &Mesh::np_sram_size, "Size of shared SRAM available inside the mesh for NPs.")
      .def(pyb::self == pyb::self);
}

void declare_np_components(pyb::module_& m) {
  pyb::module_ np = np_submodule(m);
  IdentClass(np, "Ident",
             "The unique identifier of a hardware component: its position on the mesh (row, column, id) and, for "
             "skip DMAs, the channel index.");
  // export_values also places each value directly on NP, so NP.CNP1 is the same object as
  // NP.Type.CNP1.
  register_hw_type_enum(np)
      .value("HRC", hw::Type::HRC, "High Resolution Convolution")
      .value("CNP1", hw::Type::CNP1, "Convolutional Neural Processor Type 1")
      .value("CNP2", hw::Type::CNP2, "Convolutional Neural Processor Type 2")
      .value("FNP2", hw::Type::FNP2, "FullyConnected Neural Processor (external memory)")
      .value("FNP3", hw::Type::FNP3, "FullyConnected Neural Processor (internal memory)")
      .value("TNP_B", hw::Type::TNP_B, "Temporal Neural Processor Buffered")
      .value("TNP_R", hw::Type::TNP_R, "Temporal Neural Processor Recurrent")
      .value("SKIP_DMA_STORE", hw::Type::SKIP_DMA_STORE, "Skip DMA store engine")
      .value("SKIP_DMA_LOAD", hw::Type::SKIP_DMA_LOAD, "Skip DMA load engine")
      .export_values();
  InfoClass(np, "Info",
            "Describes a hardware component: its unique identifier and the set of hardware types it supports.");
  NpSpaceClass(np, "NpSpace",
               "The part of the input processed by a Neural Processor when a layer is split over several Neural "
               "Processors.");
  MemoryInfoClass(np, "MemoryInfo",
                  "The memory used by a hardware component for its inputs, its weights and its external buffers, "
                  "in bytes.");
  ComponentClass(np, "Component", "One hardware component of the system.");
}

void define_np_components() {
  declared_class<IdentClass>()
      .def(pyb::init([](uint8_t col, uint8_t row, uint8_t id) { return hw::Ident{col, row, id, 0}; }),
           "Creates the identifier of a component from three ints, by position: column, row and id on the mesh, "
           "each 0 to 255 (another value raises TypeError); the channel is 0.")
      .def(pyb::init([](uint8_t col, uint8_t row, uint8_t id, uint8_t channel) {
             return hw::Ident{col, row, id, channel};
           }),
           "Creates the identifier of a component from four ints, by position: column, row, id and the skip DMA "
           "channel, each 0 to 255 (another value raises TypeError).")
      .def_readwrite("col", &hw::Ident::col, "Hardware Component column number")
      .def_readwrite("row", &hw::Ident::row, "Hardware Component row number")
      .def_readwrite("id", &hw::Ident::id, "Hardware Component id")
      .def_readwrite("channel", &hw::Ident::channel, "Component channel")
      .def("__str__", &hw::Ident::to_string)
      .def("__repr__", &hw::Ident::to_string)
      .def(pyb::self == pyb::self);

  declared_class<InfoClass>()
      .def(pyb::init([](hw::Ident const& ident, pyb::iterable types, bool has_lut) {
             // The types iterable is converted through types_from, so duplicates collapse and a
             // wrong element type fails before the Info is built.
             return np::Info{ident, types_from(types), has_lut};
           }),
           pyb::arg("ident"), pyb::arg("types"), pyb::arg("has_lut") = false,
           "Describes a hardware component.\n\n"
           ":param ident: its NP.Ident\n"
           ":param types: the NP.Type values it supports, any iterable (each kept once; an element of another type "
           "raises RuntimeError)\n"
           ":param has_lut: whether it has a lookup table (default False)")
      .def_readwrite("ident", &np::Info::ident, "Hardware Component identifier")
      .def_property(
          "types", [](np::Info const& info) { return std::vector<hw::Type>(info.types.begin(), info.types.end()); },
          [](np::Info& info, pyb::iterable types) { info.types = types_from(types); },
          "Hardware Component supported types")
      .def_readwrite("has_lut", &np::Info::has_lut, "Indicate whether the NP has a lookup table.")
      .def(pyb::self == pyb::self);

  declared_class<NpSpaceClass>()
      .def(pyb::init<>(), "Creates an empty space: x and y 0, no shape.")
      .def_readonly("x", &NpSpace::x, "X index")
      .def_readonly("y", &NpSpace::y, "Y index")
      .def_property_readonly(
          "shape", [](NpSpace const& space) { return used_extents(space.shape); }, "Shape of the space");

  // All three sizes are read-only; equality uses MemoryInfo's operator==, the same comparison
  // component_equal applies to mem_info.
  declared_class<MemoryInfoClass>()
      .def(pyb::init<>(), "Creates memory sizes of 0 bytes.")
      .def_readonly("input_size", &MemoryInfo::input_size, "Input memory size. (Bytes)")
      .def_readonly("weight_size", &MemoryInfo::weight_size, "Weight memory size. (Bytes)")
      .def_readonly("external_size", &MemoryInfo::external_size, "External memory size. (Bytes)")
      .def(pyb::self == pyb::self);

  // No constructor is bound for Component in this function.
  declared_class<ComponentClass>()
      .def_readonly("ident", &hw::Component::ident, "Hardware Component identifier")
      .def_readonly("type", &hw::Component::type, "Hardware Component type")
      .def_readonly("mem_info", &hw::Component::mem_info, "Hardware Component memory information")
      .def_property_readonly(
          "filters",
          [](hw::Component const& component) { return component.np_details ? component.np_details->filters : 0u; },
          "Number of filters processed by the Neural Processor")
      .def_property_readonly(
          "start_neuron",
          [](hw::Component const& component) {
            return component.np_details ? component.np_details->start_neuron : 0u;
          },
          "Index of the first filter processed by the Neural Processor")
      .def_property_readonly(
          "spatial_partition",
          [](hw::Component const& component) {
            // The conditional yields a copy, so changes to this NpSpace are not tied to the
            // component, unlike the ident and mem_info fields.
            return component.np_details ? component.np_details->spatial_partition : NpSpace{};
          },
          "Spatial partition processed by the Neural Processor")
      .def_property_readonly(
          "single_buffer",
          [](hw::Component const& component) {
            return component.np_details ? component.np_details->single_buffer : true;
          },
          "Neural Processor uses a single or dual input buffer")
      .def("__eq__", &component_equal, pyb::is_operator());
}

}  // namespace velmo::py
