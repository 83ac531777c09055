// Python face of devices. A Device built from Python is a virtual device: a hardware
// version and a mesh layout with no hardware behind it, enough to map a model.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include <velmo/device.h>
#include <velmo/host_device.h>

#include "hw_version.h"
#include "registration.h"

namespace velmo::py {

namespace {

class VirtualDevice : public Device {
 public:
  VirtualDevice(HwVersion const& version, Mesh mesh) : hw_version(version), mesh_layout(std::move(mesh)) {}

  HwVersion version() const override { return hw_version; }
  const char* desc() const override { return description.c_str(); }
  const Mesh& mesh() const override { return mesh_layout; }
  HardwareDevice* hardware() const override { return nullptr; }

  HwVersion hw_version;
  Mesh mesh_layout;
  std::string description;
};

std::shared_ptr<Device> device_init(HwVersion const& version, Mesh const& mesh) {
  auto device = std::make_shared<VirtualDevice>(version, mesh);
  device->description = "VirtualDevice/" + hw_version_text(version);
  // The same check as device enumeration, so that the two texts agree.
  check_versions_agree(version, mesh.version);
  return device;
}

using DeviceClass = pyb::class_<Device, std::shared_ptr<Device>>;

}  // namespace

void declare_device(pyb::module_& m) { DeviceClass(m, "Device"); }

void define_device() {
  declared_class<DeviceClass>()
      .def(pyb::init(&device_init),
           "Creates a virtual device: a chip described by its version and its mesh, with no hardware behind it. "
           "A model mapped on it (Model._map) gets that chip's sequences, programs and layer mappings, and runs "
           "on the host.\n\n"
           "Takes two arguments, by position: the HwVersion, then the NP.Mesh (both copied). The version's "
           "product identifier must suit the mesh's IP version: a v1 mesh takes the first-generation product "
           "(HwVersion.Duet_v1, HwVersion.TZ318_v1) or product 0 (HwVersion.Halvo_v1, HwVersion.Halvo_v2), a v2 "
           "mesh the second-generation product (HwVersion.Bench_v2).\n\n"
           ":raises ValueError: when they do not suit each other (\"Incompatible hardware and Ip versions: ...\")")
      .def_property_readonly("desc", [](Device const& device) { return device.desc(); },
                             "Returns the Device description\n\n:return: a string describing the Device")
      .def_property_readonly("version", [](Device const& device) { return device.version(); },
                             "The device hardware version.")
      // The device's own mesh: assigning its fields changes the device.
      .def_property_readonly(
          "mesh", [](Device& device) -> Mesh& { return const_cast<Mesh&>(device.mesh()); },
          pyb::return_value_policy::reference_internal, "The device Mesh layout");
}

}  // namespace velmo::py
