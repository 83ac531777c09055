/*
 * Builds the on-chip learning records of a first-generation FullyConnected layer, and reads the
 * learned state back from the device. record_program_learning_dense_layer formats two register
 * images, one with learning on and one with it off. It also builds a memory image from
 * format_dense_layer_ram, and add_learning_state writes each neuron's label, num_weights,
 * threshold_learning and thswap fields into that image. fnp_update_learn_vars reads the same
 * layout in the other direction: it copies the device's learning memory, skips the FNP3 leading
 * words, and unpacks the 1-bit weights and the header fields. Only after all of that does it
 * replace the three variables. Both sides get the per-neuron stride from learning_neuron_words, so
 * the writer and the reader agree on where each neuron starts.
 */
#include "v1/program/learning.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/host_hooks.h>
#include <velmo/variables.h>

#include "v1/errors.h"
#include "v1/fnp_memory.h"
#include "v1/learning_counts.h"
#include "v1/learning_header.h"
#include "v1/program/fnp_recording.h"
#include "v1/program/layer_access.h"
#include "v1/value_texts.h"

namespace velmo::v1 {

namespace {

// Header words at the start of each neuron's slot. The writer fills words 1 to 3 of them, and the
// reader starts the weight bits right after them.
constexpr uint64_t kHeaderWords = 4;
// Words in front of the image in an FNP3's learning memory.
constexpr uint64_t kFnp3LeadingWords = 2;

// Words per neuron of a learning layer's image (1-bit weights).
uint64_t learning_neuron_words(uint64_t inputs) { return (inputs + 31) / 32 + kHeaderWords; }

// The learning fields of every neuron's header, added to the memory image.
void add_learning_state(Layer const& layer, std::vector<uint32_t>* image) {
  auto const variables = layer.variables();
  const std::shared_ptr<const Dense> threshold_learning = variables->get("threshold_learning");
  const std::shared_ptr<const Dense> thswap = variables->get("thswap");
  const auto learning = layer.learning();
  // This is checked before the loop, so a layer without learning parameters leaves the image
  // untouched.
  if (!learning) throw FnpError("The layer " + layer.get_name() + " has no learning parameters");
  const uint32_t num_classes = learning_count(learning->get("num_classes"));
  const uint32_t num_weights = learning_count(learning->get("num_weights"));
  // weights_shape[0] is the neuron count and weights_shape[1] the input count. The stride below is
  // derived from the input count, just as fnp_update_learn_vars derives it.
  const Shape weights_shape = variables->get("weights")->dimensions();
  const uint32_t units = as_field(layer.params()->get("units"));

  // The image holds the neurons of the weights; more units would write past it.
  if (units > weights_shape[0]) {
    throw FnpError("units (" + std::to_string(units) + ") exceed the neurons of the weights (" +
                   std::to_string(weights_shape[0]) + ")");
  }
  check_field_value(num_weights, kLearningNumWeightsField.width);
  uint32_t per_class = 0;
  // With one class or none, per_class stays 0 and the label field is never written.
  if (num_classes > 1) {
    per_class = units / num_classes;
    // Fewer units than classes makes per_class zero, and the label division in the loop would then
    // divide by zero. Example: with 10 units and 3 classes, per_class is 3, so neurons 0-2 get
    // label 1, 3-5 get 2, 6-8 get 3 and neuron 9 gets 4.
    if (per_class == 0) {
      throw FnpError(learning_classes_text(num_classes, units));
    }
  }

  // Example: for 100 inputs the stride is (100 + 31) / 32 + 4 = 8 words, so neuron 2's header
  // starts at image word 16.
  const uint64_t stride = learning_neuron_words(weights_shape[1]);
  for (uint32_t n = 0; n < units; ++n) {
    // at() throws std::out_of_range instead of writing into an image shorter than the neuron's
    // header.
    uint32_t* header = &image->at(n * stride);
    if (num_classes > 1) set_field(&header[1], kLearningLabelField, n / per_class + 1);
    set_field(&header[2], kLearningNumWeightsField, num_weights);
    const int32_t threshold = threshold_learning->at_index<int32_t>(n);
    if (threshold < 0) throw FnpError("Negative value for threshold_learning not supported");
    // The coded threshold is split across two words. The part above the low field's width goes
    // into word 2 and the low part into word 3; fnp_update_learn_vars joins them in the same
    // order.
    const uint32_t value = threshold_code(threshold);
    set_field(&header[2], kThresholdLearningHighField, value >> kThresholdLearningLowField.width);
    set_field(&header[3], kThresholdLearningLowField, value & field_mask(kThresholdLearningLowField.width));
    set_field(&header[3], kThswapField, static_cast<uint32_t>(thswap->at_index<int32_t>(n)));
  }
}

}  // namespace

// Three records are made for the device's version: learn registers, infer registers and memory.
// Only the first mapped component is programmed, and mapped_components(layer).at(0) throws if the
// layer maps to none.
program::LearnRecordsPtr record_program_learning_dense_layer(Device const& device, Layer const& layer,
                                                             bool pass_input) {
  hw::Component const& fnp = mapped_components(layer).at(0);
  const int weights_bits = layer.params()->get("weights_bits");
  // The learning state and the read-back assume one bit per weight.
  if (weights_bits != 1) {
    throw FnpError(learning_weights_bits_text(weights_bits));
  }

  program::LearnRecordsPtr records;
  records.learn_registers = program::new_record(device.version());
  records.infer_registers = program::new_record(device.version());
  records.memory = program::new_record(device.version());

  // The two register calls differ only in their third argument: learning on here, off below.
  // .at(fnp.ident) throws if the formatter produced no image for this component.
  records.learn_registers->add_np_track(
      fnp.ident, dma::Target::NpRegisters, 0,
      format_dense_np_registers(device, layer, true, nullptr, pass_input, false).at(fnp.ident));
  records.infer_registers->add_np_track(
      fnp.ident, dma::Target::NpRegisters, 0,
      format_dense_np_registers(device, layer, false, nullptr, pass_input, false).at(fnp.ident));

  // The learning fields are written over the plain layer image. So add_learning_state must run
  // after format_dense_layer_ram and before the image is moved into the record.
  std::vector<uint32_t> image = format_dense_layer_ram(layer);
  add_learning_state(layer, &image);
  add_fnp_ram(records.memory.get(), fnp, std::move(image));
  records.memory_size = get_fnp_sram_size(layer);
  return records;
}

void fnp_update_learn_vars(HardwareDevice* device, VariablesImpl* variables, bool is_fnp3) {
  if (device == nullptr) throw std::runtime_error("Learned state can only be read from a device with hardware");
  if (variables == nullptr) throw std::invalid_argument("Learned state needs the layer's variables");

  const std::shared_ptr<const Dense> weights = variables->get("weights");
  const Shape shape = weights->dimensions();
  const uint64_t neurons = shape[0];
  const uint64_t inputs = shape[1];
  // This must match the stride add_learning_state wrote with, or every neuron after the first
  // would be read from the wrong words.
  const uint64_t stride = learning_neuron_words(inputs);

  // The buffer is sized and zeroed from learn_mem_size before get_learn_mem writes into it.
  const uint32_t size = device->learn_mem_size();
  std::vector<uint32_t> memory(size, 0u);
  device->get_learn_mem(memory.data());
  const uint64_t first = is_fnp3 ? kFnp3LeadingWords : 0;
  // A short memory would be read past its end.
  if (uint64_t{size} < first + neurons * stride) {
    throw FnpError("The learning memory holds " + std::to_string(size) + " words, fewer than the " +
                   std::to_string(first + neurons * stride) + " the layer needs");
  }
  // Indexes count from the start of the image, past any FNP3 leading words. The size check above
  // keeps every index used below inside the buffer.
  auto word = [&](uint64_t index) { return memory[first + index]; };

  // The new tensor keeps the old weights' type and shape. Elements are placed through its own
  // strides, so no particular layout is assumed.
  std::shared_ptr<Dense> learned = Dense::create(weights->type(), shape, Dense::Layout::ColMajor);
  Dense::Strides const& strides = learned->strides();
  for (uint64_t n = 0; n < neurons; ++n) {
    // Example: with stride 8, neuron 2's data starts at image word 4 + 16 = 20.
    const uint64_t data = kHeaderWords + n * stride;
    for (uint64_t j = 0; j < inputs; ++j) {
      // Input j is bit j mod 32 of data word j / 32; for example, input 37 is bit 5 of the second
      // data word. Each stored weight is 0 or 1.
      const int8_t bit = static_cast<int8_t>((word(data + j / 32) >> (j % 32)) & 1u);
      learned->set_index<int8_t>(n * strides.at(0) + j * strides.at(1), bit);
    }
  }

  const std::shared_ptr<const Dense> old_thresholds = variables->get("threshold_learning");
  const std::shared_ptr<const Dense> old_thswap = variables->get("thswap");
  std::shared_ptr<Dense> thresholds =
      Dense::create(old_thresholds->type(), old_thresholds->dimensions(), Dense::Layout::ColMajor);
  std::shared_ptr<Dense> thswap = Dense::create(old_thswap->type(), old_thswap->dimensions(), Dense::Layout::ColMajor);
  for (uint64_t n = 0; n < neurons; ++n) {
    const uint32_t word2 = word(2 + n * stride);
    const uint32_t word3 = word(3 + n * stride);
    // This undoes the split made when the image was built: the high field is shifted left by the
    // low field's width and ORed with the low field.
    const uint32_t threshold = (get_field(word2, kThresholdLearningHighField) << kThresholdLearningLowField.width) |
                               get_field(word3, kThresholdLearningLowField);
    thresholds->set_index<int32_t>(n, static_cast<int32_t>(threshold));
    thswap->set_index<int32_t>(n, static_cast<int32_t>(get_field(word3, kThswapField)));
  }
  // Set only once everything is read, so that a read-back that fails half-way leaves the
  // layer's variables as they were.
  variables->set("weights", learned);
  variables->set("threshold_learning", thresholds);
  variables->set("thswap", thswap);
}

}  // namespace velmo::v1
