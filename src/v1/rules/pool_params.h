#pragma once
// The pooling parameters of a first-generation layer as the layer itself reads them: a
// layer without pooling need not carry the pooling keys, a missing height is the width,
// and a missing or negative stride is the window.

#include <string>

#include <velmo/layer_params.h>

namespace velmo::v1 {

inline int pool_type(LayerParams const& params) { return params.get_or("pool_type", 0); }
inline int pool_width(LayerParams const& params) { return params.get_or("pooling_width", 0); }
inline int pool_height(LayerParams const& params) { return params.get_or("pooling_height", pool_width(params)); }

inline int pool_stride(LayerParams const& params, std::string const& key, int window) {
  const int stride = params.get_or(key, -1);
  return stride < 0 ? window : stride;
}
inline int pool_stride_x(LayerParams const& params) {
  return pool_stride(params, "pooling_stride_x", pool_width(params));
}
inline int pool_stride_y(LayerParams const& params) {
  return pool_stride(params, "pooling_stride_y", pool_height(params));
}

}  // namespace velmo::v1
