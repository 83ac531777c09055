// The saturating shifts of the host arithmetic, worked out by hand: a shift past the
// int64 range saturates on the side of its value's sign (it never wraps), and a right
// shift floors, as an arithmetic shift does.

#include <gtest/gtest.h>

#include <cstdint>

#include "saturating.h"

namespace {

using velmo::sat::kInt64Max;
using velmo::sat::kInt64Min;

constexpr int64_t k2To62 = int64_t(1) << 62;

struct ShiftCase {
  int64_t v;
  int64_t s;
  int64_t expected;
  const char* why;
};

}  // namespace

TEST(Saturating, ShiftLeftSaturatesOnTheSideOfTheSign) {
  const ShiftCase cases[] = {
      {5, 0, 5, "a count of 0 leaves v"},
      {5, -3, 5, "a negative count leaves v"},
      {0, 1000, 0, "0 stays 0"},
      // Below 63, at the bounds and one past them.
      {1, 62, k2To62, "2^62 fits"},
      {2, 62, kInt64Max, "2^63 is one past the top"},
      {-2, 62, kInt64Min, "-2^63 is the bottom itself"},
      {-1, 62, -k2To62, "-2^62 fits"},
      {3, 62, kInt64Max, "3 * 2^62 (wrapping would give -2^62)"},
      {-3, 62, kInt64Min, "-3 * 2^62 (wrapping would give 2^62)"},
      {kInt64Max, 1, kInt64Max, "(2^63 - 1) * 2 (wrapping would give -2)"},
      {kInt64Min, 1, kInt64Min, "-2^64 (wrapping would give 0)"},
      // 63 or more: every value but 0 leaves the range.
      {1, 63, kInt64Max, "2^63"},
      {1, 1000, kInt64Max, "2^1000"},
      {-1, 63, kInt64Min, "-2^63"},
      {-1, 1000, kInt64Min, "-2^1000"},
      {kInt64Min, kInt64Max, kInt64Min, "-2^63 * 2^(2^63 - 1)"},
  };
  for (ShiftCase const& c : cases) {
    EXPECT_EQ(velmo::sat::shift_left(c.v, c.s), c.expected) << c.v << " << " << c.s << ": " << c.why;
  }
}

TEST(Saturating, ShiftRightFloors) {
  const ShiftCase cases[] = {
      {5, 0, 5, "a count of 0 leaves v"},
      {5, 1, 2, "floor(2.5)"},
      {-5, 1, -3, "floor(-2.5) (truncating would give -2)"},
      {-4, 1, -2, "exact"},
      {-1, 1, -1, "floor(-0.5) (truncating would give 0)"},
      {kInt64Max, 62, 1, "floor((2^63 - 1) / 2^62)"},
      {kInt64Min, 62, -2, "-2^63 / 2^62"},
      {-1, 62, -1, "floor(-2^-62)"},
      // 63 or more: 0 for a value of 0 and above, -1 below.
      {1, 63, 0, "floor(2^-63)"},
      {kInt64Max, 63, 0, "floor((2^63 - 1) / 2^63)"},
      {kInt64Max, 1000, 0, "floor((2^63 - 1) / 2^1000)"},
      {0, 1000, 0, "0"},
      {-1, 63, -1, "floor(-2^-63) (truncating would give 0)"},
      {kInt64Min, 63, -1, "-2^63 / 2^63"},
      {-1, 1000, -1, "floor(-2^-1000)"},
      // A negative count shifts left, saturated; the least count is never negated.
      {3, -62, kInt64Max, "3 * 2^62"},
      {-3, -62, kInt64Min, "-3 * 2^62"},
      {1, -1, 2, "1 * 2"},
      {1, kInt64Min, kInt64Max, "2^(2^63)"},
      {-1, kInt64Min, kInt64Min, "-2^(2^63)"},
  };
  for (ShiftCase const& c : cases) {
    EXPECT_EQ(velmo::sat::shift_right(c.v, c.s), c.expected) << c.v << " >> " << c.s << ": " << c.why;
  }
}

// a + b and a * b of two int64 values: exact inside the range, else its end on the side
// of the exact result's sign.
TEST(Saturating, SumAndProductSaturateOnTheSideOfTheSign) {
  struct Case {
    int64_t a, b, sum, product;
    const char* why;
  };
  const Case cases[] = {
      {3, -5, -2, -15, "inside the range"},
      {kInt64Max, 1, kInt64Max, kInt64Max, "M + 1 (wrapping would give m); M * 1 is M"},
      {kInt64Min, -1, kInt64Min, kInt64Max, "m - 1 (wrapping: M); m * -1 = 2^63 (wrapping: m)"},
      {kInt64Max, kInt64Min, -1, kInt64Min, "M + m = -1; M * m, far below"},
      {kInt64Min, kInt64Min, kInt64Min, kInt64Max, "2 m; m * m = 2^126"},
      {k2To62, 2, k2To62 + 2, kInt64Max, "2^62 * 2 = 2^63, one past the top"},
      {-k2To62, 2, -k2To62 + 2, kInt64Min, "-2^62 * 2 = m itself"},
      {k2To62, -3, k2To62 - 3, kInt64Min, "-3 * 2^62 (wrapping: 2^62)"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(velmo::sat::saturated_sum(c.a, c.b), c.sum) << c.a << " + " << c.b << ": " << c.why;
    EXPECT_EQ(velmo::sat::saturated_product(c.a, c.b), c.product) << c.a << " * " << c.b << ": " << c.why;
  }
}
