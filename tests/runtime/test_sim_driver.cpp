// The simulated register file: storage, access log, faults, the clock registers of SoC
// drivers, power measurement and the flash controller.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <velmo/driver.h>
#include <velmo/power_meter.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/soc.h>

#include "support/expect_message.h"

namespace velmo::sim {
namespace {

using Access = SimDriver::Access;

uint32_t read_word(HardwareDriver& driver, uint32_t address) {
  uint32_t word = 0;
  driver.read(address, &word, 4);
  return word;
}

void write_word(HardwareDriver& driver, uint32_t address, uint32_t word) { driver.write(address, &word, 4); }

// The base register at 0x40000000 holds the packed hardware version. A multi-word write is stored
// and logged one 32-bit word at a time, in address order.
TEST(SimDriver, RegisterFileAndLog) {
  SimDriver driver(presets::duet_v1());
  // The register file is addressed absolutely, so plain offsets such as 0x1000 are ordinary
  // registers outside the base block.
  EXPECT_EQ(driver.reg_base_address(), 0x40000000u);
  EXPECT_EQ(read_word(driver, 0x40000000), Duet_v1.packed());
  EXPECT_EQ(read_word(driver, 0x1000), 0u);  // unset registers read 0
  write_word(driver, 0x1000, 0xCAFEF00D);
  EXPECT_EQ(read_word(driver, 0x1000), 0xCAFEF00Du);
  uint32_t pair[2] = {7, 9};
  driver.write(0x2000, pair, 8);
  EXPECT_EQ(driver.reg(0x2004), 9u);
  // The log records each word access in call order, and each read is logged with the value it
  // returned.
  EXPECT_EQ(driver.accesses(), (std::vector<Access>{{Access::Read, 0x40000000, Duet_v1.packed()},
                                                    {Access::Read, 0x1000, 0},
                                                    {Access::Write, 0x1000, 0xCAFEF00D},
                                                    {Access::Read, 0x1000, 0xCAFEF00D},
                                                    {Access::Write, 0x2000, 7},
                                                    {Access::Write, 0x2004, 9}}));
  driver.clear_accesses();
  driver.set_reg(0x3000, 5);  // the test side is not logged
  EXPECT_EQ(driver.reg(0x3000), 5u);
  EXPECT_TRUE(driver.accesses().empty());
}

// A registered fault makes any driver access touching that address throw std::runtime_error with
// the registered text.
TEST(SimDriver, Faults) {
  SimDriver driver(presets::duet_v1());
  driver.fail_read_at(0x40000054, "sim: read fault");
  driver.fail_write_at(0x1000, "sim: write fault");
  EXPECT_EQ(message_of<std::runtime_error>([&] { read_word(driver, 0x40000054); }), "sim: read fault");
  EXPECT_EQ(message_of<std::runtime_error>([&] { write_word(driver, 0x1000, 1); }), "sim: write fault");
  // The failed write left 0x1000 at its initial 0, so the fault is raised before anything is
  // stored.
  EXPECT_EQ(driver.reg(0x1000), 0u);
  // A failing word inside a longer access fails it.
  uint32_t words[3];
  // Twelve bytes from 0x40000050 cover the words at 0x50, 0x54 and 0x58, and the fault at 0x54
  // aborts the whole read.
  EXPECT_EQ(message_of<std::runtime_error>([&] { driver.read(0x40000050, words, 12); }), "sim: read fault");
  // Only whole aligned words.
  const char* text = "sim: register accesses are whole aligned 32-bit words";
  // An unaligned address (0x1002), a length that is not a multiple of 4 (2) and a zero length all
  // give the same refusal.
  EXPECT_EQ(message_of<std::runtime_error>([&] { driver.read(0x1002, words, 4); }), text);
  EXPECT_EQ(message_of<std::runtime_error>([&] { driver.read(0x1000, words, 2); }), text);
  EXPECT_EQ(message_of<std::runtime_error>([&] { driver.write(0x1000, words, 0); }), text);
}

TEST(SimDriver, ClockRegistersOfSocDrivers) {
  SimSocDriver driver(presets::halvo_v2_soc());
  EXPECT_EQ(driver.reg(kClockDivider), 1u);  // starts in Performance
  // The clock calls go through the SocDriver base, while reg inspects the simulated registers
  // behind them.
  SocDriver& soc_driver = driver;
  EXPECT_EQ(soc_driver.clock_mode(), soc::ClockMode::Performance);
  soc_driver.set_clock_mode(soc::ClockMode::LowPower);
  EXPECT_EQ(soc_driver.clock_mode(), soc::ClockMode::LowPower);
  EXPECT_EQ(driver.reg(kClockDivider2), 239u);
  EXPECT_EQ(driver.reg(kClockDivider3), 119u);
}

// Status reads of kClockChange return 1 while a clock change is busy and 0 when it is done.
// Writing 1 starts a change.
TEST(SimDriver, ChangeRegisterBehaviours) {
  struct Case {
    const char* name;
    uint32_t busy_reads;
    bool initially_busy;
    bool stuck;
    std::vector<uint32_t> before_start;  // status reads before the start write
    std::vector<uint32_t> after_start;
  };
  const Case cases[] = {
      {"completes at once", 0, false, false, {0, 0}, {0, 0}},
      {"completes after 2 reads", 2, false, false, {0}, {1, 1, 0, 0}},
      {"busy at the start", 0, true, false, {1, 0}, {0}},
      {"stays busy", 0, false, true, {0}, {1, 1, 1}},
  };
  for (auto const& c : cases) {
    // Each case builds its own driver from a fresh copy of the preset, so no case sees another
    // case's read counts.
    auto config = presets::halvo_v2_soc();
    config.busy_reads = c.busy_reads;
    config.clock_initially_busy = c.initially_busy;
    config.clock_stuck_busy = c.stuck;
    SimSocDriver driver(config);
    std::vector<uint32_t> before, after;
    // The number of status reads is taken from the length of the expected vector, so the reads
    // compare one to one.
    for (size_t i = 0; i < c.before_start.size(); ++i) before.push_back(read_word(driver, kClockChange));
    write_word(driver, kClockChange, 1);
    for (size_t i = 0; i < c.after_start.size(); ++i) after.push_back(read_word(driver, kClockChange));
    EXPECT_EQ(before, c.before_start) << c.name;
    EXPECT_EQ(after, c.after_start) << c.name;
  }
}

// A plain SimDriver keeps kClockChange as ordinary storage that returns the written 1. Its divider
// reads 0, not the 1 a SoC driver starts with.
TEST(SimDriver, PlainDriversHaveNoClockBehaviour) {
  SimDriver driver(presets::duet_v1());
  write_word(driver, kClockChange, 1);
  EXPECT_EQ(read_word(driver, kClockChange), 1u);
  EXPECT_EQ(driver.reg(kClockDivider), 0u);
}

// power_meter is null until measurement is enabled and null again once it is disabled.
TEST(SimDriver, PowerMeterOnlyWhileMeasuring) {
  SimSocDriver driver(presets::halvo_v1_soc());
  SocDriver& soc_driver = driver;
  EXPECT_FALSE(soc_driver.power_measurement_enabled());
  EXPECT_EQ(soc_driver.power_meter(), nullptr);
  soc_driver.set_power_measurement_enabled(true);
  auto meter = soc_driver.power_meter();
  EXPECT_EQ(meter.get(), PowerMeter::get());
  // A non-null shared_ptr with use_count 0 has no owning control block, so releasing it never
  // destroys the meter.
  EXPECT_EQ(meter.use_count(), 0);  // does not own the process-wide meter
  soc_driver.set_power_measurement_enabled(false);
  EXPECT_EQ(soc_driver.power_meter(), nullptr);
}

TEST(SimDriver, FlashDriverGivesAController) {
  auto driver = make_driver(presets::tz318_v1_flash());
  // The result is upcast to HardwareDriver* first, so the dynamic_cast tests whether the runtime
  // object also implements FlashAccessDriver.
  auto* flash = dynamic_cast<FlashAccessDriver*>(static_cast<HardwareDriver*>(driver.get()));
  ASSERT_NE(flash, nullptr);
  EXPECT_NE(flash->flash_controller(), nullptr);
}

}  // namespace
}  // namespace velmo::sim
