#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/variables.h>

#include "support/expect_message.h"

using velmo::Dense;
using velmo::Shape;
using velmo::TensorType;
using velmo::VariablesImpl;
using Layout = velmo::Dense::Layout;

namespace {

std::shared_ptr<Dense> tensor_of(std::vector<int8_t> const& values, Shape const& shape, Layout layout) {
  return Dense::copy(values.data(), values.size(), TensorType::int8, shape, layout);
}

std::vector<int8_t> bytes_of(Dense const& t) {
  return {t.data<int8_t>(), t.data<int8_t>() + t.size()};
}

// What a row-major reader (the numpy conversion) makes of a ColMajor tensor: the same
// bytes, dimensions reversed, RowMajor.
std::shared_ptr<Dense> as_row_major_reader_sees(Dense const& t) {
  return t.reinterpret(t.dimensions().reversed(), Layout::RowMajor);
}

// Canonical weights of 2 filters x 3 channels, filter fastest: element (f, c) = 10c + f.
std::shared_ptr<Dense> canonical_weights() {
  return tensor_of({0, 1, 10, 11, 20, 21}, Shape{2, 3}, Layout::ColMajor);
}

}  // namespace

TEST(Variables, InsertionOrderGetSet) {
  VariablesImpl vars;
  std::shared_ptr<Dense> a = Dense::create(TensorType::int32, Shape{4});
  std::shared_ptr<Dense> b = Dense::create(TensorType::float32, Shape{4});
  vars.set("threshold", a);
  vars.set("act_step", b);
  vars.set("bias", Dense::create(TensorType::int8, Shape{4}));
  EXPECT_EQ(vars.names(), (std::vector<std::string>{"threshold", "act_step", "bias"}));
  EXPECT_TRUE(vars.has("act_step"));
  EXPECT_FALSE(vars.has("weights"));
  EXPECT_EQ(vars.get("threshold"), a);
  // find hands back the stored tensor, or null for a name it does not hold (a prefix of
  // a held name included).
  EXPECT_EQ(vars.find("act_step"), b);
  EXPECT_EQ(vars.find("weights"), nullptr);
  EXPECT_EQ(vars.find("act"), nullptr);
  EXPECT_EQ(vars.find_in_place("act_step"), b.get());
  EXPECT_EQ(vars.find_in_place("act"), nullptr);

  // Replacing keeps the position and checks no shape.
  std::shared_ptr<Dense> c = Dense::create(TensorType::int32, Shape{7, 2});
  vars.set("threshold", c);
  EXPECT_EQ(vars.names(), (std::vector<std::string>{"threshold", "act_step", "bias"}));
  EXPECT_EQ(vars.get("threshold"), c);

  EXPECT_EQ(message_of<std::invalid_argument>([&] { vars.get("weights"); }),
            "Variables: no variable 'weights'");
  EXPECT_THROW(vars.set("bias", nullptr), std::invalid_argument);
}

TEST(Variables, LayoutNormalisationCases) {
  struct Case {
    const char* what;
    std::shared_ptr<Dense> incoming;
    Shape stored_shape;
    Layout stored_layout;
    std::vector<int8_t> stored_bytes;
  };
  const std::vector<Case> cases = {
      // 1. Row-major read-back (3, 2): array[c][f] = 10c + f, relabelled, bytes kept.
      {"reversed", tensor_of({0, 1, 10, 11, 20, 21}, Shape{3, 2}, Layout::RowMajor), Shape{2, 3},
       Layout::ColMajor, {0, 1, 10, 11, 20, 21}},
      // 2. Row-major with the canonical dimensions: [[0,10,20],[1,11,21]] is transposed
      //    into filter-fastest storage.
      {"canonical", tensor_of({0, 10, 20, 1, 11, 21}, Shape{2, 3}, Layout::RowMajor), Shape{2, 3},
       Layout::ColMajor, {0, 1, 10, 11, 20, 21}},
      // 3. Any other shape is stored as it is.
      {"other shape", tensor_of({1, 2, 3, 4, 5, 6}, Shape{6}, Layout::RowMajor), Shape{6},
       Layout::RowMajor, {1, 2, 3, 4, 5, 6}},
      {"already colmajor", tensor_of({1, 2, 3, 4, 5, 6}, Shape{3, 2}, Layout::ColMajor), Shape{3, 2},
       Layout::ColMajor, {1, 2, 3, 4, 5, 6}},
  };
  for (auto const& c : cases) {
    VariablesImpl vars({"weights"});
    vars.set("weights", canonical_weights());
    vars.set("weights", c.incoming);
    auto w = vars.get("weights");
    EXPECT_EQ(w->dimensions(), c.stored_shape) << c.what;
    EXPECT_EQ(w->layout(), c.stored_layout) << c.what;
    EXPECT_EQ(bytes_of(*w), c.stored_bytes) << c.what;
  }
}

TEST(Variables, NormalisationOnlyForNamedColMajorVariables) {
  // A name outside the set keeps its row-major tensor.
  VariablesImpl vars({"weights"});
  vars.set("weights_pw", canonical_weights());
  auto incoming = tensor_of({0, 10, 20, 1, 11, 21}, Shape{2, 3}, Layout::RowMajor);
  vars.set("weights_pw", incoming);
  EXPECT_EQ(vars.get("weights_pw"), incoming);

  // Nothing stored yet: no canonical dimensions to compare with.
  vars.set("weights", incoming);
  EXPECT_EQ(vars.get("weights"), incoming);

  // The set can be given after construction.
  VariablesImpl later;
  later.set("weights", canonical_weights());
  later.set_colmajor_names({"weights"});
  later.set("weights", incoming);
  EXPECT_EQ(later.get("weights")->layout(), Layout::ColMajor);
}

TEST(Variables, ReadBackRoundTripKeepsThePackersView) {
  // Canonical (F=2, C=3, kh=3, kw=2); the packer's reads of (f, c, y, x) must be the
  // same before and after a read/write cycle through a row-major reader.
  std::vector<int8_t> values(36);
  std::iota(values.begin(), values.end(), int8_t{-18});
  VariablesImpl vars({"weights"});
  vars.set("weights", tensor_of(values, Shape{2, 3, 3, 2}, Layout::ColMajor));
  auto before = vars.get("weights");

  vars.set("weights", as_row_major_reader_sees(*before));
  auto after = vars.get("weights");
  EXPECT_EQ(after->layout(), Layout::ColMajor);
  EXPECT_EQ(after->dimensions(), (Shape{2, 3, 3, 2}));
  for (uint32_t f = 0; f < 2; ++f)
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 2; ++x)
          EXPECT_EQ(after->at<int8_t>({f, c, y, x}), before->at<int8_t>({f, c, y, x}));
}

TEST(Variables, ShapeEqualToItsReverseTakesTheReadBackRule) {
  // (2, 3, 2) reversed is itself: a read-back written unchanged must stay unchanged,
  // so rule 1 (relabel) wins over rule 2 (transpose).
  std::vector<int8_t> values(12);
  std::iota(values.begin(), values.end(), int8_t{0});
  VariablesImpl vars({"weights"});
  vars.set("weights", tensor_of(values, Shape{2, 3, 2}, Layout::ColMajor));
  vars.set("weights", as_row_major_reader_sees(*vars.get("weights")));
  EXPECT_EQ(bytes_of(*vars.get("weights")), values);
  EXPECT_EQ(vars.get("weights")->layout(), Layout::ColMajor);
}
