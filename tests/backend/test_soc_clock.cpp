// SoC clock modes through the clock-divider registers of a simulated SoC chip.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <velmo/soc.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>

#include "support/expect_message.h"

namespace velmo {
namespace {

using soc::ClockMode;
using Access = sim::SimDriver::Access;

// Register read by get_clock_mode; only its lowest byte counts, and the frequency is 600000000 /
// (byte + 1), so byte 5 gives 100 MHz.
constexpr uint32_t kDivider = 0xF0001190;
constexpr uint32_t kDivider2 = 0xF00011A0;
constexpr uint32_t kDivider3 = 0xF00011B0;
// Change-control register: reading 1 means a clock change is under way, and writing 1 starts one.
constexpr uint32_t kChange = 0xF0001030;

sim::SimDeviceConfig soc_chip() { return sim::presets::halvo_v2_soc(); }

// Each case builds a fresh chip and clears the access log after seeding, so the log holds only
// what get_clock_mode does: exactly one read of the divider.
TEST(SocClock, ModeOfEachDivider) {
  struct Case {
    uint32_t divider_word;
    ClockMode mode;
  };
  const Case cases[] = {
      {1, ClockMode::Performance},    // 600 MHz / 2
      {5, ClockMode::Economy},        // 600 MHz / 6
      {119, ClockMode::LowPower},     // 600 MHz / 120
      {0xABCDEF01, ClockMode::Performance},  // only the lowest byte counts
      {0xFFFFFF05, ClockMode::Economy},
  };
  for (auto const& c : cases) {
    sim::SimSocDriver driver(soc_chip());
    driver.set_reg(kDivider, c.divider_word);
    driver.clear_accesses();
    EXPECT_EQ(soc::get_clock_mode(&driver), c.mode) << std::hex << c.divider_word;
    EXPECT_EQ(driver.accesses(), (std::vector<Access>{{Access::Read, kDivider, c.divider_word}}));
  }
}

// Frequencies that match no mode are rejected: low byte 2 gives 600000000 / 3 = 200000000, which
// is not a mode frequency.
TEST(SocClock, UnexpectedFrequencies) {
  struct Case {
    uint32_t divider_word;
    const char* text;
  };
  const Case cases[] = {
      {0, "Unexpected frequency value detected: 600000000"},
      {2, "Unexpected frequency value detected: 200000000"},
      {0xFF, "Unexpected frequency value detected: 2343750"},  // 600000000 / 256
  };
  for (auto const& c : cases) {
    sim::SimSocDriver driver(soc_chip());
    driver.set_reg(kDivider, c.divider_word);
    EXPECT_EQ(message_of<std::runtime_error>([&] { soc::get_clock_mode(&driver); }), c.text);
  }
}

// set_clock_mode first reads the change register to check it is idle, then writes the three
// dividers, sets the change bit, and polls until the bit reads 0.
TEST(SocClock, SetWritesTheDividersThenWaits) {
  struct Case {
    ClockMode mode;
    uint32_t divider;  // 600000000 / mode - 1
  };
  const Case cases[] = {{ClockMode::Performance, 1}, {ClockMode::Economy, 5}, {ClockMode::LowPower, 119}};
  for (auto const& c : cases) {
    sim::SimSocDriver driver(soc_chip());
    driver.clear_accesses();
    soc::set_clock_mode(&driver, c.mode);
    // Words 3, 1, 1 / 11, 5, 5 / 239, 119, 119; the chip clears the change bit at once.
    EXPECT_EQ(driver.accesses(), (std::vector<Access>{
                                     {Access::Read, kChange, 0},
                                     {Access::Write, kDivider2, 2 * c.divider + 1},
                                     {Access::Write, kDivider, c.divider},
                                     {Access::Write, kDivider3, c.divider},
                                     {Access::Write, kChange, 1},
                                     {Access::Read, kChange, 0},
                                 }))
        << uint32_t(c.mode);
    // Reading the mode back shows the divider write decodes to the same mode.
    EXPECT_EQ(soc::get_clock_mode(&driver), c.mode);
  }
}

// busy_reads = 3 makes the chip report the change bit as set for three polls before it clears.
TEST(SocClock, WaitsWhileTheChangeIsUnderWay) {
  auto config = soc_chip();
  config.busy_reads = 3;
  sim::SimSocDriver driver(config);
  driver.clear_accesses();
  soc::set_clock_mode(&driver, ClockMode::Economy);
  std::vector<uint32_t> status;
  // Index 5 skips the idle check, the three divider writes and the change-bit write, leaving only
  // the polls.
  for (size_t i = 5; i < driver.accesses().size(); ++i) {
    EXPECT_EQ(driver.accesses()[i].address, kChange);
    status.push_back(driver.accesses()[i].value);
  }
  EXPECT_EQ(status, (std::vector<uint32_t>{1, 1, 1, 0}));
}

// The mode is checked before any register is touched, so a bad mode leaves the access log empty.
TEST(SocClock, InvalidModeTouchesNothing) {
  sim::SimSocDriver driver(soc_chip());
  driver.clear_accesses();
  EXPECT_EQ(message_of<std::invalid_argument>([&] { soc::set_clock_mode(&driver, ClockMode(50000000)); }),
            "Invalid clock mode");
  EXPECT_TRUE(driver.accesses().empty());
}

// A change already under way is refused after the single idle-check read, with no writes.
TEST(SocClock, ChangeAlreadyUnderWayWritesNothing) {
  auto config = soc_chip();
  config.clock_initially_busy = true;
  sim::SimSocDriver driver(config);
  driver.clear_accesses();
  EXPECT_EQ(message_of<std::runtime_error>([&] { soc::set_clock_mode(&driver, ClockMode::LowPower); }),
            "Clock mode is already changing");
  EXPECT_EQ(driver.accesses(), (std::vector<Access>{{Access::Read, kChange, 1}}));
}

// A change bit that never clears makes the poll give up with an error.
TEST(SocClock, ChangeThatNeverCompletes) {
  auto config = soc_chip();
  config.clock_stuck_busy = true;
  sim::SimSocDriver driver(config);
  EXPECT_EQ(message_of<std::runtime_error>([&] { soc::set_clock_mode(&driver, ClockMode::LowPower); }),
            "Failed to apply clock mode");
  // The dividers stay written, and the next change is refused while the chip is busy.
  EXPECT_EQ(driver.reg(kDivider), 119u);
  driver.clear_accesses();
  EXPECT_EQ(message_of<std::runtime_error>([&] { soc::set_clock_mode(&driver, ClockMode::Performance); }),
            "Clock mode is already changing");
  // The refused second change makes only its idle-check read.
  EXPECT_EQ(driver.accesses().size(), 1u);
}

// Errors raised by the driver reach the caller with their own message.
TEST(SocClock, DriverFailuresPassThrough) {
  sim::SimSocDriver driver(soc_chip());
  driver.fail_write_at(kDivider, "sim: write refused");
  EXPECT_EQ(message_of<std::runtime_error>([&] { soc::set_clock_mode(&driver, ClockMode::Economy); }),
            "sim: write refused");
  // The read failure is set on the divider register, which get_clock_mode reads first.
  driver.fail_read_at(kDivider, "sim: read refused");
  EXPECT_EQ(message_of<std::runtime_error>([&] { soc::get_clock_mode(&driver); }), "sim: read refused");
}

}  // namespace
}  // namespace velmo
