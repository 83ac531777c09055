#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2/format_values.h"
#include "v2/program/variables_format.h"

namespace {

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using velmo::test::v2::message_of;
using velmo::test::v2::s32;
using velmo::test::v2::s8;
using velmo::test::v2::u8;
using velmo::test::v2::vec;
using velmo::test::v2::words;
using velmo::test::v2::zeros;
namespace v2 = velmo::v2;

// The variables of one layer; null members are absent.
struct Vars {
  std::shared_ptr<Dense> max_value, max_value_shift, activation_shift, activation_scales, output_shift, bias_shift,
      bias, output_scales;
  std::vector<uint32_t> format(uint32_t first, uint32_t count) const {
    return v2::format_cnp_tnp_variables(max_value.get(), max_value_shift.get(), activation_shift.get(),
                                        activation_scales.get(), output_shift.get(), bias_shift.get(), bias.get(),
                                        output_scales.get(), first, count);
  }
};

Vars clipping_filter() {
  Vars v;
  v.output_scales = u8({200});
  v.bias = s8({-1});
  v.bias_shift = u8({3});
  v.output_shift = s8({-2});
  v.max_value_shift = u8({4});
  v.max_value = u8({255});
  return v;
}

TEST(FilterVariables, ClippingAndActivationPairs) {
  // Word 0: 200 | 0xFF << 8 | 3 << 16 | 62 (-2 in 6 bits) << 21 | 4 << 27 = 0x27C3FFC8;
  // word 1: the clipping value 255.
  EXPECT_EQ(clipping_filter().format(0, 1), words(2, {{0, 0x27C3FFC8u}, {1, 0xFFu}}));
  // Activation shift -2 (6 bits 111110): bits 0-4 (30) in word 0 bits 27-31, the sign in word
  // 1 bit 0; scale 5 in word 1 bits 1-8: 1 | 5 << 1 = 11.
  Vars act = clipping_filter();
  act.max_value = nullptr;
  act.max_value_shift = nullptr;
  act.activation_shift = s8({-2});
  act.activation_scales = u8({5});
  EXPECT_EQ(act.format(0, 1), words(2, {{0, 0xF7C3FFC8u}, {1, 11u}}));
  // The ends of its 6-bit range: -32 (100000) is 0 in word 0 and the sign; 31 (011111)
  // is 31 << 27 = 0xF8000000 in word 0 and no sign.
  act.activation_shift = s8({-32});
  EXPECT_EQ(act.format(0, 1), words(2, {{0, 0x07C3FFC8u}, {1, 11u}}));
  act.activation_shift = s8({31});
  EXPECT_EQ(act.format(0, 1), words(2, {{0, 0xFFC3FFC8u}, {1, 10u}}));
}

TEST(FilterVariables, FieldsAreWrittenOnlyWhenPresentAndPerFilter) {
  // Filters 1 and 2 of three; only scales and output shifts present.
  Vars v;
  v.output_scales = u8({9, 1, 2});
  v.output_shift = s8({0, 31, -32});  // 31 -> 0x1F << 21, -32 -> 0x20 << 21
  EXPECT_EQ(v.format(1, 2), words(4, {{0, 0x03E00001u}, {2, 0x04000002u}}));
  EXPECT_TRUE(Vars{}.format(0, 3) == words(6));
  // No filter, no words and no error.
  EXPECT_TRUE(clipping_filter().format(0, 0).empty());
}

TEST(FilterVariables, Failures) {
  struct Case {
    const char* name;
    std::function<void(Vars&)> change;
    uint32_t first;
    std::string message;
  } const cases[] = {
      {"bias shift 32", [](Vars& v) { v.bias_shift = u8({32}); }, 0,
       "Attempted to write value 32 into a 5-bit field, which will cause an overflow."},
      {"clipping shift 40", [](Vars& v) { v.max_value_shift = u8({40}); }, 0,
       "Attempted to write value 40 into a 5-bit field, which will cause an overflow."},
      {"output shift 32", [](Vars& v) { v.output_shift = s8({32}); }, 0, "32 cannot fit in a 6 bits signed integer"},
      {"output shift -33", [](Vars& v) { v.output_shift = s8({-33}); }, 0,
       "-33 cannot fit in a 6 bits signed integer"},
      // The activation shift's bits are split over both words: one past either end of
      // its range is refused rather than cut to its low bits.
      {"activation shift 32", [](Vars& v) { v.activation_shift = s8({32}); v.activation_scales = u8({1}); }, 0,
       "32 cannot fit in a 6 bits signed integer"},
      {"activation shift -33", [](Vars& v) { v.activation_shift = s8({-33}); v.activation_scales = u8({1}); }, 0,
       "-33 cannot fit in a 6 bits signed integer"},
      // Types are checked first, output scales before bias ("h" names uint8_t, "a" int8_t).
      {"signed scales", [](Vars& v) { v.output_scales = s8({1}); v.bias = u8({1}); }, 0,
       "Wrong requested type h for a tensor of type int8."},
      {"unsigned bias", [](Vars& v) { v.bias = u8({1}); }, 0, "Wrong requested type a for a tensor of type uint8."},
      {"int32 activation scales", [](Vars& v) { v.activation_scales = s32({1}); }, 0,
       "Wrong requested type h for a tensor of type int32."},
      // Filter 1 of tensors holding one value.
      {"too few values", [](Vars&) {}, 1, "Coordinates are out-of-range"},
  };
  for (auto const& c : cases) {
    Vars v = clipping_filter();
    c.change(v);
    EXPECT_EQ(message_of<std::runtime_error>([&] { v.format(c.first, 1); }), c.message) << c.name;
  }
  // Narrow types are stored as bytes and accepted.
  Vars narrow;
  narrow.output_scales = vec<uint8_t>(TensorType::uint4, {15});
  narrow.bias = vec<int8_t>(TensorType::int4, {-8});
  EXPECT_EQ(narrow.format(0, 1), words(2, {{0, 0xF80Fu}}));
}

TEST(InputShifts, BytesPaddedToEightAndTheirMemoryWords) {
  struct Case {
    std::vector<int> shifts;
    uint32_t first, count;
    std::vector<uint32_t> expected;
    uint32_t words_24b;
  } const cases[] = {
      // 3 shifts, 200 copied as is; bytes 3-7 zero.
      {{1, 2, 200}, 0, 0, words(2, {{0, 0x00C80201u}}), 1},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, words(2, {{0, 0x04030201u}, {1, 0x08070605u}}), 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, words(4, {{0, 0x04030201u}, {1, 0x08070605u}, {2, 9u}}), 2},
      // An NP's channels 2-4.
      {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 3, words(2, {{0, 0x00050403u}}), 1},
  };
  for (auto const& c : cases) {
    auto shifts = u8(c.shifts);
    EXPECT_EQ(v2::format_input_shift(*shifts, c.first, c.count), c.expected) << c.shifts.size();
    if (c.count == 0) {
      EXPECT_EQ(v2::format_input_shift(*shifts), c.expected) << c.shifts.size();
    }
    EXPECT_EQ(v2::cnp_tnp_input_shift_24b_size(*shifts), c.words_24b) << c.shifts.size();
  }
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::format_input_shift(*s8({1})); }),
            "Wrong requested type h for a tensor of type int8.");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::format_input_shift(*u8({1, 2}), 1, 2); }),
            "Coordinates are out-of-range");
}

TEST(MergeShifts, BytePerChannel) {
  // Byte = |a - b| + 128 (a <= b) + 16 x (max(a, b) + o in 3 bits):
  //   (2, 3, 0): 1 + 128 + 16 x 3 = 0xB1;  (3, 1, -7): 2 + 16 x 4 (-4) = 0x42;
  //   (0, 0, 0): 0x80;  (20, 5, -20): 15 + 0 = 0x0F;  (5, 20, -17): 15 + 128 + 16 x 3 = 0xBF.
  std::shared_ptr<const Dense> a = u8({2, 3, 0, 20, 5});
  std::shared_ptr<const Dense> b = u8({3, 1, 0, 5, 20});
  std::shared_ptr<const Dense> o = s8({0, -7, 0, -20, -17});
  EXPECT_EQ(v2::format_merge_layer_shift(a, b, o, 0, 5), words(2, {{0, 0x0F8042B1u}, {1, 0xBFu}}));
  EXPECT_EQ(v2::format_merge_layer_shift(a, b, o, 1, 2), words(1, {{0, 0x8042u}}));
  EXPECT_TRUE(v2::format_merge_layer_shift(a, b, o, 0, 0).empty());
}

TEST(MergeShifts, Failures) {
  auto one = [](int a, int b, int o) {
    return v2::format_merge_layer_shift(u8({a}), u8({b}), s8({o}), 0, 1);
  };
  // m = 3 - 8 = -5 and 3 + 1 = 4 leave the 3-bit range.
  EXPECT_EQ(message_of<std::runtime_error>([&] { one(3, 1, -8); }), "-5 cannot fit in a 3 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>([&] { one(3, 1, 1); }), "4 cannot fit in a 3 bits signed integer");
  // A difference of 16 would spill into the output-shift bits.
  EXPECT_EQ(message_of<std::runtime_error>([&] { one(16, 0, -16); }),
            "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { v2::format_merge_layer_shift(u8({1, 1}), u8({1}), s8({0, 0}), 0, 2); }),
            "Coordinates are out-of-range");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::format_merge_layer_shift(u8({1}), nullptr, s8({0}), 0, 1); }),
            "The variable 'b_shift' is missing.");
}

std::shared_ptr<Dense> lut(size_t entries, std::vector<std::pair<uint32_t, int>> const& set) {
  std::shared_ptr<Dense> t = zeros(TensorType::int32, Shape{static_cast<uint32_t>(entries)});
  for (auto const& [index, value] : set) t->set<int32_t>({index}, value);
  return t;
}

TEST(LookupTables, CnpPacksTwoEntriesAWord) {
  // Entry 0 = -1 (0x3FFF), entry 1 = 8191 (0x1FFF in bits 16-29), entry 4 = 5 (word 2),
  // entry 2047 = -8192 (0x2000 in bits 16-29 of word 1023).
  auto table = lut(2048, {{0, -1}, {1, 8191}, {4, 5}, {2047, -8192}});
  EXPECT_EQ(v2::format_lut_values_for_cnp(table.get()),
            words(1024, {{0, 0x1FFF3FFFu}, {2, 5u}, {1023, 0x20000000u}}));
  // A 2049th entry is never read, whatever it holds.
  auto longer = lut(2049, {{0, -1}, {2048, 100000}});
  EXPECT_EQ(v2::format_lut_values_for_cnp(longer.get()), words(1024, {{0, 0x3FFFu}}));
}

TEST(LookupTables, HrcTakesOneEntryAWord) {
  auto table = lut(2048, {{0, -1}, {2047, 8191}, {5, -8192}});
  EXPECT_EQ(v2::format_lut_values_for_hrc(table.get()), words(2048, {{0, 0x3FFFu}, {5, 0x2000u}, {2047, 0x1FFFu}}));
}

TEST(LookupTables, Failures) {
  for (size_t entries : {2047u, 1u, 4096u}) {
    auto table = lut(entries, {});
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_lut_values_for_cnp(table.get()); }),
              "Wrong size for LUT.")
        << entries;
  }
  for (size_t entries : {2047u, 2049u}) {
    auto table = lut(entries, {});
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_lut_values_for_hrc(table.get()); }),
              "Wrong size for LUT.")
        << entries;
  }
  auto big = lut(2048, {{7, 8192}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_lut_values_for_cnp(big.get()); }),
            "8192 cannot fit in a 14 bits signed integer");
  auto small = lut(2048, {{7, -8193}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_lut_values_for_hrc(small.get()); }),
            "-8193 cannot fit in a 14 bits signed integer");
  auto bytes = zeros(TensorType::int8, Shape{2048});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_lut_values_for_cnp(bytes.get()); }),
            "Wrong requested type i for a tensor of type int8.");
  // A layer with a lookup-table activation but no table.
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::format_lut_values_for_cnp(nullptr); }),
            "The variable 'lut_values' is missing.");
  EXPECT_EQ(message_of<std::runtime_error>([] { v2::format_lut_values_for_hrc(nullptr); }),
            "The variable 'lut_values' is missing.");
}

}  // namespace
