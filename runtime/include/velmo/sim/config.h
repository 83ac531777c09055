#pragma once
// Everything that describes one simulated chip: its version, the kind of driver in
// front of it, its mesh, and the faults a test wants it to show.

#include <cstdint>
#include <map>
#include <string>

#include <velmo/hw.h>
#include <velmo/sim/mesh_regs.h>

namespace velmo::sim {

struct SimDeviceConfig {
  enum Kind { Plain = 0, Soc = 1, Flash = 2 };

  HwVersion version;
  Kind kind = Plain;
  std::string desc = "Simulated device";
  MeshRegs mesh;

  // Faults.
  // Non-empty: HardwareDevice::create throws std::runtime_error with this text.
  std::string fail_create;
  // Register reads or writes at these addresses throw std::runtime_error with the text.
  std::map<uint32_t, std::string> fail_read_at;
  std::map<uint32_t, std::string> fail_write_at;
  // The first k devices created for the driver fail every forward with
  // "sim: HRC time-out".
  uint32_t hrc_probe_failures = 0;
  // Status reads that still show a clock change under way after it was started.
  uint32_t busy_reads = 0;
  // The clock change never completes once started.
  bool clock_stuck_busy = false;
  // The first status read shows a change under way before any was started.
  bool clock_initially_busy = false;
  // Starting value of each device's clock counter.
  uint32_t clock_counter_start = 0;
};

}  // namespace velmo::sim
