/*
 * Builds test devices and meshes from values, a host device over a simulated chip, and map
 * constraints that record their hook calls. Both ways of making a device check that the version
 * agrees with the mesh. The value-built device is checked before it is constructed. The simulated
 * one is checked after its mesh has been discovered from the chip.
 */
#include "support/test_devices.h"

#include <velmo/hardware_device.h>
#include <velmo/host_device.h>

namespace velmo::test {

std::shared_ptr<TestDevice> make_test_device(HwVersion version, Mesh mesh) {
  // Throws before the device is built when the version and the mesh disagree.
  check_versions_agree(version, mesh.version);
  return std::make_shared<TestDevice>(version, std::move(mesh));
}

std::vector<np::Info> np_grid(uint8_t cols, uint8_t rows, uint8_t nps_per_node, std::set<hw::Type> types,
                              bool has_lut) {
  std::vector<np::Info> nps;
  // Columns and rows count from 1, slots from 0, and the channel is 0; np_grid(2, 2, 2, ...) gives
  // (1,1,0), (1,1,1), (1,2,0), (1,2,1), (2,1,0) and so on, 8 NPs in all.
  for (unsigned col = 1; col <= cols; ++col)
    for (unsigned row = 1; row <= rows; ++row)
      for (unsigned slot = 0; slot < nps_per_node; ++slot)
        nps.push_back({hw::Ident{uint8_t(col), uint8_t(row), uint8_t(slot), 0}, types, has_lut});
  return nps;
}

Mesh make_mesh(IpVersion version, std::vector<np::Info> nps, bool has_hrc, std::vector<np::Info> skip_dmas) {
  return Mesh(version, hw::Ident{1, 1, 0, 0}, hw::Ident{1, 1, 1, 0}, has_hrc, std::move(nps),
              std::move(skip_dmas));
}

namespace {

std::vector<np::Info> small_nps() {
  // Columns 2-3, rows 1-2, 2 slots: 8 CNPs; then an FNP2 and an FNP3 in column 4.
  auto nps = np_grid(2, 2, 2, {hw::Type::CNP1, hw::Type::CNP2});
  // Shifting every NP one column right leaves node (1, 1) to the DMA endpoints that make_mesh
  // places there.
  for (auto& np : nps) ++np.ident.col;
  nps.push_back({hw::Ident{4, 1, 0, 0}, {hw::Type::FNP2}, true});
  nps.push_back({hw::Ident{4, 1, 1, 0}, {hw::Type::FNP3}, true});
  return nps;
}

}  // namespace

Mesh small_v1_mesh() { return make_mesh(IpVersion::v1, small_nps()); }

Mesh small_v2_mesh() {
  auto nps = small_nps();
  nps.push_back({hw::Ident{4, 2, 0, 0}, {hw::Type::CNP1, hw::Type::CNP2, hw::Type::TNP_B}, true});
  nps.push_back({hw::Ident{4, 2, 1, 0}, {hw::Type::CNP1, hw::Type::CNP2, hw::Type::TNP_R}, true});
  // Two skip-DMA engines at slot 3, channel 4 of nodes (1, 1) and (2, 1), each serving both store
  // and load and having no lookup table.
  std::vector<np::Info> skip_dmas = {
      {hw::Ident{1, 1, 3, 4}, {hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}, false},
      {hw::Ident{2, 1, 3, 4}, {hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}, false},
  };
  return make_mesh(IpVersion::v2, std::move(nps), true, std::move(skip_dmas));
}

std::shared_ptr<TestDevice> v1_device() { return make_test_device(Duet_v1, small_v1_mesh()); }
std::shared_ptr<TestDevice> v2_device() { return make_test_device(Bench_v2, small_v2_mesh()); }
std::shared_ptr<TestDevice> halvo_v2_device() { return make_test_device(Halvo_v2, small_v1_mesh()); }

std::shared_ptr<Device> make_sim_host_device(HardwareDriver* driver) {
  std::shared_ptr<HardwareDevice> hardware = HardwareDevice::create(driver);
  // The mesh is read from the chip through the hardware device rather than given.
  std::unique_ptr<Mesh> mesh = Mesh::discover(hardware.get());
  auto device = std::make_shared<HostDevice>(std::move(hardware), std::move(mesh));
  check_versions_agree(device->version(), device->mesh().version);
  return device;
}

void ScriptedMapConstraints::next_layer_handler(std::string const& layer_name) const {
  layer_names.push_back(layer_name);
  if (on_next_layer) on_next_layer(layer_name);
}

std::vector<hw::Ident> ScriptedMapConstraints::select_nps(std::vector<hw::Ident> const& source_nps,
                                                          size_t num_nps, hw::Type type) const {
  // Recorded before the script or the base answers, so every call is seen either way.
  select_calls.push_back({source_nps, num_nps, type});
  if (on_select) return on_select(source_nps, num_nps, type);
  return MapConstraints::select_nps(source_nps, num_nps, type);
}

}  // namespace velmo::test
