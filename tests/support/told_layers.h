#pragma once
// What a mapped model's program tells the chip, against the layers the host computes:
// the check of the model's generation (told_v1.h, told_v2.h).

#include <string>
#include <vector>

namespace velmo {
class Model;
}

namespace velmo::testing {

// One text a difference, naming the layer, the parameter and both values; none for a
// model of no generation the checks know.
std::vector<std::string> told_differences(velmo::Model const& mapped_model);

}  // namespace velmo::testing
