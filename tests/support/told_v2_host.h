#pragma once
// The second-generation layers as the host forward computes them, in the texts the
// chip's side is read into.

#include <string>

#include <velmo/layers.h>

#include "support/told_v2_computation.h"
#include "support/told_v2_sizes.h"

namespace velmo::testing::v2 {

int param_or(Layer const& layer, const char* key, int fallback);
Shape input_shape(Layer const& layer);
std::string host_output_bits(Layer const& layer);
std::string host_activation(Layer const& layer);
// The stride the layer computes with: one below 1 counts as 1.
long long host_stride(Layer const& layer);
// The pooling the host forward applies (the parameters' windows and strides); a
// maximum over one position is no pooling.
std::string host_pooling(Layer const& layer);

// The input of a Dense1D as its FNP takes it, and the layout the FNP holds it in: the
// first layer of a pass (`first_of_pass`) takes the pass input flat; an input from an
// NP of another kind comes row by row.
struct DenseInput {
  FnpInput input;
  FnpLayout layout = FnpLayout::Undefined;
};
DenseInput dense_input(Layer const& layer, bool first_of_pass);

// A convolution on CNPs, or a TNP-B layer when `buffered`.
Computation host_convolution(Layer const& layer, bool buffered);
// A Dense1D, `first_of_pass` when it is the first layer of its pass that gets hardware.
Computation host_dense(Layer const& layer, bool first_of_pass);
Computation host_input_convolution(Layer const& layer);

}  // namespace velmo::testing::v2
