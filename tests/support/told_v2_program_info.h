#pragma once
// What a second-generation program tells of its sequence as a whole: the program
// information (the input and output sizes, the output bits and activation, the HRC's
// output size, the conversion the host applies to the output) and the sequence
// input/output registers, against the sequence's first and last layers.

#include <cstdint>
#include <string>
#include <vector>

#include "support/program_decode.h"

namespace velmo::testing::v2 {

// `program` holds the sequence's program bytes, `decoded` the same bytes decoded.
void sequence_differences(Sequence const& sequence, DecodedProgram const& decoded, std::vector<uint8_t> const& program,
                          std::vector<std::string>* out);

}  // namespace velmo::testing::v2
