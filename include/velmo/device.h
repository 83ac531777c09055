#pragma once
// Abstract device through which the engine reaches a mesh and, when present, a chip.

#include <velmo/hw.h>
#include <velmo/mesh.h>

namespace velmo {

class HardwareDevice;

class Device {
 public:
  virtual ~Device() = default;
  virtual HwVersion version() const = 0;
  virtual const char* desc() const = 0;
  virtual const Mesh& mesh() const = 0;
  // The chip behind the device, or null for a device without hardware.
  virtual HardwareDevice* hardware() const = 0;
};

}  // namespace velmo
