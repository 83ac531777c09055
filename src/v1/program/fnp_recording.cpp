/*
 * Builds and records the program of a dense layer mapped on a single fully connected NP of type
 * FNP2 or FNP3. layer_fnp takes the layer's first mapped component and rejects any other type.
 * format_dense_np_registers fills one image from the input shape, weight and activation settings,
 * optional learning parameters and routing. record_program_dense_layer formats it without learning
 * and then, unless registers_only is set, adds the weights-and-thresholds RAM. FNP2 gets that RAM
 * as a filters track, and FNP3 gets it as FnpRam at offset 0.
 */
#include "v1/program/fnp_recording.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <velmo/layer_mapping.h>
#include <velmo/runtime_info.h>

#include "v1/bounded_fields.h"
#include "v1/errors.h"
#include "v1/fnp_memory.h"
#include "v1/learning_registers.h"
#include "v1/np_registers.h"
#include "v1/program/layer_access.h"
#include "v1/program/output_routing.h"

namespace velmo::v1 {

namespace {

hw::Component const& layer_fnp(Layer const& layer) {
  // Only the first component is used. at() throws std::out_of_range when the layer has none.
  hw::Component const& fnp = mapped_components(layer).at(0);
  if (fnp.type != hw::Type::FNP2 && fnp.type != hw::Type::FNP3) {
    throw std::invalid_argument("The layer " + layer.get_name() + " is mapped on " + fnp.ident.to_string() +
                                ", which is not a fully connected NP");
  }
  return fnp;
}

}  // namespace

NpRegisterImages format_dense_np_registers(Device const& device, Layer const& layer, bool learning,
                                           std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                           bool pass_output) {
  LayerMapping const& mapping = require_layer_mapping(layer);
  ComponentList const& components = mapped_components(layer);
  hw::Component const& fnp = layer_fnp(layer);
  const bool single_buffer = np_details_of(fnp).single_buffer;
  const uint8_t input_bits = layer.input_bits();
  const Shape input = layer.input_dimensions().at(0);
  // x is width, y height and c channels of the first input.
  const uint32_t x = input[0], y = input[1], c = input[2];
  const Shape weights_shape = layer.variables()->get("weights")->dimensions();
  auto const params = layer.params();
  const int weights_bits = params->get("weights_bits");
  const bool activation = params->get_or("activation", 0) != 0;
  const int act_bits = params->get_or("act_bits", 0);
  const int units = params->get("units");

  std::vector<uint32_t> regs = default_np_regs();
  // Sets bits 4-6 of word 1.
  regs[1] |= 0x70u;
  // FNP2 writes NP2NP_CFG 3. FNP3 writes NP2NP_CFG 1 and CNP4FNP_NUM 1.
  if (fnp.type == hw::Type::FNP2) {
    set_field(&regs[1], REG2_NP2NP_CFG, 3);
  } else {
    set_field(&regs[1], REG2_NP2NP_CFG, 1);
    set_field(&regs[1], REG2_CNP4FNP_NUM, 1);
  }
  // 4-bit inputs need single buffer mode; otherwise this throws before any routing is written.
  if (input_bits == 4 && !single_buffer) {
    throw std::invalid_argument("4-bit FNP inputs require single buffer mode");
  }
  write_bit(&regs[1], 22, single_buffer);

  set_field(&regs[3], field_of(Field::NpInputBitsHalved), input_bits >> 1);
  // 1-bit weights give code 0 with bit 7 clear. 2-bit weights also give code 0, but with bit 7
  // set, so bit 7 tells the two apart.
  set_field(&regs[3], field_of(Field::FnpWeightsBitsMinusTwo), weights_bits > 1 ? as_field(weights_bits - 2) : 0u);
  write_bit(&regs[3], 7, weights_bits != 1);
  set_field(&regs[3], field_of(Field::NpActBitsHalved), as_field(act_bits) >> 1);
  set_field(&regs[3], REG4_OB_QUANTIZE, activation ? 1 : 0);
  // The NP count in word 3 is always 1 for a dense layer.
  write_bits(&regs[3], 16, 8, 1);
  set_field(&regs[3], REG4_NP_LAYER, mapping.np_layer);

  set_field(&regs[10], REG10_I_SIZE_CUT, y);
  set_field(&regs[10], REG10_J_SIZE_CUT, x);
  set_field(&regs[11], REG11_ICONT_SIZE, 0);
  set_field(&regs[11], REG11_CH_SIZE, saturate32(uint64_t{x} * y));
  regs[14] |= 1u << 31;
  // Input values packed 32 per word, rounded up. For example, 7x7x32 gives 1568 values and 49
  // words.
  set_field(&regs[14], FNP1_FPKT_WSIZE, saturate32((uint64_t{x} * y * c + 31) >> 5));
  set_field(&regs[15], FNP2_FN_TOTAL, as_field(units));
  // Clears bits 0-17 and 28-29, then bit 29 takes the activation flag.
  regs[16] &= ~(0x3FFFFu | (3u << 28));
  write_bit(&regs[16], 29, activation);

  if (fnp.type == hw::Type::FNP3) {
    const uint32_t image_words = fnp_sram_size(weights_shape, weights_bits);
    set_field(&regs[17], FNP4_W_SIZE_LAST, image_words);
    // The memory is loaded in blocks of (word 12 bits 24-31) x 256 words.
    const uint64_t block_words = uint64_t{256} * std::max<uint32_t>(regs[12] >> 24, 1u);
    set_field(&regs[17], FNP4_W_BLK_COUNT, saturate32((image_words + block_words - 1) / block_words));
  }

  std::shared_ptr<const LearningParams> learning_params;
  // Learning parameters are required only when learning is requested.
  if (learning) {
    learning_params = layer.learning();
    // Without parameters the "learning" image would quietly run inference only.
    if (!learning_params) throw FnpError("The layer " + layer.get_name() + " has no learning parameters");
  }
  // Called with null when not learning, so the common learning words are always formatted.
  format_learning_common_regs(&regs, learning_params.get());

  format_mesh_registers_set_output_to_NPs(&regs, mapping.input_components(), components, mapping.output_components(),
                                          mapping.next_np_layer, mapping.p2p_in, mapping.p2p_out, pass_output);
  // The mesh DMA configuration is written only for FNP2.
  if (fnp.type == hw::Type::FNP2) format_mesh_cfg_dma_reg(&regs, device.mesh().dma_conf);
  if (next_pass_layer) {
    if (hw::Component const* next = find_mapped_component(*next_pass_layer, fnp.ident)) {
      update_partial_reconfig_regs(&regs, *next_pass_layer, *next);
    }
  }
  if (pass_input) set_ib_spikes(&regs);

  NpRegisterImages images;
  images.emplace(fnp.ident, std::move(regs));
  return images;
}

// Builds the FNP RAM from the weights, the thresholds and the steps in sixteenths. The activation
// flag defaults to 0.
std::vector<uint32_t> format_dense_layer_ram(Layer const& layer) {
  auto const variables = layer.variables();
  auto const params = layer.params();
  const auto steps = get_threshold_t16_from_act_steps(*variables->get("act_step"));
  return format_fnp_ram(*variables->get("weights"), *variables->get("threshold"), *steps,
                        params->get("weights_bits"), params->get_or("activation", 0) != 0);
}

void add_fnp_ram(program::Record* record, hw::Component const& fnp, std::vector<uint32_t>&& image) {
  if (fnp.type == hw::Type::FNP2) {
    record->add_fnp2_filters_track(fnp.ident, std::move(image));
  } else {
    record->add_np_track(fnp.ident, dma::Target::FnpRam, 0, image);
  }
}

std::unique_ptr<program::Record> record_program_dense_layer(Device const& device, Layer const& layer,
                                                            std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                            bool pass_output,
                                                            std::vector<hw::Ident> const& excluded_nps,
                                                            bool registers_only) {
  hw::Component const& fnp = layer_fnp(layer);
  auto record = program::new_record(device.version());
  // An excluded FNP yields an empty record, and none of its images are formatted.
  if (contains_ident(excluded_nps, fnp.ident)) return record;

  const NpRegisterImages images =
      format_dense_np_registers(device, layer, false, std::move(next_pass_layer), pass_input, pass_output);
  record->add_np_track(fnp.ident, dma::Target::NpRegisters, 0, images.at(fnp.ident));
  if (!registers_only) add_fnp_ram(record.get(), fnp, format_dense_layer_ram(layer));
  return record;
}

}  // namespace velmo::v1
