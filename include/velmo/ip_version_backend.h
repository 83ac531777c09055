#pragma once
// The per-call bundle through which mapping reaches what depends on a device's IP
// generation: the device's hardware constraints and one rule checker, memory sizer,
// I/O recorder and layer recorder of that generation.
//
// The checker and the layer recorder keep references to the device and to
// `constraints`, the I/O recorder to the device: the object is neither copied nor
// moved, and the device must outlive it.

#include <memory>

#include <velmo/backend_interfaces.h>
#include <velmo/device.h>
#include <velmo/hardware_constraints.h>
#include <velmo/np_split_params.h>

namespace velmo {

class IpVersionSpecificHardwareBackend {
 public:
  // Picks the generation from the device's product id (the v2 id selects v2, every
  // other id v1), computes the constraints from the mesh's SRAM sizes and creates the
  // four objects of that generation, in the order of the members. A generation object
  // this build does not provide yet fails with std::runtime_error "<object> not
  // available" (see make_checker and its siblings); the objects already created go.
  explicit IpVersionSpecificHardwareBackend(Device const& device);
  // The device's constraints, computed as above, with the given objects (tests and
  // tools that bring their own rules or recorders). None may be null
  // (std::invalid_argument).
  IpVersionSpecificHardwareBackend(Device const& device, std::unique_ptr<CompatibilityChecker> checker,
                                   std::unique_ptr<MemorySizer> memory_sizer, std::unique_ptr<IoRecorder> io_recorder,
                                   std::unique_ptr<LayerRecorder> layer_recorder);

  IpVersionSpecificHardwareBackend(IpVersionSpecificHardwareBackend const&) = delete;
  IpVersionSpecificHardwareBackend& operator=(IpVersionSpecificHardwareBackend const&) = delete;

  HardwareConstraints constraints;
  std::unique_ptr<CompatibilityChecker> checker;
  std::unique_ptr<MemorySizer> memory_sizer;
  std::unique_ptr<IoRecorder> io_recorder;
  std::unique_ptr<LayerRecorder> layer_recorder;
};

// The generation of a device: v2 for the v2 product id, v1 for every other.
IpVersion device_ip_generation(Device const& device);

// The limits of the device: its generation's formulas over its mesh's SRAM sizes.
HardwareConstraints device_hardware_constraints(Device const& device);

// The split caps of a generation's NPs.
NpSplitCaps np_split_caps(IpVersion generation);

// The objects of one generation, each made with `new` from what it keeps. The ones
// this build does not have yet throw std::runtime_error naming the object and the
// generation, e.g. "IP v1 rule checker not available".
std::unique_ptr<CompatibilityChecker> make_checker(IpVersion generation, Device const& device,
                                                   HardwareConstraints const& constraints);
std::unique_ptr<MemorySizer> make_memory_sizer(IpVersion generation);
std::unique_ptr<IoRecorder> make_io_recorder(IpVersion generation, Device const& device);
std::unique_ptr<LayerRecorder> make_layer_recorder(IpVersion generation, Device const& device,
                                                   HardwareConstraints const& constraints);

}  // namespace velmo
