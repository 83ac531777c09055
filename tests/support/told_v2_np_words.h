#pragma once
// The words of each CNP or TNP-B that carry the size of its share of a layer: its input
// words, the rows of its input container, the weight words one input channel takes and
// its filter groups (a TNP-B: its frame in the input memory). What each NP is told,
// against what the layer needs for the share the mapping gives the NP.

#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/told_v2_computation.h"
#include "support/told_v2_np_image.h"

namespace velmo::testing::v2 {

void chip_np_words(std::vector<CnpImage> const& images, bool buffered, Computation* chip);
void host_np_words(Layer const& layer, LayerMapping const& mapping, Computation* host);

}  // namespace velmo::testing::v2
