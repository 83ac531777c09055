// Recording of a Dense1D layer on a second-generation FNP: the register image, the
// input-shift block laid out like the input, and the FNP memory image (one block per
// neuron), which an FNP2 keeps in external memory.

#include "v2/program/dense_recording.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <velmo/device.h>
#include <velmo/layer_mapping.h>
#include <velmo/mesh.h>
#include <velmo/program_record.h>

#include "v2/program/layer_variable.h"
#include "v2/program/np_recording_support.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/size_arithmetic.h"
#include "v2/program/weight_image.h"

namespace velmo::v2 {

namespace {

constexpr uint32_t kHeaderBytes = 8;

uint32_t input_width_code(uint8_t bits) {
  if (bits == 4) return 2;
  if (bits == 8) return 3;
  throw std::runtime_error("Wrong input_bits at FNP recording.");
}

uint32_t weight_width_code(uint8_t bits) {
  if (bits == 4) return 2;
  if (bits == 8) return 3;
  throw std::runtime_error("Wrong weight bitwidth at FNP recording.");
}

uint32_t output_width_code(uint8_t bits) {
  if (bits == 4) return 2;
  if (bits >= 8 && bits <= 32) return 3;
  throw std::runtime_error("Wrong output bitwidth at FNP recording.");
}

// ceil(b X / 8) rounded up to whole words, as the input memory holds a channel's row.
uint64_t word_aligned_row_bytes(uint64_t row_bytes) {
  if (row_bytes > UINT32_MAX - 3) {
    throw std::runtime_error("Error when formatting the FNP inputs, the padding is undefined.");
  }
  return round_up(row_bytes, 4);
}

enum class PackCheck { Ok, WeightBits, Coordinates, Padding };

// Whether pack_neuron_weights takes its arguments, and if not, the first thing it refuses.
PackCheck check_pack(uint32_t neuron, Dense const& weights, uint8_t weights_bits, Shape const& shape,
                     InputPadding layout) {
  if (weights_bits != 1 && weights_bits != 2 && weights_bits != 4 && weights_bits != 8) return PackCheck::WeightBits;
  const uint64_t inputs = layout == InputPadding::Flat ? uint64_t{shape[2]} : uint64_t{shape[0]} * shape[1] * shape[2];
  Shape const dims = weights.dimensions();
  if (dims.ndims() != 2 || inputs > dims[0] || neuron >= dims[1]) return PackCheck::Coordinates;
  if (layout != InputPadding::Flat && layout != InputPadding::RowPadded && layout != InputPadding::ChannelRowPadded) {
    return PackCheck::Padding;
  }
  return PackCheck::Ok;
}

// Calls visit(bit, i) for every input i of a neuron, i = c + C (y + Y x), with the bit
// its slot of `w` bits starts at in the neuron's weight area, slot after slot in
// increasing bit order. Slots never straddle a byte: widths divide 8 and slots start at
// multiples of the width. The layout is one check_pack accepts.
template <typename Visit>
void walk_neuron_slots(Visit&& visit, Shape const& shape, InputPadding layout, uint8_t input_bits, uint64_t w) {
  const uint64_t x_size = shape[0], y_size = shape[1], c_size = shape[2];
  auto input_index = [&](uint64_t x, uint64_t y, uint64_t c) { return c + c_size * (y + y_size * x); };
  if (layout == InputPadding::Flat) {
    for (uint64_t i = 0; i < c_size; ++i) visit(i * w, i);
  } else if (layout == InputPadding::RowPadded) {
    // Slot for slot the positions of the input's values, channel and row padding left 0.
    const RowPaddedLayout row = row_padded_layout(shape[0], shape[2], input_bits);
    const uint64_t run = x_size + row.channel_pad;
    for (uint64_t y = 0; y < y_size; ++y)
      for (uint64_t c = 0; c < c_size; ++c)
        for (uint64_t x = 0; x < x_size; ++x) {
          const uint64_t slot = y * (row.values + row.row_pad) + c * run + x;
          visit(slot * w, input_index(x, y, c));
        }
  } else {
    // A channel's row takes the bytes its input row takes, rounded up to whole words.
    const uint64_t value_bytes = ceil_div(uint64_t{input_bits} * x_size, 8);
    const uint64_t block = x_size + (word_aligned_row_bytes(value_bytes) - value_bytes);
    for (uint64_t y = 0; y < y_size; ++y)
      for (uint64_t c = 0; c < c_size; ++c)
        for (uint64_t x = 0; x < x_size; ++x) {
          const uint64_t byte = (y * c_size + c) * block + x;
          visit(8 * byte, input_index(x, y, c));
        }
  }
}

// Calls put(bit, code, width) to put the `width`-bit two's complement code of each of
// the neuron's weights at bit `bit` of its weight area (walk_neuron_slots); a weight
// outside that range (which the rules refuse) fails instead of losing its high bits. A
// template, so that the sink inlines into the loops.
template <typename SlotSink>
void pack_neuron_weights(SlotSink&& put, uint32_t neuron, Dense const& weights, uint8_t weights_bits,
                         Shape const& shape, InputPadding layout, uint8_t input_bits) {
  switch (check_pack(neuron, weights, weights_bits, shape, layout)) {
    case PackCheck::WeightBits: throw std::runtime_error("Wrong weight bitwidth at FNP recording.");
    case PackCheck::Coordinates: panic("Coordinates are out-of-range");
    case PackCheck::Padding: throw std::runtime_error("Unsupported padding.");
    case PackCheck::Ok: break;
  }
  int8_t const* data = weights.data<int8_t>();
  const auto& strides = weights.strides();
  walk_neuron_slots([&](uint64_t bit, uint64_t i) {
    put(bit, signed_field_value(data[i * strides[0] + uint64_t{neuron} * strides[1]], weights_bits), weights_bits);
  }, shape, layout, input_bits, weights_bits);
}

// A neuron's slot: where it starts in the neuron's weight area, and the input it holds.
struct Slot {
  uint64_t bit;
  uint64_t input;
};

// Every neuron's slots in bit order, or nullopt when pack_neuron_weights would refuse
// the arguments for neuron 0 (it then says why).
std::optional<std::vector<Slot>> neuron_slots(Dense const& weights, uint8_t weights_bits, Shape const& shape,
                                              InputPadding layout, uint8_t input_bits) {
  if (check_pack(0, weights, weights_bits, shape, layout) != PackCheck::Ok) return std::nullopt;
  std::vector<Slot> slots;
  slots.reserve(layout == InputPadding::Flat ? shape[2] : uint64_t{shape[0]} * shape[1] * shape[2]);
  try {
    walk_neuron_slots([&](uint64_t bit, uint64_t i) { slots.push_back({bit, i}); }, shape, layout, input_bits,
                      weights_bits);
  } catch (std::runtime_error const&) {
    return std::nullopt;  // a row too long for the input memory
  }
  return slots;
}

// The low `width` bits of `value` into a byte at bit `shift`.
void put_slot(uint8_t* byte, uint32_t shift, uint32_t value, uint32_t width) {
  const auto mask = static_cast<uint8_t>(field_mask(width) << shift);
  *byte = static_cast<uint8_t>((*byte & ~mask) | ((value << shift) & mask));
}

// The same into the image's words at bit `bit` (byte k of the image is bits 8 (k mod 4)
// .. of word k / 4), for a slot known to lie inside the image.
void put_image_slot_unchecked(uint32_t* image, uint64_t bit, uint32_t value, uint32_t width) {
  uint32_t& word = image[bit / 32];
  const auto shift = static_cast<uint32_t>(bit % 32);
  const uint32_t mask = field_mask(width) << shift;
  word = (word & ~mask) | ((value << shift) & mask);
}

// The same, range-checked.
void put_image_slot(std::vector<uint32_t>& image, uint64_t bit, uint32_t value, uint32_t width) {
  if (bit / 32 >= image.size()) image_overrun();
  put_image_slot_unchecked(image.data(), bit, value, width);
}

// Neurons whose weights are packed together: a weight row of the storage (one input,
// every neuron) is read in runs of this many, whole lines of the cache, rather than one
// weight per line and neuron.
constexpr uint64_t kTileNeurons = 256;

// How pack_weights_by_neuron_tiles makes a weight's code, its low `weights_bits` bits:
//   Any: as they are, every int8 value having an 8-bit code;
//   Summed: as they are, the weights' sums with 2^(weights_bits - 1) ORed together and
//     returned: a weight outside the width's range (which the rules refuse) sets a bit
//     above the width there, so that the caller can refuse it rather than let it lose
//     its high bits, where a test of each weight would slow the packing down;
//   Failing: failing on the first weight outside the range (its message names it).
enum class WeightCodes { Any, Summed, Failing };

// The weights of every neuron (`data`, the int8 storage of `weights`) into its block of
// `block_words` words of `image`, from byte 8 on, slot by slot as `slots` says; every
// slot known to lie inside the image.
template <WeightCodes kCodes>
uint8_t pack_weights_by_neuron_tiles(int8_t const* data, Dense const& weights, uint8_t weights_bits,
                                     std::vector<Slot> const& slots, uint64_t block_words, uint32_t* image) {
  const auto& strides = weights.strides();
  const uint64_t input_stride = strides[0], neuron_stride = strides[1];
  const uint64_t neurons = weights.dimensions()[1];
  const uint64_t block_bits = 32 * block_words;
  const auto half = static_cast<uint8_t>(1u << (weights_bits - 1));
  uint8_t sums = 0;
  for (uint64_t first = 0; first < neurons; first += kTileNeurons) {
    const uint64_t count = std::min(kTileNeurons, neurons - first);
    const uint64_t first_bit = block_bits * first + 8 * kHeaderBytes;
    for (Slot const& slot : slots) {
      int8_t const* row = data + slot.input * input_stride + first * neuron_stride;
      uint64_t bit = first_bit + slot.bit;
      for (uint64_t t = 0; t < count; ++t, bit += block_bits) {
        const int8_t weight = row[t * neuron_stride];
        if constexpr (kCodes == WeightCodes::Failing) {
          put_image_slot_unchecked(image, bit, signed_field_value(weight, weights_bits), weights_bits);
        } else {
          if constexpr (kCodes == WeightCodes::Summed) {
            sums |= static_cast<uint8_t>(static_cast<uint8_t>(weight) + half);
          }
          put_image_slot_unchecked(image, bit, static_cast<uint8_t>(weight), weights_bits);
        }
      }
    }
  }
  return sums;
}

}  // namespace

void format_dense1d_np_registers(HardwareConstraints const& constraints, std::vector<uint32_t>* regs,
                                 hw::Type type, uint8_t input_bits, uint8_t output_bits, bool has_activation,
                                 Shape const& shape, bool single_buffer, Dense const& weights, uint8_t weights_bits,
                                 InputPadding layout) {
  auto& r = *regs;
  const bool fnp3 = type == hw::Type::FNP3;
  const uint32_t x = shape[0], y = shape[1], c = shape[2];

  set_bits(&r[13], 0, 16, 0x0010);

  set_bits(&r[1], 4, 2, 3);
  set_bit(&r[1], 6, false);
  set_bit(&r[1], 20, false);
  set_field(&r[1], REG2_PKSRAM_1B_MODE, single_buffer ? 1 : 0);
  set_field(&r[1], REG2_CNP4FNP_NUM, fnp3 ? 1 : 0);

  set_field(&r[3], REG4_IB_BWIDTH, input_width_code(input_bits));
  set_field(&r[3], REG4_FW_BWIDTH, weight_width_code(weights_bits));
  set_bit(&r[3], 3, false);
  set_bit(&r[3], 7, true);
  set_field(&r[3], REG4_OB_BWIDTH, output_width_code(output_bits));
  set_field(&r[3], REG4_EN_SHORT_POT, output_bits <= 8 && !has_activation ? 1 : 0);
  set_field(&r[3], REG4_EN_ACT, has_activation ? 1 : 0);
  set_bits(&r[3], 16, 8, 1);

  set_field(&r[10], REG10_I_SIZE_CUT, y);
  set_field(&r[10], kFnpInputWidthField, x);

  // The input memory's row of one channel, in bytes, and of all channels, in words.
  const uint64_t value_bytes = ceil_div(uint64_t{input_bits} * x, 8);
  uint64_t row_bytes = 0, row_words = 0;
  if (layout == InputPadding::RowPadded) {
    row_bytes = value_bytes;
    row_words = ceil_div(row_bytes * c, 4);
  } else if (layout == InputPadding::ChannelRowPadded) {
    row_bytes = word_aligned_row_bytes(value_bytes);
    row_words = row_bytes * c / 4;
  }
  set_field(&r[11], kChannelContentField, narrow_for_field(row_bytes));
  set_bits(&r[28], 16, 16, narrow_for_field(row_bytes));
  set_bits(&r[28], 0, 14, narrow_for_field(row_words));

  set_bits(&r[14], 0, 15, get_fpksram_size(y, x, c, input_bits, layout));
  set_bit(&r[14], 29, true);
  set_bit(&r[14], 30, false);
  set_bit(&r[14], 31, true);

  set_field(&r[15], kFnpNeuronsField, weights.dimensions()[1]);
  set_bits(&r[15], 16, 15, get_neuron_word_size(shape, layout, input_bits, weights_bits));
  set_bits(&r[16], 0, 18, 0);

  uint32_t memory = 5;  // an FNP2's words come through the configuration DMA
  if (fnp3) {
    memory = get_layer_word_size(weights, weights_bits, shape, layout, input_bits);
    if (constraints.fnp3_sram_words != 0) memory %= constraints.fnp3_sram_words;
  }
  set_bits(&r[17], 0, 16, memory);
  set_bits(&r[17], 20, 4, fnp3 ? 1 : 0);
}

void format_fnp_neuron_weights(char* ram, size_t ram_bytes, uint32_t neuron, Dense const& weights,
                               uint8_t weights_bits, Shape const& shape, InputPadding layout, uint8_t input_bits) {
  const uint64_t block = uint64_t{4} * get_neuron_word_size(shape, layout, input_bits, weights_bits) * neuron;
  auto* bytes = reinterpret_cast<uint8_t*>(ram);
  pack_neuron_weights([&](uint64_t bit, uint32_t value, uint32_t width) {
    const uint64_t byte = block + kHeaderBytes + bit / 8;
    if (byte >= ram_bytes) image_overrun();
    put_slot(bytes + byte, static_cast<uint32_t>(bit % 8), value, width);
  }, neuron, weights, weights_bits, shape, layout, input_bits);
}

std::vector<uint32_t> format_fnp_ram(Layer const& layer, bool is_first, InputPadding layout, uint8_t input_bits,
                                     uint8_t weights_bits) {
  const auto weights = required_variable(layer, "weights");
  const auto bias = required_variable(layer, "bias");
  const auto bias_shift = required_variable(layer, "bias_shift");
  const auto output_scales = required_variable(layer, "output_scales");
  const auto output_shift = required_variable(layer, "output_shift");
  // The clipping pair comes together or not at all.
  std::shared_ptr<const Dense> max_value, max_value_shift;
  if (optional_variable(layer, "max_value") || optional_variable(layer, "max_value_shift")) {
    max_value = required_variable(layer, "max_value");
    max_value_shift = required_variable(layer, "max_value_shift");
  }

  const Shape shape = get_fnp_input_dim(layer, is_first);
  const uint64_t n = get_neuron_word_size(shape, layout, input_bits, weights_bits);
  std::vector<uint32_t> image(get_layer_word_size(*weights, weights_bits, shape, layout, input_bits), 0u);
  const uint32_t neurons = weights->dimensions()[1];
  auto put_header = [&](uint32_t j) {
    const uint64_t start = 4 * n * j;
    put_byte(image, start + 0, static_cast<uint8_t>(bias->at_index<int8_t>(j)));
    put_byte(image, start + 1, bias_shift->at_index<uint8_t>(j));
    if (max_value) {
      put_byte(image, start + 2, max_value->at_index<uint8_t>(j));
      put_byte(image, start + 3, max_value_shift->at_index<uint8_t>(j));
    }
    put_byte(image, start + 4, output_scales->at_index<uint8_t>(j));
    put_byte(image, start + 5, static_cast<uint8_t>(output_shift->at_index<int8_t>(j)));
  };

  // Every neuron's weights lie inside its block and the last block inside the image: the
  // blocks then are written in any order, without a check per slot.
  const auto slots = neurons != 0 ? neuron_slots(*weights, weights_bits, shape, layout, input_bits) : std::nullopt;
  if (slots) {
    uint64_t slots_end = 0;
    for (Slot const& slot : *slots) slots_end = std::max(slots_end, slot.bit + weights_bits);
    const uint64_t image_bits = 32 * uint64_t{image.size()};
    if (8 * kHeaderBytes + slots_end <= 32 * n && 32 * n * neurons <= image_bits) {
      // The weights are read after the first header, as neuron by neuron they would be.
      put_header(0);
      int8_t const* data = weights->data<int8_t>();
      for (uint32_t j = 1; j < neurons; ++j) put_header(j);
      if (weights_bits >= 8) {
        pack_weights_by_neuron_tiles<WeightCodes::Any>(data, *weights, weights_bits, *slots, n, image.data());
      } else if ((pack_weights_by_neuron_tiles<WeightCodes::Summed>(data, *weights, weights_bits, *slots, n,
                                                                     image.data()) >>
                  weights_bits) != 0) {
        pack_weights_by_neuron_tiles<WeightCodes::Failing>(data, *weights, weights_bits, *slots, n, image.data());
        throw std::logic_error("no weight outside the weights' width to refuse");
      }
      return image;
    }
  }
  for (uint32_t j = 0; j < neurons; ++j) {
    put_header(j);
    const uint64_t weights_bit = 8 * (4 * n * j + kHeaderBytes);
    pack_neuron_weights([&](uint64_t bit, uint32_t value, uint32_t width) {
      put_image_slot(image, weights_bit + bit, value, width);
    }, j, *weights, weights_bits, shape, layout, input_bits);
  }
  return image;
}

std::unique_ptr<program::Record> record_program_dense1d_layer(Device const& device,
                                                              HardwareConstraints const& constraints,
                                                              Layer const& layer, Layer const& first_layer,
                                                              std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                              bool pass_output,
                                                              std::vector<hw::Ident> const& excluded_nps,
                                                              bool registers_only) {
  // The first layer of a pass takes its input flat from the pass input.
  const bool is_first = &layer == &first_layer;
  const Shape shape = get_fnp_input_dim(layer, is_first);
  const auto input_shift = required_variable(layer, "input_shift");
  const auto weights = required_variable(layer, "weights");
  const bool has_activation = layer.has_activation();
  LayerMapping const& mapping = recorded_mapping(layer);
  hw::Component const& np = mapped_components(mapping).at(0);
  const bool single_buffer = np_details_of(np).single_buffer;
  const uint8_t input_bits = layer.input_bits();
  const uint8_t output_bits = layer.output_bits();
  const auto weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const InputPadding layout = get_fnp_supported_padding(layer, is_first);

  auto record = program::new_record(device.version());
  if (is_excluded_np(excluded_nps, np.ident)) return record;

  std::vector<uint32_t> regs = default_np_regs(np, mapping.np_layer, registers_only, false);
  format_dense1d_np_registers(constraints, &regs, np.type, input_bits, output_bits, has_activation, shape,
                              single_buffer, *weights, weights_bits, layout);
  set_bit(&regs[36], 28, false);
  route_np_registers(&regs, mapping, np, next_pass_layer, pass_input, pass_output);
  const bool fnp2 = np.type == hw::Type::FNP2;
  if (fnp2) format_mesh_cfg_dma_reg(&regs, device.mesh().dma_conf);

  // The input shifts go with the registers: they describe the input layout.
  const std::vector<uint32_t> shifts = format_input_shift_fnp(*input_shift, shape, layout, input_bits);
  std::vector<uint32_t> ram;
  if (!registers_only) ram = format_fnp_ram(layer, is_first, layout, input_bits, weights_bits);

  record->add_np_track(np.ident, dma::Target::NpRegisters, 0, regs);
  record->add_np_track(np.ident, dma::Target::NpInputShift, 0, shifts);
  if (registers_only) return record;
  if (fnp2) {
    record->add_fnp2_filters_track(np.ident, std::move(ram));
  } else {
    record->add_np_track(np.ident, dma::Target::FnpRam, 0, ram);
  }
  return record;
}

}  // namespace velmo::v2
