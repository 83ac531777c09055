#pragma once
// The simulated drivers the host reports through velmo::get_drivers(). Empty until a
// test adds drivers: there is no hardware on this machine. Drivers removed by reset()
// stay alive until the process ends, so that devices made from them never dangle.

#include <cstddef>
#include <vector>

#include <velmo/sim/config.h>
#include <velmo/sim/sim_driver.h>

namespace velmo::sim {

class Registry {
 public:
  // Removes every driver from the list.
  static void reset();
  // Appends a driver of the configuration's kind; returns its index.
  static int add(SimDeviceConfig config);
  // The driver at an index, or null.
  static SimDriver* driver(int index);
  static size_t size();
  // The list that velmo::get_drivers() returns.
  static std::vector<HardwareDriver*>& drivers();
};

}  // namespace velmo::sim
