/*
 * Fills the words of a CNP or TNP-B register image that every such convolution shares.
 * format_cnp_tnp_common_config_registers writes widths, activation, the NP's share from the split,
 * stride, kernel, output block and filter range, and hands the merge and skip-DMA words to
 * format_cnp_tnp_skipdma_registers when asked. format_cnp_pooling_registers writes the pooling
 * word from a size and stride that cnp_pooling picks, falling back to get_no_pooling_params for a
 * layer that does not pool. Every function edits an existing image in place, so the vector must
 * already hold every word it indexes, and bits it does not touch keep their earlier values.
 */
#include "v2/program/cnp_config_registers.h"

#include <algorithm>
#include <stdexcept>

#include <velmo/layer_params.h>

#include "v2/program/bounded_fields.h"
#include "v2/program/np_registers.h"

namespace velmo::v2 {

namespace {

// Bit-width codes of word 3: 3 for 8-bit (or wider) values, 2 below.
uint32_t width_code(uint8_t bits) { return bits > 7 ? 3u : 2u; }

}  // namespace

void format_cnp_tnp_common_config_registers(std::vector<uint32_t>* regs, NpSplitInterface const& split,
                                            int kernel_size, int stride, ActivationType activation,
                                            uint32_t first_filter, uint32_t filters, uint8_t weights_bits,
                                            std::vector<hw::Component> const& components, bool single_buffer,
                                            bool transposed, uint8_t input_bits, uint8_t output_bits,
                                            std::unique_ptr<MergeLayerMapInfo> const& merge_info,
                                            hw::Component const* skipdma_load,
                                            hw::Component const* skipdma_store_dual_output, bool padded_output,
                                            bool program_skipdma) {
  auto& r = *regs;
  // ReLU drives two fields below: it enables the activation and, inverted, blocks the short-pot
  // enable.
  const bool relu = activation == ActivationType::ReLU;

  set_bit(&r[1], 29, padded_output);
  set_bits(&r[1], 4, 4, 2);
  set_bit(&r[1], 20, activation == ActivationType::LUT);
  set_bit(&r[1], 22, single_buffer);

  set_bits(&r[13], 0, 16, 0x0010);

  set_field(&r[3], REG4_IB_BWIDTH, width_code(input_bits));
  // A 4-bit weight sets bit 3 and width code 2, an 8-bit weight sets bit 7 and code 3, and any
  // other width sets neither bit and code 2.
  set_bit(&r[3], 3, weights_bits == 4);
  set_bit(&r[3], 7, weights_bits == 8);
  set_field(&r[3], REG4_FW_BWIDTH, weights_bits == 8 ? 3u : 2u);
  set_field(&r[3], REG4_OB_BWIDTH, width_code(output_bits));
  // Short pot is on only without ReLU and with at most 8 output bits: LUT activation with 8-bit
  // output gives 1, ReLU gives 0 at any width, and no activation with 16-bit output gives 0.
  set_field(&r[3], REG4_EN_SHORT_POT, !relu && output_bits <= 8 ? 1u : 0u);
  set_field(&r[3], REG4_EN_ACT, relu ? 1u : 0u);
  set_field(&r[3], REG4_NP_NUM, narrow_for_field(components.size()));

  set_bit(&r[4], 29, false);
  set_bit(&r[4], 30, false);
  set_bit(&r[4], 31, true);

  set_field(&r[8], REG8_II_SIZE, split.height);
  // An offset can be negative, so it is stored as two's complement in the field's width; for
  // example -2 in a 3-bit field becomes 6.
  set_field(&r[8], REG8_II_OFFSET, signed_field_value(split.offset_y, REG8_II_OFFSET.width));
  set_field(&r[8], REG8_JJ_SIZE, split.width);
  set_field(&r[8], REG8_JJ_OFFSET, signed_field_value(split.offset_x, REG8_JJ_OFFSET.width));

  set_field(&r[9], REG9_I_ORIG_CUT, split.cut_orig_y);
  // Only whether a stride offset exists is kept: any positive offset gives 1, zero or negative
  // gives 0.
  set_field(&r[9], REG9_I_CONV_STRD_OFFSET, split.conv_stride_offset_y > 0 ? 1u : 0u);
  set_field(&r[9], REG9_J_ORIG_CUT, split.cut_orig_x);
  set_field(&r[9], REG9_J_CONV_STRD_OFFSET, split.conv_stride_offset_x > 0 ? 1u : 0u);

  set_field(&r[10], REG10_I_SIZE_CUT, split.cut_height);
  set_field(&r[10], REG10_J_SIZE_CUT, split.cut_width);
  set_field(&r[11], REG11_ICONT_SIZE, split.icont_size());

  // Only a stride equal to kCnpMaxKernelStride (2) sets the bit; a stride of 1, or any other
  // value, leaves it 0.
  set_field(&r[20], CNP1_CONV_STRD, stride == kCnpMaxKernelStride ? 1u : 0u);
  set_field(&r[20], CNP1_CONV_TRANS, transposed ? 1u : 0u);
  // Bit 10 and bits 26-16 of word 20 are cleared before the kernel type goes in, so nothing the
  // default image left there survives.
  r[20] &= ~((1u << 10) | (field_mask(11) << 16));
  set_field(&r[20], CNP1_KERNEL_TYPE, static_cast<uint32_t>(kernel_size));

  set_field(&r[24], CNP4_OB_I_ORIG, split.out_orig_y);
  set_field(&r[24], CNP4_OB_J_ORIG, split.out_orig_x);

  set_field(&r[25], field_of(Field::NpOutputHeight), split.out_height);
  set_field(&r[25], field_of(Field::NpOutputWidth), split.out_width);

  // The low 11 bits take the first filter as given; the caller has already added any channel
  // offset.
  set_bits(&r[26], 0, 11, first_filter);
  set_field(&r[26], field_of(Field::NpFilters), filters);

  // Registers-only callers pass false here, so the merge and skip-DMA words keep the values
  // already in the image.
  if (program_skipdma) {
    format_cnp_tnp_skipdma_registers(regs, components, merge_info, skipdma_load, skipdma_store_dual_output);
  }
}

void format_cnp_tnp_skipdma_registers(std::vector<uint32_t>* regs, std::vector<hw::Component> const& components,
                                      std::unique_ptr<MergeLayerMapInfo> const& merge_info,
                                      hw::Component const* skipdma_load,
                                      hw::Component const* skipdma_store_dual_output) {
  auto& r = *regs;
  // Without merge information the only change is bit 7 of word 52; with it, bit 7 takes
  // not_first_in_pass instead.
  if (!merge_info) {
    set_bit(&r[52], 7, true);
    return;
  }
  set_bit(&r[52], 7, merge_info->not_first_in_pass);
  // This check runs after word 52 bit 7 is written, so a throw leaves that bit changed in the
  // image.
  if (!skipdma_load) throw std::runtime_error("Skip DMA load should not be null.");

  // Word 52: merge-layer link.
  const uint32_t load_mask = slot_mask(skipdma_load->ident.id);
  set_bit(&r[52], 2, merge_info->is_add);
  set_bit(&r[52], 3, false);
  set_bit(&r[52], 0, true);
  set_bit(&r[52], 1, true);
  set_bit(&r[52], 4, true);
  set_bits(&r[52], 16, 8, merge_info->link_id);

  // Word 53: where the skip-DMA load sits.
  r[53] &= ~field_mask(16);
  set_bit(&r[53], 0, true);
  set_bits(&r[53], 8, 8, skipdma_load->ident.col);
  set_bit(&r[53], 19, false);
  set_bits(&r[53], 20, 4, load_mask);
  set_bit(&r[53], 31, true);

  // Without a dual output, words 1, 47 and 48 stay untouched.
  if (!merge_info->dual_output) return;
  if (!skipdma_store_dual_output) throw std::runtime_error("Skip DMA store should not be null.");
  hw::Component const& store = *skipdma_store_dual_output;
  const uint32_t store_mask = slot_mask(store.ident.id);

  set_bit(&r[1], 31, true);

  // Word 47 {31-16}: the columns the dual output spans, the layer's NPs and the store.
  uint8_t low = store.ident.col;
  uint8_t high = store.ident.col;
  for (auto const& c : components) {
    low = std::min(low, c.ident.col);
    high = std::max(high, c.ident.col);
  }
  set_bits(&r[47], 16, 8, low);
  set_bits(&r[47], 24, 8, high);

  set_bits(&r[48], 0, 8, store.ident.row);
  set_bits(&r[48], 8, 8, store.ident.col);
  set_bit(&r[48], 16, true);
  set_bits(&r[48], 20, 4, store_mask);
  set_bits(&r[48], 24, 8, merge_info->dual_output_id);
}

void format_cnp_pooling_registers(std::vector<uint32_t>* regs, Shape const& input_shape, NpSpace const& np_space,
                                  uint8_t pool_size, uint8_t pool_stride, bool global_pooling,
                                  PaddingParams const& pool_padding, bool previous_max_pooling) {
  auto& r = *regs;
  // Both values are checked before either is written to word 27.
  check_field_value(pool_size, 3);
  check_field_value(pool_stride, 3);
  set_bits(&r[27], 0, 3, pool_size);
  set_bits(&r[27], 4, 3, pool_stride);
  set_bit(&r[27], 8, global_pooling);
  set_bit(&r[27], 9, false);

  // Pooling padding applies only at the edges of the whole input; tell the NP which of
  // its share's edges are input edges. Sums in 64 bits so that no share wraps round.
  const bool top = np_space.y == 0 && static_cast<int32_t>(pool_padding.lead_y) > 0;
  const bool bottom = uint64_t{np_space.y} + np_space.shape[1] == input_shape[1] &&
                      static_cast<int32_t>(pool_padding.trail_y) > 0;
  const bool left = np_space.x == 0 && static_cast<int32_t>(pool_padding.lead_x) > 0;
  const bool right = uint64_t{np_space.x} + np_space.shape[0] == input_shape[0] &&
                     static_cast<int32_t>(pool_padding.trail_x) > 0;
  set_bit(&r[27], 15, top);
  set_bit(&r[27], 14, bottom);
  set_bit(&r[27], 13, left);
  set_bit(&r[27], 12, right);

  // Bit 8 of word 2 is only ever set here, never cleared.
  if (previous_max_pooling) set_bit(&r[2], 8, true);
}

uint8_t get_no_pooling_params(PoolingCalculatedParams* params, uint32_t width, uint32_t height) {
  *params = PoolingCalculatedParams{};
  params->stride_x = 1;
  params->stride_y = 1;
  params->out_width = width;
  params->out_height = height;
  params->padding = PaddingParams{};
  params->global = false;
  return 1;
}

CnpPooling cnp_pooling(Layer const& layer, ConvCalculatedParams const& conv, PoolingCalculatedParams const& pool) {
  auto params = layer.params();
  const int pool_type = params->get("pool_type");
  CnpPooling result;
  if (pool_type == static_cast<int>(PoolType::NoPooling)) {
    result.size = get_no_pooling_params(&result.params, conv.out_width, conv.out_height);
  } else {
    const int size = params->get("pool_size");
    result.params = pool;
    // A global average pool (size -1) programs 1; any other size keeps only its low 8 bits, so 2
    // stays 2.
    result.size = pool_type == static_cast<int>(PoolType::Average) && size == -1 ? 1 : static_cast<uint8_t>(size);
  }
  // Only the x stride is programmed; the y stride stays in params alone.
  result.stride = static_cast<uint8_t>(result.params.stride_x);
  return result;
}

bool previous_layer_max_pooling(Layer const& layer) {
  auto inbound = layer.inbound_layers();
  // Only the first inbound layer is examined; a layer with none never counts as following a max
  // pooling.
  if (inbound.empty()) return false;
  return inbound.front()->has_pool_type(PoolType::Max) && !inbound.front()->has_activation();
}

}  // namespace velmo::v2
