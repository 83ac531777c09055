/*
 * Builds the HRC program of an InputConvolutional layer and the SRAM size that program needs.
 * record_program_hrc_layer takes its register words from format_hrc_registers (layer parameters
 * plus the calculated padding), loads the three weight banks and then the threshold/step block
 * through write_hrc_sram, and ends with the closing control writes. Registers go in before the
 * SRAM loads, and the control writes come last. get_hrc_sram_size counts the same threshold block
 * through layer_thresholds and the same weights through hrc_weight_words, so the size matches what
 * the record loads.
 */
#include "v1/program/hrc_recording.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <velmo/dma_header.h>
#include <velmo/host_hooks.h>
#include <velmo/hrc_formats.h>
#include <velmo/layers.h>
#include <velmo/runtime_info.h>

#include "v1/bounded_fields.h"
#include "v1/np_registers.h"
#include "v1/program/layer_access.h"
#include "v1/rules/pool_params.h"

namespace velmo::v1 {

namespace {

// The configuration register block of the device.
constexpr hw::Ident kConfigBlock{0, 0, 0, 0};
constexpr uint16_t kRegistersOffset = 8;
constexpr uint16_t kSramSelectOffset = 32;
constexpr uint16_t kSramDataOffset = 40;
constexpr uint16_t kControlOffset = 0;

// The steps are converted to sixteenths before packing. Both the recording and the size
// computation call this, so the two always see the same threshold words.
std::vector<uint32_t> layer_thresholds(Layer const& layer) {
  auto const variables = layer.variables();
  const auto steps = get_threshold_t16_from_act_steps(*variables->get("act_step"));
  return format_hrc_thresholds(*variables->get("threshold"), *steps);
}

}  // namespace

// Both pointers are dereferenced, so they must not be null. The function returns eight words that
// start at zero and only get the fields set below.
std::vector<uint32_t> format_hrc_registers(LayerParams const* params, ConvCalculatedParams const* conv) {
  const int input_channels = params->get("input_channels");
  const int padding = params->get("padding");
  const int stride_x = params->get("stride_x");
  const int stride_y = params->get("stride_y");
  // Read as the layer reads them: without pooling the window may be left out, and a
  // missing height is the width.
  const int pooling_width = v1::pool_width(*params);
  const int pooling_height = v1::pool_height(*params);
  const int pool_type = v1::pool_type(*params);
  const int kernel_height = params->get("kernel_height");
  const int filters = params->get("filters");
  const int act_bits = params->get("act_bits");
  // Optional, as for the layer itself: without it the input is padded with 0.
  const int padding_value = params->get_or("padding_value", 0);

  std::vector<uint32_t> regs(8, 0u);
  regs[0] = 1;
  // A Valid padding sets three places: the HRC_CONV_TYPE field and bits 20 and 21.
  const bool valid = padding == static_cast<int>(Padding::Valid);
  const bool max_pool = pool_type == static_cast<int>(PoolType::Max);
  // This bit is clear only for exactly 3 input channels. For example, a 1-channel input sets it.
  write_bit(&regs[0], 12, input_channels != 3);
  set_field(&regs[0], HRC_CONV_TYPE, valid ? 1 : 0);
  write_bit(&regs[0], 20, valid);
  write_bit(&regs[0], 21, valid);
  set_field(&regs[1], HRC_STRIDE_VER, as_field(stride_x));
  set_field(&regs[1], HRC_STRIDE_HOR, as_field(stride_y));
  // Each pooling bit is set only for max pooling with a window side of exactly 2. Any other size
  // or pool type leaves the bit clear.
  write_bit(&regs[0], 17, max_pool && pooling_width == 2);
  write_bit(&regs[0], 16, max_pool && pooling_height == 2);
  // Kernel height 5 writes 1 and 7 writes 2. Every other height, 3 included, writes 0.
  write_bits(&regs[0], 4, 2, kernel_height == 5 ? 1u : kernel_height == 7 ? 2u : 0u);
  write_bits(&regs[4], 0, 9, 0);
  // For example, 16 filters store 15. With 0 filters the subtraction wraps to the largest 32-bit
  // value, which meets set_field's overflow rule instead of writing a small count.
  set_field(&regs[4], field_of(Field::HrcFiltersMinusOne), as_field(filters) - 1u);
  // For example, 4 activation bits store 2.
  set_field(&regs[0], field_of(Field::HrcActBitsHalved), as_field(act_bits) >> 1);
  // The same padding value is repeated in the byte lanes at bits 0, 8 and 16.
  for (uint32_t shift : {0u, 8u, 16u}) write_bits(&regs[2], shift, kHrcPaddingValueBits, as_field(padding_value));
  PaddingParams const& pad = conv->padding;
  // Each padding amount has a 3-bit field, so only values 0 to 7 fit.
  write_bits(&regs[3], 12, 3, pad.trail_y);
  write_bits(&regs[3], 8, 3, pad.lead_y);
  write_bits(&regs[3], 0, 3, pad.lead_x);
  write_bits(&regs[3], 4, 3, pad.trail_x);
  return regs;
}

std::vector<uint32_t> format_hrc_thresholds(Dense const& thresholds, Dense const& act_steps) {
  const int32_t* threshold_values = thresholds.data<int32_t>();
  const int32_t* step_values = act_steps.data<int32_t>();
  const size_t count = thresholds.size();
  // The steps are read from their storage while there are some; past them, at_index
  // refuses the read.
  const size_t steps = std::min(count, act_steps.size());
  std::vector<uint32_t> words(2 * count, 0u);
  // With 24-bit thresholds, highest is 8388607, so the accepted range is -8388608 to 8388607.
  constexpr int64_t highest = (int64_t{1} << (kHrcThresholdBits - 1)) - 1;
  for (size_t i = 0; i < count; ++i) {
    const int32_t threshold = threshold_values[i];
    if (threshold < -highest - 1 || threshold > highest) {
      panic("%d cannot fit in a %d bits signed integer", threshold, static_cast<int>(kHrcThresholdBits));
    }
    // Negative thresholds are kept as two's complement within the field. For example, -1 becomes
    // 0xFFFFFF.
    words[2 * i] = static_cast<uint32_t>(threshold) & field_mask(kHrcThresholdBits);
    const int32_t step = i < steps ? step_values[i] : act_steps.at_index<int32_t>(i);
    // A step must lie between 0 and the field mask, 16777215 for a 24-bit field. A negative step
    // is caught before the unsigned cast.
    if (step < 0 || static_cast<uint32_t>(step) > field_mask(kHrcActStepBits)) {
      throw std::logic_error("act_step " + std::to_string(step) + " (in sixteenths) does not fit the HRC's " +
                             std::to_string(kHrcActStepBits) + "-bit step field");
    }
    words[2 * i + 1] = static_cast<uint32_t>(step);
  }
  return words;
}

void write_hrc_sram(program::Record& record, RegDetail const& select, std::vector<uint32_t> data) {
  // Empty data produces no writes at all, not even the select word.
  if (data.empty()) return;
  uint32_t select_word = 0;
  // Only the single bit named by `select` is set, so each load picks exactly one SRAM.
  set_field(&select_word, select, 1);
  record.add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kSramSelectOffset, {select_word});
  record.add_np_track(kConfigBlock, dma::Target::HrcSram, kSramDataOffset, data);
}

std::unique_ptr<program::Record> record_program_hrc_layer(Device const& device, Layer const& layer) {
  // The reference dynamic_cast throws std::bad_cast when the layer is not an InputConvolutional.
  auto const& input_conv = dynamic_cast<InputConvolutional const&>(layer);
  ConvCalculatedParams const& conv = input_conv.conv_calculated_params();
  auto record = program::new_record(device.version());

  const std::vector<uint32_t> regs = format_hrc_registers(layer.params().get(), &conv);
  record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kRegistersOffset, regs);

  // banks.at throws std::out_of_range when fewer than three banks come back.
  auto banks = format_hrc_weights(*layer.variables()->get("weights"));
  write_hrc_sram(*record, HRC_SRAM_SELECT_R, std::move(banks.at(0)));
  write_hrc_sram(*record, HRC_SRAM_SELECT_G, std::move(banks.at(1)));
  write_hrc_sram(*record, HRC_SRAM_SELECT_B, std::move(banks.at(2)));
  write_hrc_sram(*record, HRC_SRAM_SELECT_TH_STP, layer_thresholds(layer));

  // Closing writes: register word 0 with its bit 0 clear, then 1 and 0 at offset 0.
  record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kRegistersOffset, {regs[0] & ~1u});
  record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kControlOffset, {1u});
  record->add_np_track(kConfigBlock, dma::Target::ConfigRegisters, kControlOffset, {0u});
  return record;
}

uint32_t get_hrc_sram_size(Layer const& layer) {
  // The two counts are summed in 64 bits and then saturated, so an oversized total reaches the DMA
  // size check as the largest 32-bit value rather than wrapping.
  uint64_t words = layer_thresholds(layer).size();
  words += hrc_weight_words(*layer.variables()->get("weights"));
  const uint32_t size = saturate32(words);
  // In the XL form the size is rounded up to a multiple of 16. For example, 1001 words become
  // 1008.
  if (dma::config_block_size_needs_xl(size)) return saturate32((uint64_t{size} + 15) / 16 * 16);
  return size;
}

}  // namespace velmo::v1
