// Rules of the merge layers, Add and Concatenate.

#include <gtest/gtest.h>

#include <v2/rules/add_rules.h>

#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

// input (8x8x2) -> x -> y -> add(y, x) -> z, all convolutions on CNPs; the Add has two
// channels whose shifts the cases set.
struct AddGraph {
  ModelBuilder builder;
  std::shared_ptr<Layer> add;

  explicit AddGraph(Params add_params = {}) {
    builder.input(8, 8, 2);
    builder.conv("x", {}, 2);
    builder.conv("y", {}, 2);
    add = builder.add("add", LayerType::Add, add_params, {"y", "x"});
  }
  AddGraph& shifts(std::vector<uint8_t> a, std::vector<uint8_t> b, std::vector<int8_t> o) {
    add->variables()->set("a_shift", u8_tensor(a));
    add->variables()->set("b_shift", u8_tensor(b));
    add->variables()->set("output_shift", i8_tensor(o));
    return *this;
  }
  AddGraph& consumer(LayerType type, Params const& params, std::string const& name = "z") {
    builder.add(name, type, params, {"add"});
    return *this;
  }
};

const char* kInputShift = "This model cannot be mapped in hardware, Add input shift is out of range.";
const char* kOutputShift = "This model cannot be mapped in hardware, Add output shift is out of range.";

TEST(AddRules, ShiftRanges) {
  struct Case {
    uint8_t a, b;
    int8_t o;
    const char* expected;
  };
  // Per channel: |a - b| <= 15 and 0 <= max(a, b) + o + 4 <= 7. Channel 1 stays at zero.
  const Case cases[] = {
      {20, 5, -20, ""},            // difference 15; 20 - 20 + 4 = 4
      {21, 5, -20, kInputShift},   // difference 16
      {5, 21, -20, kInputShift},   // either order
      {3, 0, 0, ""},               // 3 + 0 + 4 = 7
      {3, 0, 1, kOutputShift},     // 8
      {0, 0, -4, ""},              // 0
      {0, 0, -5, kOutputShift},    // -1: negative sums fail as well
      {10, 0, -14, ""},            // 0: lowest output shift for a = 10
      {10, 0, -7, ""},             // 7: highest
      {10, 0, -15, kOutputShift},  // -1
      {10, 0, -6, kOutputShift},   // 8
      {255, 255, -128, kOutputShift},  // 255 - 128 + 4 = 131
      {21, 5, 100, kInputShift},   // the input test comes first within a channel
  };
  for (auto const& c : cases) {
    AddGraph g;
    g.shifts({c.a, 0}, {c.b, 0}, {c.o, 0}).consumer(LayerType::Conv2D, conv2d_params(2));
    expect_status(check_add_constraints(*g.add), c.expected,
                  "a " + std::to_string(c.a) + " b " + std::to_string(c.b) + " o " + std::to_string(c.o), "add");
  }
}

TEST(AddRules, OneInputShiftOfEachChannelIsZero) {
  // The merge byte holds |a - b|, a <= b and max(a, b) + o, which (a - k, b - k, o + k)
  // share: it holds the Add's ((x << a) + (y << b)) >> o only for min(a, b) = 0.
  const char* kNoZero = "This model cannot be mapped in hardware, one of the Add input shifts must be 0.";
  struct Case {
    const char* label;
    std::vector<uint8_t> a, b;
    std::vector<int8_t> o;
    const char* expected;
  };
  const Case cases[] = {
      {"(0, 0, 0)", {0, 0}, {0, 0}, {0, 0}, ""},
      {"(1, 0, 0)", {1, 0}, {0, 0}, {0, 0}, ""},
      {"(0, 1, 0)", {0, 0}, {1, 0}, {0, 0}, ""},
      {"the widest gap, either side", {15, 0}, {0, 15}, {-15, -15}, ""},
      {"(1, 1, -1), the byte of (0, 0, 0)", {1, 0}, {1, 0}, {-1, 0}, kNoZero},
      {"(2, 1, -1), the byte of (1, 0, 0)", {2, 0}, {1, 0}, {-1, 0}, kNoZero},
      {"the second channel", {0, 255}, {0, 255}, {0, -128}, kNoZero},
  };
  for (auto const& c : cases) {
    AddGraph g;
    g.shifts(c.a, c.b, c.o).consumer(LayerType::Conv2D, conv2d_params(2));
    expect_status(check_add_shifts_held(*g.add), c.expected, c.label, "add");
  }
}

TEST(AddRules, ChannelsAreVisitedInOrder) {
  // Channel 0 breaks the output range, channel 1 the input range: channel 0 decides.
  AddGraph g;
  g.shifts({3, 30}, {0, 0}, {1, -30}).consumer(LayerType::Conv2D, conv2d_params(2));
  expect_status(check_add_constraints(*g.add), kOutputShift, "add", "add");
  // And the other way round.
  AddGraph h;
  h.shifts({30, 3}, {0, 0}, {-30, 1}).consumer(LayerType::Conv2D, conv2d_params(2));
  expect_status(check_add_constraints(*h.add), kInputShift, "add", "add");
}

TEST(AddRules, OutputMustBe8BitBeforeAnyShiftIsRead) {
  AddGraph g({{"output_bits", 4}});
  g.consumer(LayerType::Conv2D, conv2d_params(2));
  // A shift tensor of the wrong type would throw if it were read.
  g.add->variables()->set("a_shift", i8_tensor({0, 0}));
  expect_status(check_add_constraints(*g.add), "Output must be 8-bit.", "4-bit output", "add");
}

TEST(MergeRules, Consumers) {
  // input (8x8x2) -> x -> y -> merge(y, x) -> the consumers of the row, if any, for
  // each merge type: an Add or a Concatenate is merged by the CNP layer that reads it
  // first.
  struct Case {
    const char* label;
    std::vector<std::pair<LayerType, Params>> consumers;
    const char* expected;
  };
  const char* kMerge = "Must be followed by a merge layer.";
  const Case cases[] = {
      {"Conv2D", {{LayerType::Conv2D, conv2d_params(2)}}, ""},
      {"DepthwiseConv2D", {{LayerType::DepthwiseConv2D, depthwise_conv2d_params()}}, ""},
      {"Conv2DTranspose", {{LayerType::Conv2DTranspose, conv2d_transpose_params(2)}}, ""},
      {"no consumer", {}, kMerge},
      {"Dequantizer", {{LayerType::Dequantizer, {}}}, kMerge},
      {"Dense1D", {{LayerType::Dense1D, dense1d_params(4)}}, kMerge},
      {"BufferTempConv", {{LayerType::BufferTempConv, buffer_temp_conv_params(2)}}, kMerge},
      // Only the first consumer counts.
      {"Conv2D, then Dense1D", {{LayerType::Conv2D, conv2d_params(2)}, {LayerType::Dense1D, dense1d_params(4)}}, ""},
      {"Dense1D, then Conv2D",
       {{LayerType::Dense1D, dense1d_params(4)}, {LayerType::Conv2D, conv2d_params(2)}},
       kMerge},
  };
  struct MergeType {
    const char* name;
    LayerType type;
    MappingStatus (*check)(Layer const&);
  };
  const MergeType merge_types[] = {{"Add", LayerType::Add, check_add_constraints},
                                   {"Concatenate", LayerType::Concatenate, check_concatenate_constraints}};
  for (auto const& merge_type : merge_types) {
    for (auto const& c : cases) {
      ModelBuilder b;
      b.input(8, 8, 2);
      b.conv("x", {}, 2);
      b.conv("y", {}, 2);
      auto merge = b.add("merge", merge_type.type, {}, {"y", "x"});
      int i = 0;
      for (auto const& [type, params] : c.consumers) b.add("z" + std::to_string(i++), type, params, {"merge"});
      expect_status(merge_type.check(*merge), c.expected, std::string(merge_type.name) + ", " + c.label, "merge");
    }
  }

  // An Add's shift violation is reported before its consumer is looked at.
  AddGraph g;
  g.shifts({3, 0}, {0, 0}, {1, 0});
  expect_status(check_add_constraints(*g.add), kOutputShift, "shift before consumer", "add");
}

TEST(AddRules, ShiftReadFailuresAreRuntimeErrors) {
  {
    AddGraph g;
    g.consumer(LayerType::Conv2D, conv2d_params(2));
    g.add->variables()->set("b_shift", u8_tensor({0}));  // shorter than a_shift
    try {
      check_add_constraints(*g.add);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Coordinates are out-of-range");
    }
  }
  {
    AddGraph g;
    g.consumer(LayerType::Conv2D, conv2d_params(2));
    g.add->variables()->set("output_shift", u8_tensor({0, 0}));  // must be signed
    try {
      check_add_constraints(*g.add);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Wrong requested type a for a tensor of type uint8.");
    }
  }
}

}  // namespace
}  // namespace velmo::test
