// Running a mapped model on a simulated chip with the linked backend's own rules (which
// refuse by throwing, or by status): what it leaves to the host, the chains a
// first-generation fan-out maps as, and what a run no layer can start answers. Expected
// outputs as in test_mapped_run.cpp (support/mapped_run_check.h).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_backend.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/mapped_run.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/mapped_run_check.h"
#include "support/scripted_strategies.h"
#include "support/sim_chip.h"

using namespace velmo;
using Names = std::vector<std::string>;
using test::expect_forward_as_documented;
using test::expect_unmapped;
using test::sequence_names;
using test::weighed_model;

namespace {

// Second generation: a Same Conv2D of 8 filters with ReLU and a kernel of `kernel`.
void conv_k(test::ModelBuilder& b, std::string const& name, int kernel, std::vector<std::string> const& inbound = {}) {
  b.add(name, LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", kernel}}), inbound);
}

// First generation: a Same Convolutional of 8 filters, 2-bit weights and activations,
// and a square kernel of `kernel`.
void v1_conv(test::ModelBuilder& b, std::string const& name, int kernel = 3,
             std::vector<std::string> const& inbound = {}) {
  b.add(name, LayerType::Convolutional,
        test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}, {"kernel_width", kernel},
                                       {"kernel_height", kernel}}),
        inbound);
}

// First generation: a FullyConnected of 4 units, 2-bit weights and activations.
void v1_fc(test::ModelBuilder& b, std::string const& name) {
  b.add(name, LayerType::FullyConnected, test::fully_connected_params(4, {{"weights_bits", 2}, {"act_bits", 2}}));
}

// in (8 x 8 x 3) -> c1 -> c2 (2 x 2 max pooling) -> c3 -> ... -> c6, and b7 reading c2.
void max_pooled_fan_point(test::ModelBuilder& b) {
  b.input(8, 8, 3, 4, false, "in");
  v1_conv(b, "c1");
  b.add("c2", LayerType::Convolutional,
        test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}, {"pool_type", 1}, {"pooling_width", 2},
                                       {"pooling_height", 2}}));
  for (const char* name : {"c3", "c4", "c5", "c6"}) v1_conv(b, name);
  v1_conv(b, "b7", 3, {"c2"});
}

// An input convolution 'stem' on 8 x 8 x 3, `convs` convolutions c0, c1 ... after it,
// then x reading the stem, y and z with a 4 x 4 kernel.
void long_chain_with_a_late_branch(test::ModelBuilder& b, int convs) {
  b.add("stem", LayerType::InputConvolutional,
        test::input_convolutional_params({{"input_channels", 3}, {"stride_x", 1}, {"stride_y", 1}, {"pool_type", 0},
                                          {"filters", 8}, {"weights_bits", 2}, {"act_bits", 2}}));
  for (int i = 0; i < convs; ++i) v1_conv(b, "c" + std::to_string(i));
  v1_conv(b, "x", 3, {"stem"});
  v1_conv(b, "y");
  v1_conv(b, "z", 4);
}

// `stem` plain convolutions s0, s1 ... (the first named "stem" when there is one), then
// residual blocks with projection shortcuts, each reading the previous block's Add:
// a 3 x 3 convolution a<i> and another b<i>, a 1 x 1 projection p<i> of the block's
// input, and s<i> = Add(b<i>, p<i>); then a 3 x 3 "head".
void resnet(test::ModelBuilder& b, int stem, int blocks) {
  b.input(8, 8, 3, 8, false, "in");
  std::string x = "in";
  for (int i = 0; i < stem; ++i) {
    x = stem == 1 ? "stem" : "s0_" + std::to_string(i);
    conv_k(b, x, 3);
  }
  for (int i = 1; i <= blocks; ++i) {
    const std::string n = std::to_string(i);
    conv_k(b, "a" + n, 3, {x});
    conv_k(b, "b" + n, 3);
    conv_k(b, "p" + n, 1, {x});
    b.add_merge("s" + n, "b" + n, "p" + n);
    x = "s" + n;
  }
  conv_k(b, "head", 3);
}

}  // namespace

TEST(MappedRun, WithoutHardwareOnlyWhatTheBackendThrowsLeavesTheRestToTheHost) {
  // Mapped with the linked backend. Without hw_only a backend exception is a refusal:
  // the sequences completed before it stay on the chip and every other layer goes to
  // the host (here the exceptions come from the whole-list attempt, so nothing stays
  // unless the list is too long to be tried whole); a hardware sequence the run cannot
  // feed goes to the host with the sequences after it. A layer the output needs that
  // the host cannot compute refuses the map. Inputs 8 x 8 x 3 named "in"; weights -1,
  // 0, 1, -1 ...
  //
  // Where the cuts fall. A list that is not mapped whole is mapped one sequence at a
  // time, each a single pass: a layer that asks for a new pass ends the sequence after
  // the last layer at which the sequence rules held. Every convolution here takes one
  // CNP, so a pass holds as many as the mesh has CNPs:
  //   bench_v2: 3 x 4 nodes of 4 NPs, the DMA node (1, 1) empty: 44 NPs, less the FNP3
  //             and FNP2 of node (4, 3): 42 CNPs;
  //   duet_v1:  4 x 5 nodes of 4 NPs, the DMA node keeping 2 for its event and
  //             configuration slots: 78 NPs, less the FNP3 and FNP2 of node (5, 4): 76
  //             CNPs (the input convolution "stem" is on the HRC).
  // The rows that run wholly on the host (one SW sequence, no hardware) compare the
  // host forward with itself, layer by layer: their sequence names carry the assertion.
  struct Case {
    const char* what;
    bool first_generation;
    std::function<void(test::ModelBuilder&)> graph;
    Names sequences;               // without hw_only; none when it refuses with `refusal`
    std::vector<Names> hardware;   // the first and last layer of each hardware sequence
    const char* refusal;
    const char* strict;  // the refusal with hw_only, when checked
  };
  const Case cases[] = {
      {"a branch the chip cannot take (kernel 4) beside a chain", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "a", 3);
         conv_k(b, "b", 3);
         conv_k(b, "c", 4, {"a"});
       },
       {"SW/a-c"}, {}, nullptr, nullptr},
      {"a residual block with a projection shortcut", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "c0", 3);
         conv_k(b, "a", 3);
         b.add_merge("s1", "a", "c0");
         conv_k(b, "b", 3);
         conv_k(b, "p", 1, {"s1"});
         b.add_merge("s2", "b", "p");
       },
       {"SW/c0-s2"}, {}, nullptr, nullptr},
      {"first generation: two convolutions read the input (the first is a dead end), each in a sequence of its own",
       true,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "a");
         v1_conv(b, "b", 3, {"in"});
       },
       {"HW/a", "HW/b"}, {{"a", "a"}, {"b", "b"}}, nullptr, nullptr},
      {"a Dense2D after a convolution: the host cannot compute it", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "a", 3);
         b.add("d", LayerType::Dense2D, {{"units", 4}, {"weights_bits", 8}});
       },
       {}, {},
       "Model: layer 'd' is left to the host, which cannot compute it: software forward: layer 'd' of type Dense2D "
       "is not implemented by the runtime stand-in",
       nullptr},
      // x reads the stem, so the stem's output leaves its sequence, which ends there.
      // c0 ... c75 fill the 76 CNPs; c76 opens a pass, so the next sequence ends at c75.
      // x reads the stem, not c76, so the sequence rules end the next run at c76, and x
      // starts one of its own; z, refused by its rules, goes to the host.
      {"first generation: the stem, read twice, ends its sequence; the backend's split leaves c76 alone", true,
       [](test::ModelBuilder& b) { long_chain_with_a_late_branch(b, 77); },
       {"HW/stem", "HW/c0-c75", "HW/c76", "HW/x-y", "SW/z"},
       {{"stem", "stem"}, {"c0", "c75"}, {"c76", "c76"}, {"x", "y"}}, nullptr,
       // (z's refusal makes the backend split the list.)
       "Error when mapping layer 'z': Kernel size must be 1, 3, 5 or 7"},
      // c75, the chain's dead end, ends the second sequence; x starts the next.
      {"first generation: one convolution less", true,
       [](test::ModelBuilder& b) { long_chain_with_a_late_branch(b, 76); },
       {"HW/stem", "HW/c0-c75", "HW/x-y", "SW/z"}, {{"stem", "stem"}, {"c0", "c75"}, {"x", "y"}}, nullptr,
       nullptr},
      {"an ExtractToken after a refused convolution: the host cannot compute it", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "a", 3);
         conv_k(b, "b", 4);
         b.add("t", LayerType::ExtractToken, {});
       },
       {}, {},
       "Model: layer 't' is left to the host, which cannot compute it: software forward: layer 't' of type "
       "ExtractToken is not implemented by the runtime stand-in",
       nullptr},
      {"a Concatenate nobody reads", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "conv1", 3);
         b.concat("cat", "conv1", "in");
         conv_k(b, "conv3", 3, {"conv1"});
         conv_k(b, "conv5", 3);
       },
       {"SW/conv1-conv5"}, {}, nullptr, nullptr},
      {"two branches put into one hardware sequence", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         b.add("dens0", LayerType::Dense1D, test::dense1d_params(8));
         conv_k(b, "conv1", 3);
         conv_k(b, "conv2", 3, {"in"});
         conv_k(b, "conv4", 3);
       },
       {"HW/dens0", "SW/conv1-conv4"}, {{"dens0", "dens0"}}, nullptr,
       "Model: layer 'conv2' of sequence HW/conv1-conv2 reads the output of layer 'in', which the sequence does not "
       "receive"},
      {"an Add of 16 output bits as the last layer", false,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 8, false, "in");
         conv_k(b, "a", 3);
         conv_k(b, "b", 3);
         b.add("s", LayerType::Add, {{"output_bits", 16}}, {"a", "b"});
       },
       {"SW/a-s"}, {}, nullptr, nullptr},
      {"residual blocks with projection shortcuts", false, [](test::ModelBuilder& b) { resnet(b, 1, 3); },
       {"SW/stem-head"}, {}, nullptr, nullptr},
      // 250 + 3 x 3 + 1 Conv2D layers record at least one descriptor each: with the
      // input/output block, past the 256 entries of a sequence's descriptor table, so
      // the list is not tried whole. Sequences of 42: s0_0 ... s0_209 in five. The sixth
      // ends at s0_248: s0_249 feeds a1 and p1, so a run that ends on it, a1 or b1
      // leaves two branches open, and p1 opens a pass. The next sequence, from s0_249,
      // reaches the blocks and throws: it and the rest go to the host.
      {"the same blocks after a stem too long to be tried whole: its sequences stay", false,
       [](test::ModelBuilder& b) { resnet(b, 250, 3); },
       {"HW/s0_0-s0_41", "HW/s0_42-s0_83", "HW/s0_84-s0_125", "HW/s0_126-s0_167", "HW/s0_168-s0_209",
        "HW/s0_210-s0_248", "SW/s0_249-head"},
       {{"s0_0", "s0_41"}, {"s0_42", "s0_83"}, {"s0_84", "s0_125"}, {"s0_126", "s0_167"}, {"s0_168", "s0_209"},
        {"s0_210", "s0_248"}},
       nullptr, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(c.first_generation ? sim::presets::duet_v1() : sim::presets::bench_v2(true));
    auto model = weighed_model(c.graph);
    if (c.refusal != nullptr) {
      EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), false); }), c.refusal);
      expect_unmapped(*model);
    } else {
      model->map(chip.device(), false);
      ASSERT_EQ(sequence_names(*model), c.sequences);
      // The hardware layers hold their mappings; the host's hold none, not even one
      // from a failed attempt.
      for (auto const& sequence : model->sequences()) {
        const bool on_chip = sequence->backend() == BackendType::Hardware;
        for (auto const& layer : layers_of(*sequence)) {
          EXPECT_EQ(layer->mapping() != nullptr, on_chip) << sequence->name() << ", " << layer->get_name();
        }
      }
      expect_forward_as_documented(*model, c.hardware);
    }
    if (c.strict != nullptr) {
      auto strict = weighed_model(c.graph);
      EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map(chip.device(), true); }), c.strict);
      expect_unmapped(*strict);
    }
  }
}

// A first-generation layer whose output several layers read ends its sequence, which
// hands that output out, as a sequence's last layer does; each reader starts a sequence
// of its own, reading it (but a max-pooled layer, which cannot end one). So with hw_only
// as without, on every first-generation chip (the linked backend), and the run is the
// documented one. Inputs 8 x 8 x 3 named "in";
// weights -1, 0, 1, -1 ...
TEST(MappedRun, AFirstGenerationFanOutMapsAsChains) {
  struct Case {
    const char* what;
    std::function<void(test::ModelBuilder&)> graph;
    std::vector<Names> hardware;  // the layers of each hardware sequence, in order
  };
  const Case cases[] = {
      // a is an alternate layer: two readers of equal depth.
      {"two readers, branches of unequal lengths",
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "a");
         v1_conv(b, "b");
         v1_conv(b, "c", 3, {"a"});
         v1_conv(b, "d");
       },
       {{"a"}, {"b"}, {"c", "d"}}},
      {"two readers, branches of equal lengths",
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "a");
         v1_conv(b, "b");
         v1_conv(b, "b2");
         v1_conv(b, "c", 1, {"a"});
         v1_conv(b, "c2");
       },
       {{"a"}, {"b", "b2"}, {"c", "c2"}}},
      {"a fan-out after a chain",
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "p");
         v1_conv(b, "a");
         v1_conv(b, "b");
         v1_conv(b, "c", 3, {"a"});
       },
       {{"p", "a"}, {"b"}, {"c"}}},
      {"three readers",
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "a");
         v1_conv(b, "b");
         v1_conv(b, "c", 3, {"a"});
         v1_conv(b, "e", 5, {"a"});
       },
       {{"a"}, {"b"}, {"c"}, {"e"}}},
      // The model's first layer, on the HRC, read twice.
      {"a fan-out at the input convolution",
       [](test::ModelBuilder& b) {
         b.add("stem", LayerType::InputConvolutional,
               test::input_convolutional_params({{"input_channels", 3}, {"stride_x", 1}, {"stride_y", 1},
                                                 {"pool_type", 0}, {"filters", 8}, {"weights_bits", 2},
                                                 {"act_bits", 2}}));
         v1_conv(b, "a");
         v1_conv(b, "b", 3, {"stem"});
         v1_conv(b, "c");
       },
       {{"stem"}, {"a"}, {"b", "c"}}},
      // A CNP layer with max pooling cannot end a sequence (the next CNP finishes its
      // pooling): read outside its run (c2 by b7), it stays inside it, and the host
      // computes its output for the reader outside. b7 a dead end, b8 reading c6:
      {"a max-pooled layer read outside its run",
       [](test::ModelBuilder& b) {
         max_pooled_fan_point(b);
         v1_conv(b, "b8", 3, {"c6"});
         v1_fc(b, "fc9");
       },
       {{"c1", "c2", "c3", "c4", "c5", "c6"}, {"b7"}, {"b8", "fc9"}}},
      // b8 reading b7: the model's output needs c2.
      {"a max-pooled layer read outside its run, on the output's path",
       [](test::ModelBuilder& b) {
         max_pooled_fan_point(b);
         v1_conv(b, "b8");
         v1_fc(b, "fc9");
       },
       {{"c1", "c2", "c3", "c4", "c5", "c6"}, {"b7", "b8", "fc9"}}},
  };
  for (auto const& c : cases) {
    Names expected_names;
    for (auto const& names : c.hardware) {
      expected_names.push_back("HW/" + names.front() + (names.size() > 1 ? "-" + names.back() : ""));
    }
    for (auto const& [chip_name, config] : {std::pair{"duet_v1", sim::presets::duet_v1()},
                                            std::pair{"tz318_v1_flash", sim::presets::tz318_v1_flash()}}) {
      for (bool hw_only : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + " on " + chip_name + (hw_only ? ", hw_only" : ""));
        test::SimChip chip(config);
        auto model = weighed_model(c.graph);
        model->map(chip.device(), hw_only);
        ASSERT_EQ(sequence_names(*model), expected_names);
        for (size_t s = 0; s < c.hardware.size(); ++s) {
          auto const& passes = model->sequences()[s]->passes();
          ASSERT_EQ(passes.size(), 1u);
          EXPECT_EQ(test::names_of(passes[0]->layers), c.hardware[s]);
          // The last layer hands its output out through the DMA endpoint; no reader is
          // joined to another as an alternate.
          auto const last = layer_mapping(*passes[0]->layers.back());
          ASSERT_NE(last, nullptr);
          ASSERT_EQ(last->destinations.size(), 1u);
          ASSERT_EQ(last->destinations[0]->size(), 1u);
          EXPECT_EQ(last->destinations[0]->front().type, hw::Type::DMA_ENDPOINT);
          for (auto const& layer : passes[0]->layers) EXPECT_EQ(layer_mapping(*layer)->alt_info, nullptr);
          // Every other layer sends its output to the next one only.
          for (size_t i = 0; i + 1 < passes[0]->layers.size(); ++i) {
            auto const& destinations = layer_mapping(*passes[0]->layers[i])->destinations;
            ASSERT_EQ(destinations.size(), 1u);
            EXPECT_EQ(destinations[0], layer_mapping(*passes[0]->layers[i + 1])->components);
          }
        }
        test::expect_layers_where_mapped(*model);
        expect_forward_as_documented(*model, c.hardware);
      }
    }
  }
}

// A max-pooled layer cannot end a sequence, so a run it starts holds only when a layer
// after it may follow it. Where every layer after it was placed and still no run held
// (nothing may follow it), the refusal names it; where a later layer stopped the run
// first (the mapper finding too few NPs for it), that layer's refusal is the answer,
// which the pooled layer's would hide: the pooled layer maps once the later one fits.
TEST(MappedRun, ARunAMaxPooledLayerStartsAnswersWithWhatStoppedIt) {
  auto pooled_then_wide = [](int filters) {
    return [filters](test::ModelBuilder& b) {
      b.input(16, 16, 8, 8, false, "in");
      b.add("pooled", LayerType::Conv2D, test::conv2d_params(256, {{"pool_type", 1}, {"pool_size", 2}}));
      b.add("wide", LayerType::Conv2D, test::conv2d_params(filters));
    };
  };
  struct Case {
    const char* what;
    bool first_generation;
    std::function<void(test::ModelBuilder&)> graph;
    const char* strict;  // the refusal with hw_only; none when it maps as without
    Names sequences;     // without hw_only
  };
  const Case cases[] = {
      // c2 pools; b3 reads c1 and c4 reads c2, so the run from c2 takes b3 before c4.
      {"a max-pooled fan point no run can hold", true,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 3, 4, false, "in");
         v1_conv(b, "c1");
         b.add("c2", LayerType::Convolutional,
               test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}, {"pool_type", 1},
                                              {"pooling_width", 2}, {"pooling_height", 2}}));
         v1_conv(b, "b3", 3, {"c1"});
         v1_conv(b, "c4", 3, {"c2"});
       },
       "Error when mapping layer 'c2': A convolutional or separable convolutional layer with max pooling cannot "
       "be the last layer of a sequence",
       {"HW/c1", "SW/c2-c4"}},
      // 2,048 filters of 3 x 3 x 256 take 128 NPs; bench_v2 has 42.
      {"a max-pooled layer before one the mesh cannot hold", false, pooled_then_wide(2048),
       "wide : not enough NPs available. 128 are needed but only 42 are available.", {"SW/pooled-wide"}},
      {"a max-pooled layer before one the mesh holds", false, pooled_then_wide(64), nullptr, {"HW/pooled-wide"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(c.first_generation ? sim::presets::duet_v1() : sim::presets::bench_v2(true));
    auto strict = weighed_model(c.graph);
    if (c.strict != nullptr) {
      EXPECT_EQ(message_of<std::runtime_error>([&] { strict->map(chip.device(), true); }), c.strict);
      expect_unmapped(*strict);
    } else {
      strict->map(chip.device(), true);
      EXPECT_EQ(sequence_names(*strict), c.sequences);
    }
    auto model = weighed_model(c.graph);
    model->map(chip.device(), false);
    EXPECT_EQ(sequence_names(*model), c.sequences);
  }
}
