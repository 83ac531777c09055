#pragma once
// The register fields that every convolution on a second-generation CNP and every
// buffered temporal convolution on a TNP-B fill the same way: bit widths and activation,
// the NP's input share, stride and kernel, output block and filter range, the words
// that tie the NP to a merge layer and to skip-DMA channels, and (CNP only) pooling.
// Each function writes into an image made by default_np_regs; every value is checked
// against its field's width (the set_field overflow text) before it lands.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/np_split.h>
#include <velmo/shape.h>

namespace velmo::v2 {

// Word 1:  {7-4} 2  {20} LUT activation  {22} single buffer  {29} padded output
// Word 3:  {1-0} input width code  {3} 4-bit weights  {5-4} weight width code
//          {7} 8-bit weights, then the REG4_ fields (REG4_NP_NUM = components.size())
// Word 4:  {29}, {30} cleared, {31} set
// Words 8-11, 20, 24: the REG8_ .. REG11_, CNP1_, CNP4_ fields from the split
//          (overlaps as 3-bit two's complement, -4..3)
// Word 13: {15-0} 0x0010
// Word 25: {9-0} output rows  {23-16} output columns
// Word 26: {10-0} first filter  {25-16} filter count
// With program_skipdma, format_cnp_tnp_skipdma_registers runs last.
VELMO_EXPORT void format_cnp_tnp_common_config_registers(
    std::vector<uint32_t>* regs, NpSplitInterface const& split, int kernel_size, int stride,
    ActivationType activation, uint32_t first_filter, uint32_t filters, uint8_t weights_bits,
    std::vector<hw::Component> const& components, bool single_buffer, bool transposed, uint8_t input_bits,
    uint8_t output_bits, std::unique_ptr<MergeLayerMapInfo> const& merge_info, hw::Component const* skipdma_load,
    hw::Component const* skipdma_store_dual_output, bool padded_output, bool program_skipdma);

// Without merge information only word 52 bit 7. With it:
// Word 52: {0}, {1}, {4} 1  {2} inbound is an Add  {3} 0  {7} not first in pass
//          {23-16} link id
// Word 53: {0} 1  {15-8} load col  {19} 0  {23-20} 1 << load id  {31} 1
// and with a dual output also word 1 bit 31, word 47 {23-16}/{31-24} the column range of
// the layer's NPs and the dual-output store, and word 48 {7-0} store row {15-8} store
// col {16} 1 {23-20} 1 << store id {31-24} dual-output id.
// "Skip DMA load should not be null." / "Skip DMA store should not be null." when the
// merge information asks for a component that is not given.
VELMO_EXPORT void format_cnp_tnp_skipdma_registers(std::vector<uint32_t>* regs,
                                                   std::vector<hw::Component> const& components,
                                                   std::unique_ptr<MergeLayerMapInfo> const& merge_info,
                                                   hw::Component const* skipdma_load,
                                                   hw::Component const* skipdma_store_dual_output);

// Word 27: {2-0} pool size  {6-4} pool stride  {8} global pooling  {9} 0
//          {12} right, {13} left, {14} bottom, {15} top edge padded (the NP's share
//          touches that edge of the input and the pooling pads it)
// and word 2 bit 8 when the previous layer max-pools without an activation.
VELMO_EXPORT void format_cnp_pooling_registers(std::vector<uint32_t>* regs, Shape const& input_shape,
                                               NpSpace const& np_space, uint8_t pool_size, uint8_t pool_stride,
                                               bool global_pooling, PaddingParams const& pool_padding,
                                               bool previous_max_pooling);

// The pooling of a layer that does not pool: strides 1, the convolution output size,
// no padding, not global. Returns the pool size to program, 1.
VELMO_EXPORT uint8_t get_no_pooling_params(PoolingCalculatedParams* params, uint32_t width, uint32_t height);

// The pooling a CNP convolution programs, from "pool_type" and "pool_size": without
// pooling the record of get_no_pooling_params over the convolution output and size 1;
// a global average pooling ("pool_size" -1) size 1 with the computed record; otherwise
// the low 8 bits of "pool_size" with the computed record.
struct CnpPooling {
  uint8_t size = 1;
  uint8_t stride = 1;  // along x
  PoolingCalculatedParams params;
};
CnpPooling cnp_pooling(Layer const& layer, ConvCalculatedParams const& conv, PoolingCalculatedParams const& pool);

// True when the layer's first inbound layer max-pools and has no activation.
bool previous_layer_max_pooling(Layer const& layer);

}  // namespace velmo::v2
