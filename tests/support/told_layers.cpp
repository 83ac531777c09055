/*
 * Sends a mapped model to the told-versus-host check of its IP version and supplies helpers those
 * checks share. The helpers give the input width the host feeds a layer, read an element of any
 * tensor type as an integer, and build the host's output conversion for a sequence's last layer.
 * They also join value lists into text. host_output_conversion relies on integer_at to read
 * thresholds and steps of any element type. None of these functions keeps state, so they can be
 * called in any order.
 */
#include "support/told_layers.h"

#include <cstdio>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_types.h>
#include <velmo/model.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/told_v1.h"
#include "support/told_v2.h"

namespace velmo::testing {

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  switch (mapped_model.ip_version()) {
    case velmo::IpVersion::v2: return v2::told_differences(mapped_model);
    case velmo::IpVersion::v1: return v1::told_differences(mapped_model);
    // A model of any other IP version yields no differences.
    default: return {};
  }
}

uint32_t host_input_bits(velmo::Layer const& layer) {
  auto const inbound = layer.inbound_layers();
  // Only the first inbound layer is looked at; when it is an InputData layer, its input_bits
  // stands for the width the model was fed.
  if (!inbound.empty() && inbound.front()->params()->layer_type() == velmo::LayerType::InputData) {
    return inbound.front()->input_bits();
  }
  return layer.input_bits();
}

int64_t integer_at(velmo::Dense const& tensor, size_t index) {
  switch (tensor.type()) {
    case velmo::TensorType::int32: return tensor.at_index<int32_t>(index);
    case velmo::TensorType::int16: return tensor.at_index<int16_t>(index);
    // The cast truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
    case velmo::TensorType::float32: return static_cast<int64_t>(tensor.at_index<float>(index));
    case velmo::TensorType::uint8:
    case velmo::TensorType::uint4:
    // Each uint4 and uint2 element is read through a uint8_t, so it comes out non-negative.
    case velmo::TensorType::uint2: return tensor.at_index<uint8_t>(index);
    default: return tensor.at_index<int8_t>(index);
  }
}

OutputConversion host_output_conversion(velmo::Layer const& last) {
  OutputConversion conversion;
  auto variables = last.variables();
  // With no variables, both vectors stay empty, and values_text then gives "none" for each.
  if (!variables) return conversion;
  if (last.params()->layer_type() == velmo::LayerType::Dequantizer) {
    auto const scales = variables->find("scales");
    // If there is no scales tensor, the loop does not run and the conversion stays empty.
    for (size_t i = 0; scales && i < scales->dimensions()[0]; ++i) {
      conversion.scales.push_back(scales->at_index<float>(i));
      conversion.thresholds.push_back(0);
    }
  } else if (!last.has_activation() && variables->has("threshold")) {
    auto const threshold = variables->get("threshold");
    auto const steps = variables->find("act_step");
    for (size_t i = 0; i < threshold->dimensions()[0]; ++i) {
      conversion.thresholds.push_back(static_cast<int32_t>(integer_at(*threshold, i)));
      float step = 0.0f;
      if (steps && i < steps->size()) {
        step = steps->type() == velmo::TensorType::float32 ? steps->at_index<float>(i)
                                                             : static_cast<float>(integer_at(*steps, i));
      }
      // A step of 4 gives a scale of 0.25; a missing step or a step of 0 gives 0 rather than an
      // infinity.
      conversion.scales.push_back(step == 0.0f ? 0.0f : 1.0f / step);
    }
  }
  return conversion;
}

std::string values_text(std::vector<int32_t> const& values) {
  std::string text;
  for (auto value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
  return text.empty() ? "none" : text;
}

std::string values_text(std::vector<float> const& values) {
  std::string text;
  for (auto value : values) {
    char number[32];
    // Nine significant digits are enough to print any two distinct floats differently.
    std::snprintf(number, sizeof number, "%.9g", double(value));
    text += (text.empty() ? "" : ", ") + std::string(number);
  }
  return text.empty() ? "none" : text;
}

}  // namespace velmo::testing
