// What each first-generation NP is told, read back from the program, against what the
// host computes for its layer: for every layer kind that maps on simulated duet_v1 and
// tz318_v1_flash chips, each parameter over the values the rules accept (edges and a
// few inside), and layers split over several NPs. Each row's smallest model is mapped
// with hw_only; a value the rules refuse is skipped, and a model that maps must leave no
// difference.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/learning_params.h>
#include <velmo/sequence.h>
#include <velmo/sim/presets.h>
#include <velmo/variables.h>

#include "e2e/chip_models.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v1.h"
#include "support/told_v1_weights.h"

using namespace velmo;
using velmo::test::set_values;

namespace {

struct Row {
  std::string label;
  std::function<std::unique_ptr<Model>()> build;
  bool split = false;  // its layer "layer" runs on several NPs
  // Columns and filters a CNP takes at most (0: the chip's own).
  uint32_t max_width = 0, max_filters = 0;
  bool passes = false;  // its first sequence runs in several passes
};


using Tweak = std::function<void(Layer&)>;

// input (w x h x c, `bits` bits) -> layer of `type`: the smallest model of one CNP or
// FNP layer, with a Convolutional "next" after a max-pooled layer (which cannot end a
// sequence). Separable weights are 1 unless `tweak` sets others (all-zero ones are
// refused).
std::unique_ptr<Model> one_layer(LayerType type, test::Params const& params, uint32_t w = 8, uint32_t h = 8,
                                 uint32_t c = 8, int bits = 2, Tweak const& tweak = {}) {
  test::ModelBuilder b;
  b.input(w, h, c, bits);
  auto layer = b.add("layer", type, params);
  if (type == LayerType::SeparableConvolutional) {
    test::fill_variable(*layer, "weights", 1);
    test::fill_variable(*layer, "weights_pw", 1);
  }
  if (tweak) tweak(*layer);
  auto const pool = params.find("pool_type");
  if (pool != params.end() && pool->second == static_cast<int>(PoolType::Max)) {
    b.add("next", LayerType::Convolutional, test::convolutional_params(8));
  }
  return b.release();
}

// ic (InputConvolutional w x h, `params` over the probe's) with weights of 1.
std::unique_ptr<Model> hrc(test::Params const& params, uint32_t w = 16, uint32_t h = 16, Tweak const& tweak = {}) {
  test::ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  test::input_convolutional_params(
                      test::with({{"input_width", int(w)}, {"input_height", int(h)}}, params)));
  test::fill_variable(*ic, "weights", 1);
  if (tweak) tweak(*ic);
  return b.release();
}

// Thresholds across the 20-bit range and steps in sixteenths, filter by filter.
const Tweak kThresholdsAndSteps = [](Layer& layer) {
  set_values(layer, "threshold", {-524288, 524287, 0, -1, 37, 1000});
  set_values(layer, "act_step", {0.0625, 1.0, 2.5, 65535.9375, 7.25});
};
const Tweak kHrcThresholdsAndSteps = [](Layer& layer) {
  set_values(layer, "threshold", {-8388608, 8388607, 0, -1, 37});
  set_values(layer, "act_step", {0.0625, 1.0, 2.5, 1048575.9375, 7.25});
};
Tweak step(double value) {
  return [value](Layer& layer) { set_values(layer, "act_step", {value}); };
}

// Weights spread over lowest..highest ("weights_pw" too, where the layer has them),
// then `then`.
Tweak varied_weights(int lowest, int highest, Tweak const& then) {
  return [=](Layer& layer) {
    std::vector<double> values;
    for (int i = 0; i < 97; ++i) values.push_back(lowest + (i * 37 + i / 5) % (highest - lowest + 1));
    set_values(layer, "weights", values);
    if (layer.params()->layer_type() == LayerType::SeparableConvolutional) set_values(layer, "weights_pw", values);
    if (then) then(layer);
  };
}

// A parameter of `params`, or `fallback` when it has none.
int param_or(test::Params const& params, const char* key, int fallback) {
  auto const found = params.find(key);
  return found == params.end() ? fallback : found->second;
}

// The weights each kind stores: standard 4-bit ones sign and magnitude, narrower ones
// -1..1 in two planes (1x1 kernels and 2 bits) or 0..1 in one; separable ones two's
// complement.
Tweak convolution_weights(LayerType type, test::Params const& params, Tweak const& then) {
  const int bits = param_or(params, "weights_bits", 4), kernel = param_or(params, "kernel_width", 3);
  if (type == LayerType::SeparableConvolutional) {
    return varied_weights(-(1 << (bits - 1)), (1 << (bits - 1)) - 1, then);
  }
  if (bits == 4) return varied_weights(-7, 7, then);
  return varied_weights(kernel == 1 || bits == 2 ? -1 : 0, 1, then);
}

void add_convolution_rows(std::vector<Row>* rows, LayerType type) {
  const std::string kind = type == LayerType::Convolutional ? "Convolutional" : "SeparableConvolutional";
  const auto params = [](test::Params const& overrides) { return test::convolutional_params(8, overrides); };
  const auto row = [&](std::string const& label, test::Params const& overrides, uint32_t w = 8, uint32_t h = 8,
                       uint32_t c = 8, int bits = 2, Tweak const& tweak = {}) {
    rows->push_back({kind + " " + label,
                     [=] {
                       return one_layer(type, params(overrides), w, h, c, bits,
                                        convolution_weights(type, overrides, tweak));
                     },
                     label.rfind("split", 0) == 0});
  };
  for (int k : {1, 3, 5, 7}) {
    for (int wb : {1, 2, 4}) {
      row("kernel " + std::to_string(k) + " weights_bits " + std::to_string(wb),
          {{"kernel_width", k}, {"kernel_height", k}, {"weights_bits", wb}});
    }
  }
  // Stride 2: even and odd inputs (an odd one pads its first row), 3 is refused.
  for (int s : {1, 2, 3}) {
    for (uint32_t side : {7u, 8u, 9u}) {
      row("stride " + std::to_string(s) + " input " + std::to_string(side), {{"stride_x", s}, {"stride_y", s}}, side,
          side);
    }
  }
  row("stride 2 input 9x6", {{"stride_x", 2}, {"stride_y", 2}}, 9, 6);
  row("padding Valid", {{"padding", 0}});
  for (int bits : {1, 2, 4}) row("input bits " + std::to_string(bits), {}, 8, 8, 8, bits);
  for (int act : {1, 2, 4}) row("act_bits " + std::to_string(act), {{"act_bits", act}});
  row("no activation", {{"activation", 0}});
  for (int p : {1, 2, 3}) {
    // A pooling stride of 0 computes as 1, a negative one as the window.
    for (int s = -1; s <= p; ++s) {
      const test::Params pool = {{"pool_type", 1},        {"pooling_width", p},   {"pooling_height", p},
                                 {"pooling_stride_x", s}, {"pooling_stride_y", s}};
      row("max pool " + std::to_string(p) + " stride " + std::to_string(s), pool);
      row("max pool " + std::to_string(p) + " stride " + std::to_string(s) + " input 7", pool, 7, 7);
    }
  }
  row("max pool 2 after stride 2", {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2},
                                    {"pooling_stride_x", 2}, {"pooling_stride_y", 2}, {"stride_x", 2},
                                    {"stride_y", 2}});
  row("global average pool", {{"pool_type", 2}, {"pooling_width", -1}, {"pooling_height", -1}});
  row("global average pool input 32x3", {{"pool_type", 2}, {"pooling_width", -1}, {"pooling_height", -1}}, 32, 3);
  for (int f : {1, 9, 64}) {
    rows->push_back({kind + " filters " + std::to_string(f), [=] {
                       return one_layer(type, test::convolutional_params(f), 8, 8, 8, 2,
                                        convolution_weights(type, {}, {}));
                     }});
  }
  row("one channel", {}, 8, 8, 1);
  row("thresholds and steps", {}, 8, 8, 8, 2, kThresholdsAndSteps);
  row("act_step 8.03", {}, 8, 8, 8, 2, step(8.03));
  // Split over several NPs: by width, by height, by filters, strided and pooled.
  row("split by width", {}, 80, 8);
  row("split by width stride 2", {{"stride_x", 2}, {"stride_y", 2}}, 70, 9);
  row("split by width max pool 3 stride 2",
      {{"pool_type", 1}, {"pooling_width", 3}, {"pooling_height", 3}, {"pooling_stride_x", 2}, {"pooling_stride_y", 2}},
      71, 8);
  row("split by width max pool 2 stride 2",
      {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2}, {"pooling_stride_y", 2}},
      70, 9);
  row("split by width max pool 2 stride 2 after stride 2",
      {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2}, {"pooling_stride_y", 2},
       {"stride_x", 2}, {"stride_y", 2}},
      35, 29, 32, 4);
  row("split by height", {}, 8, 300, 2);
  row("split by height max pool 2 stride 2 after stride 2",
      {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2}, {"pooling_stride_y", 2},
       {"stride_x", 2}, {"stride_y", 2}},
      9, 301, 2);
  rows->push_back({kind + " split by filters", [=] {
                     return one_layer(type, test::convolutional_params(600, {{"weights_bits", 2}}), 8, 8, 2, 2,
                                      convolution_weights(type, {{"weights_bits", 2}}, kThresholdsAndSteps));
                   },
                   true});
  // Two passes: at 4 columns and one filter an NP, c0's 2 x 10 NPs and c1's 2 x 19
  // leave too few of the 76 CNPs for "layer", which opens a second pass on c0's NPs and
  // others. c0's images tell their NPs of "layer"'s 7 x 6 x 19 input of 2 bits: cuts of
  // 5 and 4 columns, rows of 2 and 1 bytes a channel, 38 and 19 over the channels (not
  // multiples of 4).
  rows->push_back({kind + " opening a second pass", [=] {
                     test::ModelBuilder b;
                     b.input(7, 6, 3, 2);
                     for (auto [name, filters] : {std::pair{"c0", 10}, std::pair{"c1", 19}}) {
                       auto c = b.add(name, LayerType::Convolutional,
                                      test::convolutional_params(filters, {{"weights_bits", 2}, {"act_bits", 2}}));
                       convolution_weights(LayerType::Convolutional, {{"weights_bits", 2}}, {})(*c);
                     }
                     auto layer = b.add("layer", type, test::convolutional_params(19, {{"weights_bits", 2}}));
                     convolution_weights(type, {{"weights_bits", 2}}, kThresholdsAndSteps)(*layer);
                     return b.release();
                   },
                   true, 4, 1, true});
}

void add_fully_connected_rows(std::vector<Row>* rows) {
  const auto row = [&](std::string const& label, test::Params const& overrides, uint32_t w = 4, uint32_t h = 4,
                       uint32_t c = 8, int bits = 1, Tweak const& tweak = {}) {
    // 1-bit weights are 0 or 1, wider ones sign and magnitude.
    const int weights_bits = param_or(overrides, "weights_bits", 1);
    const int highest = weights_bits == 1 ? 1 : (1 << (weights_bits - 1)) - 1;
    rows->push_back({"FullyConnected " + label, [=] {
                       return one_layer(LayerType::FullyConnected, test::fully_connected_params(4, overrides), w, h, c,
                                        bits, varied_weights(weights_bits == 1 ? 0 : -highest, highest, tweak));
                     }});
  };
  for (int wb : {1, 2, 3, 4}) row("weights_bits " + std::to_string(wb), {{"weights_bits", wb}});
  for (int bits : {1, 2, 4}) row("input bits " + std::to_string(bits), {}, 4, 4, 8, bits);
  for (int act : {1, 2, 4}) row("act_bits " + std::to_string(act), {{"act_bits", act}});
  row("no activation", {{"activation", 0}});
  for (int units : {1, 33, 1000}) row("units " + std::to_string(units), {{"units", units}});
  row("input 1x1x33", {}, 1, 1, 33);
  row("input 5x3x7", {}, 5, 3, 7);
  row("input 32x32x16", {{"weights_bits", 2}}, 32, 32, 16);
  row("thresholds and steps", {{"units", 6}}, 4, 4, 8, 1, kThresholdsAndSteps);
  row("act_step 8.03", {}, 4, 4, 8, 1, step(8.03));
  // Two passes: f1 and f3 share the FNP3, f2 runs on the FNP2; f3 takes f2's act_bits.
  rows->push_back({"FullyConnected on FNP3 and FNP2 over two passes",
                   [] {
                     auto model = test::v1_dense_passes();
                     for (const char* name : {"f1", "f2", "f3"}) kThresholdsAndSteps(*model->get_layer(name));
                     return model;
                   },
                   false, 0, 0, true});
  // Two passes again, the FNP3's second layer reading more inputs (64) than its first
  // (16): the FNP3's packet SRAM is sized for both in the first pass.
  rows->push_back({"FullyConnected over two passes, the FNP3's second layer with more inputs", [] {
                     test::ModelBuilder b;
                     b.input(1, 1, 16, 1);
                     b.add("f1", LayerType::FullyConnected, test::fully_connected_params(24));
                     b.add("f2", LayerType::FullyConnected, test::fully_connected_params(64));
                     b.add("f3", LayerType::FullyConnected, test::fully_connected_params(16));
                     auto model = b.release();
                     for (const char* name : {"f1", "f2", "f3"}) kThresholdsAndSteps(*model->get_layer(name));
                     return model;
                   }});
  for (int act : {2, 4}) {
    rows->push_back({"FullyConnected over two passes, the second's input of " + std::to_string(act) + " bits", [=] {
                       test::ModelBuilder b;
                       b.input(4, 4, 8, 1);
                       b.add("f1", LayerType::FullyConnected, test::fully_connected_params(16));
                       b.add("f2", LayerType::FullyConnected, test::fully_connected_params(16, {{"act_bits", act}}));
                       b.add("f3", LayerType::FullyConnected, test::fully_connected_params(4));
                       return b.release();
                     }});
  }
}

void add_input_convolution_rows(std::vector<Row>* rows) {
  const auto row = [&](std::string const& label, test::Params const& overrides, uint32_t w = 16, uint32_t h = 16,
                       Tweak const& tweak = {}) {
    rows->push_back(
        {"InputConvolutional " + label, [=] { return hrc(overrides, w, h, varied_weights(-128, 127, tweak)); }});
  };
  const test::Params no_pool = {{"pool_type", 0}};
  for (int k : {3, 5, 7}) row("kernel " + std::to_string(k), {{"kernel_width", k}, {"kernel_height", k}});
  for (int sx : {1, 2, 3}) {
    for (int sy : {1, 2, 3}) {
      row("stride " + std::to_string(sx) + "x" + std::to_string(sy),
          test::with(no_pool, {{"stride_x", sx}, {"stride_y", sy}}), 15, 13);
    }
  }
  for (int padding : {0, 1, 2}) {
    for (int s : {1, 2}) {
      row("padding " + std::to_string(padding) + " stride " + std::to_string(s),
          {{"padding", padding}, {"stride_x", s}, {"stride_y", s}});
    }
  }
  row("no pooling", no_pool);
  for (int pw : {1, 2}) {
    for (int ph : {1, 2}) {
      row("max pool " + std::to_string(pw) + "x" + std::to_string(ph),
          {{"pooling_width", pw}, {"pooling_height", ph}, {"pooling_stride_x", pw}, {"pooling_stride_y", ph}});
    }
  }
  row("three channels", {{"input_channels", 3}});
  for (int act : {1, 2, 4}) row("act_bits " + std::to_string(act), {{"act_bits", act}});
  // One channel, 3x3: 192 filters fill the first bank.
  for (int f : {8, 64, 193, 512}) row("filters " + std::to_string(f), {{"filters", f}});
  row("kernel 5 three channels 40 filters",
      {{"kernel_width", 5}, {"kernel_height", 5}, {"input_channels", 3}, {"filters", 40}});
  row("kernel 7 filters 30", {{"kernel_width", 7}, {"kernel_height", 7}, {"filters", 30}});
  for (int value : {0, 255}) row("padding_value " + std::to_string(value), {{"padding_value", value}});
  row("three channels padding_value 255", {{"input_channels", 3}, {"padding_value", 255}});
  row("thresholds and steps", {{"filters", 5}}, 16, 16, kHrcThresholdsAndSteps);
  row("act_step 8.03", {}, 16, 16, step(8.03));
}

void add_learning_rows(std::vector<Row>* rows) {
  for (bool behind : {false, true}) {
    const std::string where = behind ? " on the FNP2" : " on the FNP3";
    rows->push_back({"learning FullyConnected" + where, [=] { return test::v1_learning_model(behind, {}, {}); }});
    rows->push_back({"learning FullyConnected with activation" + where,
                     [=] { return test::v1_learning_model(behind, {{"activation", 1}}, kThresholdsAndSteps); }});
  }
  rows->push_back({"learning FullyConnected act_step 2.03",
                   [] { return test::v1_learning_model(false, {{"activation", 1}}, step(2.03)); }});
}

std::vector<Row> rows() {
  std::vector<Row> all;
  add_convolution_rows(&all, LayerType::Convolutional);
  add_convolution_rows(&all, LayerType::SeparableConvolutional);
  add_fully_connected_rows(&all);
  add_input_convolution_rows(&all);
  add_learning_rows(&all);
  all.push_back({"chain of the HRC, both CNP kinds and an FNP", [] { return test::v1_hrc_chain(); }});
  return all;
}

std::string joined(std::vector<std::string> const& lines) {
  std::string text;
  for (auto const& line : lines) text += "\n  " + line;
  return text;
}

// The program bytes of the model's sequences.
std::vector<std::vector<uint8_t>> programs_of(Model const& model) {
  std::vector<std::vector<uint8_t>> bytes;
  for (auto const& sequence : model.sequences()) bytes.push_back(test::program_bytes(*sequence));
  return bytes;
}

// `model` on a duet_v1 chip with hw_only: with `refusal` empty it maps, to the programs
// of `plain` (mapped) or, unless `same_program`, to others, and leaves no difference;
// else the map is refused with exactly that text.
void expect_mapped_as(Model& model, Model const& plain, std::string const& refusal, bool same_program = true) {
  test::SimChip chip(sim::presets::duet_v1());
  if (refusal.empty()) {
    model.map(chip.device(), true);
    EXPECT_EQ(programs_of(model) == programs_of(plain), same_program);
    EXPECT_TRUE(velmo::testing::v1::told_differences(model).empty());
    return;
  }
  try {
    model.map(chip.device(), true);
    ADD_FAILURE() << "mapped; told:" << joined(velmo::testing::v1::told_differences(model));
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
}

// Every row on a chip of `config`.
void expect_told_as_computed(sim::SimDeviceConfig const& config) {
  size_t mapped = 0;
  for (Row const& row : rows()) {
    SCOPED_TRACE(row.label);
    test::SimChip chip(config);
    auto model = row.build();
    try {
      model->map(chip.device(), true, test::cnp_limits(chip, row.max_width, row.max_filters));
    } catch (std::exception const& e) {
      std::cout << "[ refused  ] " << row.label << ": " << e.what() << "\n";
      continue;
    }
    ++mapped;
    if (row.split) {
      EXPECT_GT(model->get_layer("layer")->mapping()->components->size(), 1u);
    }
    if (row.passes) {
      EXPECT_GT(model->sequences().at(0)->passes().size(), 1u);
    }
    const std::vector<std::string> differences = velmo::testing::v1::told_differences(*model);
    EXPECT_TRUE(differences.empty()) << row.label << ":" << joined(differences);
  }
  // The rules accept the plain rows of every kind.
  EXPECT_GT(mapped, 100u);
}

}  // namespace

TEST(V1ToldLayers, EveryAcceptedValueIsToldAsTheHostComputesIt) {
  {
    SCOPED_TRACE("duet_v1");
    expect_told_as_computed(sim::presets::duet_v1());
  }
  SCOPED_TRACE("tz318_v1_flash");
  expect_told_as_computed(sim::presets::tz318_v1_flash());
}

// "output_bits" on each kind that maps, with act_bits 4 and without an activation: the
// width the NPs compute with (act_bits, or the 32-bit potentials) maps to the program of
// a layer without the key, telling the chip what the host computes; any other width is
// refused, naming the layer.
TEST(V1ToldLayers, OutputBitsMapOnlyAsTheNpsComputeThem) {
  using Build = std::function<std::unique_ptr<Model>(test::Params const&)>;
  const auto cnp = [](LayerType type) -> Build {
    return [type](test::Params const& p) {
      return one_layer(type, test::convolutional_params(8, p), 8, 8, 8, 2, convolution_weights(type, p, {}));
    };
  };
  struct Kind {
    const char* label;
    Build build;
    const char* layer;
    bool maps_without_activation;
  };
  const Kind kinds[] = {
      {"Convolutional", cnp(LayerType::Convolutional), "layer", true},
      {"SeparableConvolutional", cnp(LayerType::SeparableConvolutional), "layer", true},
      {"FullyConnected",
       [](test::Params const& p) {
         return one_layer(LayerType::FullyConnected, test::fully_connected_params(4, p), 4, 4, 8, 1,
                          varied_weights(0, 1, {}));
       },
       "layer", true},
      {"InputConvolutional", [](test::Params const& p) { return hrc(p, 16, 16, varied_weights(-128, 127, {})); },
       "ic", false},
  };
  struct Case {
    test::Params params;
    int output_bits;
    std::string refusal;  // "" when it maps
    bool same_program = true;
  };
  const std::string with = "With activation, output_bits should be equal to act_bits: 4 (got ";
  const std::string without = "Without activation, output_bits should be 0 or at least 32 (got ";
  const test::Params act4 = {{"act_bits", 4}};
  const test::Params none = {{"activation", 0}, {"act_bits", 4}};
  const Case cases[] = {
      {act4, 4, ""},
      {act4, 8, with + "8)"},
      {act4, 2, with + "2)"},
      {act4, 1, with + "1)"},
      {act4, 16, with + "16)"},
      {act4, 32, with + "32)"},
      {none, 32, ""},
      // No width, or one past the potentials': the program information says so, and
      // neither the host nor the chip cuts the potentials.
      {none, 0, "", false},
      {none, 64, "", false},
      {none, 8, without + "8)"},
      {none, 4, without + "4)"},
      {none, 31, without + "31)"},
  };
  for (Kind const& kind : kinds) {
    for (Case const& c : cases) {
      const std::string label = std::string(kind.label) + " " + (c.params.count("activation") ? "without" : "with") +
                                " activation, output_bits " + std::to_string(c.output_bits);
      SCOPED_TRACE(label);
      if (c.params.count("activation") && !kind.maps_without_activation) continue;
      test::SimChip plain_chip(sim::presets::duet_v1());
      auto plain = kind.build(c.params);
      plain->map(plain_chip.device(), true);
      auto model = kind.build(test::with(c.params, {{"output_bits", c.output_bits}}));
      expect_mapped_as(*model, *plain,
                       c.refusal.empty() ? "" : "Error when mapping layer '" + std::string(kind.layer) + "': " + c.refusal,
                       c.same_program);
    }
  }
}

// An input layer hands on the values fed to it, which the host computes with at its
// "input_bits"; the next layer's NPs are told its output_bits. Unset or equal, the
// program is that of the model without the key and tells the chip what the host
// computes; any other width is refused, naming the input layer.
TEST(V1ToldLayers, InputOutputBitsMapOnlyAsTheValuesFed) {
  struct Kind {
    const char* label;
    int input_bits;
    std::function<std::unique_ptr<Model>()> build;  // "in" -> "layer"
  };
  const auto after_input = [](uint32_t w, uint32_t h, uint32_t c, int bits, LayerType type, test::Params const& p,
                              Tweak const& weights) {
    return [=] {
      test::ModelBuilder b;
      b.input(w, h, c, bits, false, "in");
      weights(*b.add("layer", type, p));
      return b.release();
    };
  };
  const Kind kinds[] = {
      {"Convolutional", 4,
       after_input(8, 8, 4, 4, LayerType::Convolutional, test::convolutional_params(8), varied_weights(-7, 7, {}))},
      {"SeparableConvolutional", 2,
       after_input(8, 8, 4, 2, LayerType::SeparableConvolutional, test::separable_convolutional_params(8),
                   varied_weights(-8, 7, {}))},
      {"FullyConnected", 1,
       after_input(4, 4, 8, 1, LayerType::FullyConnected, test::fully_connected_params(4), varied_weights(0, 1, {}))},
      // The HRC reads bytes.
      {"InputConvolutional", 8,
       after_input(16, 16, 1, 8, LayerType::InputConvolutional,
                   test::input_convolutional_params({{"input_width", 16}, {"input_height", 16}}),
                   varied_weights(-128, 127, {}))},
  };
  for (Kind const& kind : kinds) {
    test::SimChip plain_chip(sim::presets::duet_v1());
    auto plain = kind.build();
    plain->map(plain_chip.device(), true);
    EXPECT_TRUE(velmo::testing::v1::told_differences(*plain).empty()) << kind.label;
    // 0 is a width too: the NPs would be told inputs of 0 bits.
    for (int output_bits : {kind.input_bits, 0, 1, 2, 4, 8}) {
      const std::string label = std::string(kind.label) + " after " + std::to_string(kind.input_bits) +
                                "-bit inputs, output_bits " + std::to_string(output_bits);
      SCOPED_TRACE(label);
      auto model = kind.build();
      model->get_layer("in")->params()->set("output_bits", output_bits);
      expect_mapped_as(*model, *plain,
                       output_bits == kind.input_bits
                           ? ""
                           : "Error when mapping layer 'in': output_bits should be equal to input_bits: " +
                                 std::to_string(kind.input_bits) + " (got " + std::to_string(output_bits) + ")");
    }
  }
}

// The decoders against images worked out by hand from the register tables.
TEST(V1ToldLayers, DecodersReadTheRegisterTables) {
  std::vector<uint32_t> cnp(50, 0u);
  // Word 3: input bits 4 -> {1-0} 2, 4-bit weights {3}, act bits 2 -> {13-12} 1,
  // activation {15}, 3 NPs {23-16}.
  cnp[3] = 0x2 | 0x8 | 0x1000 | 0x8000 | 3u << 16;
  // Word 8: part height 10, offset -1 (0xF) in {15-12}, width 32, offset 0.
  cnp[8] = 10 | 0xFu << 12 | 32u << 16;
  // Word 9: cut row 9 with the stride phase {12}, cut column 32.
  cnp[9] = 9 | 1u << 12 | 32u << 16;
  cnp[10] = 12 | 34u << 16;
  cnp[20] = 1u << 8 | 3u << 28;  // stride 2, kernel 3
  cnp[21] = 8;                   // a 4-bit 3x3 kernel's filter count {10-0}
  cnp[24] = 5 | 16u << 16;       // output origin row 5, column 16
  cnp[25] = 5 | 16u << 16;       // output 5 rows, 16 columns
  cnp[26] = 8 | 8u << 16;        // filters 8..15
  cnp[27] = 2 | 2u << 4 | 1u << 14;  // max pool 2 stride 2, padded at the bottom
  cnp[28] = 34 | 17u << 16;      // 34 words a row, 17 bytes a channel
  const auto c = velmo::testing::v1::decode_cnp(cnp);
  EXPECT_EQ(c.input_bits, 4u);
  EXPECT_FALSE(c.separable);
  EXPECT_EQ(c.weights_bits, 4u);
  EXPECT_TRUE(c.activation);
  EXPECT_EQ(c.act_bits, 2u);
  EXPECT_EQ(c.np_count, 3u);
  EXPECT_EQ(c.stride, 2u);
  EXPECT_EQ(c.kernel, 3u);
  // The part starts one row below its cut (9 - -1).
  EXPECT_EQ(std::vector<uint32_t>({c.part_y, c.part_x, c.part_height, c.part_width}),
            std::vector<uint32_t>({10, 32, 10, 32}));
  EXPECT_EQ(std::vector<uint32_t>({c.cut_y, c.cut_x, c.cut_height, c.cut_width}),
            std::vector<uint32_t>({9, 32, 12, 34}));
  EXPECT_TRUE(c.phase_y);
  EXPECT_FALSE(c.phase_x);
  EXPECT_EQ(c.container, 17u);
  EXPECT_EQ(c.row_words, 34u);
  EXPECT_EQ(c.pool_size, 2u);
  EXPECT_EQ(c.pool_stride, 2u);
  EXPECT_FALSE(c.global_pool);
  EXPECT_EQ(std::vector<bool>({c.pool_pad_top, c.pool_pad_bottom, c.pool_pad_left, c.pool_pad_right}),
            std::vector<bool>({false, true, false, false}));
  EXPECT_EQ(std::vector<uint32_t>({c.out_y, c.out_x, c.out_height, c.out_width}),
            std::vector<uint32_t>({5, 16, 5, 16}));
  EXPECT_EQ(c.first_filter, 8u);
  EXPECT_EQ(c.filters, 8u);
  EXPECT_EQ(c.layout_filters, 8u);

  // Separable, 2-bit weights in both halves ({5-4} and {9-8} hold 1); a 3x3 kernel
  // with 1-bit weights counts its filters in word 21 {26-16}, with 2-bit ones in {10-0}.
  std::vector<uint32_t> sep(50, 0u);
  sep[3] = 1u << 2 | 1u << 4 | 1u << 8;
  EXPECT_TRUE(velmo::testing::v1::decode_cnp(sep).separable);
  EXPECT_EQ(velmo::testing::v1::decode_cnp(sep).depthwise_bits, 2u);
  EXPECT_EQ(velmo::testing::v1::decode_cnp(sep).pointwise_bits, 2u);
  std::vector<uint32_t> narrow(50, 0u);
  narrow[20] = 3u << 28;
  narrow[21] = 5u << 16;
  EXPECT_EQ(velmo::testing::v1::decode_cnp(narrow).weights_bits, 1u);
  EXPECT_EQ(velmo::testing::v1::decode_cnp(narrow).layout_filters, 5u);
  narrow[21] = 5u;
  EXPECT_EQ(velmo::testing::v1::decode_cnp(narrow).weights_bits, 2u);
  EXPECT_EQ(velmo::testing::v1::decode_cnp(narrow).layout_filters, 5u);
  // A 1x1 kernel counts them in word 20 {26-16}.
  narrow[20] = 1u << 28 | 6u << 16;
  EXPECT_EQ(velmo::testing::v1::decode_cnp(narrow).layout_filters, 6u);
  // Threshold words: 0x80000 is -524288, 0x7FFFF 524287; steps as stored.
  const auto cnp_neurons = velmo::testing::v1::decode_cnp_thresholds({0x80000, 0xFFFFF, 0x7FFFF, 0x3}, 2);
  ASSERT_EQ(cnp_neurons.size(), 2u);
  EXPECT_EQ(cnp_neurons[0].threshold, -524288);
  EXPECT_EQ(cnp_neurons[0].step_t16, 0xFFFFFu);
  EXPECT_EQ(cnp_neurons[1].threshold, 524287);
  EXPECT_EQ(cnp_neurons[1].step_t16, 3u);

  std::vector<uint32_t> fnp(50, 0u);
  fnp[1] = 3u << 20;  // NP2NP_CFG 3: an FNP2
  // Word 3: input bits 2 -> 1, weights 3 -> {7} and {5-4} 1, act bits 4 -> {13-12} 2,
  // activation {15}.
  fnp[3] = 0x1 | 0x10 | 0x80 | 0x2000 | 0x8000;
  fnp[10] = 3 | 5u << 16;         // 3 rows, 5 columns
  fnp[11] = 15u << 12;            // 15 = 5 x 3
  fnp[14] = 1u << 31 | 4;         // 4 packet words
  fnp[15] = 6;                    // 6 neurons
  fnp[36] = 1u << 28 | 75;        // learning on, 75 winners
  fnp[37] = 0xFF000000u | 10;     // minimum plasticity 10 (the reset bits kept)
  fnp[38] = 13;
  const auto f = velmo::testing::v1::decode_fnp(fnp);
  EXPECT_TRUE(f.fnp2);
  EXPECT_EQ(f.input_bits, 2u);
  EXPECT_EQ(f.weights_bits, 3u);
  EXPECT_EQ(f.act_bits, 4u);
  EXPECT_TRUE(f.activation);
  EXPECT_EQ(f.input_height, 3u);
  EXPECT_EQ(f.input_width, 5u);
  EXPECT_EQ(f.input_plane, 15u);
  EXPECT_EQ(f.packet_words, 4u);
  EXPECT_EQ(f.units, 6u);
  EXPECT_TRUE(f.learning);
  EXPECT_EQ(f.winners, 75u);
  EXPECT_EQ(f.min_plasticity, 10u);
  EXPECT_EQ(f.decayed_plasticity, 13u);
  // 3-bit weights: 2 x 2 planes of 4 words, so 20 words a neuron; neuron 1's header at
  // word 20: threshold -1, step 0x25 with label 2 in {29-20}, num_weights 3 with
  // threshold_learning bits 16-19 = 1, thswap 7 with its bits 0-15 = 5.
  std::vector<uint32_t> memory(6 * 20, 0u);
  memory[20] = 0xFFFFF;
  memory[21] = 2u << 20 | 0x25;
  memory[22] = 1u << 16 | 3;
  memory[23] = 5u << 16 | 7;
  const auto neurons = velmo::testing::v1::decode_fnp_memory(memory, f);
  ASSERT_EQ(neurons.size(), 6u);
  EXPECT_EQ(neurons[1].threshold, -1);
  EXPECT_EQ(neurons[1].step_t16, 0x25u);
  EXPECT_EQ(neurons[1].label, 2u);
  EXPECT_EQ(neurons[1].num_weights, 3u);
  EXPECT_EQ(neurons[1].threshold_learning, 0x10005u);
  EXPECT_EQ(neurons[1].thswap, 7u);

  // Words 32 and 34 towards an FNP whose next layer takes a 5 x 6 input of 2 bits:
  // word 32 bits {0} {1} {2} and input bits 2 -> {5-4} 1: 0x17; word 34 height 6, width 5.
  // Word 35 {17-0} its 30 = 5 x 6 values a channel.
  std::vector<uint32_t> reconfiguring(50, 0u);
  reconfiguring[32] = 0x17;
  reconfiguring[34] = 6 | 5u << 16;
  reconfiguring[35] = 30;
  const auto r = velmo::testing::v1::decode_reconfiguration(reconfiguring);
  EXPECT_TRUE(r.present);
  EXPECT_TRUE(r.fnp);
  EXPECT_EQ(r.input_bits, 2u);
  EXPECT_EQ(r.cut_height, 6u);
  EXPECT_EQ(r.cut_width, 5u);
  EXPECT_EQ(r.input_plane, 30u);
  EXPECT_FALSE(velmo::testing::v1::decode_reconfiguration(std::vector<uint32_t>(50, 0u)).present);
  // Towards a CNP reading 4-bit inputs: word 32 {0} {2} and 2 in {5-4}, 0x25; word 33 its
  // cut at row 4 {11-0}, column 2 {27-16}; word 34 14 rows, 13 columns; word 35 7 bytes
  // a channel's row {24-16} (13 x 4 bits), 35 words a row of 20 channels {13-0}.
  reconfiguring.assign(50, 0u);
  reconfiguring[32] = 0x25;
  reconfiguring[33] = 4 | 2u << 16;
  reconfiguring[34] = 14 | 13u << 16;
  reconfiguring[35] = 35 | 7u << 16;
  const auto cnp_next = velmo::testing::v1::decode_reconfiguration(reconfiguring);
  EXPECT_TRUE(cnp_next.present);
  EXPECT_FALSE(cnp_next.fnp);
  EXPECT_EQ(cnp_next.input_bits, 4u);
  EXPECT_EQ(std::vector<uint32_t>({cnp_next.cut_y, cnp_next.cut_x, cnp_next.cut_height, cnp_next.cut_width}),
            std::vector<uint32_t>({4, 2, 14, 13}));
  EXPECT_EQ(cnp_next.container, 7u);
  EXPECT_EQ(cnp_next.row_words, 35u);

  // HRC word 0: {0} | kernel 5 -> {5-4} 1 | act bits 4 -> {9-8} 2 | one channel {12} |
  // Valid {13} {20} {21} | 2-row pooling {16}; word 1: stride_y 3, stride_x 2; word 2:
  // padding values 255, 7 and 128, a byte a plane from {7-0}; word 3: left 1, right 2,
  // top 0, bottom 1; word 4: 64 filters - 1.
  const std::vector<uint32_t> hrc = {0x1 | 0x10 | 0x200 | 0x1000 | 0x2000 | 0x10000 | 0x300000,
                                     0x23, 0x008007FF, 0x1 | 0x20 | 0x1000, 63u << 16, 0, 0, 0};
  const auto h = velmo::testing::v1::decode_hrc(hrc);
  EXPECT_EQ(h.kernel, 5u);
  EXPECT_EQ(h.act_bits, 4u);
  EXPECT_EQ(h.channels, 1u);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(std::vector<uint32_t>({h.pad_top, h.pad_bottom, h.pad_left, h.pad_right}),
            std::vector<uint32_t>({0, 1, 1, 2}));
  EXPECT_TRUE(h.pool_rows);
  EXPECT_FALSE(h.pool_columns);
  EXPECT_EQ(h.stride_y, 3u);
  EXPECT_EQ(h.stride_x, 2u);
  EXPECT_EQ(h.padding_values, (std::array<uint32_t, 3>{255, 7, 128}));
  EXPECT_EQ(h.filters, 64u);
  const auto hrc_neurons = velmo::testing::v1::decode_hrc_thresholds({0xFFFFFF, 0x10, 0x800000, 0xFFFFFF, 0, 0}, 2);
  ASSERT_EQ(hrc_neurons.size(), 2u);
  EXPECT_EQ(hrc_neurons[0].threshold, -1);
  EXPECT_EQ(hrc_neurons[0].step_t16, 0x10u);
  EXPECT_EQ(hrc_neurons[1].threshold, -8388608);
  EXPECT_EQ(hrc_neurons[1].step_t16, 0xFFFFFFu);
}

// The weight decoders against memories worked out by hand from the weight layouts.
TEST(V1ToldLayers, WeightDecodersReadTheLayouts) {
  using velmo::testing::v1::cnp_weight;
  velmo::testing::v1::ToldCnp np;
  np.kernel = 3;
  np.weight_words = 16;
  // 3x3, 1 bit: one plane, slots of 10 bits, 5 a row. Filter 2 (slot 2) row 1 column 2
  // is bit 20 + 5 of row 0; filter 5 opens row 1 (word 2).
  std::vector<uint32_t> words(32, 0u);
  words[0] = 1u << 25;
  words[2] = 1u;
  np.weights_bits = 1;
  EXPECT_EQ(cnp_weight(words, np, 2, 0, 1, 2), 1);
  EXPECT_EQ(cnp_weight(words, np, 5, 0, 0, 0), 1);
  EXPECT_EQ(cnp_weight(words, np, 2, 0, 0, 0), 0);
  // 2 bits: two planes, so filter 2's "-" slot is slot 5, bit 0 of row 1; channel 1's
  // block starts at word 16. Its row 0 column 1 is -1.
  np.weights_bits = 2;
  words.assign(32, 0u);
  words[16 + 2] = 1u << 1;
  EXPECT_EQ(cnp_weight(words, np, 2, 1, 0, 1), -1);
  EXPECT_EQ(cnp_weight(words, np, 2, 0, 0, 1), 0);
  // 4 bits, 5x5: filter 2 row 0 column 2 is p = 20 x 2 + 4 x 2 = 48: bits 48-49 of row 0
  // (word 1 bits 16-17) and bits 0-1 of row 1 (word 2). +5 is 0b1101.
  np.kernel = 5;
  np.weights_bits = 4;
  np.weight_words = 32;
  words.assign(32, 0u);
  words[1] = 1u << 16;
  words[2] = 0x3;
  EXPECT_EQ(cnp_weight(words, np, 2, 0, 0, 2), 5);

  // FNP, 4-bit weights, 100 inputs: 3 magnitude bits, 4 groups, so each half is 12 words.
  // Input 37 of neuron 0 at -3: bit 5 of words 16 + 3 and 16 + 4; input 0 at 5: bit 0 of
  // words 4 and 6.
  velmo::testing::v1::ToldFnp fnp;
  fnp.weights_bits = 4;
  fnp.fnp2 = true;  // its image is exactly the neurons' blocks
  fnp.units = 1;
  std::vector<uint32_t> memory(28, 0u);
  memory[19] = memory[20] = 1u << 5;
  memory[4] = memory[6] = 1u;
  EXPECT_EQ(velmo::testing::v1::fnp_weight(memory, fnp, 0, 37), -3);
  EXPECT_EQ(velmo::testing::v1::fnp_weight(memory, fnp, 0, 0), 5);
  EXPECT_EQ(velmo::testing::v1::fnp_weight(memory, fnp, 0, 1), 0);

  // HRC, one channel, 3x3: filter 192 opens bank 1; filter 0's ninth byte is word 2.
  velmo::testing::v1::ToldHrc hrc;
  hrc.kernel = 3;
  hrc.channels = 1;
  std::array<std::vector<uint32_t>, 3> banks = {std::vector<uint32_t>(576, 0u), std::vector<uint32_t>(3, 0u),
                                                std::vector<uint32_t>{}};
  banks[0][2] = 0xFF;
  banks[1][0] = 0x7F;
  EXPECT_EQ(velmo::testing::v1::hrc_weight(banks, hrc, 0, 0, 2, 2), -1);
  EXPECT_EQ(velmo::testing::v1::hrc_weight(banks, hrc, 192, 0, 0, 0), 127);

  // Depthwise 3x3 of 2 bits: two kernels share a row (36 bits); channel 1's row 0
  // column 1 is bits 20-21, -2 the code 0b10.
  const auto depthwise = velmo::testing::v1::depthwise_weights({1u << 21, 0}, 2, 3, 2);
  ASSERT_EQ(depthwise.size(), 18u);
  EXPECT_EQ(depthwise[9 + 1], -2);
  EXPECT_EQ(depthwise[1], 0);
  // Pointwise of 2 bits, 30 filters: 24 a row, two rows a channel; channel 1's filter 25
  // is bits 2-3 of its row 1 (word 4 + 2), 1 the code 0b01.
  const auto pointwise = velmo::testing::v1::pointwise_weights({0, 0, 0, 0, 0, 0, 1u << 2, 0}, 2, 2, 30);
  ASSERT_EQ(pointwise.size(), 60u);
  EXPECT_EQ(pointwise[30 + 25], 1);
  EXPECT_EQ(pointwise[30 + 24], 0);
}
