// Mesh discovery against simulated chips: which positions hold NPs, what each NP can
// serve, the skip-DMA engines, the HRC flag, the SRAM sizes and the errors.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/mesh.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/sim_driver.h>

#include "support/expect_message.h"

namespace velmo {
namespace {

using hw::Ident;
using hw::Type;
using sim::MeshRegs;
using sim::SimDeviceConfig;
using sim::SimDriver;

// Takes the driver by reference so a test can arm a read failure or clear the access log before
// discovery runs; the device exists only for this call and is built over that same driver.
std::unique_ptr<Mesh> discover(SimDriver& driver) {
  auto device = HardwareDevice::create(&driver);
  return Mesh::discover(device.get());
}

// Builds a fresh simulated driver from the config for each call; tests only read fields of the
// returned Mesh.
std::unique_ptr<Mesh> discover(SimDeviceConfig const& config) {
  SimDriver driver(config);
  return discover(driver);
}

// Keeps only the identities, in discovery order, so position tests compare where NPs are and
// ignore their types and LUT flags.
std::vector<Ident> idents(std::vector<np::Info> const& infos) {
  std::vector<Ident> out;
  for (auto const& info : infos) out.push_back(info.ident);
  return out;
}

// Only the version and mesh registers are set; every other field keeps the config's default.
SimDeviceConfig chip(HwVersion version, MeshRegs mesh) {
  SimDeviceConfig config;
  config.version = version;
  config.mesh = std::move(mesh);
  return config;
}

// A layout whose DMA node (col 0, row 0) lies outside the NP positions.
MeshRegs layout(uint8_t cols, uint8_t rows, uint8_t nps_per_node) {
  MeshRegs mesh;
  mesh.cols = cols;
  mesh.rows = rows;
  mesh.nps_per_node = nps_per_node;
  // Setting this to the column count leaves the last row complete, so the last-row rule drops
  // nothing until a case lowers it (for example, "last row to column 1" in PositionRules drops (2,
  // 2) and (3, 2)).
  mesh.last_row_last_col = cols;
  // Gives every position a capability word, so each listed NP has a type set.
  mesh.default_cap = sim::kCapCnp1;
  // Both SRAM registers are nonzero so second-generation discovery does not refuse with "The mesh
  // has not SRAM."; these two values give the SramSize {65536, 51200}.
  mesh.input_sram_reg = 32768;
  mesh.weight_sram_reg = 8192;
  return mesh;
}

TEST(MeshDiscovery, BenchV2) {
  auto mesh = discover(sim::presets::bench_v2(true));
  EXPECT_EQ(mesh->version, IpVersion::v2);
  EXPECT_EQ(mesh->dma_event, (Ident{1, 1, 0, 0}));
  EXPECT_EQ(mesh->dma_conf, (Ident{1, 1, 1, 0}));
  EXPECT_TRUE(mesh->has_hrc);
  // 12 nodes less the empty DMA node, 4 slots each.
  ASSERT_EQ(mesh->nps.size(), 44u);
  // Column 1 holds rows 2 and 3 (row 1 is the DMA node), then column 2 starts at row 1.
  EXPECT_EQ(mesh->nps[0].ident, (Ident{1, 2, 0, 0}));
  // Column 1 has 8 NPs (rows 2 and 3, 4 slots each), so index 7 is its last slot and index 8 opens
  // column 2.
  EXPECT_EQ(mesh->nps[7].ident, (Ident{1, 3, 3, 0}));
  EXPECT_EQ(mesh->nps[8].ident, (Ident{2, 1, 0, 0}));
  EXPECT_EQ(mesh->nps[43].ident, (Ident{4, 3, 3, 0}));
  EXPECT_EQ(mesh->nps[0], (np::Info{{1, 2, 0, 0}, {Type::CNP1, Type::CNP2}, true}));
  // Column 3: rows 1, 2 (8 NPs) then row 3; column 4 likewise.
  EXPECT_EQ(mesh->nps[29], (np::Info{{3, 3, 1, 0}, {Type::CNP1, Type::CNP2, Type::TNP_R}, true}));
  EXPECT_EQ(mesh->nps[30], (np::Info{{3, 3, 2, 0}, {Type::CNP1, Type::CNP2, Type::TNP_B}, true}));
  EXPECT_EQ(mesh->nps[40], (np::Info{{4, 3, 0, 0}, {Type::FNP3}, true}));
  EXPECT_EQ(mesh->nps[41], (np::Info{{4, 3, 1, 0}, {Type::FNP2}, true}));
  // Mask 0x0006: columns 1 and 2, channel 4.
  const std::set<Type> skip_types{Type::SKIP_DMA_STORE, Type::SKIP_DMA_LOAD};
  // Skip-DMA engines are kept in their own list, not in nps, and carry both skip types and no LUT.
  EXPECT_EQ(mesh->skip_dmas, (std::vector<np::Info>{{{1, 1, 3, 4}, skip_types, false},
                                                    {{2, 1, 3, 4}, skip_types, false}}));
  // 32768 * 32 / 16 and 8192 * 100 / 16.
  EXPECT_EQ(mesh->np_sram_size, (SramSize{65536, 51200}));
  EXPECT_TRUE(mesh->has_lut_on_all_nps());
}

// The HRC flag follows the preset's argument.
TEST(MeshDiscovery, BenchV2WithoutHrc) { EXPECT_FALSE(discover(sim::presets::bench_v2(false))->has_hrc); }

TEST(MeshDiscovery, DuetV1) {
  auto mesh = discover(sim::presets::duet_v1());
  EXPECT_EQ(mesh->version, IpVersion::v1);
  EXPECT_TRUE(mesh->has_hrc);
  // First-generation discovery lists no skip-DMA engines, whatever the mask register holds.
  EXPECT_TRUE(mesh->skip_dmas.empty());
  // On first generation the size comes from the version and not from the SRAM registers; the Mesh
  // constructor test shows it is {43008, 44800}.
  EXPECT_EQ(mesh->np_sram_size, SramSize_v1);
  // 19 full nodes of 4 slots and slots 2, 3 of the DMA node.
  ASSERT_EQ(mesh->nps.size(), 78u);
  // The DMA node's free slots 2 and 3 come first because the walk goes column by column from (1,
  // 1).
  EXPECT_EQ(mesh->nps[0].ident, (Ident{1, 1, 2, 0}));
  EXPECT_EQ(mesh->nps[1].ident, (Ident{1, 1, 3, 0}));
  EXPECT_EQ(mesh->nps[2].ident, (Ident{1, 2, 0, 0}));
  EXPECT_EQ(mesh->nps[74], (np::Info{{5, 4, 0, 0}, {Type::FNP3}, false}));
  EXPECT_EQ(mesh->nps[75], (np::Info{{5, 4, 1, 0}, {Type::FNP2}, false}));
  EXPECT_EQ(mesh->nps[76], (np::Info{{5, 4, 2, 0}, {Type::CNP1, Type::CNP2}, false}));
  // False because at least one listed first-generation NP has no LUT.
  EXPECT_FALSE(mesh->has_lut_on_all_nps());
}

TEST(MeshDiscovery, ReadsTheDescriptionWordsInOrder) {
  struct Case {
    HwVersion version;
    std::vector<uint32_t> offsets;
  };
  const Case cases[] = {
      {Bench_v2, {0x50, 0x54, 0x58, 0x68, 0x64, 0x70, 0x74}},
      {Duet_v1, {0x50, 0x54, 0x58}},
  };
  for (auto const& c : cases) {
    SimDriver driver(chip(c.version, layout(1, 1, 1)));
    auto device = HardwareDevice::create(&driver);
    // Clearing the log after the device is created keeps only the reads that discovery itself
    // makes.
    driver.clear_accesses();
    Mesh::discover(device.get());
    std::vector<uint32_t> offsets;
    for (auto const& access : driver.accesses()) {
      // Writes are ignored, and addresses are made relative to the register base so the expected
      // offsets do not depend on where the simulated registers sit.
      if (access.kind == SimDriver::Access::Read) offsets.push_back(access.address - sim::kRegBase);
    }
    EXPECT_EQ(offsets, c.offsets) << c.version.to_string();
  }
}

TEST(MeshDiscovery, CapabilityWords) {
  struct Case {
    uint32_t word;
    HwVersion version;
    std::set<Type> types;
    bool has_lut;
  };
  // A worked case: 0xFFFFF8AF has low byte 0xAF, where bits 4-5 = 2 give FNP2 and bits 6-7 = 2
  // give CNP1 and CNP2, while bits 8-10 are all clear, so there is no TNP and no LUT.
  const Case cases[] = {
      {0x000, Bench_v2, {}, false},  // an NP position without capability is still listed
      {0x010, Bench_v2, {}, false},  // bits 4-5 = 1: nothing
      {0x020, Bench_v2, {Type::FNP2}, false},
      {0x030, Bench_v2, {Type::FNP3}, false},
      {0x040, Bench_v2, {Type::CNP1}, false},
      {0x080, Bench_v2, {Type::CNP1, Type::CNP2}, false},
      {0x0C0, Bench_v2, {}, false},  // bits 6-7 = 3: nothing
      {0x100, Bench_v2, {Type::TNP_B}, false},
      {0x200, Bench_v2, {Type::TNP_R}, false},
      {0x400, Bench_v2, {}, true},
      {0x7F0, Bench_v2, {Type::FNP3, Type::TNP_B, Type::TNP_R}, true},
      {0xFFFFF8AF, Bench_v2, {Type::FNP2, Type::CNP1, Type::CNP2}, false},  // other bits ignored
      {0x380, Duet_v1, {Type::CNP1, Type::CNP2}, false},  // temporal bits are v2 only
      {0x780, Halvo_v1, {Type::CNP1, Type::CNP2}, true},
  };
  // A 1 x 1 x 1 layout has one position, so nps[0] holds exactly the decoded word.
  for (auto const& c : cases) {
    MeshRegs mesh = layout(1, 1, 1);
    mesh.default_cap = c.word;
    auto discovered = discover(chip(c.version, mesh));
    ASSERT_EQ(discovered->nps.size(), 1u);
    EXPECT_EQ(discovered->nps[0], (np::Info{{1, 1, 0, 0}, c.types, c.has_lut})) << std::hex << c.word;
  }
}

TEST(MeshDiscovery, PositionRules) {
  struct Case {
    const char* name;
    HwVersion version;
    MeshRegs mesh;
    std::vector<Ident> nps;
  };
  // Built as a vector so each case can tune its own copy of the registers in a block.
  std::vector<Case> cases;
  {
    MeshRegs m = layout(3, 2, 1);
    m.row1_first_col = 0;  // reads as 1: nothing excluded
    cases.push_back({"row 1 from column 0", Duet_v1, m, {{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {2, 2, 0}, {3, 1, 0}, {3, 2, 0}}});
  }
  {
    MeshRegs m = layout(3, 2, 1);
    m.row1_first_col = 3;
    // Row 1 then starts at column 3, so (1, 1) and (2, 1) are dropped while row 2 stays whole.
    cases.push_back({"row 1 from column 3", Duet_v1, m, {{1, 2, 0}, {2, 2, 0}, {3, 1, 0}, {3, 2, 0}}});
  }
  {
    MeshRegs m = layout(3, 2, 1);
    m.row1_first_col = 3;
    // The kept node brings back (2, 1), which the row-1 rule would otherwise drop.
    m.kept_col = 2;
    m.kept_row = 1;
    cases.push_back({"kept node below row 1 start", Duet_v1, m, {{1, 2, 0}, {2, 1, 0}, {2, 2, 0}, {3, 1, 0}, {3, 2, 0}}});
  }
  {
    MeshRegs m = layout(3, 3, 1);
    // Only (1, 2) is dropped; rows 1 and 3 stay whole.
    m.row2_first_col = 2;
    cases.push_back({"row 2 from column 2", Duet_v1, m,
                     {{1, 1, 0}, {1, 3, 0}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {3, 1, 0}, {3, 2, 0}, {3, 3, 0}}});
  }
  {
    MeshRegs m = layout(3, 2, 1);
    m.last_row_last_col = 1;
    cases.push_back({"last row to column 1", Duet_v1, m, {{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {3, 1, 0}}});
  }
  {
    MeshRegs m = layout(3, 2, 1);
    m.last_row_last_col = 1;  // ignored: this chip's last row is always complete
    cases.push_back({"Halvo_v2 last row", Halvo_v2, m, {{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {2, 2, 0}, {3, 1, 0}, {3, 2, 0}}});
  }
  {
    MeshRegs m = layout(4, 1, 1);
    m.row1_first_col = 2;
    m.last_row_last_col = 3;
    // With a single row, the row-1 rule drops column 1 and the last-row rule drops column 4.
    cases.push_back({"one row: both rules", Duet_v1, m, {{2, 1, 0}, {3, 1, 0}}});
  }
  {
    MeshRegs m = layout(2, 1, 3);
    m.dma_col = 1;
    m.dma_row = 1;
    m.dma_event_id = 0;
    m.dma_conf_id = 2;
    m.row1_first_col = 2;  // no other rule applies to the DMA node
    // The DMA node has 3 slots and the event and conf take slots 0 and 2, so only slot 1 of (1, 1)
    // is listed.
    cases.push_back({"DMA node slots", Duet_v1, m, {{1, 1, 1}, {2, 1, 0}, {2, 1, 1}, {2, 1, 2}}});
  }
  {
    MeshRegs m = layout(2, 1, 2);
    m.dma_col = 1;
    m.dma_row = 1;
    m.dma_node_empty = true;
    m.dma_event_id = 5;
    m.dma_conf_id = 6;
    // An empty DMA node drops all its slots, even though the event and conf ids lie outside its
    // slot range.
    cases.push_back({"empty DMA node", Duet_v1, m, {{2, 1, 0}, {2, 1, 1}}});
  }
  {
    MeshRegs m = layout(2, 1, 2);
    m.dma_col = 1;
    m.dma_row = 1;
    m.kept_col = 1;
    m.kept_row = 1;
    m.dma_node_empty = true;  // the DMA rule wins over the kept node
    cases.push_back({"kept DMA node", Duet_v1, m, {{2, 1, 0}, {2, 1, 1}}});
  }
  // A zero count of columns, rows or slots gives an empty list, not an error.
  cases.push_back({"no columns", Duet_v1, layout(0, 2, 2), {}});
  cases.push_back({"no rows", Duet_v1, layout(2, 0, 2), {}});
  cases.push_back({"no slots", Duet_v1, layout(2, 2, 0), {}});

  for (auto const& c : cases) {
    EXPECT_EQ(idents(discover(chip(c.version, c.mesh))->nps), c.nps) << c.name;
  }
}

// The counts are 8-bit, so 255 is the widest description; the walk must stop after the 255th
// position rather than wrap.
TEST(MeshDiscovery, WidestDescriptionsEndTheirWalk) {
  auto wide = discover(chip(Duet_v1, layout(255, 1, 1)))->nps;
  ASSERT_EQ(wide.size(), 255u);
  EXPECT_EQ(wide.back().ident, (Ident{255, 1, 0, 0}));

  auto tall = discover(chip(Duet_v1, layout(1, 255, 1)))->nps;
  ASSERT_EQ(tall.size(), 255u);
  EXPECT_EQ(tall.back().ident, (Ident{1, 255, 0, 0}));
}

TEST(MeshDiscovery, SkipDmaEngines) {
  struct Case {
    uint16_t mask;
    std::vector<Ident> engines;
  };
  const Case cases[] = {
      {0x0000, {}},
      {0x0001, {}},  // bit 0 is not a column
      {0x8002, {{1, 1, 3, 9}, {15, 1, 3, 9}}},
      {0xFFFF, {{1, 1, 3, 9}, {2, 1, 3, 9}, {3, 1, 3, 9}, {4, 1, 3, 9}, {5, 1, 3, 9},
                {6, 1, 3, 9}, {7, 1, 3, 9}, {8, 1, 3, 9}, {9, 1, 3, 9}, {10, 1, 3, 9},
                {11, 1, 3, 9}, {12, 1, 3, 9}, {13, 1, 3, 9}, {14, 1, 3, 9}, {15, 1, 3, 9}}},
  };
  for (auto const& c : cases) {
    MeshRegs m = layout(1, 1, 1);
    // Mask bit n stands for column n from 1 to 15, and each engine sits in row 1, slot 3, on the
    // channel register's value; 0x8002 sets bits 1 and 15.
    m.skip_dma_mask = c.mask;
    m.skip_dma_channel = 9;
    auto mesh = discover(chip(Bench_v2, m));
    EXPECT_EQ(idents(mesh->skip_dmas), c.engines) << std::hex << c.mask;
    for (auto const& engine : mesh->skip_dmas) {
      EXPECT_EQ(engine.types, (std::set<Type>{Type::SKIP_DMA_STORE, Type::SKIP_DMA_LOAD}));
      EXPECT_FALSE(engine.has_lut);
    }
  }
}

TEST(MeshDiscovery, SramSizes) {
  struct Case {
    uint32_t input_reg;
    uint32_t weight_reg;
    SramSize size;
  };
  // Third case traced: 0x10000001 * 32 wraps to 32, and 32 / 16 = 2; 0x40000001 * 100 wraps to
  // 100, and 100 / 16 = 6.
  const Case cases[] = {
      {32768, 8192, {65536, 51200}},
      {1, 3, {2, 18}},  // 32 / 16; 300 / 16 rounded down
      // Products are 32-bit: 0x10000000 * 32 wraps to 0; 0x40000000 * 100 wraps to 0.
      {0x10000001, 0x40000001, {2, 6}},
  };
  for (auto const& c : cases) {
    MeshRegs m = layout(1, 1, 1);
    m.input_sram_reg = c.input_reg;
    m.weight_sram_reg = c.weight_reg;
    EXPECT_EQ(discover(chip(Bench_v2, m))->np_sram_size, c.size) << c.input_reg << " " << c.weight_reg;
  }
}

TEST(MeshDiscovery, FirstGenerationIgnoresSecondGenerationWords) {
  // Each register below would change a second-generation result, and zero SRAM would even throw,
  // yet a first-generation version ignores them whatever its product id.
  for (uint8_t product_id : {kProductIdV1, uint8_t(0), uint8_t(85)}) {
    MeshRegs m = layout(1, 1, 1);
    m.has_hrc = false;
    m.skip_dma_mask = 0x0006;
    m.input_sram_reg = 0;
    m.weight_sram_reg = 0;
    HwVersion version = Duet_v1;
    version.product_id = product_id;
    auto mesh = discover(chip(version, m));
    EXPECT_EQ(mesh->version, IpVersion::v1);
    EXPECT_TRUE(mesh->has_hrc);
    EXPECT_TRUE(mesh->skip_dmas.empty());
    EXPECT_EQ(mesh->np_sram_size, SramSize_v1);
  }
}

TEST(MeshDiscovery, Errors) {
  auto no_sram = [](uint32_t input_reg, uint32_t weight_reg) {
    MeshRegs m = layout(1, 1, 1);
    m.input_sram_reg = input_reg;
    m.weight_sram_reg = weight_reg;
    return chip(Bench_v2, m);
  };
  // Either register at zero is enough for the refusal.
  EXPECT_EQ(message_of<std::runtime_error>([&] { discover(no_sram(0, 0)); }), "The mesh has not SRAM.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { discover(no_sram(0, 8192)); }), "The mesh has not SRAM.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { discover(no_sram(32768, 0)); }), "The mesh has not SRAM.");
  // The constructor rejects both the none version and a value outside the known generations.
  EXPECT_EQ(message_of<std::runtime_error>([] { Mesh(IpVersion::none, {}, {}, true, {}, {}); }),
            "The mesh should have a valid IP version.");
  EXPECT_EQ(message_of<std::runtime_error>([] { Mesh(IpVersion(7), {}, {}, true, {}, {}); }),
            "The mesh should have a valid IP version.");
}

TEST(MeshDiscovery, DriverFailuresPassThrough) {
  SimDriver driver(sim::presets::bench_v2(true));
  // Offset 0x70 is one of the words a second-generation discovery reads, so the read fails
  // mid-walk and its text comes through unwrapped.
  driver.fail_read_at(sim::kRegBase + 0x70, "bus error at 0x40000070");
  EXPECT_EQ(message_of<std::runtime_error>([&] { discover(driver); }), "bus error at 0x40000070");
}

// The SRAM size follows from the version alone, while the HRC flag is taken as given.
TEST(Mesh, ConstructorTakesTheGenerationsSramSize) {
  const Mesh v1(IpVersion::v1, {1, 1, 0, 0}, {1, 1, 1, 0}, false, {}, {});
  EXPECT_EQ(v1.np_sram_size, (SramSize{43008, 44800}));
  EXPECT_FALSE(v1.has_hrc);
  const Mesh v2(IpVersion::v2, {1, 1, 0, 0}, {1, 1, 1, 0}, true, {}, {});
  EXPECT_EQ(v2.np_sram_size, (SramSize{65536, 51200}));
}

TEST(Mesh, HasLutOnAllNps) {
  const std::set<Type> cnp{Type::CNP1};
  const np::Info with_lut{{1, 1, 0, 0}, cnp, true};
  const np::Info without_lut{{1, 1, 1, 0}, cnp, false};
  const np::Info skip_dma{{1, 1, 3, 1}, {Type::SKIP_DMA_STORE}, false};
  // An empty NP list counts as true, and skip-DMA engines without a LUT do not make the answer
  // false.
  EXPECT_TRUE(Mesh(IpVersion::v2, {}, {}, true, {}, {}).has_lut_on_all_nps());
  EXPECT_TRUE(Mesh(IpVersion::v2, {}, {}, true, {with_lut}, {skip_dma}).has_lut_on_all_nps());
  EXPECT_FALSE(Mesh(IpVersion::v2, {}, {}, true, {with_lut, without_lut}, {}).has_lut_on_all_nps());
}

}  // namespace
}  // namespace velmo
