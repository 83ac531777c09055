#pragma once
// The output a mapped model must give on a simulated chip: each layer computed from its
// inbound layers' outputs by the software forward, except the last layer of a hardware
// sequence, which gives the chip's documented answer, (sum of the bytes its sequence's
// first layer reads + flat index) mod 2^bits.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/model.h>
#include <velmo/tensor.h>

#include "support/layer_fixtures.h"

namespace velmo::test {

// Weights -1, 0, 1, -1, 0, 1 ... in every layer that has them.
void weigh(Model& model);

// The model `graph` builds, weighed.
std::unique_ptr<Model> weighed_model(std::function<void(ModelBuilder&)> const& graph);

// n samples of the model's input shape, values 0..3.
std::shared_ptr<Dense> samples(Model const& model, uint32_t n);

// Runs three samples through the mapped model, at once and in chunks of two, and
// compares each output with what the hardware sequences `hardware` (the layer names of
// each, in order) and the software forward make of it.
void expect_forward_as_documented(Model& model, std::vector<std::vector<std::string>> const& hardware);

}  // namespace velmo::test
