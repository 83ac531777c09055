// The registry of simulated drivers behind velmo::get_drivers(), and the C functions
// through which Python tests fill it.

#include <gtest/gtest.h>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/registry.h>
#include <velmo/sim/test_hooks.h>

namespace velmo::sim {
namespace {

// The process-wide registry is reset before and after each test, so device indices start at 0 and
// no driver leaks into another test.
class SimRegistry : public ::testing::Test {
 protected:
  void SetUp() override { Registry::reset(); }
  void TearDown() override { Registry::reset(); }
};

TEST_F(SimRegistry, EmptyWithoutSetUp) { EXPECT_TRUE(get_drivers().empty()); }

TEST_F(SimRegistry, DriversInOrder) {
  // velmo_sim_add_preset returns the new driver's index, counting up from 0.
  EXPECT_EQ(velmo_sim_add_preset("duet_v1"), 0);
  EXPECT_EQ(velmo_sim_add_preset("halvo_v2_soc"), 1);
  EXPECT_EQ(velmo_sim_add_preset("tz318_v1_flash"), 2);
  // An unknown name returns -1 and adds nothing, which leaves three drivers.
  EXPECT_EQ(velmo_sim_add_preset("no_such_chip"), -1);
  auto& drivers = get_drivers();
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0], Registry::driver(0));
  EXPECT_NE(dynamic_cast<SocDriver*>(drivers[1]), nullptr);
  EXPECT_NE(dynamic_cast<FlashAccessDriver*>(drivers[2]), nullptr);
  // Indices past the end and negative indices both give nullptr.
  EXPECT_EQ(Registry::driver(3), nullptr);
  EXPECT_EQ(Registry::driver(-1), nullptr);
}

// After the reset, get_drivers is empty, yet a device created earlier still reads its version and
// register values.
TEST_F(SimRegistry, DevicesOutliveAReset) {
  Registry::add(presets::duet_v1());
  auto device = HardwareDevice::create(get_drivers()[0]);
  velmo_sim_reset();
  EXPECT_TRUE(get_drivers().empty());
  EXPECT_EQ(device->version(), Duet_v1);
  uint32_t word = 0;
  device->read_np_registers(&word, {1, 2, 0, 0}, 1);
  EXPECT_EQ(word, 0x80u);
}

TEST_F(SimRegistry, AddDeviceByVersionWord) {
  // Bench_v2 packed: vendor 0x56, product 0xA2, 1, 0.
  EXPECT_EQ(velmo_sim_add_device(0x0001A256, 1), 0);
  EXPECT_EQ(velmo_sim_add_device(0x0001A256, 3), -1);
  SimDriver* driver = Registry::driver(0);
  EXPECT_EQ(driver->config().version, Bench_v2);
  EXPECT_NE(dynamic_cast<SocDriver*>(static_cast<HardwareDriver*>(driver)), nullptr);
  EXPECT_TRUE(driver->config().mesh.has_hrc);
  // 32768 is 0x8000, the same word at 0x70 as the bench_v2 preset with hrc.
  EXPECT_EQ(driver->reg(kRegBase + 0x70), 32768u);
}

TEST_F(SimRegistry, RegistersAndCapabilities) {
  const int dev = velmo_sim_add_preset("bench_v2_nohrc");
  // These calls overwrite the preset's 0x8000 register and its 0x480 capability for {2, 1, 0, 0}.
  EXPECT_EQ(velmo_sim_set_reg(dev, 0x40000070, 0), 0);
  EXPECT_EQ(velmo_sim_set_np_cap(dev, 2, 1, 0, 0x80), 0);
  // An index with no driver (5 or -1) returns -1.
  EXPECT_EQ(velmo_sim_set_reg(5, 0, 0), -1);
  EXPECT_EQ(velmo_sim_set_np_cap(-1, 2, 1, 0, 0x80), -1);
  SimDriver* driver = Registry::driver(dev);
  EXPECT_EQ(driver->reg(0x40000070), 0u);
  EXPECT_EQ(driver->np_cap({2, 1, 0, 0}), 0x80u);
}

// Fault names are parsed into the driver's config. Numbers and addresses accept hex with a 0x
// prefix or decimal, up to the full 32-bit range, and flags take "1".
TEST_F(SimRegistry, Faults) {
  const int dev = velmo_sim_add_preset("halvo_v2_soc");
  SimDriver* driver = Registry::driver(dev);
  EXPECT_EQ(velmo_sim_set_fault(dev, "fail_create", "sim: gone"), 0);
  EXPECT_EQ(driver->config().fail_create, "sim: gone");
  EXPECT_EQ(velmo_sim_set_fault(dev, "fail_read_at:0x40000054", "sim: bad read"), 0);
  EXPECT_EQ(driver->config().fail_read_at.at(0x40000054), "sim: bad read");
  EXPECT_EQ(velmo_sim_set_fault(dev, "fail_write_at:4026536336", "sim: bad write"), 0);  // 0xF0001190
  EXPECT_EQ(driver->config().fail_write_at.at(0xF0001190), "sim: bad write");
  EXPECT_EQ(velmo_sim_set_fault(dev, "hrc_probe_failures", "2"), 0);
  EXPECT_EQ(driver->config().hrc_probe_failures, 2u);
  EXPECT_EQ(velmo_sim_set_fault(dev, "busy_reads", "0x10"), 0);
  EXPECT_EQ(driver->config().busy_reads, 16u);
  EXPECT_EQ(velmo_sim_set_fault(dev, "clock_counter_start", "4294967295"), 0);
  EXPECT_EQ(driver->config().clock_counter_start, 0xFFFFFFFFu);
  EXPECT_EQ(velmo_sim_set_fault(dev, "clock_stuck_busy", "1"), 0);
  EXPECT_TRUE(driver->config().clock_stuck_busy);
  EXPECT_EQ(velmo_sim_set_fault(dev, "clock_initially_busy", "1"), 0);
  EXPECT_TRUE(driver->config().clock_initially_busy);

  // Each pair is a fault name and value that must be refused: an unknown name, a negative,
  // non-numeric or over-32-bit number, a flag other than "1", or an empty or malformed address.
  const char* refused[][2] = {
      {"no_such_fault", "1"}, {"hrc_probe_failures", "-1"}, {"hrc_probe_failures", "two"},
      {"busy_reads", "4294967296"}, {"clock_stuck_busy", "yes"}, {"fail_read_at:", "x"},
      {"fail_read_at:0x4000zz", "x"},
  };
  for (auto const& r : refused) EXPECT_EQ(velmo_sim_set_fault(dev, r[0], r[1]), -1) << r[0] << " " << r[1];
  EXPECT_EQ(velmo_sim_set_fault(dev, nullptr, "1"), -1);
  EXPECT_EQ(velmo_sim_set_fault(7, "fail_create", "x"), -1);
}

TEST_F(SimRegistry, CountsAndLabels) {
  const int dev = velmo_sim_add_preset("duet_v1");
  HardwareDevice::create(get_drivers()[0]);
  HardwareDevice::create(get_drivers()[0]);
  // Each HardwareDevice::create on the driver counts once under "create".
  EXPECT_EQ(velmo_sim_count(dev, "create"), 2);
  EXPECT_EQ(velmo_sim_count(dev, "program"), 0);
  EXPECT_EQ(velmo_sim_count(dev, "unprogram"), 0);
  // An unknown counter name and an unknown device index both return -1.
  EXPECT_EQ(velmo_sim_count(dev, "calls"), -1);
  EXPECT_EQ(velmo_sim_count(9, "create"), -1);

  Registry::driver(dev)->record_labels({3, 1, 4});
  int32_t labels[2] = {0, 0};
  // Only as many labels as the capacity (2) are copied, but the return is the full count (3).
  EXPECT_EQ(velmo_sim_last_labels(dev, labels, 2), 3);
  EXPECT_EQ(labels[0], 3);
  EXPECT_EQ(labels[1], 1);
  // A null buffer with capacity 0 still returns the count, so a caller can size its buffer first.
  EXPECT_EQ(velmo_sim_last_labels(dev, nullptr, 0), 3);
  EXPECT_EQ(velmo_sim_last_labels(4, labels, 2), -1);
}

}  // namespace
}  // namespace velmo::sim
