/*
 * Turns an InputConv2D layer into a program record for the HRC. format_hrc_registers packs the
 * layer's parameters into the five-word register block. The weights, the optional lookup table and
 * the activation variables are formatted into SRAM word vectors, and write_hrc_sram writes each
 * one behind its own select word. All formatting and checks run before the record is created, and
 * the record then receives the register block, the SRAM areas in a fixed order and closing control
 * writes. get_hrc_sram_size sizes the same SRAM from the weight words and the plain activation
 * words, without any lookup table.
 */
#include "v2/program/input_conv_recording.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <velmo/device.h>
#include <velmo/dma_header.h>
#include <velmo/hrc_formats.h>
#include <velmo/program_record.h>

#include "v2/program/layer_variable.h"
#include "v2/program/np_registers.h"
#include "v2/program/recorders.h"
#include "v2/program/variables_format.h"
#include "v2/program/weight_image.h"

namespace velmo::v2 {

namespace {

const hw::Ident kHrcConfig{0, 0, 0, 0};
constexpr uint16_t kRegisterBlockOffset = 8;
constexpr uint16_t kSramSelectOffset = 32;
constexpr uint16_t kSramDataOffset = 40;
constexpr uint16_t kControlOffset = 0;

// These are the values of the layer's "activation" parameter; any other value sets none of the
// ReLU or LUT bits.
constexpr int kActivationReLU = 1;
constexpr int kActivationLut = 2;

// Maps a kernel size to the 3-bit code of word 0 {6-4}: for example 7 gives 3 and 16 gives 4. Only
// the five listed sizes have a code, and any other size throws before anything is recorded.
uint32_t kernel_code(uint32_t kernel_size) {
  switch (kernel_size) {
    case 3: return 0;
    case 4: return 1;
    case 5: return 2;
    case 7: return 3;
    case 16: return 4;
    default: throw std::runtime_error("Wrong kernel size at HRC recording.");
  }
}

// Maps the output width to the 2-bit code of word 0 {9-8}: 4 bits gives 2, 8 bits gives 3, and any
// other width throws.
uint32_t output_width_code(uint8_t output_bits) {
  if (output_bits == 4) return 2;
  if (output_bits == 8) return 3;
  throw std::runtime_error("Wrong output bitwidth when programming HRC: " + std::to_string(output_bits) +
                           "-bit found\nonly 8-bit and 4-bit are supported.");
}

// The layer's activation variables as the HRC's SRAM holds them when the activation is
// not a lookup table (the max-value pair is optional).
std::vector<uint32_t> plain_activations(Layer const& layer) {
  // A missing max-value variable reaches the formatter as a null pointer through get(), while a
  // missing one of the four required variables throws with the layer's name.
  auto max_value_shift = optional_variable(layer, "max_value_shift");
  auto max_value = optional_variable(layer, "max_value");
  return format_hrc_activations(*required_variable(layer, "output_shift"),
                                *required_variable(layer, "output_scales"), max_value_shift.get(),
                                max_value.get(), *required_variable(layer, "bias_shift"),
                                *required_variable(layer, "bias"));
}

}  // namespace

void format_hrc_registers(std::vector<uint32_t>* regs, uint32_t kernel_size, uint8_t output_bits, int activation,
                          Shape const& input_shape, int padding, int pool_type, int pool_size, int pool_stride,
                          int kernel_stride, Dense const& padding_value, ConvCalculatedParams const& conv_padding,
                          uint32_t filters) {
  auto& r = *regs;
  // at() throws std::out_of_range when regs holds fewer than five words, so a short block fails
  // instead of being written past its end.
  uint32_t* w0 = &r.at(0);

  set_bits(w0, 4, 3, kernel_code(kernel_size));
  set_bits(w0, 8, 2, output_width_code(output_bits));
  // For activation 2, bits 11 and 15 are set and bit 10 is not; for activation 1 only bit 10 is
  // set.
  set_bit(w0, 10, activation == kActivationReLU);
  set_bit(w0, 11, activation == kActivationLut);
  set_bit(w0, 15, activation == kActivationLut);

  // input_shape[2] is the channel count, which must be 1 or 3; bit 12 marks the single-channel
  // case.
  const uint32_t channels = input_shape[2];
  if (!hrc_takes_channels(channels)) throw std::runtime_error("Wrong number of channles at HRC recording.");
  set_bit(w0, 12, channels == 1);

  if (!hrc_takes_padding(padding)) throw std::runtime_error("Wrong padding at HRC recording.");
  // Padding 0 counts as valid and sets bits 13, 20 and 21 together; any other accepted padding
  // leaves all three unset.
  const bool valid = padding == 0;
  for (uint32_t bit : {13u, 20u, 21u}) set_bit(w0, bit, valid);

  const uint32_t pool_window = pool_size > 0 ? static_cast<uint32_t>(pool_size) : 0;
  set_field(w0, field_of(Field::HrcPoolSizeLow), pool_window);
  set_field(w0, field_of(Field::HrcPoolSizeHigh), pool_window);

  if (!hrc_takes_pool_type(pool_type)) throw std::runtime_error("Wrong pooling at HRC recording.");
  // pool_type has already been limited to 0 or 1, so the casts write exactly that value into both
  // enable fields.
  set_field(w0, HRC_POOL_HOR_EN, static_cast<uint32_t>(pool_type));
  set_field(w0, HRC_POOL_VER_EN, static_cast<uint32_t>(pool_type));

  uint32_t* w1 = &r.at(1);
  set_field(w1, HRC_STRIDE_HOR, static_cast<uint32_t>(kernel_stride));
  set_field(w1, HRC_STRIDE_VER, static_cast<uint32_t>(kernel_stride));
  const uint32_t pool_step = pool_stride > 0 ? static_cast<uint32_t>(pool_stride) : 0;
  set_field(w1, HRC_POOL_STRIDE_HOR, pool_step);
  set_field(w1, HRC_POOL_STRIDE_VER, pool_step);

  // The value the HRC pads each colour plane with; missing planes pad with 0.
  uint8_t const* pad = padding_value.data<uint8_t>();
  // Reads beyond the tensor's length fall back to 0: a one-element padding_value pads R with its
  // byte and pads G and B with 0.
  auto pad_of = [&](size_t i) -> uint32_t { return i < padding_value.size() ? pad[i] : 0; };
  uint32_t* w2 = &r.at(2);
  set_field(w2, HRC_PAD_DATA_R, pad_of(0));
  set_field(w2, HRC_PAD_DATA_G, pad_of(1));
  set_field(w2, HRC_PAD_DATA_B, pad_of(2));

  uint32_t* w3 = &r.at(3);
  // The per-side padding comes from the layer's computed convolution parameters, not from the
  // padding setting checked above.
  PaddingParams const& p = conv_padding.padding;
  set_field(w3, field_of(Field::HrcPadLeadX), p.lead_x);
  set_field(w3, field_of(Field::HrcPadTrailX), p.trail_x);
  set_field(w3, field_of(Field::HrcPadLeadY), p.lead_y);
  set_field(w3, field_of(Field::HrcPadTrailY), p.trail_y);

  uint32_t* w4 = &r.at(4);
  *w4 &= ~field_mask(9);
  set_field(w4, field_of(Field::HrcFiltersMinusOne), filters - 1);  // 0 filters wraps round and is refused
}

void write_hrc_sram(program::Record& record, RegDetail const& select, std::vector<uint32_t> data) {
  // Empty data writes nothing, not even the select word, so an area the layer lacks is skipped.
  if (data.empty()) return;
  uint32_t select_word = 0;
  // The select word has the area's field set to 1 and is sent with a trailing zero word, two words
  // at offset 32; the data then goes to offset 40 of the HRC SRAM target.
  set_field(&select_word, select, 1);
  record.add_np_track(kHrcConfig, dma::Target::ConfigRegisters, kSramSelectOffset, {select_word, 0});
  record.add_np_track(kHrcConfig, dma::Target::HrcSram, kSramDataOffset, data);
}

uint32_t get_hrc_sram_size(Layer const& layer) {
  uint64_t words = 0;
  words += hrc_weight_words(*required_variable(layer, "weights"));
  words += plain_activations(layer).size();
  // Both counts are summed in 64 bits and saturated to 32 bits before rounding to DMA blocks. A
  // LUT layer is still sized by its plain activation variables, so those must exist or this
  // throws.
  return dma_block_words(saturate32(words));
}

std::unique_ptr<program::Record> record_program_input_conv2d_layer(Device const& device, Layer const& layer) {
  auto const& params = *layer.params();
  const int filters = params.get("filters");
  const int kernel_size = params.get("kernel_size");
  const int activation = params.get("activation");
  const int padding = params.get("padding");
  const int pool_type = params.get("pool_type");
  const int pool_stride = params.get("pool_stride");
  const int pool_size = params.get("pool_size");
  const int kernel_stride = params.get("kernel_stride");
  const uint8_t output_bits = layer.output_bits();
  const Shape input_shape = layer.input_dimensions().at(0);
  auto padding_value = required_variable(layer, "padding_value");
  // A dynamic_cast to a reference throws std::bad_cast when the layer has no computed convolution
  // parameters.
  ConvCalculatedParams const& conv = dynamic_cast<HasConvParams const&>(layer).conv_calculated_params();

  // Word 0 starts with bit 0 set; the closing writes send it again with bit 0 cleared.
  std::vector<uint32_t> regs{1, 0, 0, 0, 0};
  format_hrc_registers(&regs, static_cast<uint32_t>(kernel_size), output_bits, activation, input_shape, padding,
                       pool_type, pool_size, pool_stride, kernel_stride, *padding_value, conv,
                       static_cast<uint32_t>(filters));

  auto banks = format_hrc_weights(*required_variable(layer, "weights"));
  // Everything is formatted before the record is made, so a missing or malformed
  // variable leaves nothing behind.
  std::vector<uint32_t> lut;
  std::vector<uint32_t> activations;
  // With a LUT activation, the table and a LUT-specific activation layout are built from required
  // variables. Otherwise lut stays empty and write_hrc_sram skips it.
  if (activation == kActivationLut) {
    auto lut_values = required_variable(layer, "lut_values");
    lut = format_lut_values_for_hrc(lut_values.get());
    activations = format_hrc_lut_variables(
        *required_variable(layer, "output_scales"), *required_variable(layer, "bias"),
        *required_variable(layer, "bias_shift"), *required_variable(layer, "output_shift"),
        *required_variable(layer, "activation_shift"), *required_variable(layer, "activation_scales"));
  } else {
    activations = plain_activations(layer);
  }

  auto record = program::new_record(device.version());
  // Writes follow this order: register block, then the R, G and B weight banks, the LUT when used,
  // and the activations. banks.at throws if fewer than three banks came back.
  record->add_np_track(kHrcConfig, dma::Target::ConfigRegisters, kRegisterBlockOffset, regs);
  write_hrc_sram(*record, HRC_SRAM_SELECT_R, std::move(banks.at(0)));
  write_hrc_sram(*record, HRC_SRAM_SELECT_G, std::move(banks.at(1)));
  write_hrc_sram(*record, HRC_SRAM_SELECT_B, std::move(banks.at(2)));
  if (activation == kActivationLut) write_hrc_sram(*record, HRC_SRAM_SELECT_LUT, std::move(lut));
  write_hrc_sram(*record, HRC_SRAM_SELECT_ACT, std::move(activations));
  // Closing writes: word 0 again with bit 0 cleared, then 1 and 0 at offset 0.
  record->add_np_track(kHrcConfig, dma::Target::ConfigRegisters, kRegisterBlockOffset, {regs[0] & ~1u});
  record->add_np_track(kHrcConfig, dma::Target::ConfigRegisters, kControlOffset, {1});
  record->add_np_track(kHrcConfig, dma::Target::ConfigRegisters, kControlOffset, {0});
  return record;
}

}  // namespace velmo::v2
