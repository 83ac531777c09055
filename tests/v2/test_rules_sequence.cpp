// Rules of a run of layers forming one hardware sequence of a second-generation device.

#include <gtest/gtest.h>

#include <stdexcept>

#include <velmo/graph_queries.h>

#include <v2/rules/checker.h>
#include <v2/rules/sequence_rules.h>

#include "support/test_devices.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v2;

const char* kMergeFirst = "Can't be the first layer of the sequence.";
const char* kDequantizerFirst = "Can't start a sequence with a Dequantizer.";
const char* kDequantizerNotLast = "Only 1 Dequantizer at the end of the model is supported.";
const char* kMaxPoolLast = "A layer with max pooling cannot be the last layer of a sequence.";
const char* kMaxPoolFollower = "Any layer with max pooling must be followed by a layer mapped on a CNP or a TNP-B.";
const char* kFnpThenCnp =
    "A layer mapped on FNP cannot be directly followed by a layer mapped on CNP due to incompatible data "
    "processing requirements.";
const char* kMergeThenFnp = "Dense layer can't have Add/Concat as inbound.";
const char* kHrcOutbounds = "A layer mapped on HRC supports 1 outbound only";
const char* kShiftZero = "Without activation output_shift should be 0.";
const char* kScalesOne = "Without activation output_scales should be 1.";
const char* kSeveralBranches = "Bad mapping on skip connection. Several branches.";
const char* kNoMerge = "Bad mapping on skip connection. No valid merge layer.";
const char* kConcatSecond = "Is the second input of a Concat, it can't have multiple outputs.";
const char* kSkipUnread = "A layer that feeds a skip connection must also feed a layer of the same sequence.";

const Params kMaxPool = {{"pool_type", 1}, {"pool_size", 2}};
const Params kNoActivation = {{"activation", 0}};  // 32-bit output

// A checker over the small v2 test device.
struct SequenceChecker {
  std::shared_ptr<TestDevice> device = v2_device();
  HardwareConstraints constraints = v2_constraints();
  CompatibilityCheckerImpl checker{*device, constraints};

  MappingStatus operator()(LayerList const& layers) const {
    return checker.check_layer_sequence(layers.begin(), layers.end(), Bench_v2);
  }
};

// Compares with a whole expected message: "" success, a bare text as it is, a text
// named after a layer with the usual prefix.
void expect_bare(MappingStatus const& status, std::string const& expected, std::string const& label) {
  EXPECT_EQ(status.code, expected.empty() ? 0 : 1) << label;
  EXPECT_EQ(status.message, expected.empty() ? "Success" : expected) << label;
}

// One row: a graph, the run checked (layer names in list order) and the outcome.
struct SequenceCase {
  std::string label;
  std::function<ModelBuilder()> graph;
  std::vector<std::string> run;
  std::string expected = "";  // "" success
  std::string named = "";  // layer the violation names; "" for a bare text
};

void run_cases(std::vector<SequenceCase> const& cases) {
  SequenceChecker check;
  for (auto const& c : cases) {
    ModelBuilder b = c.graph();
    LayerList layers;
    for (auto const& name : c.run) layers.push_back(b[name]);
    const MappingStatus status = check(layers);
    if (c.named.empty()) {
      expect_bare(status, c.expected, c.label);
    } else {
      expect_status(status, c.expected, c.label, c.named);
    }
  }
}

// input -> a (Conv2D with these parameters) -> rest, one layer per (name, type, params).
struct Step {
  std::string name;
  LayerType type;
  Params params;
  std::vector<std::string> inbound = {};
};
std::function<ModelBuilder()> chain(std::vector<Step> steps) {
  return [steps] {
    ModelBuilder b;
    b.input(8, 8, 8);
    for (auto const& s : steps) b.add(s.name, s.type, s.params, s.inbound);
    return b;
  };
}
Step conv(std::string name, Params const& overrides = {}, std::vector<std::string> inbound = {}) {
  return {std::move(name), LayerType::Conv2D, conv2d_params(8, overrides), std::move(inbound)};
}
Step dense(std::string name, Params const& overrides = {}) {
  return {std::move(name), LayerType::Dense1D, dense1d_params(8, overrides)};
}
Step dequantizer(std::string name) { return {std::move(name), LayerType::Dequantizer, {}}; }

TEST(SequenceRules, EmptyRun) {
  SequenceChecker check;
  expect_bare(check({}), "Empty layer sequence", "empty");
}

TEST(SequenceRules, EndsOfTheRun) {
  run_cases({
      {"chain", [] { return chain_graph(); }, {"a", "b", "c"}, ""},
      {"front of a chain", [] { return chain_graph(); }, {"a", "b"}, ""},
      {"single layer", [] { return chain_graph(); }, {"b"}, ""},
      {"starts with an Add", [] { return residual_graph(); }, {"add", "z"}, kMergeFirst, "add"},
      {"starts with a Concatenate", [] { return concat_graph(); }, {"cat", "d"}, kMergeFirst, "cat"},
      // A trailing Dequantizer: the rules of the last layer go to the layer before it.
      {"Conv2D, Dequantizer", chain({conv("a"), dequantizer("dq")}), {"a", "dq"}, ""},
      {"Dequantizer alone", chain({conv("a"), dequantizer("dq")}), {"dq"}, kDequantizerFirst, "dq"},
      {"Dequantizer in the middle", chain({conv("a"), dequantizer("dq"), conv("b", {}, {"a"})}), {"a", "dq", "b"},
       kDequantizerNotLast},
      {"two Dequantizers", chain({conv("a"), dequantizer("dq1"), dequantizer("dq2")}), {"a", "dq1", "dq2"},
       kDequantizerNotLast},
      {"Dequantizer first in a longer run", chain({conv("a"), dequantizer("dq")}), {"dq", "a"}, kDequantizerFirst,
       "dq"},
      // Max pooling at the end, or just before the trailing Dequantizer.
      {"max pooling last", chain({conv("a"), conv("p", kMaxPool)}), {"a", "p"}, kMaxPoolLast, "p"},
      {"max pooling before the Dequantizer", chain({conv("p", kMaxPool), dequantizer("dq")}), {"p", "dq"},
       kMaxPoolLast, "p"},
      {"max pooling first and last", chain({conv("p", kMaxPool)}), {"p"}, kMaxPoolLast, "p"},
      {"max pooling not last", chain({conv("p", kMaxPool), conv("a")}), {"p", "a"}, ""},
      // The Dequantizer rules come before the max-pooling rule.
      {"misplaced Dequantizer first", chain({conv("p", kMaxPool), dequantizer("dq"), conv("b", {}, {"p"})}),
       {"p", "dq", "b"}, kDequantizerNotLast},
  });
}

TEST(SequenceRules, OutputSizeWithinItsRegisterField) {
  // The mesh configuration takes the run's output rows x channels in a 20-bit field:
  // 1048575 at most. input (1 x rows x 8) -> big (Conv2D, 1 x rows x filters) -> next
  // (a Dequantizer, or a Conv2D of 8 filters).
  auto graph = [](int filters, LayerType next = LayerType::Dequantizer, Params const& params = {},
                  uint32_t rows = 1024) {
    return [filters, next, params, rows] {
      ModelBuilder b;
      b.input(1, rows, 8);
      b.add("big", LayerType::Conv2D, conv2d_params(filters, params));
      b.add("next", next, next == LayerType::Conv2D ? conv2d_params(8) : Params{});
      return b;
    };
  };
  // Last layers without output, as a platform library that keeps them hands them over
  // (the runtime's add refuses them): ic, an InputConv2D on 5 x 5 x 3 with a Valid 7 x 7
  // kernel; v, a Conv2D after a, with a Valid 9 x 9 kernel on 8 x 8 x 8. Neither kernel
  // fits anywhere.
  auto input_conv = [] {
    ModelBuilder b;
    // Otherwise accepted: pooling keys set, 8-bit output, a weight that is not 0.
    const Params valid_7x7 = {{"kernel_size", 7}, {"padding", 0}, {"pool_size", 2}, {"pool_stride", 2},
                              {"output_bits", 8}};
    auto ic = make_layer_kept_without_output(LayerType::InputConv2D, input_conv2d_params(5, 5, 3, 8, valid_7x7), "ic");
    b.model().add(ic);
    first_weight(1)(*ic);
    return b;
  };
  auto after_another = [] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.model().add(
        make_layer_kept_without_output(LayerType::Conv2D, conv2d_params(8, {{"kernel_size", 9}, {"padding", 0}}), "v"));
    return b;
  };
  const std::string over = "The maximum output height x channels is 1048575 (got 1048576)";
  run_cases({
      {"1024 rows x 1023 channels", graph(1023), {"big"}, ""},
      {"1024 rows x 1024 channels", graph(1024), {"big"}, over, "big"},
      // At the limit exactly: 1023 x 1025 = 1048575.
      {"1023 rows x 1025 channels", graph(1025, LayerType::Dequantizer, {}, 1023), {"big"}, ""},
      {"2048 channels", graph(2048), {"big"}, "The maximum output height x channels is 1048575 (got 2097152)", "big"},
      {"before a Dequantizer", graph(1024), {"big", "next"}, over, "big"},
      // Only the run's output counts.
      {"inside the run", graph(1024, LayerType::Conv2D), {"big", "next"}, ""},
      // The rules of the last layer's output come first.
      {"max pooling first", graph(1024, LayerType::Dequantizer, kMaxPool), {"big"}, kMaxPoolLast, "big"},
      // An output that is empty has no size to check (asking for it throws): the run
      // passes these rules, and the layer's own rules refuse it (below).
      {"last layer without output", input_conv, {"ic"}, ""},
      {"last layer without output after another", after_another, {"a", "v"}, ""},
  });

  SequenceChecker check;
  auto own_rules = [&](ModelBuilder const& b, const char* name) {
    return check.checker.check_layer_compatibility(*b[name], nullptr, Bench_v2);
  };
  expect_status(own_rules(input_conv(), "ic"),
                "The layer has no output: its kernel does not fit its input without padding.", "its own rules", "ic");
  expect_status(own_rules(after_another(), "v"), "Only padding 'Same' is supported.", "its own rules", "v");
}

TEST(SequenceRules, LastLayerOutput) {
  // The last layer of a run without activation and with 32-bit output: shifts 0 and
  // scales 1 (the defaults) pass.
  auto last_conv = [](std::function<void(Layer&)> tweak, Params const& params = kNoActivation) {
    return [tweak, params] {
      ModelBuilder b;
      b.input(8, 8, 8);
      b.conv("a");
      auto last = b.add("last", LayerType::Conv2D, conv2d_params(8, params));
      if (tweak) tweak(*last);
      return b;
    };
  };
  auto shifts = [](std::vector<int8_t> v) {
    return [v](Layer& l) { l.variables()->set("output_shift", i8_tensor(v)); };
  };
  auto scales = [](std::vector<uint8_t> v) {
    return [v](Layer& l) { l.variables()->set("output_scales", u8_tensor(v)); };
  };
  auto both = [&](std::vector<int8_t> s, std::vector<uint8_t> c) {
    return [s, c](Layer& l) {
      l.variables()->set("output_shift", i8_tensor(s));
      l.variables()->set("output_scales", u8_tensor(c));
    };
  };
  // Variables a read would refuse: float32 tensors.
  auto unreadable = [](Layer& l) {
    const float values[2] = {1.5f, -2.0f};
    l.variables()->set("output_shift", Dense::copy(values, sizeof(values), TensorType::float32, Shape{2}));
    l.variables()->set("output_scales", Dense::copy(values, sizeof(values), TensorType::float32, Shape{2}));
  };
  run_cases({
      {"defaults", last_conv(nullptr), {"a", "last"}, ""},
      {"a shift of 1", last_conv(shifts({0, 1, 0})), {"a", "last"}, kShiftZero, "last"},
      {"a shift of -1", last_conv(shifts({-1})), {"a", "last"}, kShiftZero, "last"},
      {"a scale of 2", last_conv(scales({1, 1, 2})), {"a", "last"}, kScalesOne, "last"},
      {"a scale of 0", last_conv(scales({0})), {"a", "last"}, kScalesOne, "last"},
      {"shift reported before scale", last_conv(both({1}, {2})), {"a", "last"}, kShiftZero, "last"},
      // Unsigned 8-bit shifts are read as well.
      {"unsigned shift of 1", last_conv([](Layer& l) { l.variables()->set("output_shift", u8_tensor({1})); }),
       {"a", "last"}, kShiftZero, "last"},
      {"unsigned shifts of 0", last_conv([](Layer& l) { l.variables()->set("output_shift", u8_tensor({0, 0})); }),
       {"a", "last"}, ""},
      // With an activation, or at most 8 output bits, the variables are not read.
      {"activation", last_conv(unreadable, {{"output_bits", 16}}), {"a", "last"}, ""},
      {"8-bit output", last_conv(unreadable, with(kNoActivation, {{"output_bits", 8}})), {"a", "last"}, ""},
      // Only the last layer counts; before a trailing Dequantizer, the layer before it.
      {"not last", last_conv(shifts({1})), {"a"}, ""},
      {"before a Dequantizer", [=] {
         ModelBuilder b = last_conv(shifts({1}))();
         b.add("dq", LayerType::Dequantizer, {});
         return b;
       },
       {"a", "last", "dq"}, kShiftZero, "last"},
      // Max pooling is tested first.
      {"max pooling before output", last_conv(shifts({1}), with(kNoActivation, kMaxPool)), {"a", "last"},
       kMaxPoolLast, "last"},
  });

  // The free function on its own.
  ModelBuilder b = last_conv(both({0}, {1}))();
  expect_status(check_last_layer_output(*b["last"]), "", "free function", "last");
  b["last"]->variables()->set("output_scales", u8_tensor({1, 3}));
  expect_status(check_last_layer_output(*b["last"]), kScalesOne, "free function", "last");
}

TEST(SequenceRules, LastLayerOutputReadFailuresPassThrough) {
  SequenceChecker check;
  ModelBuilder b;
  b.input(8, 8, 8);
  auto last = b.add("last", LayerType::Conv2D, conv2d_params(8, kNoActivation));
  const int32_t wide[1] = {1};
  auto int32_tensor = [&] { return Dense::copy(wide, sizeof(wide), TensorType::int32, Shape{1}); };
  // Both variables are read before the shift is tested, so a scale tensor the read
  // refuses is refused even when the shift alone would fail the rule.
  struct Case {
    const char* label;
    std::shared_ptr<Dense> scales, shifts;
    const char* message;
  } const cases[] = {
      {"int8 scales", i8_tensor({1}), i8_tensor({0}), "Wrong requested type h for a tensor of type int8."},
      {"int8 scales, shift 1", i8_tensor({1}), i8_tensor({1}), "Wrong requested type h for a tensor of type int8."},
      {"int32 scales, shift 1", int32_tensor(), i8_tensor({1}), "Wrong requested type h for a tensor of type int32."},
      {"int32 shifts", u8_tensor({1}), int32_tensor(), "Wrong requested type h for a tensor of type int32."},
      {"int32 shifts, scale 2", u8_tensor({2}), int32_tensor(), "Wrong requested type h for a tensor of type int32."},
  };
  for (auto const& c : cases) {
    last->variables()->set("output_scales", c.scales);
    last->variables()->set("output_shift", c.shifts);
    try {
      check({last});
      ADD_FAILURE() << c.label << ": no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.message) << c.label;
    }
  }
  // A last layer without the variables at all (a Concatenate with a 32-bit input).
  ModelBuilder c;
  c.input(8, 8, 8);
  c.add("x", LayerType::Conv2D, conv2d_params(8, kNoActivation));
  c.add("y", LayerType::Conv2D, conv2d_params(8, kNoActivation), {"input"});
  c.concat("cat", "x", "y");
  try {
    check_last_layer_output(*c["cat"]);
    FAIL() << "no exception";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "Variables: no variable 'output_scales'");
  }
}

TEST(SequenceRules, Neighbours) {
  run_cases({
      // After max pooling only a CNP or a TNP-B.
      {"max pooling, Conv2D", chain({conv("p", kMaxPool), conv("a")}), {"p", "a"}, ""},
      {"max pooling, BufferTempConv",
       chain({conv("p", kMaxPool), {"t", LayerType::BufferTempConv, buffer_temp_conv_params(8)}, conv("a")}),
       {"p", "t", "a"}, ""},
      {"max pooling, Dense1D", chain({conv("p", kMaxPool), dense("d")}), {"p", "d"}, kMaxPoolFollower, "d"},
      {"max pooling, Add",
       chain({conv("x"), conv("p", kMaxPool), conv("y"), {"add", LayerType::Add, {}, {"y", "p"}}, conv("z")}),
       {"x", "p", "add", "y", "z"}, kMaxPoolFollower, "add"},
      // FNP then CNP.
      {"Dense1D, Conv2D", chain({dense("d"), conv("c")}), {"d", "c"}, kFnpThenCnp, "c"},
      {"Dense1D, Dense1D", chain({dense("d"), dense("e")}), {"d", "e"}, ""},
      {"Conv2D, Dense1D", chain({conv("c"), dense("d")}), {"c", "d"}, ""},
      {"Dense1D, Dequantizer", chain({dense("d"), dequantizer("dq")}), {"d", "dq"}, ""},
      // Merge then FNP.
      {"Add, Dense1D",
       chain({conv("x"), conv("y"), {"add", LayerType::Add, {}, {"y", "x"}}, dense("d")}), {"x", "y", "add", "d"},
       kMergeThenFnp, "d"},
      {"Concatenate, Dense1D",
       chain({conv("x"), conv("y"), {"cat", LayerType::Concatenate, {}, {"y", "x"}}, dense("d")}),
       {"x", "y", "cat", "d"}, kMergeThenFnp, "d"},
      {"Add, Conv2D", [] { return residual_graph(); }, {"x", "y", "add", "z"}, ""},
      // Neighbours in the list, not in the graph: d follows the Add in the list only.
      {"list order", chain({conv("x"), conv("y"), {"add", LayerType::Add, {}, {"y", "x"}}, conv("z"), dense("d")}),
       {"x", "y", "add", "d"}, kMergeThenFnp, "d"},
      // The earlier layer's violation wins.
      {"first violation in list order", chain({dense("d"), conv("c"), conv("p", kMaxPool), dense("e")}),
       {"d", "c", "p", "e"}, kFnpThenCnp, "c"},
  });
}

// One run of a prefix table: the layers in list order and the outcome.
struct PrefixRow {
  std::vector<std::string> run;
  std::string expected;    // "" success
  std::string named = "";  // the layer the violation names; "" for a bare text
};

// Checks the rows alone, then again in order while the graph facts of `all` hold (when
// the checker may carry its walk from one run to the next): each answer must be the one
// given alone.
void expect_prefixes_answer_as_alone(ModelBuilder& b, LayerList const& all, std::vector<PrefixRow> const& rows) {
  SequenceChecker check;
  auto run_rows = [&](const char* when) {
    SCOPED_TRACE(when);
    for (auto const& row : rows) {
      LayerList run;
      for (auto const& name : row.run) run.push_back(b[name]);
      const std::string label = std::to_string(row.run.size()) + " from " + row.run.front();
      if (row.named.empty()) {
        expect_bare(check(run), row.expected, label);
      } else {
        expect_status(check(run), row.expected, label, row.named);
      }
    }
  };
  run_rows("alone");
  const GraphFactsScope facts(all);
  run_rows("while the facts hold");
}

// The mapper checks every prefix of a run, longer each time, while the graph's facts
// hold; a run may also shrink or start elsewhere. Each answer is the one given alone.
TEST(SequenceRules, PrefixesAnswerAsAlone) {
  ModelBuilder b = chain({dense("d"), dense("e"), conv("c"), conv("a")})();
  // Two Dense1D layers may follow each other; c on a CNP right after e on an FNP may not,
  // and that first violation stays the answer however far the run goes.
  expect_prefixes_answer_as_alone(b, {b["d"], b["e"], b["c"], b["a"]},
                                  {{{"d"}, ""},
                                   {{"d", "e"}, ""},
                                   {{"d", "e", "c"}, kFnpThenCnp, "c"},
                                   {{"d", "e", "c", "a"}, kFnpThenCnp, "c"},
                                   {{"d", "e"}, ""},
                                   {{"d"}, ""},
                                   {{"e", "c"}, kFnpThenCnp, "c"},
                                   {{"c", "a"}, ""},
                                   {{"d", "e", "c"}, kFnpThenCnp, "c"}});
}

TEST(SequenceRules, Outbounds) {
  // s feeds n layers; the consumers outside the run count.
  auto fan_out = [](int n) {
    return [n] {
      ModelBuilder b;
      b.input(8, 8, 8);
      b.conv("s");
      for (int i = 0; i < n; ++i) b.conv("o" + std::to_string(i), {"s"});
      return b;
    };
  };
  run_cases({
      {"3 consumers", fan_out(3), {"s", "o0"}, "Layer has 3 outbounds. A maximum of 2 outbounds is supported.", "s"},
      {"4 consumers", fan_out(4), {"s"}, "Layer has 4 outbounds. A maximum of 2 outbounds is supported.", "s"},
      // Two consumers pass this rule; the branch count then decides.
      {"2 consumers, both ends", fan_out(2), {"s", "o0", "o1"}, ""},
      // o0 has no consumer: the run leaves one branch open.
      {"2 consumers, one end", fan_out(2), {"s", "o0"}, ""},
  });
}

// ic (InputConv2D, first layer of the model) -> a, and -> b when `two`.
std::function<ModelBuilder()> hrc_graph(bool two, Params const& overrides = {}) {
  return [two, overrides] {
    ModelBuilder b;
    b.add("ic", LayerType::InputConv2D, input_conv2d_params(16, 16, 3, 8, overrides));
    b.conv("a", {"ic"});
    if (two) b.conv("b", {"ic"});
    return b;
  };
}

TEST(SequenceRules, HrcOutbounds) {
  run_cases({
      {"one consumer", hrc_graph(false), {"ic", "a"}, ""},
      {"two consumers", hrc_graph(true), {"ic", "a", "b"}, kHrcOutbounds, "ic"},
      // Even when the run holds only the InputConv2D (the branch count comes later).
      {"two consumers, alone", hrc_graph(true), {"ic"}, kHrcOutbounds, "ic"},
      // The walk over the layers comes first: ic pools, d (a Dense1D) follows it.
      {"neighbour rule first",
       [] {
         ModelBuilder b = hrc_graph(false, {{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}})();
         b.add("d", LayerType::Dense1D, dense1d_params(4), {"ic"});
         return b;
       },
       {"ic", "d"}, kMaxPoolFollower, "d"},
  });
}

// a -> b, b -> e, cat(a, b) -> d: b, the deeper one, is the second input of the
// Concatenate and feeds e as well.
ModelBuilder deep_second_concat_graph() {
  ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.conv("b");
  b.conv("e", {"b"});
  b.concat("cat", "a", "b");
  b.conv("d", {"cat"});
  return b;
}

TEST(SequenceRules, SkipConnections) {
  // y also feeds w: the run [x, y, add] leaves two branches open although it ends on
  // the Add.
  auto residual_with_extra = [] {
    ModelBuilder b = residual_graph();
    b.conv("w", {"y"});
    return b;
  };
  // a -> b, a -> c, b -> e, cat(c, b) -> d: b and c are equally deep.
  auto equal_depth = [] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.conv("b", {"a"});
    b.conv("c", {"a"});
    b.concat("cat", "c", "b");
    b.conv("e", {"b"});
    b.conv("d", {"cat"});
    return b;
  };
  // a -> b -> c, cat(c, b) -> d: the first input is the deeper one.
  auto shallow_second = [] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.conv("b");
    b.conv("c");
    b.concat("cat", "c", "b");
    b.conv("d");
    return b;
  };
  run_cases({
      {"split, two branches open", [] { return split_graph(); }, {"s", "l1"}, kSeveralBranches},
      {"split, one branch closed", [] { return split_graph(); }, {"s", "l1", "l2"}, ""},
      {"split, both closed", [] { return split_graph(); }, {"s", "l1", "l2", "r1", "r2"}, ""},
      {"ends on an Add", [] { return residual_graph(); }, {"x", "y", "add"}, kNoMerge},
      {"ends on a Concatenate", [] { return concat_graph(); }, {"a", "b", "cat"}, kNoMerge},
      {"several branches before the merge test", residual_with_extra, {"x", "y", "add"}, kSeveralBranches},
      {"residual", [] { return residual_graph(); }, {"x", "y", "add", "z"}, ""},
      {"concatenate", [] { return concat_graph(); }, {"a", "b", "cat", "d"}, ""},
      {"deep second input of a Concatenate", deep_second_concat_graph, {"a", "b", "cat", "e", "d"}, kConcatSecond, "b"},
      // y opens nothing, the Add closes x's branch opened before the run, z ends the model:
      // the count goes below 0, wraps, and reads as more than one branch.
      {"closes more branches than it opens", [] { return residual_graph(); }, {"y", "add", "z"}, kSeveralBranches},
      {"equally deep inputs", equal_depth, {"a", "b", "c", "cat", "e", "d"}, ""},
      {"shallow second input", shallow_second, {"a", "b", "c", "cat", "d"}, ""},
  });
}

// The branch count and the Concatenate-input rule of growing runs, as the mapper checks
// them while the graph's facts hold, against the same runs checked alone.
TEST(SequenceRules, SkipConnectionPrefixesAnswerAsAlone) {
  ModelBuilder b = deep_second_concat_graph();
  // Open branches: 1, then + outbound - inbound per layer (the first counts one inbound).
  expect_prefixes_answer_as_alone(b, {b["a"], b["b"], b["cat"], b["e"], b["d"]},
                                  {
                                      {{"a"}, kSeveralBranches},                 // 1 + 2 - 1 = 2
                                      {{"a", "b"}, kSeveralBranches},            // 2 + 2 - 1 = 3
                                      {{"a", "b", "cat"}, kSeveralBranches},     // 3 + 1 - 2 = 2
                                      {{"a", "b", "cat", "e"}, kConcatSecond, "b"},  // 2 + 0 - 1 = 1
                                      {{"a", "b", "cat", "e", "d"}, kConcatSecond, "b"},
                                      {{"a", "b"}, kSeveralBranches},
                                      // From b: 1 + 2 - 1, cat + 1 - 2, e - 1, d - 1: below 0,
                                      // read as many.
                                      {{"b", "cat", "e", "d"}, kSeveralBranches},
                                      {{"b", "cat", "e"}, kConcatSecond, "b"},  // 0
                                  });
}

// a -> b -> m = Add(b, a) -> c; r reads m too. c, the first CNP reading m, passes m's
// output on to r through a skip-DMA store (a dual output); with `reader`, d reads c;
// with `tail`, e reads r.
std::function<ModelBuilder()> shared_merge_graph(bool reader, bool tail = false) {
  return [reader, tail] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.conv("b");
    b.add_merge("m", "b", "a");
    b.conv("c", {"m"});
    if (reader) b.conv("d", {"c"});
    b.conv("r", {"m"});
    if (tail) b.conv("e", {"r"});
    return b;
  };
}

TEST(SequenceRules, SkipConnectionStoresFeedTheSequence) {
  // The output of a layer that no layer of the sequence reads leaves it point to point,
  // a route of one destination: a layer that also writes to a skip-DMA store cannot be
  // such a layer.
  run_cases({
      {"dual output ends the run", shared_merge_graph(false), {"a", "b", "m", "c"}, kSkipUnread, "c"},
      {"dual output read in the run", shared_merge_graph(true), {"a", "b", "m", "c", "d"}, ""},
      // c ends its branch while r goes on: the branch count passes, c is refused.
      {"dual output ends a branch", shared_merge_graph(false, true), {"a", "b", "m", "c", "r", "e"}, kSkipUnread,
       "c"},
      // The shallower input of an Add, read in the run by y as well.
      {"skip input read in the run", [] { return residual_graph(); }, {"x", "y", "add", "z"}, ""},
      // An Add that is the shallower input of the next Add: z, which reads it first,
      // stores it through its dual output, and w reads z.
      {"Add as a skip input",
       [] {
         ModelBuilder b = residual_graph();  // input -> x -> y -> add(y, x) -> z
         b.conv("w", {"z"});
         b.add_merge("add2", "w", "add");
         b.conv("v", {"add2"});
         return b;
       },
       {"x", "y", "add", "z", "w", "add2", "v"}, ""},
      // Both CNPs reading m pass it on; neither is read: the first in the list is named.
      {"two dual outputs, neither read", shared_merge_graph(false), {"a", "b", "m", "c", "r"}, kSkipUnread, "c"},
      // Older rules come first.
      {"several branches first", shared_merge_graph(true, true), {"a", "b", "m", "c", "r"}, kSeveralBranches},
      {"before a Dequantizer",
       [] {
         ModelBuilder b = shared_merge_graph(false)();
         b.add("dq", LayerType::Dequantizer, {}, {"c"});
         return b;
       },
       {"a", "b", "m", "c", "dq"}, kSkipUnread, "c"},
  });
}

TEST(SequenceRules, SkipConnectionStorePrefixesAnswerAsAlone) {
  // c and r both pass m on; d reads c, e reads r. A run that stops after r leaves r's
  // output unread in the sequence; one more layer and it is read.
  ModelBuilder b = shared_merge_graph(true, true)();
  expect_prefixes_answer_as_alone(b, {b["a"], b["b"], b["m"], b["c"], b["d"], b["r"], b["e"]},
                                  {
                                      {{"a", "b", "m", "c"}, kSeveralBranches},
                                      {{"a", "b", "m", "c", "d"}, ""},
                                      {{"a", "b", "m", "c", "d", "r"}, kSkipUnread, "r"},
                                      {{"a", "b", "m", "c", "d", "r", "e"}, ""},
                                      {{"a", "b", "m", "c", "d", "r"}, kSkipUnread, "r"},
                                  });
}

TEST(SequenceRules, SkipConnectionsOnItsOwn) {
  // The free function takes the list as it is, merge layers first included.
  ModelBuilder b = residual_graph();
  expect_bare(check_skip_connections(b.list({"x", "y", "add", "z"})), "", "residual");
  expect_bare(check_skip_connections(b.list({"add"})), kNoMerge, "the Add alone");
  expect_bare(check_skip_connections({}), "", "empty");
}

}  // namespace
}  // namespace velmo::test
