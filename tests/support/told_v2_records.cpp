#include "support/told_v2_records.h"

#include <velmo/model.h>
#include <velmo/sequence.h>

namespace velmo::testing::v2 {

Blocks const* record_of(LayerRecords const& records, Layer const* layer) {
  for (auto const& [l, blocks] : records) {
    if (l == layer) return &blocks;
  }
  return nullptr;
}

LayerRecords records_by_layer(Model const& model, std::vector<std::string>* problems) {
  LayerRecords found;
  for (auto const& [sequence, program] : decode_hardware_sequences(model, problems)) {
    auto const& passes = sequence->passes();
    for (size_t p = 0; p < passes.size() && p < program.passes.size(); ++p) {
      size_t at = p == 0 ? 1 : 0;
      for (auto const& layer : passes[p]->layers) {
        if (at >= program.passes[p].size()) break;
        found.emplace_back(layer.get(), program.passes[p][at++].blocks());
      }
    }
  }
  return found;
}

std::string np_text(hw::Ident const& np) {
  return "NP (" + std::to_string(np.col) + ", " + std::to_string(np.row) + ", " + std::to_string(np.id) + ")";
}

}  // namespace velmo::testing::v2
