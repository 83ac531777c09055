#pragma once
// What a map left in a model: its sequences by name, and the check of a model that a
// refused map left as it was.

#include <string>
#include <vector>

#include <velmo/model.h>

namespace velmo::test {

// The model's sequence names, in order ("HW/a-b", "SW/c-d" ...).
std::vector<std::string> sequence_names(Model const& model);

// Left unmapped: no sequence, no device, no layer holding a mapping.
void expect_unmapped(Model const& model);

}  // namespace velmo::test
