/*
 * Runs the register-field edge checks. expect_field_edge picks the top edge, and for a signed
 * field also the lowest value, and gives each pair of values to expect_edge. expect_edge traces
 * the pair and turns any exception into a failure. expect_edge_or_throw does the work: it builds
 * the model at the edge and maps it with hw_only, then builds the model one past the edge and
 * compares its refusal message or its relaxed mapping with the case. fill_with and
 * expect_entries_well_formed are separate helpers, for building models and for checking a
 * generation's list.
 */
#include "support/field_edges.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include <velmo/layer.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/expect_message.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"

namespace velmo::test {

namespace {

std::string joined(std::vector<std::string> const& names) {
  std::string text;
  // Names are joined with single spaces and no leading or trailing one, e.g. {"HW/a-b", "HW/c"}
  // gives "HW/a-b HW/c", and an empty list gives an empty string.
  for (auto const& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// rfind from position 0 can only match at the start, so this is a prefix test: "Model: no host" is
// true and "HW/a Model: " is false.
bool is_host_refusal(std::string const& relaxed) { return relaxed.rfind("Model: ", 0) == 0; }

// The model at `edge` maps and runs; the one at `past` is refused with `refusal`, or maps
// as `relaxed` says when nothing is refused.
void expect_edge_or_throw(FieldEdgeCase const& c, sim::SimDeviceConfig const& config, int64_t edge, int64_t past,
                          std::string const& refusal) {
  // One simulated chip serves both the edge model and every model built past the edge in this
  // call.
  SimChip chip(config);
  auto at_edge = c.build(edge);
  at_edge->map(chip.device(), true);
  EXPECT_EQ(joined(sequence_names(*at_edge)), c.hw_edge);
  expect_layers_where_mapped(*at_edge);
  expect_runs_to_output_shape(*at_edge);

  auto beyond = c.build(past);
  // An empty refusal means nothing past the edge is refused. The past model is then mapped with
  // hw_only, or not mapped at all when relaxed is also empty.
  if (refusal.empty()) {
    if (c.relaxed.empty()) return;
    beyond->map(chip.device(), true);
    EXPECT_EQ(joined(sequence_names(*beyond)), c.relaxed);
    expect_runs_to_output_shape(*beyond);
    return;
  }
  // The whole message must match, prefixed with the layer's name. An exception of another type
  // yields "<other exception: ...>", and no throw yields "<no exception>", so either case fails
  // the comparison.
  EXPECT_EQ(message_of<std::runtime_error>([&] { beyond->map(chip.device(), true); }),
            "Error when mapping layer '" + c.layer + "': " + refusal);
  expect_unmapped(*beyond);
  // A new model at the same value is mapped with hw_only off, so the refused layer may go to the
  // host.
  auto relaxed = c.build(past);
  // When relaxed holds a host refusal, mapping without hw_only must itself throw exactly that
  // text.
  if (is_host_refusal(c.relaxed)) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { relaxed->map(chip.device(), false); }), c.relaxed);
    return;
  }
  relaxed->map(chip.device(), false);
  EXPECT_EQ(joined(sequence_names(*relaxed)), c.relaxed);
}

// The same, a thrown exception (a model that cannot be built at a value, a map that
// throws where it should refuse) a failure of this edge only.
void expect_edge(FieldEdgeCase const& c, sim::SimDeviceConfig const& config, int64_t edge, int64_t past,
                 std::string const& refusal) {
  SCOPED_TRACE("at " + std::to_string(edge) + ", then " + std::to_string(past));
  // Catching here confines a throw to this one pair of values, so the lower edge of a signed field
  // is still tried after the top edge throws.
  try {
    expect_edge_or_throw(c, config, edge, past, refusal);
  } catch (std::exception const& thrown) {
    ADD_FAILURE() << "threw: " << thrown.what();
  }
}

}  // namespace

void fill_with(Layer& layer, std::string const& name, double value) {
  // The variable is cloned, filled and set back rather than written in place. Each element gets
  // the value through a plain cast to its own type, so 2.7 becomes 2 for the integer types. Any
  // type not listed is written as int8.
  auto variable = layer.variables()->get(name)->clone();
  const TensorType type = variable->type();
  for (size_t i = 0; i < variable->size(); ++i) {
    switch (type) {
      case TensorType::uint8: variable->set_index<uint8_t>(i, uint8_t(value)); break;
      case TensorType::int32: variable->set_index<int32_t>(i, int32_t(value)); break;
      case TensorType::float32: variable->set_index<float>(i, float(value)); break;
      default: variable->set_index<int8_t>(i, int8_t(value)); break;
    }
  }
  layer.variables()->set(name, std::move(variable));
}

// The entries form the half-open range [first, last); when first equals last, nothing is checked.
void expect_entries_well_formed(BoundedField const* first, BoundedField const* last) {
  std::set<std::string> names;
  for (BoundedField const* entry = first; entry != last; ++entry) {
    const std::string name = entry->name;
    EXPECT_GE(entry->field.width, 1u) << name;
    // The field must end by bit 31: shift 28 with width 4 passes (ends at 32), while width 5 gives
    // 33 and fails.
    EXPECT_LE(entry->field.shift + entry->field.width, 32u) << name;
    // set::insert reports false for a name already seen, which flags duplicate entry names.
    EXPECT_TRUE(names.insert(name).second) << "two entries named " << name;
    EXPECT_FALSE(std::string(entry->rule).empty()) << name;
    EXPECT_FALSE(std::string(entry->writer).empty()) << name;
  }
}

void expect_field_edge(FieldEdgeCase const& c, BoundedField const& entry, sim::SimDeviceConfig const& config,
                       std::string const& label) {
  SCOPED_TRACE(label);
  // rule_top, when set, lowers the top edge below what the field's width allows; otherwise the
  // field's highest value is the edge.
  const int64_t top = c.rule_top.value_or(highest_value(entry));
  EXPECT_LE(top, highest_value(entry)) << "the rule lets in more than the field holds";
  expect_edge(c, config, top, top + 1, c.refusal);
  // An unsigned field has no lower edge to try, so a case that supplies refusal_below is itself
  // reported as wrong.
  if (!entry.is_signed) {
    EXPECT_TRUE(c.refusal_below.empty()) << "a lowest edge below 0 for an unsigned field";
    return;
  }
  EXPECT_FALSE(c.refusal_below.empty()) << "no case below the lowest value of a signed field";
  // For a signed field, the lowest value must map and one below it must be refused with
  // refusal_below.
  expect_edge(c, config, lowest_value(entry), lowest_value(entry) - 1, c.refusal_below);
}

}  // namespace velmo::test
