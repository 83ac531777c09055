#pragma once
// The mesh description a simulated chip shows through its registers: raw field values,
// so that tests can describe odd layouts, and the NP capability words.

#include <cstdint>
#include <map>

#include <velmo/hw.h>

namespace velmo::sim {

// Offsets of the description words from the register base.
inline constexpr uint32_t kMeshWord0 = 0x50;
inline constexpr uint32_t kMeshWord1 = 0x54;
inline constexpr uint32_t kMeshWord2 = 0x58;
inline constexpr uint32_t kSkipDmaWord = 0x64;
inline constexpr uint32_t kHrcWord = 0x68;
inline constexpr uint32_t kInputSramWord = 0x70;
inline constexpr uint32_t kWeightSramWord = 0x74;

// Capability word bits of an NP.
inline constexpr uint32_t kCapFnp2 = 2u << 4;
inline constexpr uint32_t kCapFnp3 = 3u << 4;
inline constexpr uint32_t kCapCnp1 = 1u << 6;
inline constexpr uint32_t kCapCnp1Cnp2 = 2u << 6;
inline constexpr uint32_t kCapTnpB = 1u << 8;
inline constexpr uint32_t kCapTnpR = 1u << 9;
inline constexpr uint32_t kCapLut = 1u << 10;

struct MeshRegs {
  // +0x50
  uint8_t rows = 0;
  uint8_t cols = 0;
  uint8_t row1_first_col = 0;
  uint8_t row2_first_col = 0;
  // +0x54 (nps_per_node keeps 3 bits, the endpoint slots 4 bits each)
  uint8_t nps_per_node = 0;
  bool dma_node_empty = false;
  uint8_t dma_row = 0;
  uint8_t dma_col = 0;
  uint8_t dma_event_id = 0;
  uint8_t dma_conf_id = 0;
  // +0x58
  uint8_t kept_row = 0;
  uint8_t kept_col = 0;
  uint8_t last_row_last_col = 0;
  // Second-generation words: +0x64, +0x68 bit 4, +0x70, +0x74.
  uint16_t skip_dma_mask = 0;
  uint8_t skip_dma_channel = 0;
  bool has_hrc = false;
  uint32_t input_sram_reg = 0;
  uint32_t weight_sram_reg = 0;

  // Capability word of every NP position without an entry in caps.
  uint32_t default_cap = 0;
  std::map<hw::Ident, uint32_t> caps;

  // The description words, keyed by offset from the register base.
  std::map<uint32_t, uint32_t> encode() const;
  // Capability word of the position.
  uint32_t cap(hw::Ident const& ident) const;
};

}  // namespace velmo::sim
