#pragma once
// The second-generation Add, told through the merge-shift bytes of the layers that
// read it.

#include <string>
#include <vector>

#include <velmo/layers.h>

#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// The Add's shifts (a, b, output) on each channel against the merge bytes of every
// layer that merges it, one text per run of channels told alike.
void compare_add(Layer const& add, LayerRecords const& records, std::vector<std::string>* out,
                 std::string const& prefix);

}  // namespace velmo::testing::v2
