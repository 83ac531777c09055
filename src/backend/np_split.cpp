#include <velmo/np_split.h>

namespace velmo {

namespace {

// Rows (or columns) of the convolution output whose kernel centre o*S + h lies in the
// padded input range [start, end]. Closed forms rather than stepping, so that no value
// can make the search run away. When no output falls in the range the last index is
// one below the first (wrapping to 2^32 - 1 below 0), as the stepping would give.
struct OutputRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

OutputRange conv_outputs(uint32_t start, uint32_t end, uint32_t half_kernel, uint32_t stride) {
  const int64_t s = stride;
  const int64_t h = half_kernel;
  OutputRange range;
  range.first = h >= start ? 0 : uint32_t((int64_t(start) - h + s - 1) / s);
  const int64_t span = int64_t(end) - h;
  // Floor division, also below 0.
  const int64_t last = span >= 0 ? span / s : -((-span + s - 1) / s);
  range.last = uint32_t(last);
  return range;
}

// First pooled output and pooled output count along one axis.
void pooled_outputs(OutputRange conv, uint32_t lead_pad, uint32_t trail_pad, uint32_t pool_size,
                    uint32_t pool_stride, uint32_t* orig, uint32_t* count) {
  *orig = conv.first == 0 ? 0 : (conv.first + lead_pad) / pool_stride;
  const uint32_t reach = conv.last + lead_pad + trail_pad;
  uint32_t n = 1 - *orig;
  if (pool_size < reach + pool_stride) n += (reach + pool_stride - pool_size) / pool_stride;
  *count = n;
}

}  // namespace

NpSplit::NpSplit(Shape const& input_shape, NpSpace np_space, NpSpace const& overlapped_space, int kernel_size,
                 int stride, PaddingParams const& padding, uint32_t pool_size, uint8_t pool_stride,
                 PaddingParams const& pool_padding) {
  const uint32_t in_width = input_shape[0];
  const uint32_t in_height = input_shape[1];
  const uint32_t x = np_space.x;
  const uint32_t y = np_space.y;
  const uint32_t w = np_space.shape[0];
  const uint32_t ht = np_space.shape[1];

  cut_orig_y = overlapped_space.y;
  cut_orig_x = overlapped_space.x;
  height = ht;
  width = w;
  channels = np_space.shape[2];
  offset_y = int32_t(overlapped_space.y - y);
  offset_x = int32_t(overlapped_space.x - x);
  cut_height = overlapped_space.shape[1];
  cut_width = overlapped_space.shape[0];

  const uint32_t s = stride == 0 ? 1u : uint32_t(stride);
  const uint32_t ps = pool_stride == 0 ? 1u : pool_stride;
  const uint32_t h = uint32_t(kernel_size) / 2;

  const uint32_t ys = padding.lead_y + y;
  const uint32_t ye = padding.lead_y + y + ht - 1;
  const uint32_t xs = padding.lead_x + x;
  const uint32_t xe = padding.lead_x + x + w - 1;
  conv_stride_offset_y = ys % s;
  conv_stride_offset_x = xs % s;

  // The trailing pooling padding only counts for the partition at the far edge.
  const uint32_t trail_y = y + ht == in_height ? pool_padding.trail_y : 0;
  const uint32_t trail_x = x + w == in_width ? pool_padding.trail_x : 0;
  pooled_outputs(conv_outputs(ys, ye, h, s), pool_padding.lead_y, trail_y, pool_size, ps, &out_orig_y,
                 &out_height);
  pooled_outputs(conv_outputs(xs, xe, h, s), pool_padding.lead_x, trail_x, pool_size, ps, &out_orig_x,
                 &out_width);
}

uint32_t NpSplit::icont_size() const { return (width + 3) & ~3u; }

TransposedCnpSplit::TransposedCnpSplit(NpSpace np_space, NpSpace const& overlapped_space) {
  cut_orig_y = overlapped_space.y;
  cut_orig_x = overlapped_space.x;
  height = np_space.shape[1];
  width = np_space.shape[0];
  channels = np_space.shape[2];
  conv_stride_offset_y = 0;
  conv_stride_offset_x = 0;
  offset_y = int32_t(overlapped_space.y - np_space.y);
  offset_x = int32_t(overlapped_space.x - np_space.x);
  cut_height = overlapped_space.shape[1];
  cut_width = overlapped_space.shape[0];
  out_orig_y = kTransposedUpsampling * np_space.y;
  out_orig_x = kTransposedUpsampling * np_space.x;
  out_height = kTransposedUpsampling * height;
  out_width = kTransposedUpsampling * width;
}

uint32_t TransposedCnpSplit::icont_size() const { return (out_width + 3) & ~3u; }

}  // namespace velmo
