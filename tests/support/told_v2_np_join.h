#pragma once
// The NPs of a second-generation layer joined into the layer they compute together.

#include <cstdint>
#include <vector>

#include "support/told_v2_computation.h"
#include "support/told_v2_np_image.h"

namespace velmo::testing::v2 {

// What the NPs of a convolution on CNPs (plain, depthwise or transposed) or of a TNP-B
// layer compute together; `channel_offset` is where the layer's filters start in the
// NPs' output.
Computation chip_convolution(std::vector<CnpImage> const& images, uint32_t channel_offset, bool depthwise,
                             bool buffered);
// What the FNPs of a dense layer compute (one FNP; any more must be told alike).
Computation chip_dense(std::vector<CnpImage> const& images);

}  // namespace velmo::testing::v2
