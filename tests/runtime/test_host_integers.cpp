// The software forward's integer reading: a kernel handed the elements as an array
// reads no further than the end it gave, checked once as each single read is.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <velmo/tensor.h>

#include "host_integers.h"
#include "support/expect_message.h"

using namespace velmo;
using velmo::host_forward::IntegerReader;

// A uint8 tensor of 3 elements (200, 0, 7): an end of 3 hands over the uint8_t array
// (200 read as 200, not -56); an end of 4 panics as reading index 3 would, before the
// kernel runs.
TEST(HostIntegers, ElementsAsAnArrayUpToTheGivenEnd) {
  auto t = Dense::create(TensorType::uint8, Shape{3});
  t->set_index<uint8_t>(0, 200);
  t->set_index<uint8_t>(2, 7);
  const IntegerReader reader(*t);
  int64_t sum = 0;
  int calls = 0;
  auto const kernel = [&](auto const* elements) {
    EXPECT_TRUE((std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(elements)>>, uint8_t>));
    ++calls;
    for (size_t i = 0; i < 3; ++i) sum += int64_t(elements[i]);
  };
  reader.with_elements(3, kernel);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sum, 207);
  EXPECT_EQ(message_of<std::runtime_error>([&] { reader.with_elements(4, kernel); }), "Coordinates are out-of-range");
  EXPECT_EQ(calls, 1);
}

// integer_tensor stores the values clamped to the element type, and zeros in the elements
// past the last value given; more values than elements panic as writing past the end does.
TEST(HostIntegers, StoredValuesFillTheTensor) {
  using velmo::host_forward::integer_tensor;
  auto const int32_of = [](Dense const& t) {
    std::vector<int64_t> held;
    for (size_t i = 0; i < t.size(); ++i) held.push_back(t.at_index<int32_t>(i));
    return held;
  };
  auto const uint8_of = [](Dense const& t) {
    std::vector<int64_t> held;
    for (size_t i = 0; i < t.size(); ++i) held.push_back(t.at_index<uint8_t>(i));
    return held;
  };
  EXPECT_EQ(int32_of(*integer_tensor(TensorType::int32, Shape{4}, {5, -3})), (std::vector<int64_t>{5, -3, 0, 0}));
  EXPECT_EQ(int32_of(*integer_tensor(TensorType::int32, Shape{2}, {int64_t(1) << 40, -(int64_t(1) << 40)})),
            (std::vector<int64_t>{2147483647, -2147483648LL}));
  EXPECT_EQ(uint8_of(*integer_tensor(TensorType::uint8, Shape{2, 2}, {300, -1, 7})),
            (std::vector<int64_t>{255, 0, 7, 0}));
  EXPECT_EQ(message_of<std::runtime_error>([] { integer_tensor(TensorType::uint8, Shape{2}, {1, 2, 3}); }),
            "Coordinates are out-of-range");
}
