#pragma once
// Register images of a DepthwiseConv2D layer on second-generation CNPs. Filter f works
// on input channel f alone, so an NP's filter range is its channel range: an NP with
// fewer filters than the layer has input channels reads only its own group of channels
// (channel-group mode). The recorder, record_program_dwconv2d_layer, is declared with
// the other recorders in recorders.h.
//
// Besides the common CNP configuration, per NP:
//   word 3  {2} 1  {10} channel-group mode
//   word 4  {15-0} input words: h x (row bytes x c / 4)
//   word 11 {29-12} weight words of the NP's channels
//   word 22 channel-group mode: CNP3_CH_ORIG_CUT first channel, CNP3_CH_SIZE_CUT count
//   word 28 {31-16} plane bytes: 4 x words per row x h  {13-0} words per row
//   word 29 {23-16} 1
// with b the input bits, w, h, c the NP's overlapped width and height and channels,
// row bytes = ceil(b w / 8) rounded up to 4 and words per row = ceil(b w / 32).

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>

namespace velmo::v2 {

VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_dwconv2d_np_registers(
    Layer const& layer, std::shared_ptr<Layer> const& next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

}  // namespace velmo::v2
