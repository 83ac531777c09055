#pragma once
// Local hardware devices: every chip the runtime library's drivers report, with the
// mesh discovered from it, wrapped as a velmo::Device. The process-wide list is built
// on the first get_devices() call and kept until the process ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/device.h>
#include <velmo/host_hooks.h>

namespace velmo {

class Dense;
class HardwareDevice;
class Model;

class HostDevice : public Device {
 public:
  HostDevice(std::shared_ptr<HardwareDevice> hardware_device, std::unique_ptr<Mesh> mesh_layout);
  ~HostDevice() override;

  HwVersion version() const override;
  const char* desc() const override;
  const Mesh& mesh() const override { return *mesh_layout; }
  HardwareDevice* hardware() const override { return hardware_device.get(); }

 private:
  // Declared in this order so that the mesh goes first, then the hardware device.
  std::shared_ptr<HardwareDevice> hardware_device;
  std::unique_ptr<Mesh> mesh_layout;
};

// "v1", "v2", or "none" for any other value.
std::string ip_version_to_string(IpVersion version);

// Throws std::invalid_argument "Incompatible hardware and Ip versions: ..." unless the
// version's product id agrees with the mesh's IP generation.
void check_versions_agree(HwVersion const& version, IpVersion mesh_version);

// A new list of the devices of every driver, in driver order. A driver whose chip
// cannot be created, discovered or probed (std::runtime_error) prints the error text
// on standard output and yields no device; any other exception ends the enumeration.
std::vector<std::shared_ptr<Device>> populate_devices();

// The process-wide list, built by populate_devices() on the first call; a failed build
// is tried again by the next call.
VELMO_EXPORT const std::vector<std::shared_ptr<Device>>& get_devices();

// Maps the one-layer probe model on the device's HRC, runs it once, and answers
// whether the run failed. Errors while building or mapping the model are thrown.
bool hrc_check_timeout(std::shared_ptr<Device> device);
// The probe model, built and mapped on the device.
std::unique_ptr<Model> build_hrc_probe_model(std::shared_ptr<Device> device);
// The probe model before mapping: the layer "inputconv" with its weights.
std::unique_ptr<Model> make_hrc_probe_model();
// One input sample for the model, every value 1.
std::shared_ptr<Dense> get_constant_inputs(const Model& model);

// The probe enumeration runs on a Halvo_v2 chip: hrc_check_timeout unless replaced.
// Replacing it returns the probe in force; an empty probe restores hrc_check_timeout.
using HrcProbe = std::function<bool(std::shared_ptr<Device>)>;
HrcProbe exchange_hrc_probe(HrcProbe probe);

}  // namespace velmo
