#pragma once
// Drivers: how the host reaches a chip. A plain driver reads and writes the chip's
// registers; a system-on-chip driver adds clock modes and power measurement; a
// flash-access driver (a separate interface, reached by cross-cast) gives the flash
// controller. The host's drivers are listed by get_drivers().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The SPI flash controller of a board; get_id() is defined by the Python layer.
class SpiFlashController {
 public:
  uint16_t get_id() const;
};

namespace velmo {

class PowerMeter;
namespace soc {
enum class ClockMode : uint32_t;
}

class HardwareDriver {
 public:
  virtual ~HardwareDriver() = default;
  // Address of the register block that holds the chip's description words.
  virtual uint32_t reg_base_address() const = 0;
  // Copy `size` bytes from or to the chip's address space; failures throw.
  virtual void read(uint32_t address, void* dst, size_t size) = 0;
  virtual void write(uint32_t address, const void* src, size_t size) = 0;
};

// A system-on-chip driver. HardwareDriver is a virtual base so that an implementation
// can share one register-level driver class between the driver kinds.
class SocDriver : public virtual HardwareDriver {
 public:
  // Read and change the chip's clock mode (velmo::soc::get_clock_mode / set_clock_mode).
  soc::ClockMode clock_mode();
  void set_clock_mode(soc::ClockMode mode);

  virtual bool power_measurement_enabled() const = 0;
  virtual void set_power_measurement_enabled(bool enabled) = 0;
  // The process-wide power meter while measurement is on, else null. The pointer does
  // not own the meter.
  std::shared_ptr<PowerMeter> power_meter() const;
};

class FlashAccessDriver {
 public:
  virtual ~FlashAccessDriver() = default;
  virtual std::shared_ptr<SpiFlashController> flash_controller() = 0;
};

// The host's drivers, in the order in which devices are enumerated.
std::vector<HardwareDriver*>& get_drivers();

}  // namespace velmo
