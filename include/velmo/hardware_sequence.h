#pragma once
// A hardware sequence: a run of layers that a device executes as one program, cut into
// passes. It owns its passes (and so keeps its layers mapped), its layers, its program
// bytes and its own copy of the device's hardware constraints, and runs samples on the
// device, uploading its program only when the device does not hold the same bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/device.h>
#include <velmo/hardware_constraints.h>
#include <velmo/sequence.h>

namespace velmo {

class HardwareSequence : public ForwardableSequence {
 public:
  using LayerList = std::vector<std::shared_ptr<Layer>>;
  using PassList = std::vector<std::shared_ptr<Sequence::Pass>>;

  // Copies everything, the constraints included.
  HardwareSequence(std::shared_ptr<Device> device, HardwareConstraints const& constraints, LayerList const& layers,
                   PassList const& passes, std::vector<uint8_t> program);
  // Unprograms the device first when it still runs this sequence's program bytes.
  ~HardwareSequence() override;

  HardwareSequence(HardwareSequence const&) = delete;
  HardwareSequence& operator=(HardwareSequence const&) = delete;

  PassList const& passes() const override { return passes_; }
  BackendType backend() const override;
  Bytes program() const override { return {program_.data(), program_.size()}; }
  // The information part (size prefix included) and the data part after it. A program
  // shorter than its size prefix says throws std::runtime_error "Invalid program".
  ProgramParts program_parts() const override;
  // "HW/<first layer>", then "-<last layer>" when there is more than one layer ("HW/"
  // for a sequence without layers).
  std::string name() const override;

  // Runs the samples on the device's chip; labels given means learning, after which the
  // learned state is read back (sync_learning_vars). std::runtime_error "An actual
  // hardware device is required." for a device without a chip.
  std::vector<std::shared_ptr<const Tensor>> forward_samples(std::vector<std::shared_ptr<const Tensor>> const& inputs,
                                                             std::vector<int> const* labels) override;

  // Reads the learned state of the last pass's last mappable layer back into its
  // variables, through a layer recorder of the device's generation. That layer must run
  // on exactly one NP (std::runtime_error "Learning is not supported for layers mapped
  // on more than 1 NP").
  void sync_learning_vars();

  std::shared_ptr<Device> const& device() const { return device_; }
  HardwareConstraints const& constraints() const { return constraints_; }
  LayerList const& layers() const { return layers_; }

 private:
  std::shared_ptr<Device> device_;
  HardwareConstraints constraints_;
  LayerList layers_;
  PassList passes_;
  std::vector<uint8_t> program_;
};

}  // namespace velmo
