#pragma once
// The input convolution on the second-generation HRC: what its register words tell.

#include <string>
#include <vector>

#include "support/told_v2_computation.h"
#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// The HRC's words among a layer's blocks, read; a record without them is reported in
// *problems.
Computation chip_input_convolution(Blocks const& blocks, std::vector<std::string>* problems);

}  // namespace velmo::testing::v2
