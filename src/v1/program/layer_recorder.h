#pragma once
// The first-generation layer recorder: records a layer by its type (HRC, FNP or CNP
// programs) and reads the learned state of an on-chip learning layer back.

#include <memory>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/program_record.h>

namespace velmo::v1 {

class LayerRecorderImpl : public LayerRecorder {
 public:
  LayerRecorderImpl(Device const& device, HardwareConstraints const& constraints)
      : LayerRecorder(device, constraints) {}
  ~LayerRecorderImpl() override = default;

  // `first_layer` and `padded_output` play no part on this generation.
  std::unique_ptr<program::Record> record_layer(Layer const& layer, Layer const& first_layer,
                                                std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                bool registers_only, bool padded_output) const override;
  program::LearnRecordsPtr record_learning_layer(Layer const& layer, bool pass_input) const override;
  // Replaces the layer's weights and learning state with those of the device.
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override;
  // An NP's output goes to one layer number: the registers hold no pair of alternate
  // readers, and a layer read by two layers ends its sequence.
  AlternateReaders alternate_readers() const override { return AlternateReaders::handed_out; }
};

}  // namespace velmo::v1
