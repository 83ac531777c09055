/*
 * Simulates a device's register space in memory for tests. `read` and `write` move whole aligned
 * 32-bit words through the virtual `load` and `store`, which subclasses override, and log each
 * word in `accesses_` with its kind, address and value. A configured fault address throws before
 * that word is touched, so earlier words of the same call are already done and logged. The
 * constructor seeds the version word at `kRegBase` and the mesh encoding at `kRegBase` plus each
 * of its offsets. `SimSocDriver` adds a clock-change status register that reads busy for a set
 * number of reads after a change starts, and `make_driver` picks the variant from `config.kind`.
 */
#include <velmo/sim/sim_driver.h>

#include <cstring>
#include <stdexcept>

namespace velmo::sim {

namespace {

// Rejects a zero size and any size or address not a multiple of 4. For example, address 0x10 with
// size 8 covers words 0x10 and 0x14, while size 6 throws.
void check_access(uint32_t address, size_t size) {
  if (size == 0 || size % 4 != 0 || address % 4 != 0)
    throw std::runtime_error("sim: register accesses are whole aligned 32-bit words");
}

uint32_t packed_ident(hw::Ident const& ident) {
  // Puts col in bits 0-7, row in 8-15, id in 16-23 and channel in 24-31. The packed word stands in
  // the address field of NpRead log entries.
  return uint32_t(ident.col) | uint32_t(ident.row) << 8 | uint32_t(ident.id) << 16 |
         uint32_t(ident.channel) << 24;
}

}  // namespace

SimDriver::SimDriver(SimDeviceConfig config) : config_(std::move(config)) {
  regs_[kRegBase] = config_.version.packed();
  // Mesh words are written after the version word, so a mesh offset of 0 would replace it.
  for (auto const& [offset, word] : config_.mesh.encode()) regs_[kRegBase + offset] = word;
}

SimDriver::~SimDriver() = default;

void SimDriver::read(uint32_t address, void* dst, size_t size) {
  check_access(address, size);
  auto* out = static_cast<uint8_t*>(dst);
  for (size_t offset = 0; offset < size; offset += 4) {
    const uint32_t word_address = address + uint32_t(offset);
    auto fault = config_.fail_read_at.find(word_address);
    // The fault is checked before the load, so a failing word leaves the earlier words of this
    // call copied and logged.
    if (fault != config_.fail_read_at.end()) throw std::runtime_error(fault->second);
    const uint32_t value = load(word_address);
    accesses_.push_back({Access::Read, word_address, value});
    // `memcpy` copies the word byte by byte, so `dst` needs no alignment.
    std::memcpy(out + offset, &value, 4);
  }
}

void SimDriver::write(uint32_t address, const void* src, size_t size) {
  check_access(address, size);
  const auto* in = static_cast<const uint8_t*>(src);
  for (size_t offset = 0; offset < size; offset += 4) {
    const uint32_t word_address = address + uint32_t(offset);
    auto fault = config_.fail_write_at.find(word_address);
    if (fault != config_.fail_write_at.end()) throw std::runtime_error(fault->second);
    uint32_t value;
    std::memcpy(&value, in + offset, 4);
    // The store runs before logging because a subclass store can change state, as the Soc clock
    // change does.
    store(word_address, value);
    accesses_.push_back({Access::Write, word_address, value});
  }
}

uint32_t SimDriver::reg(uint32_t address) const {
  auto it = regs_.find(address);
  // An unset register reads 0, and nothing is inserted, so the map keeps only registers that were
  // written.
  return it == regs_.end() ? 0 : it->second;
}

void SimDriver::set_reg(uint32_t address, uint32_t value) { regs_[address] = value; }

uint32_t SimDriver::np_cap(hw::Ident const& ident) const { return config_.mesh.cap(ident); }

// Only `config_` changes; the mesh words written to `regs_` by the constructor keep their old
// value.
void SimDriver::set_np_cap(hw::Ident const& ident, uint32_t word) { config_.mesh.caps[ident] = word; }

void SimDriver::fail_read_at(uint32_t address, std::string message) {
  config_.fail_read_at[address] = std::move(message);
}

void SimDriver::fail_write_at(uint32_t address, std::string message) {
  config_.fail_write_at[address] = std::move(message);
}

uint32_t SimDriver::read_np_word(hw::Ident const& ident, uint32_t index) {
  // Only word index 0 carries the capability; other indexes read 0, and these reads never consult
  // the fault tables.
  const uint32_t value = index == 0 ? np_cap(ident) : 0;
  accesses_.push_back({Access::NpRead, packed_ident(ident), value});
  return value;
}

uint32_t SimDriver::load(uint32_t address) { return reg(address); }

void SimDriver::store(uint32_t address, uint32_t value) { regs_[address] = value; }

SimSocDriver::SimSocDriver(SimDeviceConfig config) : SimDriver(std::move(config)) {
  // The chip starts in Performance mode (divider 1).
  set_reg(kClockDivider, 1);
}

uint32_t SimSocDriver::load(uint32_t address) {
  if (address != kClockChange) return SimDriver::load(address);
  // True only on the first read of `kClockChange` through this driver.
  const bool first_read = !status_read_;
  status_read_ = true;
  // Once a change has started, stuck-busy makes every later status read busy, whatever the counter
  // holds.
  if (change_started_ && config().clock_stuck_busy) return 1;
  // With `busy_reads` 2, the reads after a change starts return 1, 1, then 0.
  if (busy_reads_left_ > 0) {
    --busy_reads_left_;
    return 1;
  }
  // A change left under way by someone else before this driver was used.
  if (first_read && !change_started_ && config().clock_initially_busy) return 1;
  return 0;
}

void SimSocDriver::store(uint32_t address, uint32_t value) {
  SimDriver::store(address, value);
  // Only bit 0 starts a change. `read` of this address goes through `load` and never returns the
  // stored value, though `reg` does.
  if (address == kClockChange && (value & 1)) {
    change_started_ = true;
    // Each new start resets the busy countdown.
    busy_reads_left_ = config().busy_reads;
  }
}

SimFlashDriver::SimFlashDriver(SimDeviceConfig config) : SimDriver(std::move(config)) {}

std::shared_ptr<SpiFlashController> SimFlashDriver::flash_controller() {
  return std::make_shared<SpiFlashController>();
}

std::unique_ptr<SimDriver> make_driver(SimDeviceConfig config) {
  switch (config.kind) {
    case SimDeviceConfig::Soc:
      return std::make_unique<SimSocDriver>(std::move(config));
    case SimDeviceConfig::Flash:
      return std::make_unique<SimFlashDriver>(std::move(config));
    case SimDeviceConfig::Plain:
      break;
  }
  // `Plain`, and any kind value outside the listed cases, gives the base driver.
  return std::make_unique<SimDriver>(std::move(config));
}

}  // namespace velmo::sim
