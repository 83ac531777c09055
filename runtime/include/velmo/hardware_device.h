#pragma once
// A chip as the runtime library drives it: its identity, its program, the runs and the
// on-chip learning memory. Devices are made for a driver by HardwareDevice::create.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/bytes.h>

namespace velmo {

class Dense;
class HardwareDriver;
class Tensor;
struct HwVersion;
namespace hw {
struct Ident;
}

class HardwareDevice {
 public:
  // A new device for the driver; std::runtime_error when the chip cannot be reached.
  static std::shared_ptr<HardwareDevice> create(HardwareDriver* driver);

  virtual ~HardwareDevice() = default;

  // Identity.
  virtual HwVersion version() const = 0;
  virtual const char* desc() const = 0;
  virtual HardwareDriver* driver() const = 0;
  // Copies the first `count` register words of the NP at `ident` into dst.
  virtual void read_np_registers(uint32_t* dst, hw::Ident const& ident, uint32_t count) = 0;

  // Programming. The device keeps the caller's pointer, not a copy: the bytes must
  // live as long as the device runs them. Invalid programs throw and leave the device
  // unprogrammed.
  virtual Bytes program() const = 0;
  virtual bool program(const uint8_t* program, size_t size) = 0;
  // Programs a device whose program data was placed at `address` of its memory
  // beforehand; `info` is the program's information part.
  virtual void program_external(const uint8_t* info, size_t size, uint32_t address) = 0;
  virtual void unprogram() = 0;
  // Clock cycles the last programming took.
  virtual uint32_t program_clock_count() const = 0;

  // Counters.
  virtual void set_clock_counter_enabled(bool enabled) = 0;
  virtual uint32_t clock_counter() const = 0;
  // Low 32 bits: memory in use; high 32 bits: the highest use since the last reset.
  virtual uint64_t memory() const = 0;
  virtual void reset_top_memory() = 0;

  // Runs. Each returns one output per input sample.
  virtual void prepare_run(size_t samples, bool learn) = 0;
  virtual std::vector<std::shared_ptr<Dense>> forward(
      std::vector<std::shared_ptr<const Tensor>> const& samples) = 0;
  virtual std::vector<std::shared_ptr<Dense>> predict(
      std::vector<std::shared_ptr<const Tensor>> const& samples) = 0;
  virtual std::vector<std::shared_ptr<Dense>> fit(
      std::vector<std::shared_ptr<const Tensor>> const& samples,
      std::vector<int32_t> const& labels) = 0;

  // On-chip learning.
  virtual bool learn_enabled() const = 0;
  virtual void set_learn_enabled(bool enabled) = 0;
  // Size of the learning memory, in 32-bit words.
  virtual uint32_t learn_mem_size() const = 0;
  virtual void get_learn_mem(uint32_t* dst) const = 0;
  // Copies learn_mem_size() words from src, which need not be aligned.
  virtual void set_learn_mem(const void* src) = 0;
};

}  // namespace velmo
