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

uint64_t LayerRecorderImpl::min_pass_descriptors(Layer const& layer) const {
  // A record has a track as soon as one block is added to it (add_np_track places the
  // block or throws), and the serializer counts a layer's descriptors as its tracks.
  switch (layer.params()->layer_type()) {
    // The HRC recorder writes its register block whatever the arguments.
    case LayerType::InputConv2D: return 1;
    // Each of these writes the NpRegisters block of every NP of its mapping that is not
    // left out (format_np_images makes an image per such NP and record_np_blocks writes
    // it before the NP's other blocks; the Dense1D recorder writes its NP's first), and
    // the mesh mapper maps them on at least one NP: a pass program leaves none out.
    case LayerType::Conv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose:
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseBufferTempConv:
    case LayerType::Dense1D: return 1;
    default: return 0;
  }
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(Layer const&, bool) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer>) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

}  // namespace velmo::v2
