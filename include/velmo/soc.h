#pragma once
// Clock modes of a system-on-chip device; the values are clock frequencies in Hz.

#include <cstdint>

#include <velmo/host_hooks.h>

namespace velmo {
class HardwareDriver;
}

namespace velmo::soc {

enum class ClockMode : uint32_t {
  Performance = 300000000,
  Economy = 100000000,
  LowPower = 5000000,
};

// The mode the chip's clock divider selects; std::runtime_error for a divider that
// gives none of the three frequencies.
VELMO_EXPORT ClockMode get_clock_mode(HardwareDriver* driver);
// Programs the dividers of `mode` and waits up to 10 ms for the chip to apply them.
VELMO_EXPORT void set_clock_mode(HardwareDriver* driver, const ClockMode& mode);

}  // namespace velmo::soc
