/*
 * Packs a mesh description into 32-bit register words keyed by register id, and returns the
 * capability bits of a node.
 */
#include <velmo/sim/mesh_regs.h>

namespace velmo::sim {

std::map<uint32_t, uint32_t> MeshRegs::encode() const {
  std::map<uint32_t, uint32_t> words;
  // Each field takes one byte, so rows 3, cols 4, row1_first_col 2 and row2_first_col 0 pack to
  // 0x00020403.
  words[kMeshWord0] = uint32_t(rows) | uint32_t(cols) << 8 | uint32_t(row1_first_col) << 16 |
                      uint32_t(row2_first_col) << 24;
  // nps_per_node keeps only 3 bits, and the two DMA ids keep 4 bits each.
  words[kMeshWord1] = (uint32_t(nps_per_node) & 0x7) | uint32_t(dma_node_empty) << 4 |
                      uint32_t(dma_row) << 8 | uint32_t(dma_col) << 16 |
                      (uint32_t(dma_event_id) & 0xF) << 24 | (uint32_t(dma_conf_id) & 0xF) << 28;
  words[kMeshWord2] = uint32_t(kept_row) | uint32_t(kept_col) << 8 | uint32_t(last_row_last_col) << 24;
  words[kSkipDmaWord] = uint32_t(skip_dma_mask) | uint32_t(skip_dma_channel) << 24;
  words[kHrcWord] = has_hrc ? 0x10u : 0u;
  words[kInputSramWord] = input_sram_reg;
  words[kWeightSramWord] = weight_sram_reg;
  return words;
}

uint32_t MeshRegs::cap(hw::Ident const& ident) const {
  auto it = caps.find(ident);
  // Nodes without an entry in caps get default_cap.
  return it == caps.end() ? default_cap : it->second;
}

}  // namespace velmo::sim
