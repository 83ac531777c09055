// The first generation's list of bounded fields, walked: for every field that a
// layer's value reaches, a model at the field's edge (its highest value as the list's
// width and signedness give it, or the rule's when the rule stops inside the field)
// maps with hw_only onto simulated duet_v1 and tz318_v1_flash chips and runs, and one
// past the edge is refused by a rule naming the layer (never by a failed register
// write), the layer then going to the host without hw_only; a signed field likewise at
// its lowest value. A field whose overflow only picks another input or output type is
// checked at that choice instead. Every entry of the list needs a case here.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/learning_params.h>
#include <velmo/sim/presets.h>

#include "e2e/chip_models.h"
#include "support/field_edges.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"
#include "v1/bounded_fields.h"
#include "v1/program/io_recorder.h"

using namespace velmo;
using velmo::v1::Field;

namespace {

using MappedCase = test::FieldEdgeCase;

const test::Params kOneByOne = {{"kernel_width", 1}, {"kernel_height", 1}};

// input (w x h x 8, `bits` bits) -> conv (`params`) -> b (Convolutional, 8 filters) when
// `followed`.
std::unique_ptr<Model> conv_model(uint32_t width, uint32_t height, int bits, test::Params const& params,
                                  bool followed = true) {
  test::ModelBuilder b;
  b.input(width, height, 8, bits);
  b.add("conv", LayerType::Convolutional, params);
  if (followed) b.add("b", LayerType::Convolutional, test::convolutional_params(8));
  return b.release();
}

// ic (InputConvolutional 16 x 16 x 1, `params` over the probe's) -> b when `followed`.
std::unique_ptr<Model> hrc_model(test::Params const& params, bool followed = true) {
  test::ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConvolutional,
                  test::input_convolutional_params(test::with({{"input_width", 16}, {"input_height", 16}}, params)));
  test::fill_variable(*ic, "weights", 1);
  if (followed) b.add("b", LayerType::Convolutional, test::convolutional_params(8));
  return b.release();
}

// input (8 x 8 x 8, 2 bits) -> conv (Convolutional, 8 filters) with every element of
// `name` set to `value`.
std::unique_ptr<Model> conv_with(std::string const& name, double value) {
  auto model = conv_model(8, 8, 2, test::convolutional_params(8), false);
  test::fill_with(*model->get_layer("conv"), name, value);
  return model;
}

// ic (the HRC model, not followed) with every element of `name` set to `value`.
std::unique_ptr<Model> hrc_with(std::string const& name, double value) {
  auto model = hrc_model({}, false);
  test::fill_with(*model->get_layer("ic"), name, value);
  return model;
}

// input (1 x 1 x `inputs`, 1 bit) -> f (FullyConnected, `units` units of 1-bit weights
// without activation), each neuron with `num_weights` weights of 1, compiled for
// learning with `learning` over plain parameters; `name` set to `value` when given.
std::unique_ptr<Model> learning_model(uint32_t inputs, uint32_t units, std::map<std::string, double> learning,
                                      std::string const& name = "", double value = 0) {
  test::ModelBuilder b;
  b.input(1, 1, inputs, 1);
  auto f = b.add("f", LayerType::FullyConnected, test::fully_connected_params(int(units), {{"activation", 0}}));
  std::map<std::string, double> params = {{"num_classes", 1},          {"num_weights", 1},
                                          {"initial_plasticity", 1.0}, {"learning_competition", 0.0},
                                          {"min_plasticity", 0.5},     {"plasticity_decay", 0.5}};
  for (auto const& [key, given] : learning) params[key] = given;
  const auto per_neuron = uint32_t(params["num_weights"]);
  auto weights = f->variables()->get("weights")->clone();
  for (uint32_t n = 0; n < units; ++n) {
    for (uint32_t j = 0; j < per_neuron && j < inputs; ++j) weights->set<int8_t>({n, j}, 1);
  }
  f->variables()->set("weights", std::move(weights));
  if (!name.empty()) test::fill_with(*f, name, value);
  b.model().compile(LearningParams::create(LearningType::VelmoUnsupervised, params));
  return b.release();
}

// Separable weights of 4 bits go in as 2; the rule takes 2 or 4 bits.
MappedCase separable_weights_case() {
  return {[](int64_t v) {
            test::ModelBuilder b;
            b.input(8, 8, 8, 2);
            auto sep = b.add("sep", LayerType::SeparableConvolutional,
                             test::separable_convolutional_params(8, {{"weights_bits", int(2 * v)}}));
            test::fill_variable(*sep, "weights", 1);
            test::fill_variable(*sep, "weights_pw", 1);
            return b.release();
          },
          "sep", "Separable CNP weights bitwidth must be 2 or 4", "HW/sep", "SW/sep", 2};
}

// threshold_learning: 19 bits of value (0 to 524287) over two fields, bits 0-15 and
// 16-19; `high` takes the high part to v (the low part all ones), else the low part (the
// high part 7).
MappedCase threshold_learning_case(bool high) {
  const std::string over = high ? "589823" : "524288";
  return {[high](int64_t v) {
            return learning_model(4, 2, {}, "threshold_learning", double(high ? (v << 16) | 0xFFFF : (7 << 16) + v));
          },
          "f", "threshold_learning should be between 0 and 524287. Receives threshold_learning " + over, "HW/f",
          "SW/f", high ? std::optional<int64_t>(7) : std::nullopt};
}

// input (8 x rows x 8, 2 bits) -> conv (1 x 1), the output's rows x channels `v`: 1023 x
// 1025 = 1048575, 1024 x 1024 = 2^20.
std::unique_ptr<Model> tall_model(int64_t v) {
  const uint32_t channels = v % 1025 == 0 ? 1025 : 1024;
  return conv_model(8, uint32_t(v / channels), 2, test::convolutional_params(int(channels), kOneByOne), false);
}

const std::map<Field, MappedCase>& mapped_cases() {
  static const std::map<Field, MappedCase> cases = {
      {Field::SequenceOutputRowsChannels,
       {tall_model, "conv", "The maximum output height x channels is 1048575 (got 1048576)", "HW/conv", "SW/conv"}},
      // Bit widths go in halved: 4 bits as 2; the rules take 1, 2 or 4 bits.
      {Field::NpInputBitsHalved,
       {[](int64_t v) { return conv_model(8, 8, int(2 * v), test::convolutional_params(8)); }, "conv",
        "Input bitwidth should be 1, 2 or 4.", "HW/conv-b", "SW/conv-b", 2}},
      {Field::NpActBitsHalved,
       {[](int64_t v) { return conv_model(8, 8, 2, test::convolutional_params(8, {{"act_bits", int(2 * v)}})); },
        "conv", "act_bits should be 1, 2 or 4.", "HW/conv-b", "SW/conv-b", 2}},
      {Field::SeparableWeightsBitsHalvedDw, separable_weights_case()},
      {Field::SeparableWeightsBitsHalvedPw, separable_weights_case()},
      // FNP weights of 4 bits go in as 2; 5 would be 3, which the field holds, but the
      // packer has no code for them.
      {Field::FnpWeightsBitsMinusTwo,
       {[](int64_t v) {
          test::ModelBuilder b;
          b.input(4, 4, 8, 1);
          b.add("f", LayerType::FullyConnected, test::fully_connected_params(16, {{"weights_bits", int(v + 2)}}));
          return b.release();
        },
        "f", "Weight bits should be between 1 and 4 inclusive.", "HW/f", "SW/f", 2}},
      // f2's output is f3's input, which the NP of f1 takes in its word 32 when f3
      // reuses it in the second pass.
      {Field::NextInputBitsHalved,
       {[](int64_t v) {
          test::ModelBuilder b;
          b.input(4, 4, 8, 1);
          b.add("f1", LayerType::FullyConnected, test::fully_connected_params(16));
          b.add("f2", LayerType::FullyConnected, test::fully_connected_params(16, {{"act_bits", int(2 * v)}}));
          b.add("f3", LayerType::FullyConnected, test::fully_connected_params(4));
          return b.release();
        },
        "f2", "act_bits should be 1, 2 or 4.", "HW/f1-f3", "HW/f1 SW/f2-f3", 2}},
      // Windows of 3 (not on Halvo_v2) with stride 3; 4 does not fit the rule's set.
      {Field::PoolSize,
       {[](int64_t v) {
          const int p = int(v);
          return conv_model(12, 12, 2,
                            test::convolutional_params(8, {{"pool_type", 1}, {"pooling_width", p}, {"pooling_height", p}}));
        },
        "conv", "Pooling size must be 1, 2 or 3", "HW/conv-b", "SW/conv-b", 3}},
      {Field::PoolStride,
       {[](int64_t v) {
          const int s = int(v);
          return conv_model(12, 12, 2,
                            test::convolutional_params(8, {{"pool_type", 1},
                                                           {"pooling_width", 3},
                                                           {"pooling_height", 3},
                                                           {"pooling_stride_x", s},
                                                           {"pooling_stride_y", s}}));
        },
        "conv", "Pooling stride must be equal or lower than pooling size", "HW/conv-b", "SW/conv-b", 3}},
      // 3x3 on one channel: 512 filters, written as 511.
      {Field::HrcFiltersMinusOne,
       {[](int64_t v) { return hrc_model({{"filters", int(v + 1)}}, false); }, "ic",
        "num_neurons should be set between 1 and 512", "HW/ic", "SW/ic"}},
      {Field::HrcActBitsHalved,
       {[](int64_t v) { return hrc_model({{"act_bits", int(2 * v)}}); }, "ic", "act_bits should be 1, 2 or 4",
        "HW/ic-b", "SW/ic-b", 2}},
      // 20-bit signed thresholds, 20-bit steps in sixteenths.
      {Field::Threshold,
       {[](int64_t v) { return conv_with("threshold", double(v)); }, "conv",
        "threshold should be between -524288 and 524287. Receives threshold 524288", "HW/conv", "SW/conv",
        std::nullopt, "threshold should be between -524288 and 524287. Receives threshold -524289"}},
      {Field::ActStep,
       {[](int64_t v) { return conv_with("act_step", double(v) / 16); }, "conv",
        "act_step should be between 0 and 65535. Receives act_step 65536", "HW/conv", "SW/conv"}},
      // 24-bit on the HRC.
      {Field::HrcThreshold,
       {[](int64_t v) { return hrc_with("threshold", double(v)); }, "ic",
        "threshold should be between -8388608 and 8388607. Receives threshold 8388608", "HW/ic", "SW/ic",
        std::nullopt, "threshold should be between -8388608 and 8388607. Receives threshold -8388609"}},
      {Field::HrcActStep,
       {[](int64_t v) { return hrc_with("act_step", double(v) / 16); }, "ic",
        "act_step should be between 0 and 1048575. Receives act_step 1048576", "HW/ic", "SW/ic"}},
      {Field::HrcPaddingValue,
       {[](int64_t v) { return hrc_model({{"padding_value", int(v)}}, false); }, "ic",
        "padding_value should be between 0 and 255. Receives padding_value 256", "HW/ic", "SW/ic"}},
      // One unit per class: labels 1 to 1023 fit 10 bits.
      {Field::LearningLabel,
       {[](int64_t v) { return learning_model(4, uint32_t(v), {{"num_classes", double(v)}}); }, "f",
        "The class labels reach 1024 (1024 units in 1024 classes); at most 1023 are supported", "HW/f", "SW/f"}},
      {Field::LearningNumWeights,
       {[](int64_t v) { return learning_model(65536, 2, {{"num_weights", double(v)}}); }, "f",
        "num_weights should be between 0 and 65535 (got 65536)", "HW/f", "SW/f"}},
      {Field::ThresholdLearningHigh, threshold_learning_case(true)},
      {Field::ThresholdLearningLow, threshold_learning_case(false)},
      {Field::Thswap,
       {[](int64_t v) { return learning_model(4, 2, {}, "thswap", double(v)); }, "f",
        "thswap should be between 0 and 65535. Receives thswap 65536", "HW/f", "SW/f"}},
      // One weight: winners = round(1 - learning_competition), plasticity = min_plasticity.
      {Field::LearningWinners,
       {[](int64_t v) { return learning_model(4, 2, {{"learning_competition", 1.0 - double(v)}}); }, "f",
        "(1 - learning_competition) x num_weights should be between 0 and 1048575 (got 1048576)", "HW/f", "SW/f"}},
      {Field::LearningPlasticity,
       {[](int64_t v) { return learning_model(4, 2, {{"min_plasticity", double(v)}}); }, "f",
        "num_weights x min_plasticity should be between 0 and 65535 (got 65536)", "HW/f", "SW/f"}},
  };
  return cases;
}

}  // namespace

TEST(V1BoundedFields, EveryFieldHoldsAtItsEdgeAndIsRefusedPastIt) {
  for (BoundedField const& entry : v1::kBoundedFields) {
    const Field id = static_cast<Field>(entry.id);
    if (id == Field::SequenceInputChannels || id == Field::SequenceOutputChannels) continue;  // type choices
    if (held_by_split_caps(entry)) continue;  // the split caps
    auto const found = mapped_cases().find(id);
    if (found == mapped_cases().end()) {
      ADD_FAILURE() << "no case for " << entry.name;
      continue;
    }
    const std::pair<const char*, sim::SimDeviceConfig> chips[] = {{"duet_v1", sim::presets::duet_v1()},
                                                                   {"tz318_v1_flash", sim::presets::tz318_v1_flash()}};
    for (auto const& [chip_name, config] : chips) {
      test::expect_field_edge(found->second, entry, config, std::string(entry.name) + " on " + chip_name);
    }
  }
}

TEST(V1BoundedFields, EntriesAreWellFormed) {
  test::expect_entries_well_formed(std::begin(v1::kBoundedFields), std::end(v1::kBoundedFields));
}

// Past their fields, the sequence's input and output channel counts choose the types
// whose words do not hold them.
TEST(V1BoundedFields, ChannelFieldsChooseTheTypes) {
  for (bool past : {false, true}) {
    const uint32_t inputs = v1::field_max(Field::SequenceInputChannels) + (past ? 1 : 0);
    test::ModelBuilder b;
    b.input(1, 1, inputs, 1);
    auto fc = b.add("fc", LayerType::FullyConnected, test::fully_connected_params(2));
    EXPECT_EQ(v1::sequence_input_type(*fc, Duet_v1), past ? fb::IoType::Type1 : fb::IoType::Type0) << inputs;

    const int filters = static_cast<int>(v1::field_max(Field::SequenceOutputChannels)) + (past ? 1 : 0);
    test::ModelBuilder c;
    c.input(8, 1, 8, 2);
    auto conv = c.add("conv", LayerType::Convolutional, test::convolutional_params(filters, kOneByOne));
    EXPECT_EQ(v1::sequence_output_type(*conv, fb::IoType::Type0, Duet_v1),
              past ? fb::IoType::Type2 : fb::IoType::Type0)
        << filters;
  }
}

// A layer twice the caps in each direction, with twice their filters, is split into NPs
// whose parts reach the caps; it maps and runs.
TEST(V1BoundedFields, SplitPartsReachTheCaps) {
  test::SimChip chip(sim::presets::duet_v1());
  test::ModelBuilder b;
  b.input(2 * v1::kNpSplitCaps.width, 2 * v1::kNpSplitCaps.height, 8, 2);
  b.add("conv", LayerType::Convolutional, test::convolutional_params(int(2 * v1::kNpSplitCaps.filters)));
  auto model = b.release();
  model->map(chip.device(), true);
  uint32_t width = 0, height = 0, filters = 0;
  for (auto const& component : *model->get_layer("conv")->mapping()->components) {
    width = std::max(width, component.np_details->spatial_partition.shape[0]);
    height = std::max(height, component.np_details->spatial_partition.shape[1]);
    filters = std::max(filters, component.np_details->filters);
  }
  EXPECT_EQ(width, v1::kNpSplitCaps.width);
  EXPECT_EQ(height, v1::kNpSplitCaps.height);
  EXPECT_EQ(filters, v1::kNpSplitCaps.filters);
  test::expect_layers_where_mapped(*model);
  test::expect_runs_to_output_shape(*model);
}
