/*
 * Picks the first- or second-generation implementation of each hardware backend part from a
 * device's IP version: constraints, NP split caps, rule checker, memory sizer, I/O recorder and
 * layer recorder. Every version other than v2 gets the v1 implementation. The backend object
 * either builds all four parts for the device's generation or takes injected parts and refuses a
 * null one. In both constructors the constraints are computed from the device.
 */
#include <velmo/ip_version_backend.h>

#include <stdexcept>
#include <string>

#include "v1/bounded_fields.h"
#include "v1/program/io_recorder.h"
#include "v1/program/layer_recorder.h"
#include "v1/program/memory_sizer.h"
#include "v1/rules/checker.h"
#include "v2/program/bounded_fields.h"
#include "v2/program/recorders.h"
#include "v2/rules/checker.h"

namespace velmo {

namespace {

template <class T>
std::unique_ptr<T> required(std::unique_ptr<T> object, const char* what) {
  if (!object) throw std::invalid_argument(std::string("IpVersionSpecificHardwareBackend: no ") + what);
  return object;
}

}  // namespace

IpVersion device_ip_generation(Device const& device) { return ip_version_of(device.version()); }

HardwareConstraints device_hardware_constraints(Device const& device) {
  // The constraints depend only on the generation and on the mesh's NP SRAM sizes.
  return make_hardware_constraints(device_ip_generation(device), device.mesh().np_sram_size);
}

NpSplitCaps np_split_caps(IpVersion generation) {
  return generation == IpVersion::v2 ? v2::kNpSplitCaps : v1::kNpSplitCaps;
}

std::unique_ptr<CompatibilityChecker> make_checker(IpVersion generation, Device const& device,
                                                   HardwareConstraints const& constraints) {
  if (generation == IpVersion::v2) return std::make_unique<v2::CompatibilityCheckerImpl>(device, constraints);
  return std::make_unique<v1::CompatibilityCheckerImpl>(device, constraints);
}

std::unique_ptr<MemorySizer> make_memory_sizer(IpVersion generation) {
  if (generation == IpVersion::v2) return std::make_unique<v2::MemorySizerImpl>();
  return std::make_unique<v1::MemorySizerImpl>();
}

std::unique_ptr<IoRecorder> make_io_recorder(IpVersion generation, Device const& device) {
  if (generation == IpVersion::v2) return std::make_unique<v2::IoRecorderImpl>(device);
  return std::make_unique<v1::IoRecorderImpl>(device);
}

std::unique_ptr<LayerRecorder> make_layer_recorder(IpVersion generation, Device const& device,
                                                   HardwareConstraints const& constraints) {
  if (generation == IpVersion::v2) return std::make_unique<v2::LayerRecorderImpl>(device, constraints);
  return std::make_unique<v1::LayerRecorderImpl>(device, constraints);
}

IpVersionSpecificHardwareBackend::IpVersionSpecificHardwareBackend(Device const& device)
    : constraints(device_hardware_constraints(device)) {
  const IpVersion generation = device_ip_generation(device);
  checker = make_checker(generation, device, constraints);
  memory_sizer = make_memory_sizer(generation);
  io_recorder = make_io_recorder(generation, device);
  layer_recorder = make_layer_recorder(generation, device, constraints);
}

IpVersionSpecificHardwareBackend::IpVersionSpecificHardwareBackend(Device const& device,
                                                                   std::unique_ptr<CompatibilityChecker> checker,
                                                                   std::unique_ptr<MemorySizer> memory_sizer,
                                                                   std::unique_ptr<IoRecorder> io_recorder,
                                                                   std::unique_ptr<LayerRecorder> layer_recorder)
    : constraints(device_hardware_constraints(device)),
      checker(required(std::move(checker), "rule checker")),
      memory_sizer(required(std::move(memory_sizer), "memory sizer")),
      io_recorder(required(std::move(io_recorder), "I/O recorder")),
      layer_recorder(required(std::move(layer_recorder), "layer recorder")) {}

}  // namespace velmo
