#pragma once
// Named signed 64-bit counters that inference runs and program setters fill, read from
// Python as Metrics. Keys are added or overwritten, never removed.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmo::py {

class PyMetrics {
 public:
  void set(std::string const& name, int64_t value) { values_[name] = value; }
  // std::invalid_argument "<name> : no such metrics" for a name not set.
  int64_t get(std::string const& name) const;
  // Every name, in the map's (unspecified) order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, int64_t> values_;
};

}  // namespace velmo::py
