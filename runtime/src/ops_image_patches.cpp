/*
 * Validates an ImagePatches configuration and turns it into padding amounts, output extents and
 * strides for the first two axes. The constructor checks the padding mode and the rank. It then
 * asks axis_geometry for each axis, which selects same_axis or valid_axis, and stores the results.
 * Any invalid argument throws std::invalid_argument with an "ImagePatches: " prefix.
 */
#include <velmo/ops.h>

#include <stdexcept>
#include <string>

#include <velmo/layers.h>

namespace velmo {

namespace {

[[noreturn]] void refuse(std::string const& text) { throw std::invalid_argument("ImagePatches: " + text); }

AxisGeometry axis_geometry(int axis, uint32_t in, int kernel, int stride, Padding padding) {
  const std::string where = " along axis " + std::to_string(axis);
  if (kernel < 1) refuse("kernel size must be at least 1, got " + std::to_string(kernel) + where);
  // The record keeps strides as signed bytes, as the operations take them.
  if (stride < 1 || stride > 127) refuse("stride must be in 1..127, got " + std::to_string(stride) + where);
  // Same padding skips the fit check, since the padding it adds lets a kernel larger than the
  // input still produce windows.
  if (padding == Padding::Same) return same_axis(in, kernel, stride);
  // Without padding, a kernel wider than the input leaves no window at all, so the configuration
  // is refused.
  if (uint32_t(kernel) > in) {
    refuse("a kernel of " + std::to_string(kernel) + " does not fit an input of " + std::to_string(in) + where +
           " without padding");
  }
  return valid_axis(in, kernel, stride);
}

}  // namespace

ImagePatches::ImagePatches(int kernel0, int kernel1, int stride0, int stride1, Padding padding, Shape const& input) {
  if (padding != Padding::Same && padding != Padding::Valid) {
    refuse("unknown padding " + std::to_string(int(padding)));
  }
  // Only axes 0 and 1 are patched, so any further axes are neither read nor checked.
  if (input.ndims() < 2) refuse("the input needs at least 2 dimensions, got " + input.to_string());
  const AxisGeometry a0 = axis_geometry(0, input[0], kernel0, stride0, padding);
  const AxisGeometry a1 = axis_geometry(1, input[1], kernel1, stride1, padding);
  pad0_lead = int32_t(a0.lead);
  pad0_trail = int32_t(a0.trail);
  pad1_lead = int32_t(a1.lead);
  pad1_trail = int32_t(a1.trail);
  out0 = a0.out;
  out1 = a1.out;
  // The 1..127 check in axis_geometry keeps this narrowing to a signed byte lossless.
  this->stride0 = int8_t(stride0);
  this->stride1 = int8_t(stride1);
}

}  // namespace velmo
