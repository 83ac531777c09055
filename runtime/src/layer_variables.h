#pragma once
// Default variables shared by several layer classes (internal to the layer sources).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <velmo/layers.h>

namespace velmo::layer_vars {

inline DefaultVariable variable(std::string name, TensorType type, Shape shape, double fill = 0,
                                Dense::Layout layout = Dense::Layout::RowMajor) {
  return DefaultVariable{std::move(name), type, shape, layout, fill};
}

// The second-generation per-filter variables over `count` filters (or channels):
// "bias" int8, "bias_shift" uint8, "output_shift" int8, "output_scales" uint8 (1), then
// with ReLU the clipping pair "max_value", "max_value_shift" (uint8), or with a lookup
// table (when allowed) "activation_shift" int8, "activation_scales" uint8 and
// "lut_values" int32 [2048].
inline void append_per_filter(std::vector<DefaultVariable>* out, uint32_t count, int activation, bool lut_allowed) {
  out->push_back(variable("bias", TensorType::int8, Shape{count}));
  out->push_back(variable("bias_shift", TensorType::uint8, Shape{count}));
  out->push_back(variable("output_shift", TensorType::int8, Shape{count}));
  out->push_back(variable("output_scales", TensorType::uint8, Shape{count}, 1));
  if (activation == static_cast<int>(ActivationType::ReLU)) {
    out->push_back(variable("max_value", TensorType::uint8, Shape{count}));
    out->push_back(variable("max_value_shift", TensorType::uint8, Shape{count}));
  } else if (activation == static_cast<int>(ActivationType::LUT) && lut_allowed) {
    out->push_back(variable("activation_shift", TensorType::int8, Shape{count}));
    out->push_back(variable("activation_scales", TensorType::uint8, Shape{count}));
    out->push_back(variable("lut_values", TensorType::int32, Shape{2048}));
  }
}

// A CNP or TNP-B layer of the second generation: "weights", "input_shift" uint8 [C],
// then the per-filter variables.
inline std::vector<DefaultVariable> v2_np_variables(TensorType weights_type, Shape weights_shape,
                                                    uint32_t channels, uint32_t filters, int activation) {
  std::vector<DefaultVariable> vars;
  vars.reserve(9);  // the most there are: with a lookup table
  vars.push_back(variable("weights", weights_type, weights_shape));
  vars.push_back(variable("input_shift", TensorType::uint8, Shape{channels}));
  append_per_filter(&vars, filters, activation, true);
  return vars;
}

// First-generation per-filter threshold (int32, 0) and activation step (float32, 1.0).
inline void append_thresholds(std::vector<DefaultVariable>* out, uint32_t count) {
  out->push_back(variable("threshold", TensorType::int32, Shape{count}));
  out->push_back(variable("act_step", TensorType::float32, Shape{count}, 1.0));
}

}  // namespace velmo::layer_vars
