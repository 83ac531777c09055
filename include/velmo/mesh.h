#pragma once
// Layout of a device's NP mesh.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/hw.h>

namespace velmo {

class HardwareDevice;

struct Mesh {
  Mesh() = default;
  // Stores the values and takes the SRAM size of the generation; a version other than
  // v1 or v2 throws std::runtime_error.
  Mesh(IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf, bool has_hrc,
       std::vector<np::Info> nps, std::vector<np::Info> skip_dmas);

  // Reads the mesh description registers of a chip (see mesh_discovery.cpp).
  static std::unique_ptr<Mesh> discover(HardwareDevice* device);

  // True when every NP has a lookup table (also for a mesh without NPs).
  bool has_lut_on_all_nps() const;

  IpVersion version = IpVersion::none;
  hw::Ident dma_event;
  hw::Ident dma_conf;
  bool has_hrc = false;
  std::vector<np::Info> nps;
  std::vector<np::Info> skip_dmas;
  SramSize np_sram_size;

  bool operator==(Mesh const& o) const {
    return version == o.version && dma_event == o.dma_event && dma_conf == o.dma_conf &&
           has_hrc == o.has_hrc && nps == o.nps && skip_dmas == o.skip_dmas &&
           np_sram_size == o.np_sram_size;
  }
  bool operator!=(Mesh const& o) const { return !(*this == o); }
};

// Mesh description of a chip, decoded from its description registers.
struct MeshInfo {
  uint8_t rows = 0;
  uint8_t cols = 0;
  uint8_t nps_per_node = 0;
  uint8_t dma_node_empty = 0;
  uint8_t dma_row = 0;
  uint8_t dma_col = 0;
  uint8_t dma_event_id = 0;
  uint8_t dma_conf_id = 0;
  uint8_t row1_first_col = 0;
  uint8_t row2_first_col = 0;
  uint8_t kept_row = 0;
  uint8_t kept_col = 0;
  uint8_t last_row_last_col = 0;
  uint8_t skip_dma_channel = 0;
  uint16_t skip_dma_mask = 0;
  bool has_hrc = true;
  uint32_t input_sram_reg = 0;
  uint32_t weight_sram_reg = 0;
};

// Appends one entry per NP position that info describes, reading each NP's capability
// word from the device; nothing when cols, rows or nps_per_node is 0.
void add_nps(const MeshInfo& info, HardwareDevice* device, std::vector<np::Info>* nps);

// SRAM size a mesh of the given generation has when nothing else is known.
inline SramSize default_sram_size(IpVersion version) {
  return version == IpVersion::v2 ? SramSize_v2 : SramSize_v1;
}

}  // namespace velmo
