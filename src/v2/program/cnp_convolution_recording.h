#pragma once
// What the recorders of the four CNP convolutions (Conv2D, DepthwiseConv2D and their
// transposed forms) share: the layer-wide values of their register images, the images
// of the two that run with the layer's own stride, padding and pooling, the input words
// of a standard convolution, and the tracks every one of them records per NP.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/np_split.h>
#include <velmo/program_record.h>
#include <velmo/shape.h>

#include "v2/program/cnp_config_registers.h"
#include "v2/program/np_recording_support.h"

namespace velmo {
class Device;
}

namespace velmo::v2 {

// What a CNP convolution's register images take from the layer and its mapping.
struct CnpConvolution {
  CnpConvolution(Layer const& layer, LayerMapping const& mapping);

  // format_cnp_tnp_common_config_registers for the NP `details` reading `split`, its
  // filters moved by the channel offset; the skip-DMA words unless registers only.
  void format_common_registers(std::vector<uint32_t>* regs, NpSplitInterface const& split, int stride,
                               uint8_t weights_bits, bool transposed, hw::NpDetails const& details,
                               bool registers_only, bool padded_output) const;
  // format_cnp_pooling_registers for the NP's share.
  void format_pooling_registers(std::vector<uint32_t>* regs, hw::NpDetails const& details,
                                CnpPooling const& pooling) const;

  LayerMapping const& mapping;
  ComponentList const& components;
  ActivationType activation;
  int kernel_size;
  uint8_t input_bits;
  uint8_t output_bits;
  Shape input_shape;
  bool previous_max_pooling;
  bool merge;               // behind an Add: the merge flag of the default image
  uint64_t channel_offset;  // behind a Concatenate the filters land after the other branch's channels
};

// The words of an NP's input container and weight content, written between the common
// configuration and the pooling.
using CnpInputWords = void (*)(std::vector<uint32_t>* regs, CnpConvolution const& cnp, NpSplitInterface const& split,
                               hw::NpDetails const& details, uint8_t weights_bits);

// The register images of a Conv2D or DepthwiseConv2D, per NP: the common configuration
// of the NP's NpSplit (the layer's "kernel_stride", "weights_bits", padding and
// pooling), `input_words`, the pooling, then the routing.
NpImages format_strided_cnp_images(ConvolutionLayer const& layer, std::shared_ptr<Layer> const& next_pass_layer,
                                   bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                   bool registers_only, bool padded_output, CnpInputWords input_words);

// The input words of a standard convolution (Conv2D, Conv2DTranspose), from the NP's
// input container (rows of `row bytes` per channel):
//   word 4  {15-0}  input words = h x (row bytes x c / 4)
//   word 11 {29-12} channel content (100-bit weight words per input channel)
//   word 21 {10-0}  filters
//   word 28 {31-16} row bytes, {13-0} row bytes x c / 4
//   word 29 {23-16} filter groups of 8
void format_standard_cnp_input_words(std::vector<uint32_t>* regs, CnpConvolution const& cnp,
                                     NpSplitInterface const& split, hw::NpDetails const& details,
                                     uint8_t weights_bits);

// The record of a CNP convolution whose register images are `images`. With
// registers_only the NpRegisters blocks alone; otherwise per NP, in mapping order:
// NpRegisters, the weights, NpInputShift, NpVariables, NpLut (LUT activation),
// NpMergeShift (after an Add); then the layer's skip-DMA blocks. A depthwise NP gets
// its own channels' weights, input shifts and merge shifts; a standard one its filters'
// weights and the input and merge shifts of every channel.
std::unique_ptr<program::Record> record_cnp_convolution(Device const& device, Layer const& layer,
                                                        NpImages const& images, bool depthwise, bool registers_only);

}  // namespace velmo::v2
