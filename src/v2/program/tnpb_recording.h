#pragma once
// Register images of the buffered temporal convolutions, BufferTempConv and
// DepthwiseBufferTempConv, on second-generation TNP-Bs. A TNP-B works on a FIFO of
// "fifo_size" + 1 input frames that its skip-DMA load fills; the NP is given kernel 1,
// no pooling, no merge and no skip-DMA words of its own. The recorders are declared with
// the other recorders in recorders.h.
//
// Besides the common configuration, per NP (F "fifo_size", n the NP's filters or
// channels, c, w, h its channels and overlapped width and height, b the input bits,
// c4 = c rounded up to 4):
//                      BufferTempConv               DepthwiseBufferTempConv
//   word 1  {28}       1                            1
//   word 3  {2}        -                            1
//   word 3  {10}       -                            n < the layer's input channels
//   word 4  {15-0}     F                            F
//   word 11 {29-12}    weight words per row of n    1
//   word 21 {10-0}     c                            c
//   word 22            -                            channel-group mode: first channel, n
//   word 28 {31-16}    c4; {13-0} c4 x w / 4        the same
//   word 29 {23-16}    ceil(n / 8)                  1
//   word 30 {1-0} 2  {11-8} F  {19-16} F + 1        the same
//   word 56 SP1_TNP_BUFFER_SIZE: one frame, ceil(ceil(w h b c4 / 32) / 64) blocks of 64
//           words; {31} 0

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>

namespace velmo::v2 {

// Word 21 holds the NP's channel count in 11 bits: a BufferTempConv NP reads every
// input channel, so the layer has at most 2047.
inline constexpr uint32_t kTnpBChannelsBits = 11;
// Word 30 holds F and F + 1 in 4 bits each: "fifo_size" is at most 14. The layer keeps
// at least one weight row (it counts a size of 0 as 1), which a FIFO of depth 0 would
// not hold: "fifo_size" is at least 1.
inline constexpr uint32_t kTnpBFifoBits = 4;
inline constexpr uint32_t kTnpBMaxFifoSize = (1u << kTnpBFifoBits) - 2;
inline constexpr int kTnpBMinFifoSize = 1;

VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_buffer_temp_conv_np_registers(
    Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_depthwise_buffer_temp_conv_np_registers(
    Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

}  // namespace velmo::v2
