#pragma once
// What a second-generation program tells the chip, checked against the layers the host
// computes. Each NP's register image in the recorded program is read back field by
// field (the register tables, not the writers), the NPs of a layer are joined into the
// layer the chip computes (its input, kernel, stride, padding, pooling, output, bits,
// activation, FIFO depth, filter range; an Add's merge-shift bytes), and that layer is
// compared with the layer as the host forward reads it.
//
// A difference reads "layer 'c' (Conv2D): stride: chip 1, host 3".

#include <string>
#include <vector>

namespace velmo {
class Model;
}

namespace velmo::testing::v2 {

// Every difference of every layer mapped on the chip (none for layers left to the
// host). A model that is not mapped has none.
std::vector<std::string> told_differences(velmo::Model const& mapped_model);

}  // namespace velmo::testing::v2
