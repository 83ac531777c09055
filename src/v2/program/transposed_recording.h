#pragma once
// Register images of the transposed convolutions, Conv2DTranspose and
// DepthwiseConv2DTranspose, on second-generation CNPs. The CNP runs in its transposed
// mode with stride 1 and 8-bit weights, without pooling or convolution padding; each NP
// produces twice its share of the input in both directions (TransposedCnpSplit). The
// recorders are declared with the other recorders in recorders.h.
//
// Besides the common CNP configuration, per NP (b input bits, w, h the overlapped width
// and height, c the NP's channels, row bytes = ceil(b w / 8) rounded up to 4, words per
// row = ceil(b w / 32)):
//                      Conv2DTranspose              DepthwiseConv2DTranspose
//   word 3  {2}        -                            1
//   word 3  {10}       -                            channel-group mode
//   word 4  {15-0}     h x (row bytes x c / 4)      the same
//   word 11 {29-12}    weight words per channel     weight words of the NP's channels
//   word 21 {10-0}     filters                      -
//   word 22            -                            channel-group mode: first channel, count
//   word 28 {31-16}    row bytes                    plane bytes: 4 x words per row x h
//   word 28 {13-0}     row bytes x c / 4            words per row
//   word 29 {23-16}    ceil(filters / 8)            1

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/np_split.h>

namespace velmo::v2 {

// The one upsampling the transposed mode computes: the layer's "kernel_stride" must be
// this, or the chip's output would not be the layer's.
inline constexpr int kTransposedStride = static_cast<int>(kTransposedUpsampling);

VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_transposed_conv2d_np_registers(
    Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_transposed_dwconv2d_np_registers(
    Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

}  // namespace velmo::v2
