/*
 * Dispatches recording by layer type for this generation. InputConvolutional goes to the HRC
 * recorder, FullyConnected to the FNP recorder, and Convolutional and SeparableConvolutional to
 * the CNP recorders. Learning records come from the dense learning recorder. sync_learning_vars
 * reads the device state back into the layer's variables, using the first mapped component as the
 * FNP.
 */
#include "v1/program/layer_recorder.h"

#include <stdexcept>
#include <string>

#include <velmo/layer.h>
#include <velmo/program_record.h>
#include <velmo/variables.h>

#include "v1/program/cnp_recording.h"
#include "v1/program/fnp_recording.h"
#include "v1/program/hrc_recording.h"
#include "v1/program/layer_access.h"
#include "v1/program/learning.h"

namespace velmo::v1 {

std::unique_ptr<program::Record> LayerRecorderImpl::record_layer(Layer const& layer, Layer const& /*first_layer*/,
                                                                 std::shared_ptr<Layer> next_pass_layer,
                                                                 bool pass_input, bool pass_output,
                                                                 std::vector<hw::Ident> const& excluded_nps,
                                                                 bool registers_only,
                                                                 bool /*padded_output*/) const {
  const LayerType type = layer.params()->layer_type();
  switch (type) {
    case LayerType::InputConvolutional:
      // The HRC recorder takes none of the pass, exclusion or registers-only arguments, so an
      // InputConvolutional layer ignores them.
      return record_program_hrc_layer(device, layer);
    case LayerType::FullyConnected:
      return record_program_dense_layer(device, layer, std::move(next_pass_layer), pass_input, pass_output,
                                        excluded_nps, registers_only);
    case LayerType::Convolutional:
      return record_program_conv_layer(device, layer, std::move(next_pass_layer), pass_input, pass_output,
                                       excluded_nps, registers_only);
    case LayerType::SeparableConvolutional:
      return record_program_sep_conv_layer(device, layer, std::move(next_pass_layer), pass_input, pass_output,
                                           excluded_nps, registers_only);
    default:
      // The message gives the layer type's numeric value, since no name is available here.
      throw std::runtime_error("Unsupported layer type: " + std::to_string(static_cast<uint32_t>(type)));
  }
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(Layer const& layer, bool pass_input) const {
  return record_program_learning_dense_layer(device, layer, pass_input);
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer> layer) const {
  // A null layer throws std::invalid_argument. A layer without a mapping or without a component
  // list throws std::runtime_error.
  if (!layer) throw std::invalid_argument("sync_learning_vars needs a layer");
  auto variables = std::dynamic_pointer_cast<VariablesImpl>(layer->variables());
  auto mapping = layer->mapping();
  if (!mapping || !mapping->components) {
    throw std::runtime_error("Layer '" + layer->get_name() + "' has no hardware mapping.");
  }
  // at(0) throws std::out_of_range on an empty component list. The flag tells
  // fnp_update_learn_vars whether this component is an FNP3.
  hw::Component const& fnp = mapping->components->at(0);
  fnp_update_learn_vars(device.hardware(), variables.get(), fnp.type == hw::Type::FNP3);
}

}  // namespace velmo::v1
