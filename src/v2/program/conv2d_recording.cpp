// Recording of a Conv2D layer on second-generation CNPs: the register image of every NP
// of the layer, then per NP its weights, input shifts, per-filter variables, lookup
// table and merge shifts, then the layer's skip-DMA channels.

#include <stdexcept>

#include <velmo/layers.h>

#include "v2/program/cnp_convolution_recording.h"
#include "v2/program/recorders.h"

namespace velmo::v2 {

std::map<hw::Ident, std::vector<uint32_t>> format_conv2d_np_registers(Layer const& layer,
                                                                      std::shared_ptr<Layer> const& next_pass_layer,
                                                                      bool pass_input, bool pass_output,
                                                                      std::vector<hw::Ident> const& excluded_nps,
                                                                      bool registers_only, bool padded_output) {
  return format_strided_cnp_images(dynamic_cast<Conv2D const&>(layer), next_pass_layer, pass_input, pass_output,
                                   excluded_nps, registers_only, padded_output, format_standard_cnp_input_words);
}

std::unique_ptr<program::Record> record_program_conv2d_layer(Device const& device, Layer const& layer,
                                                             std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                             bool pass_output,
                                                             std::vector<hw::Ident> const& excluded_nps,
                                                             bool registers_only, bool padded_output) {
  if (layer.params()->layer_type() != LayerType::Conv2D) {
    throw std::runtime_error("Invalid layer type for CNP recording.");
  }
  const NpImages images = format_conv2d_np_registers(layer, next_pass_layer, pass_input, pass_output, excluded_nps,
                                                     registers_only, padded_output);
  return record_cnp_convolution(device, layer, images, false, registers_only);
}

}  // namespace velmo::v2
