#pragma once
// Geometry of one NP's share of a convolution input: where its input starts inside the
// padded input, how far its overlapped part reaches back, which outputs (after pooling)
// it produces and how wide its input container is. Built on the reader's stack for one
// NP component, read and dropped.

#include <cstdint>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/shape.h>

namespace velmo {

class NpSplitInterface {
 public:
  // Width of the NP's input container, in columns.
  virtual uint32_t icont_size() const = 0;

  uint32_t cut_orig_y = 0;            // first input row the NP reads (overlapped y)
  uint32_t cut_orig_x = 0;            // first input column the NP reads (overlapped x)
  uint32_t height = 0;                // rows of the spatial partition
  uint32_t width = 0;                 // columns of the spatial partition
  uint32_t channels = 0;              // channels of the spatial partition
  uint32_t conv_stride_offset_y = 0;  // phase of the first row against the stride
  uint32_t conv_stride_offset_x = 0;  // phase of the first column against the stride
  int32_t offset_y = 0;               // overlapped y - spatial y (0 or negative)
  int32_t offset_x = 0;               // overlapped x - spatial x (0 or negative)
  uint32_t cut_height = 0;            // rows of the overlapped partition
  uint32_t cut_width = 0;             // columns of the overlapped partition
  uint32_t out_orig_y = 0;            // first output row produced, after pooling
  uint32_t out_orig_x = 0;            // first output column produced, after pooling
  uint32_t out_height = 0;            // output rows produced, after pooling
  uint32_t out_width = 0;             // output columns produced, after pooling

 protected:
  NpSplitInterface() = default;
  NpSplitInterface(NpSplitInterface const&) = default;
  NpSplitInterface& operator=(NpSplitInterface const&) = default;
  // Values, never deleted through the base.
  ~NpSplitInterface() = default;
};

// An ordinary (strided, padded, optionally pooled) convolution. kernel_size and stride
// serve both directions; arithmetic is unsigned 32-bit. A stride or pooling stride of 0
// counts as 1.
class NpSplit final : public NpSplitInterface {
 public:
  NpSplit(Shape const& input_shape, NpSpace np_space, NpSpace const& overlapped_space, int kernel_size, int stride,
          PaddingParams const& padding, uint32_t pool_size, uint8_t pool_stride,
          PaddingParams const& pool_padding);

  // The partition width rounded up to a multiple of 4.
  uint32_t icont_size() const override;
};

// The upsampling of the CNP's transposed mode, in each direction: a transposed layer's
// stride must be this, and its NPs produce this many times their input.
inline constexpr uint32_t kTransposedUpsampling = 2;

// A transposed convolution: every NP produces twice its input in each direction.
class TransposedCnpSplit final : public NpSplitInterface {
 public:
  TransposedCnpSplit(NpSpace np_space, NpSpace const& overlapped_space);

  // Twice the partition width, rounded up to a multiple of 4.
  uint32_t icont_size() const override;
};

}  // namespace velmo
