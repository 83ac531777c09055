/*
 * Builds named SimDeviceConfig presets for simulated chips and looks them up by name. make picks
 * the mesh from the version's product id, and named adds a description. The other presets adjust
 * fields of a config built that way.
 */
#include <velmo/sim/presets.h>

namespace velmo::sim::presets {

MeshRegs bench_v2_mesh(bool has_hrc) {
  MeshRegs mesh;
  mesh.rows = 3;
  mesh.cols = 4;
  mesh.nps_per_node = 4;
  mesh.dma_node_empty = true;
  mesh.dma_row = 1;
  mesh.dma_col = 1;
  mesh.dma_event_id = 0;
  mesh.dma_conf_id = 1;
  mesh.row1_first_col = 2;
  mesh.last_row_last_col = 4;
  mesh.skip_dma_mask = 0x0006;
  mesh.skip_dma_channel = 4;
  mesh.has_hrc = has_hrc;
  mesh.input_sram_reg = 32768;
  mesh.weight_sram_reg = 8192;
  // Every node not listed in caps gets these bits; the entries below override single nodes.
  mesh.default_cap = kCapCnp1Cnp2 | kCapLut;
  mesh.caps[{4, 3, 0, 0}] = kCapFnp3 | kCapLut;
  mesh.caps[{4, 3, 1, 0}] = kCapFnp2 | kCapLut;
  mesh.caps[{3, 3, 1, 0}] = kCapCnp1Cnp2 | kCapTnpR | kCapLut;
  mesh.caps[{3, 3, 2, 0}] = kCapCnp1Cnp2 | kCapTnpB | kCapLut;
  mesh.caps[{3, 3, 3, 0}] = kCapCnp1Cnp2 | kCapTnpB | kCapLut;
  return mesh;
}

MeshRegs duet_v1_mesh() {
  MeshRegs mesh;
  mesh.rows = 4;
  mesh.cols = 5;
  mesh.nps_per_node = 4;
  mesh.dma_node_empty = false;
  mesh.dma_row = 1;
  mesh.dma_col = 1;
  mesh.dma_event_id = 0;
  mesh.dma_conf_id = 1;
  mesh.row1_first_col = 0;
  mesh.last_row_last_col = 5;
  mesh.default_cap = kCapCnp1Cnp2;
  mesh.caps[{5, 4, 0, 0}] = kCapFnp3;
  mesh.caps[{5, 4, 1, 0}] = kCapFnp2;
  return mesh;
}

SimDeviceConfig make(HwVersion version, SimDeviceConfig::Kind kind, bool has_hrc) {
  SimDeviceConfig config;
  config.version = version;
  config.kind = kind;
  // Only kProductIdV2 selects the bench v2 mesh; every other product id gets the duet v1 mesh.
  config.mesh = version.product_id == kProductIdV2 ? bench_v2_mesh(has_hrc) : duet_v1_mesh();
  return config;
}

namespace {

SimDeviceConfig named(HwVersion version, SimDeviceConfig::Kind kind, const char* desc,
                      bool has_hrc = true) {
  // has_hrc reaches the mesh only through bench_v2_mesh, and it defaults to true.
  SimDeviceConfig config = make(version, kind, has_hrc);
  config.desc = desc;
  return config;
}

}  // namespace

SimDeviceConfig bench_v2(bool has_hrc) {
  return named(Bench_v2, SimDeviceConfig::Plain,
               has_hrc ? "Simulated Bench v2 with HRC" : "Simulated Bench v2 without HRC", has_hrc);
}

SimDeviceConfig duet_v1() { return named(Duet_v1, SimDeviceConfig::Plain, "Simulated Duet v1"); }

SimDeviceConfig halvo_v2_soc(uint32_t hrc_probe_failures) {
  SimDeviceConfig config = named(Halvo_v2, SimDeviceConfig::Soc, "Simulated Halvo v2");
  // SimDevice::forward throws an HRC time-out on every device whose ordinal is below this count.
  config.hrc_probe_failures = hrc_probe_failures;
  return config;
}

SimDeviceConfig halvo_v1_soc() { return named(Halvo_v1, SimDeviceConfig::Soc, "Simulated Halvo v1"); }

SimDeviceConfig tz318_v1_flash() {
  return named(TZ318_v1, SimDeviceConfig::Flash, "Simulated TZ318 v1");
}

SimDeviceConfig fail_create(std::string message) {
  SimDeviceConfig config = duet_v1();
  // A non-empty message makes the SimDevice constructor throw it, after the creation has already
  // been counted.
  config.fail_create = std::move(message);
  return config;
}

SimDeviceConfig v2_no_sram() {
  SimDeviceConfig config = bench_v2(true);
  // Both SRAM register words then encode as 0.
  config.mesh.input_sram_reg = 0;
  config.mesh.weight_sram_reg = 0;
  return config;
}

SimDeviceConfig pid85() {
  SimDeviceConfig config = duet_v1();
  // The product id changes after make has chosen the mesh, so the mesh stays the one duet_v1
  // built.
  config.version.product_id = 85;
  config.desc = "Simulated chip with product id 85";
  return config;
}

std::optional<SimDeviceConfig> by_name(std::string const& name) {
  if (name == "bench_v2") return bench_v2(true);
  if (name == "bench_v2_nohrc") return bench_v2(false);
  if (name == "duet_v1") return duet_v1();
  if (name == "halvo_v2_soc") return halvo_v2_soc();
  if (name == "halvo_v1_soc") return halvo_v1_soc();
  if (name == "tz318_v1_flash") return tz318_v1_flash();
  if (name == "v2_no_sram") return v2_no_sram();
  if (name == "pid85") return pid85();
  // An unknown name gives nullopt rather than a default config.
  return std::nullopt;
}

}  // namespace velmo::sim::presets
