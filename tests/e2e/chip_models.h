#pragma once
// The models the end-to-end tests map onto simulated chips, one per behaviour. Each
// call builds a fresh model with the same layers, parameters and variables, so two
// calls give identical models.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/model.h>

namespace velmo::test {

// Sets element i of the layer's variable `name` to values[i % size], in its own type
// (float32, int32, else a signed byte), keeping its shape and layout.
void set_values(Layer& layer, std::string const& name, std::vector<double> const& values);
// Sets every element of the layer's variable `name` to `value`.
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
// input (33 x 1 x 1, 1 bit) [-> pre (FullyConnected, 33 units, on the FNP3)] -> f
// (FullyConnected, 4 units without activation unless `overrides` say otherwise): 1-bit
// weights, 1 at inputs n, 10 + n and 32 of neuron n; threshold_learning 0, 0x10005, 2,
// 0x7FFFF; thswap 1, 7, 0, 0xFFFF; then `tweak` on f, and the model compiled for
// learning: 2 classes, num_weights 3, competition 0.25, plasticity 1 decaying by 0.5 to
// at least 0.5.
std::unique_ptr<Model> v1_learning_model(bool behind_fnp3, std::map<std::string, int> const& overrides,
                                         std::function<void(Layer&)> const& tweak);

// Second generation.
// ic (InputConv2D 16 x 16 x 3 on the HRC, 8 filters) -> c (Conv2D, 8 filters) -> d
// (Dense1D, 10 units) -> dq (Dequantizer).
std::unique_ptr<Model> v2_hrc_chain();

}  // namespace velmo::test
