#pragma once
// End-to-end helpers: a simulated chip with the host device over it, the program bytes
// of a mapped sequence, a check that every layer's program goes to the NPs its mapping
// names, and sample runs.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/map_constraints.h>
#include <velmo/model.h>
#include <velmo/sequence.h>
#include <velmo/sim/sim_driver.h>
#include <velmo/tensor.h>

#include "support/program_decode.h"

namespace velmo::test {

// A chip of the given configuration read through the program-information reader, and
// the host device made for it the way enumeration makes it.
class SimChip {
 public:
  explicit SimChip(sim::SimDeviceConfig config);
  SimChip(SimChip const&) = delete;
  SimChip& operator=(SimChip const&) = delete;

  sim::SimDriver& driver() { return *driver_; }
  std::shared_ptr<Device> const& device() const { return device_; }
  HardwareDevice& hardware() const { return *device_->hardware(); }

 private:
  std::unique_ptr<sim::SimDriver> driver_;  // outlives the device
  std::shared_ptr<Device> device_;
};

// The chip's map constraints with CNPs capped at `max_width` columns and `max_filters`
// filters (0: the chip's own), to split a layer over NPs.
std::shared_ptr<MapConstraints> cnp_limits(SimChip const& chip, uint32_t max_width, uint32_t max_filters);

// The program bytes of a hardware sequence (empty for a sequence without program).
std::vector<uint8_t> program_bytes(Sequence const& sequence);

// Decodes the program of every hardware sequence of the model (a program the reader
// refuses fails the test) and checks that, pass by pass, each layer's record sends its
// blocks to exactly the components of the layer's mapping: its NPs (the HRC through
// the configuration block {0, 0, 0, 0}) and its skip-DMA stores and loads. A pass's
// records are the sequence input/output record (first pass only), one record per layer
// except a learning layer (whose three records, outside the passes, go to its one NP),
// and the next pass's unused NPs (all passes but the last).
// Gives the decoded programs, one per hardware sequence.
std::vector<velmo::testing::DecodedProgram> expect_layers_where_mapped(Model const& model);

// The NP idents a record sends blocks to.
std::vector<hw::Ident> idents_of(velmo::testing::DecodedRecord const& record);

// Runs `samples` samples (bytes 0, 1, 2, ... of the model's input shape) through
// forward and checks that the output holds one sample of the model's output shape
// per input sample.
void expect_runs_to_output_shape(Model& model, uint32_t samples = 2);

// Samples of the model's input shape holding bytes 0, 1, 2, ... (mod 256).
std::shared_ptr<Dense> counting_samples(Model const& model, uint32_t samples);

}  // namespace velmo::test
