/*
 * Keeps the simulated drivers of the process. add builds a driver from a config and appends it
 * both to the owning list and to the pointer list that get_drivers returns, so the two lists stay
 * in the same order.
 */
#include <velmo/sim/registry.h>

#include <memory>

namespace velmo::sim {

namespace {

struct State {
  std::vector<std::unique_ptr<SimDriver>> active;
  // Drivers removed by reset(): devices made from them may still be alive.
  std::vector<std::unique_ptr<SimDriver>> retired;
  std::vector<HardwareDriver*> list;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void Registry::reset() {
  State& s = state();
  // Drivers are moved to retired, not destroyed, because devices built from them keep using them.
  // After a reset, the indices that add returns start again at 0.
  for (auto& driver : s.active) s.retired.push_back(std::move(driver));
  s.active.clear();
  s.list.clear();
}

int Registry::add(SimDeviceConfig config) {
  State& s = state();
  s.active.push_back(make_driver(std::move(config)));
  s.list.push_back(s.active.back().get());
  return int(s.active.size()) - 1;
}

SimDriver* Registry::driver(int index) {
  State& s = state();
  if (index < 0 || size_t(index) >= s.active.size()) return nullptr;
  return s.active[size_t(index)].get();
}

size_t Registry::size() { return state().active.size(); }

std::vector<HardwareDriver*>& Registry::drivers() { return state().list; }

}  // namespace velmo::sim

namespace velmo {

std::vector<HardwareDriver*>& get_drivers() { return sim::Registry::drivers(); }

}  // namespace velmo
