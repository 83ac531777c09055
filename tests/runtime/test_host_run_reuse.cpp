// A model's host run keeps its layers set up from one forward to the next, and takes a
// batch of dense layers whole: what the counts of writes say, that every change a run
// must see is seen, and that a batch gives what its samples give one at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/host_values.h"
#include "support/layer_fixtures.h"

// The batch sums' groups.
#include "host_layer_kinds.h"

using namespace velmo;
using test::ModelBuilder;
using test::values_of;

namespace {

std::shared_ptr<Dense> int8s(Shape const& shape, std::vector<int> const& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::int8, shape);
  for (size_t i = 0; i < values.size(); ++i) t->set_index<int8_t>(i, int8_t(values[i]));
  return t;
}

std::shared_ptr<Dense> uint8s(Shape const& shape, std::vector<int> const& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::uint8, shape);
  for (size_t i = 0; i < values.size(); ++i) t->set_index<uint8_t>(i, uint8_t(values[i]));
  return t;
}

std::vector<int64_t> forward(Model& model, std::shared_ptr<Dense> const& batch) {
  return values_of(*Tensor::ensure_dense(model.forward(batch)));
}

TEST(TensorWrites, EveryWayTheStorageIsHandedOutForWritingCountsOne) {
  struct Case {
    const char* what;
    std::function<void(Dense&)> touch;
    uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"data<T>()", [](Dense& t) { t.data<int8_t>()[0] = 1; }, 1},
      {"set", [](Dense& t) { t.set<int8_t>({0, 1}, 2); }, 1},
      {"set_index", [](Dense& t) { t.set_index<int8_t>(3, 4); }, 1},
      {"buffer().data()", [](Dense& t) { t.buffer().data()[2] = 5; }, 1},
      {"two writes", [](Dense& t) { t.set_index<int8_t>(0, 1), t.set_index<int8_t>(1, 1); }, 2},
      {"const reads",
       [](Dense& t) {
         Dense const& read = t;
         static_cast<void>(read.data<int8_t>()[0] + read.at<int8_t>({0, 0}) + read.at_index<int8_t>(1) +
                           read.buffer().data()[0]);
       },
       0},
  };
  for (auto const& c : cases) {
    auto t = Dense::create(TensorType::int8, Shape{2, 2});
    const uint64_t before = t->writes();
    c.touch(*t);
    EXPECT_EQ(t->writes() - before, c.counted) << c.what;
  }
}

TEST(VariablesChanges, GrowWithEveryReplacementAndEveryWrite) {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("d", LayerType::Dense1D, test::dense1d_params(2));
  auto model = b.release();
  auto const variables = model->get_layer("d")->variables();
  std::vector<uint64_t> seen{variables->changes()};
  auto written = int8s(Shape{2}, {0, 0});
  for (int i = 0; i < 5; ++i) written->set_index<int8_t>(0, int8_t(i));
  // A tensor written 5 times replaced by a fresh one, then that one written up to 5
  // times: a count that went back with the replaced writes would meet an earlier one.
  const std::vector<std::function<void()>> steps = {
      [&] { variables->set("bias", written); },
      [&] { variables->set("bias", int8s(Shape{2}, {0, 0})); },
      [&] { variables->get("bias")->set_index<int8_t>(0, 1); },
      [&] { variables->get("bias")->set_index<int8_t>(0, 2); },
      [&] { variables->get("bias")->set_index<int8_t>(0, 3); },
      [&] { variables->get("bias")->set_index<int8_t>(0, 4); },
      [&] { variables->get("bias")->set_index<int8_t>(0, 5); },
      [&] { variables->set("new_one", int8s(Shape{1}, {0})); },
      [&] { variables->assign("bias", int8s(Shape{2}, {9, 9})); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    EXPECT_GT(variables->changes(), seen.back()) << "step " << i;
    seen.push_back(variables->changes());
  }
  // Reads count nothing.
  const uint64_t now = variables->changes();
  static_cast<void>(variables->find_in_place("bias")->at_index<int8_t>(0));
  static_cast<void>(variables->names());
  EXPECT_EQ(variables->changes(), now);
}

// Counts the lookups of "units", which only the setup of a dense layer makes.
std::atomic<int> units_read{0};
void count_units(LayerType, std::string const& key) {
  if (key == "units") ++units_read;
}

// in (1, 1, inputs) -> "a" (ReLU) -> "b" (no activation), both Dense1D.
std::unique_ptr<Model> dense_chain(uint32_t inputs, int a_units, int b_units) {
  ModelBuilder builder;
  builder.input(1, 1, inputs);
  builder.add("a", LayerType::Dense1D, test::dense1d_params(a_units));
  builder.add("b", LayerType::Dense1D, test::dense1d_params(b_units, {{"activation", 0}}), {"a"});
  return builder.release();
}

TEST(HostRun, KeepsItsLayersSetUpWhileNothingTheyReadChanges) {
  auto model = dense_chain(2, 2, 2);
  auto const batch = uint8s(Shape{1, 1, 1, 2}, {3, 4});
  forward(*model, batch);
  LayerParams::set_read_observer(&count_units);
  units_read = 0;
  forward(*model, batch);
  forward(*model, batch);
  const int unchanged = units_read;
  // One of them changed: that one is set up again, once.
  model->get_layer("b")->variables()->get("bias")->set_index<int8_t>(0, 1);
  forward(*model, batch);
  forward(*model, batch);
  LayerParams::set_read_observer(nullptr);
  EXPECT_EQ(unchanged, 0);
  EXPECT_GT(units_read, 0);
}

TEST(HostRun, KeepsNoSetupOfLargeVariablesBetweenRuns) {
  // 16 inputs and U units without activation hold 16 U weights, 16 input shifts and 4
  // bytes a unit (bias, bias_shift, output_shift, output_scales): 20 U + 16 bytes, 2^20
  // for U = 52428, the most whose setup is kept.
  for (uint32_t units : {52428u, 52429u}) {
    ModelBuilder b;
    b.input(1, 1, 16);
    b.add("d", LayerType::Dense1D, test::dense1d_params(int(units), {{"activation", 0}}));
    auto model = b.release();
    auto const variables = model->get_layer("d")->variables();
    auto const batch = uint8s(Shape{1, 1, 1, 16}, std::vector<int>(16, 1));
    const bool kept = 20 * uint64_t(units) + 16 <= kKeptSetupBytes;
    forward(*model, batch);
    std::weak_ptr<Dense> old = variables->get("weights");
    variables->set("weights", Dense::create(TensorType::int8, Shape{16, units}));
    // A kept setup holds the replaced weights until the next run sets the layer up again;
    // a large layer's setup went with the run that made it.
    EXPECT_EQ(old.expired(), !kept) << units << " units";
    EXPECT_EQ(forward(*model, batch), std::vector<int64_t>(units, 0)) << units << " units";
    EXPECT_TRUE(old.expired()) << units << " units";
    LayerParams::set_read_observer(&count_units);
    units_read = 0;
    forward(*model, batch);
    LayerParams::set_read_observer(nullptr);
    EXPECT_EQ(units_read > 0, !kept) << units << " units";
  }
}

// in (1, 1, 2) -> Dense1D "d" of 2 units without activation: identity weights, so that
// unit u gives x_u + bias_u (bias_shift 0) before any change.
std::unique_ptr<Model> identity_dense() {
  ModelBuilder b;
  b.input(1, 1, 2);
  b.add("d", LayerType::Dense1D, test::dense1d_params(2, {{"activation", 0}}));
  auto model = b.release();
  model->get_layer("d")->variables()->set("weights", int8s(Shape{2, 2}, {1, 0, 0, 1}));
  return model;
}

TEST(HostRun, SeesEveryChangeToWhatItsLayersReadBetweenTwoForwards) {
  auto const batch = uint8s(Shape{2, 1, 1, 2}, {7, 9, 200, 3});
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      // The bias is copied by the setup; the weights are read where they are held.
      {"bias through set_index", [](Model& m) { m.get_layer("d")->variables()->get("bias")->set_index<int8_t>(1, -5); },
       {7, 4, 200, -2}},
      {"bias through a pointer taken after the first run",
       [](Model& m) { m.get_layer("d")->variables()->get("bias")->data<int8_t>()[0] = 10; }, {17, 9, 210, 3}},
      {"bias replaced", [](Model& m) { m.get_layer("d")->variables()->set("bias", int8s(Shape{2}, {1, 2})); },
       {8, 11, 201, 5}},
      {"bias assigned as a user does",
       [](Model& m) { m.get_layer("d")->variables()->assign("bias", int8s(Shape{2}, {-1, -2})); }, {6, 7, 199, 1}},
      // 7 << 1 = 14, 200 << 1 = 400: the shifts are copied by the setup too.
      {"input_shift through set_index",
       [](Model& m) { m.get_layer("d")->variables()->get("input_shift")->set_index<uint8_t>(0, 1); },
       {14, 9, 400, 3}},
      {"weights through set_index",
       [](Model& m) { m.get_layer("d")->variables()->get("weights")->set_index<int8_t>(1, 2); }, {7, 23, 200, 403}},
      // Unit 1 becomes -2 x1, below 0 for both samples: with the ReLU it gives 0.
      {"activation switched on in the parameters",
       [](Model& m) {
         m.get_layer("d")->variables()->get("weights")->set_index<int8_t>(3, -2);
         m.get_layer("d")->params()->set("activation", 1);
       },
       {7, 0, 200, 0}},
  };
  for (auto const& c : cases) {
    auto model = identity_dense();
    ASSERT_EQ(forward(*model, batch), (std::vector<int64_t>{7, 9, 200, 3})) << c.what;
    c.change(*model);
    EXPECT_EQ(forward(*model, batch), c.expected) << c.what;
  }
}

TEST(HostRun, ABatchThroughDenseLayersGivesWhatEachSampleGivesReckonedApart) {
  auto model = dense_chain(3, 4, 2);
  model->get_layer("a")->variables()->set("weights", int8s(Shape{3, 4}, {1, -2, 3, 0, 4, 5, -6, 1, -7, 8, 9, -1}));
  model->get_layer("a")->variables()->set("bias", int8s(Shape{4}, {-3, 0, 5, 100}));
  model->get_layer("b")->variables()->set("weights", int8s(Shape{4, 2}, {1, -1, 2, 3, -4, 5, 6, -7}));
  const std::vector<std::vector<int>> samples = {{0, 0, 0}, {1, 2, 3}, {255, 0, 17}, {9, 250, 250}, {3, 3, 3}};
  // Each sample reckoned apart: a = min(max(x W_a + bias_a, 0), 255) (ReLU into 8 bits,
  // scales 1, shift 0), then b = a W_b.
  const int w_a[3][4] = {{1, -2, 3, 0}, {4, 5, -6, 1}, {-7, 8, 9, -1}};
  const int bias_a[4] = {-3, 0, 5, 100};
  const int w_b[4][2] = {{1, -1}, {2, 3}, {-4, 5}, {6, -7}};
  std::vector<int> all;
  std::vector<int64_t> expected;
  for (auto const& x : samples) {
    all.insert(all.end(), x.begin(), x.end());
    int64_t a[4];
    for (int u = 0; u < 4; ++u) {
      a[u] = bias_a[u];
      for (int i = 0; i < 3; ++i) a[u] += int64_t(x[i]) * w_a[i][u];
      a[u] = std::min<int64_t>(std::max<int64_t>(a[u], 0), 255);
    }
    for (int u = 0; u < 2; ++u) {
      int64_t sum = 0;
      for (int i = 0; i < 4; ++i) sum += a[i] * w_b[i][u];
      expected.push_back(sum);
    }
  }
  const auto batch = forward(*model, uint8s(Shape{uint32_t(samples.size()), 1, 1, 3}, all));
  EXPECT_EQ(batch, expected);
  // Sample (1, 2, 3) by hand: a = relu(1 + 8 - 21 - 3, -2 + 10 + 24, 3 - 12 + 27 + 5, 0 + 2 - 3 + 100)
  // = (0, 32, 23, 99); b = (0 + 64 - 92 + 594, 0 + 96 + 115 - 693) = (566, -482).
  EXPECT_EQ(batch[2], 566);
  EXPECT_EQ(batch[3], -482);
}

TEST(HostRun, ABatchAcrossTheGroupsOfItsSumsGivesEachSampleItsOwnSums) {
  // 64 units: groups of 4096 / 64 = 64 samples; a batch one short of a group, a group,
  // one past it and two groups and one.
  const uint32_t units = 64;
  ASSERT_EQ(host_forward::kDenseGroupValues / units, 64u);
  ModelBuilder b;
  b.input(1, 1, 3);
  b.add("d", LayerType::Dense1D, test::dense1d_params(int(units), {{"activation", 0}}));
  auto model = b.release();
  std::vector<int> weights(3 * units);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = int(i % 17) - 8;
  model->get_layer("d")->variables()->set("weights", int8s(Shape{3, units}, weights));
  for (uint32_t n : {63u, 64u, 65u, 129u}) {
    std::vector<int> all(3 * n);
    for (size_t i = 0; i < all.size(); ++i) all[i] = int((i * 37) % 256);
    const auto batch = forward(*model, uint8s(Shape{n, 1, 1, 3}, all));
    ASSERT_EQ(batch.size(), size_t(n) * units) << n;
    for (uint32_t r = 0; r < n; ++r) {
      // Unit u of sample r: the sum over i of x[r][i] * w[i][u], by hand.
      for (uint32_t u = 0; u < units; ++u) {
        int64_t sum = 0;
        for (uint32_t i = 0; i < 3; ++i) sum += int64_t(all[3 * r + i]) * weights[i * units + u];
        ASSERT_EQ(batch[size_t(r) * units + u], sum) << n << " samples, sample " << r << ", unit " << u;
      }
    }
  }
}

TEST(HostRun, ABatchOfTheWrongSampleShapeIsRefusedAsOneSampleIs) {
  auto model = identity_dense();
  auto const wrong = uint8s(Shape{1, 1, 3}, {1, 2, 3});
  const std::string alone = message_of<std::runtime_error>([&] { software_forward(model->layers(), wrong); });
  EXPECT_FALSE(alone.empty());
  EXPECT_EQ(message_of<std::runtime_error>([&] { model->forward(uint8s(Shape{2, 1, 1, 3}, {1, 2, 3, 4, 5, 6})); }),
            alone);
}

}  // namespace
