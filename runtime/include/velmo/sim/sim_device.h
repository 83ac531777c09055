/*
 * Simulates one device over a SimDriver, which holds the chip's registers, faults and call counts,
 * so every device made for one driver sees the same chip. The device keeps only its own state: the
 * program bytes and what the reader took from them, the learning memory and flags, and the clock
 * and memory counters. Runs do not model NPs; they build outputs from the loaded program's output
 * description.
 */
#pragma once
// The simulated device made by HardwareDevice::create for a SimDriver. NPs are not
// modelled: runs produce deterministic outputs from the program's output description
// (see runtime/devices_and_programs.md).

#include <cstdint>
#include <optional>
#include <string>

#include <velmo/hardware_device.h>
#include <velmo/hw.h>
#include <velmo/sim/program_reader.h>
#include <velmo/sim/sim_driver.h>

namespace velmo::sim {

class SimDevice final : public HardwareDevice {
 public:
  // Counts the creation on the driver, fails as configured, then reads the version
  // register.
  explicit SimDevice(SimDriver& driver);

  HwVersion version() const override { return version_; }
  // Points into the driver's configuration string, so it follows any change a test makes to that
  // configuration's desc.
  const char* desc() const override { return driver_.config().desc.c_str(); }
  HardwareDriver* driver() const override { return &driver_; }
  void read_np_registers(uint32_t* dst, hw::Ident const& ident, uint32_t count) override;

  Bytes program() const override { return {program_, program_size_}; }
  bool program(const uint8_t* program, size_t size) override;
  void program_external(const uint8_t* info, size_t size, uint32_t address) override;
  void unprogram() override;
  uint32_t program_clock_count() const override { return program_clock_count_; }

  void set_clock_counter_enabled(bool enabled) override { clock_counter_enabled_ = enabled; }
  uint32_t clock_counter() const override { return clock_counter_; }
  // Two 32-bit counters packed into one value: top_memory_ in the high half, memory_ in the low
  // half. For example, top 0x10 and current 0x8 give 0x0000001000000008.
  uint64_t memory() const override { return uint64_t(top_memory_) << 32 | memory_; }
  // Afterwards memory() reports the current value in both halves.
  void reset_top_memory() override { top_memory_ = memory_; }

  void prepare_run(size_t samples, bool learn) override;
  std::vector<std::shared_ptr<Dense>> forward(
      std::vector<std::shared_ptr<const Tensor>> const& samples) override;
  std::vector<std::shared_ptr<Dense>> predict(
      std::vector<std::shared_ptr<const Tensor>> const& samples) override;
  std::vector<std::shared_ptr<Dense>> fit(std::vector<std::shared_ptr<const Tensor>> const& samples,
                                          std::vector<int32_t> const& labels) override;

  bool learn_enabled() const override { return learn_enabled_; }
  void set_learn_enabled(bool enabled) override { learn_enabled_ = enabled; }
  // The word count, narrowed to 32 bits.
  uint32_t learn_mem_size() const override { return uint32_t(learn_mem_.size()); }
  void get_learn_mem(uint32_t* dst) const override;
  void set_learn_mem(const void* src) override;

  // Which device of its driver this is (0 for the first one created).
  uint32_t ordinal() const { return ordinal_; }

 private:
  void clear_program();
  void require_program() const;
  void log_power_events();

  // Not owned. Registry keeps every driver alive until the process ends, so this reference never
  // dangles.
  SimDriver& driver_;
  HwVersion version_;
  uint32_t ordinal_ = 0;
  const uint8_t* program_ = nullptr;
  size_t program_size_ = 0;
  std::optional<LoadedProgram> loaded_;
  std::vector<uint32_t> learn_mem_;
  bool learn_enabled_ = false;
  uint32_t program_clock_count_ = 0;
  bool clock_counter_enabled_ = false;
  uint32_t clock_counter_ = 0;
  uint32_t memory_ = 0;
  uint32_t top_memory_ = 0;
  long last_power_ts_ = 0;
};

}  // namespace velmo::sim
