/*
 * Maps a list of layers on a given device with the IP-version hardware backend and scripted
 * constraints, requires exactly one resulting sequence, and decodes its program. A failed mapping
 * or a split into several sequences throws std::runtime_error with the reason.
 */
#include "support/real_mapping.h"

#include <stdexcept>

#include <velmo/hardware_backend.h>
#include <velmo/ip_version_backend.h>

#include "support/sim_chip.h"
#include "support/test_devices.h"

namespace velmo::test {

MappedSequence map_one_sequence(std::shared_ptr<Device> const& device, std::vector<std::shared_ptr<Layer>> layers) {
  auto constraints = std::make_shared<ScriptedMapConstraints>(device);
  IpVersionSpecificHardwareBackend backend(*device);
  MappedSequence mapped;
  mapped.device = device;
  const MappingStatus status = map_layers(backend, constraints, &layers, &mapped.sequences);
  if (!status.ok()) throw std::runtime_error(status.message);
  if (mapped.sequences.size() != 1) throw std::runtime_error("the layers map into more than one sequence");
  mapped.program = testing::decode_program(program_bytes(*mapped.sequences[0]));
  return mapped;
}

}  // namespace velmo::test
