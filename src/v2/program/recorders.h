#pragma once
// Second-generation layer programming as the hardware backend sees it: the layer
// recorder (a dispatcher over the per-type recorders declared below), the recorder of a
// sequence's input and output set-up, and the memory sizer.
//
// Recorder arguments shared by the per-type recorders:
//   next_pass_layer  the first mappable layer of the next pass (empty in the last pass);
//                    an NP it also runs on gets the partial-reconfiguration bank
//   pass_input       the layer is the first of a pass other than the first
//   pass_output      the layer is the last of a pass other than the last
//   excluded_nps     NPs that get nothing (they still count in the routing)
//   registers_only   record the register images only
//   padded_output    the next layer of the pass reads this layer's output row-padded
// Each returns a record of the device's version that belongs to the caller; a failure
// throws and records nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/host_hooks.h>
#include <velmo/hw.h>
#include <velmo/register_field.h>
#include <velmo/shape.h>

#include "v2/program/bounded_fields.h"

namespace velmo {
class Device;
class Layer;
namespace program {
struct Record;
}
}  // namespace velmo

namespace velmo::v2 {

// --- the three strategies of the hardware backend ------------------------------------

class LayerRecorderImpl : public LayerRecorder {
 public:
  LayerRecorderImpl(Device const& device, HardwareConstraints const& constraints)
      : LayerRecorder(device, constraints) {}
  ~LayerRecorderImpl() override = default;

  // By layer type: Add, Concatenate and Dequantizer give an empty record; the types
  // with a recorder below go to it; any other type throws std::runtime_error
  // "Unsupported layer type: <number>".
  std::unique_ptr<program::Record> record_layer(Layer const& layer, Layer const& first_layer,
                                                std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                bool registers_only, bool padded_output) const override;
  // 1 for the types with a recorder, 0 for the others (Add, Concatenate and Dequantizer
  // record nothing): see the definition.
  uint64_t min_pass_descriptors(Layer const& layer) const override;
  // Learning does not exist on the second generation: both throw
  // "Learning not implemented on v2.".
  program::LearnRecordsPtr record_learning_layer(Layer const& layer, bool pass_input) const override;
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override;
};

// The mesh configuration's input word takes the sequence's input channels; its output
// word the size of an output other than 1 x 1 (a vector needs none) as its rows x
// channels, and its channels while they fit.
inline constexpr RegDetail kSequenceInputChannels = field_of(Field::SequenceInputChannels);
inline constexpr RegDetail kSequenceOutputRowsChannels = field_of(Field::SequenceOutputRowsChannels);
inline constexpr RegDetail kSequenceOutputChannels = field_of(Field::SequenceOutputChannels);

class IoRecorderImpl : public IoRecorder {
 public:
  explicit IoRecorderImpl(Device const& device) : IoRecorder(device) {}
  ~IoRecorderImpl() override = default;

  // Three one-word ConfigRegisters blocks of component {0, 0, 0, 0}:
  //   offset 4:  {0} input not on the HRC  {3}, {4} 1  {20} 8-bit output
  //   offset 64: {17-0} input channels (dimension 2 of input_shape)
  //   offset 68: 0 for a 1 x 1 output, else {19-0} height x channels and, below 2048
  //              channels, {30-20} channels
  // The field-overflow text for 2^18 input channels or 2^20 output rows x channels.
  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                              bool output_type_zero, bool output_8bit, Shape input_shape,
                                              Shape output_shape) const override;
  // The six event-generator writes of a sequence.
  std::unique_ptr<std::vector<epg::epg_track>> record_epg(Layer const& first_layer, uint8_t first_col,
                                                          uint8_t last_col, uint8_t count, bool hrc_only,
                                                          bool multi_pass, bool input_type_zero) const override;
  // Always 0 on the second generation.
  fb::IoType get_input_type(Layer const& first_layer) const override;
  fb::IoType get_output_type(Layer const& last_layer, fb::IoType input_type) const override;
};

// Byte counts by layer type and component type; std::invalid_argument
// "Invalid v2 layer type." for a type the second generation does not size.
class MemorySizerImpl : public MemorySizer {
 public:
  MemorySizerImpl() = default;
  ~MemorySizerImpl() override = default;

  uint32_t get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                 std::shared_ptr<Layer> const& first_layer) const override;
  uint32_t get_weight_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component) const override;
  uint32_t get_external_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                    bool dual_output, bool multi_pass) const override;
};

// --- per-type recorders ---------------------------------------------------------------

// Conv2D (14) on CNPs. Per NP, in mapping order: NpRegisters, the weights, NpInputShift,
// NpVariables, NpLut (LUT activation), NpMergeShift (after an Add); then the layer's
// skip-DMA blocks. With registers_only only the NpRegisters blocks.
// "Invalid layer type for CNP recording." for another layer type.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_conv2d_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);
// The 64-word register image of every NP of a Conv2D layer not in excluded_nps.
VELMO_EXPORT std::map<hw::Ident, std::vector<uint32_t>> format_conv2d_np_registers(
    Layer const& layer, std::shared_ptr<Layer> const& next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

// DepthwiseConv2D (16) on CNPs.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_dwconv2d_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

// Conv2DTranspose (17) and DepthwiseConv2DTranspose (20) on CNPs.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_transposed_conv2d_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);
VELMO_EXPORT std::unique_ptr<program::Record> record_program_transposed_dwconv2d_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

// BufferTempConv (21) and DepthwiseBufferTempConv (22) on a TNP-B.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_buffer_temp_conv_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);
VELMO_EXPORT std::unique_ptr<program::Record> record_program_depthwise_buffer_temp_conv_layer(
    Device const& device, Layer const& layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output);

// Dense1D (25) on an FNP2 or FNP3; first_layer tells whether its input arrives flat.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_dense1d_layer(
    Device const& device, HardwareConstraints const& constraints, Layer const& layer, Layer const& first_layer,
    std::shared_ptr<Layer> next_pass_layer, bool pass_input, bool pass_output,
    std::vector<hw::Ident> const& excluded_nps, bool registers_only);

// InputConv2D (15) on the HRC.
VELMO_EXPORT std::unique_ptr<program::Record> record_program_input_conv2d_layer(Device const& device,
                                                                               Layer const& layer);
}  // namespace velmo::v2
