#pragma once
// The pieces the files of the first-generation told check share (told_v1.cpp, the CNP,
// HRC and program information checks and the walk over the programs; told_v1_fnp.cpp,
// the FNP and learning checks): the collector of one layer's differences, the host's
// values, the blocks an NP is sent and what an NP image tells of the next pass.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_types.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/program_decode.h"
#include "support/told_layers.h"
#include "support/told_v1.h"

namespace velmo::testing::v1::detail {

// A value as the texts write it ("%g").
std::string number(double value);
// Two values that differ, written so that they read differently.
std::pair<std::string, std::string> numbers(double chip, double host);
std::string yes_no(bool value);
// "first..last".
std::string span(int64_t first, int64_t last);

// Collects the differences of one layer, each parameter once.
class Differences {
 public:
  Differences(Layer const& layer, std::vector<std::string>* out)
      : prefix_("layer '" + layer.get_name() + "' (" + layer_type_name(layer.params()->layer_type()) + "): "),
        out_(out) {}

  void add(std::string const& parameter, std::string const& chip, std::string const& host) {
    if (chip == host) return;
    const std::string text = prefix_ + parameter + ": chip " + chip + ", host " + host;
    if (std::find(out_->begin(), out_->end(), text) == out_->end()) out_->push_back(text);
  }
  void add(std::string const& parameter, int64_t chip, int64_t host) {
    add(parameter, std::to_string(chip), std::to_string(host));
  }
  void missing(std::string const& what) {
    const std::string text = prefix_ + what;
    if (std::find(out_->begin(), out_->end(), text) == out_->end()) out_->push_back(text);
  }

 private:
  std::string prefix_;
  std::vector<std::string>* out_;
};

// The layer's variable `name` element `index` as the host forward reads it (a real
// value for the steps, an integer for the rest).
double host_value(Layer const& layer, std::string const& name, size_t index);
// Thresholds and steps of the neurons first.. of a layer with an activation (`noun`
// names one); the step is stored in sixteenths, which the host's step must be exactly.
void compare_neurons(Layer const& layer, std::vector<ToldNeuron> const& neurons, uint32_t first, const char* noun,
                     Differences* d);

std::string weight_text(uint32_t filter, uint32_t channel, uint32_t y, uint32_t x);
// A layer's weights as the host reads them, looked up once and read by coordinates.
class HostWeights {
 public:
  HostWeights(Layer const& layer, const char* name) : tensor_(layer.variables()->get(name)) {}
  int32_t operator()(std::initializer_list<uint32_t> coords) const { return tensor_->at<int8_t>(coords); }

 private:
  std::shared_ptr<const Dense> tensor_;
};

// The blocks of a record (or of the learning records) that go to one NP.
std::vector<Block> blocks_of(DecodedRecord const& record, hw::Ident const& np);
// The payload of the last of `blocks` to `target` at `offset`: a block sent twice is
// what the chip keeps of the last.
std::optional<std::vector<uint32_t>> payload(std::vector<Block> const& blocks, dma::Target target,
                                             uint16_t offset = 0);
// The components of the layer's mapping (none without one).
std::vector<hw::Component> components_of(Layer const& layer);

// A row of one channel in bytes, at `bits` bits a value, and a row of every channel in
// words, as a CNP reads its input.
uint32_t row_bytes(uint32_t width, uint32_t bits);
uint64_t row_words(uint32_t container, uint32_t channels);

// What an NP's image tells it of the first layer of the next pass, `next` (null in the
// last pass), which reconfigures the NP when that layer runs on it too. A CNP is told
// the cut it reads there, which its image in that pass (in `next_record`) tells it too.
void check_reconfiguration(hw::Ident const& np, std::vector<uint32_t> const& regs, Layer const* next,
                           DecodedRecord const* next_record, Differences* d);

// An FNP layer on its one NP (told_v1_fnp.cpp); `next` is the first layer of the next
// pass, or null, and `next_record` its record.
void check_fnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next,
                     DecodedRecord const* next_record, Differences* d);
// A learning FNP layer, from the program's learning records.
void check_learning_layer(Layer const& layer, std::optional<DecodedLearning> const& learning, Differences* d);

}  // namespace velmo::testing::v1::detail
