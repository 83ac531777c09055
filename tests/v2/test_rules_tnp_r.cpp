// Rules of the recurrent layer on a TNP-R.

#include <gtest/gtest.h>

#include <v2/rules/tnp_r_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

// A recurrent layer behind a 16-bit input of (8, time steps, channels).
LayerCase rnn(std::string label, Params params, std::string expected, uint32_t time = 1, uint32_t channels = 16,
              int input_bits = 16) {
  // The width slot is fixed at 8 and the time steps go into the height slot, so `time` is the
  // second input dimension; no tweak is applied to the built layer.
  return {std::move(label), LayerType::StatefulRecurrentLegacy, std::move(params), 8, time, channels, input_bits,
          nullptr, std::move(expected)};
}

// The cases pin the order of the checks: 16-bit input first, then time, channels, stateful
// channels, output channels and finally the subsample ratio, each case breaking a later rule along
// with an earlier one.
TEST(TnpRRules, Table) {
  // Shared message for every case given 2 time steps, the limit being 1.
  const std::string time2 = "The maximum input time is 1 (got 2)";
  const std::vector<LayerCase> cases = {
      rnn("accepted", stateful_recurrent_params(64, 64), ""),
      // Rule 1 comes first whatever else is wrong.
      rnn("8-bit input", stateful_recurrent_params(300, 300, 2), "Input should be 16-bit.", 2, 300, 8),
      rnn("2 time steps, channels not looked at", stateful_recurrent_params(64, 64), time2, 2, 300),
      rnn("256 channels", stateful_recurrent_params(64, 64), "", 1, 256),
      rnn("257 channels", stateful_recurrent_params(64, 64), "The maximum input channel value is 256 (got 257)", 1,
          257),
      rnn("stateful 256", stateful_recurrent_params(256, 64), ""),
      // The value itself is not printed.
      rnn("stateful 257", stateful_recurrent_params(257, 64), "Stateful channels exceeds max limit of 256 for TNP-R."),
      // Compared unsigned: a negative count is very large.
      rnn("stateful -1", stateful_recurrent_params(-1, 64), "Stateful channels exceeds max limit of 256 for TNP-R."),
      rnn("out 256", stateful_recurrent_params(64, 256), ""),
      rnn("out 300", stateful_recurrent_params(64, 300), "Output channels exceeds max limit of 256 for TNP-R."),
      rnn("stateful before out", stateful_recurrent_params(257, 300),
          "Stateful channels exceeds max limit of 256 for TNP-R."),
      rnn("ratio 2", stateful_recurrent_params(64, 64, 2), "Subsample_ratio must be one of [1, 4, 16, 32, 64, 128]."),
      rnn("ratio 8", stateful_recurrent_params(64, 64, 8), "Subsample_ratio must be one of [1, 4, 16, 32, 64, 128]."),
      rnn("ratio -1", stateful_recurrent_params(64, 64, -1),
          "Subsample_ratio must be one of [1, 4, 16, 32, 64, 128]."),
      rnn("out before ratio", stateful_recurrent_params(64, 300, 3),
          "Output channels exceeds max limit of 256 for TNP-R."),
  };
  for (auto const& c : cases) {
    auto built = build(c);
    // The checker takes only the layer, with no device constraints, so these limits do not vary
    // with the device.
    expect_status(check_tnp_r_constraints(*built.layer), c.expected, c.label);
  }
}

TEST(TnpRRules, EverySupportedRatioPasses) {
  // Each ratio in the accepted list must give success; values outside it, such as 2, 8 and -1 in
  // the table, fail.
  for (int ratio : {1, 4, 16, 32, 64, 128}) {
    auto built = build(rnn("ratio", stateful_recurrent_params(8, 8, ratio), ""));
    expect_status(check_tnp_r_constraints(*built.layer), "", "ratio " + std::to_string(ratio));
  }
}

TEST(TnpRRules, MissingParameterPassesThrough) {
  // kRemove drops "subsample_ratio" from the parameters, so the expected status given here is
  // never compared.
  auto built = build(rnn("no ratio", stateful_recurrent_params(8, 8, 1, {{"subsample_ratio", kRemove}}), ""));
  // With the parameter absent the checker throws std::invalid_argument instead of returning a
  // status.
  EXPECT_THROW(check_tnp_r_constraints(*built.layer), std::invalid_argument);
}

}  // namespace
}  // namespace velmo::test
