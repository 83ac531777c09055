// The first-generation told-layer comparison fed a layer and a program that differ in
// one parameter at a time: each small model is mapped on a simulated duet_v1, its
// program read back and then altered in one field (a register, a memory word, the
// program information), and the comparison must give exactly the texts worked out by
// hand for that field. A comparison that goes blind to a parameter, or records nothing,
// fails here; the told-layer rows only show that correct programs leave no difference.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/sequence.h>
#include <velmo/sim/presets.h>
#include <velmo/variables.h>

#include "e2e/chip_models.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v1.h"

using namespace velmo;
using velmo::testing::Block;
using velmo::testing::DecodedRecord;
using velmo::testing::v1::ToldProgram;
using velmo::test::set_values;

namespace {

// Bits shift .. shift + width - 1 of *word set to value.
void set_bits(uint32_t* word, unsigned shift, unsigned width, uint32_t value) {
  const uint32_t mask = (width == 32 ? ~0u : (1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}

// A model mapped on its own simulated chip, and its programs as read back.
struct Mapped {
  std::unique_ptr<test::SimChip> chip;
  std::unique_ptr<Model> model;
  std::vector<ToldProgram> programs;
};

// `max_width`, `max_filters`: the columns and filters a CNP takes at most (0: the
// chip's own).
Mapped map_on_duet(std::unique_ptr<Model> model, uint32_t max_width = 0, uint32_t max_filters = 0) {
  Mapped m{std::make_unique<test::SimChip>(sim::presets::duet_v1()), std::move(model), {}};
  m.model->map(m.chip->device(), true, test::cnp_limits(*m.chip, max_width, max_filters));
  std::vector<std::string> problems;
  m.programs = velmo::testing::v1::told_programs(*m.model, &problems);
  EXPECT_TRUE(problems.empty());
  return m;
}

// The record of the first pass's layer `index` (the input and output record is 0).
DecodedRecord& record(std::vector<ToldProgram>& programs, size_t index) {
  return programs.at(0).data.passes.at(0).at(index);
}
DecodedRecord& first_layer(std::vector<ToldProgram>& programs) { return record(programs, 1); }

// The `nth` block of a record that goes to `target` (its one NP's), and its payload.
Block& block(DecodedRecord& r, dma::Target target, size_t nth = 0) {
  for (auto& track : r.tracks) {
    for (auto& b : track) {
      if (b.target == target && nth-- == 0) return b;
    }
  }
  throw std::runtime_error("no such block");
}
std::vector<uint32_t>& words(DecodedRecord& r, dma::Target target, size_t nth = 0) {
  return block(r, target, nth).payload;
}
// Drops every block of a record that goes to `target`.
void drop(DecodedRecord& r, dma::Target target) {
  for (auto& track : r.tracks) {
    std::vector<Block> kept;
    for (auto& b : track) {
      if (b.target != target) kept.push_back(b);
    }
    track = kept;
  }
}

using Alter = std::function<void(std::vector<ToldProgram>&)>;

struct Case {
  std::string what;
  Alter alter;
  std::vector<std::string> expected;
};

// The unaltered programs leave no difference; each altered copy leaves exactly its texts.
void expect_cases(Mapped const& mapped, std::vector<Case> const& cases) {
  EXPECT_EQ(velmo::testing::v1::told_differences(mapped.programs), std::vector<std::string>());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ToldProgram> programs = mapped.programs;
    c.alter(programs);
    EXPECT_EQ(velmo::testing::v1::told_differences(programs), c.expected);
  }
}

// A register field of the NP image of the first layer's NP (of its `nth` NP).
Alter register_field(size_t word, unsigned shift, unsigned width, uint32_t value, size_t nth = 0) {
  return [=](std::vector<ToldProgram>& p) {
    set_bits(&words(first_layer(p), dma::Target::NpRegisters, nth).at(word), shift, width, value);
  };
}

std::vector<std::string> prefixed(std::string const& prefix, std::vector<std::string> const& texts) {
  std::vector<std::string> out;
  for (auto const& text : texts) out.push_back(prefix + text);
  return out;
}

// in (8 x 8 x 8, 2 bits) -> layer (Convolutional on one CNP: 8 filters 3x3, stride 1,
// Same, no pooling, 4-bit weights of 1, activation of 2 bits, thresholds 5, steps 1).
std::unique_ptr<Model> convolution() {
  test::ModelBuilder b;
  b.input(8, 8, 8, 2);
  auto layer = b.add("layer", LayerType::Convolutional, test::convolutional_params(8, {{"act_bits", 2}}));
  set_values(*layer, "weights", {1});
  set_values(*layer, "threshold", {5});
  set_values(*layer, "act_step", {1.0});
  return b.release();
}

// Its NP's image, worked out from the register tables: word 3 input bits 2 (code 1 in
// {1-0}), 4-bit weights {3}, act bits 2 (1 in {13-12}), activation {15}, one NP
// {23-16}; word 4 the input SRAM, 8 rows of (2 bytes x 8 channels = 4 words) = 32;
// words 8-10 the part, its cut and origin: 8 x 8 at 0, 0; word 11 the width rounded to
// 4 (8) in {7-0} and a channel's weights, 2 x round16(6 rows of one group) = 32 words
// (8 fours) in {21-12}; word 20 stride 1 ({8} clear) and kernel 3 {30-28}; word 21 the
// 8 filters of 4-bit weights in {10-0}; words 24-26
// the output block 8 x 8 at 0, 0 and filters 0..7; word 27 pool size 1, stride 1; word
// 28 2 bytes a channel's row {24-16} and 4 words a row {13-0}; word 29 one group of
// eight filters {23-16}. Threshold memory: two words a filter, threshold 5 and step 16
// sixteenths. Weight memory: 32 words a channel, a 4-bit code 0b1001 (+1) a weight; 3x3
// rows hold one kernel row of four filters in bits 0-47, so filter 2's row 1 column 2
// of channel 1 is row 2 (2 x 1 + 2 / 4) bits 32-35 (12 x 2 + 4 x 2), word 32 + 5 bits
// 0-3.
TEST(V1ToldDifferences, ConvolutionRegistersMemoriesAndProgramInformation) {
  const Mapped mapped = map_on_duet(convolution());
  const std::string layer = "layer 'layer' (Convolutional): ";
  using T = dma::Target;
  const auto one = [&](std::string const& what, Alter alter, std::string const& text) {
    return Case{what, std::move(alter), {layer + text}};
  };
  std::vector<Case> cases = {
      one("next pass", register_field(32, 0, 1, 1), "reconfiguration for the next pass: chip yes, host no"),
      {"separable mode", register_field(3, 2, 1, 1),
       prefixed(layer, {"mode: chip separable, host standard", "weights bits: chip 0, host 4"})},
      one("input bits", register_field(3, 0, 2, 2), "input bits: chip 4, host 2"),
      // Without bit 3 a 3x3 kernel's width is where its filter count sits: word 21 {10-0}.
      one("weights bits", register_field(3, 3, 1, 0), "weights bits: chip 2, host 4"),
      one("activation", register_field(3, 15, 1, 0), "activation: chip no, host yes"),
      one("activation bits", register_field(3, 12, 2, 2), "activation bits: chip 4, host 2"),
      one("NP count", register_field(3, 16, 8, 2), "NPs of the layer: chip 2, host 1"),
      one("kernel", register_field(20, 28, 3, 5), "kernel: chip 5x5, host 3x3"),
      one("stride", register_field(20, 8, 1, 1), "stride: chip 2, host 1"),
      one("row phase", register_field(9, 12, 1, 1), "stride phase of the part at row 0: chip 1, host 0"),
      one("column phase", register_field(9, 28, 1, 1), "stride phase of the part at column 0: chip 1, host 0"),
      one("max pooling", register_field(27, 0, 7, 0x22), "pooling: chip max 2 stride 2, host none"),
      one("global pooling", register_field(27, 8, 1, 1), "pooling: chip global average, host none"),
      {"pooling padding", register_field(27, 12, 4, 0xF),
       prefixed(layer, {"pool padding top: chip yes, host no", "pool padding bottom: chip yes, host no",
                        "pool padding left: chip yes, host no", "pool padding right: chip yes, host no"})},
      one("row bytes", register_field(28, 16, 9, 3), "input row bytes of a channel: chip 3, host 2"),
      one("row words", register_field(28, 0, 14, 5), "input row words (8 channels): chip 5, host 4"),
      one("input SRAM", register_field(4, 0, 18, 28), "input SRAM words (8 channels): chip 28, host 32"),
      one("rounded width", register_field(11, 0, 8, 12),
          "width of the part at column 0 rounded up to 4: chip 12, host 8"),
      one("channel weight words", register_field(11, 12, 10, 4), "weight words of a channel: chip 16, host 32"),
      // The SRAM holds the cut's rows, 7; the cut reads rows 0..6 where the outputs need
      // 0..7.
      {"cut height", register_field(10, 0, 11, 7),
       prefixed(layer, {"input SRAM words (8 channels): chip 32, host 28",
                        "input rows read of the part at row 0: chip 0..6, host 0..7"})},
      {"output height", register_field(25, 0, 10, 7),
       prefixed(layer, {"output rows of the part at row 0: chip 0..6, host 0..7",
                        "output blocks: chip 448 of 512, host 8x8x8"})},
      // A cut of 7 columns of 2 bits still takes 2 bytes a row, so only the columns read
      // differ.
      one("cut width", register_field(10, 16, 11, 7),
          "input columns read of the part at column 0: chip 0..6, host 0..7"),
      {"output width", register_field(25, 16, 8, 7),
       prefixed(layer, {"output columns of the part at column 0: chip 0..6, host 0..7",
                        "output blocks: chip 448 of 512, host 8x8x8"})},
      // Word 21 still counts 8.
      {"filter count", register_field(26, 16, 11, 7),
       prefixed(layer, {"filters counted by the weight layout: chip 8, host 7",
                        "input parts: chip 448 of 512, host 8x8x8", "output blocks: chip 448 of 512, host 8x8x8"})},
      {"first filter", register_field(26, 0, 11, 1),
       prefixed(layer,
                {"input parts: chip a part outside, host 8x8x8", "output blocks: chip a part outside, host 8x8x8"})},
      one("filter groups", register_field(29, 16, 8, 2), "filter groups of eight: chip 2, host 1"),
      one("layout's filter count", register_field(21, 0, 11, 7),
          "filters counted by the weight layout: chip 7, host 8"),
      one("threshold", [](auto& p) { words(first_layer(p), T::NpThresholds).at(6) = 0xFFFFF; },
          "threshold (filter 3): chip -1, host 5"),
      one("step", [](auto& p) { words(first_layer(p), T::NpThresholds).at(7) = 24; },
          "activation step (filter 3): chip 1.5, host 1"),
      // The chip keeps the last of a block sent twice.
      one("threshold memory sent again",
          [](auto& p) {
            Block again = block(first_layer(p), T::NpThresholds);
            again.payload.at(6) = 0xFFFFF;
            first_layer(p).tracks.back().push_back(again);
          },
          "threshold (filter 3): chip -1, host 5"),
      one("weight", [](auto& p) { set_bits(&words(first_layer(p), T::NpWeights).at(37), 0, 4, 0x7); },
          "weight (filter 2, channel 1, row 1, column 2): chip -7, host 1"),
      one("short threshold memory", [](auto& p) { words(first_layer(p), T::NpThresholds).resize(6); },
          "filters in the threshold memory: chip 3, host 8"),
      one("no threshold memory", [](auto& p) { drop(first_layer(p), T::NpThresholds); },
          "an NP of its mapping has no threshold memory"),
      one("no weight memory", [](auto& p) { drop(first_layer(p), T::NpWeights); },
          "an NP of its mapping has no weight memory"),
      {"no register image", [](auto& p) { drop(first_layer(p), T::NpRegisters); },
       prefixed(layer, {"an NP of its mapping has no register image", "input parts: chip 0 of 512, host 8x8x8",
                        "output blocks: chip 0 of 512, host 8x8x8"})},
      one("no record", [](auto& p) { p.at(0).data.passes.at(0).pop_back(); }, "has no record in its pass"),
      // The program information of the sequence, whose first and last layer it is.
      one("input dimensions", [](auto& p) { p.at(0).info.input_dims = {8, 8, 4}; },
          "input dimensions (program information): chip 8x8x4, host 8x8x8"),
      one("output dimensions", [](auto& p) { p.at(0).info.output_dims = {8, 8, 9}; },
          "output dimensions (program information): chip 8x8x9, host 8x8x8"),
      one("output bits", [](auto& p) { p.at(0).info.output_bits = 4; },
          "output bits (program information): chip 4, host 2"),
      one("program activation", [](auto& p) { p.at(0).info.activation = false; },
          "activation (program information): chip no, host yes"),
      one("HRC output width", [](auto& p) { p.at(0).info.hrc_output_width = 3; },
          "HRC output width (program information): chip 3, host 0"),
      one("HRC output height", [](auto& p) { p.at(0).info.hrc_output_height = 3; },
          "HRC output height (program information): chip 3, host 0"),
      one("conversion thresholds", [](auto& p) { p.at(0).info.conversion_thresholds = {1}; },
          "output conversion thresholds (program information): chip 1, host none"),
      one("conversion scales", [](auto& p) { p.at(0).info.conversion_scales = {0.5f}; },
          "output conversion scales (program information): chip 0.5, host none"),
  };
  expect_cases(mapped, cases);
}

// in (8 x 8 x 8, 2 bits) -> layer (SeparableConvolutional on one CNP: 8 filters 3x3,
// 2-bit weights of 1). Word 3: separable {2}, depthwise and pointwise widths 2 (code 1
// in {5-4} and {9-8}). Depthwise kernels of 2 bits: 50 / (2 x 3) = 8 kernel rows a
// row, so two whole kernels a row, 4 rows for 8 channels, round16(8) = 16 words, 8 in
// word 22 {29-16}; channel 1's row 0 column 1 is bits 18 + 2 = 20-21 of row 0. Pointwise:
// 8 filters of 2 bits fill 16 bits of one 48-bit row a channel (word 20 {6-0}), channel
// 1's block words 2-3, its filter 5 at bits 10-11.
TEST(V1ToldDifferences, SeparableConvolutionWeightsAndTheirLayout) {
  test::ModelBuilder b;
  b.input(8, 8, 8, 2);
  auto sep = b.add("layer", LayerType::SeparableConvolutional,
                   test::separable_convolutional_params(8, {{"weights_bits", 2}}));
  set_values(*sep, "weights", {1});
  set_values(*sep, "weights_pw", {1});
  const Mapped mapped = map_on_duet(b.release());
  const std::string layer = "layer 'layer' (SeparableConvolutional): ";
  using T = dma::Target;
  const std::vector<Case> cases = {
      {"depthwise bits", register_field(3, 4, 2, 2), {layer + "depthwise weights bits: chip 4, host 2"}},
      {"pointwise bits", register_field(3, 8, 2, 2), {layer + "pointwise weights bits: chip 4, host 2"}},
      {"standard mode", register_field(3, 2, 1, 0),
       prefixed(layer, {"mode: chip standard, host separable", "depthwise weights bits: chip 0, host 2",
                        "pointwise weights bits: chip 0, host 2"})},
      {"depthwise words", register_field(22, 16, 14, 16), {layer + "depthwise weight words: chip 32, host 16"}},
      {"pointwise rows", register_field(20, 0, 7, 2), {layer + "pointwise rows of a channel: chip 2, host 1"}},
      {"depthwise weight", [](auto& p) { set_bits(&words(first_layer(p), T::NpWeights, 0).at(0), 20, 2, 2); },
       {layer + "depthwise weight (filter 0, channel 1, row 0, column 1): chip -2, host 1"}},
      {"pointwise weight", [](auto& p) { set_bits(&words(first_layer(p), T::NpWeights, 1).at(2), 10, 2, 3); },
       {layer + "pointwise weight (filter 5, channel 1, row 0, column 0): chip -1, host 1"}},
  };
  expect_cases(mapped, cases);
}

// The FNP memory image of a record: an FNP2's filters, else its FnpRam block.
std::vector<uint32_t>& fnp_memory(DecodedRecord& r) {
  if (r.fnp2_filters) return r.fnp2_filters->filters;
  return words(r, dma::Target::FnpRam);
}

// in (4 x 4 x 8, 1 bit) -> fc (FullyConnected on one FNP: 4 units, 2-bit weights of 1,
// activation of 2 bits, thresholds 5, steps 1). Word 3: input bits 1 (code 0), weights
// wider than 1 bit {7} with 2 - 2 in {5-4}, act bits 2 (1 in {13-12}), activation {15},
// one NP {23-16}; word 10 4 rows {10-0}, 4 columns {26-16}; word 11 16 = 4 x 4 in
// {29-12}; word 14 the packet, 128 inputs = 4 words; word 15 4 neurons; word 16
// activation {29}. Memory: a neuron's block is 4 header words and two halves of 4 words
// (128 inputs, one magnitude bit): 12 words. Neuron 1's input 37 (group 1, bit 5) has
// its positive bit in word 12 + 4 + 1 = 17 and its negative one 4 words on, in word 21.
TEST(V1ToldDifferences, FullyConnectedRegistersAndMemory) {
  test::ModelBuilder b;
  b.input(4, 4, 8, 1);
  auto fc = b.add("fc", LayerType::FullyConnected,
                  test::fully_connected_params(4, {{"weights_bits", 2}, {"act_bits", 2}}));
  set_values(*fc, "weights", {1});
  set_values(*fc, "threshold", {5});
  set_values(*fc, "act_step", {1.0});
  const Mapped mapped = map_on_duet(b.release());
  const std::string layer = "layer 'fc' (FullyConnected): ";
  const auto one = [&](std::string const& what, Alter alter, std::string const& text) {
    return Case{what, std::move(alter), {layer + text}};
  };
  const std::vector<Case> cases = {
      one("input bits", register_field(3, 0, 2, 1), "input bits: chip 2, host 1"),
      // 3-bit weights make a neuron's block 4 + 4 x 4 words and leave 2 groups of 48 / 4.
      {"weights bits", register_field(3, 4, 2, 1),
       prefixed(layer, {"weights bits: chip 3, host 2", "memory words of the neurons: chip 48, host 80",
                        "input groups of a neuron's block: chip 2, host 4"})},
      one("activation", register_field(3, 15, 1, 0), "activation: chip no, host yes"),
      one("neuron activation", register_field(16, 29, 1, 0), "activation of the neurons: chip no, host yes"),
      one("activation bits", register_field(3, 12, 2, 2), "activation bits: chip 4, host 2"),
      one("NP count", register_field(3, 16, 8, 2), "NPs of the layer: chip 2, host 1"),
      one("input width", register_field(10, 16, 11, 5), "input width: chip 5, host 4"),
      one("input height", register_field(10, 0, 11, 3), "input height: chip 3, host 4"),
      one("input plane", register_field(11, 12, 18, 15), "input width x height: chip 15, host 16"),
      one("packet words", register_field(14, 0, 18, 5), "input words (8 channels): chip 5, host 4"),
      // Five neurons in 48 words leave blocks of 9 words: 2 groups.
      {"units", register_field(15, 0, 17, 5),
       prefixed(layer, {"units: chip 5, host 4", "input groups of a neuron's block: chip 2, host 4"})},
      one("learning", register_field(36, 28, 1, 1), "learning: chip yes, host no"),
      one("next pass", register_field(32, 0, 1, 1), "reconfiguration for the next pass: chip yes, host no"),
      one("threshold", [](auto& p) { set_bits(&fnp_memory(first_layer(p)).at(24), 0, 20, 0xFFFF6); },
          "threshold (neuron 2): chip -10, host 5"),
      one("step", [](auto& p) { set_bits(&fnp_memory(first_layer(p)).at(25), 0, 20, 32); },
          "activation step (neuron 2): chip 2, host 1"),
      one("weight", [](auto& p) { fnp_memory(first_layer(p)).at(21) |= 1u << 5; },
          "weight (neuron 1, input 37): chip 0, host 1"),
      one("no memory",
          [](auto& p) {
            first_layer(p).fnp2_filters.reset();
            drop(first_layer(p), dma::Target::FnpRam);
          },
          "its NP has no memory image"),
      one("no register image", [](auto& p) { drop(first_layer(p), dma::Target::NpRegisters); },
          "its NP has no register image"),
  };
  expect_cases(mapped, cases);
}

// in (4 x 4 x 8, 1 bit) -> f1 -> f2 -> f3 (v1_dense_passes: 16, 16 and 4 units of 1-bit
// weights and activations): f1 on the FNP3 and f2 on the FNP2 fill the first pass, and
// f3 runs on the FNP3 in the second, so f1's image tells its NP of f3: word 32 on {0},
// an FNP {1}, f3's input of 1 bit (code 0 in {5-4}); word 34 its 1 x 1 input, height
// {10-0}, width {26-16}. Word 14 keeps f1's packet of 128 inputs, 4 words, which f3's
// 16 inputs need fewer of: told fewer than 4, it is too small for f1.
TEST(V1ToldDifferences, ReconfigurationForTheNextPass) {
  const Mapped mapped = map_on_duet(test::v1_dense_passes());
  const std::string layer = "layer 'f1' (FullyConnected): ";
  const std::vector<Case> cases = {
      {"NP kind", register_field(32, 1, 1, 0), {layer + "next pass's NP kind: chip CNP, host FNP"}},
      {"input bits", register_field(32, 4, 2, 1), {layer + "next pass's input bits: chip 2, host 1"}},
      {"input height", register_field(34, 0, 11, 2), {layer + "next pass's input height: chip 2, host 1"}},
      {"input width", register_field(34, 16, 11, 3), {layer + "next pass's input width: chip 3, host 1"}},
      // Word 35 {17-0}: f3's input width x height, 1; told its 16 inputs instead.
      {"input plane", register_field(35, 0, 18, 16), {layer + "next pass's input width x height: chip 16, host 1"}},
      {"no reconfiguration", register_field(32, 0, 1, 0),
       {layer + "reconfiguration for the next pass: chip no, host yes"}},
      {"packet words", register_field(14, 0, 18, 3), {layer + "input words (8 channels): chip 3, host at least 4"}},
  };
  expect_cases(mapped, cases);
}

// in (7 x 6 x 3, 2 bits) -> c0 (10 filters) -> c1 (19 filters) -> c2 (19 filters), 2-bit
// weights and activations, at most 4 columns and one filter a CNP: c0 and c1 take
// 2 x 10 + 2 x 19 of the 76 CNPs, so c2 opens a second pass on c0's 20 NPs and 18
// others. c0's last NP (its 20th image) runs c2's part of columns 4..6 there, whose cut
// reads columns 3..6 of every row (where the first NP's cut starts at column 0): its
// image tells it word 32: on {0}, a CNP ({1} clear), 2-bit inputs (1 in {5-4}); word
// 33 the cut at row 0 {11-0}, column 3 {27-16}; word 34 its 6 rows {10-0} and 4 columns
// {26-16}; word 35 a channel's row of 4 2-bit values in 1 byte {24-16}, and a row of the
// 19 channels in (1 x 19 + 3) / 4 = 5 words {13-0} (19 bytes: rounded down, 4).
TEST(V1ToldDifferences, ReconfigurationTowardsACnp) {
  test::ModelBuilder b;
  b.input(7, 6, 3, 2);
  for (auto [name, filters] : {std::pair{"c0", 10}, std::pair{"c1", 19}, std::pair{"c2", 19}}) {
    auto c = b.add(name, LayerType::Convolutional,
                   test::convolutional_params(filters, {{"weights_bits", 2}, {"act_bits", 2}}));
    set_values(*c, "weights", {1});
  }
  Mapped mapped = map_on_duet(b.release(), 4, 1);
  ASSERT_EQ(mapped.model->sequences().at(0)->passes().size(), 2u);
  constexpr size_t kLast = 19;
  ASSERT_EQ(words(first_layer(mapped.programs), dma::Target::NpRegisters, kLast).at(33), 0x00030000u);
  const std::string layer = "layer 'c0' (Convolutional): ";
  auto field = [](size_t word, unsigned shift, unsigned width, uint32_t value) {
    return register_field(word, shift, width, value, kLast);
  };
  const std::vector<Case> cases = {
      {"NP kind", field(32, 1, 1, 1), {layer + "next pass's NP kind: chip FNP, host CNP"}},
      {"input bits", field(32, 4, 2, 2), {layer + "next pass's input bits: chip 4, host 2"}},
      {"cut row", field(33, 0, 12, 1), {layer + "next pass's input rows read: chip 1..6, host 0..5"}},
      {"cut column", field(33, 16, 12, 2), {layer + "next pass's input columns read: chip 2..5, host 3..6"}},
      {"cut height", field(34, 0, 11, 5), {layer + "next pass's input rows read: chip 0..4, host 0..5"}},
      // Rows of 5 columns take 2 bytes a channel, 38 bytes: 10 words.
      {"cut width", field(34, 16, 11, 5),
       prefixed(layer, {"next pass's input columns read: chip 3..7, host 3..6",
                        "next pass's input row bytes of a channel: chip 1, host 2",
                        "next pass's input row words (19 channels): chip 5, host 10"})},
      {"row bytes", field(35, 16, 9, 2), {layer + "next pass's input row bytes of a channel: chip 2, host 1"}},
      {"row words rounded down", field(35, 0, 14, 4),
       {layer + "next pass's input row words (19 channels): chip 4, host 5"}},
  };
  expect_cases(mapped, cases);
}

// The FNP3 is told its memory's size (word 17 {15-0}), which its image must hold: 16
// blocks of 8 words. Told 64, it finds blocks of 4 words, no groups; an image of 120
// words holds 15 blocks.
TEST(V1ToldDifferences, FnpThreeMemorySize) {
  test::ModelBuilder b;
  b.input(4, 4, 8, 1);
  b.add("pre", LayerType::FullyConnected, test::fully_connected_params(16));
  auto fc = b.add("fc", LayerType::FullyConnected, test::fully_connected_params(4, {{"weights_bits", 2}}));
  set_values(*fc, "weights", {1});
  Mapped mapped = map_on_duet(b.release());
  // pre runs on the FNP3 and fc on the FNP2, in one pass.
  const std::string layer = "layer 'pre' (FullyConnected): ";
  ASSERT_FALSE(record(mapped.programs, 1).fnp2_filters);
  // pre: 16 neurons of 1-bit weights over 128 inputs, 4 + 4 words each: 128 words.
  const std::vector<Case> cases = {
      {"memory words", register_field(17, 0, 16, 64),
       prefixed(layer, {"memory words of the neurons: chip 64, host 128",
                        "input groups of a neuron's block: chip 0, host 4"})},
      {"short image", [](auto& p) { words(first_layer(p), dma::Target::FnpRam).resize(120); },
       prefixed(layer,
                {"memory image words: chip 120, host at least 128", "neurons in the memory image: chip 15, host 16"})},
  };
  expect_cases(mapped, cases);
}

// in (4 x 4 x 8, 1 bit) -> fc without activation: the host converts its sums by its
// thresholds and steps, which the program information carries: thresholds 3, -2, 0, 7
// and scales 1 / step for steps 1, 0.5, 2, 0.25.
TEST(V1ToldDifferences, OutputConversionOfTheProgramInformation) {
  test::ModelBuilder b;
  b.input(4, 4, 8, 1);
  auto fc = b.add("fc", LayerType::FullyConnected, test::fully_connected_params(4, {{"activation", 0}}));
  set_values(*fc, "weights", {1});
  set_values(*fc, "threshold", {3, -2, 0, 7});
  set_values(*fc, "act_step", {1.0, 0.5, 2.0, 0.25});
  const Mapped mapped = map_on_duet(b.release());
  const std::string layer = "layer 'fc' (FullyConnected): ";
  const std::vector<Case> cases = {
      {"threshold", [](auto& p) { p.at(0).info.conversion_thresholds.at(3) = 8; },
       {layer + "output conversion thresholds (program information): chip 3, -2, 0, 8, host 3, -2, 0, 7"}},
      {"scale", [](auto& p) { p.at(0).info.conversion_scales.at(1) = 4; },
       {layer + "output conversion scales (program information): chip 1, 4, 0.5, 4, host 1, 2, 0.5, 4"}},
      {"activation", [](auto& p) { p.at(0).info.activation = true; },
       {layer + "activation (program information): chip yes, host no"}},
  };
  expect_cases(mapped, cases);
}

// A field of the HRC's register words, which go to the configuration block at offset 8
// with its SRAM blocks.
Alter hrc_field(size_t word, unsigned shift, unsigned width, uint32_t value) {
  return [=](std::vector<ToldProgram>& p) {
    for (auto& track : first_layer(p).tracks) {
      for (auto& b : track) {
        if (b.target == dma::Target::ConfigRegisters && b.offset == 8) {
          return set_bits(&b.payload.at(word), shift, width, value);
        }
      }
    }
    throw std::runtime_error("no HRC register words");
  };
}

// ic (InputConvolutional 16 x 16 x 1 on the HRC: 4 filters 3x3 of weights 1, stride 1,
// Same, no pooling, act bits 2, thresholds 5, steps 1). Register word 0: kernel 3 (0 in
// {5-4}), act bits 2 (1 in {9-8}), one channel {12}, Same ({13} clear), no pooling
// ({16}, {17} clear); word 1 strides of 1: y {2-0}, x {6-4}; word 2 padding value 0
// {7-0}; word 3 padding of 1 on every side: left {2-0}, right {6-4}, top {10-8}, bottom
// {14-12}; word 4 filters - 1 = 3 in {24-16}. Weight bank 0 holds a filter's nine bytes
// in three words: filter 1's row 0 column 1 is word 3 byte 1. Threshold block: two
// words a filter, filter 2's at words 4 and 5.
TEST(V1ToldDifferences, InputConvolutionOnTheHrc) {
  test::ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  test::input_convolutional_params({{"input_width", 16},
                                                    {"input_height", 16},
                                                    {"filters", 4},
                                                    {"stride_x", 1},
                                                    {"stride_y", 1},
                                                    {"pool_type", 0},
                                                    {"act_bits", 2}}));
  set_values(*ic, "weights", {1});
  set_values(*ic, "threshold", {5});
  set_values(*ic, "act_step", {1.0});
  const Mapped mapped = map_on_duet(b.release());
  const std::string layer = "layer 'ic' (InputConvolutional): ";
  using T = dma::Target;
  // The SRAM blocks in their order: the weight bank, then the threshold block.
  const auto sram = [](std::vector<ToldProgram>& p, size_t nth) -> std::vector<uint32_t>& {
    return words(first_layer(p), T::HrcSram, nth);
  };
  const auto one = [&](std::string const& what, Alter alter, std::string const& text) {
    return Case{what, std::move(alter), {layer + text}};
  };
  const std::string same = "Same (top 1, bottom 1, left 1, right 1)";
  const std::vector<Case> cases = {
      one("kernel", hrc_field(0, 4, 2, 1), "kernel: chip 5x5, host 3x3"),
      one("activation bits", hrc_field(0, 8, 2, 2), "activation bits: chip 4, host 2"),
      one("channels", hrc_field(0, 12, 1, 0), "input channels: chip 3, host 1"),
      one("Valid", hrc_field(0, 13, 1, 1), "padding: chip Valid, host " + same),
      one("padding top", hrc_field(3, 8, 3, 2),
          "padding: chip Same (top 2, bottom 1, left 1, right 1), host " + same),
      one("stride x", hrc_field(1, 4, 3, 2), "stride x: chip 2, host 1"),
      one("stride y", hrc_field(1, 0, 3, 3), "stride y: chip 3, host 1"),
      one("padding value", hrc_field(2, 0, 8, 7), "padding value (channel 0): chip 7, host 0"),
      one("row pooling", hrc_field(0, 16, 1, 1), "pooling: chip max 1x2 stride 1x2, host none"),
      // The threshold block holds the four filters' eight words.
      {"filters", hrc_field(4, 16, 9, 4),
       prefixed(layer, {"filters: chip 5, host 4", "filters in the threshold block: chip 4, host 5"})},
      one("weight", [&](auto& p) { set_bits(&sram(p, 0).at(3), 8, 8, 0xFE); },
          "weight (filter 1, channel 0, row 0, column 1): chip -2, host 1"),
      one("threshold", [&](auto& p) { set_bits(&sram(p, 1).at(4), 0, 24, 0xFFFFFF); },
          "threshold (filter 2): chip -1, host 5"),
      one("register words sent again",
          [](auto& p) {
            Block again = block(first_layer(p), T::ConfigRegisters);
            ASSERT_EQ(again.offset, 8);
            set_bits(&again.payload.at(0), 4, 2, 1);
            first_layer(p).tracks.back().push_back(again);
          },
          "kernel: chip 5x5, host 3x3"),
      one("step", [&](auto& p) { set_bits(&sram(p, 1).at(5), 0, 24, 8); },
          "activation step (filter 2): chip 0.5, host 1"),
      // The output of 16 x 16 the HRC computes, before the program's output stage.
      one("HRC output width", [](auto& p) { p.at(0).info.hrc_output_width = 15; },
          "HRC output width (program information): chip 15, host 16"),
  };
  expect_cases(mapped, cases);
}

// ic (InputConvolutional 16 x 16 x 3 on the HRC, padding_value 9): each input plane is
// padded with it, a byte a plane in register word 2: {7-0}, {15-8}, {23-16}.
TEST(V1ToldDifferences, InputConvolutionPaddingOfEveryPlane) {
  test::ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  test::input_convolutional_params(
                      {{"input_width", 16}, {"input_height", 16}, {"input_channels", 3}, {"padding_value", 9}}));
  set_values(*ic, "weights", {1});
  const Mapped mapped = map_on_duet(b.release());
  const std::string layer = "layer 'ic' (InputConvolutional): ";
  const std::vector<Case> cases = {
      {"first plane", hrc_field(2, 0, 8, 0), {layer + "padding value (channel 0): chip 0, host 9"}},
      {"second plane", hrc_field(2, 8, 8, 7), {layer + "padding value (channel 1): chip 7, host 9"}},
      {"third plane", hrc_field(2, 16, 8, 255), {layer + "padding value (channel 2): chip 255, host 9"}},
  };
  expect_cases(mapped, cases);
}

// The first layer's NPs are told the width of the values the model is fed. in (8 x 8 x
// 4, 2 bits) -> layer (Convolutional on one CNP, as convolution() but for its input)
// maps to the program an input of 4 bits with an "output_bits" of 2 would map to: the
// NPs are told the input layer's output width. Fed 4-bit values, the host computes with
// them, which the NPs would read as 2-bit ones: word 3 input bits 2; word 28 rows of 8
// values in 2 bytes a channel (4 at 4 bits) and 2 words over the 4 channels (4); word 4
// 8 rows of those, 16 words (32).
TEST(V1ToldDifferences, InputBitsOfTheValuesFed) {
  test::ModelBuilder b;
  b.input(8, 8, 4, 2, false, "in");
  auto conv = b.add("layer", LayerType::Convolutional, test::convolutional_params(8, {{"act_bits", 2}}));
  set_values(*conv, "weights", {1});
  const Mapped mapped = map_on_duet(b.release());
  EXPECT_EQ(velmo::testing::v1::told_differences(mapped.programs), std::vector<std::string>());
  auto const input = mapped.model->get_layer("in")->params();
  input->set("input_bits", 4);
  input->set("output_bits", 2);
  EXPECT_EQ(velmo::testing::v1::told_differences(mapped.programs),
            prefixed("layer 'layer' (Convolutional): ",
                     {"input bits: chip 2, host 4", "input row bytes of a channel: chip 2, host 4",
                      "input row words (4 channels): chip 2, host 4", "input SRAM words (4 channels): chip 16, host 32"}));
}

// in (33 x 1 x 1, 1 bit) -> f (v1_learning_model: 4 units learning 2 classes, num_weights
// 3, competition 0.25, plasticity 1 decaying by 0.5 to at least 0.5; threshold_learning
// 0, 0x10005, 2, 0x7FFFF and thswap 1, 7, 0, 0xFFFF). Learning image: word 36 learning
// {28} and winners round(0.75 x 3) = 2 {19-0}; word 37 minimum plasticity ceil(3 x 0.5)
// = 2 {15-0}; word 38 after decay ceil(3 x 0.5) = 2 {15-0}. Memory: blocks of 4 headers
// and 2 words (33 inputs of 1 bit); neuron n's header at 6n: label {29-20} of word 1
// (neuron 3 of class 2), num_weights {15-0} of word 2, threshold_learning bits 16-19 in
// {19-16} of word 2 and bits 0-15 in {31-16} of word 3, thswap {15-0} of word 3.
TEST(V1ToldDifferences, LearningRegistersAndNeuronHeaders) {
  const Mapped mapped = map_on_duet(test::v1_learning_model(false, {}, {}));
  const std::string layer = "layer 'f' (FullyConnected): ";
  const auto learn_field = [](size_t word, unsigned shift, unsigned width, uint32_t value) -> Alter {
    return [=](auto& p) {
      set_bits(&words(p.at(0).data.learning->learn_registers, dma::Target::NpRegisters).at(word), shift, width, value);
    };
  };
  const auto header = [](size_t neuron, size_t word, unsigned shift, unsigned width, uint32_t value) -> Alter {
    return [=](auto& p) {
      set_bits(&fnp_memory(p.at(0).data.learning->memory).at(6 * neuron + word), shift, width, value);
    };
  };
  const std::vector<Case> cases = {
      {"winners", learn_field(36, 0, 20, 3), {layer + "learning winners: chip 3, host 2"}},
      {"minimum plasticity", learn_field(37, 0, 16, 1), {layer + "minimum plasticity: chip 1, host 2"}},
      {"plasticity after decay", learn_field(38, 0, 16, 5), {layer + "plasticity after decay: chip 5, host 2"}},
      {"learning off", learn_field(36, 28, 1, 0), {layer + "learning (learning image): chip no, host yes"}},
      {"learning on in the inference image",
       [](auto& p) {
         set_bits(&words(p.at(0).data.learning->infer_registers, dma::Target::NpRegisters).at(36), 28, 1, 1);
       },
       {layer + "learning (inference image): chip yes, host no"}},
      {"label", header(3, 1, 20, 10, 1), {layer + "class label (neuron 3): chip 1, host 2"}},
      {"num_weights", header(0, 2, 0, 16, 4), {layer + "num_weights (neuron 0): chip 4, host 3"}},
      {"threshold_learning", header(1, 3, 16, 16, 6), {layer + "threshold_learning (neuron 1): chip 65542, host 65541"}},
      {"thswap", header(1, 3, 0, 16, 8), {layer + "thswap (neuron 1): chip 8, host 7"}},
  };
  expect_cases(mapped, cases);
  // The layer's own values set otherwise after the map: neuron 2's threshold_learning 2
  // and thswap 0 as the memory image holds them, 3 and 1 on the host.
  set_values(*mapped.model->get_layer("f"), "threshold_learning", {0, 0x10005, 3, 0x7FFFF});
  EXPECT_EQ(velmo::testing::v1::told_differences(mapped.programs),
            std::vector<std::string>{layer + "threshold_learning (neuron 2): chip 2, host 3"});
  set_values(*mapped.model->get_layer("f"), "threshold_learning", {0, 0x10005, 2, 0x7FFFF});
  set_values(*mapped.model->get_layer("f"), "thswap", {1, 7, 1, 0xFFFF});
  EXPECT_EQ(velmo::testing::v1::told_differences(mapped.programs),
            std::vector<std::string>{layer + "thswap (neuron 2): chip 0, host 1"});
}

}  // namespace
