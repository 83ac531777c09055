#pragma once
// The skip-DMA channels that carry a second-generation layer's geometry: what their
// registers tell and what the host's layer makes.

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/told_v2_computation.h"
#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// The frame a store keeps (a TNP-B layer's input frames, a dual-output store's input,
// else the layer's output), and the FIFO depth a TNP-B layer's load and store are told.
void chip_skipdma(LayerMapping const& mapping, Blocks const& blocks, bool buffered, Computation* chip);
// The frames the host's layer makes, as a skip-DMA channel lays them out: rows of
// 32-bit words (a TNP-B frame: a line of channels per column).
void host_skipdma(Layer const& layer, LayerMapping const& mapping, bool buffered, Computation* host);

}  // namespace velmo::testing::v2
