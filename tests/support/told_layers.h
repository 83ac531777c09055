#pragma once
// What a mapped model's program tells the chip, against the layers the host computes:
// the check of the model's generation (told_v1.h, told_v2.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo {
class Dense;
class Layer;
class Model;
}  // namespace velmo

namespace velmo::testing {

// One text a difference, naming the layer, the parameter and both values; none for a
// model of no generation the checks know.
std::vector<std::string> told_differences(velmo::Model const& mapped_model);

// The width of the values the host hands a layer: an input layer hands on those fed to
// the model, at its "input_bits" whatever output width it gives.
uint32_t host_input_bits(velmo::Layer const& layer);

// Element `index` of a host tensor as an integer, whatever its element type (a float
// truncated).
int64_t integer_at(velmo::Dense const& tensor, size_t index);

// How the host converts a sequence's output, as the program information carries it: a
// last Dequantizer's scales with thresholds of 0; a last layer without activation its
// thresholds with the inverses of its activation steps (a step of 0 giving 0); else
// nothing.
struct OutputConversion {
  std::vector<int32_t> thresholds;
  std::vector<float> scales;
};
OutputConversion host_output_conversion(velmo::Layer const& last);
// "3, -2, 0", floats in the digits that tell any two apart; "none" for no value.
std::string values_text(std::vector<int32_t> const& values);
std::string values_text(std::vector<float> const& values);

}  // namespace velmo::testing
