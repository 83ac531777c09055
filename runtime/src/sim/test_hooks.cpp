/*
 * C entry points that let tests drive the simulated devices. They reset the registry and add
 * devices from a preset name or a version word and kind. By device number they then set registers,
 * capability words and faults, read call counts and the last labels, and cap host memory. Each
 * call that takes a device returns -1 when `Registry::driver` gives null, and fault and counter
 * names must match exactly. Recording parameter reads installs an observer that adds (layer type,
 * key) pairs to a shared set under a mutex, and `velmo_sim_param_reads` renders that set as text.
 * Output buffers are filled up to `capacity`, and the full length is returned so a caller can size
 * a second call.
 */
#include <velmo/sim/test_hooks.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <velmo/layer_params.h>

#include <velmo/sim/presets.h>
#include <velmo/sim/registry.h>

#include "../host_memory.h"

namespace {

using velmo::sim::Registry;
using velmo::sim::SimDeviceConfig;
using velmo::sim::SimDriver;

// A whole unsigned 32-bit number in C notation (decimal, 0x hex or 0 octal).
bool parse_u32(const char* text, uint32_t* value) {
  // A leading minus is refused because `strtoull` accepts it and negates the value.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // `errno` is cleared so that only an ERANGE from this call counts.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  // Trailing characters fail, so "12x" is refused. Base 0 reads "0x10" as 16 and "010" as 8.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = uint32_t(parsed);
  return true;
}

bool parse_flag(const char* text, bool* value) {
  if (text == nullptr) return false;
  // Only exactly "0" or "1" is accepted; "true" fails.
  if (std::strcmp(text, "0") == 0) *value = false;
  else if (std::strcmp(text, "1") == 0) *value = true;
  else return false;
  return true;
}

// "prefix:ADDR" -> ADDR.
bool parse_prefixed_address(std::string const& what, std::string const& prefix, uint32_t* address) {
  // For example, "fail_read_at:0x20" gives 0x20. A name without the prefix returns false, so the
  // caller tries its next branch.
  if (what.compare(0, prefix.size(), prefix) != 0) return false;
  return parse_u32(what.c_str() + prefix.size(), address);
}

std::mutex param_reads_mutex;
// An ordered set, so repeated reads collapse and the text comes out sorted by type, then key.
std::set<std::pair<int, std::string>> param_reads;

void record_param_read(velmo::LayerType type, std::string const& key) {
  // The observer can run on whatever thread reads parameters, so the set is locked.
  std::lock_guard<std::mutex> lock(param_reads_mutex);
  param_reads.emplace(int(type), key);
}

}  // namespace

extern "C" {

void velmo_sim_reset() { Registry::reset(); }

int velmo_sim_add_preset(const char* name) {
  if (name == nullptr) return -1;
  auto config = velmo::sim::presets::by_name(name);
  if (!config) return -1;
  return Registry::add(std::move(*config));
}

int velmo_sim_add_device(uint32_t version_word, int kind) {
  // The kind must lie within the enum values from `Plain` to `Flash`.
  if (kind < SimDeviceConfig::Plain || kind > SimDeviceConfig::Flash) return -1;
  return Registry::add(velmo::sim::presets::make(velmo::HwVersion::unpack(version_word),
                                                 SimDeviceConfig::Kind(kind)));
}

int velmo_sim_set_reg(int dev, uint32_t address, uint32_t value) {
  SimDriver* driver = Registry::driver(dev);
  if (driver == nullptr) return -1;
  driver->set_reg(address, value);
  return 0;
}

int velmo_sim_set_np_cap(int dev, uint8_t col, uint8_t row, uint8_t id, uint32_t word) {
  SimDriver* driver = Registry::driver(dev);
  if (driver == nullptr) return -1;
  // The channel is always 0 here.
  driver->set_np_cap({col, row, id, 0}, word);
  return 0;
}

int velmo_sim_set_fault(int dev, const char* what, const char* value) {
  SimDriver* driver = Registry::driver(dev);
  if (driver == nullptr || what == nullptr || value == nullptr) return -1;
  // Faults change the driver's live config, so later accesses and calls see them at once.
  SimDeviceConfig& config = driver->config();
  const std::string name = what;
  uint32_t number = 0;
  bool flag = false;
  if (name == "fail_create") {
    config.fail_create = value;
  } else if (parse_prefixed_address(name, "fail_read_at:", &number)) {
    driver->fail_read_at(number, value);
  } else if (parse_prefixed_address(name, "fail_write_at:", &number)) {
    driver->fail_write_at(number, value);
  } else if (name == "hrc_probe_failures" && parse_u32(value, &number)) {
    config.hrc_probe_failures = number;
  } else if (name == "busy_reads" && parse_u32(value, &number)) {
    config.busy_reads = number;
  } else if (name == "clock_counter_start" && parse_u32(value, &number)) {
    config.clock_counter_start = number;
  } else if (name == "clock_stuck_busy" && parse_flag(value, &flag)) {
    config.clock_stuck_busy = flag;
  } else if (name == "clock_initially_busy" && parse_flag(value, &flag)) {
    config.clock_initially_busy = flag;
  } else {
    return -1;
  }
  return 0;
}

long long velmo_sim_count(int dev, const char* what) {
  SimDriver* driver = Registry::driver(dev);
  if (driver == nullptr || what == nullptr) return -1;
  SimDriver::Counts const& counts = driver->counts();
  const std::string name = what;
  if (name == "create") return counts.create;
  if (name == "program") return counts.program;
  if (name == "program_external") return counts.program_external;
  if (name == "unprogram") return counts.unprogram;
  if (name == "prepare_run") return counts.prepare_run;
  // An unknown counter name gives -1, which no count can be.
  return -1;
}

int velmo_sim_last_labels(int dev, int32_t* dst, int capacity) {
  SimDriver* driver = Registry::driver(dev);
  if (driver == nullptr) return -1;
  auto const& labels = driver->last_labels();
  if (dst != nullptr && capacity > 0) {
    // Copies at most `capacity` labels. The returned total lets a caller tell that the list was
    // cut short.
    const size_t n = std::min(labels.size(), size_t(capacity));
    std::copy(labels.begin(), labels.begin() + long(n), dst);
  }
  return int(labels.size());
}

void velmo_sim_record_param_reads(int on) {
  if (on) {
    {
      std::lock_guard<std::mutex> lock(param_reads_mutex);
      // Clearing before installing the observer means the set holds only the reads of this
      // recording.
      param_reads.clear();
    }
    velmo::LayerParams::set_read_observer(&record_param_read);
  } else {
    // Turning recording off keeps the collected reads so they can still be fetched.
    velmo::LayerParams::set_read_observer(nullptr);
  }
}

int velmo_sim_param_reads(char* dst, int capacity) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(param_reads_mutex);
    for (auto const& [type, key] : param_reads) text += std::to_string(type) + " " + key + "\n";
  }
  // No NUL terminator is written, and longer text is cut at `capacity`; the caller must rely on
  // the returned length.
  if (dst != nullptr && capacity > 0) std::memcpy(dst, text.data(), std::min(text.size(), size_t(capacity)));
  return int(text.size());
}

void velmo_sim_set_host_memory_limit(uint64_t bytes) { velmo::host_memory::set_limit_for_tests(bytes); }

}  // extern "C"
