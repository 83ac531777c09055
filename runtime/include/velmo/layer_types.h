#pragma once
// Enumerations that describe a layer: its type, padding, pooling and activation.
// The values are fixed; they appear in parameters, model files and the Python enums.

#include <cstdint>

namespace velmo {

// Values 8-11, 13 and 24 are unused.
enum class LayerType : uint32_t {
  Unknown = 0,
  InputData = 1,
  InputConvolutional = 2,
  FullyConnected = 3,
  Convolutional = 4,
  SeparableConvolutional = 5,
  Add = 6,
  Dense2D = 7,
  Concatenate = 12,
  Conv2D = 14,
  InputConv2D = 15,
  DepthwiseConv2D = 16,
  Conv2DTranspose = 17,
  ExtractToken = 18,
  Dequantizer = 19,
  DepthwiseConv2DTranspose = 20,
  BufferTempConv = 21,
  DepthwiseBufferTempConv = 22,
  StatefulRecurrentLegacy = 23,
  Dense1D = 25,
};

// "Conv2DTranspose" ... as the Python enum names them; "unknown" for a value without a
// type.
const char* layer_type_name(LayerType type);

enum class Padding : int32_t { Valid = 0, Same = 1 };

enum class PoolType : int32_t { NoPooling = 0, Max = 1, Average = 2 };

enum class ActivationType : int32_t { NoActivation = 0, ReLU = 1, LUT = 2 };

}  // namespace velmo
