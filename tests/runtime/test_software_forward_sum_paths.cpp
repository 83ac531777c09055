// The arithmetic the host convolution takes its sums in, at each bound that picks it and
// one step past it: differences from the padding within 16 bits or past them, sums within
// int32 or past it, and input shifts small enough to multiply exactly or not. A sum taken
// in too narrow a type wraps (or overflows, which UBSan refuses), so each row gives a
// value only the right path gives. Expected values are worked out by hand below.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/layer_fixtures.h"

using namespace velmo;
using test::Params;

namespace {

constexpr int64_t kInt32Max = 2147483647;
constexpr int64_t kInt32Min = -2147483648LL;

// A 1 x 1 convolution without activation over one int32 sample position: channel c holds
// sample[c], shifted left by shift[c], weighed by weight[c].
struct Row {
  bool depthwise;
  std::vector<int64_t> sample, shift, weight;
  std::vector<int64_t> expected;  // the int32 outputs
  const char* why;
};

std::vector<int64_t> forward(Row const& row) {
  const uint32_t channels = uint32_t(row.sample.size());
  const Params none = {{"kernel_size", 1}, {"activation", 0}};
  test::ModelBuilder b;
  b.input(1, 1, channels);
  b.add("l", row.depthwise ? LayerType::DepthwiseConv2D : LayerType::Conv2D,
        row.depthwise ? test::depthwise_conv2d_params(none) : test::conv2d_params(1, none));
  auto model = b.release();
  auto vars = model->get_layer("l")->variables();
  std::shared_ptr<Dense> w =
      Dense::create(TensorType::int8, row.depthwise ? Shape{1, 1, 1, channels} : Shape{1, 1, channels, 1});
  std::shared_ptr<Dense> shift = Dense::create(TensorType::uint8, Shape{channels});
  std::shared_ptr<Dense> sample = Dense::create(TensorType::int32, Shape{1, 1, channels});
  for (uint32_t c = 0; c < channels; ++c) {
    w->set_index<int8_t>(c, int8_t(row.weight[c]));
    shift->set_index<uint8_t>(c, uint8_t(row.shift[c]));
    sample->set_index<int32_t>(c, int32_t(row.sample[c]));
  }
  vars->set("weights", w);
  vars->set("input_shift", shift);
  auto out = software_forward(model->layers(), sample);
  std::vector<int64_t> values;
  for (size_t i = 0; i < out->size(); ++i) values.push_back(out->at_index<int32_t>(i));
  return values;
}

}  // namespace

// The bounds, on the largest magnitudes: D of a difference (a shifted input less its
// padding, 0 here), W of a weight, and D * W * taps of a sum.
TEST(SoftwareForwardSumPaths, EachBoundAndOneStepPast) {
  const int64_t p30 = int64_t(1) << 30;
  const Row rows[] = {
      // D = 32767 is the last difference taken in 16 bits; 32768 (and -32768, of the same
      // magnitude) is taken in 32: in 16 bits 32768 would read -32768.
      {false, {32767}, {0}, {1}, {32767}, "D = 32767"},
      {false, {32768}, {0}, {1}, {32768}, "D = 32768"},
      {false, {-32768}, {0}, {1}, {-32768}, "D = 32768, negative"},
      {false, {32767, 32768}, {0, 0}, {1, -1}, {-1}, "32767 - 32768"},
      // D * W * taps = 2^31 - 1 is the last sum taken in int32: 2147483647 * 1. One past,
      // 2^31 (2^30 * 2, or 2^30 + 2^30 over two taps), is taken in int64 and comes out
      // clamped to int32; in int32 it would wrap to -2^31.
      {false, {kInt32Max}, {0}, {1}, {kInt32Max}, "D W = 2^31 - 1"},
      {false, {p30}, {0}, {2}, {kInt32Max}, "D W = 2^31"},
      {false, {p30, p30}, {0, 0}, {1, 1}, {kInt32Max}, "2^30 + 2^30"},
      {false, {-p30}, {0}, {2}, {kInt32Min}, "-2^30 * 2 = -2^31"},
      {false, {p30, -p30}, {0, 0}, {2, 2}, {0}, "2^31 - 2^31 = 0"},
      {true, {kInt32Max}, {0}, {1}, {kInt32Max}, "depthwise, D W = 2^31 - 1"},
      {true, {p30}, {0}, {2}, {kInt32Max}, "depthwise, D W = 2^31"},
      {true, {32768, p30, 5}, {0, 0, 0}, {1, 2, -1}, {32768, kInt32Max, -5}, "depthwise, per channel"},
      // Shifts up to 31 multiply 32-bit values exactly; 32 and more take the saturating
      // shift: 2^31 - 2^30 - 2^30 + 5 = 5, and 2^32 - 2^31 - 2^31 + 5 = 5.
      {false, {1, 1, 1, 5}, {31, 30, 30, 0}, {1, -1, -1, 1}, {5}, "shifts 31, 30, 30"},
      {false, {1, 1, 1, 5}, {32, 31, 31, 0}, {1, -1, -1, 1}, {5}, "shifts 32, 31, 31"},
      // (2^31 - 1) * 2^31 < 2^62 is exact; (2^31 - 1) * 2^33 > 2^63 - 1 saturates to it.
      {false, {kInt32Max}, {31}, {-1}, {kInt32Min}, "(2^31 - 1) << 31"},
      {false, {kInt32Max, -3}, {33, 0}, {1, 1}, {kInt32Max}, "(2^31 - 1) << 33, saturated"},
      {false, {kInt32Min, 7}, {33, 0}, {1, 1}, {kInt32Min}, "-2^31 << 33, saturated"},
  };
  for (Row const& row : rows) EXPECT_EQ(forward(row), row.expected) << row.why;
}
