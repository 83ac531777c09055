#pragma once
// Settings a second-generation layer may leave out, read as the runtime library reads
// them when it sizes the layer and computes it on the host: a convolution without
// "kernel_stride" moves one step at a time, and a layer without "activation" has none.
// The rules and the recorders read them here, so that a layer mapped without them is
// programmed to compute what the host computes.

#include <velmo/layer_params.h>
#include <velmo/layer_types.h>

namespace velmo::v2 {

inline constexpr int kDefaultKernelStride = 1;

inline int kernel_stride_of(LayerParams const& params) {
  return params.get_or("kernel_stride", kDefaultKernelStride);
}

inline ActivationType activation_of(LayerParams const& params) {
  return static_cast<ActivationType>(params.get_or("activation", static_cast<int>(ActivationType::NoActivation)));
}

}  // namespace velmo::v2
