#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <velmo/graph_queries.h>
#include <velmo/split_planner.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/scripted_checker.h"
#include "support/test_devices.h"

using namespace velmo;
using namespace velmo::test;

namespace {

struct Planner {
  std::shared_ptr<TestDevice> device = v2_device();
  ScriptedChecker checker{*device};
};

NpSplitParams pooled(uint32_t pool_type, uint32_t pool_width) {
  NpSplitParams p;
  p.pool_type = pool_type;
  p.pool_width = pool_width;
  p.pool_height = pool_width;
  return p;
}

NpSpace const& spatial(hw::Component const& c) { return c.np_details->spatial_partition; }
NpSpace const& overlapped(hw::Component const& c) { return c.np_details->overlapped_partition; }

// --- The search as the planner describes it, step by step, for comparison ------------------

struct Chunked {
  bool ok;
  uint32_t count, chunk;
};

Chunked reference_chunking(uint64_t k, DimensionSplit const& d) {
  if (k == 0 || k > d.total) return {false, 0, 0};
  uint64_t chunk = (d.total + k - 1) / k;
  if (k == 1) return {true, 1, d.total};
  if (d.step >= 2) {
    chunk = (chunk + d.step - 1) / d.step * d.step;
    if (chunk > d.max_chunk) {
      chunk -= d.step;
      if (chunk == 0) return {false, 0, 0};
      k = (d.total + chunk - 1) / chunk;
    }
  }
  if ((k - 1) * chunk < d.total) return {true, uint32_t(k), uint32_t(chunk)};
  return {false, 0, 0};
}

uint32_t reference_margin(uint32_t count, uint32_t a, uint32_t b) {
  return count >= 3 ? a + b : count == 2 ? std::max(a, b) : 0;
}

// get_splits_number, kept: the comparison walks the same totals many times.
std::vector<SplitsNumChunks> const& splits_number(uint32_t n) {
  static std::map<uint32_t, std::vector<SplitsNumChunks>> known;
  auto found = known.find(n);
  if (found == known.end()) found = known.emplace(n, SplitsNumChunks::get_splits_number(n)).first;
  return found->second;
}

SplitPlan reference_search(uint32_t channels, NpSplitParams const& p, CompatibilityChecker const& checker,
                           DimensionSplit const& h, DimensionSplit const& w, DimensionSplit const& f,
                           bool dual_only, bool depthwise, bool allow_height, bool on_tnp_b) {
  SplitPlan plan;
  const uint64_t first = uint64_t(w.count) * h.count * f.count;
  const uint64_t last = uint64_t(w.total) * h.total * f.total;
  for (uint64_t n = first; n <= last; ++n) {
    for (auto const& t : splits_number(uint32_t(n))) {
      if (t.first < w.count || t.second < h.count || t.third < f.count) continue;
      if (t.second > 1 && !allow_height) continue;
      const Chunked a = reference_chunking(t.first, w);
      const Chunked b = reference_chunking(t.second, h);
      const Chunked c = reference_chunking(t.third, f);
      if (!a.ok || !b.ok || !c.ok) continue;
      if (depthwise && on_tnp_b && c.count > 1) {
        const uint32_t tail = f.total - (c.count - 1) * c.chunk;
        if (f.step == 0 || tail % f.step != 0) continue;
      }
      const uint32_t nw = a.chunk + reference_margin(a.count, p.margin_left, p.margin_right);
      const uint32_t nh = b.chunk + reference_margin(b.count, p.margin_top, p.margin_bottom);
      const uint32_t nc = depthwise ? c.chunk : channels;
      uint32_t mode = 0;
      if (checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, nh, nw, nc, 0, 8, 0)) {
        mode = 1;
      } else if (!dual_only && checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, nh, nw, nc, 0, 8, 0)) {
        mode = 2;
      }
      if (mode != 0) {
        plan = {true,
                {a.count, a.chunk, w.total, w.max_chunk, w.step},
                {b.count, b.chunk, h.total, h.max_chunk, h.step},
                {c.count, c.chunk, f.total, f.max_chunk, f.step},
                mode};
        return plan;
      }
    }
  }
  return plan;
}

// Checks that the NP components tile the input: per filter chunk, the column and row
// intervals are consecutive from 0 to the input's edge; per position, the filter chunks
// cover [0, filters) once; overlapped partitions contain the spatial ones and stay inside.
void expect_tiling(std::vector<hw::Component> const& components, uint32_t width, uint32_t height, uint32_t filters,
                   bool depthwise, uint32_t channels) {
  ASSERT_FALSE(components.empty());
  std::vector<std::pair<uint32_t, uint32_t>> cols, rows;
  for (auto const& c : components) {
    ASSERT_TRUE(c.np_details.has_value());
    auto const& s = spatial(c);
    auto const& o = overlapped(c);
    const std::pair col{s.x, s.shape[0]}, row{s.y, s.shape[1]};
    if (std::find(cols.begin(), cols.end(), col) == cols.end()) cols.push_back(col);
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    EXPECT_LE(o.x, s.x);
    EXPECT_LE(o.y, s.y);
    EXPECT_GE(o.x + o.shape[0], s.x + s.shape[0]);
    EXPECT_GE(o.y + o.shape[1], s.y + s.shape[1]);
    EXPECT_LE(o.x + o.shape[0], width);
    EXPECT_LE(o.y + o.shape[1], height);
    EXPECT_EQ(s.shape[2], depthwise ? c.np_details->filters : channels);
    EXPECT_EQ(o.shape[2], s.shape[2]);
  }
  std::sort(cols.begin(), cols.end());
  std::sort(rows.begin(), rows.end());
  uint32_t next = 0;
  for (auto [x, w] : cols) {
    EXPECT_EQ(x, next);
    next = x + w;
  }
  EXPECT_EQ(next, width);
  next = 0;
  for (auto [y, r] : rows) {
    EXPECT_EQ(y, next);
    next = y + r;
  }
  EXPECT_EQ(next, height);
  // Every (column, row) cell holds filter chunks covering every filter exactly once.
  EXPECT_EQ(components.size() % (cols.size() * rows.size()), 0u);
  for (auto [x, w] : cols) {
    for (auto [y, r] : rows) {
      std::vector<int> seen(filters, 0);
      for (auto const& c : components) {
        if (spatial(c).x != x || spatial(c).y != y) continue;
        EXPECT_EQ(spatial(c).shape[0], w);
        EXPECT_EQ(spatial(c).shape[1], r);
        for (uint32_t f = 0; f < c.np_details->filters; ++f) {
          ASSERT_LT(c.np_details->start_neuron + f, filters);
          ++seen[c.np_details->start_neuron + f];
        }
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), long(filters));
    }
  }
}

}  // namespace

// --- initial splits -------------------------------------------------------------------------

TEST(SplitPlanner, SplitByHeight) {
  struct Case {
    uint32_t height, max;
    NpSplitParams params;
    DimensionSplit expected;
  } cases[] = {
      {100, 32, pooled(0, 0), {4, 25, 100, 32, 1}},
      // 25 rounds up to 27 <= 32: 27, 27, 27, 19.
      {100, 32, pooled(1, 3), {4, 27, 100, 32, 3}},
      // 25 rounds up to 28 > 26: chunk 24, count ceil(100 / 24) = 5.
      {100, 26, pooled(1, 4), {5, 24, 100, 26, 4}},
      // Only max pooling aligns.
      {100, 32, pooled(2, 3), {4, 25, 100, 32, 1}},
      {20, 32, pooled(1, 3), {1, 20, 20, 32, 3}},
      // The maximum is below the step: the empty split.
      {10, 2, pooled(1, 3), {}},
  };
  for (auto const& c : cases) {
    auto model = conv2d_model(4, c.height, 1, conv2d_params(4));
    EXPECT_EQ(split_by_height(*model->get_layer("conv"), c.params, c.max), c.expected) << c.height << " " << c.max;
  }
}

// --- factor sets ----------------------------------------------------------------------------

TEST(SplitPlanner, FactorPairsAndTriplets) {
  using Pairs = std::set<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(factor_pairs(12), (Pairs{{12, 1}, {6, 2}, {4, 3}}));
  EXPECT_EQ(factor_pairs(1), (Pairs{{1, 1}}));
  EXPECT_EQ(factor_pairs(0), Pairs{});
  EXPECT_EQ(SplitsNumChunks::factor_triplets(12),
            (std::set<SplitsNumChunks>{{1, 1, 12}, {1, 2, 6}, {1, 3, 4}, {2, 2, 3}}));
}

TEST(SplitPlanner, SplitsNumberListsOrderedTriples) {
  using V = std::vector<SplitsNumChunks>;
  EXPECT_EQ(SplitsNumChunks::get_splits_number(1), (V{{1, 1, 1}}));
  EXPECT_EQ(SplitsNumChunks::get_splits_number(4),
            (V{{4, 1, 1}, {2, 2, 1}, {2, 1, 2}, {1, 4, 1}, {1, 2, 2}, {1, 1, 4}}));
  const V six = SplitsNumChunks::get_splits_number(6);
  ASSERT_EQ(six.size(), 9u);
  EXPECT_EQ(V(six.begin(), six.begin() + 4), (V{{6, 1, 1}, {3, 2, 1}, {3, 1, 2}, {2, 3, 1}}));
  EXPECT_EQ(six.back(), (SplitsNumChunks{1, 1, 6}));
  // Every ordered factorisation, once, in descending order.
  for (uint32_t n = 1; n <= 72; ++n) {
    V expected;
    for (uint32_t a = n; a >= 1; --a)
      for (uint32_t b = n; b >= 1; --b)
        for (uint32_t c = n; c >= 1; --c)
          if (uint64_t(a) * b * c == n) expected.push_back({a, b, c});
    EXPECT_EQ(SplitsNumChunks::get_splits_number(n), expected) << n;
  }
}

// --- weights --------------------------------------------------------------------------------

TEST(SplitPlanner, SplitToFitWeights) {
  struct Case {
    DimensionSplit filters;
    uint32_t fit;
    DimensionSplit expected;
    std::vector<uint32_t> asked;
  } cases[] = {
      // Counts 2 (chunk 5), 3 (4), 4 (3): 4 chunks of 3, the last holding 1.
      {{1, 10, 10, 512, 1}, 3, {4, 3, 10, 512, 1}, {10, 5, 4, 3}},
      // 4 chunks of 2 would leave the last empty (3 * 2 >= 5): skipped, 5 chunks of 1 taken.
      {{1, 5, 5, 512, 1}, 1, {5, 1, 5, 512, 1}, {5, 3, 2, 2, 1}},
      {{1, 5, 5, 512, 1}, 5, {1, 5, 5, 512, 1}, {5}},
      // Even single filters do not fit.
      {{1, 3, 3, 512, 1}, 0, {}, {3, 2, 1}},
      // Step 4 (depthwise on a TNP-B): 16 -> 2 chunks of 8 -> 3 chunks of ceil(16/3) = 6 -> 8,
      // (3 - 1) * 8 >= 16 not taken -> 4 chunks of 4.
      {{1, 16, 16, 16, 4}, 4, {4, 4, 16, 16, 4}, {16, 8, 8, 4}},
  };
  Planner env;
  auto model = conv2d_model(4, 4, 1, conv2d_params(4));
  for (auto const& c : cases) {
    env.checker.max_filters_per_np = c.fit;
    env.checker.weight_queries.clear();
    EXPECT_EQ(split_to_fit_weights(*model->get_layer("conv"), env.checker, c.filters), c.expected);
    EXPECT_EQ(env.checker.weight_queries, c.asked);
  }
}

// --- input search ---------------------------------------------------------------------------

TEST(SplitPlanner, SearchFollowsTheTotalsAndTripleOrder) {
  // The planner's search must pick the same triple, after the same fit questions, as the
  // step-by-step walk over every total and every ordered triple.
  NpSplitParams p;
  p.margin_left = 1;
  p.margin_right = 2;
  p.margin_top = 1;
  p.margin_bottom = 1;
  int compared = 0, found = 0, split_rows = 0;
  for (uint32_t wt : {1u, 7u, 12u})
    for (uint32_t ht : {5u, 11u})
      for (uint32_t ft : {1u, 6u, 9u})
        for (uint32_t step : {1u, 2u, 3u})
          for (uint64_t limit : {0ull, 20ull, 70ull, 400ull})
            for (int flags = 0; flags < 8; ++flags) {
              const bool depthwise = flags & 1, allow_height = !(flags & 2), dual_only = flags & 4;
              const DimensionSplit w{wt > 6 ? 2u : 1u, 0, wt, 6, step};
              const DimensionSplit h{1, 0, ht, 8, step};
              const DimensionSplit f{1, 0, ft, 4, depthwise ? 2u : 1u};
              Planner a, b;
              a.checker.dual_buffer_limit = b.checker.dual_buffer_limit = limit / 2;
              a.checker.single_buffer_limit = b.checker.single_buffer_limit = limit;
              const SplitPlan got = split_to_fit_inputs(3, 8, p, a.checker, h, w, f, 0, hw::Type::CNP1, dual_only, 0,
                                                        depthwise, allow_height, true);
              const SplitPlan want =
                  reference_search(3, p, b.checker, h, w, f, dual_only, depthwise, allow_height, true);
              SCOPED_TRACE(testing::Message() << wt << "x" << ht << "x" << ft << " step " << step << " limit "
                                              << limit << " flags " << flags);
              ASSERT_EQ(got.found, want.found);
              EXPECT_EQ(got.width, want.width);
              EXPECT_EQ(got.height, want.height);
              EXPECT_EQ(got.filters, want.filters);
              EXPECT_EQ(got.buffer_mode, want.buffer_mode);
              ASSERT_EQ(a.checker.input_queries, b.checker.input_queries);
              ++compared;
              found += got.found;
              split_rows += got.found && got.height.count > 1;
            }
  EXPECT_EQ(compared, 3 * 2 * 3 * 3 * 4 * 8);
  // Both outcomes, and row splits among the finds, are exercised.
  EXPECT_GT(found, compared / 4);
  EXPECT_LT(found, compared);
  EXPECT_GT(split_rows, 0);
}

TEST(SplitPlanner, SingleBufferOnlyWhenAllowed) {
  // Share 4 x 8 x 2 = 64 elements: too big for one dual buffer (40), fits single (64).
  const DimensionSplit w{1, 8, 8, 8, 1}, h{1, 4, 4, 8, 1}, f{1, 4, 4, 4, 1};
  Planner env;
  env.checker.dual_buffer_limit = 40;
  env.checker.single_buffer_limit = 64;
  SplitPlan plan = split_to_fit_inputs(2, 8, NpSplitParams{}, env.checker, h, w, f, 0, hw::Type::CNP1, false, 0,
                                       false, true, false);
  ASSERT_TRUE(plan.found);
  EXPECT_EQ(plan.buffer_mode, 2u);
  EXPECT_EQ(plan.width.count * plan.height.count * plan.filters.count, 1u);

  // Dual buffers only: two column chunks of 4 (4 x 4 x 2 = 32) are the next total that fits.
  plan = split_to_fit_inputs(2, 8, NpSplitParams{}, env.checker, h, w, f, 0, hw::Type::CNP1, true, 0, false, true,
                             false);
  ASSERT_TRUE(plan.found);
  EXPECT_EQ(plan.buffer_mode, 1u);
  EXPECT_EQ(plan.width, (DimensionSplit{2, 4, 8, 8, 1}));
  EXPECT_EQ(plan.height.count, 1u);

  // Nothing fits two dual buffers of 1 element.
  env.checker.dual_buffer_limit = 1;
  plan = split_to_fit_inputs(2, 8, NpSplitParams{}, env.checker, h, w, f, 0, hw::Type::CNP1, true, 0, false, true,
                             false);
  EXPECT_FALSE(plan.found);
}

TEST(SplitPlanner, SearchPassesTheLayerArgumentsToTheChecker) {
  Planner env;
  env.checker.dual_buffer_limit = 0;  // never fits: see every question asked
  const DimensionSplit w{1, 2, 2, 8, 1}, h{1, 1, 1, 8, 1}, f{1, 1, 1, 4, 1};
  split_to_fit_inputs(5, 4, NpSplitParams{}, env.checker, h, w, f, 7, hw::Type::TNP_B, true, 512, false, true,
                      true);
  using Q = ScriptedChecker::InputQuery;
  // Totals 1 (1, 1, 1) then 2 (2, 1, 1): chunks 2 and 1 of the 2 columns.
  EXPECT_EQ(env.checker.input_queries,
            (std::vector<Q>{{hw::Type::TNP_B, 1, 2, 5, 7, 4, 512, true}, {hw::Type::TNP_B, 1, 1, 5, 7, 4, 512, true}}));
}

TEST(SplitPlanner, SearchTotalsDoNotWrapIn32Bits) {
  // 65536 x 65536 x 2: the product of the totals is 2^33, which a 32-bit product would
  // wrap to 0 and so search nothing. Two column chunks of 32768 fit.
  Planner env;
  env.checker.dual_buffer_limit = 32768ull * 65536;
  const DimensionSplit w{1, 65536, 65536, 65536, 1}, h{1, 65536, 65536, 65536, 1}, f{1, 2, 2, 2, 1};
  const SplitPlan plan = split_to_fit_inputs(1, 8, NpSplitParams{}, env.checker, h, w, f, 0, hw::Type::CNP1, true,
                                             0, false, true, false);
  ASSERT_TRUE(plan.found);
  EXPECT_EQ(plan.width, (DimensionSplit{2, 32768, 65536, 65536, 1}));
  EXPECT_EQ(plan.height.count, 1u);
  EXPECT_EQ(plan.filters.count, 1u);
}

// --- layer functions ------------------------------------------------------------------------

TEST(SplitPlanner, ThreeColumnConvolution) {
  // Width 96 over at most 32 columns: 3 chunks of 32; kernel 3 borrows one column on each
  // side, so the search asks for NP inputs 32 + 1 + 1 = 34 wide.
  Planner env;
  auto model = conv2d_model(96, 8, 4, conv2d_params(8));
  auto const& layer = *model->get_layer("conv");
  auto [components, status] = split_conv_layer(layer, env.checker, 256, 32, 512, hw::Type::CNP1, false);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(status.message, "Success");
  ASSERT_EQ(components.size(), 3u);
  ASSERT_EQ(env.checker.input_queries.size(), 1u);
  EXPECT_EQ(env.checker.input_queries[0].width, 34u);
  EXPECT_EQ(env.checker.input_queries[0].height, 8u);
  EXPECT_EQ(env.checker.input_queries[0].channels, 4u);
  const uint32_t ox[] = {0, 31, 63}, ow[] = {33, 34, 33};
  for (size_t i = 0; i < 3; ++i) {
    auto const& c = components[i];
    EXPECT_EQ(c.type, hw::Type::CNP1);
    EXPECT_EQ(c.ident, hw::Ident{});
    EXPECT_EQ(spatial(c).x, 32 * i);
    EXPECT_EQ(spatial(c).shape, (Shape{32, 8, 4}));
    EXPECT_EQ(overlapped(c).x, ox[i]);
    EXPECT_EQ(overlapped(c).y, 0u);
    EXPECT_EQ(overlapped(c).shape, (Shape{ow[i], 8, 4}));
    EXPECT_EQ(c.np_details->start_neuron, 0u);
    EXPECT_EQ(c.np_details->filters, 8u);
    EXPECT_FALSE(c.np_details->single_buffer);
  }
  expect_tiling(components, 96, 8, 8, false, 4);
}

TEST(SplitPlanner, GridOfColumnsRowsAndFilters) {
  // 40 x 300 x 2 input, 10 filters, at most 16 columns, 128 rows and 4 filters: initial
  // counts 3 x 3 x 3; shares fit at once. Components come column by column, row by row,
  // filter chunk by filter chunk.
  Planner env;
  auto model = conv2d_model(40, 300, 2, conv2d_params(10));
  auto [components, status] =
      split_conv_layer(*model->get_layer("conv"), env.checker, 128, 16, 4, hw::Type::CNP2, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 27u);
  // Second component: first column and row, filters 4..7.
  EXPECT_EQ(components[1].np_details->start_neuron, 4u);
  EXPECT_EQ(components[1].np_details->filters, 4u);
  EXPECT_EQ(components[2].np_details->filters, 2u);
  EXPECT_EQ(spatial(components[3]).y, 100u);
  EXPECT_EQ(spatial(components[9]).x, 14u);
  EXPECT_EQ(components[0].type, hw::Type::CNP2);
  expect_tiling(components, 40, 300, 10, false, 2);
}

TEST(SplitPlanner, LayerFunctionFailures) {
  struct Case {
    const char* name;
    uint32_t height, max_height, max_width, max_filters, fit_filters;
    uint64_t memory;
    uint32_t pool_size;
    const char* message;
  } cases[] = {
      {"height", 100, 2, 32, 512, 512, UINT32_MAX, 3, "Cannot split by height."},
      {"width", 8, 256, 2, 512, 512, UINT32_MAX, 3, "Cannot split by width."},
      {"neurons", 8, 256, 32, 0, 512, UINT32_MAX, 0, "Cannot split by neurons."},
      {"weights", 8, 256, 32, 512, 0, UINT32_MAX, 0, "Cannot split to fit weights in ram."},
      {"inputs", 8, 256, 32, 512, 512, 0, 0, "Cannot split to fit inputs in ram."},
  };
  for (auto const& c : cases) {
    Planner env;
    env.checker.max_filters_per_np = c.fit_filters;
    env.checker.dual_buffer_limit = env.checker.single_buffer_limit = c.memory;
    Params params =
        c.pool_size ? conv2d_params(8, {{"pool_type", 1}, {"pool_size", int(c.pool_size)}}) : conv2d_params(8);
    auto model = conv2d_model(12, c.height, 2, params);
    auto [components, status] = split_conv_layer(*model->get_layer("conv"), env.checker, c.max_height, c.max_width,
                                                  c.max_filters, hw::Type::CNP1, false);
    EXPECT_EQ(status.code, 1) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_TRUE(components.empty()) << c.name;
  }
}

TEST(SplitPlanner, DepthwiseOnTnpBNeedsFilterChunksOfFour) {
  // 18 channels, at most 8 filters: 3 chunks of 6 rounded to 8; no count leaves a last
  // chunk that is a multiple of 4, whatever the memory.
  Planner env;
  auto model = single_layer_model(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 4, 4, 18);
  auto [none, failed] =
      split_depthwise_conv_layer(*model->get_layer("layer"), env.checker, 256, 32, 8, hw::Type::TNP_B, false);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.message, "Cannot split to fit inputs in ram.");
  EXPECT_TRUE(none.empty());

  // 20 channels: 3 chunks of 8 leave a last chunk of 4.
  auto model20 = single_layer_model(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), 4, 4, 20);
  auto [components, status] =
      split_depthwise_conv_layer(*model20->get_layer("layer"), env.checker, 256, 32, 8, hw::Type::TNP_B, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[2].np_details->start_neuron, 16u);
  EXPECT_EQ(components[2].np_details->filters, 4u);
  // The search sizes a depthwise share by its filter chunk and reads "fifo_size".
  EXPECT_EQ(env.checker.input_queries.back().channels, 8u);
  EXPECT_EQ(env.checker.input_queries.back().fifo_size, 2u);
  expect_tiling(components, 4, 4, 20, true, 0);
}

TEST(SplitPlanner, DepthwiseConvolutionSplitsChannels) {
  // 32 channels over at most 8 filters on a CNP: 4 chunks, each NP sees its own channels.
  // The checker reports no filter count for a layer without a "filters" parameter; the
  // channels are the filters.
  Planner env;
  NpSplitParams p;
  p.margin_left = p.margin_right = p.margin_top = p.margin_bottom = 1;
  p.filters = 0;
  env.checker.split_params = p;
  auto model = single_layer_model(LayerType::DepthwiseConv2D, depthwise_conv2d_params(), 40, 10, 32);
  auto [components, status] =
      split_depthwise_conv_layer(*model->get_layer("layer"), env.checker, 256, 32, 8, hw::Type::CNP1, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 8u);  // 2 columns x 4 channel chunks
  EXPECT_EQ(env.checker.input_queries.back().channels, 8u);
  // Two column chunks borrow the larger margin: 20 + 1.
  EXPECT_EQ(env.checker.input_queries.back().width, 21u);
  expect_tiling(components, 40, 10, 32, true, 0);
}

TEST(SplitPlanner, TransposedConvolutionSplitsColumnsOnly) {
  // Kernel 4: margins 1 before and 4 - 3 = 1 after. 40 columns over at most 16: 3 chunks
  // of 14; the rows stay whole.
  Planner env;
  auto model = single_layer_model(LayerType::Conv2DTranspose, conv2d_transpose_params(6, {{"kernel_size", 4}}), 40,
                                  8, 3);
  auto [components, status] =
      split_transposed_conv2d_layer(*model->get_layer("layer"), env.checker, 128, 16, 512, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[0].type, hw::Type::CNP1);
  EXPECT_EQ(env.checker.input_queries.back().width, 16u);  // 14 + 1 + 1
  EXPECT_EQ(env.checker.input_queries.back().height, 8u);
  EXPECT_EQ(env.checker.input_queries.back().type, hw::Type::CNP1);
  EXPECT_EQ(components[1].np_details->filters, 6u);
  expect_tiling(components, 40, 8, 6, false, 3);

  // Taller than the row limit: the rows of a transposed layer are never split.
  auto tall = single_layer_model(LayerType::Conv2DTranspose, conv2d_transpose_params(6), 8, 129, 3);
  auto [none, failed] = split_transposed_conv2d_layer(*tall->get_layer("layer"), env.checker, 128, 16, 512, false);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.message, "Split by height is not supported.");
  EXPECT_TRUE(none.empty());
}

TEST(SplitPlanner, TransposedKernelBelowThreeBorrowsNothingAfter) {
  // k - 3 would wrap for kernel 2; the share keeps the one column borrowed before.
  Planner env;
  auto model = single_layer_model(LayerType::Conv2DTranspose, conv2d_transpose_params(4, {{"kernel_size", 2}}), 30,
                                  4, 2);
  auto [components, status] =
      split_transposed_conv2d_layer(*model->get_layer("layer"), env.checker, 128, 16, 512, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(env.checker.input_queries.back().width, 16u);  // 15 + max(1, 0)
  EXPECT_EQ(overlapped(components[0]).shape[0], 15u);
  EXPECT_EQ(overlapped(components[1]).x, 14u);
  EXPECT_EQ(overlapped(components[1]).shape[0], 16u);
}

TEST(SplitPlanner, TransposedDepthwiseSplitsChannels) {
  Planner env;
  auto model = single_layer_model(LayerType::DepthwiseConv2DTranspose, depthwise_conv2d_transpose_params(), 8, 8, 12);
  auto [components, status] =
      split_transposed_dwconv2d_layer(*model->get_layer("layer"), env.checker, 128, 16, 4, false);
  ASSERT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(components.size(), 3u);
  expect_tiling(components, 8, 8, 12, true, 0);
}

TEST(SplitPlanner, SingleBufferedSharesAreMarked) {
  Planner env;
  env.checker.dual_buffer_limit = 0;
  auto model = conv2d_model(8, 8, 2, conv2d_params(4));
  auto [components, status] =
      split_conv_layer(*model->get_layer("conv"), env.checker, 256, 32, 512, hw::Type::CNP1, false);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_TRUE(components[0].np_details->single_buffer);
  auto [none, failed] = split_conv_layer(*model->get_layer("conv"), env.checker, 256, 32, 512, hw::Type::CNP1, true);
  EXPECT_EQ(failed.message, "Cannot split to fit inputs in ram.");
}

TEST(SplitPlanner, ReservedWordsAfterAnAdd) {
  // residual: input -> x -> y -> add(y, x) -> z
  auto graph = residual_graph();
  EXPECT_EQ(v2::get_add_pksram_shift(*graph["z"]), 512u);
  EXPECT_EQ(v2::get_add_pksram_shift(*graph["x"]), 0u);
  EXPECT_EQ(v2::get_add_pksram_shift(*graph["input"]), 0u);
  Planner env;
  split_conv_layer(*graph["z"], env.checker, 256, 32, 512, hw::Type::CNP1, false);
  EXPECT_EQ(env.checker.input_queries.back().reserved_words, 512u);
  split_conv_layer(*graph["y"], env.checker, 256, 32, 512, hw::Type::CNP1, false);
  EXPECT_EQ(env.checker.input_queries.back().reserved_words, 0u);
}

// --- components -----------------------------------------------------------------------------

TEST(SplitPlanner, FirstChunkGivesWayToThePoolingPadding) {
  // 63 columns with 3-wide max pooling of stride 2: the pooling is padded by one column in
  // front, so the first column chunk is one column short and the others start on a
  // pooling window. Three chunks of 21 then end at column 61; the last column gets a
  // fourth chunk of its own rather than no NP.
  auto model = single_layer_model(
      LayerType::Convolutional,
      convolutional_params(4, {{"pool_type", 1}, {"pooling_width", 3}, {"pooling_height", 3}, {"pooling_stride_x", 2},
                               {"pooling_stride_y", 2}}),
      63, 6, 2);
  auto const& layer = *model->get_layer("layer");
  ASSERT_EQ(dynamic_cast<HasPoolParams const&>(layer).pool_calculated_params().padding.lead_x, 1u);
  NpSplitParams p = pooled(1, 3);
  p.margin_left = p.margin_right = 1;
  p.filters = 4;
  auto components =
      make_split_components(layer, p, {3, 21, 63, 21, 3}, {1, 6, 6, 8, 3}, {1, 4, 4, 4, 1}, false, hw::Type::CNP1);
  ASSERT_EQ(components.size(), 4u);
  const uint32_t xs[] = {0, 20, 41, 62}, ws[] = {20, 21, 21, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spatial(components[i]).x, xs[i]);
    EXPECT_EQ(spatial(components[i]).shape[0], ws[i]);
  }
  // Rows: the pooling pads one row in front too, but one row chunk covers them all.
  EXPECT_EQ(spatial(components[0]).shape[1], 6u);
  expect_tiling(components, 63, 6, 4, false, 2);
}

TEST(SplitPlanner, SharesAroundThePoolingPaddingAreTheCheckedOnes) {
  // Kernel 3 borrows one column (row) on each side; at most 32 columns (rows) a chunk;
  // shares of up to 33 columns (rows) fit: 33 x 4 x 2 elements. 3-wide average pooling
  // pads one column (row) in front when the size is 1 more than a multiple of 3.
  // 64: two chunks of 32 are asked about as 32 + 1 = 33 and fit, but the first gives way
  // to the padding (31), the second ends at 63, and the last column needs a third chunk:
  // the middle share would borrow on both sides, 1 + 32 + 1 = 34. That layout is asked
  // about as 34 and refused; three chunks of ceil(64 / 3) = 22 lay out as 21, 22, 21,
  // shares 0..22 (22), 20..44 (24), 42..64 (22), asked about as 22 + 1 + 1 = 24.
  // 61: two chunks of 31 lay out as 30 and 31 with nothing left over: shares 0..31 (31)
  // and 29..61 (32).
  // 63 (no padding): two chunks of 32, 32 and 31: shares 0..33 (33) and 31..63 (32).
  struct Case {
    uint32_t size;
    std::vector<uint32_t> starts, sizes, overlapped_starts, overlapped_sizes;
  } cases[] = {
      {64, {0, 21, 43}, {21, 22, 21}, {0, 20, 42}, {22, 24, 22}},
      {61, {0, 30}, {30, 31}, {0, 29}, {31, 32}},
      {63, {0, 32}, {32, 31}, {0, 31}, {33, 32}},
  };
  for (bool rows : {false, true}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(testing::Message() << (rows ? "rows " : "columns ") << c.size);
      auto model = rows ? conv2d_model(4, c.size, 2, conv2d_params(4, {{"pool_type", 2}, {"pool_size", 3}}))
                        : conv2d_model(c.size, 4, 2, conv2d_params(4, {{"pool_type", 2}, {"pool_size", 3}}));
      Planner env;
      env.checker.dual_buffer_limit = 33 * 4 * 2;
      env.checker.single_buffer_limit = 0;
      auto [components, status] = split_conv_layer(*model->get_layer("conv"), env.checker, rows ? 32 : 256,
                                                   rows ? 256 : 32, 512, hw::Type::CNP1, false);
      ASSERT_EQ(status.code, 0) << status.message;
      ASSERT_EQ(components.size(), c.starts.size());
      for (size_t i = 0; i < components.size(); ++i) {
        const size_t axis = rows ? 1 : 0;
        EXPECT_EQ(rows ? spatial(components[i]).y : spatial(components[i]).x, c.starts[i]) << i;
        EXPECT_EQ(spatial(components[i]).shape[axis], c.sizes[i]) << i;
        EXPECT_EQ(rows ? overlapped(components[i]).y : overlapped(components[i]).x, c.overlapped_starts[i]) << i;
        EXPECT_EQ(overlapped(components[i]).shape[axis], c.overlapped_sizes[i]) << i;
        EXPECT_EQ(overlapped(components[i]).shape[1 - axis], 4u) << i;
      }
    }
  }
}

TEST(SplitPlanner, EveryShareHandedOutIsOneTheFitCheckAccepted) {
  // Layer functions over sizes on both sides of where the first chunk's giving way to the
  // pooling padding pushes columns (rows) past the chunk count, with and without padding:
  // every share, with the columns and rows it borrows, must be one the checker accepts,
  // and the shares must still cover the whole input.
  struct Pooling {
    int type, size;
  } const poolings[] = {{0, 0}, {2, 3}, {2, 5}, {1, 3}, {1, 2}};
  for (bool rows : {false, true}) {
    for (auto const& pooling : poolings) {
      for (uint32_t size = 40; size <= 100; ++size) {
        auto params = pooling.size == 0 ? conv2d_params(4)
                                        : conv2d_params(4, {{"pool_type", pooling.type}, {"pool_size", pooling.size}});
        auto model = rows ? conv2d_model(4, size, 2, params) : conv2d_model(size, 4, 2, params);
        auto const& layer = *model->get_layer("conv");
        for (uint32_t fit : {17u, 24u, 33u, 40u}) {
          SCOPED_TRACE(testing::Message() << (rows ? "rows " : "columns ") << size << " pooling " << pooling.type
                                          << "/" << pooling.size << " fit " << fit);
          Planner env;
          env.checker.dual_buffer_limit = fit * 4 * 2;
          env.checker.single_buffer_limit = 0;
          auto [components, status] =
              split_conv_layer(layer, env.checker, rows ? 32 : 256, rows ? 256 : 32, 512, hw::Type::CNP1, false);
          ASSERT_EQ(status.code, 0) << status.message;
          for (auto const& c : components) {
            Shape const& share = overlapped(c).shape;
            EXPECT_TRUE(env.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, share[1], share[0], share[2], 0, 8, 0))
                << share[0] << " x " << share[1];
          }
          expect_tiling(components, rows ? 4 : size, rows ? size : 4, 4, false, 2);
        }
      }
    }
  }
}

TEST(SplitPlanner, ComponentsTileTheInput) {
  struct Case {
    uint32_t w, h, c, filters;
    DimensionSplit width, height, filt;
    uint32_t margin;
  } cases[] = {
      {96, 8, 4, 8, {3, 32, 96, 32, 1}, {1, 8, 8, 256, 1}, {1, 8, 8, 512, 1}, 1},
      {100, 100, 3, 10, {4, 27, 100, 32, 3}, {4, 27, 100, 32, 3}, {4, 3, 10, 4, 1}, 2},
      {17, 5, 1, 7, {5, 4, 17, 4, 1}, {5, 1, 5, 1, 1}, {7, 1, 7, 1, 1}, 3},
      // Chunks of one column with margins of 3: the borrowed columns stop at the edges.
      {4, 4, 1, 1, {4, 1, 4, 1, 1}, {2, 2, 4, 2, 1}, {1, 1, 1, 1, 1}, 3},
  };
  for (auto const& c : cases) {
    auto model = conv2d_model(c.w, c.h, c.c, conv2d_params(int(c.filters)));
    NpSplitParams p;
    p.margin_left = p.margin_right = p.margin_top = p.margin_bottom = c.margin;
    p.filters = c.filters;
    auto components =
        make_split_components(*model->get_layer("conv"), p, c.width, c.height, c.filt, true, hw::Type::CNP1);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(components.size(), size_t(c.width.count) * c.height.count * c.filt.count);
    expect_tiling(components, c.w, c.h, c.filters, false, c.c);
  }
}

TEST(SplitPlanner, EmptyPartitionPanics) {
  // Three chunks of 32 for 40 columns: the third would be empty.
  auto model = conv2d_model(40, 4, 1, conv2d_params(2));
  NpSplitParams p;
  p.filters = 2;
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              make_split_components(*model->get_layer("conv"), p, {3, 32, 40, 32, 1}, {1, 4, 4, 8, 1},
                                    {1, 2, 2, 2, 1}, false, hw::Type::CNP1);
            }),
            "Cannot have a shape with a dimension set to 0");
}

// --- skip-DMA requests ----------------------------------------------------------------------

TEST(SplitPlanner, SkipDmaRequests) {
  // residual: input -> x -> y -> add(y, x) -> z; x is the skip source.
  auto graph = residual_graph();
  auto layers = graph.list({"input", "x", "y", "add", "z"});
  std::vector<hw::Component> components(1);
  request_skipdma(&components, {hw::Type::CNP1, hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}, graph["x"], layers);
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[1].type, hw::Type::SKIP_DMA_STORE);
  EXPECT_EQ(components[2].type, hw::Type::SKIP_DMA_LOAD);
  EXPECT_FALSE(components[1].np_details.has_value());
  EXPECT_FALSE(components[2].np_details.has_value());
  EXPECT_EQ(components[2].ident, hw::Ident{});

  EXPECT_TRUE(request_skipdma_store(graph["y"], layers).empty());
  ASSERT_EQ(request_skipdma_load().size(), 1u);

  // tnp-b: input -> a -> t -> b; a TNP-B layer stores its output.
  auto tnp = tnp_b_graph();
  auto stores = request_skipdma_store(tnp["t"], tnp.list({"input", "a", "t", "b"}));
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].type, hw::Type::SKIP_DMA_STORE);
}
