#pragma once
// The input convolution on the second-generation HRC: what its register words tell, and
// the SRAM areas its record writes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/told_v2_computation.h"
#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// The HRC's words among a layer's blocks, read; a record without them is reported in
// *problems.
Computation chip_input_convolution(Blocks const& blocks, std::vector<std::string>* problems);

// The HRC's five register words among a layer's blocks as the chip keeps them: the
// register block, then each later write into it (the closing write of word 0); none
// without a register block.
std::optional<std::vector<uint32_t>> hrc_registers(Blocks const& blocks);
// Word 0 {11}: the activation is a lookup table.
constexpr uint32_t kHrcLutBit = 11;
// The writes that close an HRC record, as its "closing writes" read.
constexpr const char* kHrcClosingWrites = "word 0 with the start bit cleared, control 1, control 0";

// The SRAM areas: each data block written after a select word naming one area.
enum class HrcArea { Bank0, Bank1, Bank2, LookupTable, Activations };
std::string area_text(HrcArea area);
// The data of each area among the blocks, in the record's order; a data block after a
// select word that names no single area, or after none, is reported in *problems, and
// so are an area written twice (the chip keeps its last data) and a select word no data
// block follows.
std::map<HrcArea, std::vector<uint32_t>> hrc_sram_areas(Blocks const& blocks, std::vector<std::string>* problems);

}  // namespace velmo::testing::v2
