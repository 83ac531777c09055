#pragma once
// The convolution and pooling kernels of the software forward, on int64 accumulators.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <velmo/layer.h>
#include <velmo/tensor.h>

#include "host_integers.h"

namespace velmo::host_forward {

// A kernel read by its logical (filter, channel, y, x) coordinates through the element
// strides of its tensor, whatever the layout; a coordinate the tensor does not hold
// has the stride 0 (it is always 0).
class KernelView {
 public:
  static constexpr int kNone = -1;

  KernelView() = default;
  KernelView(std::shared_ptr<const Dense> tensor, int filter_dim, int channel_dim, int y_dim, int x_dim)
      : tensor_(std::move(tensor)),
        reader_(*tensor_),
        filter_(stride(filter_dim)),
        channel_(stride(channel_dim)),
        y_(stride(y_dim)),
        x_(stride(x_dim)) {}

  int64_t at(uint32_t f, uint32_t c, int64_t j, int64_t i) const {
    return (*reader_)[f * filter_ + c * channel_ + size_t(j) * y_ + size_t(i) * x_];
  }

  // Calls `f(elements, filter, channel, y, x)` once with the elements as an array of their
  // storage type and the four strides: a loop over the whole kernel looks at the element
  // type once, not at every element.
  template <class F>
  void with_elements(F&& f) const {
    reader_->with_elements(tensor_->size(), [&](auto const* elements) { f(elements, filter_, channel_, y_, x_); });
  }

 private:
  size_t stride(int dim) const { return dim == kNone ? 0 : tensor_->strides().at(size_t(dim)); }

  std::shared_ptr<const Dense> tensor_;
  std::optional<IntegerReader> reader_;
  size_t filter_ = 0, channel_ = 0, y_ = 0, x_ = 0;
};

// What one convolution needs. A depthwise kernel has one channel: filter f reads input
// channel f through kernel channel 0.
struct ConvKernel {
  uint32_t kx = 1, ky = 1, sx = 1, sy = 1, filters = 0;
  bool depthwise = false;
  KernelView weights;
  std::vector<int64_t> pad;  // per input channel
};

// The sample a convolution reads, read where it lies (no int64 copy of it is made): the
// tensor in row-major (x, y, c) order, each value shifted left by its channel's input
// shift (saturated to int64) when `shift` holds any.
struct ConvInput {
  std::shared_ptr<const Dense> values;
  uint32_t w = 0, h = 0, c = 0;
  std::vector<int64_t> const* shift = nullptr;
};

// Takes the accumulators of the output columns from `first_column` on, (x, y, f) in
// row-major order (values.size() / (out_h * filters) columns); it may change them.
using ColumnSink = std::function<void(uint32_t first_column, std::vector<int64_t>& values)>;

// The accumulators (out_w, out_h, filters) of the convolution over the layer's computed
// output and padding, each sum exact and saturated to int64, handed to `sink` a band of
// output columns at a time, left to right: the input and the sums of a band stay in the
// cache, and the layer holds no more of them than a band's.
void convolve(Layer const& layer, ConvInput const& in, ConvKernel const& k, ColumnSink const& sink);

// All of them at once.
Activations convolve(Layer const& layer, ConvInput const& in, ConvKernel const& k);

// Whether the layer pools its accumulators (pool hands them back as they are otherwise).
bool pools(Layer const& layer);

// Pools the accumulators as the layer's computed pooling says, with the window and
// stride its parameters give: the maximum, or the floored mean of the window positions
// inside the input. Without pooling the accumulators are handed back as they are.
Activations pool(Layer const& layer, Activations conv);

}  // namespace velmo::host_forward
