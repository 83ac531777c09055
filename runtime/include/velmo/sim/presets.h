#pragma once
// Ready-made simulated chips. Positions are written (col, row, id).
//
//   bench_v2 mesh: 3 rows, 4 columns, 4 NPs per node, empty DMA node at (1, 1) with the
//     event endpoint in slot 0 and the configuration endpoint in slot 1, row 1 starting
//     at column 2, skip-DMA engines in columns 1 and 2 with 4 channels, SRAM registers
//     32768 / 8192: 44 NPs, all CNP1+CNP2 with a lookup table except (4,3,0) FNP3,
//     (4,3,1) FNP2, (3,3,1) +TNP_R, (3,3,2) and (3,3,3) +TNP_B.
//   duet_v1 mesh: 4 rows, 5 columns, 4 NPs per node, the DMA node (1, 1) holding NPs in
//     slots 2 and 3: 78 NPs, all CNP1+CNP2 except (5,4,0) FNP3 and (5,4,1) FNP2.

#include <optional>
#include <string>

#include <velmo/sim/config.h>

namespace velmo::sim::presets {

MeshRegs bench_v2_mesh(bool has_hrc);
MeshRegs duet_v1_mesh();

// Any version as any driver kind: a v2 product id gets the bench_v2 mesh (with or
// without HRC), every other version the duet_v1 mesh.
SimDeviceConfig make(HwVersion version, SimDeviceConfig::Kind kind, bool has_hrc = true);

SimDeviceConfig bench_v2(bool has_hrc = true);
SimDeviceConfig duet_v1();
// SoC drivers with the duet_v1 mesh words. halvo_v2_soc's first `hrc_probe_failures`
// devices fail their runs with "sim: HRC time-out".
SimDeviceConfig halvo_v2_soc(uint32_t hrc_probe_failures = 0);
SimDeviceConfig halvo_v1_soc();
SimDeviceConfig tz318_v1_flash();

// Fault presets.
SimDeviceConfig fail_create(std::string message);  // duet_v1 whose creation fails
SimDeviceConfig v2_no_sram();                      // bench_v2 with both SRAM registers 0
SimDeviceConfig pid85();                           // product id 85 with the duet_v1 mesh

// The presets by the names the C test hooks take: "bench_v2", "bench_v2_nohrc",
// "duet_v1", "halvo_v2_soc", "halvo_v1_soc", "tz318_v1_flash", "v2_no_sram", "pid85".
std::optional<SimDeviceConfig> by_name(std::string const& name);

}  // namespace velmo::sim::presets
