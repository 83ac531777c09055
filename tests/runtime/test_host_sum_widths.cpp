// The widths the host picks for the sums of dense layers and Adds, and the copies a
// Concatenate makes, at each bound and one step past it. Every path gives the exact
// value; a bound moved past where the narrower arithmetic holds would wrap a sum (which
// UBSan stops too). Expected values are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/host_values.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::ModelBuilder;
using test::Params;
using test::filled_with;
using test::kInt32Max;
using test::kInt32Min;
using test::set_value;
using test::values_of;

namespace {

// ---------------------------------------------------------------------------------
// Dense layers: n inputs of value x, every weight w (in the weights' storage type),
// no activation, so the output is the int32-clamped sum n x w of each unit.

struct DenseCase {
  const char* name;
  LayerType type;
  uint32_t inputs, units;
  TensorType sample_type, weight_type;
  int64_t x, w;
  int64_t expected;  // every unit's output
};

TEST(HostSumWidths, DenseSumsAtEachBoundAreExact) {
  const DenseCase cases[] = {
      // int32 sums of int16 terms while |x| |w| n <= 2^31 - 1: 32767 * 198 * 331 =
      // 2147483646, the largest such reach (2^31 - 1 is prime).
      {"reach 2^31 - 2", LayerType::Dense1D, 331, 4, TensorType::int16, TensorType::int32, 32767, 198, 2147483646},
      // 16384 * 256 * 512 = 2^31: taken in int64, then clamped to int32 (int32 sums
      // would wrap to -2^31).
      {"reach 2^31", LayerType::Dense1D, 512, 4, TensorType::int16, TensorType::int32, 16384, 256, kInt32Max},
      {"reach 2^31, negative", LayerType::FullyConnected, 512, 4, TensorType::int16, TensorType::int32, -16384, 256,
       kInt32Min},
      // One-byte weights count as 128 (signed) or 255 (unsigned): 32767 * 128 * 512 =
      // 2147418112 fits int32, * 513 = 2151612288 does not; 32767 * 255 * 257 =
      // 2147385345 fits, * 258 = 2155740930 does not.
      {"int8 weights, 512 inputs", LayerType::Dense1D, 512, 2, TensorType::int16, TensorType::int8, 32767, -128,
       -2147418112},
      {"int8 weights, 513 inputs", LayerType::Dense1D, 513, 2, TensorType::int16, TensorType::int8, 32767, -128,
       kInt32Min},
      {"uint8 weights, 257 inputs", LayerType::Dense1D, 257, 2, TensorType::int16, TensorType::uint8, 32767, 255,
       2147385345},
      {"uint8 weights, 258 inputs", LayerType::Dense1D, 258, 2, TensorType::int16, TensorType::uint8, 32767, 255,
       kInt32Max},
      // An input of 32767 fits int16; 32768 does not (it would read -32768).
      {"input 32767", LayerType::Dense1D, 1, 2, TensorType::int32, TensorType::int8, 32767, 3, 98301},
      {"input 32768", LayerType::Dense1D, 1, 2, TensorType::int32, TensorType::int8, 32768, 3, 98304},
      {"input -32768", LayerType::FullyConnected, 1, 2, TensorType::int32, TensorType::int8, -32768, 3, -98304},
      // Weights are read in their own type: 32767 and 32768 alike.
      {"weight 32767", LayerType::Dense1D, 2, 2, TensorType::uint8, TensorType::int32, 3, 32767, 196602},
      {"weight 32768", LayerType::Dense1D, 2, 2, TensorType::uint8, TensorType::int32, 3, 32768, 196608},
      {"weight -32768", LayerType::FullyConnected, 2, 2, TensorType::uint8, TensorType::int32, 3, -32768, -196608},
      // int64 sums while |x| |w| n <= 2^63 - 1: (2^31 - 1) 2^31 2 = 2^63 - 2^32, exact
      // there, clamped to int32.
      {"reach 2^63 - 2^32", LayerType::Dense1D, 2, 2, TensorType::int32, TensorType::int32, kInt32Max, kInt32Min,
       kInt32Min},
      // 2^31 2^31 2 = 2^63: in 128 bits, saturated to 2^63 - 1, clamped to 2^31 - 1
      // (int64 sums would wrap to -2^63).
      {"reach 2^63", LayerType::Dense1D, 2, 2, TensorType::int32, TensorType::int32, kInt32Min, kInt32Min, kInt32Max},
      {"reach 2^63, FullyConnected", LayerType::FullyConnected, 2, 3, TensorType::int32, TensorType::int32, kInt32Min,
       kInt32Min, kInt32Max},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input(1, 1, c.inputs);
    const Params params = c.type == LayerType::Dense1D
                              ? test::dense1d_params(int(c.units), {{"activation", 0}})
                              : test::fully_connected_params(int(c.units), {{"activation", 0}, {"weights_bits", 8}});
    auto layer = b.add("l", c.type, params);
    const Shape shape = c.type == LayerType::Dense1D ? Shape{c.inputs, c.units} : Shape{c.units, c.inputs};
    layer->variables()->set("weights", filled_with(c.weight_type, shape, c.w));
    auto model = b.release();
    auto out = software_forward(model->layers(), filled_with(c.sample_type, Shape{1, 1, c.inputs}, c.x));
    EXPECT_EQ(values_of(*out), std::vector<int64_t>(c.units, c.expected));
  }
}

// Weights stored unit after unit along each input's row are summed 16 units at a time
// where 16 elements lie ahead in the storage (the lanes past the units read the next
// rows' weights and are dropped), the last rows unit by unit; 17 units or more, or a
// storage of fewer than 16 elements, unit by unit throughout. x(i) = i + 1 and
// w(i, u) = u + 10 i over 9 inputs give sum (i + 1)(u + 10 i) = 45 u + 10 (204 + 36) =
// 45 u + 2400 for unit u.
TEST(HostSumWidths, DenseUnitsEitherSideOfTheLanesAreExact) {
  constexpr uint32_t kInputs = 9;
  for (uint32_t units : {1u, 2u, 15u, 16u, 17u}) {
    for (LayerType type : {LayerType::Dense1D, LayerType::FullyConnected}) {
      SCOPED_TRACE(std::to_string(units) + (type == LayerType::Dense1D ? " Dense1D" : " FullyConnected"));
      ModelBuilder b;
      b.input(1, 1, kInputs);
      const Params params = type == LayerType::Dense1D
                                ? test::dense1d_params(int(units), {{"activation", 0}})
                                : test::fully_connected_params(int(units), {{"activation", 0}, {"weights_bits", 8}});
      auto layer = b.add("l", type, params);
      const bool v2 = type == LayerType::Dense1D;
      std::shared_ptr<Dense> w = Dense::create(TensorType::int8, v2 ? Shape{kInputs, units} : Shape{units, kInputs});
      for (uint32_t i = 0; i < kInputs; ++i) {
        for (uint32_t u = 0; u < units; ++u) {
          // Logical (i, u) through the tensor's strides, whatever its layout.
          const size_t at = v2 ? i * w->strides()[0] + u * w->strides()[1] : u * w->strides()[0] + i * w->strides()[1];
          set_value(*w, at, int64_t(u) + 10 * int64_t(i));
        }
      }
      layer->variables()->set("weights", w);
      auto model = b.release();
      std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{1, 1, kInputs});
      for (uint32_t i = 0; i < kInputs; ++i) set_value(*x, i, i + 1);
      std::vector<int64_t> expected;
      for (uint32_t u = 0; u < units; ++u) expected.push_back(45 * int64_t(u) + 2400);
      EXPECT_EQ(values_of(*software_forward(model->layers(), x)), expected);
    }
  }
}

// ---------------------------------------------------------------------------------
// Add of the input with itself: (x << a_shift) + (x << b_shift), shifted right by
// output_shift (left when negative), into 8 signed bits. Sums within int64 at the
// largest input of the type are taken in int64; a negative output_shift counts in both
// shifts.

struct AddCase {
  const char* name;
  TensorType sample_type;
  int64_t x;
  int a_shift, b_shift, output_shift;
  int64_t expected;
};

TEST(HostSumWidths, AddSumsAtTheInt64BoundAreExact) {
  const AddCase cases[] = {
      // 255 2^55 + 255 2^47 = 2^63 - 2^47 fits: floor((2^63 - 2^47) / 2^56) = 127.
      {"255 << 55 + 255 << 47", TensorType::uint8, 255, 55, 47, 56, 127},
      // 255 2^55 + 255 2^48 = 2^63 + 2^55 - 2^48 does not: saturated to 2^63 - 1, then
      // 127 (a wrapped sum would be negative: -128).
      {"255 << 55 + 255 << 48", TensorType::uint8, 255, 55, 48, 56, 127},
      // The same through output_shift -8: shifts 47 + 8 and 39 + 8 fit, 47 + 8 twice not.
      {"255 << 47 + 255 << 39, then << 8", TensorType::uint8, 255, 47, 39, -8, 127},
      {"255 << 47 + 255 << 47, then << 8", TensorType::uint8, 255, 47, 47, -8, 127},
      // A small sum shifted left: 3 2^2 + 3 2^3 = 36, << 1 = 72.
      {"3 << 2 + 3 << 3, then << 1", TensorType::uint8, 3, 2, 3, -1, 72},
      // int32 inputs count as 2^31: shifts 31 and 30 fit, 31 and 31 not. -(2^31 - 1)
      // 2^31 - (2^31 - 1) 2^30 = -(3 2^61 - 3 2^30), >> 60 = floor(-(6 - 3 2^-30)) = -6;
      // with 31 and 31, -(2^63 - 2^32) >> 61 = floor(-(4 - 2^-29)) = -4.
      {"int32 shifts 31 and 30", TensorType::int32, -kInt32Max, 31, 30, 60, -6},
      {"int32 shifts 31 and 31", TensorType::int32, -kInt32Max, 31, 31, 61, -4},
      // (2^31 - 1) (2^32 + 2^31) = 3 2^62 - 3 2^31 is past int64: 2^63 - 1 >> 62 = 1.
      {"int32 shifts 32 and 31", TensorType::int32, kInt32Max, 32, 31, 62, 1},
      // A right shift of 63 or more leaves the sign: -(3 2^61 - 3 2^30) >> 63 = -1 (>> 62
      // would give -2), (3 2^61 - 3 2^30) >> 63 = 0 (>> 62: 1); -10 >> 63 = -1.
      {"shift 63 of a large negative sum", TensorType::int32, -kInt32Max, 31, 30, 63, -1},
      {"shift 63 of a large positive sum", TensorType::int32, kInt32Max, 31, 30, 63, 0},
      {"shift 63 of a negative sum", TensorType::int32, -5, 0, 0, 63, -1},
      {"shift 100 of a negative sum", TensorType::int32, -5, 0, 0, 100, -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input(1, 1, 2);
    auto add = b.add("l", LayerType::Add, {{"output_bits", 8}, {"output_signed", 1}}, {"input", "input"});
    add->variables()->set("a_shift", filled_with(TensorType::uint8, Shape{2}, c.a_shift));
    add->variables()->set("b_shift", filled_with(TensorType::uint8, Shape{2}, c.b_shift));
    add->variables()->set("output_shift", filled_with(TensorType::int8, Shape{2}, c.output_shift));
    auto model = b.release();
    auto out = software_forward(model->layers(), filled_with(c.sample_type, Shape{1, 1, 2}, c.x));
    EXPECT_EQ(values_of(*out), std::vector<int64_t>(2, c.expected));
  }
}

// ---------------------------------------------------------------------------------
// Concatenate of the input (x(p, c) = 10 + 20 p + c over 3 positions) and a 1 x 1
// Conv2D of zero weights whose filter f gives bias f + 1: each position holds the
// input's channels, then 1, 2, ... Runs of one, of a few and of many elements each.

TEST(HostSumWidths, ConcatenateRunsOfEveryLength) {
  const std::pair<uint32_t, uint32_t> runs[] = {{1, 1}, {1, 9}, {7, 8}, {8, 7}, {8, 8}, {9, 12}};
  for (auto const& [ca, cb] : runs) {
    SCOPED_TRACE(std::to_string(ca) + " + " + std::to_string(cb));
    ModelBuilder b;
    b.input(3, 1, ca);
    auto conv = b.add("b", LayerType::Conv2D, test::conv2d_params(int(cb), {{"kernel_size", 1}}), {"input"});
    conv->variables()->set("weights", filled_with(TensorType::int8, Shape{1, 1, ca, cb}, 0));
    std::shared_ptr<Dense> bias = Dense::create(TensorType::int8, Shape{cb});
    for (uint32_t f = 0; f < cb; ++f) set_value(*bias, f, f + 1);
    conv->variables()->set("bias", bias);
    b.add("l", LayerType::Concatenate, {}, {"input", "b"});
    auto model = b.release();
    std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{3, 1, ca});
    std::vector<int64_t> expected;
    for (uint32_t p = 0; p < 3; ++p) {
      for (uint32_t c = 0; c < ca; ++c) {
        set_value(*x, p * ca + c, 10 + 20 * p + c);
        expected.push_back(10 + 20 * p + c);
      }
      for (uint32_t f = 0; f < cb; ++f) expected.push_back(f + 1);
    }
    auto out = software_forward(model->layers(), x);
    EXPECT_EQ(out->type(), TensorType::uint8);
    EXPECT_EQ(values_of(*out), expected);
  }
}

// Inputs of two types are joined in the first one's, each value saturated to it:
// signed 8-bit -128 and 100 beside an unsigned 200 give -128, 100, 127.
TEST(HostSumWidths, ConcatenateOfTwoTypesSaturatesToTheFirst) {
  ModelBuilder b;
  b.input(1, 1, 2, 8, true);
  auto conv = b.add("b", LayerType::Conv2D, test::conv2d_params(1, {{"kernel_size", 1}}), {"input"});
  conv->variables()->set("weights", filled_with(TensorType::int8, Shape{1, 1, 2, 1}, 0));
  conv->variables()->set("bias", filled_with(TensorType::int8, Shape{1}, 100));
  conv->variables()->set("bias_shift", filled_with(TensorType::uint8, Shape{1}, 1));
  b.add("l", LayerType::Concatenate, {}, {"input", "b"});
  auto model = b.release();
  std::shared_ptr<Dense> x = Dense::create(TensorType::int8, Shape{1, 1, 2});
  set_value(*x, 0, -128);
  set_value(*x, 1, 100);
  auto out = software_forward(model->layers(), x);
  EXPECT_EQ(out->type(), TensorType::int8);
  EXPECT_EQ(values_of(*out), (std::vector<int64_t>{-128, 100, 127}));
}

}  // namespace
