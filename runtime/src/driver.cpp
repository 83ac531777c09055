#include <velmo/driver.h>

#include <velmo/power_meter.h>
#include <velmo/soc.h>

namespace velmo {

soc::ClockMode SocDriver::clock_mode() { return soc::get_clock_mode(this); }

void SocDriver::set_clock_mode(soc::ClockMode mode) { soc::set_clock_mode(this, mode); }

std::shared_ptr<PowerMeter> SocDriver::power_meter() const {
  if (!power_measurement_enabled()) return nullptr;
  // Aliasing an empty owner: the process-wide meter must never be deleted through this.
  return std::shared_ptr<PowerMeter>(std::shared_ptr<PowerMeter>(), PowerMeter::get());
}

}  // namespace velmo
