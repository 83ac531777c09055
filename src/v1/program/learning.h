#pragma once
// On-chip learning of a first-generation FullyConnected layer: its three learn records
// and the read-back of the learned state from the device.
//
// A learning layer has 1-bit weights, so neuron n owns W = ceil(inputs / 32) + 4 words
// of the FNP memory, from word n x W. Its header words carry the learning state:
//   word 1: {29-20} class label (neurons of one class share a label, from 1)
//   word 2: {15-0} num_weights  {19-16} threshold_learning bits 16-19
//   word 3: {15-0} thswap  {31-16} threshold_learning bits 0-15
// and its data words the weights, input j at bit j mod 32 of data word j / 32. On an
// FNP3 the device memory has two words in front of the image.

#include <velmo/device.h>
#include <velmo/layer.h>
#include <velmo/program_record.h>

namespace velmo {
class HardwareDevice;
class VariablesImpl;
}  // namespace velmo

namespace velmo::v1 {

// Register images with learning on and off, and the memory image with the initial
// learning state.
program::LearnRecordsPtr record_program_learning_dense_layer(Device const& device, Layer const& layer,
                                                             bool pass_input);

// Reads the learning memory of `device` and replaces the variables "weights",
// "threshold_learning" and "thswap" with what the layer learned.
void fnp_update_learn_vars(HardwareDevice* device, VariablesImpl* variables, bool is_fnp3);

}  // namespace velmo::v1
