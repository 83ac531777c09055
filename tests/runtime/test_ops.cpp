// The software operations behind core.nn and the window geometry record they use.
// Expected values are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/ops.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"

using velmo::Dense;
using velmo::ImagePatches;
using velmo::Padding;
using velmo::Shape;
using velmo::TensorType;
namespace ops = velmo::ops;

namespace {

template <class T>
std::shared_ptr<Dense> tensor(TensorType type, Shape const& shape, std::vector<T> const& values,
                              Dense::Layout layout = Dense::Layout::RowMajor) {
  return Dense::copy(values.data(), values.size() * sizeof(T), type, shape, layout);
}

std::shared_ptr<Dense> i32(Shape const& shape, std::vector<int32_t> const& v) {
  return tensor(TensorType::int32, shape, v);
}
std::shared_ptr<Dense> i8(Shape const& shape, std::vector<int8_t> const& v) {
  return tensor(TensorType::int8, shape, v);
}
std::shared_ptr<Dense> u8(Shape const& shape, std::vector<uint8_t> const& v) {
  return tensor(TensorType::uint8, shape, v);
}
std::shared_ptr<Dense> i16(Shape const& shape, std::vector<int16_t> const& v) {
  return tensor(TensorType::int16, shape, v);
}

template <class T>
std::vector<T> values(Dense const& t) {
  const T* data = t.data<T>();
  return std::vector<T>(data, data + t.size());
}

std::vector<int32_t> ints(ops::DensePtr const& t) {
  EXPECT_EQ(t->layout(), Dense::Layout::RowMajor);
  return values<int32_t>(*t);
}

}  // namespace

// ---------------------------------------------------------------------------------
// ImagePatches

TEST(ImagePatches, KeepsItsValuesInStorageOrder) {
  // The nn wrappers read the record by position: four int32 pads, two uint32 sizes,
  // two int8 strides.
  EXPECT_EQ(offsetof(ImagePatches, pad0_lead), 0u);
  EXPECT_EQ(offsetof(ImagePatches, pad0_trail), 4u);
  EXPECT_EQ(offsetof(ImagePatches, pad1_lead), 8u);
  EXPECT_EQ(offsetof(ImagePatches, pad1_trail), 12u);
  EXPECT_EQ(offsetof(ImagePatches, out0), 16u);
  EXPECT_EQ(offsetof(ImagePatches, out1), 20u);
  EXPECT_EQ(offsetof(ImagePatches, stride0), 24u);
  EXPECT_EQ(offsetof(ImagePatches, stride1), 25u);
}

TEST(ImagePatches, SameAndValidGeometry) {
  struct Case {
    int k0, k1, s0, s1;
    Padding padding;
    Shape input;
    int32_t p0l, p0t, p1l, p1t;
    uint32_t o0, o1;
  };
  const Case cases[] = {
      // Same, axis 0: in 5, k 3, s 2: out ceil(5/2) = 3, total (3-1)*2 + 3 - 5 = 2 -> 1/1.
      // Same, axis 1: in 7, k 2, s 1: out 7, total 6 + 2 - 7 = 1 -> 0/1 (extra trailing).
      {3, 2, 2, 1, Padding::Same, Shape{5, 7, 3}, 1, 1, 0, 1, 3, 7},
      // Same with the kernel inside the stride: in 4, k 1, s 2: out 2, total max(2+1-4, 0) = 0.
      {1, 1, 2, 2, Padding::Same, Shape{4, 4}, 0, 0, 0, 0, 2, 2},
      // Valid: (5 - 3)/2 + 1 = 2 and (7 - 2)/1 + 1 = 6, no padding.
      {3, 2, 2, 1, Padding::Valid, Shape{5, 7, 3, 2}, 0, 0, 0, 0, 2, 6},
      // Valid, kernel equal to the input: one window.
      {4, 4, 127, 1, Padding::Valid, Shape{4, 4, 1}, 0, 0, 0, 0, 1, 1},
  };
  for (auto const& c : cases) {
    const ImagePatches p(c.k0, c.k1, c.s0, c.s1, c.padding, c.input);
    EXPECT_EQ(p.pad0_lead, c.p0l) << c.input.to_string();
    EXPECT_EQ(p.pad0_trail, c.p0t) << c.input.to_string();
    EXPECT_EQ(p.pad1_lead, c.p1l) << c.input.to_string();
    EXPECT_EQ(p.pad1_trail, c.p1t) << c.input.to_string();
    EXPECT_EQ(p.out0, c.o0) << c.input.to_string();
    EXPECT_EQ(p.out1, c.o1) << c.input.to_string();
    EXPECT_EQ(p.stride0, c.s0);
    EXPECT_EQ(p.stride1, c.s1);
  }
}

TEST(ImagePatches, RefusesWhatItCannotDescribe) {
  struct Case {
    int k0, k1, s0, s1;
    Padding padding;
    Shape input;
    std::string message;
  };
  const Case cases[] = {
      {3, 3, 128, 1, Padding::Same, Shape{8, 8}, "ImagePatches: stride must be in 1..127, got 128 along axis 0"},
      {3, 3, 1, 0, Padding::Same, Shape{8, 8}, "ImagePatches: stride must be in 1..127, got 0 along axis 1"},
      {3, 3, 1, -2, Padding::Same, Shape{8, 8}, "ImagePatches: stride must be in 1..127, got -2 along axis 1"},
      {0, 3, 1, 1, Padding::Valid, Shape{8, 8}, "ImagePatches: kernel size must be at least 1, got 0 along axis 0"},
      {3, 3, 1, 1, Padding::Same, Shape{8}, "ImagePatches: the input needs at least 2 dimensions, got (8)"},
      {3, 5, 1, 1, Padding::Valid, Shape{8, 4},
       "ImagePatches: a kernel of 5 does not fit an input of 4 along axis 1 without padding"},
      {3, 3, 1, 1, Padding(7), Shape{8, 8}, "ImagePatches: unknown padding 7"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { ImagePatches(c.k0, c.k1, c.s0, c.s1, c.padding, c.input); }),
              c.message);
  }
}

// ---------------------------------------------------------------------------------
// Element-wise operations

TEST(Ops, ShiftsSaturateOrClampPerChannel) {
  // lshift, 16 bits ([-32768, 32767]); channel 0 shifts by 2, channel 1 by 20:
  // 1*4 = 4, -3*2^20 -> -32768, 100*4 = 400, 70000*2^20 -> 32767.
  auto a = i32(Shape{2, 2}, {1, -3, 100, 70000});
  EXPECT_EQ(ints(ops::lshift(*a, *u8(Shape{2}, {2, 20}), 16)), (std::vector<int32_t>{4, -32768, 400, 32767}));
  // A shift of 255 still saturates instead of overflowing.
  EXPECT_EQ(ints(ops::lshift(*i32(Shape{2}, {-1, 0}), *u8(Shape{1}, {255}), 32)),
            (std::vector<int32_t>{INT32_MIN, 0}));

  // shift with shifts -1, -1, 2, 0: (5+1)>>1 = 3, (-5+1)>>1 = -2, 6<<2 = 24, 7.
  auto b = i32(Shape{4}, {5, -5, 6, 7});
  auto s = i8(Shape{4}, {-1, -1, 2, 0});
  EXPECT_EQ(ints(ops::shift(*b, *s, 8)), (std::vector<int32_t>{3, -2, 24, 7}));
  EXPECT_EQ(ints(ops::shift(*b, *s, 4)), (std::vector<int32_t>{3, -2, 7, 7}));       // [-8, 7]
  EXPECT_EQ(ints(ops::shift_out(*b, *s, 4)), (std::vector<int32_t>{3, 0, 15, 7}));   // [0, 15]
  // A right shift of 128 leaves nothing: (a + 2^127) >> 128 = 0.
  EXPECT_EQ(ints(ops::shift(*i32(Shape{2}, {INT32_MAX, INT32_MIN}), *i8(Shape{1}, {-128}), 32)),
            (std::vector<int32_t>{0, 0}));

  // rounded_rshift, shifts 1, 1, 0: (7+1)>>1 = 4, (-7+1)>>1 = -3, 100 unchanged or
  // saturated to 6 bits (31).
  auto u = i32(Shape{3}, {7, -7, 100});
  auto f = u8(Shape{3}, {1, 1, 0});
  EXPECT_EQ(ints(ops::rounded_rshift(*u, *f, 8)), (std::vector<int32_t>{4, -3, 100}));
  EXPECT_EQ(ints(ops::rounded_rshift(*u, *f, 6)), (std::vector<int32_t>{4, -3, 31}));
}

TEST(Ops, ScaleOut) {
  // 10*3 = 30 -> (30+1)>>1 = 15; -10*3 = -30 -> (-29)>>1 = -15; 7*44 = 308, shift -2
  // goes left: 1232.
  auto a = i32(Shape{3}, {10, -10, 7});
  auto scales = u8(Shape{3}, {3, 3, 44});
  auto shifts = i8(Shape{3}, {1, 1, -2});
  EXPECT_EQ(ints(ops::scale_out(*a, *scales, *shifts, 8, 1)), (std::vector<int32_t>{15, -15, 127}));
  EXPECT_EQ(ints(ops::scale_out(*a, *scales, *shifts, 8, 0)), (std::vector<int32_t>{15, 0, 255}));
  EXPECT_EQ(ints(ops::scale_out(*a, *scales, *shifts, 16, 0)), (std::vector<int32_t>{15, 0, 1232}));
}

TEST(Ops, SumsProductsAndActivations) {
  // matmul: [[1,2,3],[4,5,6]] x [[1,0],[0,1],[1,1]] = [[4,5],[10,11]].
  auto a = i32(Shape{2, 3}, {1, 2, 3, 4, 5, 6});
  auto b = i32(Shape{3, 2}, {1, 0, 0, 1, 1, 1});
  auto bt = i32(Shape{2, 3}, {1, 0, 1, 0, 1, 1});
  EXPECT_EQ(ints(ops::matmul(*a, *b, 32, false)), (std::vector<int32_t>{4, 5, 10, 11}));
  EXPECT_EQ(ints(ops::matmul(*a, *bt, 32, true)), (std::vector<int32_t>{4, 5, 10, 11}));
  EXPECT_EQ(ints(ops::matmul(*a, *b, 4, false)), (std::vector<int32_t>{4, 5, 7, 7}));
  // Exact sum: 2^31-1 squared twice, minus the same, is 0 (no intermediate overflow).
  auto big = i32(Shape{1, 4}, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX});
  auto signs = i32(Shape{4, 1}, {INT32_MAX, INT32_MAX, -INT32_MAX, -INT32_MAX});
  EXPECT_EQ(ints(ops::matmul(*big, *signs, 32, false)), (std::vector<int32_t>{0}));

  EXPECT_EQ(ints(ops::add(*i32(Shape{2}, {INT32_MAX, -5}), *i32(Shape{2}, {1, -7}), 32)),
            (std::vector<int32_t>{INT32_MAX, -12}));
  // relu: min(max(a, 0), b[c]).
  EXPECT_EQ(ints(ops::relu_activation(*i32(Shape{3}, {-1, 5, 9}), *i32(Shape{3}, {4, 4, 100}))),
            (std::vector<int32_t>{0, 4, 9}));
  // look_up: 5 mod 3 = 2 and -1 mod 3 = 2.
  EXPECT_EQ(ints(ops::look_up(*i32(Shape{3}, {0, 5, -1}), *i32(Shape{3}, {10, 20, 30}))),
            (std::vector<int32_t>{10, 30, 30}));
  // dequantize: 2 * 0.5 and -3 * 0.25.
  auto dq = ops::dequantize(*i32(Shape{1, 2}, {2, -3}), *tensor<float>(TensorType::float32, Shape{2}, {0.5f, 0.25f}));
  EXPECT_EQ(dq->type(), TensorType::float32);
  EXPECT_EQ(values<float>(*dq), (std::vector<float>{1.0f, -0.75f}));
}

TEST(Ops, GlobalAveragePoolingAndDepthwiseLikeConv) {
  // Channel 0: 1+2+3+4 = 10 >> 1 = 5; channel 1: -1-2-3-5 = -11 >> 1 = -6 (floor).
  std::shared_ptr<const Dense> x = i32(Shape{2, 2, 2}, {1, -1, 2, -2, 3, -3, 4, -5});
  auto gap = ops::global_average_pooling(x, 1);
  EXPECT_EQ(gap->dimensions(), (Shape{1, 1, 2}));
  EXPECT_EQ(ints(gap), (std::vector<int32_t>{5, -6}));

  // [1+8, 2-5, 3+0] over the first axis.
  auto out = ops::depthwise_like_conv(*i32(Shape{2, 3}, {1, 2, 3, 4, 5, 6}), *i8(Shape{2, 3}, {1, 1, 1, 2, -1, 0}), 8);
  EXPECT_EQ(out->dimensions(), (Shape{3}));
  EXPECT_EQ(ints(out), (std::vector<int32_t>{9, -3, 3}));
}

TEST(Ops, UpdateInternalState) {
  // S = B*D + C = [1*3+10, 2*4+20]; T = C*E + B = [10*5+1, 20*6+2]; 6 bits saturate T.
  auto [s, t] = ops::update_internal_state(*i32(Shape{2}, {1, 2}), *i32(Shape{2}, {10, 20}),
                                           *i16(Shape{2}, {3, 4}), *i16(Shape{2}, {5, 6}), 6);
  EXPECT_EQ(ints(s), (std::vector<int32_t>{13, 28}));
  EXPECT_EQ(ints(t), (std::vector<int32_t>{31, 31}));
}

TEST(Ops, ConcatenateExtractAndFifo) {
  auto joined = ops::concatenate_last_dim({i32(Shape{2, 1}, {1, 2}), i32(Shape{2, 2}, {3, 4, 5, 6})});
  EXPECT_EQ(joined->dimensions(), (Shape{2, 3}));
  EXPECT_EQ(ints(joined), (std::vector<int32_t>{1, 3, 4, 2, 5, 6}));

  // X[1, 2, 0:3] of a (2, 3, 4) iota starts at (1*3 + 2)*4 = 20.
  std::vector<int32_t> iota(24);
  for (int32_t i = 0; i < 24; ++i) iota[size_t(i)] = i;
  auto token = ops::extract_token(*i32(Shape{2, 3, 4}, iota), 1, 2, 3);
  EXPECT_EQ(token->dimensions(), (Shape{1, 1, 3}));
  EXPECT_EQ(ints(token), (std::vector<int32_t>{20, 21, 22}));

  auto fifo = i8(Shape{3, 2}, {1, 2, 3, 4, 5, 6});
  auto result = ops::fifo_op(fifo, *i8(Shape{2}, {7, 8}));
  EXPECT_EQ(result.get(), fifo.get());
  EXPECT_EQ(values<int8_t>(*fifo), (std::vector<int8_t>{3, 4, 5, 6, 7, 8}));
}

TEST(Ops, ReadColumnMajorInputsByTheirLogicalCoordinates) {
  // The same logical matrix [[1,2],[3,4]] stored column by column.
  auto col = tensor<int32_t>(TensorType::int32, Shape{2, 2}, {1, 3, 2, 4}, Dense::Layout::ColMajor);
  auto row = i32(Shape{2, 2}, {10, 20, 30, 40});
  EXPECT_EQ(ints(ops::add(*col, *row, 32)), (std::vector<int32_t>{11, 22, 33, 44}));
}

TEST(Ops, LeaveTheirInputsUnchanged) {
  auto a = i32(Shape{2, 2}, {1, -3, 100, 70000});
  auto shifts = u8(Shape{2}, {2, 20});
  auto x = i32(Shape{2, 2, 1}, {1, 2, 3, 4});
  auto w = i8(Shape{2, 2, 1, 1}, {1, 1, 1, 1});
  ops::lshift(*a, *shifts, 16);
  ops::conv2d_v2(*x, 1, 1, 0, 0, 1, 1, *w, 32);
  EXPECT_EQ(values<int32_t>(*a), (std::vector<int32_t>{1, -3, 100, 70000}));
  EXPECT_EQ(values<uint8_t>(*shifts), (std::vector<uint8_t>{2, 20}));
  EXPECT_EQ(values<int32_t>(*x), (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------
// Window operations

namespace {

// X[u, v] = 3u + v + 1 on a 3x3 single-channel input.
std::shared_ptr<Dense> nine() { return i32(Shape{3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}); }

// Two 2x2 filters: filter 0 takes the window's top-left element, filter 1 its
// bottom-right one. Layout (i, j, ch, f).
std::shared_ptr<Dense> corner_filters() { return i8(Shape{2, 2, 1, 2}, {1, 0, 0, 0, 0, 0, 0, 1}); }

}  // namespace

TEST(Ops, Conv2dV2) {
  // Stride 1, no padding, 2x2 outputs: filter 0 X[x, y] = 1 2 / 4 5, filter 1
  // X[x+1, y+1] = 5 6 / 8 9; interleaved per position (f fastest).
  EXPECT_EQ(ints(ops::conv2d_v2(*nine(), 1, 1, 0, 0, 2, 2, *corner_filters(), 32)),
            (std::vector<int32_t>{1, 5, 2, 6, 4, 8, 5, 9}));
  // Stride 2, padding 1: windows start at -1 and 1. Filter 0 reads (-1|1, -1|1): only
  // (1, 1) = 5 lies inside; filter 1 reads (0|2, 0|2): 1, 3, 7, 9.
  EXPECT_EQ(ints(ops::conv2d_v2(*nine(), 2, 2, 1, 1, 2, 2, *corner_filters(), 32)),
            (std::vector<int32_t>{0, 1, 0, 3, 0, 7, 5, 9}));
  // Sums saturate: a 2x2 window of ones over 1 2 / 4 5 is 12 -> 7 in 4 bits.
  EXPECT_EQ(ints(ops::conv2d_v2(*nine(), 1, 1, 0, 0, 1, 1, *i8(Shape{2, 2, 1, 1}, {1, 1, 1, 1}), 4)),
            (std::vector<int32_t>{7}));
}

TEST(Ops, DepthwiseConv2d) {
  // Channel 0 = 1 2 / 3 4 uses its top-left weight, channel 1 = 10 20 / 30 40 its
  // bottom-right one. Padding 1, stride 1, 2x2 output: channel 0 reads (x-1, y-1) ->
  // 0 0 / 0 1; channel 1 reads (x, y) -> 10 20 / 30 40.
  auto x = i32(Shape{2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
  auto w = i8(Shape{2, 2, 1, 2}, {1, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(ints(ops::depthwise_conv2d(*x, 1, 1, 1, 1, 2, 2, *w)), (std::vector<int32_t>{0, 10, 0, 20, 0, 30, 1, 40}));
}

TEST(Ops, InputConv2dPadsWithThePaddingValue) {
  auto x = u8(Shape{2, 2, 1}, {1, 2, 3, 4});
  auto filters = ops::linearize_filters(*corner_filters());
  EXPECT_EQ(filters->dimensions(), (Shape{4, 2}));
  EXPECT_EQ(values<int8_t>(*filters), (std::vector<int8_t>{1, 0, 0, 0, 0, 0, 0, 1}));
  // Leading padding 1 on both axes, none trailing, stride 1, 2x2 output: filter 0
  // reads (x-1, y-1): 9 9 / 9 1 (9 is the padding value); filter 1 reads (x, y).
  auto out = ops::input_conv2d(*x, *u8(Shape{1}, {9}), 1, 1, 1, 0, 1, 0, 2, 2, 2, 2, *filters);
  EXPECT_EQ(ints(out), (std::vector<int32_t>{9, 1, 9, 2, 9, 3, 1, 4}));
  // A third output row would read past the trailing padding.
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { ops::input_conv2d(*x, *u8(Shape{1}, {9}), 1, 1, 1, 0, 1, 0, 3, 2, 2, 2, *filters); }),
            "input_conv2d: 3 windows of 2 with stride 1 overrun the padded input of 2 along axis 0");
}

TEST(Ops, Conv2dTransposeScattersAndAdds) {
  auto x = i32(Shape{2, 2, 1}, {1, 2, 3, 4});
  auto w = i8(Shape{2, 2, 1, 1}, {1, 10, 100, -100});
  // Stride 2: the kernels do not overlap; out[2x+i, 2y+j] = X[x, y] * W[i, j].
  EXPECT_EQ(ints(ops::conv2d_transpose(*x, *w, 2, 0, 0, 4, 4)),
            (std::vector<int32_t>{1, 10, 2, 20, 100, -100, 200, -200, 3, 30, 4, 40, 300, -300, 400, -400}));
  // Stride 1, 3x3: out[1, 1] = 1*(-100) + 2*100 + 3*10 + 4*1 = 134.
  auto overlap = ints(ops::conv2d_transpose(*x, *w, 1, 0, 0, 3, 3));
  EXPECT_EQ(overlap[4], 134);
  // Padding 1 drops the first row and column: out[0, 0] is that same sum.
  EXPECT_EQ(ints(ops::conv2d_transpose(*x, *w, 1, 1, 1, 1, 1)), (std::vector<int32_t>{134}));
}

TEST(Ops, MaxPooling) {
  // X = 1 -5 3 / 4 2 -6 / -7 -8 -9; windows 2x2, stride 2, trailing padding 1: the
  // windows are rows {0,1}|{2} and columns {0,1}|{2}.
  std::shared_ptr<const Dense> x = i32(Shape{3, 3, 1}, {1, -5, 3, 4, 2, -6, -7, -8, -9});
  EXPECT_EQ(ints(ops::max_pooling(x, 2, 2, false, 2, 2, 2, 2, 0, 1, 0, 1, 32)), (std::vector<int32_t>{4, 3, -7, -9}));
  // Padded positions as 0 win over negative maxima.
  EXPECT_EQ(ints(ops::max_pooling(x, 2, 2, true, 2, 2, 2, 2, 0, 1, 0, 1, 32)), (std::vector<int32_t>{4, 3, 0, 0}));
  // 2 bits: [-2, 1].
  EXPECT_EQ(ints(ops::max_pooling(x, 2, 2, false, 2, 2, 2, 2, 0, 1, 0, 1, 2)), (std::vector<int32_t>{1, 1, -2, -2}));
  // A window entirely in the leading padding has nothing to take.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { ops::max_pooling(x, 2, 2, false, 1, 1, 1, 1, 0, 0, 2, 0, 32); }),
            "max_pooling: the window at (0, 0) holds no input element");
}

// ---------------------------------------------------------------------------------
// Refusals

TEST(Ops, RefuseBadArgumentsWithTheirMessages) {
  auto a = i32(Shape{2, 2}, {1, 2, 3, 4});
  auto x = nine();
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ops::add(*a, *a, 0); }, "add: bit width must be in 1..32, got 0"},
      {[&] { ops::add(*a, *a, 33); }, "add: bit width must be in 1..32, got 33"},
      {[&] { ops::shift_out(*a, *i8(Shape{1}, {0}), 32); }, "shift_out: unsigned bit width must be in 1..31, got 32"},
      {[&] { ops::add(*a, *i32(Shape{4}, {1, 2, 3, 4}), 8); }, "add: operands of shapes (2, 2) and (4) differ"},
      {[&] { ops::lshift(*a, *u8(Shape{3}, {1, 2, 3}), 8); }, "lshift: 3 shifts for 2 channels"},
      {[&] { ops::matmul(*a, *i32(Shape{3, 2}, {1, 2, 3, 4, 5, 6}), 8, false); },
       "matmul: operands of shapes (2, 2) and (3, 2) do not chain"},
      {[&] { ops::matmul(*a, *i32(Shape{4}, {1, 2, 3, 4}), 8, false); },
       "matmul: the right operand must have 2 dimensions, got (4)"},
      {[&] { ops::concatenate_last_dim({a, i32(Shape{3, 1}, {1, 2, 3})}); },
       "concatenate_last_dim: parts of shapes (2, 2) and (3, 1) differ before the last axis"},
      {[&] { ops::extract_token(*x, 3, 0, 1); }, "extract_token: position (3, 0) is outside (3, 3, 1)"},
      {[&] { ops::extract_token(*x, 0, 0, 2); }, "extract_token: cannot take 2 of 1 channels"},
      {[&] { ops::conv2d_v2(*x, 0, 1, 0, 0, 1, 1, *corner_filters(), 8); },
       "conv2d_v2: strides must be at least 1, got 0"},
      {[&] { ops::conv2d_v2(*x, 1, 1, 0, 0, 1, 1, *i8(Shape{1, 1, 2, 1}, {1, 1}), 8); },
       "conv2d_v2: weights of 2 channels for an input of 1"},
      {[&] { ops::conv2d_transpose(*x, *corner_filters(), 0, 0, 0, 1, 1); },
       "conv2d_transpose: strides must be at least 1, got 0"},
      {[&] { ops::depthwise_conv2d(*x, 1, 1, 0, 0, 1, 1, *corner_filters()); },
       "depthwise_conv2d: weights of shape (2, 2, 1, 2) for an input of 1 channels (expected (k0, k1, 1, 1))"},
      {[&] { ops::max_pooling(x, 0, 2, false, 1, 1, 1, 1, 0, 0, 0, 0, 8); },
       "max_pooling: windows must be at least 1, got 0 x 2"},
      {[&] { ops::global_average_pooling(x, -1); }, "global_average_pooling: shift must be in 0..63, got -1"},
      {[&] { ops::fifo_op(i8(Shape{3, 2}, {1, 2, 3, 4, 5, 6}), *i8(Shape{3}, {1, 2, 3})); },
       "fifo_op: a slot of 2 values cannot take 3"},
      {[&] { ops::conv2d_v2(*x, 1, 1, 0, 0, 100000, 100000, *corner_filters(), 8); },
       "conv2d_v2: an output of 100000 x 100000 x 2 elements is too large"},
  };
  for (auto const& [call, message] : cases) EXPECT_EQ(message_of<std::invalid_argument>(call), message);
}

TEST(Ops, RefuseOperandsOfTheWrongElementType) {
  // The typed read of the runtime's tensors names the requested storage type.
  auto a8 = i8(Shape{2}, {1, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { ops::add(*a8, *a8, 8); }),
            "Wrong requested type i for a tensor of type int8.");
  auto a = i32(Shape{2}, {1, 2});
  EXPECT_EQ(message_of<std::runtime_error>([&] { ops::lshift(*a, *i8(Shape{2}, {1, 2}), 8); }),
            "Wrong requested type h for a tensor of type int8.");
}
