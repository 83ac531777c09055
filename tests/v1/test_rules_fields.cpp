// Rules shared by the first-generation CNP and FNP rules that keep the values a recorder
// writes within their fields.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "v1/rules/field_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

TEST(V1FieldRules, ThresholdMemoryValues) {
  // With an activation, thresholds are 20-bit two's complement values and steps (in
  // sixteenths) 20-bit unsigned ones: 65535.9375 is 0xFFFFF. Without one the thresholds
  // are not written, and the steps only where they are always written (a CNP's memory,
  // not an FNP's). Each row runs on a convolution of 8 filters with steps always
  // written, and on a fully connected layer of 2 units without.
  const std::string kThreshold = "threshold should be between -524288 and 524287. Receives threshold ";
  const std::string kStep = "act_step should be between 0 and 65535. Receives act_step ";
  auto threshold = [](int32_t value) { return set_int32("threshold", 1, value); };
  struct Case {
    const char* label;
    bool activation;
    std::function<void(Layer&)> tweak;
    std::string steps_always;  // expected with steps always written ("" success)
    std::string steps_with_activation;
  };
  const Case cases[] = {
      {"threshold 524287", true, threshold(524287), "", ""},
      {"threshold -524288", true, threshold(-524288), "", ""},
      {"threshold 524288", true, threshold(524288), kThreshold + "524288", kThreshold + "524288"},
      {"threshold -524289", true, threshold(-524289), kThreshold + "-524289", kThreshold + "-524289"},
      {"step 65535.9375", true, set_step(1, 65535.9375f), "", ""},
      {"step 65536", true, set_step(1, 65536.0f), kStep + "65536", kStep + "65536"},
      // -16 sixteenths, compared unsigned.
      {"step -1", true, set_step(1, -1.0f), kStep + "-1", kStep + "-1"},
      {"threshold before step", true, both(set_step(0, 65536.0f), threshold(524288)), kThreshold + "524288",
       kThreshold + "524288"},
      // Without an activation.
      {"no activation, threshold 524288", false, threshold(524288), "", ""},
      {"no activation, step 65536", false, set_step(0, 65536.0f), kStep + "65536", ""},
      {"no activation, threshold 524288, step -1", false, both(set_step(0, -1.0f), threshold(524288)), kStep + "-1",
       ""},
  };
  for (auto const& c : cases) {
    const Params activation = {{"activation", c.activation ? 1 : 0}};
    const LayerCase conv = {c.label, LayerType::Convolutional, convolutional_params(8, activation), 8, 8, 3, 4,
                            c.tweak};
    const LayerCase fc = {c.label, LayerType::FullyConnected, fully_connected_params(2, activation), 1, 1, 64, 1,
                          c.tweak};
    expect_plain(check_threshold_memory(*build(conv).layer, true), c.steps_always, std::string(c.label) + ", CNP");
    expect_plain(check_threshold_memory(*build(fc).layer, false), c.steps_with_activation,
                 std::string(c.label) + ", FNP");
  }
}

}  // namespace
}  // namespace velmo::test
