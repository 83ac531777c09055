#pragma once
// Devices and constraints for tests: a device made from a version and a mesh (with or
// without a chip behind it), small meshes, a host device over a simulated chip, and
// map constraints whose hooks a test can script and observe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <velmo/device.h>
#include <velmo/map_constraints.h>
#include <velmo/mesh.h>

namespace velmo {
class HardwareDriver;
}

namespace velmo::test {

// A device from values, like the Python layer's Device(hw_version, mesh).
class TestDevice : public Device {
 public:
  TestDevice(HwVersion version, Mesh mesh, std::string desc = "test device",
             HardwareDevice* hardware = nullptr)
      : version_(version), mesh_(std::move(mesh)), desc_(std::move(desc)), hardware_(hardware) {}

  HwVersion version() const override { return version_; }
  const char* desc() const override { return desc_.c_str(); }
  const Mesh& mesh() const override { return mesh_; }
  HardwareDevice* hardware() const override { return hardware_; }

 private:
  HwVersion version_;
  Mesh mesh_;
  std::string desc_;
  HardwareDevice* hardware_;
};

// Refuses a version whose product id disagrees with the mesh, with the text device
// enumeration uses (std::invalid_argument).
std::shared_ptr<TestDevice> make_test_device(HwVersion version, Mesh mesh);

// NPs of the given types in every slot of columns 1..cols and rows 1..rows, ordered by
// column, row, slot as discovery orders them.
std::vector<np::Info> np_grid(uint8_t cols, uint8_t rows, uint8_t nps_per_node, std::set<hw::Type> types,
                              bool has_lut = true);

// A mesh whose DMA endpoints are slots 0 and 1 of node (col 1, row 1), outside the NPs.
Mesh make_mesh(IpVersion version, std::vector<np::Info> nps, bool has_hrc = true,
               std::vector<np::Info> skip_dmas = {});

// Small meshes: v1 with 8 CNP1+CNP2 NPs, one FNP2 and one FNP3; v2 adds a TNP_B, a
// TNP_R and two skip-DMA engines. Every NP has a lookup table.
Mesh small_v1_mesh();
Mesh small_v2_mesh();

// Devices over the small meshes.
std::shared_ptr<TestDevice> v1_device();           // Duet_v1
std::shared_ptr<TestDevice> v2_device();           // Bench_v2
std::shared_ptr<TestDevice> halvo_v2_device();     // Halvo_v2 (a v1 mesh)

// A host device over a simulated chip, made the way enumeration makes it. The driver
// must outlive the device.
std::shared_ptr<Device> make_sim_host_device(HardwareDriver* driver);

// Map constraints that record the hook calls and answer as scripted.
class ScriptedMapConstraints : public MapConstraints {
 public:
  struct SelectCall {
    std::vector<hw::Ident> source_nps;
    size_t num_nps;
    hw::Type type;
  };
  using SelectScript = std::function<std::vector<hw::Ident>(std::vector<hw::Ident> const&, size_t, hw::Type)>;
  using NextLayerScript = std::function<void(std::string const&)>;

  using MapConstraints::MapConstraints;

  void next_layer_handler(std::string const& layer_name) const override;
  std::vector<hw::Ident> select_nps(std::vector<hw::Ident> const& source_nps, size_t num_nps,
                                    hw::Type type) const override;

  // Without a script the base behaviour applies; the calls are recorded either way.
  SelectScript on_select;
  NextLayerScript on_next_layer;
  mutable std::vector<std::string> layer_names;
  mutable std::vector<SelectCall> select_calls;
};

}  // namespace velmo::test
