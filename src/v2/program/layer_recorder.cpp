// The second-generation layer recorder: picks the recorder of the layer's type.

#include <stdexcept>
#include <string>

#include <velmo/layer.h>
#include <velmo/program_record.h>

#include "v2/program/recorders.h"

namespace velmo::v2 {

std::unique_ptr<program::Record> LayerRecorderImpl::record_layer(Layer const& layer, Layer const& first_layer,
                                                                 std::shared_ptr<Layer> next_pass_layer,
                                                                 bool pass_input, bool pass_output,
                                                                 std::vector<hw::Ident> const& excluded_nps,
                                                                 bool registers_only, bool padded_output) const {
  const LayerType type = layer.params()->layer_type();
  switch (type) {
    // Merge layers and the dequantizer run on no NP: nothing to program.
    case LayerType::Add:
    case LayerType::Concatenate:
    case LayerType::Dequantizer: return program::new_record(device.version());
    case LayerType::Conv2D:
      return record_program_conv2d_layer(device, layer, std::move(next_pass_layer), pass_input, pass_output,
                                         excluded_nps, registers_only, padded_output);
    case LayerType::InputConv2D: return record_program_input_conv2d_layer(device, layer);
    case LayerType::DepthwiseConv2D:
      return record_program_dwconv2d_layer(device, layer, std::move(next_pass_layer), pass_input, pass_output,
                                           excluded_nps, registers_only, padded_output);
    case LayerType::Conv2DTranspose:
      return record_program_transposed_conv2d_layer(device, layer, std::move(next_pass_layer), pass_input,
                                                    pass_output, excluded_nps, registers_only, padded_output);
    case LayerType::DepthwiseConv2DTranspose:
      return record_program_transposed_dwconv2d_layer(device, layer, std::move(next_pass_layer), pass_input,
                                                      pass_output, excluded_nps, registers_only, padded_output);
    case LayerType::BufferTempConv:
      return record_program_buffer_temp_conv_layer(device, layer, std::move(next_pass_layer), pass_input,
                                                   pass_output, excluded_nps, registers_only, padded_output);
    case LayerType::DepthwiseBufferTempConv:
      return record_program_depthwise_buffer_temp_conv_layer(device, layer, std::move(next_pass_layer), pass_input,
                                                             pass_output, excluded_nps, registers_only,
                                                             padded_output);
    case LayerType::Dense1D:
      return record_program_dense1d_layer(device, constraints, layer, first_layer, std::move(next_pass_layer),
                                          pass_input, pass_output, excluded_nps, registers_only);
    default:
      throw std::runtime_error("Unsupported layer type: " + std::to_string(static_cast<uint32_t>(type)));
  }
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(Layer const&, bool) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer>) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

}  // namespace velmo::v2
