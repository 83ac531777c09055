// Enumeration of the local chips and the process-wide device list.

#include <velmo/host_device.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>

namespace velmo {

HostDevice::HostDevice(std::shared_ptr<HardwareDevice> hardware_device, std::unique_ptr<Mesh> mesh_layout)
    : hardware_device(std::move(hardware_device)), mesh_layout(std::move(mesh_layout)) {}

HostDevice::~HostDevice() = default;

HwVersion HostDevice::version() const { return hardware_device->version(); }

const char* HostDevice::desc() const { return hardware_device->desc(); }

std::string ip_version_to_string(IpVersion version) {
  switch (version) {
    case IpVersion::v1: return "v1";
    case IpVersion::v2: return "v2";
    default: return "none";
  }
}

void check_versions_agree(HwVersion const& version, IpVersion mesh_version) {
  const bool agree = (mesh_version == IpVersion::v1 &&
                      (version.product_id == kProductIdV1 || version.product_id == 0)) ||
                     (mesh_version == IpVersion::v2 && version.product_id == kProductIdV2);
  if (!agree) {
    throw std::invalid_argument("Incompatible hardware and Ip versions: HW Version is " + version.to_string() +
                                " with product id = " + std::to_string(version.product_id) +
                                " while IP version is " + ip_version_to_string(mesh_version) + ".");
  }
}

namespace {

HrcProbe& installed_probe() {
  static HrcProbe probe;
  return probe;
}

bool run_hrc_probe(std::shared_ptr<Device> const& device) {
  HrcProbe const& probe = installed_probe();
  return probe ? probe(device) : hrc_check_timeout(device);
}

// Creates the chip of a driver, discovers its mesh and checks that the two agree.
std::shared_ptr<Device> make_host_device(HardwareDriver* driver) {
  std::shared_ptr<HardwareDevice> hardware = HardwareDevice::create(driver);
  std::unique_ptr<Mesh> mesh = Mesh::discover(hardware.get());
  auto device = std::make_shared<HostDevice>(std::move(hardware), std::move(mesh));
  check_versions_agree(device->version(), device->mesh().version);
  return device;
}

}  // namespace

HrcProbe exchange_hrc_probe(HrcProbe probe) {
  HrcProbe previous = std::move(installed_probe());
  installed_probe() = std::move(probe);
  return previous;
}

std::vector<std::shared_ptr<Device>> populate_devices() {
  std::vector<std::shared_ptr<Device>> devices;
  for (HardwareDriver* driver : get_drivers()) {
    try {
      std::shared_ptr<Device> device = make_host_device(driver);
      // The HRC of this chip may be left timing out after power-up; a second creation
      // of the device brings it back.
      if (device->version() == Halvo_v2 && run_hrc_probe(device)) {
        device = make_host_device(driver);
      }
      devices.push_back(std::move(device));
    } catch (const std::runtime_error& e) {
      std::fputs(e.what(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  }
  return devices;
}

const std::vector<std::shared_ptr<Device>>& get_devices() {
  // A throwing initialiser leaves the static unbuilt: the next call enumerates again.
  static const std::vector<std::shared_ptr<Device>> devices = populate_devices();
  return devices;
}

}  // namespace velmo
