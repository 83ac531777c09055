#pragma once
// A device of a given version and mesh without a chip: the engine maps onto it and
// records programs, which nothing runs.

#include <utility>

#include <velmo/device.h>
#include <velmo/mesh.h>

namespace velmo::bench {

class ChiplessDevice : public Device {
 public:
  ChiplessDevice(HwVersion version, Mesh mesh) : version_(version), mesh_(std::move(mesh)) {}
  HwVersion version() const override { return version_; }
  const char* desc() const override { return "chipless"; }
  const Mesh& mesh() const override { return mesh_; }
  HardwareDevice* hardware() const override { return nullptr; }

 private:
  HwVersion version_;
  Mesh mesh_;
};

}  // namespace velmo::bench
