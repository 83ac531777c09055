// The mesh of a chip, read from its mesh description registers and the capability
// word of every NP position. Also the mesh's own constructor and queries.

#include <velmo/mesh.h>

#include <stdexcept>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>

namespace velmo {

namespace {

// Description words, as offsets from the driver's register base.
constexpr uint32_t kMeshWord0 = 0x50;    // rows, cols, first columns of rows 1 and 2
constexpr uint32_t kMeshWord1 = 0x54;    // NPs per node, the DMA node and its slots
constexpr uint32_t kMeshWord2 = 0x58;    // kept node, last column of the last row
constexpr uint32_t kSkipDmaWord = 0x64;  // v2: skip-DMA columns and channel
constexpr uint32_t kHrcWord = 0x68;      // v2: bit 4 HRC present
constexpr uint32_t kInputSramWord = 0x70;
constexpr uint32_t kWeightSramWord = 0x74;

// NP capability word fields.
constexpr uint32_t kFnpShift = 4;  // bits 4-5: 2 FNP2, 3 FNP3
constexpr uint32_t kCnpShift = 6;  // bits 6-7: 1 CNP1, 2 CNP1 and CNP2
constexpr uint32_t kTnpBBit = 1u << 8;
constexpr uint32_t kTnpRBit = 1u << 9;
constexpr uint32_t kLutBit = 1u << 10;

uint8_t byte_at(uint32_t word, unsigned shift) { return uint8_t(word >> shift); }

uint32_t read_register(HardwareDriver* driver, uint32_t base, uint32_t offset) {
  uint32_t word = 0;
  driver->read(base + offset, &word, 4);
  return word;
}

bool is_v2(HwVersion const& version) { return version.product_id == kProductIdV2; }

np::Info np_info(hw::Ident const& ident, uint32_t caps, bool v2) {
  np::Info info;
  info.ident = ident;
  switch ((caps >> kFnpShift) & 3) {
    case 2: info.types.insert(hw::Type::FNP2); break;
    case 3: info.types.insert(hw::Type::FNP3); break;
    default: break;
  }
  switch ((caps >> kCnpShift) & 3) {
    case 1: info.types.insert(hw::Type::CNP1); break;
    case 2: info.types.insert({hw::Type::CNP1, hw::Type::CNP2}); break;
    default: break;
  }
  if (v2 && (caps & kTnpBBit)) info.types.insert(hw::Type::TNP_B);
  if (v2 && (caps & kTnpRBit)) info.types.insert(hw::Type::TNP_R);
  info.has_lut = (caps & kLutBit) != 0;
  return info;
}

// Whether position (col, row, slot) holds an NP.
bool holds_np(MeshInfo const& info, unsigned col, unsigned row, unsigned slot) {
  if (row == info.dma_row && col == info.dma_col) {
    return !info.dma_node_empty && slot != info.dma_event_id && slot != info.dma_conf_id;
  }
  if (row == info.kept_row && col == info.kept_col) return true;
  const unsigned row1_first = info.row1_first_col == 0 ? 1 : info.row1_first_col;
  const unsigned row2_first = info.row2_first_col == 0 ? 1 : info.row2_first_col;
  if (row == 1 && col < row1_first) return false;
  if (row == 2 && col < row2_first) return false;
  if (row == info.rows && col > info.last_row_last_col) return false;
  return true;
}

}  // namespace

Mesh::Mesh(IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf, bool has_hrc,
           std::vector<np::Info> nps, std::vector<np::Info> skip_dmas)
    : version(version),
      dma_event(dma_event),
      dma_conf(dma_conf),
      has_hrc(has_hrc),
      nps(std::move(nps)),
      skip_dmas(std::move(skip_dmas)) {
  if (version == IpVersion::v1) {
    np_sram_size = SramSize_v1;
  } else if (version == IpVersion::v2) {
    np_sram_size = SramSize_v2;
  } else {
    throw std::runtime_error("The mesh should have a valid IP version.");
  }
}

bool Mesh::has_lut_on_all_nps() const {
  for (auto const& np : nps) {
    if (!np.has_lut) return false;
  }
  return true;
}

void add_nps(const MeshInfo& info, HardwareDevice* device, std::vector<np::Info>* nps) {
  const bool v2 = is_v2(device->version());
  // Counters wider than the 8-bit fields, so that a 255-wide mesh ends its walk.
  for (unsigned col = 1; col <= info.cols; ++col) {
    for (unsigned row = 1; row <= info.rows; ++row) {
      for (unsigned slot = 0; slot < info.nps_per_node; ++slot) {
        if (!holds_np(info, col, row, slot)) continue;
        const hw::Ident ident{uint8_t(col), uint8_t(row), uint8_t(slot), 0};
        uint32_t caps = 0;
        device->read_np_registers(&caps, ident, 1);
        nps->push_back(np_info(ident, caps, v2));
      }
    }
  }
}

std::unique_ptr<Mesh> Mesh::discover(HardwareDevice* device) {
  const HwVersion version = device->version();
  HardwareDriver* driver = device->driver();
  const uint32_t base = driver->reg_base_address();

  MeshInfo info;
  const uint32_t word0 = read_register(driver, base, kMeshWord0);
  const uint32_t word1 = read_register(driver, base, kMeshWord1);
  const uint32_t word2 = read_register(driver, base, kMeshWord2);
  info.rows = byte_at(word0, 0);
  info.cols = byte_at(word0, 8);
  info.row1_first_col = byte_at(word0, 16);
  info.row2_first_col = byte_at(word0, 24);
  info.nps_per_node = word1 & 0x7;
  info.dma_node_empty = (word1 >> 4) & 1;
  info.dma_row = byte_at(word1, 8);
  info.dma_col = byte_at(word1, 16);
  info.dma_event_id = (word1 >> 24) & 0xF;
  info.dma_conf_id = (word1 >> 28) & 0xF;
  info.kept_row = byte_at(word2, 0);
  info.kept_col = byte_at(word2, 8);
  // This chip reports a wrong last column: its last row is always complete.
  info.last_row_last_col = version == Halvo_v2 ? info.cols : byte_at(word2, 24);

  if (is_v2(version)) {
    info.has_hrc = (read_register(driver, base, kHrcWord) >> 4) & 1;
    const uint32_t skip_word = read_register(driver, base, kSkipDmaWord);
    info.skip_dma_mask = uint16_t(skip_word);
    info.skip_dma_channel = byte_at(skip_word, 24);
    info.input_sram_reg = read_register(driver, base, kInputSramWord);
    info.weight_sram_reg = read_register(driver, base, kWeightSramWord);
  }

  const hw::Ident dma_event{info.dma_col, info.dma_row, info.dma_event_id, 0};
  const hw::Ident dma_conf{info.dma_col, info.dma_row, info.dma_conf_id, 0};
  std::vector<np::Info> nps;
  add_nps(info, device, &nps);

  if (!is_v2(device->version())) {
    return std::make_unique<Mesh>(IpVersion::v1, dma_event, dma_conf, true, std::move(nps),
                                  std::vector<np::Info>{});
  }

  std::vector<np::Info> skip_dmas;
  for (unsigned column = 1; column <= 15; ++column) {
    if ((info.skip_dma_mask >> column) & 1) {
      skip_dmas.push_back({hw::Ident{uint8_t(column), 1, 3, info.skip_dma_channel},
                           {hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD},
                           false});
    }
  }
  auto mesh = std::make_unique<Mesh>(IpVersion::v2, dma_event, dma_conf, info.has_hrc, std::move(nps),
                                     std::move(skip_dmas));
  if (info.input_sram_reg == 0 || info.weight_sram_reg == 0) throw std::runtime_error("The mesh has not SRAM.");
  // Sizes in bytes from the register units (32 and 100 bits), per pair of NPs.
  mesh->np_sram_size = {uint32_t(info.input_sram_reg * 32u) >> 4, uint32_t(info.weight_sram_reg * 100u) >> 4};
  return mesh;
}

}  // namespace velmo
