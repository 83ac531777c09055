/*
 * Builds the 50-word register images of CNPs that run Convolutional or SeparableConvolutional
 * layers, plus a CNP's threshold words. read_settings gathers the layer's parameters and
 * calculated geometry once. For each NP not excluded, format_common writes the shared fields:
 * NpSplit derives the NP's part of the input and output, and word 27 holds pooling. Then the
 * formatter writes the words specific to each kind, and finish_image adds routing, partial
 * reconfiguration and the input-spikes flag. cnp_split rebuilds the same NpSplit from the same
 * settings, so callers see the geometry the image encodes.
 */
#include "v1/program/cnp_registers.h"

#include <string>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/np_split.h>

#include "v1/bounded_fields.h"
#include "v1/cnp_weight_sizes.h"
#include "v1/cnp_weights.h"
#include "v1/errors.h"
#include "v1/np_registers.h"
#include "v1/program/layer_access.h"
#include "v1/program/output_routing.h"
#include "v1/rules/pool_params.h"
#include "v1/threshold_memory.h"
#include "v1/value_texts.h"
#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

// What the register images of one CNP layer share, read once per layer. Keys the layer
// classes treat as optional take the same defaults here, so the image describes the
// geometry the layer computed.
struct CnpLayerSettings {
  // Indexed as [0] width, [1] height, [2] channels.
  Shape input;
  uint8_t input_bits = 0;
  int kernel = 0;
  int stride = 1;
  bool activation = false;
  int act_bits = 0;
  int weights_bits = 0;
  PaddingParams padding;
  uint32_t pool_size = 1;
  uint32_t pool_stride = 1;
  bool pool_flag = false;
  PaddingParams pool_padding;
};

// A template because both layer classes provide the same accessors without a shared base in view.
template <class ConvLayer>
CnpLayerSettings read_settings(ConvLayer const& layer) {
  auto const params = layer.params();
  CnpLayerSettings s;
  s.input = layer.input_dimensions().at(0);
  s.input_bits = layer.input_bits();
  s.kernel = params->get("kernel_width");
  // Only the x stride and kernel_width are read; the image has a single stride and kernel size.
  s.stride = params->get_or("stride_x", 1);
  s.activation = params->get_or("activation", 0) != 0;
  s.act_bits = params->get_or("act_bits", 0);
  s.weights_bits = params->get("weights_bits");

  ConvCalculatedParams const& conv = layer.conv_calculated_params();
  PoolingCalculatedParams pool = layer.pool_calculated_params();
  s.padding = conv.padding;
  // The pooling keys as the layer and its rules read them.
  const int pool_type = v1::pool_type(*params);
  // With no pooling, the calculated pooling is replaced by a 1x1, stride-1, unpadded, non-global
  // pool over the convolution output.
  if (pool_type == static_cast<int>(PoolType::NoPooling)) {
    // Without pooling the NP passes the convolution output through unchanged.
    pool = PoolingCalculatedParams{1, 1, conv.out_width, conv.out_height, PaddingParams{}, false};
    s.pool_size = 1;
  } else {
    const int width = pool_width(*params);
    // Global average pooling shows up as width -1. The pool size is then written as 1, and
    // pool_flag (from pool.global) marks the global case.
    const bool global_average = pool_type == static_cast<int>(PoolType::Average) && width == -1;
    s.pool_size = global_average ? 1u : static_cast<uint32_t>(width);
  }
  s.pool_stride = static_cast<uint32_t>(pool.stride_x);
  s.pool_flag = pool.global;
  s.pool_padding = pool.padding;
  return s;
}

// np_count is the number of mapped components, excluded ones included, saturated to 32 bits before
// being written into word 3's 8-bit field.
void format_common(std::vector<uint32_t>* regs, CnpLayerSettings const& s, LayerMapping const& mapping,
                   hw::NpDetails const& details, size_t np_count) {
  format_cnp_common_config_registers(regs, s.input, mapping.np_layer, s.input_bits, s.kernel, s.stride, s.padding,
                                     s.activation, s.act_bits, details.spatial_partition,
                                     details.overlapped_partition, s.pool_size, s.pool_stride, s.pool_padding,
                                     details.filters, details.start_neuron, saturate32(np_count),
                                     details.single_buffer);
  format_cnp_pooling_registers(regs, s.input, details.spatial_partition, s.pool_size,
                               s.pool_stride, s.pool_flag, s.pool_padding);
}

// Chooses the class from layer_type. A mismatch between that type and the real class throws
// std::bad_cast.
CnpLayerSettings settings_of(Layer const& layer) {
  if (layer.params()->layer_type() == LayerType::SeparableConvolutional) {
    return read_settings(dynamic_cast<SeparableConvolutional const&>(layer));
  }
  return read_settings(dynamic_cast<Convolutional const&>(layer));
}

// Routing, partial reconfiguration and the input-spikes flag, common to every NP image.
void finish_image(std::vector<uint32_t>* regs, LayerMapping const& mapping, ComponentList const& components,
                  hw::Ident const& ident, std::shared_ptr<Layer> const& next_pass_layer, bool pass_input,
                  bool pass_output) {
  format_mesh_registers_set_output_to_NPs(regs, mapping.input_components(), components, mapping.output_components(),
                                          mapping.next_np_layer, mapping.p2p_in, mapping.p2p_out, pass_output);
  // Partial reconfiguration is only written when the next pass's first layer also uses this same
  // NP ident.
  if (next_pass_layer) {
    if (hw::Component const* next = find_mapped_component(*next_pass_layer, ident)) {
      update_partial_reconfig_regs(regs, *next_pass_layer, *next);
    }
  }
  if (pass_input) set_ib_spikes(regs);
}

}  // namespace

// Writes every field the two CNP kinds share. The caller passes a reset image, and it writes words
// 1, 3, 4, 8-11, 20 and 24-29 and clears the bit of word 36.
void format_cnp_common_config_registers(std::vector<uint32_t>* regs, Shape const& input_shape, uint8_t np_layer,
                                        uint8_t input_bits, int kernel_size, int stride, PaddingParams const& padding,
                                        bool activation, int act_bits, NpSpace const& np_space,
                                        NpSpace const& overlapped_space, uint32_t pool_size, uint32_t pool_stride,
                                        PaddingParams const& pool_padding, uint32_t filters, uint32_t first_filter,
                                        uint32_t np_count, bool single_buffer) {
  std::vector<uint32_t>& r = *regs;

  uint32_t* word1 = &r.at(1);
  *word1 &= ~((1u << 4) | (1u << 7) | (7u << 20));
  *word1 |= (1u << 5) | (1u << 6);
  write_bit(word1, 22, single_buffer);

  uint32_t* word3 = &r.at(3);
  // Widths are stored halved, so 4 input bits give 2, and an odd width loses its low bit.
  set_field(word3, field_of(Field::NpInputBitsHalved), input_bits >> 1);
  set_field(word3, field_of(Field::NpActBitsHalved), as_field(act_bits) >> 1);
  write_bit(word3, 15, activation);
  write_bits(word3, 16, 8, np_count);
  write_bits(word3, 24, 8, np_layer);

  // NpSplit derives the NP's part sizes, offsets, kernel-overlap cut and output block from its
  // spatial and overlapped partitions.
  const NpSplit split(input_shape, np_space, overlapped_space, kernel_size, stride, padding, pool_size,
                      static_cast<uint8_t>(pool_stride),
                      pool_padding);
  // The container depends on the cut width and input bits. It also feeds the SRAM size and words
  // 11 and 28.
  const uint32_t container = get_cnp_channel_container_size(split.cut_width, input_bits);

  // The SRAM size covers container times channels times cut rows. Bit 31 of word 4 is always set.
  set_field(&r.at(4), REG5_PKSRAM_SIZE, get_cnp_input_sram_size(container, split.channels, split.cut_height));
  r[4] |= 1u << 31;

  uint32_t* word8 = &r.at(8);
  set_field(word8, REG8_II_SIZE, split.height);
  // Offsets are stored as 4-bit signed values.
  set_field(word8, REG8_II_OFFSET, int32_to_intN<4>(split.offset_y));
  set_field(word8, REG8_JJ_SIZE, split.width);
  set_field(word8, REG8_JJ_OFFSET, int32_to_intN<4>(split.offset_x));

  uint32_t* word9 = &r.at(9);
  set_field(word9, REG9_I_ORIG_CUT, split.cut_orig_y);
  // Only whether the stride offset is positive is kept, as one bit.
  set_field(word9, REG9_I_CONV_STRD_OFFSET, split.conv_stride_offset_y > 0 ? 1 : 0);
  set_field(word9, REG9_J_ORIG_CUT, split.cut_orig_x);
  set_field(word9, REG9_J_CONV_STRD_OFFSET, split.conv_stride_offset_x > 0 ? 1 : 0);

  set_field(&r.at(10), REG10_I_SIZE_CUT, split.cut_height);
  set_field(&r[10], REG10_J_SIZE_CUT, split.cut_width);
  // The row container is the width rounded up to a multiple of 4, so 10 becomes 12. The sum is
  // done in 64 bits so a width near the maximum cannot wrap.
  set_field(&r.at(11), REG11_ICONT_SIZE, saturate32((uint64_t{split.width} + 3) & ~uint64_t{3}));

  // The stride bit is 1 only for stride 2; every other stride writes 0.
  set_field(&r.at(20), CNP1_CONV_STRD, stride == 2 ? 1 : 0);
  set_field(&r[20], CNP1_KERNEL_TYPE, as_field(kernel_size));

  set_field(&r.at(24), CNP4_OB_I_ORIG, split.out_orig_y);
  set_field(&r[24], CNP4_OB_J_ORIG, split.out_orig_x);
  set_field(&r.at(25), CNP5_OB_II_SIZE, split.out_height);
  set_field(&r[25], field_of(Field::NpOutputWidth), split.out_width);

  write_bits(&r.at(26), 0, 11, first_filter);
  set_field(&r[26], field_of(Field::NpFilters), filters);

  write_bits(&r.at(28), 16, 9, container);
  // Container words times channels, in units of 4 rounded up. For example, container 12 with 3
  // channels gives 36, and (36 + 3) >> 2 = 9.
  write_bits(&r[28], 0, 14, saturate32((uint64_t{container} * split.channels + 3) >> 2));

  r.at(29) &= ~1u;
  // The filter count in groups of 8 rounded up, so 20 filters give 3.
  write_bits(&r[29], 16, 8, saturate32((uint64_t{filters} + 7) >> 3));
  r.at(36) &= ~(1u << 28);
}

// The edge bits depend on where the NP's part lies in the whole input, not on its overlapped cut.
void format_cnp_pooling_registers(std::vector<uint32_t>* regs, Shape const& input_shape, NpSpace const& np_space,
                                  uint32_t pool_size, uint32_t pool_stride, bool pool_flag,
                                  PaddingParams const& pool_padding) {
  uint32_t* word = &regs->at(27);
  set_field(word, field_of(Field::PoolSize), pool_size);
  set_field(word, field_of(Field::PoolStride), pool_stride);
  write_bit(word, 8, pool_flag);
  *word &= ~(0xFu << 12);
  // Padding is positive when it is above zero as a signed value.
  auto pads = [](uint32_t padding) { return static_cast<int32_t>(padding) > 0; };
  // A part touches the top or left edge when it starts at 0, and the bottom or right edge when
  // start plus size equals the input extent. For example, x 16 with width 16 in a 32-wide input
  // sets right. The sums are done in 64 bits so they cannot wrap.
  const bool top = np_space.y == 0;
  const bool bottom = uint64_t{np_space.y} + np_space.shape[1] == input_shape[1];
  const bool left = np_space.x == 0;
  const bool right = uint64_t{np_space.x} + np_space.shape[0] == input_shape[0];
  // Bits are only ever set here, after 12-15 were cleared above, so an NP inside the input gets
  // none.
  if (top && pads(pool_padding.lead_y)) *word |= 1u << 15;
  if (bottom && pads(pool_padding.trail_y)) *word |= 1u << 14;
  if (left && pads(pool_padding.lead_x)) *word |= 1u << 13;
  if (right && pads(pool_padding.trail_x)) *word |= 1u << 12;
}

// Returns 2 * count words. A step outside act_step_fits throws CnpError, and nothing is returned
// for any filter.
std::vector<uint32_t> format_cnp_thresholds(Dense const& thresholds, Dense const& act_steps, bool has_activation,
                                            uint32_t first, uint32_t count) {
  // Both typed checks come first, the thresholds' also when they are not used.
  thresholds.data<int32_t>();
  // Both typed reads run even when count is 0, so a tensor of the wrong type fails however many
  // filters there are.
  act_steps.data<int32_t>();
  std::vector<uint32_t> words(size_t{2} * count, 0u);
  for (size_t i = 0; i < count; ++i) {
    const size_t filter = size_t{first} + i;
    // Without activation, the threshold value is never read and the fixed no-threshold word is
    // written.
    words[2 * i] = has_activation ? threshold_code(thresholds.at_index<int32_t>(filter)) : kNoThresholdWord;
    const int32_t step = act_steps.at_index<int32_t>(filter);
    if (!act_step_fits(step)) throw CnpError(act_step_range_text(step));
    words[2 * i + 1] = static_cast<uint32_t>(step);
  }
  return words;
}

// Formats one image per non-excluded component, keyed by ident. A layer that is not a
// Convolutional throws std::bad_cast.
NpRegisterImages format_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                          bool pass_output, std::vector<hw::Ident> const& excluded_nps) {
  auto const& conv = dynamic_cast<Convolutional const&>(layer);
  const CnpLayerSettings s = read_settings(conv);
  LayerMapping const& mapping = require_layer_mapping(layer);
  ComponentList const& components = mapped_components(layer);
  const std::shared_ptr<const Dense> weights = layer.variables()->get("weights");

  NpRegisterImages images;
  for (auto const& component : components) {
    if (contains_ident(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    // The NP's weight words per channel, from its own filters. A quarter of this value goes into
    // word 11.
    const uint64_t channel_words =
        std_cnp_channel_words(*weights, s.weights_bits, details.start_neuron, details.filters);
    std::vector<uint32_t> regs = default_np_regs();
    format_common(&regs, s, mapping, details, components.size());

    // Bit 2 off marks a standard convolution, and bit 3 marks 4-bit weights.
    write_bit(&regs[3], 2, false);
    write_bit(&regs[3], 3, s.weights_bits == 4);
    // Integer division drops any remainder: 10 words give 2.
    write_bits(&regs[11], 12, 10, saturate32(channel_words / 4));

    // Where the NP's filter count goes depends on how its weights are laid out.
    uint32_t word20_count = 0, word21_low = 0, word21_high = 0;
    // Exactly one of the three filter-count fields gets the count: kernel 1 uses word 20, 1-bit
    // weights use the high half of word 21, and any other case uses its low half. All three are
    // written, so the unused ones are zero.
    if (s.kernel == 1) {
      word20_count = details.filters;
    } else if (s.weights_bits == 1) {
      word21_high = details.filters;
    } else {
      word21_low = details.filters;
    }
    write_bits(&regs[20], 16, 11, word20_count);
    write_bits(&regs[21], 0, 11, word21_low);
    write_bits(&regs[21], 16, 11, word21_high);
    write_bits(&regs[22], 0, 11, 0);

    finish_image(&regs, mapping, components, component.ident, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

// Throws std::bad_cast, through settings_of, for a layer of another class.
NpSplit cnp_split(Layer const& layer, hw::NpDetails const& details) {
  const CnpLayerSettings s = settings_of(layer);
  return NpSplit(s.input, details.spatial_partition, details.overlapped_partition, s.kernel, s.stride, s.padding,
                 s.pool_size, static_cast<uint8_t>(s.pool_stride), s.pool_padding);
}

// Like the convolutional formatter, but it sets the separable bit and both weight-width codes, and
// it writes the pointwise and depthwise sizes instead of filter counts.
NpRegisterImages format_sep_conv_np_registers(Layer const& layer, std::shared_ptr<Layer> next_pass_layer,
                                              bool pass_input, bool pass_output,
                                              std::vector<hw::Ident> const& excluded_nps) {
  auto const& sep = dynamic_cast<SeparableConvolutional const&>(layer);
  const CnpLayerSettings s = read_settings(sep);
  LayerMapping const& mapping = require_layer_mapping(layer);
  ComponentList const& components = mapped_components(layer);
  // The depthwise size depends only on kernel, input channels and weight bits, so it is the same
  // for every NP.
  const uint32_t dw = get_dw_weights_sram_size(s.kernel, s.input[2], s.weights_bits);

  NpRegisterImages images;
  for (auto const& component : components) {
    if (contains_ident(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    std::vector<uint32_t> regs = default_np_regs();
    format_common(&regs, s, mapping, details, components.size());

    // The pointwise size depends on this NP's filter count, so it is computed per NP.
    const uint32_t pw = get_nb_words_per_pw_channel(details.filters, s.weights_bits);
    // The halved width code, so 4 bits give 2. The same code goes into both the depthwise and
    // pointwise fields.
    const uint32_t bits_code = as_field(s.weights_bits) >> 1;
    write_bit(&regs[3], 2, true);
    set_field(&regs[3], field_of(Field::SeparableWeightsBitsHalvedDw), bits_code);
    set_field(&regs[3], field_of(Field::SeparableWeightsBitsHalvedPw), bits_code);
    write_bits(&regs[20], 0, 7, pw);
    // Half the depthwise SRAM size, truncated.
    write_bits(&regs[22], 16, 14, dw / 2);

    finish_image(&regs, mapping, components, component.ident, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

}  // namespace velmo::v1
