// Dense layers read their input a block of inputs at a time: the sums at the block
// bounds (one input short of a block, a block, one past it, three blocks and one) in
// each width the host may take them in (int32 sums of int16 terms, int64, 128 bits
// saturated once), without input shifts and with shifts that differ from one position
// to the next across the bounds. The expected outputs are the exact sums, taken here
// naively in 128 bits over every input, saturated to int64 and then to int32.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "host_dense_sums.h"
#include "support/host_values.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using test::ModelBuilder;
using test::kInt32Max;
using test::kInt32Min;

namespace {

__extension__ typedef __int128 Exact;

constexpr size_t kBlock = host_forward::kDenseBlock;
constexpr int64_t k2To30 = int64_t(1) << 30;
constexpr int64_t k2To31 = int64_t(1) << 31;

// Small values that change from one position to the next, neither periodic in the
// block size nor all of one sign (nor 0 at the block bounds).
int64_t small_input(size_t i) { return int64_t((7 * i + 3) % 31) - 15; }
int64_t small_weight(size_t i, uint32_t u) { return int64_t((13 * i + 5 * u) % 255) - 127; }

// Inputs, weights and shifts of n inputs whose largest magnitudes put the sums in one
// width.
struct Pattern {
  const char* width;
  host_forward::SumWidth expected_width;
  TensorType sample_type, weight_type, shift_type;
  std::function<int64_t(size_t i, size_t n)> x;
  std::function<int64_t(size_t i, uint32_t u, size_t n)> w;
  std::function<int64_t(size_t i, size_t n)> shift;
};

// Positions of the four largest inputs at each end of the Wide pattern.
bool first_four(size_t i) { return i < 4; }
bool last_four(size_t i, size_t n) { return i + 4 >= n; }

std::vector<Pattern> patterns() {
  return {
      // |x << s| <= 31 << 4 = 496, int8 weights (128): 496 * 128 * 12289 < 2^31.
      {"Narrow", host_forward::SumWidth::Narrow, TensorType::uint8, TensorType::int8, TensorType::uint8,
       [](size_t i, size_t) { return small_input(i) + 16; },
       [](size_t i, uint32_t u, size_t) { return small_weight(i, u); },
       [](size_t i, size_t) { return int64_t(i % 5); }},
      // The first input, 40000, is past int16: int64 sums (40000 * 127 * 12289 < 2^63).
      // Shifts of -1 to 3 in int8: -1 shifts nothing.
      {"Int64", host_forward::SumWidth::Int64, TensorType::int32, TensorType::int16, TensorType::int8,
       [](size_t i, size_t) { return i == 0 ? 40000 : small_input(i); },
       [](size_t i, uint32_t u, size_t) { return small_weight(i, u); },
       [](size_t i, size_t) { return int64_t(i % 5) - 1; }},
      // The first four inputs -2^30, the last four 2^30, weights of 2^31 in magnitude
      // there: 2^30 * 2^31 * n past 2^63, sums in 128 bits. Unit u % 3 == 0 takes weights
      // -2^31 at both ends: 4 * 2^61 - 4 * 2^61 = 0, so the sum is that of the small
      // terms, although the first four alone reach 2^63. u % 3 == 1: -2^31 first, 2^31 - 1
      // last, 2^63 + 2^63 - 2^32 past int64, saturated to 2^63 - 1, then 2^31 - 1 in
      // int32; u % 3 == 2: 2^31 - 1 first, -2^31 last, -2^64 + 2^32, saturated to -2^63,
      // then -2^31. The input at n / 2 is 0, shifted by 40 (beyond which an input of 32
      // bits may leave int64), the ends not at all.
      {"Wide", host_forward::SumWidth::Wide, TensorType::int32, TensorType::int32, TensorType::int32,
       [](size_t i, size_t n) {
         if (first_four(i)) return -k2To30;
         if (last_four(i, n)) return k2To30;
         return i == n / 2 ? 0 : small_input(i);
       },
       [](size_t i, uint32_t u, size_t n) {
         const bool first = first_four(i), last = last_four(i, n);
         if (!first && !last) return small_weight(i, u);
         if (u % 3 == 0) return -k2To31;
         if (u % 3 == 1) return first ? -k2To31 : kInt32Max;
         return first ? kInt32Max : -k2To31;
       },
       [](size_t i, size_t n) {
         if (first_four(i) || last_four(i, n)) return int64_t(0);
         return i == n / 2 ? int64_t(40) : int64_t(i % 5);
       }},
  };
}

// A dense layer of `units` units: a Dense1D (its weights [i, u] row-major: 16 units or
// fewer summed in lanes, more unit by unit along each input's row) or a FullyConnected
// ([u, i] row-major: each unit along its column of inputs).
struct Kind {
  const char* name;
  LayerType type;
  uint32_t units;
};

const Kind kKinds[] = {
    {"Dense1D of 3 units", LayerType::Dense1D, 3},
    {"Dense1D of 17 units", LayerType::Dense1D, 17},
    {"FullyConnected of 3 units", LayerType::FullyConnected, 3},
};

int64_t to_int32(Exact v) {
  const Exact low = INT64_MIN, high = INT64_MAX;
  const Exact int64_value = std::clamp(v, low, high);
  return int64_t(std::clamp<Exact>(int64_value, kInt32Min, kInt32Max));
}

// The exact sums of every unit, as a layer without activation outputs them. The
// patterns' shifts leave every shifted input within int64.
std::vector<int64_t> exact_outputs(Pattern const& p, Kind const& kind, size_t n, bool shifted) {
  std::vector<int64_t> out;
  for (uint32_t u = 0; u < kind.units; ++u) {
    Exact sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const int64_t s = shifted ? std::max<int64_t>(p.shift(i, n), 0) : 0;
      sum += Exact(p.x(i, n)) * (Exact(1) << s) * p.w(i, u, n);
    }
    out.push_back(to_int32(sum));
  }
  return out;
}

std::vector<int64_t> run(Pattern const& p, Kind const& kind, size_t n, bool shifted) {
  const bool v2 = kind.type == LayerType::Dense1D;
  ModelBuilder b;
  b.input(1, 1, uint32_t(n));
  auto layer = b.add("l", kind.type,
                     v2 ? test::dense1d_params(int(kind.units), {{"activation", 0}})
                        : test::fully_connected_params(int(kind.units), {{"activation", 0}, {"weights_bits", 8}}));
  std::vector<int64_t> weights(n * kind.units);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t u = 0; u < kind.units; ++u) weights[v2 ? i * kind.units + u : u * n + i] = p.w(i, u, n);
  }
  const Shape shape = v2 ? Shape{uint32_t(n), kind.units} : Shape{kind.units, uint32_t(n)};
  layer->variables()->set("weights", test::integers(p.weight_type, shape, weights));
  if (shifted) {
    std::vector<int64_t> shifts(n);
    for (size_t i = 0; i < n; ++i) shifts[i] = p.shift(i, n);
    layer->variables()->set("input_shift", test::integers(p.shift_type, Shape{uint32_t(n)}, shifts));
  }
  std::vector<int64_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = p.x(i, n);
  auto model = b.release();
  return test::values_of(*software_forward(model->layers(), test::integers(p.sample_type, Shape{1, 1, uint32_t(n)}, x)));
}

// The largest |x << s| of the pattern and its weights' magnitude in the width it is for.
host_forward::SumWidth width_of(Pattern const& p, size_t n, bool shifted) {
  Exact largest = 0, magnitude = p.weight_type == TensorType::int8 ? 128 : 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t s = shifted ? std::max<int64_t>(p.shift(i, n), 0) : 0;
    const Exact x = Exact(p.x(i, n)) * (Exact(1) << s);
    largest = std::max(largest, x < 0 ? -x : x);
    for (uint32_t u = 0; u < 17 && p.weight_type != TensorType::int8; ++u) {
      const Exact w = p.w(i, u, n);
      magnitude = std::max(magnitude, w < 0 ? -w : w);
    }
  }
  return host_forward::sum_width(largest, magnitude, uint32_t(n));
}

}  // namespace

// The naive sums agree with the same sums in Python ints, over one block and one input
// (unit 0, 1 and 2 of each pattern), unshifted and shifted.
TEST(HostDenseBlocks, TheNaiveSumsAreThoseWorkedOutApart) {
  const Kind three = kKinds[0];
  const std::vector<int64_t> expected[3][2] = {
      {{-1127, -3952, -4482}, {347588, 288373, 276588}},
      {{-5076395, -4880520, -4682350}, {-4979318, -4814798, -4625543}},
      {{4778, kInt32Max, kInt32Min}, {224926, kInt32Max, kInt32Min}},
  };
  const std::vector<Pattern> all = patterns();
  for (size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(exact_outputs(all[k], three, kBlock + 1, false), expected[k][0]) << all[k].width;
    EXPECT_EQ(exact_outputs(all[k], three, kBlock + 1, true), expected[k][1]) << all[k].width << ", shifted";
  }
}

TEST(HostDenseBlocks, SumsAcrossTheBlockBoundsAreExactInEachWidth) {
  for (Pattern const& p : patterns()) {
    for (size_t n : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 1}) {
      for (bool shifted : {false, true}) {
        ASSERT_EQ(width_of(p, n, shifted), p.expected_width) << p.width << ", " << n << " inputs";
        for (Kind const& kind : kKinds) {
          if (shifted && kind.type != LayerType::Dense1D) continue;
          SCOPED_TRACE(std::string(p.width) + ", " + kind.name + ", " + std::to_string(n) + " inputs" +
                       (shifted ? ", shifted" : ""));
          EXPECT_EQ(run(p, kind, n, shifted), exact_outputs(p, kind, n, shifted));
        }
      }
    }
  }
}

// Shifts of at most 31 turn an input of at most 32 bits into a product within int64;
// past that the shift saturates. A Dense1D of one unit over three int32 inputs, weights
// 1, each case's sum worked out by hand.
TEST(HostDenseBlocks, ShiftsUpTo31AreExactProductsAndLargerOnesSaturate) {
  struct Case {
    const char* why;
    std::vector<int64_t> x, shifts;
    int64_t expected;
  };
  const int64_t top = kInt32Max;  // 2^31 - 1
  const std::vector<Case> cases = {
      // (2^31 - 1) 2^31 - 2^31 2^31 = -2^31, exact.
      {"largest 31", {top, -k2To31, 0}, {31, 31, 0}, kInt32Min},
      // (2^31 - 1) 2^32 - 2^63 + (2^31 - 1) 2 = 2^63 - 2^32 - 2^63 + 2^32 - 2 = -2.
      {"largest 32", {top, -k2To31, top}, {32, 32, 1}, -2},
      // (2^31 - 1) 2^33 = 2^64 - 2^33 saturates to 2^63 - 1; - 2^63 + 5 gives 4.
      {"largest 33", {top, -k2To31, 5}, {33, 32, 0}, 4},
      // A negative shift shifts nothing: 7 + (3 << 2) + 1.
      {"a negative shift", {7, 3, 1}, {-1, 2, 0}, 20},
      // None above 0: no shifts at all.
      {"none above 0", {7, 3, 1}, {-1, 0, -5}, 11},
  };
  for (Case const& c : cases) {
    ModelBuilder b;
    b.input(1, 1, 3);
    auto layer = b.add("l", LayerType::Dense1D, test::dense1d_params(1, {{"activation", 0}}));
    layer->variables()->set("weights", test::integers(TensorType::int8, Shape{3, 1}, {1, 1, 1}));
    layer->variables()->set("input_shift", test::integers(TensorType::int8, Shape{3}, c.shifts));
    auto const out = software_layer_forward(*layer, {test::integers(TensorType::int32, Shape{1, 1, 3}, c.x)});
    EXPECT_EQ(test::values_of(*out), std::vector<int64_t>{c.expected}) << c.why;
  }
}
