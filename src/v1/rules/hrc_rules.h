#pragma once
// Rules of the first-generation input convolution on the high-resolution convolution
// unit (HRC). The same on every first-generation device.

#include <cstdint>

#include <velmo/layer.h>
#include <velmo/mapping_status.h>

#include "v1/bounded_fields.h"

namespace velmo::v1 {

// Most filters the HRC computes, by input channels (row 0: 3 channels, row 1: 1
// channel) and kernel size - 3. Even kernel sizes never run on it.
inline constexpr uint32_t hrc_max_neurons[2][6] = {
    {192, 0, 64, 0, 32, 0},
    {512, 0, 192, 0, 96, 0},
};
// The HRC register takes filters - 1.
static_assert(hrc_max_neurons[1][0] - 1 <= field_max(Field::HrcFiltersMinusOne) &&
                  hrc_max_neurons[0][0] <= hrc_max_neurons[1][0],
              "the most filters fit the HRC's field");

// The first violation as a plain status. After the rules of the layer's parameters and
// its activation steps, the thresholds (24-bit signed) and "padding_value" (0 to 255,
// 0 when the layer has none) must fit the HRC's fields; then the layer must have an
// output, and its padding must be Valid (0) or Same (1).
MappingStatus check_hrc_constraints(Layer const& layer);

}  // namespace velmo::v1
