// Clock modes of a system-on-chip device, through its clock-divider registers. The
// clock runs at 600 MHz / (d + 1) for a divider d.

#include <velmo/soc.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <velmo/driver.h>
#include <velmo/host_hooks.h>

namespace velmo::soc {

namespace {

constexpr uint32_t kDivider = 0xF0001190;   // bits 0-7: d
constexpr uint32_t kDivider2 = 0xF00011A0;  // 2d + 1
constexpr uint32_t kDivider3 = 0xF00011B0;  // d
constexpr uint32_t kModeChange = 0xF0001030;  // bit 0: start (write) / under way (read)
constexpr uint32_t kBaseClockHz = 600000000;
constexpr auto kApplyTimeout = std::chrono::milliseconds(10);

uint32_t read_word(HardwareDriver* driver, uint32_t address) {
  uint32_t word = 0;
  driver->read(address, &word, 4);
  return word;
}

void write_word(HardwareDriver* driver, uint32_t address, uint32_t word) {
  driver->write(address, &word, 4);
}

// The dividers are 8-bit fields; a wider value would be cut silently by the chip.
void write_8bit_field(HardwareDriver* driver, uint32_t address, uint32_t value) {
  if (value > 0xFF) {
    panic("Attempted to write value %u into a %d-bit field, which will cause an overflow.", value, 8);
  }
  write_word(driver, address, value);
}

bool is_mode(uint32_t hz) {
  return hz == uint32_t(ClockMode::Performance) || hz == uint32_t(ClockMode::Economy) ||
         hz == uint32_t(ClockMode::LowPower);
}

}  // namespace

ClockMode get_clock_mode(HardwareDriver* driver) {
  const uint32_t divider = read_word(driver, kDivider) & 0xFF;
  const uint32_t hz = kBaseClockHz / (divider + 1);
  if (!is_mode(hz)) throw std::runtime_error("Unexpected frequency value detected: " + std::to_string(hz));
  return ClockMode(hz);
}

void set_clock_mode(HardwareDriver* driver, const ClockMode& mode) {
  const uint32_t hz = uint32_t(mode);
  if (!is_mode(hz)) throw std::invalid_argument("Invalid clock mode");
  if (read_word(driver, kModeChange) & 1) throw std::runtime_error("Clock mode is already changing");

  const uint32_t divider = kBaseClockHz / hz - 1;
  write_8bit_field(driver, kDivider2, 2 * divider + 1);
  write_8bit_field(driver, kDivider, divider);
  write_word(driver, kDivider3, divider);
  write_word(driver, kModeChange, 1);

  // Busy wait: a change takes far less than the time a sleep would cost.
  const auto deadline = std::chrono::steady_clock::now() + kApplyTimeout;
  for (;;) {
    if ((read_word(driver, kModeChange) & 1) == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  throw std::runtime_error("Failed to apply clock mode");
}

}  // namespace velmo::soc
