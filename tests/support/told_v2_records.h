#pragma once
// The blocks a second-generation program records for each layer.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hw.h>

#include "support/program_decode.h"

namespace velmo {
class Layer;
class Model;
}  // namespace velmo

namespace velmo::testing::v2 {

using Blocks = std::vector<Block>;

// A layer's own record, and the first layer of its pass that gets hardware (a Dense1D
// that is that layer takes its input flat from the pass input).
struct LayerRecord {
  Layer const* layer = nullptr;
  Blocks blocks;
  Layer const* pass_first = nullptr;
  std::optional<Fnp2Filters> fnp2_filters = std::nullopt;  // an FNP2's weights in external memory
};
using LayerRecords = std::vector<LayerRecord>;

Blocks const* record_of(LayerRecords const& records, Layer const* layer);
// The blocks of each layer's own record, found pass by pass as the serializer lays
// them out: the sequence input/output record first in the first pass, then one record
// per layer of the pass.
LayerRecords records_by_layer(std::vector<DecodedSequence> const& sequences);
std::string np_text(hw::Ident const& np);

// The last block `wanted` takes (a block sent twice: what the chip keeps is what it is
// sent last); null when there is none.
Block const* last_block(Blocks const& blocks, std::function<bool(Block const&)> const& wanted);
// The last block sent to `np` at offset 0 whose target `wanted` takes (or that goes to
// `target`).
Block const* find_block(Blocks const& blocks, hw::Ident const& np, std::function<bool(dma::Target)> const& wanted);
Block const* find_block(Blocks const& blocks, hw::Ident const& np, dma::Target target);

}  // namespace velmo::testing::v2
