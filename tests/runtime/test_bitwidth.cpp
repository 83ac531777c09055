/*
 * Tests the runtime's helpers on small one-dimensional tensors built by tensor_of: the version
 * string, evaluate_bitwidth's count of the bits a tensor's values need for each element type, and
 * get_threshold_t16_from_act_steps, which scales activation steps by 16 into an int32 tensor of
 * the same shape and layout. Each table row carries its own label, so a failing expectation names
 * the row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <velmo/runtime_info.h>

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using Layout = velmo::Dense::Layout;

namespace {

// Copies values into a Dense of the given type, shaped by the element count. The byte count comes
// from T, so here the uint4 and uint2 tensors are filled from uint8_t elements.
template <class T>
std::unique_ptr<Dense> tensor_of(TensorType type, std::vector<T> const& values,
                                 Layout layout = Layout::RowMajor) {
  return Dense::copy(values.data(), values.size() * sizeof(T), type,
                     Shape{static_cast<uint32_t>(values.size())}, layout);
}

}  // namespace

TEST(RuntimeInfo, Version) { EXPECT_STREQ(velmo::version(), "2.0.0+standin"); }

TEST(EvaluateBitwidth, Table) {
  struct Row {
    std::string what;
    std::unique_ptr<Dense> tensor;
    int bits;
  };
  std::vector<Row> rows;
  // Rows hold unique_ptrs, so each tensor is moved into its row rather than copied.
  auto add = [&](std::string what, std::unique_ptr<Dense> t, int bits) {
    rows.push_back({std::move(what), std::move(t), bits});
  };
  // Unsigned: bit length of the largest value.
  add("uint8 all zero", tensor_of<uint8_t>(TensorType::uint8, {0, 0}), 0);
  add("uint8 255", tensor_of<uint8_t>(TensorType::uint8, {3, 255}), 8);
  add("uint8 16", tensor_of<uint8_t>(TensorType::uint8, {16, 15}), 5);
  add("uint4 15", tensor_of<uint8_t>(TensorType::uint4, {15, 1}), 4);
  add("uint2 1", tensor_of<uint8_t>(TensorType::uint2, {1}), 1);
  // Signed: largest two's-complement width; 0 needs none, -1 one bit.
  add("int8 -8..7", tensor_of<int8_t>(TensorType::int8, {-8, -1, 0, 7}), 4);
  // 8 = 1000b needs four magnitude bits plus a sign bit, so 5. -9 likewise needs 5, while -8 fits
  // in 4.
  add("int8 8", tensor_of<int8_t>(TensorType::int8, {8}), 5);
  add("int8 -9", tensor_of<int8_t>(TensorType::int8, {-9}), 5);
  add("int8 -1", tensor_of<int8_t>(TensorType::int8, {-1}), 1);
  add("int8 zeros", tensor_of<int8_t>(TensorType::int8, {0, 0, 0}), 0);
  // Widths differ per element: 5 = 101b needs 3 bits and a sign; -3 and 2 need 3.
  add("int8 mixed widths", tensor_of<int8_t>(TensorType::int8, {2, -3, 5, 0}), 4);
  add("int8 extremes", tensor_of<int8_t>(TensorType::int8, {-128, 127}), 8);
  add("int4 -8..7", tensor_of<int8_t>(TensorType::int4, {7, -8}), 4);
  // The expected 2 follows the signed rule: the value 1 plus a sign bit.
  add("bit 1", tensor_of<int8_t>(TensorType::bit, {1, 0}), 2);
  add("int16 300", tensor_of<int16_t>(TensorType::int16, {300, -2}), 10);
  add("int16 min", tensor_of<int16_t>(TensorType::int16, {-32768}), 16);
  add("int32 output_shift -32..31", tensor_of<int32_t>(TensorType::int32, {-32, 31, 5}), 6);
  // 2^20 has 21 magnitude bits plus a sign bit, giving 22.
  add("int32 2^20", tensor_of<int32_t>(TensorType::int32, {1 << 20}), 22);
  // Both int32 extremes need the full 32 bits.
  add("int32 min", tensor_of<int32_t>(TensorType::int32, {std::numeric_limits<int32_t>::min()}), 32);
  add("int32 max", tensor_of<int32_t>(TensorType::int32, {std::numeric_limits<int32_t>::max()}), 32);
  // A floating-point tensor gives 0, whatever its values.
  add("float32", tensor_of<float>(TensorType::float32, {1.5f, -300.0f}), 0);
  for (auto const& row : rows) EXPECT_EQ(velmo::evaluate_bitwidth(*row.tensor), row.bits) << row.what;
}

TEST(ThresholdT16, FloatStepsAreRoundedSixteenths) {
  // 1.0 -> 16; 0.5 -> 8; 2.47 -> 39.52 -> 40; 0.03125 -> 0.5 -> 1 (halves round away
  // from zero); -0.5 -> -8; 1e9 and NaN saturate out of range.
  auto steps = tensor_of<float>(TensorType::float32,
                                {1.0f, 0.5f, 2.47f, 0.03125f, -0.5f, 1e9f, -1e9f, std::nanf("")});
  auto t16 = velmo::get_threshold_t16_from_act_steps(*steps);
  EXPECT_EQ(t16->type(), TensorType::int32);
  EXPECT_EQ(t16->dimensions(), steps->dimensions());
  // -1e9 saturates low, and NaN also lands on INT32_MIN.
  const std::vector<int32_t> expected = {16, 8, 40, 1, -8, INT32_MAX, INT32_MIN, INT32_MIN};
  EXPECT_EQ(std::vector<int32_t>(t16->data<int32_t>(), t16->data<int32_t>() + t16->size()), expected);
}

TEST(ThresholdT16, IntegerStepsAreMultipliedAndKeepShapeAndLayout) {
  // Each integer step is multiplied by 16: 3 gives 48 and -2 gives -32, while INT32_MAX saturates
  // instead of wrapping.
  auto i32 = tensor_of<int32_t>(TensorType::int32, {3, -2, INT32_MAX});
  auto r = velmo::get_threshold_t16_from_act_steps(*i32);
  EXPECT_EQ(std::vector<int32_t>(r->data<int32_t>(), r->data<int32_t>() + 3),
            (std::vector<int32_t>{48, -32, INT32_MAX}));

  auto u8 = tensor_of<uint8_t>(TensorType::uint8, {255});
  // An unsigned input still yields int32: 255 * 16 = 4080.
  EXPECT_EQ(velmo::get_threshold_t16_from_act_steps(*u8)->at<int32_t>({0}), 4080);

  std::vector<float> v = {1, 2, 3, 4, 5, 6};
  // 24 bytes is six floats. In column-major storage, element (r, c) of a 2 x 3 tensor sits at r +
  // 2c.
  auto col = Dense::copy(v.data(), 24, TensorType::float32, Shape{2, 3}, Layout::ColMajor);
  auto c16 = velmo::get_threshold_t16_from_act_steps(*col);
  EXPECT_EQ(c16->layout(), Layout::ColMajor);
  EXPECT_EQ(c16->dimensions(), (Shape{2, 3}));
  EXPECT_EQ(c16->at<int32_t>({1, 2}), 16 * 6);  // storage 1 + 2*2 = 5 holds 6.0
}
