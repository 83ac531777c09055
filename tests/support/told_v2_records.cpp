/*
 * Pairs each layer of the decoded sequences with its own record of blocks, and searches those
 * blocks. records_by_layer walks each sequence's passes alongside the decoded passes, giving
 * record k to layer k. In the first pass it starts one record later, past the sequence
 * input/output record. last_block searches from the end, so a block sent twice yields the copy
 * sent last; find_block narrows that search to one NP at offset 0.
 */
#include "support/told_v2_records.h"

#include <algorithm>

#include <velmo/graph_queries.h>
#include <velmo/model.h>
#include <velmo/sequence.h>

namespace velmo::testing::v2 {

// This is a linear search that returns the first record for `layer`. It returns null when the
// layer has none.
Blocks const* record_of(LayerRecords const& records, Layer const* layer) {
  for (auto const& record : records) {
    if (record.layer == layer) return &record.blocks;
  }
  return nullptr;
}

LayerRecords records_by_layer(std::vector<DecodedSequence> const& sequences) {
  LayerRecords found;
  for (auto const& [sequence, program] : sequences) {
    auto const& passes = sequence->passes();
    // Passes beyond the shorter of the two lists get no records.
    for (size_t p = 0; p < passes.size() && p < program.passes.size(); ++p) {
      size_t at = p == 0 ? 1 : 0;
      Layer const* pass_first = first_mappable_layer(passes[p]->layers).get();
      for (auto const& layer : passes[p]->layers) {
        // When a pass has fewer records than layers, its later layers get no record at all.
        if (at >= program.passes[p].size()) break;
        auto const& record = program.passes[p][at++];
        found.push_back({layer.get(), record.blocks(), pass_first, record.fnp2_filters});
      }
    }
  }
  return found;
}

std::string np_text(hw::Ident const& np) {
  return "NP (" + std::to_string(np.col) + ", " + std::to_string(np.row) + ", " + std::to_string(np.id) + ")";
}

Block const* last_block(Blocks const& blocks, std::function<bool(Block const&)> const& wanted) {
  auto it = std::find_if(blocks.rbegin(), blocks.rend(), wanted);
  return it == blocks.rend() ? nullptr : &*it;
}

Block const* find_block(Blocks const& blocks, hw::Ident const& np, std::function<bool(dma::Target)> const& wanted) {
  return last_block(blocks, [&](Block const& b) { return b.np == np && b.offset == 0 && wanted(b.target); });
}

Block const* find_block(Blocks const& blocks, hw::Ident const& np, dma::Target target) {
  return find_block(blocks, np, [target](dma::Target t) { return t == target; });
}

}  // namespace velmo::testing::v2
