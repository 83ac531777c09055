/*
 * Writes the routing words of one NP's register image: where its output goes, where its input
 * comes from, which columns the output crosses, and, when the same NP also runs a layer of the
 * next pass, that layer's input geometry in the second bank. route_np_registers drives it: it
 * first calls format_mesh_registers_set_output_to_NPs with the mapping's sources, own components
 * and destinations. It then calls update_partial_reconfig_regs, but only if this NP's ident is
 * among the next pass layer's components. Last, it may set the input-spike bit. A missing mapping
 * or missing NP details raises an exception, while a missing component list reads as empty.
 */
#include "v2/program/output_routing.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "v2/program/fnp_input_geometry.h"
#include "v2/program/np_registers.h"
#include "v2/program/size_arithmetic.h"

namespace velmo::v2 {

namespace {

// Inclusive lowest and highest mesh column of a component list.
struct ColumnRange {
  uint8_t low = 0;
  uint8_t high = 0;
};

// The HRC feeds the mesh through column 1, whatever its own identifier says.
std::optional<ColumnRange> column_range(std::vector<hw::Component> const& list) {
  // A lone HRC is tested before the empty case; an HRC inside a longer list falls through to the
  // min/max of the ident columns.
  if (list.size() == 1 && list.front().type == hw::Type::HRC) return ColumnRange{1, 1};
  if (list.empty()) return std::nullopt;
  // Starting from the first entry rather than from 0 keeps low from sticking at 0; columns 3, 5
  // and 4 give {3, 5}.
  ColumnRange range{list.front().ident.col, list.front().ident.col};
  for (auto const& c : list) {
    range.low = std::min(range.low, c.ident.col);
    range.high = std::max(range.high, c.ident.col);
  }
  return range;
}

void set_column_range(uint32_t* word, ColumnRange range) {
  // The low column goes in bits 0-7 and the high column in bits 8-15, each with the 8-bit
  // set_field check.
  set_bits(word, 0, 8, range.low);
  set_bits(word, 8, 8, range.high);
}

}  // namespace

LayerMapping const& recorded_mapping(Layer const& layer) {
  // The layer holds its mapping (shared) for as long as the caller holds the layer.
  auto const* mapping = dynamic_cast<LayerMapping const*>(layer.mapping().get());
  if (!mapping) throw std::runtime_error("Layer '" + layer.get_name() + "' has no hardware mapping.");
  return *mapping;
}

ComponentList const& mapped_components(LayerMapping const& mapping) {
  // A mapping without a component list gets this static empty list, so callers iterate nothing
  // instead of dereferencing null.
  static const ComponentList none;
  return mapping.components ? *mapping.components : none;
}

hw::NpDetails const& np_details_of(hw::Component const& component) {
  if (!component.np_details) {
    throw std::runtime_error("Component " + component.ident.to_string() + " has no NP details.");
  }
  return *component.np_details;
}

void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs, std::vector<hw::Component> const& sources,
                                             std::vector<hw::Component> const& components,
                                             std::vector<hw::Component> const& destinations,
                                             std::unique_ptr<AltLayerMapInfo> const& alt_info,
                                             uint8_t output_pass_index, bool p2p_in, bool p2p_out,
                                             bool pass_output) {
  auto& r = *regs;

  // Word 44: output mode.
  set_bit(&r[44], 0, p2p_out);
  set_bit(&r[44], 1, false);
  set_bit(&r[44], 2, pass_output);
  set_bit(&r[44], 3, true);
  set_bits(&r[44], 16, 3, 0);
  set_bit(&r[44], 19, true);
  set_bits(&r[44], 20, 4, 0);
  set_bits(&r[44], 24, 8, 0xFF);

  // Word 45: where the output goes.
  if (p2p_out) {
    // Point-to-point output addresses one NP by row, column and one-hot slot mask, so exactly one
    // destination is required.
    if (destinations.size() != 1) throw std::runtime_error("Cannot use P2P OUT mode for multiple NPs");
    hw::Ident const& to = destinations.front().ident;
    const uint32_t mask = slot_mask(to.id);
    set_field(&r[45], MM2_SPK_DST_ROW, to.row);
    set_field(&r[45], MM2_SPK_DST_COL, to.col);
    set_bits(&r[45], 20, 4, mask);
  } else {
    auto range = column_range(destinations);
    if (!range) throw std::out_of_range("Output routing: the layer has no destination.");
    set_column_range(&r[45], *range);
  }
  // A TNP-B destination counts passes from the one before (its FIFO store side).
  const uint32_t output_index = destinations.at(0).type == hw::Type::TNP_B
                                    ? static_cast<uint32_t>(output_pass_index) - 1u
                                    : static_cast<uint32_t>(output_pass_index);
  // destinations is non-empty here because both branches above throw otherwise. Pass index 5 to a
  // TNP-B is written as 4, and index 0 wraps to 0xFFFFFFFF, which fails the 8-bit check.
  set_bits(&r[45], 24, 8, output_index);

  // Word 46: where the input comes from.
  if (p2p_in) {
    if (sources.size() != 1) throw std::runtime_error("Cannot use P2P IN mode for multiple NPs");
    hw::Ident const& from = sources.front().ident;
    const uint32_t mask = slot_mask(from.id);
    // slot_mask throws for a source slot of 4 or more before any bit of word 46 is written.
    set_bits(&r[46], 20, 4, mask);
    set_bits(&r[46], 0, 8, from.row);
    set_bits(&r[46], 8, 8, from.col);
  } else {
    auto range = column_range(sources);
    if (!range) throw std::out_of_range("Output routing: the layer has no source.");
    set_column_range(&r[46], *range);
  }
  set_bit(&r[46], 31, false);

  // One of two layers fed by the same split layer.
  if (alt_info) {
    // Bit 19 of word 46 flags the split. Word 52 takes the NP count in bits 24-31, the
    // second-layer flag in bit 4 and first_np_layer in bits 16-23.
    set_bit(&r[46], 19, true);
    check_field_value(alt_info->nps_count, 8);
    set_bits(&r[52], 24, 8, alt_info->nps_count);
    set_bit(&r[52], 4, alt_info->is_second);
    set_bits(&r[52], 16, 8, alt_info->first_np_layer);
  }

  // Word 47: the columns the layer's output crosses, its own NPs included.
  auto range = column_range(destinations);
  // range is set, since an empty destination list threw above. Destinations in columns 4-5 and own
  // NPs in columns 2-3 give columns 2-5.
  if (auto own = column_range(components)) {
    range->low = std::min(range->low, own->low);
    range->high = std::max(range->high, own->high);
  }
  set_column_range(&r[47], *range);
}

void update_partial_reconfig_regs(std::vector<uint32_t>* regs, Layer const& next_layer,
                                  hw::Component const& component, bool pass_output) {
  auto& r = *regs;
  // The next layer must carry a hardware mapping; recorded_mapping throws otherwise.
  LayerMapping const& m = recorded_mapping(next_layer);
  const uint32_t b = next_layer.input_bits();

  // OR sets bits 0 and 2 while keeping the bits of word 32 that are already set.
  r[32] |= 5u;
  set_bit(&r[44], 15, pass_output);
  set_bits(&r[32], 4, 2, b / 2 - b / 8);  // input width code: 2 -> 1, 4 -> 2, 8 -> 3
  set_bits(&r[32], 24, 8, m.input_np_layer);

  bool previous_max_pool = false;
  bool previous_activation = false;
  auto inbound = next_layer.inbound_layers();
  // Only the first inbound layer decides the max-pool and activation flags; with no inbound layer
  // both stay false.
  if (!inbound.empty()) {
    previous_max_pool = inbound.front()->has_pool_type(PoolType::Max);
    previous_activation = inbound.front()->has_activation();
  }

  // Input container sizes of the next layer: `low` words per row block, `high` bytes.
  uint64_t low = 0;
  uint64_t high = 0;
  // A next layer that targets neither FNP, CNP nor TNP-B leaves low and high at 0, so only the
  // common words below are written.
  if (next_layer.is_target_component(ComponentKind::FNP)) {
    set_field(&r[32], PR1_FNP_MODE, 1);
    set_field(&r[33], PR1_I_ORIG_CUT, 0);
    set_field(&r[33], PR1_J_ORIG_CUT, 0);
    const Shape input = next_layer.input_dimensions().at(0);
    const uint32_t x = input[0];
    const uint32_t y = input[1];
    set_field(&r[34], PR1_I_SIZE_CUT, y);
    set_field(&r[34], PR1_J_SIZE_CUT, x);
    // Bits 0-13 and 16-31 are replaced by the container sizes below; this write only
    // leaves bits 14-17 behind (0 within the FNP input limits).
    set_field(&r[35], PR1_CH_SIZE, narrow_for_field(uint64_t{x} * y));

    const InputPadding layout = get_fnp_supported_padding(next_layer, false);
    // For b = 4 and x = 10 there are 40 bits, so 5 bytes: RowPadded keeps 5, Flat and
    // ChannelRowPadded round to 8. With 3 channels that gives low = ceil(24 / 4) = 6 and high = 8.
    const uint64_t row_bytes = ceil_div(uint64_t{b} * x, 8);
    uint64_t row = 0;
    switch (layout) {
      case InputPadding::RowPadded: row = row_bytes; break;
      case InputPadding::Flat:
      case InputPadding::ChannelRowPadded: row = round_up(row_bytes, 4); break;
      default: throw std::runtime_error("Unsupported padding.");
    }
    const uint32_t channels = np_details_of(component).spatial_partition.shape[2];
    low = ceil_div(row * channels, 4);
    high = row;
  } else if (next_layer.is_target_component(ComponentKind::CNP) ||
             next_layer.is_target_component(ComponentKind::TNP_B)) {
    hw::NpDetails const& details = np_details_of(component);
    NpSpace const& cut = details.overlapped_partition;
    const uint32_t width = cut.shape[0];
    const uint32_t height = cut.shape[1];
    const uint32_t cut_channels = cut.shape[2];
    const uint32_t channels = details.spatial_partition.shape[2];

    set_field(&r[32], PR1_FNP_MODE, 0);
    set_field(&r[33], PR1_I_ORIG_CUT, cut.y);
    set_field(&r[33], PR1_J_ORIG_CUT, cut.x);
    set_field(&r[34], PR1_I_SIZE_CUT, height);
    set_bits(&r[34], 16, 11, width);

    // Same row rule as cnp_input_container: b = 8 and width 13 give 13 bytes, rounded up to 16.
    const uint64_t row_bytes = round_up(ceil_div(uint64_t{b} * width, 8), 4);
    // The packed SRAM size is set only after a max-pooling inbound layer without activation. It is
    // height x row words of every overlapped channel: height 6, 16-byte rows and 4 channels give 6
    // x 16 = 96.
    if (previous_max_pool && !previous_activation) {
      set_field(&r[32], PR1_SP_MAXPOOLING, 1);
      set_field(&r[40], PR1_PKSRAM_SIZE, narrow_for_field(height * (row_bytes * cut_channels / 4)));
    }
    if (next_layer.is_depthwise()) {
      set_field(&r[35], PR1_SEPARABLE, 1);
      // Depthwise sizes count one channel: b = 8 and width 13 give 104 bits, so 4 words per row,
      // and with height 6 the plane is 4 x 6 x 4 = 96 bytes.
      low = ceil_div(uint64_t{b} * width, 32);
      high = 4 * uint64_t{height} * low;
      // The NP reads only its group of the input channels.
      if (next_layer.input_dimensions().at(0)[2] > details.filters) {
        set_field(&r[32], PR1_IB_CH_GRP_EN, 1);
        set_field(&r[42], PR1_CH_ORIG_CUT, details.start_neuron);
        set_field(&r[42], PR1_CH_SIZE_CUT, details.filters);
      }
    } else {
      // A standard convolution reads the spatial partition's full channel count: 16-byte rows with
      // 3 channels give low = 12 words.
      high = row_bytes;
      low = high * channels / 4;
    }
  }

  // Word 41 takes the next layer's NP count in bits 24-30, which fails the 7-bit check above 127,
  // and the column range of its inputs when there are any.
  set_bit(&r[41], 31, false);
  set_bits(&r[41], 24, 7, narrow_for_field(mapped_components(m).size()));
  if (auto range = column_range(m.input_components())) set_column_range(&r[41], *range);

  // Through narrow_for_field, an oversized size is reported as 4294967295 rather than as a wrapped
  // value.
  set_bits(&r[35], 0, 14, narrow_for_field(low));
  set_bits(&r[35], 16, 16, narrow_for_field(high));

  // Bit 3 marks any merge; bit 6 marks a merge that is not an add.
  set_bit(&r[32], 3, m.merge_info != nullptr);
  set_bit(&r[32], 6, m.merge_info && !m.merge_info->is_add);
}

// Sets bit 7 of word 2, which turns the default 8 into 0x88.
void set_ib_spikes(std::vector<uint32_t>* regs) { (*regs)[2] |= 0x80u; }

void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, hw::Ident const& dma) {
  auto& r = *regs;
  // The DMA's slot must be below 4, or slot_mask throws before word 49 changes.
  const uint32_t mask = slot_mask(dma.id);
  set_bits(&r[49], 0, 8, dma.row);
  set_bits(&r[49], 8, 8, dma.col);
  set_bits(&r[49], 16, 4, mask);
}

void route_np_registers(std::vector<uint32_t>* regs, LayerMapping const& mapping, hw::Component const& component,
                        std::shared_ptr<Layer> const& next_pass_layer, bool pass_input, bool pass_output) {
  // The storage lists live until the call returns, so whatever input_components and
  // output_components place in them stays valid while it is read.
  ComponentList input_storage, output_storage;
  format_mesh_registers_set_output_to_NPs(regs, mapping.input_components(&input_storage), mapped_components(mapping),
                                          mapping.output_components(&output_storage), mapping.alt_info,
                                          mapping.next_np_layer, mapping.p2p_in, mapping.p2p_out, pass_output);
  // The second bank is written only when the next pass layer is mapped and lists this NP's ident;
  // otherwise words 32-42 keep their earlier contents.
  if (next_pass_layer) {
    if (auto next = layer_mapping(*next_pass_layer); next && next->components) {
      for (auto const& c : *next->components) {
        if (c.ident == component.ident) {
          update_partial_reconfig_regs(regs, *next_pass_layer, c, pass_output);
          break;
        }
      }
    }
  }
  // The input-spike bit is set last, after all routing words are written.
  if (pass_input) set_ib_spikes(regs);
}

}  // namespace velmo::v2
