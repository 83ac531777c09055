/*
 * Tests for the velmo tensor runtime. They cover Shape's extent rules and its saturating and exact
 * element counts, the names and byte sizes of TensorType, and Dense tensors: typed reads, bounds
 * checks, strides for both layouts, creation and copying, splitting, relayout, reinterpretation,
 * and the checked cast from Tensor. The helpers at the top let tests compare exact panic texts
 * instead of only exception types. Each test builds its own tensors, so the tests do not depend on
 * one another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/tensor.h>

#include "support/expect_message.h"

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using Layout = velmo::Dense::Layout;

namespace {

// Listed in enum order, because NamesAndSizes checks that position i equals the type's numeric
// value. A new type must go where its value puts it.
const std::vector<TensorType> kAllTypes = {
    TensorType::int32, TensorType::float32, TensorType::uint8, TensorType::int16, TensorType::int8,
    TensorType::int4,  TensorType::int2,    TensorType::uint4, TensorType::uint2, TensorType::bit};

// The panic text of a typed read, or "" when the read is accepted. Both data<T>() and
// at<T>() are tried and must agree.
template <class T>
std::string typed_read(Dense const& t) {
  const std::string via_data = message_of<std::runtime_error>([&] { (void)t.data<T>(); });
  // The coordinate (0, 0) needs a tensor of two dimensions, so callers pass one. Otherwise the
  // bounds text would come back in place of the type text.
  const std::string via_at = message_of<std::runtime_error>([&] { (void)t.at<T>({0, 0}); });
  EXPECT_EQ(via_data, via_at);
  // message_of gives "<no exception>" when the call returns normally. It is mapped to "" so that
  // an accepted read reads as empty in the table below.
  return via_data == "<no exception>" ? "" : via_data;
}

// Fills bytes 0, 1, … n-1. Past 256 elements the uint8_t values wrap back to 0.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

}  // namespace

TEST(Shape, ChecksExtentsAndCount) {
  const Shape s{2, 3, 4};
  EXPECT_EQ(s.ndims(), 3u);
  EXPECT_EQ(s[2], 4u);
  EXPECT_EQ(s[3], 0u);  // unused dimension
  EXPECT_EQ(s.num_elements(), 24u);
  EXPECT_EQ(s.reversed(), (Shape{4, 3, 2}));
  EXPECT_EQ(s.to_string(), "(2, 3, 4)");
  // Indices 0 to 3 address the four slots a Shape holds, with unused ones reading 0, as s[3] does
  // above. Index 4 lies past them and throws.
  EXPECT_THROW((void)s[4], std::out_of_range);

  EXPECT_EQ(Shape().ndims(), 0u);
  // An empty shape counts 0 elements, not the empty product 1.
  EXPECT_EQ(Shape().num_elements(), 0u);

  // A zero extent is refused with the same text by both the initializer-list and the vector
  // constructors.
  EXPECT_EQ(message_of<std::runtime_error>([] { Shape{3, 0}; }),
            "Cannot have a shape with a dimension set to 0");
  EXPECT_EQ(message_of<std::runtime_error>([] { Shape(std::vector<uint32_t>{0}); }),
            "Cannot have a shape with a dimension set to 0");
  EXPECT_THROW((Shape{1, 2, 3, 4, 5}), std::invalid_argument);

  // The unchecked form admits empty outputs; products saturate rather than wrap.
  EXPECT_EQ(Shape::unchecked({0, 5, 7}).num_elements(), 0u);
  // (2^32 - 1)^3 is above 2^64, so the count pins at UINT64_MAX instead of wrapping.
  EXPECT_EQ(Shape::unchecked({UINT32_MAX, UINT32_MAX, UINT32_MAX}).num_elements(), UINT64_MAX);
  EXPECT_THROW(Shape::unchecked({1, 1, 1, 1, 1}), std::invalid_argument);
}

// The decimal text stays exact where num_elements saturates, so it cannot be built from that
// value. The middle case, 100000 * 100000 * 3 = 3e10, still fits in 64 bits.
TEST(Shape, CountInDecimalIsExact) {
  const std::pair<Shape, const char*> cases[] = {
      {Shape(), "0"},
      {Shape::unchecked({0, 5, 7}), "0"},
      {Shape{2, 3, 4}, "24"},
      {Shape{100000, 100000, 3}, "30000000000"},
      // Past 2^64, where the count saturates: (2^31 - 1)^3 and (2^32 - 1)^4.
      {Shape{0x7fffffff, 0x7fffffff, 0x7fffffff}, "9903520300447984150353281023"},
      {Shape{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}, "340282366604025813516997721482669850625"},
  };
  for (auto const& [shape, text] : cases) EXPECT_EQ(shape.num_elements_text(), text) << shape.to_string();
}

TEST(TensorType, NamesAndSizes) {
  const std::vector<std::string> names = {"int32", "float32", "uint8", "int16", "int8",
                                          "int4",  "int2",    "uint4", "uint2", "bit"};
  const std::vector<size_t> sizes = {4, 4, 1, 2, 1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < kAllTypes.size(); ++i) {
    // Each enum value equals its position in kAllTypes.
    EXPECT_EQ(static_cast<uint32_t>(kAllTypes[i]), i);
    EXPECT_EQ(velmo::tensor_type_name(kAllTypes[i]), names[i]);
    EXPECT_EQ(velmo::tensor_type_size(kAllTypes[i]), sizes[i]);
  }
  // Any value outside the enum, small or large, is named "unknown" rather than throwing.
  EXPECT_STREQ(velmo::tensor_type_name(static_cast<TensorType>(10)), "unknown");
  EXPECT_STREQ(velmo::tensor_type_name(static_cast<TensorType>(0xFFFFFFFF)), "unknown");
}

// Each type accepts exactly one request. Following the sizes in NamesAndSizes, every sub-byte type
// takes one byte per element. int4, int2 and bit read as int8_t, while uint4 and uint2 read as
// uint8_t.
TEST(Dense, TypedReadTable) {
  // Accepted request per element type, by its type_info name: a int8_t, h uint8_t,
  // s int16_t, i int32_t, f float. j (uint32_t) and d (double) are never storage.
  struct Row {
    TensorType type;
    std::string accepted;
  };
  const std::vector<Row> table = {
      {TensorType::int32, "i"}, {TensorType::float32, "f"}, {TensorType::uint8, "h"},
      {TensorType::int16, "s"}, {TensorType::int8, "a"},    {TensorType::int4, "a"},
      {TensorType::int2, "a"},  {TensorType::uint4, "h"},   {TensorType::uint2, "h"},
      {TensorType::bit, "a"}};
  for (auto const& row : table) {
    // Shape{2, 2} keeps typed_read's coordinate (0, 0) in range, so only the type check can fail.
    auto t = Dense::create(row.type, Shape{2, 2});
    const std::vector<std::pair<std::string, std::string>> got = {
        {"a", typed_read<int8_t>(*t)},  {"h", typed_read<uint8_t>(*t)},
        {"s", typed_read<int16_t>(*t)}, {"i", typed_read<int32_t>(*t)},
        {"f", typed_read<float>(*t)},   {"j", typed_read<uint32_t>(*t)},
        {"d", typed_read<double>(*t)}};
    for (auto const& [requested, message] : got) {
      // Wrong requests of any width, including the never-stored uint32_t and double, share one
      // text that names the requested type letter and the tensor type.
      const std::string expected =
          requested == row.accepted ? ""
                                    : "Wrong requested type " + requested + " for a tensor of type " +
                                          velmo::tensor_type_name(row.type) + ".";
      EXPECT_EQ(message, expected) << velmo::tensor_type_name(row.type) << " as " << requested;
    }
  }
  // Two texts spelled out in full.
  auto int4 = Dense::create(TensorType::int4, Shape{1});
  EXPECT_EQ(message_of<std::runtime_error>([&] { int4->data<uint8_t>(); }),
            "Wrong requested type h for a tensor of type int4.");
  auto f32 = Dense::create(TensorType::float32, Shape{1});
  // Writes through set are type-checked like reads.
  EXPECT_EQ(message_of<std::runtime_error>([&] { f32->set<int32_t>({0}, 1); }),
            "Wrong requested type i for a tensor of type float32.");
}

TEST(Dense, CoordinatesAreBoundsChecked) {
  auto t = Dense::create(TensorType::int16, Shape{2, 3});
  t->set<int16_t>({1, 2}, -7);
  EXPECT_EQ(t->at<int16_t>({1, 2}), -7);
  EXPECT_EQ(t->at<int16_t>(std::vector<uint32_t>{1, 2}), -7);
  // The flat index of (1, 2) in a row-major (2, 3) tensor is 1*3 + 2 = 5. Index 6 is one past the
  // last element and fails below.
  EXPECT_EQ(t->at_index<int16_t>(5), -7);

  const std::string out_of_range = "Coordinates are out-of-range";
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->at<int16_t>({2, 0}); }), out_of_range);
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->at<int16_t>({0, 3}); }), out_of_range);
  // A wrong number of coordinates, too few or too many, gives the same out-of-range text, not a
  // separate error.
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->at<int16_t>({0}); }), out_of_range);
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->at<int16_t>({0, 0, 0}); }), out_of_range);
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->set<int16_t>({5, 5}, 1); }), out_of_range);
  EXPECT_EQ(message_of<std::runtime_error>([&] { t->at_index<int16_t>(6); }), out_of_range);
}

TEST(Dense, StridesForBothLayouts) {
  // RowMajor gives the last dimension stride 1, and each earlier stride is the product of later
  // extents: 3*4 = 12, then 4. ColMajor runs the other way: 1, 2, then 2*3 = 6.
  EXPECT_EQ(Dense::eval_strides(Shape{2, 3, 4}, Layout::RowMajor), (Dense::Strides{12, 4, 1}));
  EXPECT_EQ(Dense::eval_strides(Shape{2, 3, 4}, Layout::ColMajor), (Dense::Strides{1, 2, 6}));
  EXPECT_EQ(Dense::eval_strides(Shape{5}, Layout::ColMajor), (Dense::Strides{1}));

  // Element (1, 2) of a (2, 3) tensor sits at 1*3 + 2 = 5 in RowMajor, 1 + 2*2 = 5 in
  // ColMajor; (1, 0) at 3 and 1.
  auto row = Dense::create(TensorType::int8, Shape{2, 3}, Layout::RowMajor);
  auto col = Dense::create(TensorType::int8, Shape{2, 3}, Layout::ColMajor);
  EXPECT_EQ(row->index_of({1, 0}), 3u);
  EXPECT_EQ(col->index_of({1, 0}), 1u);
  col->set<int8_t>({1, 2}, 9);
  // In ColMajor, (1, 2) lands at 1*1 + 2*2 = 5 in storage.
  EXPECT_EQ(col->data<int8_t>()[5], 9);
  EXPECT_EQ(col->strides(), (Dense::Strides{1, 2}));
}

TEST(Dense, CreateCopyAndSizes) {
  auto z = Dense::create(TensorType::int32, Shape{3, 2});
  EXPECT_EQ(z->size(), 6u);
  // size_bytes is size times item_size: 6 * 4 = 24.
  EXPECT_EQ(z->size_bytes(), 24u);
  EXPECT_EQ(z->item_size(), 4u);
  EXPECT_EQ(z->layout(), Layout::RowMajor);
  // create zero-fills the buffer.
  for (size_t i = 0; i < z->size(); ++i) EXPECT_EQ(z->data<int32_t>()[i], 0);

  std::vector<int16_t> src = {1, 2, 3, 4, 5, 6};
  // copy takes a byte count, here 2*3 elements * 2 bytes = 12.
  auto c = Dense::copy(src.data(), 12, TensorType::int16, Shape{2, 3});
  src[0] = 100;  // the tensor owns its copy
  EXPECT_EQ(c->at<int16_t>({0, 0}), 1);
  EXPECT_EQ(c->at<int16_t>({1, 2}), 6);
  EXPECT_EQ(c->buffer().size(), 12u);

  // The byte count must match exactly. Too few (10) and too many (13, below) are both refused.
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { Dense::copy(src.data(), 10, TensorType::int16, Shape{2, 3}); }),
            "Dense::copy: 10 bytes given for 6 elements of type int16 (12 expected)");
  EXPECT_THROW(Dense::copy(src.data(), 13, TensorType::int16, Shape{2, 3}), std::invalid_argument);
  // An empty shape is refused by create as invalid_argument. A zero extent slipped in through
  // unchecked instead hits Shape's runtime_error text.
  EXPECT_THROW(Dense::create(TensorType::int8, Shape()), std::invalid_argument);
  EXPECT_EQ(message_of<std::runtime_error>(
                [] { Dense::create(TensorType::int8, Shape::unchecked({2, 0})); }),
            "Cannot have a shape with a dimension set to 0");
  // An enum value with no known size is refused.
  EXPECT_THROW(Dense::create(static_cast<TensorType>(42), Shape{1}), std::invalid_argument);
}

TEST(Dense, SplitRowMajorAndColMajor) {
  // RowMajor (3, 2, 2) holding 0..11: sample s is the run 4s .. 4s+3.
  const auto bytes = iota_bytes(12);
  auto row = Dense::copy(bytes.data(), 12, TensorType::uint8, Shape{3, 2, 2}, Layout::RowMajor);
  // split cuts along the first dimension. Each part takes the remaining dimensions and keeps the
  // source layout.
  auto parts = Dense::split(*row);
  ASSERT_EQ(parts.size(), 3u);
  for (auto const& p : parts) {
    EXPECT_EQ(p->dimensions(), (Shape{2, 2}));
    EXPECT_EQ(p->layout(), Layout::RowMajor);
  }
  EXPECT_EQ(parts[1]->at<uint8_t>({0, 0}), 4);
  EXPECT_EQ(parts[1]->at<uint8_t>({1, 1}), 7);
  EXPECT_EQ(parts[2]->at<uint8_t>({1, 0}), 10);

  // ColMajor (2, 3) holding 0..5: element (s, j) is byte s + 2j, so sample 0 is
  // {0, 2, 4} and sample 1 is {1, 3, 5}.
  auto col = Dense::copy(bytes.data(), 6, TensorType::int8, Shape{2, 3}, Layout::ColMajor);
  // In ColMajor a sample's elements are strided, so split must gather bytes s, s+2, s+4 into a
  // contiguous part.
  auto cparts = Dense::split(*col);
  ASSERT_EQ(cparts.size(), 2u);
  EXPECT_EQ(cparts[0]->dimensions(), (Shape{3}));
  EXPECT_EQ(std::vector<int8_t>(cparts[0]->data<int8_t>(), cparts[0]->data<int8_t>() + 3),
            (std::vector<int8_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<int8_t>(cparts[1]->data<int8_t>(), cparts[1]->data<int8_t>() + 3),
            (std::vector<int8_t>{1, 3, 5}));

  // ColMajor (2, 2, 2) of int16: (s, a, b) at s + 2a + 4b; sample 1, element (a=1, b=0) is 3.
  std::vector<int16_t> w = {0, 1, 2, 3, 4, 5, 6, 7};
  auto col3 = Dense::copy(w.data(), 16, TensorType::int16, Shape{2, 2, 2}, Layout::ColMajor);
  auto p3 = Dense::split(*col3);
  // Sample 1, element (1, 0) is source (1, 1, 0), at 1 + 2*1 + 4*0 = 3. Element (0, 1) is at 1 + 0
  // + 4*1 = 5.
  EXPECT_EQ(p3[1]->at<int16_t>({1, 0}), 3);
  EXPECT_EQ(p3[1]->at<int16_t>({0, 1}), 5);

  // A one-dimensional tensor has nothing left to split into and is refused.
  EXPECT_THROW(Dense::split(*Dense::create(TensorType::int8, Shape{4})), std::invalid_argument);
}

TEST(Dense, RelayoutAndReinterpret) {
  std::vector<int32_t> v = {1, 2, 3, 4, 5, 6};
  auto row = Dense::copy(v.data(), 24, TensorType::int32, Shape{2, 3}, Layout::RowMajor);
  // relayout keeps every logical value and rewrites the storage order, as the loop checks.
  auto col = row->relayout(Layout::ColMajor);
  EXPECT_EQ(col->layout(), Layout::ColMajor);
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(col->at<int32_t>({i, j}), row->at<int32_t>({i, j}));
  }
  // ColMajor storage of [[1,2,3],[4,5,6]] is column by column.
  EXPECT_EQ(std::vector<int32_t>(col->data<int32_t>(), col->data<int32_t>() + 6),
            (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));

  // reinterpret keeps the bytes and only relabels them. The element count must match, so 6 to 5 is
  // refused.
  auto flat = row->reinterpret(Shape{6}, Layout::RowMajor);
  EXPECT_EQ(flat->at<int32_t>({4}), 5);
  EXPECT_THROW(row->reinterpret(Shape{5}, Layout::RowMajor), std::invalid_argument);

  // clone is a deep copy. Writing to it leaves the source at 1.
  auto copy = row->clone();
  copy->set<int32_t>({0, 0}, 99);
  EXPECT_EQ(row->at<int32_t>({0, 0}), 1);
}

TEST(Tensor, EnsureDenseIsACheckedCast) {
  std::shared_ptr<const velmo::Tensor> t = Dense::create(TensorType::int8, Shape{1});
  // For a Dense object, ensure_dense returns the same object. A null pointer comes back as null
  // rather than throwing.
  EXPECT_EQ(velmo::Tensor::ensure_dense(t).get(), t.get());
  EXPECT_EQ(velmo::Tensor::ensure_dense(std::shared_ptr<const velmo::Tensor>()), nullptr);
  std::shared_ptr<velmo::Tensor> mutable_t = Dense::create(TensorType::int8, Shape{1});
  // The mutable overload yields a mutable Dense.
  std::shared_ptr<Dense> mutable_d = velmo::Tensor::ensure_dense(mutable_t);
  EXPECT_EQ(mutable_d.get(), mutable_t.get());

  // A Tensor that is not a Dense, used to show that the cast refuses it.
  struct Other : velmo::Tensor {
    TensorType type() const override { return TensorType::int8; }
    Shape dimensions() const override { return Shape{1}; }
  };
  EXPECT_THROW(velmo::Tensor::ensure_dense(std::make_shared<const Other>()), std::invalid_argument);
}
