/*
 * Implements a HardwareDevice that only serves its learning memory, a word vector given at
 * construction: learn_mem_size reports its word count and get_learn_mem copies it out. Learning
 * always reads as enabled, and set_learn_enabled changes nothing. Version, description and the
 * null driver are fixed answers, and every other operation throws std::logic_error through
 * unused().
 */
#pragma once
// A chip that only answers the on-chip learning memory reads, for read-back tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/hw.h>

namespace velmo::test {

class FakeLearningDevice : public HardwareDevice {
 public:
  explicit FakeLearningDevice(std::vector<uint32_t> memory) : memory_(std::move(memory)) {}

  uint32_t learn_mem_size() const override { return static_cast<uint32_t>(memory_.size()); }
  // The caller must supply room for learn_mem_size() words, since the whole vector is copied in
  // one block.
  void get_learn_mem(uint32_t* dst) const override {
    // An empty memory copies nothing, so dst may then be null.
    if (!memory_.empty()) std::memcpy(dst, memory_.data(), memory_.size() * sizeof(uint32_t));
  }

  HwVersion version() const override { return Duet_v1; }
  const char* desc() const override { return "fake learning device"; }
  HardwareDriver* driver() const override { return nullptr; }
  void read_np_registers(uint32_t*, hw::Ident const&, uint32_t) override { unused(); }
  Bytes program() const override { unused(); }
  bool program(const uint8_t*, size_t) override { unused(); }
  void program_external(const uint8_t*, size_t, uint32_t) override { unused(); }
  void unprogram() override { unused(); }
  uint32_t program_clock_count() const override { unused(); }
  void set_clock_counter_enabled(bool) override { unused(); }
  uint32_t clock_counter() const override { unused(); }
  uint64_t memory() const override { unused(); }
  void reset_top_memory() override { unused(); }
  void prepare_run(size_t, bool) override { unused(); }
  std::vector<std::shared_ptr<Dense>> forward(std::vector<std::shared_ptr<const Tensor>> const&) override { unused(); }
  std::vector<std::shared_ptr<Dense>> predict(std::vector<std::shared_ptr<const Tensor>> const&) override { unused(); }
  std::vector<std::shared_ptr<Dense>> fit(std::vector<std::shared_ptr<const Tensor>> const&,
                                          std::vector<int32_t> const&) override {
    unused();
  }
  bool learn_enabled() const override { return true; }
  void set_learn_enabled(bool) override {}
  void set_learn_mem(const void*) override { unused(); }

 private:
  // Marking this noreturn lets the value-returning overrides end without a return statement.
  [[noreturn]] static void unused() { throw std::logic_error("not used by the read-back"); }

  std::vector<uint32_t> memory_;
};

}  // namespace velmo::test
