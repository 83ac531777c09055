#pragma once

#include <cstdint>

namespace velmo {

// What the split planner needs to know of a layer: the kernel margins a chunk borrows
// from its neighbours, the pooling and the filter count.
struct NpSplitParams {
  uint32_t margin_left = 0;
  uint32_t margin_right = 0;
  uint32_t margin_top = 0;
  uint32_t margin_bottom = 0;
  uint32_t pool_type = 0;  // 1 is max pooling
  uint32_t pool_width = 0;
  uint32_t pool_height = 0;  // carried, not read: both directions align on pool_width
  uint32_t filters = 0;
};

// The most one NP takes of a split layer, by generation: the width and height of its
// part and its filters (filters_alt on a chip whose NPs keep some for themselves; 0
// where no chip does). Each generation defines them beside the register fields the
// part is written in, which they fit.
struct NpSplitCaps {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t filters = 0;
  uint32_t filters_alt = 0;
};

}  // namespace velmo
