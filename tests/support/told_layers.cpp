#include "support/told_layers.h"

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_types.h>
#include <velmo/model.h>
#include <velmo/tensor.h>

#include "support/told_v1.h"
#include "support/told_v2.h"

namespace velmo::testing {

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  switch (mapped_model.ip_version()) {
    case velmo::IpVersion::v2: return v2::told_differences(mapped_model);
    case velmo::IpVersion::v1: return v1::told_differences(mapped_model);
    default: return {};
  }
}

uint32_t host_input_bits(velmo::Layer const& layer) {
  auto const inbound = layer.inbound_layers();
  if (!inbound.empty() && inbound.front()->params()->layer_type() == velmo::LayerType::InputData) {
    return inbound.front()->input_bits();
  }
  return layer.input_bits();
}

int64_t integer_at(velmo::Dense const& tensor, size_t index) {
  switch (tensor.type()) {
    case velmo::TensorType::int32: return tensor.at_index<int32_t>(index);
    case velmo::TensorType::int16: return tensor.at_index<int16_t>(index);
    case velmo::TensorType::float32: return static_cast<int64_t>(tensor.at_index<float>(index));
    case velmo::TensorType::uint8:
    case velmo::TensorType::uint4:
    case velmo::TensorType::uint2: return tensor.at_index<uint8_t>(index);
    default: return tensor.at_index<int8_t>(index);
  }
}

}  // namespace velmo::testing
