// The names of the layer types, for messages.

#include <velmo/layer_types.h>

namespace velmo {

// The switch has no default, so compilers can warn when an enumerator is added without a case. A
// value outside the enumerators falls to the lowercase "unknown", which is distinct from the
// "Unknown" returned for LayerType::Unknown.
const char* layer_type_name(LayerType type) {
  switch (type) {
    case LayerType::Unknown: return "Unknown";
    case LayerType::InputData: return "InputData";
    case LayerType::InputConvolutional: return "InputConvolutional";
    case LayerType::FullyConnected: return "FullyConnected";
    case LayerType::Convolutional: return "Convolutional";
    case LayerType::SeparableConvolutional: return "SeparableConvolutional";
    case LayerType::Add: return "Add";
    case LayerType::Dense2D: return "Dense2D";
    case LayerType::Concatenate: return "Concatenate";
    case LayerType::Conv2D: return "Conv2D";
    case LayerType::InputConv2D: return "InputConv2D";
    case LayerType::DepthwiseConv2D: return "DepthwiseConv2D";
    case LayerType::Conv2DTranspose: return "Conv2DTranspose";
    case LayerType::ExtractToken: return "ExtractToken";
    case LayerType::Dequantizer: return "Dequantizer";
    case LayerType::DepthwiseConv2DTranspose: return "DepthwiseConv2DTranspose";
    case LayerType::BufferTempConv: return "BufferTempConv";
    case LayerType::DepthwiseBufferTempConv: return "DepthwiseBufferTempConv";
    case LayerType::StatefulRecurrentLegacy: return "StatefulRecurrentLegacy";
    case LayerType::Dense1D: return "Dense1D";
  }
  return "unknown";
}

}  // namespace velmo
