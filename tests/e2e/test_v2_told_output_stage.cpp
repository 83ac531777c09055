// The output stage and input shifts each second-generation NP (and the HRC) is told are
// the values the host computes with: the readers against words worked out by hand from
// the formats; each variable (and an InputConv2D's weights) of the rows of
// told_v2_rows.h changed on the host after the map, giving exactly the text of that
// value; and blocks altered, lengthened or left out.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>
#include <velmo/sim/presets.h>

#include "e2e/told_v2_rows.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v2.h"
#include "support/told_v2_output_stage.h"
#include "support/told_v2_weights.h"

using namespace velmo;
using velmo::testing::v2::StageValues;

namespace {

using Texts = std::vector<std::string>;

std::vector<uint32_t> image(size_t size, std::vector<std::pair<size_t, uint32_t>> const& words) {
  std::vector<uint32_t> out(size, 0);
  for (auto const& [at, value] : words) out[at] = value;
  return out;
}

}  // namespace

// --- the readers against words worked out by hand -------------------------------------

// One filter of output scale 200, bias -1 (0xFF), bias shift 3, output shift -2 (62 in
// six bits), clipping shift 4 and value 255: word 0 = 200 | 0xFF << 8 | 3 << 16 |
// 62 << 21 | 4 << 27 = 0x27C3FFC8, word 1 = 255. With an activation shift of -2 (bits
// 0-4 of 62, 30, in {31-27}; its sign in word 1 {0}) and scale 5 ({8-1}) in place of
// the clipping pair: word 0 = 0xF7C3FFC8, word 1 = 1 | 5 << 1 = 11. A bit past the
// scale (word 1 {9}) lies where no value does.
TEST(V2ToldOutputStage, ReadersReadTheVariableFormats) {
  using velmo::testing::v2::read_np_variables;
  auto plain = read_np_variables({0, 0, 0x27C3FFC8, 255}, 2, false);
  EXPECT_EQ(plain.values.at(1), (StageValues{{"bias", -1},
                                             {"bias_shift", 3},
                                             {"output_scales", 200},
                                             {"output_shift", -2},
                                             {"max_value", 255},
                                             {"max_value_shift", 4}}));
  EXPECT_EQ(plain.stray_words, std::vector<size_t>{});
  auto lut = read_np_variables({0xF7C3FFC8, 11 | 1u << 9}, 1, true);
  EXPECT_EQ(lut.values.at(0), (StageValues{{"bias", -1},
                                           {"bias_shift", 3},
                                           {"output_scales", 200},
                                           {"output_shift", -2},
                                           {"activation_shift", -2},
                                           {"activation_scales", 5}}));
  EXPECT_EQ(lut.stray_words, std::vector<size_t>{1});
}

// The HRC's activation area. Plain: output shift -32 (0x20 in {5-0}), scale 7 in
// {13-6} (0x1C0), clipping shift 31 in {18-14} (0x7C000), clipping value 3 (bit 0 in
// word 0 {19}, bits 1-7 = 1 in word 1 {6-0}), bias shift 17 in word 1 {11-7} (0x880),
// bias -2 in {19-12} (0xFE000): 0x000FC1E0, 0x000FE881. Lookup table: scale 9, bias -1
// in {15-8}, bias shift 17 (1 in {19-16}, its bit 4 in word 1 {0}): 0x0001FF09; output
// shift -1 (63 in {6-1}), activation shift 5 in {12-7}, activation scale 200 in {20-13}:
// 1 | 0x7E | 0x280 | 0x190000 = 0x001902FF.
TEST(V2ToldOutputStage, ReadersReadTheHrcActivationArea) {
  using velmo::testing::v2::read_hrc_activations;
  auto plain = read_hrc_activations({0x000FC1E0, 0x000FE881}, 1, false);
  EXPECT_EQ(plain.values.at(0), (StageValues{{"bias", -2},
                                             {"bias_shift", 17},
                                             {"output_scales", 7},
                                             {"output_shift", -32},
                                             {"max_value", 3},
                                             {"max_value_shift", 31}}));
  EXPECT_EQ(plain.stray_words, std::vector<size_t>{});
  auto lut = read_hrc_activations({0x0001FF09, 0x001902FF}, 1, true);
  EXPECT_EQ(lut.values.at(0), (StageValues{{"bias", -1},
                                           {"bias_shift", 17},
                                           {"output_scales", 9},
                                           {"output_shift", -1},
                                           {"activation_shift", 5},
                                           {"activation_scales", 200}}));
  // Word 0 {20}: past the lookup table's first word.
  EXPECT_EQ(read_hrc_activations({0x0011FF09, 0x001902FF}, 1, true).stray_words, std::vector<size_t>{0});
}

// An FNP neuron's header bytes: bias -3 (0xFD), bias shift 2, clipping value 100 (0x64)
// and shift 1, output scale 9, output shift -4 (0xFC); neuron 1 of blocks of 3 words at
// word 3: 0x016402FD, 0x0000FC09. Lookup tables: on a CNP word 1 holds entries 2 (-1,
// 0x3FFF in {13-0}) and 3 (5 in {29-16}), and word 0 {14} lies between two entries; on
// the HRC word 7 holds entry 7 (-8192, 0x2000).
TEST(V2ToldOutputStage, ReadersReadNeuronHeadersAndLookupTables) {
  EXPECT_EQ(velmo::testing::v2::read_fnp_headers(image(6, {{3, 0x016402FD}, {4, 0x0000FC09}}), 3, 2).values.at(1),
            (StageValues{{"bias", -3},
                         {"bias_shift", 2},
                         {"output_scales", 9},
                         {"output_shift", -4},
                         {"max_value", 100},
                         {"max_value_shift", 1},
                         {"header bytes 6 and 7", 0}}));
  using velmo::testing::v2::read_lookup_table;
  auto cnp = read_lookup_table(image(1024, {{0, 1u << 14}, {1, 0x00053FFF}}), false);
  ASSERT_EQ(cnp.values.size(), 2048u);
  EXPECT_EQ(std::vector<int32_t>(cnp.values.begin(), cnp.values.begin() + 4), (std::vector<int32_t>{0, 0, -1, 5}));
  EXPECT_EQ(cnp.stray_words, std::vector<size_t>{0});
  auto hrc = read_lookup_table(image(2048, {{7, 0x2000}}), true);
  EXPECT_EQ(hrc.values.at(7), -8192);
  EXPECT_EQ(hrc.stray_words, std::vector<size_t>{});
}

// The HRC's weight banks: three words a chunk of nine weights, a filter's chunks of its
// own. Kernel 3 on one channel fills bank 0's 192 chunks first (200 filters: 576 words,
// then 24 in bank 1); kernel 4 alternates over banks 0 and 1, a filter's first nine
// weights in bank 0 at word 3f, its last seven in bank 1 at 3f; kernel 5 goes round
// the three; three channels take a bank each. Kernel 4, 3 filters: filter 0's weight
// (2, 0) is position 8, byte 8 of bank 0 (word 2 {7-0}); filter 2's (2, 3) position 11,
// byte 2 of its second chunk (chunk 5: bank 1, word 6 {23-16}); word 8 {8} (a chunk's
// third word holds one weight) is stray.
TEST(V2ToldOutputStage, ReadersReadTheHrcWeightBanks) {
  using velmo::testing::v2::hrc_bank_words;
  using Words = std::array<uint64_t, 3>;
  EXPECT_EQ(hrc_bank_words(3, 1, 200), (Words{576, 24, 0}));
  EXPECT_EQ(hrc_bank_words(4, 1, 3), (Words{9, 9, 0}));
  EXPECT_EQ(hrc_bank_words(5, 1, 1), (Words{3, 3, 3}));
  EXPECT_EQ(hrc_bank_words(7, 1, 1), (Words{6, 6, 6}));
  EXPECT_EQ(hrc_bank_words(4, 3, 2), (Words{12, 12, 12}));
  EXPECT_EQ(hrc_bank_words(9, 1, 1), std::nullopt);
  EXPECT_EQ(hrc_bank_words(3, 1, 577), std::nullopt);
  const auto read = velmo::testing::v2::read_hrc_weights(
      {image(9, {{2, 0xFF}}), image(9, {{6, 0x7F0000}, {8, 0x100}}), {}}, 4, 1, 3);
  std::vector<int32_t> expected(48, 0);
  expected[8] = -1;
  expected[(2 * 4 + 2) * 4 + 3] = 0x7F;
  EXPECT_EQ(read.values, expected);
  EXPECT_EQ(read.stray_words, (std::array<std::vector<size_t>, 3>{{{}, {8}, {}}}));
}

// --- every kind on the chip -----------------------------------------------------------
// (told_v2_rows.h; V2ToldWeights.EveryFormatIsToldTheWeightsAndValuesTheHostComputesWith
// maps every row and finds no difference)

namespace {

void set_element(Dense& tensor, size_t i, int value) {
  switch (tensor.type()) {
    case TensorType::int32: return tensor.set_index<int32_t>(i, value);
    case TensorType::uint8: return tensor.set_index<uint8_t>(i, static_cast<uint8_t>(value));
    default: return tensor.set_index<int8_t>(i, static_cast<int8_t>(value));
  }
}
int element(Dense const& tensor, size_t i) {
  switch (tensor.type()) {
    case TensorType::int32: return tensor.at_index<int32_t>(i);
    case TensorType::uint8: return tensor.at_index<uint8_t>(i);
    default: return tensor.at_index<int8_t>(i);
  }
}

}  // namespace

namespace {

// A row's "layer", the filter (channel, neuron) and the input channel (a Dense1D's
// input) whose values the host is made to compute with otherwise after the map, and the
// lookup-table entries: low and high in the table and, on a CNP, in both halves of a
// word ({13-0} an even entry, {29-16} an odd one); the nouns the check names them by.
struct Kind {
  std::string row;
  std::string filter_noun;
  size_t filter;
  size_t input;
  std::vector<size_t> entries = {4, 1001, 1500};
};

const char* const kStageVariables[] = {"input_shift",     "bias",      "bias_shift",      "output_shift",
                                       "output_scales",   "max_value", "max_value_shift", "activation_shift",
                                       "activation_scales", "lut_values"};

// One element of `variable` of the row's "layer" (its weights at `index` for the HRC's
// weight texts) set one step away inside its range after the map: exactly `text` with
// "{chip}" and "{host}" the two values is reported.
void expect_changed(test::SimChip const& chip, test::ToldRow const& row, std::string const& variable, size_t index,
                    std::string text) {
  SCOPED_TRACE(row.name + ": " + variable);
  auto model = test::mapped(chip, row);
  auto layer = model->get_layer("layer");
  auto tensor = layer->variables()->get(variable);
  const int told = element(*tensor, index);
  // One step inside the variable's range: down from the top of a 3-bit or 5-bit shift
  // or of a byte.
  const bool top = (variable == "input_shift" && told == 7) ||
                   (variable.find("shift") != std::string::npos && told >= 31) || told >= 127;
  const int computed = top ? told - 1 : told + 1;
  set_element(*tensor, index, computed);
  text.replace(text.find("{chip}"), 6, std::to_string(told));
  text.replace(text.find("{host}"), 6, std::to_string(computed));
  const std::string prefix = std::string("layer 'layer' (") + layer_type_name(layer->params()->layer_type()) + "): ";
  EXPECT_EQ(velmo::testing::v2::told_differences(*model), Texts{prefix + text});
}

}  // namespace

// Every output-stage variable and input shift of every kind, one element changed after
// the map (a run would refuse until the model is mapped again; the check reads the
// program all the same): exactly that value is reported, with what the chip is told
// and what the host computes with; so is a weight of the HRC.
TEST(V2ToldOutputStage, AValueTheHostComputesWithOtherwiseIsReported) {
  const std::vector<Kind> kinds = {
      {"Conv2D split over filters and width", "filter", 27, 5},
      {"Conv2D lookup table", "filter", 4, 3},
      {"DepthwiseConv2D split over channel groups", "channel", 50, 50},
      {"DepthwiseConv2D lookup table", "channel", 1, 1},
      {"Conv2DTranspose split over filters and width", "filter", 12, 7},
      {"DepthwiseConv2DTranspose split over channel groups", "channel", 26, 26},
      {"BufferTempConv fifo 3", "filter", 25, 2},
      {"DepthwiseBufferTempConv input channels 5", "channel", 4, 4},
      {"BufferTempConv behind a Concatenate", "filter", 6, 5},
      {"DepthwiseBufferTempConv behind a Concatenate", "channel", 5, 6},
      {"Dense1D flat", "neuron", 9, 77},
      {"Dense1D channel rows padded", "neuron", 3, 37},
      {"Dense1D rows padded, 4-bit inputs", "neuron", 6, 45},
      {"InputConv2D three channels", "filter", 6, 0},
      {"InputConv2D lookup table", "filter", 4, 0, {4, 1500, 2047}},
  };
  test::SimChip chip(sim::presets::bench_v2());
  const auto all = test::told_rows();
  for (auto const& kind : kinds) {
    test::ToldRow const& row = test::told_row(all, kind.row);
    auto variables = row.build()->get_layer("layer")->variables();
    for (std::string const variable : kStageVariables) {
      if (!variables->find(variable)) continue;
      const bool input = variable == "input_shift", entry = variable == "lut_values";
      const std::string noun = input ? (kind.filter_noun == "neuron" ? "input" : "channel")
                                     : entry ? "entry" : kind.filter_noun;
      const std::vector<size_t> indices = input ? std::vector<size_t>{kind.input}
                                          : entry ? kind.entries
                                                  : std::vector<size_t>{kind.filter};
      for (const size_t index : indices) {
        expect_changed(chip, row, variable, index,
                       variable + " (" + noun + " " + std::to_string(index) + "): chip {chip}, host {host}");
      }
    }
  }
  // Weights [x, y, c, f]: element (1, 2, 0, 3) of 3 x 3 x 3 x 8 at ((1 x 3 + 2) x 3 + 0)
  // x 8 + 3 = 123; of 5 x 5 x 1 x 4, (4, 3, 0, 2) at (4 x 5 + 3) x 4 + 2 = 94.
  expect_changed(chip, test::told_row(all, "InputConv2D three channels"), "weights", 123,
                 "weight (filter 3, channel 0, row 2, column 1) of the HRC: chip {chip}, host {host} (1 weight of the "
                 "HRC differs)");
  expect_changed(chip, test::told_row(all, "InputConv2D one channel kernel 5"), "weights", 94,
                 "weight (filter 2, channel 0, row 3, column 4) of the HRC: chip {chip}, host {host} (1 weight of the "
                 "HRC differs)");
}

// --- blocks told otherwise ------------------------------------------------------------

namespace {

using velmo::testing::Block;
using velmo::testing::v2::LayerRecord;
using velmo::testing::v2::LayerRecords;

LayerRecord record_of(Model const& model, std::string const& name) {
  std::vector<std::string> problems;
  for (auto& record :
       velmo::testing::v2::records_by_layer(velmo::testing::decode_hardware_sequences(model, &problems))) {
    if (record.layer->get_name() == name) return record;
  }
  throw std::runtime_error("no record of " + name);
}

Texts stage_differences(LayerRecord const& record) {
  Texts out;
  velmo::testing::v2::output_stage_differences(record, &out);
  return out;
}

Texts weight_differences(LayerRecord const& record) {
  Texts out;
  velmo::testing::v2::weight_differences(record, &out);
  return out;
}

std::vector<Block>::iterator find_block(LayerRecord& record, dma::Target target, uint16_t offset = 0) {
  return std::find_if(record.blocks.begin(), record.blocks.end(),
                      [&](Block const& b) { return b.target == target && b.offset == offset; });
}

// A record altered: what the output stage check then reports, and the weight check
// where `weights` is given.
struct Altered {
  const char* what;
  std::function<void(LayerRecord&)> alter;
  Texts expected;
  std::optional<Texts> weights = std::nullopt;
};

// The data block after the select word of the HRC's SRAM area `select`.
std::vector<Block>::iterator area_data(LayerRecord& r, uint32_t select) {
  for (auto it = r.blocks.begin(); it != r.blocks.end(); ++it) {
    if (it->target == dma::Target::ConfigRegisters && it->offset == 32 && it->payload.at(0) == select) {
      return std::next(it);
    }
  }
  throw std::runtime_error("no such area");
}

void expect_reported(LayerRecord const& record, std::vector<Altered> const& cases) {
  for (Altered const& k : cases) {
    SCOPED_TRACE(k.what);
    LayerRecord altered = record;
    k.alter(altered);
    EXPECT_EQ(stage_differences(altered), k.expected);
    if (k.weights) {
      EXPECT_EQ(weight_differences(altered), *k.weights);
    }
  }
}

}  // namespace

// c (Conv2D of 8 filters over 8 x 8 x 3, ReLU, on one NP, variables patterned): its
// variables block is 16 words, its input-shift block 2 (three shifts, five zero bytes).
// Filter 3 told the hand-worked words of the format's example (0x27C3FFC8, 255) where
// the host computes with bias 22, bias shift 10, scale 34, output shift -5, clipping
// value 44 and shift 23, in the block or in a copy sent after it (the chip keeps the
// last); channel 2's shift told 5 (word 0 {23-16}) where the host shifts by 3, and byte
// 4 (word 1 {7-0}) set past the three channels. Its 8-bit 3 x 3 weights: filter 0's
// row 0 column 0 of channel 0 is byte 0, the host's element 0 of [x, y, c, f] patterned
// (0 x 37 + 11) mod 256 - 128 = -117; a copy of the block sent after it with that byte 0.
TEST(V2ToldOutputStage, BlocksToldOtherwiseOrNotAtAllAreReported) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 3);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8));
  b.conv("next");
  auto model = b.release();
  for (auto const& layer : model->layers()) test::pattern_variables(*layer);
  model->map(chip.device(), true);
  const LayerRecord record = record_of(*model, "c");
  EXPECT_EQ(stage_differences(record), Texts{});
  const std::string np = velmo::testing::v2::np_text(layer_mapping(*model->get_layer("c"))->components->front().ident);
  const std::string c = "layer 'c' (Conv2D): ";
  auto tell_filter_3 = [](std::vector<uint32_t>& words) {
    words.at(6) = 0x27C3FFC8;
    words.at(7) = 255;
  };
  const Texts filter_3 = {c + "bias (filter 3): chip -1, host 22", c + "bias_shift (filter 3): chip 3, host 10",
                          c + "output_scales (filter 3): chip 200, host 34",
                          c + "output_shift (filter 3): chip -2, host -5",
                          c + "max_value (filter 3): chip 255, host 44",
                          c + "max_value_shift (filter 3): chip 4, host 23"};
  expect_reported(record, {
      {"filter 3's words", [&](LayerRecord& r) { tell_filter_3(find_block(r, dma::Target::NpVariables)->payload); },
       filter_3},
      {"the variables sent again with filter 3's words",
       [&](LayerRecord& r) {
         Block again = *find_block(r, dma::Target::NpVariables);
         tell_filter_3(again.payload);
         r.blocks.push_back(again);
       },
       filter_3},
      {"the weights sent again with the first weight 0",
       [](LayerRecord& r) {
         Block again = *find_block(r, dma::Target::NpWeights96);
         again.payload.at(0) &= ~0xFFu;
         r.blocks.push_back(again);
       },
       {},
       Texts{c + "weight (filter 0, channel 0, row 0, column 0) of " + np + ": chip 0, host -117 (1 weight of the NP "
                 "differs)"}},
      {"a word past the filters",
       [](LayerRecord& r) { find_block(r, dma::Target::NpVariables)->payload.push_back(1); },
       {c + "variables of " + np + ": chip 17 words, host 16 words",
        c + "variables of " + np + ": bits set where no value lies, first in word 16"}},
      {"no variables", [](LayerRecord& r) { r.blocks.erase(find_block(r, dma::Target::NpVariables)); },
       {c + "variables of " + np + ": chip none"}},
      {"shift of channel 2",
       [](LayerRecord& r) {
         auto& word = find_block(r, dma::Target::NpInputShift)->payload.at(0);
         word = (word & ~0xFF0000u) | 5u << 16;
       },
       {c + "input_shift (channel 2): chip 5, host 3"}},
      {"a shift past the channels", [](LayerRecord& r) { find_block(r, dma::Target::NpInputShift)->payload.at(1) = 3; },
       {c + "input shifts of " + np + ": bits set where no value lies, first in word 1"}},
      {"no input shifts", [](LayerRecord& r) { r.blocks.erase(find_block(r, dma::Target::NpInputShift)); },
       {c + "input shifts of " + np + ": chip none"}},
  });
}

// ic (InputConv2D over 16 x 16 x 3, 8 filters, ReLU, max pooling, variables patterned): its SRAM
// areas follow select words at offset 32 naming one area each ({0}, {1}, {2} the
// banks, {31} the activation area). The activation area left out; filter 2's words
// told (0x000FC1E0, 0x000FE881), the hand-worked words of output shift -32, scale 7,
// clipping shift 31 and value 3, bias shift 17 and bias -2, where the host computes with
// output shift -10, scale 23, clipping shift 16 and value 31, bias shift 7 and bias -15;
// bank 0's select word naming banks 0 and 1; the area's data written twice; a select
// word with its data block removed, last in the record or followed by the next select;
// the area's data written again with filter 2's words (the chip keeps the last);
// a select word of banks 0 and 1 added last; the activation area's data block at
// offset 44 where the SRAM data go at 40; a select block, two words {the select word,
// 0}, with a bit set in its second word or a third word. With bank 1's data left out the weight check
// finds the bank missing and channel 1's 72 weights read 0: weights [x, y, c, f] of
// 3 x 3 x 3 x 8, (0, 0, 1, 0) at 8 is (8 x 37 + 11) mod 256 - 128 = -77 (patterned),
// and only element 17 (channel 2) patterns to 0.
TEST(V2ToldOutputStage, HrcAreasToldOtherwiseOrNotAtAllAreReported) {
  test::SimChip chip(sim::presets::bench_v2());
  auto model = test::mapped(chip, test::told_row(test::told_rows(), "InputConv2D three channels"));
  const LayerRecord record = record_of(*model, "layer");
  EXPECT_EQ(stage_differences(record), Texts{});
  const std::string ic = "layer 'layer' (InputConv2D): ";
  auto const& area = area_data;
  expect_reported(record, {
      {"no activation area, its select word left last", [&](LayerRecord& r) { r.blocks.erase(area(r, 1u << 31)); },
       {ic + "HRC SRAM activation area: selected but no data follows", ic + "activation area of the HRC: chip none"}},
      {"bank 1's data left out, its select word followed by bank 2's",
       [&](LayerRecord& r) { r.blocks.erase(area(r, 2)); },
       {ic + "HRC SRAM weight bank 1: selected but no data follows"},
       Texts{ic + "weights of the HRC's weight bank 1: chip none",
             ic + "weight (filter 0, channel 1, row 0, column 0) of the HRC: chip 0, host -77 (72 weights of the "
                  "HRC differ)"}},
      {"a select word of two banks added last",
       [&](LayerRecord& r) {
         Block select = *std::prev(area(r, 1));
         select.payload.at(0) = 3;
         r.blocks.push_back(select);
       },
       {ic + "HRC SRAM select word naming no single area: no data follows"}},
      {"filter 2's words",
       [&](LayerRecord& r) {
         auto& words = area(r, 1u << 31)->payload;
         words.at(4) = 0x000FC1E0;
         words.at(5) = 0x000FE881;
       },
       {ic + "bias (filter 2): chip -2, host -15", ic + "bias_shift (filter 2): chip 17, host 7",
        ic + "output_scales (filter 2): chip 7, host 23", ic + "output_shift (filter 2): chip -32, host -10",
        ic + "max_value (filter 2): chip 3, host 31", ic + "max_value_shift (filter 2): chip 31, host 16"}},
      {"a select word of two banks", [&](LayerRecord& r) { std::prev(area(r, 1))->payload.at(0) = 3; },
       {ic + "HRC SRAM data: its select word names no single area"}},
      {"an area written twice",
       [&](LayerRecord& r) {
         auto data = area(r, 1u << 31);
         const Block select = *std::prev(data), copy = *data;
         r.blocks.insert(r.blocks.end(), {select, copy});
       },
       {ic + "HRC SRAM activation area: written twice"}},
      {"an area written twice, filter 2's words the second time",
       [&](LayerRecord& r) {
         auto data = area(r, 1u << 31);
         Block const select = *std::prev(data);
         Block copy = *data;
         copy.payload.at(4) = 0x000FC1E0;
         copy.payload.at(5) = 0x000FE881;
         r.blocks.insert(r.blocks.end(), {select, copy});
       },
       {ic + "HRC SRAM activation area: written twice", ic + "bias (filter 2): chip -2, host -15",
        ic + "bias_shift (filter 2): chip 17, host 7", ic + "output_scales (filter 2): chip 7, host 23",
        ic + "output_shift (filter 2): chip -32, host -10", ic + "max_value (filter 2): chip 3, host 31",
        ic + "max_value_shift (filter 2): chip 31, host 16"}},
      {"the activation area's data at offset 44", [&](LayerRecord& r) { area(r, 1u << 31)->offset = 44; },
       {ic + "HRC SRAM activation area: written at offset 44"}},
      {"bank 0's select block with a bit in its second word",
       [&](LayerRecord& r) { std::prev(area(r, 1))->payload.at(1) = 1u << 4; },
       {ic + "HRC SRAM select block of weight bank 0: bits set where no value lies, first in word 1"}},
      {"the activation area's select block with a third word",
       [&](LayerRecord& r) { std::prev(area(r, 1u << 31))->payload.push_back(0); },
       {ic + "HRC SRAM select block of activation area: chip 3 words, host 2 words"}},
  });
}

// Every block of a table or an HRC area read to its end: a bit set where no value lies
// and a word appended, each reported. A CNP's lookup table (layer: Conv2D lookup
// table) holds two 14-bit entries a word, in {13-0} and {29-16}: {15} and {31} hold
// none; 1024 words. The HRC (layer: InputConv2D lookup table, 3 channels, kernel 3, 8
// filters): a lookup-table entry a word in {13-0}, 2048 words; the activation area of a
// lookup-table activation two words a filter of 20 and 21 bits, 16 words; each weight
// bank a chunk of three words a filter, the nine bytes of its kernel in the first nine
// bytes, so bits 8-31 of the third word hold none: 24 words.
TEST(V2ToldOutputStage, TablesAndHrcAreasAreReadToTheirEnd) {
  test::SimChip chip(sim::presets::bench_v2());
  const auto rows = test::told_rows();
  auto conv = test::mapped(chip, test::told_row(rows, "Conv2D lookup table"));
  const LayerRecord conv_record = record_of(*conv, "layer");
  EXPECT_EQ(stage_differences(conv_record), Texts{});
  LayerRecord probe = conv_record;
  const auto lut = find_block(probe, dma::Target::NpLut);
  ASSERT_NE(lut, probe.blocks.end());
  ASSERT_EQ(lut->payload.size(), 1024u);
  const std::string c = "layer 'layer' (Conv2D): ", np = velmo::testing::v2::np_text(lut->np);
  expect_reported(conv_record, {
      {"a CNP's table: bit 31 of word 700",
       [](LayerRecord& r) { find_block(r, dma::Target::NpLut)->payload.at(700) |= 1u << 31; },
       {c + "lookup table of " + np + ": bits set where no value lies, first in word 700"}},
      {"a CNP's table: bit 15 of word 3",
       [](LayerRecord& r) { find_block(r, dma::Target::NpLut)->payload.at(3) |= 1u << 15; },
       {c + "lookup table of " + np + ": bits set where no value lies, first in word 3"}},
      {"a CNP's table: a word of 0 appended",
       [](LayerRecord& r) { find_block(r, dma::Target::NpLut)->payload.push_back(0); },
       {c + "lookup table of " + np + ": chip 1025 words, host 1024 words"}},
  });

  auto hrc = test::mapped(chip, test::told_row(rows, "InputConv2D lookup table"));
  const LayerRecord hrc_record = record_of(*hrc, "layer");
  EXPECT_EQ(stage_differences(hrc_record), Texts{});
  EXPECT_EQ(weight_differences(hrc_record), Texts{});
  probe = hrc_record;
  ASSERT_EQ(area_data(probe, 1u << 29)->payload.size(), 2048u);
  ASSERT_EQ(area_data(probe, 1u << 31)->payload.size(), 16u);
  for (uint32_t bank : {1u, 2u, 4u}) ASSERT_EQ(area_data(probe, bank)->payload.size(), 24u);
  const std::string ic = "layer 'layer' (InputConv2D): ";
  auto word = [](uint32_t select, size_t at, uint32_t bits) {
    return [=](LayerRecord& r) { area_data(r, select)->payload.at(at) |= bits; };
  };
  auto appended = [](uint32_t select) {
    return [=](LayerRecord& r) { area_data(r, select)->payload.push_back(0); };
  };
  expect_reported(hrc_record, {
      {"the HRC's table: bit 14 of word 1800", word(1u << 29, 1800, 1u << 14),
       {ic + "lookup table of the HRC: bits set where no value lies, first in word 1800"}},
      {"the HRC's table: a word of 0 appended", appended(1u << 29),
       {ic + "lookup table of the HRC: chip 2049 words, host 2048 words"}},
      {"the activation area: bit 21 of filter 5's second word", word(1u << 31, 11, 1u << 21),
       {ic + "activation area of the HRC: bits set where no value lies, first in word 11"}},
      {"the activation area: a word of 0 appended", appended(1u << 31),
       {ic + "activation area of the HRC: chip 17 words, host 16 words"}},
      {"weight bank 2: bit 8 of filter 6's third word", word(4, 20, 1u << 8), {},
       Texts{ic + "weights of the HRC's weight bank 2: bits set where no weight lies, first in word 20"}},
      {"weight bank 1: a word of 0 appended", appended(2), {},
       Texts{ic + "weight words of the HRC's weight bank 1: chip 25, host 24"}},
  });
}

// layer (Dense1D rows padded, 4-bit inputs: 3 x 2 x 8 after a CNP): its input-shift
// block lays out each row's channels as 3 values and one padding value (4-bit values
// pad each channel's run to whole bytes), a shift byte a value position: byte 4c + 3 of
// a row is padding, so word 5 {31-24} (channel 5's, row 0) holds no shift. Its neurons
// take blocks of 10 words of its FNP's memory block (two header words, then
// (3 + 1) x 8 x 2 4-bit weights in 8 words): neuron 2's header bytes 6 and 7 are word
// 21 {31-16}.
TEST(V2ToldOutputStage, DenseStageBitsWhereNoValueLiesAreReported) {
  test::SimChip chip(sim::presets::bench_v2());
  auto model = test::mapped(chip, test::told_row(test::told_rows(), "Dense1D rows padded, 4-bit inputs"));
  const LayerRecord record = record_of(*model, "layer");
  EXPECT_EQ(stage_differences(record), Texts{});
  const std::string np =
      velmo::testing::v2::np_text(layer_mapping(*model->get_layer("layer"))->components->front().ident);
  const std::string d = "layer 'layer' (Dense1D): ";
  expect_reported(record, {
      {"a padding byte's bit",
       [](LayerRecord& r) { find_block(r, dma::Target::NpInputShift)->payload.at(5) |= 1u << 28; },
       {d + "input shifts of " + np + ": bits set where no value lies, first in word 5"}},
      {"neuron 2's header byte 6",
       [](LayerRecord& r) { find_block(r, dma::Target::FnpRam)->payload.at(21) |= 5u << 16; },
       {d + "header bytes 6 and 7 (neuron 2): chip 5, host 0"}},
  });
}
