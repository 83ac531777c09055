#pragma once
// Register images of the CNPs that run a first-generation Convolutional or
// SeparableConvolutional layer, one 50-word image per NP, and a CNP's threshold memory.
//
// The words the CNP formatters write (beyond those of output_routing.h):
//   word 1:  {4} 0  {5} 1  {6} 1  {7} 0  {21-20} NP2NP_CFG = 0  {22} single buffer
//   word 3:  {1-0} input bits >> 1  {2} separable  {3} 4-bit weights  {5-4} {9-8} separable
//            weight bits >> 1  {13-12} act bits >> 1  {15} activation  {23-16} NP count
//            {31-24} layer number
//   word 4:  {17-0} input SRAM words  {31} 1
//   words 8-11: the NP's part of the input (sizes, offsets, cut, container, weight rows)
//   words 20-22: stride, kernel, filter counts, separable weight sizes
//   words 24-26, 28, 29: output block, first filter and filter count, container
//   word 27: pooling;  word 36: {28} learning off

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/np_split.h>
#include <velmo/shape.h>
#include <velmo/tensor.h>

namespace velmo::v1 {

using NpRegisterImages = std::map<hw::Ident, std::vector<uint32_t>>;

// `next_pass_layer` is the first layer of the next pass (or null); NPs in
// `excluded_nps` get no image.
NpRegisterImages format_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                          bool pass_output, std::vector<hw::Ident> const& excluded_nps);
NpRegisterImages format_sep_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                              bool pass_input, bool pass_output,
                                              std::vector<hw::Ident> const& excluded_nps);

// The part of the layer's input that the NP of `details` reads and the block of pooled
// outputs it writes, as its register image tells it. The layer is a Convolutional or a
// SeparableConvolutional (std::bad_cast for another class).
NpSplit cnp_split(Layer const& layer, hw::NpDetails const& details);

// The fields both CNP kinds share.
void format_cnp_common_config_registers(std::vector<uint32_t>* regs, Shape const& input_shape, uint8_t np_layer,
                                        uint8_t input_bits, int kernel_size, int stride, PaddingParams const& padding,
                                        bool activation, int act_bits, NpSpace const& np_space,
                                        NpSpace const& overlapped_space, uint32_t pool_size, uint32_t pool_stride,
                                        PaddingParams const& pool_padding, uint32_t filters, uint32_t first_filter,
                                        uint32_t np_count, bool single_buffer);

// Word 27: {2-0} pool size  {6-4} pool stride  {8} global pooling  and the edge bits
// {15} top  {14} bottom  {13} left  {12} right, each set when the NP's part touches that
// edge of the input and the pooling pads that side.
void format_cnp_pooling_registers(std::vector<uint32_t>* regs, Shape const& input_shape, NpSpace const& np_space,
                                  uint32_t pool_size, uint32_t pool_stride, bool pool_flag,
                                  PaddingParams const& pool_padding);

// Two words per filter first .. first + count - 1: {19-0} threshold (20-bit two's
// complement, 0x80000 without activation), then the activation step in sixteenths.
// Both tensors are read as int32 by storage index.
std::vector<uint32_t> format_cnp_thresholds(Dense const& thresholds, Dense const& act_steps, bool has_activation,
                                            uint32_t first, uint32_t count);

}  // namespace velmo::v1
