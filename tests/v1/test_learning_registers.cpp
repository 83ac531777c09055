/*
 * Tests for how unsupervised learning parameters are packed into an NP register image.
 * format_learning_common_regs fills words 36-38 and format_learning_cnp_regs fills words 39 and
 * 41. The helper learning builds parameters with all five keys. The helper format runs the common
 * formatter on a fresh default image and returns just the three words. The cases cover rounding,
 * clamping and the largest values each field holds, a null parameter set, overflowing fields and a
 * missing key.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include <velmo/learning_params.h>

#include "v1/learning_registers.h"
#include "v1/np_registers.h"
#include "v1/dense_values.h"

namespace {

using velmo::LearningParams;
using velmo::LearningType;
using velmo::test::message_of;
namespace v1 = velmo::v1;

// Supplies exactly the five keys the formatter reads; the test that needs a missing key calls
// LearningParams::create directly instead.
std::shared_ptr<LearningParams> learning(double num_weights, double learning_competition, double min_plasticity,
                                         double initial_plasticity, double plasticity_decay) {
  return LearningParams::create(LearningType::VelmoUnsupervised,
                                {{"num_weights", num_weights},
                                 {"learning_competition", learning_competition},
                                 {"min_plasticity", min_plasticity},
                                 {"initial_plasticity", initial_plasticity},
                                 {"plasticity_decay", plasticity_decay}});
}

struct Words36To38 {
  uint32_t w36, w37, w38;
};

// Takes a new default 50-word image on each call, so every case starts with the reset 0xFF already
// in the top byte of word 37 and nothing carries over between cases.
Words36To38 format(LearningParams const* params) {
  auto regs = v1::default_np_regs();
  v1::format_learning_common_regs(&regs, params);
  return {regs[36], regs[37], regs[38]};
}

TEST(LearningRegisters, CommonWords) {
  struct Case {
    const char* name;
    double num_weights, competition, min_plasticity, initial, decay;
    Words36To38 expected;
  };
  const Case cases[] = {
      // round((1 - 0.25) x 100) = 75 with bit 28; ceil(100 x 0.1) = 10 under the reset 0xFF of word 37;
      // ceil(round(100 x 0.5) x 0.25) = ceil(12.5) = 13.
      {"typical", 100, 0.25, 0.1, 0.5, 0.25, {0x1000004Bu, 0xFF00000Au, 13u}},
      // (1 - 0.75) x 10 = 2.5: halves round away from zero, 3. ceil(10 x 0.01) = ceil(0.1) = 1.
      // round(10 x 0.25) = round(2.5) = 3; ceil(3 x 0.5) = 2.
      {"halves", 10, 0.75, 0.01, 0.25, 0.5, {0x10000003u, 0xFF000001u, 2u}},
      // A negative initial plasticity becomes 0 before the decay.
      {"negative initial", 4, 0, 0, -1, 7, {0x10000004u, 0xFF000000u, 0u}},
      // The largest values the fields hold: 0xFFFFF in word 36; 0xFFFF0 x 0.0625 = 0xFFFF in words 37, 38.
      {"word 36 limit", 0xFFFFF, 0, 0, 0, 0, {0x100FFFFFu, 0xFF000000u, 0u}},
      {"16-bit limits", 0xFFFF0, 0, 0.0625, 1, 0.0625, {0x100FFFF0u, 0xFF00FFFFu, 0xFFFFu}},
  };
  // The case name is streamed into each expectation so a failing word points at its case.
  for (auto const& c : cases) {
    auto params = learning(c.num_weights, c.competition, c.min_plasticity, c.initial, c.decay);
    const Words36To38 got = format(params.get());
    EXPECT_EQ(got.w36, c.expected.w36) << c.name;
    EXPECT_EQ(got.w37, c.expected.w37) << c.name;
    EXPECT_EQ(got.w38, c.expected.w38) << c.name;
  }
}

// Starting from all ones shows that a null parameter set clears only bit 28 of word 36 (0xFFFFFFFF
// becomes 0xEFFFFFFF), while word 37 and the preset 0x1234 in word 38 stay as they were.
TEST(LearningRegisters, WithoutParametersOnlyLearningIsSwitchedOff) {
  std::vector<uint32_t> regs(50, 0xFFFFFFFFu);
  regs[38] = 0x1234u;
  v1::format_learning_common_regs(&regs, nullptr);
  EXPECT_EQ(regs[36], 0xEFFFFFFFu);
  EXPECT_EQ(regs[37], 0xFFFFFFFFu);
  EXPECT_EQ(regs[38], 0x1234u);
}

TEST(LearningRegisters, OutOfRangeValues) {
  // (1 - 1.5) x 100 = -50, printed unsigned: 4294967246. Bit 28 is already set.
  auto regs = v1::default_np_regs();
  auto competition = learning(100, 1.5, 0, 0, 0);
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_learning_common_regs(&regs, competition.get()); }),
            "Attempted to write value 4294967246 into a 20-bit field, which will cause an overflow.");
  // Word 36 is 0 in the default image, so this value shows bit 28 is set before the refused 20-bit
  // write, and the refused write leaves the field at 0.
  EXPECT_EQ(regs[36], 0x10000000u);

  // ceil(70000 x 1) = 70000 in 16 bits.
  auto minimum = learning(70000, 1, 1, 0, 0);
  // This goes through format, so the partly written image is a private copy that the test
  // discards.
  EXPECT_EQ(message_of<std::runtime_error>([&] { format(minimum.get()); }),
            "Attempted to write value 70000 into a 16-bit field, which will cause an overflow.");
  // ceil(round(10 x 1) x 10000) = 100000 in 16 bits.
  auto decayed = learning(10, 0, 0, 1, 10000);
  EXPECT_EQ(message_of<std::runtime_error>([&] { format(decayed.get()); }),
            "Attempted to write value 100000 into a 16-bit field, which will cause an overflow.");
  // Saturation: 1e12 weights give INT32_MAX, which the 20-bit field refuses.
  auto huge = learning(1e12, 0, 0, 0, 0);
  EXPECT_EQ(message_of<std::runtime_error>([&] { format(huge.get()); }),
            "Attempted to write value 2147483647 into a 20-bit field, which will cause an overflow.");

  // Only num_weights is given, yet the expected error names initial_plasticity, so that key is
  // looked up before learning_competition and the other missing keys.
  auto incomplete = LearningParams::create(LearningType::VelmoUnsupervised, {{"num_weights", 1.0}});
  EXPECT_EQ(message_of<std::invalid_argument>([&] { format(incomplete.get()); }),
            "LearningParams: no key 'initial_plasticity'");
}

TEST(LearningRegisters, CnpWords) {
  // The alternating fill pattern exposes any bit changed outside the fields being written.
  std::vector<uint32_t> regs(50, 0xA5A5A5A5u);
  v1::format_learning_cnp_regs(&regs, 0x1234, 0xABC);
  // Word 39 bits 0-15 and word 41 bits 0-11 replaced; the rest kept.
  EXPECT_EQ(regs[39], 0xA5A51234u);
  EXPECT_EQ(regs[41], 0xA5A5AABCu);
  EXPECT_EQ(regs[40], 0xA5A5A5A5u);
  // 0x1000 is the smallest value above the 12-bit maximum 0xFFF.
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_learning_cnp_regs(&regs, 0, 0x1000); }),
            "Attempted to write value 4096 into a 12-bit field, which will cause an overflow.");
}

}  // namespace
