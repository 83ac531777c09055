#pragma once

#include <cstdint>

#include <velmo/register_field.h>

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

// The register fields an NP's part of a split layer is written in.
struct NpPartFields {
  RegDetail height, width;                // the part
  RegDetail cut_height, cut_width;        // the part with its kernel overlap
  RegDetail row_container;                // the width rounded up to 4
  RegDetail output_height, output_width;  // at most the part (or a transposed part grown to the caps)
  RegDetail filters;
};

// Whether a part at the caps, `overlap` rows and columns more with its kernel's
// margins, fits every field.
constexpr bool caps_fit_part_fields(NpSplitCaps const& caps, uint32_t overlap, NpPartFields const& f) {
  return caps.height <= field_mask(f.height.width) && caps.width <= field_mask(f.width.width) &&
         caps.height + overlap <= field_mask(f.cut_height.width) &&
         caps.width + overlap <= field_mask(f.cut_width.width) &&
         ((caps.width + 3) & ~3u) <= field_mask(f.row_container.width) &&
         caps.height <= field_mask(f.output_height.width) && caps.width <= field_mask(f.output_width.width) &&
         caps.filters <= field_mask(f.filters.width) && caps.filters_alt <= caps.filters;
}

}  // namespace velmo
