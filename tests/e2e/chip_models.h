#pragma once
// The models the end-to-end tests map onto simulated chips, one per behaviour. Each
// call builds a fresh model with the same layers, parameters and variables, so two
// calls give identical models.

#include <memory>
#include <string>

#include <velmo/model.h>

namespace velmo::test {

// Sets every element of the layer's variable `name` to `value`, keeping its type,
// shape and layout.
void fill_variable(Layer& layer, std::string const& name, int value);

// First generation.
// ic (InputConvolutional 16 x 16 x 1 on the HRC, 8 filters, max pool 2) -> conv
// (Convolutional, 8 filters) -> sep (SeparableConvolutional, 8 filters) -> fc
// (FullyConnected, 4 units): one pass.
std::unique_ptr<Model> v1_hrc_chain();
// input (4 x 4 x 8, 1 bit) -> f1 (16 units) -> f2 (16 units) -> f3 (4 units), 1-bit
// weights and activations: the chip has one FNP3 and one FNP2, so f3 needs a second
// pass.
std::unique_ptr<Model> v1_dense_passes();

// Second generation.
// ic (InputConv2D 16 x 16 x 3 on the HRC, 8 filters) -> c (Conv2D, 8 filters) -> d
// (Dense1D, 10 units) -> dq (Dequantizer).
std::unique_ptr<Model> v2_hrc_chain();

}  // namespace velmo::test
