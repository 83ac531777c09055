// Rules on a run of first-generation layers: max pooling on CNPs at the end of a run,
// on Halvo_v2 the layer that must follow it, each layer reading the one before it, and
// only the last layer's output read outside the run, and the size of the output its
// word declares.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "v1/rules/sequence_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

const char* kLast =
    "A convolutional or separable convolutional layer with max pooling cannot be the last layer of a sequence";
const char* kFollowed =
    "A convolutional or separable convolutional layer with max pooling must be followed by another convolutional or "
    "separable convolutional layer";
const char* kNotReading = "A layer of a sequence must read the output of the layer before it";
const char* kReadOutside = "A layer whose output is read outside its sequence must be the last layer of the sequence";

// A chain of layers, each reading the one before it (the first reads nothing). A name
// says the kind up to its first digit: "pool" and "sep_pool" are CNP layers with max
// pooling, "conv" one without, "fc" fully connected, "hrc" an input convolution with
// max pooling. `inbound` gives a layer other inbound layers than the one before it. An
// input layer comes first unless the run starts with the input convolution.
struct Layers {
  ModelBuilder b;
  LayerList run;
  explicit Layers(std::vector<std::string> const& names,
                  std::map<std::string, std::vector<std::string>> const& inbound = {}) {
    const Params max2 = {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}};
    // A model starts with an input layer: the input convolution is one.
    if (names.empty() || names.front() != "hrc") b.input(16, 16, 8, 2);
    for (auto const& name : names) {
      const std::string kind = name.substr(0, name.find_first_of("0123456789"));
      auto const links = inbound.find(name);
      const std::vector<std::string> in = links == inbound.end() ? std::vector<std::string>{} : links->second;
      if (kind == "hrc") {
        b.add(name, LayerType::InputConvolutional,
              input_convolutional_params({{"input_width", 16}, {"input_height", 16}}), in);
      } else if (kind == "pool") {
        b.add(name, LayerType::Convolutional, convolutional_params(8, max2), in);
      } else if (kind == "sep_pool") {
        b.add(name, LayerType::SeparableConvolutional, separable_convolutional_params(8, max2), in);
      } else if (kind == "conv") {
        b.add(name, LayerType::Convolutional, convolutional_params(8), in);
      } else {
        b.add(name, LayerType::FullyConnected, fully_connected_params(4), in);
      }
      run.push_back(b[name]);
    }
  }
};

MappingStatus check(LayerList const& run, HwVersion version) {
  return check_max_pooling_sequence(run.begin(), run.end(), version);
}

TEST(V1SequenceRules, Runs) {
  struct Case {
    const char* label;
    std::vector<std::string> run;
    const char* expected_duet;  // Duet_v1, and every version but Halvo_v2
    const char* expected_halvo_v2;
    const char* named;
  };
  const Case cases[] = {
      {"ends with max pooling", {"conv", "pool"}, kLast, kLast, "pool"},
      {"separable ends with max pooling", {"sep_pool"}, kLast, kLast, "sep_pool"},
      // The HRC is no CNP.
      {"input convolution with max pooling", {"hrc"}, "", "", ""},
      {"max pooling, then fully connected", {"pool", "fc"}, "", kFollowed, "fc"},
      {"max pooling, then a convolution", {"pool", "conv", "fc"}, "", "", ""},
      {"max pooling, then separable", {"pool", "sep_pool", "conv"}, "", "", ""},
      {"second max pooling, then fully connected", {"pool", "conv", "sep_pool", "fc", "conv2"}, "", kFollowed, "fc"},
      {"no max pooling on CNPs", {"hrc", "conv", "fc"}, "", "", ""},
      // The end of the run is tested first.
      {"both rules", {"pool", "fc", "pool2"}, kLast, kLast, "pool2"},
  };
  for (auto const& c : cases) {
    const LayerList run = Layers(c.run).run;
    const auto expect = [&](HwVersion version, const char* expected, std::string const& label) {
      if (*expected == '\0') {
        expect_plain(check(run, version), "", label);
      } else {
        expect_named(check(run, version), expected, label, c.named);
      }
    };
    expect(Duet_v1, c.expected_duet, std::string(c.label) + " on Duet_v1");
    expect(TZ318_v1, c.expected_duet, std::string(c.label) + " on TZ318_v1");
    expect(Halvo_v2, c.expected_halvo_v2, std::string(c.label) + " on Halvo_v2");
  }
}

TEST(V1SequenceRules, EmptyRunAndSubranges) {
  Layers l({"conv", "pool", "fc"});
  const LayerList none;
  expect_plain(check(none, Duet_v1), "Empty layer sequence", "empty");
  expect_plain(check(none, Halvo_v2), "Empty layer sequence", "empty on Halvo_v2");

  // Only [first, last) counts: the layer after the run is not looked at.
  const LayerList& all = l.run;
  expect_plain(check_max_pooling_sequence(all.begin(), all.begin() + 1, Halvo_v2), "", "conv alone");
  expect_named(check_max_pooling_sequence(all.begin(), all.begin() + 2, Halvo_v2), kLast, "cut after pool", "pool");
  expect_plain(check_max_pooling_sequence(all.begin() + 2, all.end(), Halvo_v2), "", "fc alone");
}

// The chip feeds every layer of a sequence but the first with the output of the layer
// before it: a run whose layer reads another layer than that is refused at that layer.
TEST(V1SequenceRules, EachLayerReadsTheOneBeforeIt) {
  struct Case {
    const char* label;
    std::vector<std::string> run;
    std::map<std::string, std::vector<std::string>> inbound;
    const char* expected;
    const char* named;
  };
  const Case cases[] = {
      {"a chain", {"hrc", "conv", "fc"}, {}, "", ""},
      // conv3 reads conv, two layers back: a branch beside conv2.
      {"the third reads the first", {"conv", "conv2", "conv3"}, {{"conv3", {"conv"}}}, kNotReading, "conv3"},
      // Two branches from the first layer: the second one's head is refused.
      {"two branches", {"hrc", "conv", "conv2", "fc"}, {{"conv2", {"hrc"}}}, kNotReading, "conv2"},
      // The max pooling rules come first.
      {"both rules", {"conv", "fc", "pool"}, {{"pool", {"conv"}}}, kLast, "pool"},
  };
  for (auto const& c : cases) {
    Layers l(c.run, c.inbound);
    for (HwVersion version : {Duet_v1, TZ318_v1, Halvo_v2}) {
      expect_named(check_sequence(l.run.begin(), l.run.end(), version), c.expected, c.label, c.named);
    }
  }
  const LayerList none;
  expect_plain(check_layers_read_in_turn(none.begin(), none.end()), "Empty layer sequence", "empty");
  // The first layer of a run may read a layer outside it.
  Layers l({"conv", "conv2", "conv3"}, {{"conv3", {"conv"}}});
  expect_plain(check_layers_read_in_turn(l.run.begin() + 2, l.run.end()), "", "conv3 alone");
  expect_named(check_layers_read_in_turn(l.run.begin() + 1, l.run.end()), kNotReading, "conv2, conv3", "conv3");
  expect_plain(check_layers_read_in_turn(l.run.begin(), l.run.begin() + 2), "", "conv, conv2");
}

// The output word of a sequence of output type 0 (input channels within the input
// word, an activation on a convolution, at most 2047 output channels; never on
// Halvo_v2) holds its rows x channels in 20 bits: 1048575 at most.
TEST(V1SequenceRules, OutputSizeWithinItsWord) {
  const std::string over = "The maximum output height x channels is 1048575 (got 1048576)";
  struct Case {
    const char* label;
    uint32_t width, height;
    Params params;
    std::string expected;  // on Duet_v1 and TZ318_v1; Halvo_v2 writes no output size
  };
  const Params one_by_one = {{"kernel_width", 1}, {"kernel_height", 1}};
  const Case cases[] = {
      // 4096 rows x 255 = 1044480; x 256 = 1048576 = 2^20.
      {"4096 x 255", 8, 4096, convolutional_params(255, one_by_one), ""},
      {"4096 x 256", 8, 4096, convolutional_params(256, one_by_one), over},
      // At the limit exactly: 1023 x 1025 = 1048575; 1024 x 1024 = 2^20.
      {"1023 x 1025", 8, 1023, convolutional_params(1025, one_by_one), ""},
      {"1024 x 1024", 8, 1024, convolutional_params(1024, one_by_one), over},
      // Only the rows count: a wider input has as many.
      {"4096 x 256, 64 wide", 64, 4096, convolutional_params(256, one_by_one), over},
      // 1 row of 2047 channels; 2048 channels take output type 2, which has no size.
      {"1 row of 2047", 8, 1, convolutional_params(2047, one_by_one), ""},
      {"512 x 2048", 8, 512, convolutional_params(2048, one_by_one), ""},
      // Without an activation a convolution's output is of type 2.
      {"4096 x 256 without activation", 8, 4096, convolutional_params(256, with(one_by_one, {{"activation", 0}})),
       ""},
  };
  for (auto const& c : cases) {
    ModelBuilder b;
    b.input(c.width, c.height, 8, 2);
    b.add("conv", LayerType::Convolutional, c.params);
    const LayerList run = {b["conv"]};
    for (HwVersion version : {Duet_v1, TZ318_v1}) {
      expect_named(check_output_size_word(run.begin(), run.end(), version), c.expected.c_str(), c.label, "conv");
      expect_named(check_sequence(run.begin(), run.end(), version), c.expected.c_str(), c.label, "conv");
    }
    expect_plain(check_output_size_word(run.begin(), run.end(), Halvo_v2), "", c.label);
  }
  // A 1 x 1 output needs no size, whatever its channels.
  ModelBuilder fc;
  fc.input(1, 1, 64, 1);
  fc.add("fc", LayerType::FullyConnected, fully_connected_params(2047));
  const LayerList vector = {fc["fc"]};
  expect_plain(check_output_size_word(vector.begin(), vector.end(), Duet_v1), "", "fully connected");
  // The last layer of the run is the one named.
  ModelBuilder two;
  two.input(8, 4096, 8, 2);
  two.add("a", LayerType::Convolutional, convolutional_params(8, one_by_one));
  two.add("b", LayerType::Convolutional, convolutional_params(256, one_by_one));
  const LayerList run = {two["a"], two["b"]};
  expect_named(check_sequence(run.begin(), run.end(), Duet_v1), over.c_str(), "two layers", "b");
  const LayerList none;
  expect_plain(check_output_size_word(none.begin(), none.end(), Duet_v1), "Empty layer sequence", "empty");
}

// A layer read by layers outside the run (a fan-out, whatever the depths of its
// readers) may only end it: the sequence hands that output out.
TEST(V1SequenceRules, OnlyTheLastLayerIsReadOutsideTheRun) {
  struct Case {
    const char* label;
    std::vector<std::string> model;  // the model's layers after the input
    std::map<std::string, std::vector<std::string>> inbound;
    size_t first, last;  // the run: model[first, last)
    const char* expected;
    const char* named;
  };
  // conv2 and conv3 both read conv; conv4 reads conv3 (equal depths: an alternate layer).
  const std::map<std::string, std::vector<std::string>> two = {{"conv3", {"conv"}}};
  // conv reads the input convolution; fc and conv3 read conv too (three readers).
  const std::map<std::string, std::vector<std::string>> three = {{"fc", {"conv"}}, {"conv3", {"conv"}}};
  const std::vector<std::string> two_branches = {"conv", "conv2", "conv3", "conv4"};
  const std::vector<std::string> three_readers = {"hrc", "conv", "conv2", "fc", "conv3"};
  // pool (max pooling) read by conv2 and conv3.
  const std::vector<std::string> pooled_fan_out = {"conv", "pool", "conv2", "conv3"};
  const std::map<std::string, std::vector<std::string>> pooled_reader = {{"conv3", {"pool"}}};
  const Case cases[] = {
      {"fan-out in the run", two_branches, two, 0, 2, kReadOutside, "conv"},
      {"fan-out ends the run", two_branches, two, 0, 1, "", ""},
      {"a reader starts a run", two_branches, two, 1, 2, "", ""},
      {"the other reader's run", two_branches, two, 2, 4, "", ""},
      // The reading rule comes first.
      {"both readers in the run", two_branches, two, 0, 3, kNotReading, "conv3"},
      {"three readers, fan-out in the run", three_readers, three, 0, 3, kReadOutside, "conv"},
      {"three readers, fan-out ends the run", three_readers, three, 0, 2, "", ""},
      // The input convolution's output read twice.
      {"fan-out at the input convolution", {"hrc", "conv", "conv2"}, {{"conv2", {"hrc"}}}, 0, 2, kReadOutside, "hrc"},
      {"input convolution alone", {"hrc", "conv", "conv2"}, {{"conv2", {"hrc"}}}, 0, 1, "", ""},
      // A max-pooled CNP layer cannot end a run: read outside, the run goes on past it
      // (the host computes its output for the reader outside).
      {"max-pooled fan-out in the run", pooled_fan_out, pooled_reader, 0, 3, "", ""},
      {"max-pooled fan-out ends the run", pooled_fan_out, pooled_reader, 0, 2, kLast, "pool"},
      {"a layer without pooling read outside", pooled_fan_out, {{"conv3", {"conv"}}}, 0, 3, kReadOutside, "conv"},
  };
  for (auto const& c : cases) {
    Layers l(c.model, c.inbound);
    const auto first = l.run.begin() + std::ptrdiff_t(c.first);
    const auto last = l.run.begin() + std::ptrdiff_t(c.last);
    for (HwVersion version : {Duet_v1, TZ318_v1, Halvo_v2}) {
      expect_named(check_sequence(first, last, version), c.expected, c.label, c.named);
    }
  }
  const LayerList none;
  expect_plain(check_outputs_read_inside(none.begin(), none.end()), "Empty layer sequence", "empty");
  // The rule alone: the layers need not read each other.
  Layers l(two_branches, two);
  expect_named(check_outputs_read_inside(l.run.begin(), l.run.begin() + 2), kReadOutside, "conv, conv2", "conv");
  expect_plain(check_outputs_read_inside(l.run.begin() + 1, l.run.begin() + 3), "", "conv2, conv3");
}

TEST(V1SequenceRules, ThroughTheChecker) {
  V1Checker c;
  const LayerList none;
  expect_plain(c.checker.check_layer_sequence(none.begin(), none.end(), Duet_v1), "Empty layer sequence", "empty");
  // The version is the argument's, not the device's.
  Layers l({"pool", "fc"});
  const LayerList& run = l.run;
  expect_plain(c.checker.check_layer_sequence(run.begin(), run.end(), Duet_v1), "", "Duet_v1");
  expect_named(c.checker.check_layer_sequence(run.begin(), run.end(), Halvo_v2), kFollowed, "Halvo_v2", "fc");
  // The reading rule is the checker's too.
  Layers branches({"conv", "conv2", "conv3"}, {{"conv3", {"conv"}}});
  expect_named(c.checker.check_layer_sequence(branches.run.begin(), branches.run.end(), Duet_v1), kNotReading,
               "branches", "conv3");
  // So is the rule on outputs read outside the run.
  expect_named(c.checker.check_layer_sequence(branches.run.begin(), branches.run.begin() + 2, Duet_v1),
               kReadOutside, "fan-out", "conv");
}

}  // namespace
}  // namespace velmo::test
