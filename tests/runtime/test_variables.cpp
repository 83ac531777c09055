#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/variables.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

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

// The variables of a layer 'c' whose build gave these forms: weights (2, 3) ColMajor
// and threshold (2), holding canonical_weights() and thresholds {5, 6}.
VariablesImpl built_variables() {
  VariablesImpl vars({"weights"});
  vars.set_forms("c", {{"weights", Shape{2, 3}, Layout::ColMajor}, {"threshold", Shape{2}, Layout::RowMajor}});
  vars.set("weights", canonical_weights());
  vars.set("threshold", Dense::copy(std::vector<int32_t>{5, 6}.data(), 8, TensorType::int32, Shape{2}));
  return vars;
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

TEST(Variables, TheLayersFormsGiveTheCanonicalDimensionsWhateverWasStoredLast) {
  // A flattened tensor stored last (set checks no shape) no longer decides what the next
  // row-major tensor is: both row-major forms still come out filter-fastest.
  struct Case {
    const char* what;
    std::shared_ptr<Dense> incoming;
  };
  const std::vector<Case> cases = {
      // array[c][f] = 10c + f: relabelled.
      {"read-back (3, 2)", tensor_of({0, 1, 10, 11, 20, 21}, Shape{3, 2}, Layout::RowMajor)},
      // [[0, 10, 20], [1, 11, 21]]: transposed.
      {"canonical (2, 3) row-major", tensor_of({0, 10, 20, 1, 11, 21}, Shape{2, 3}, Layout::RowMajor)},
  };
  for (auto const& c : cases) {
    VariablesImpl vars = built_variables();
    vars.set("weights", tensor_of({9, 9, 9, 9, 9, 9}, Shape{6}, Layout::RowMajor));
    vars.set("weights", c.incoming);
    auto w = vars.get("weights");
    EXPECT_EQ(w->dimensions(), (Shape{2, 3})) << c.what;
    EXPECT_EQ(w->layout(), Layout::ColMajor) << c.what;
    EXPECT_EQ(bytes_of(*w), (std::vector<int8_t>{0, 1, 10, 11, 20, 21})) << c.what;
  }
}

TEST(Variables, AssignTakesOnlyTheFormsOfTheLayer) {
  struct Case {
    const char* what;
    const char* name;
    std::shared_ptr<Dense> incoming;
    const char* refusal;  // empty: taken, and stored as canonical_weights()
  };
  const std::vector<Case> cases = {
      {"read-back", "weights", tensor_of({0, 1, 10, 11, 20, 21}, Shape{3, 2}, Layout::RowMajor), ""},
      {"canonical row-major", "weights", tensor_of({0, 10, 20, 1, 11, 21}, Shape{2, 3}, Layout::RowMajor), ""},
      {"canonical column-major", "weights", canonical_weights(), ""},
      {"flattened", "weights", tensor_of({0, 1, 10, 11, 20, 21}, Shape{6}, Layout::RowMajor),
       "Layer 'c': variable 'weights' takes the shape (3, 2) or (2, 3), got (6)"},
      {"an extent more", "weights", tensor_of({0, 1, 10, 11, 20, 21}, Shape{1, 3, 2}, Layout::RowMajor),
       "Layer 'c': variable 'weights' takes the shape (3, 2) or (2, 3), got (1, 3, 2)"},
      {"column-major read-back", "weights", tensor_of({0, 1, 10, 11, 20, 21}, Shape{3, 2}, Layout::ColMajor),
       "Layer 'c': variable 'weights' takes the shape (3, 2) or (2, 3), got (3, 2)"},
      {"one dimension given as two", "threshold",
       Dense::copy(std::vector<int32_t>{7, 8}.data(), 8, TensorType::int32, Shape{1, 2}),
       "Layer 'c': variable 'threshold' takes the shape (2), got (1, 2)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    VariablesImpl vars = built_variables();
    auto const before = vars.get(c.name);
    if (*c.refusal == '\0') {
      vars.assign(c.name, c.incoming);
      auto w = vars.get("weights");
      EXPECT_EQ(w->dimensions(), (Shape{2, 3}));
      EXPECT_EQ(w->layout(), Layout::ColMajor);
      EXPECT_EQ(bytes_of(*w), (std::vector<int8_t>{0, 1, 10, 11, 20, 21}));
      continue;
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vars.assign(c.name, c.incoming); }), c.refusal);
    EXPECT_EQ(vars.get(c.name), before);
    EXPECT_TRUE(vars.assigned().empty());
  }
  VariablesImpl vars = built_variables();
  EXPECT_EQ(message_of<std::invalid_argument>([&] { vars.assign("bias", canonical_weights()); }),
            "Variables: no variable 'bias'");
}

TEST(Variables, AssignMarksTheVariablesWhoseValuesItChanged) {
  VariablesImpl vars = built_variables();
  auto thresholds = [](int32_t a, int32_t b) {
    return Dense::copy(std::vector<int32_t>{a, b}.data(), 8, TensorType::int32, Shape{2});
  };
  // The values held, in another form: nothing changes.
  vars.assign("weights", as_row_major_reader_sees(*vars.get("weights")));
  vars.assign("threshold", thresholds(5, 6));
  EXPECT_TRUE(vars.assigned().empty());
  // What the library writes (learning's read-back) is not assigned.
  vars.set("threshold", thresholds(1, 2));
  EXPECT_TRUE(vars.assigned().empty());

  vars.assign("threshold", thresholds(1, 3));
  vars.assign("weights", tensor_of({0, 0, 0, 0, 0, 0}, Shape{3, 2}, Layout::RowMajor));
  vars.assign("threshold", thresholds(1, 4));
  EXPECT_EQ(vars.assigned(), (std::vector<std::string>{"threshold", "weights"}));
  vars.forget_assigned();
  EXPECT_TRUE(vars.assigned().empty());
}

TEST(Variables, ABuiltLayerGivesItsFormsFromItsParameters) {
  // Convolutional, 4 filters of 3 x 3 over 2 channels: weights (4, 2, 3, 3) column-major,
  // read back as (3, 3, 2, 4).
  velmo::test::ModelBuilder b;
  b.input(5, 5, 2, 1);
  auto layer = b.add("c", velmo::LayerType::Convolutional, velmo::test::convolutional_params(4));
  auto variables = layer->variables();
  std::vector<int8_t> values(72);
  std::iota(values.begin(), values.end(), int8_t{0});
  auto int4_of = [&](Shape const& shape) {
    return Dense::copy(values.data(), values.size(), TensorType::int4, shape, Layout::RowMajor);
  };
  EXPECT_EQ(message_of<std::invalid_argument>([&] { variables->assign("weights", int4_of(Shape{72})); }),
            "Layer 'c': variable 'weights' takes the shape (3, 3, 2, 4) or (4, 2, 3, 3), got (72)");
  // Stored flattened all the same (the library's set checks nothing), the read-back
  // still goes back to the layer's form.
  variables->set("weights", int4_of(Shape{72}));
  variables->assign("weights", int4_of(Shape{3, 3, 2, 4}));
  auto const w = variables->get("weights");
  EXPECT_EQ(w->dimensions(), (Shape{4, 2, 3, 3}));
  EXPECT_EQ(w->layout(), Layout::ColMajor);
  EXPECT_EQ(bytes_of(*w), values);
  EXPECT_NO_THROW(static_cast<velmo::LayerImpl const&>(*layer).check_variables());
}
