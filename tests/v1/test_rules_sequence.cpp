// Rules on a run of first-generation layers: max pooling on CNPs at the end of a run,
// and on Halvo_v2 the layer that must follow it.

#include <gtest/gtest.h>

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

// Layers to pick runs from (the rules do not look at the graph): "pool" and "sep_pool"
// are CNP layers with max pooling, "conv" one without, "fc" fully connected, "hrc" an
// input convolution with max pooling.
struct Layers {
  ModelBuilder b;
  Layers() {
    const Params max2 = {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}};
    b.add("hrc", LayerType::InputConvolutional,
          input_convolutional_params({{"input_width", 16}, {"input_height", 16}}));
    b.add("pool", LayerType::Convolutional, convolutional_params(8, max2));
    b.add("sep_pool", LayerType::SeparableConvolutional, separable_convolutional_params(8, max2));
    b.add("conv", LayerType::Convolutional, convolutional_params(8));
    b.add("fc", LayerType::FullyConnected, fully_connected_params(4));
  }
};

MappingStatus check(LayerList const& run, HwVersion version) {
  return check_max_pooling_sequence(run.begin(), run.end(), version);
}

TEST(V1SequenceRules, Runs) {
  Layers l;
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
      {"second max pooling, then fully connected", {"pool", "conv", "sep_pool", "fc", "conv"}, "", kFollowed, "fc"},
      {"no max pooling on CNPs", {"hrc", "conv", "fc"}, "", "", ""},
      // The end of the run is tested first.
      {"both rules", {"pool", "fc", "pool"}, kLast, kLast, "pool"},
  };
  for (auto const& c : cases) {
    LayerList run;
    for (auto const& name : c.run) run.push_back(l.b[name]);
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
  Layers l;
  const LayerList none;
  expect_plain(check(none, Duet_v1), "Empty layer sequence", "empty");
  expect_plain(check(none, Halvo_v2), "Empty layer sequence", "empty on Halvo_v2");

  // Only [first, last) counts: the layer after the run is not looked at.
  const LayerList all = l.b.list({"conv", "pool", "fc"});
  expect_plain(check_max_pooling_sequence(all.begin(), all.begin() + 1, Halvo_v2), "", "conv alone");
  expect_named(check_max_pooling_sequence(all.begin(), all.begin() + 2, Halvo_v2), kLast, "cut after pool", "pool");
  expect_plain(check_max_pooling_sequence(all.begin() + 2, all.end(), Halvo_v2), "", "fc alone");
}

TEST(V1SequenceRules, ThroughTheChecker) {
  Layers l;
  V1Checker c;
  const LayerList none;
  expect_plain(c.checker.check_layer_sequence(none.begin(), none.end(), Duet_v1), "Empty layer sequence", "empty");
  // The version is the argument's, not the device's.
  const LayerList run = l.b.list({"pool", "fc"});
  expect_plain(c.checker.check_layer_sequence(run.begin(), run.end(), Duet_v1), "", "Duet_v1");
  expect_named(c.checker.check_layer_sequence(run.begin(), run.end(), Halvo_v2), kFollowed, "Halvo_v2", "fc");
}

}  // namespace
}  // namespace velmo::test
