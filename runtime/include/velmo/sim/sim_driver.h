#pragma once
// A simulated chip behind a driver: a sparse register file keyed by absolute address,
// an access log, injectable faults, the NP capability words, and the counters of the
// devices made for it. Chip state lives here, not in the devices, so that every device
// created for the driver sees the same chip.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/driver.h>
#include <velmo/sim/config.h>

namespace velmo::sim {

// Register base of every simulated chip; base + 0 holds the packed version.
inline constexpr uint32_t kRegBase = 0x40000000;

// SoC clock registers.
inline constexpr uint32_t kClockDivider = 0xF0001190;
inline constexpr uint32_t kClockDivider2 = 0xF00011A0;
inline constexpr uint32_t kClockDivider3 = 0xF00011B0;
inline constexpr uint32_t kClockChange = 0xF0001030;

class SimDriver : public virtual HardwareDriver {
 public:
  struct Access {
    enum Kind { Read, Write, NpRead };
    Kind kind;
    // A register address; for NpRead the NP identifier packed as col | row << 8 |
    // id << 16 | channel << 24.
    uint32_t address;
    uint32_t value;

    bool operator==(Access const& o) const {
      return kind == o.kind && address == o.address && value == o.value;
    }
  };

  // Calls of the device operations, over every device made for the driver.
  struct Counts {
    uint32_t create = 0;  // attempts, failed ones included
    uint32_t program = 0;
    uint32_t program_external = 0;
    uint32_t unprogram = 0;
    uint32_t prepare_run = 0;
  };

  explicit SimDriver(SimDeviceConfig config);
  ~SimDriver() override;

  uint32_t reg_base_address() const override { return kRegBase; }
  // Whole aligned words only; every word is checked for faults and logged.
  void read(uint32_t address, void* dst, size_t size) override;
  void write(uint32_t address, const void* src, size_t size) override;

  // Test side: register contents without log or faults. An unset register reads 0.
  uint32_t reg(uint32_t address) const;
  void set_reg(uint32_t address, uint32_t value);
  uint32_t np_cap(hw::Ident const& ident) const;
  void set_np_cap(hw::Ident const& ident, uint32_t word);
  void fail_read_at(uint32_t address, std::string message);
  void fail_write_at(uint32_t address, std::string message);

  std::vector<Access> const& accesses() const { return accesses_; }
  void clear_accesses() { accesses_.clear(); }

  // The configuration; faults changed here act on the next access or creation.
  SimDeviceConfig& config() { return config_; }
  SimDeviceConfig const& config() const { return config_; }
  Counts& counts() { return counts_; }
  Counts const& counts() const { return counts_; }

  // Device side.
  // Word `index` of the NP's registers: the capability word, then zeros. Logged.
  uint32_t read_np_word(hw::Ident const& ident, uint32_t index);
  // Ordinal of the next device made for this driver (0 for the first).
  uint32_t take_device_ordinal() { return devices_made_++; }
  void record_labels(std::vector<int32_t> labels) { last_labels_ = std::move(labels); }
  std::vector<int32_t> const& last_labels() const { return last_labels_; }

  // Test side: stands in for the learning rule, which the simulator does not run. When
  // set, every fit of a device made for the driver calls it once its outputs are made,
  // with a copy of the device's learning memory to change as a learning chip would, and
  // the labels; the device keeps the copy, or throws std::logic_error when its size
  // changed.
  std::function<void(std::vector<uint32_t>* learn_mem, std::vector<int32_t> const& labels)> on_fit;
  // Whether runs log power events (SoC drivers with measurement on).
  virtual bool measuring_power() const { return false; }

 protected:
  // Value a read of one word returns, and the effect of a write; the register file's
  // plain storage unless a driver kind adds behaviour.
  virtual uint32_t load(uint32_t address);
  virtual void store(uint32_t address, uint32_t value);

 private:
  SimDeviceConfig config_;
  std::map<uint32_t, uint32_t> regs_;
  std::vector<Access> accesses_;
  Counts counts_;
  uint32_t devices_made_ = 0;
  std::vector<int32_t> last_labels_;
};

// A system-on-chip driver: clock registers with a scriptable mode-change register, and
// power measurement.
class SimSocDriver : public SimDriver, public SocDriver {
 public:
  explicit SimSocDriver(SimDeviceConfig config);

  bool power_measurement_enabled() const override { return measuring_; }
  void set_power_measurement_enabled(bool enabled) override { measuring_ = enabled; }
  bool measuring_power() const override { return measuring_; }

 protected:
  uint32_t load(uint32_t address) override;
  void store(uint32_t address, uint32_t value) override;

 private:
  bool measuring_ = false;
  bool change_started_ = false;
  bool status_read_ = false;
  uint32_t busy_reads_left_ = 0;
};

// A driver that also gives access to the board's flash controller.
class SimFlashDriver : public SimDriver, public FlashAccessDriver {
 public:
  explicit SimFlashDriver(SimDeviceConfig config);
  std::shared_ptr<SpiFlashController> flash_controller() override;
};

// A driver of the kind the configuration names.
std::unique_ptr<SimDriver> make_driver(SimDeviceConfig config);

}  // namespace velmo::sim
