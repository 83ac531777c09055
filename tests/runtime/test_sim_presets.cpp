// Preset chips: their register words, worked out from the field layout of the mesh
// description words, and the driver kinds.

#include <gtest/gtest.h>

#include <velmo/driver.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>

namespace velmo::sim {
namespace {

// Holds the seven mesh description words, each named by its offset from kRegBase.
struct Words {
  uint32_t w50, w54, w58, w64, w68, w70, w74;
};

// Reads through reg, the test-side accessor, so building the struct adds nothing to the access
// log.
Words words_of(SimDriver const& driver) {
  auto at = [&](uint32_t offset) { return driver.reg(kRegBase + offset); };
  return {at(0x50), at(0x54), at(0x58), at(0x64), at(0x68), at(0x70), at(0x74)};
}

TEST(SimPresets, BenchV2Words) {
  for (bool has_hrc : {true, false}) {
    SimDriver driver(presets::bench_v2(has_hrc));
    const Words w = words_of(driver);
    // rows 3 | cols 4 << 8 | row1_first_col 2 << 16
    EXPECT_EQ(w.w50, 0x00020403u);
    // 4 per node | empty DMA node 1 << 4 | dma_row 1 << 8 | dma_col 1 << 16 | event 0 << 24 | conf 1 << 28
    EXPECT_EQ(w.w54, 0x10010114u);
    // last_row_last_col 4 << 24
    EXPECT_EQ(w.w58, 0x04000000u);
    // mask 0x0006 | channel 4 << 24
    EXPECT_EQ(w.w64, 0x04000006u);
    // The words at 0x68 are the only ones that differ between the two has_hrc variants.
    EXPECT_EQ(w.w68, has_hrc ? 0x10u : 0u);
    EXPECT_EQ(w.w70, 0x8000u);
    EXPECT_EQ(w.w74, 0x2000u);
    EXPECT_EQ(driver.reg(kRegBase), Bench_v2.packed());
    EXPECT_EQ(driver.np_cap({2, 1, 0, 0}), 0x480u);  // CNP1+CNP2 (2 << 6) | LUT (1 << 10)
    EXPECT_EQ(driver.np_cap({4, 3, 0, 0}), 0x430u);  // FNP3 (3 << 4) | LUT
    EXPECT_EQ(driver.np_cap({4, 3, 1, 0}), 0x420u);  // FNP2 (2 << 4) | LUT
    EXPECT_EQ(driver.np_cap({3, 3, 1, 0}), 0x680u);  // + TNP_R (1 << 9)
    EXPECT_EQ(driver.np_cap({3, 3, 2, 0}), 0x580u);  // + TNP_B (1 << 8)
    // Coordinate {3, 3, 3, 0} gives the same capability word as {3, 3, 2, 0}.
    EXPECT_EQ(driver.np_cap({3, 3, 3, 0}), 0x580u);
  }
}

TEST(SimPresets, DuetV1Words) {
  SimDriver driver(presets::duet_v1());
  const Words w = words_of(driver);
  EXPECT_EQ(w.w50, 0x00000504u);  // rows 4 | cols 5 << 8
  // Compared with bench_v2's 0x10010114, only bit 4 (the empty-DMA-node flag) is clear.
  EXPECT_EQ(w.w54, 0x10010104u);  // 4 per node, DMA node (1, 1) not empty, event 0, conf 1
  EXPECT_EQ(w.w58, 0x05000000u);  // last_row_last_col 5
  EXPECT_EQ(driver.reg(kRegBase), Duet_v1.packed());
  EXPECT_EQ(driver.np_cap({1, 1, 2, 0}), 0x80u);
  // These are bench_v2's 0x430 and 0x420 without the LUT bit 1 << 10.
  EXPECT_EQ(driver.np_cap({5, 4, 0, 0}), 0x30u);
  EXPECT_EQ(driver.np_cap({5, 4, 1, 0}), 0x20u);
}

// Each preset is checked for the packed version in its base register and for which driver
// interfaces its runtime type implements.
TEST(SimPresets, VersionsAndKinds) {
  struct Case {
    SimDeviceConfig config;
    HwVersion version;
    SimDeviceConfig::Kind kind;
  };
  const Case cases[] = {
      {presets::bench_v2(true), Bench_v2, SimDeviceConfig::Plain},
      {presets::duet_v1(), Duet_v1, SimDeviceConfig::Plain},
      {presets::halvo_v2_soc(), Halvo_v2, SimDeviceConfig::Soc},
      {presets::halvo_v1_soc(), Halvo_v1, SimDeviceConfig::Soc},
      {presets::tz318_v1_flash(), TZ318_v1, SimDeviceConfig::Flash},
      {presets::v2_no_sram(), Bench_v2, SimDeviceConfig::Plain},
      {presets::pid85(), HwVersion{kVendorId, 85, 3, 6}, SimDeviceConfig::Plain},
  };
  for (auto const& c : cases) {
    auto driver = make_driver(c.config);
    EXPECT_EQ(driver->reg(kRegBase), c.version.packed()) << c.config.desc;
    // Casting from the plain base pointer makes the dynamic_casts test the runtime type, not the
    // static one.
    HardwareDriver* plain = driver.get();
    EXPECT_EQ(dynamic_cast<SocDriver*>(plain) != nullptr, c.kind == SimDeviceConfig::Soc) << c.config.desc;
    EXPECT_EQ(dynamic_cast<FlashAccessDriver*>(plain) != nullptr, c.kind == SimDeviceConfig::Flash)
        << c.config.desc;
  }
  // v2_no_sram shares Bench_v2's version, but its words at 0x70 and 0x74 read 0 where bench_v2
  // gives 0x8000 and 0x2000.
  SimDriver no_sram(presets::v2_no_sram());
  EXPECT_EQ(no_sram.reg(kRegBase + 0x70), 0u);
  EXPECT_EQ(no_sram.reg(kRegBase + 0x74), 0u);
}

// presets::make pairs any version with any kind. The mesh follows only the product id: the
// hrc-less bench_v2 mesh for kProductIdV2, and the duet_v1 mesh otherwise.
TEST(SimPresets, AnyVersionAsAnyKind) {
  for (HwVersion version : {Halvo_v1, Halvo_v2, Duet_v1, TZ318_v1, Bench_v2}) {
    for (auto kind : {SimDeviceConfig::Plain, SimDeviceConfig::Soc, SimDeviceConfig::Flash}) {
      const SimDeviceConfig config = presets::make(version, kind, /*has_hrc=*/false);
      EXPECT_EQ(config.version, version);
      EXPECT_EQ(config.kind, kind);
      const bool v2 = version.product_id == kProductIdV2;
      // The meshes are compared by their encoded words, which are what a driver's registers
      // receive.
      EXPECT_EQ(config.mesh.encode(), v2 ? presets::bench_v2_mesh(false).encode() : presets::duet_v1_mesh().encode());
    }
  }
}

TEST(SimPresets, ByName) {
  for (const char* name : {"bench_v2", "bench_v2_nohrc", "duet_v1", "halvo_v2_soc", "halvo_v1_soc",
                           "tz318_v1_flash", "v2_no_sram", "pid85"}) {
    EXPECT_TRUE(presets::by_name(name).has_value()) << name;
  }
  // An unknown name gives an empty optional rather than throwing.
  EXPECT_FALSE(presets::by_name("bench_v3").has_value());
  EXPECT_FALSE(presets::by_name("bench_v2_nohrc")->mesh.has_hrc);
}

TEST(SimPresets, EncodeKeepsFieldWidths) {
  MeshRegs mesh;
  mesh.nps_per_node = 0xFF;  // 3 bits
  mesh.dma_event_id = 0x1F;  // 4 bits
  mesh.dma_conf_id = 0x12;
  // kept_row and kept_col fill whole bytes, so they pass unmasked into the low half of 0x58: row
  // in bits 0 to 7, col in bits 8 to 15.
  mesh.kept_row = 0xAB;
  mesh.kept_col = 0xCD;
  auto words = mesh.encode();
  // Values wider than their fields are masked: 0xFF becomes 7 (3 bits), 0x1F becomes 0xF (4 bits),
  // and conf 0x12 keeps only its low 2.
  EXPECT_EQ(words[0x54], 0x2F000007u);  // conf 2 << 28 | event 0xF << 24 | 7
  EXPECT_EQ(words[0x58], 0x0000CDABu);
}

}  // namespace
}  // namespace velmo::sim
