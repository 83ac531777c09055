#pragma once
// A hardware sequence: a run of layers that a device executes as one program, cut into
// passes. It owns its passes (and so keeps its layers mapped), its layers, its program
// bytes and its own copy of the device's hardware constraints, and runs samples on the
// device, uploading its program only when the device does not hold the same bytes (or
// to load its initial learning memory, below).
//
// Learned state: the program carries the learning memory the learning layer had when the
// sequence was built, and its bytes never change. After each learning run the sequence
// reads the chip's learning memory back into the learning layer's variables and, once
// that succeeded, keeps a copy of it. Whenever another sequence ran on the chip since its
// own last run (equal bytes or not), or the chip was programmed meanwhile, it puts its
// own learning memory back before running: that copy, or its program's initial memory
// (by uploading the program) when it has not learned yet. So learning goes on from what
// this sequence learned, never from another's.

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

  // Copies everything, the constraints included. `sizes`: those of `program`, as the
  // serializer wrote it.
  HardwareSequence(std::shared_ptr<Device> device, HardwareConstraints const& constraints, LayerList const& layers,
                   PassList const& passes, std::vector<uint8_t> program, ProgramSizes sizes);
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
  ProgramSizes program_sizes() const override { return program_sizes_; }
  // "HW/<first layer>", then "-<last layer>" when there is more than one layer ("HW/"
  // for a sequence without layers).
  std::string name() const override;

  // Runs the samples on the device's chip; labels given means learning, after which the
  // learned state is read back (sync_learning_vars). std::runtime_error "An actual
  // hardware device is required." for a device without a chip. Learning is refused
  // before the chip is touched when the sequence has no learning layer on one NP (see
  // learning_layer). A chip whose learning memory does not have the size of the kept
  // copy cannot take it back: std::runtime_error, before the run.
  std::vector<std::shared_ptr<const Tensor>> forward_samples(std::vector<std::shared_ptr<const Tensor>> const& inputs,
                                                             std::vector<int> const* labels) override;

  // Reads the learned state of the learning layer back into its variables, through a
  // layer recorder of the device's generation; refuses as learning_layer does.
  void sync_learning_vars();

  // The layer whose learning records the program carries: the last layer of `layers`
  // that could learn when the sequence was made (null when none could).
  std::shared_ptr<Layer> const& learning_layer() const { return learning_layer_; }
  // The learning memory the last learning run left on the chip and read back, in words
  // (empty before a read-back succeeded); written back whenever the chip ran something
  // else since this sequence's last run.
  std::vector<uint32_t> const& learned_memory() const { return learned_memory_; }

  std::shared_ptr<Device> const& device() const { return device_; }
  HardwareConstraints const& constraints() const { return constraints_; }
  LayerList const& layers() const { return layers_; }

 private:
  // The learning layer, refused (std::runtime_error) when there is none or when it does
  // not run on exactly one NP: "Learning is not supported for layers mapped on more
  // than 1 NP".
  std::shared_ptr<Layer> const& learning_layer_on_one_np() const;
  // Brings the chip to this sequence's program and own learning memory. `ran_last`: the
  // chip ran nothing else and was not programmed since this sequence's last run.
  void load_onto(HardwareDevice& hw, bool ran_last);

  std::shared_ptr<Device> device_;
  HardwareConstraints constraints_;
  LayerList layers_;
  PassList passes_;
  std::vector<uint8_t> program_;
  ProgramSizes program_sizes_;
  std::shared_ptr<Layer> learning_layer_;
  std::vector<uint32_t> learned_memory_;
};

}  // namespace velmo
