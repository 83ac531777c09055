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
  for (auto const& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

bool is_host_refusal(std::string const& relaxed) { return relaxed.rfind("Model: ", 0) == 0; }

}  // namespace

void fill_with(Layer& layer, std::string const& name, double value) {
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

void expect_entries_well_formed(BoundedField const* first, BoundedField const* last) {
  std::set<std::string> names;
  for (BoundedField const* entry = first; entry != last; ++entry) {
    const std::string name = entry->name;
    EXPECT_GE(entry->field.width, 1u) << name;
    EXPECT_LE(entry->field.shift + entry->field.width, 32u) << name;
    EXPECT_TRUE(names.insert(name).second) << "two entries named " << name;
    EXPECT_FALSE(std::string(entry->rule).empty()) << name;
    EXPECT_FALSE(std::string(entry->writer).empty()) << name;
  }
}

void expect_field_edge(FieldEdgeCase const& c, sim::SimDeviceConfig const& config, std::string const& label) {
  SCOPED_TRACE(label);
  SimChip chip(config);
  auto edge = c.build(false);
  edge->map(chip.device(), true);
  EXPECT_EQ(joined(sequence_names(*edge)), c.hw_edge);
  expect_layers_where_mapped(*edge);
  expect_runs_to_output_shape(*edge);

  auto past = c.build(true);
  if (c.refusal.empty()) {
    if (c.relaxed.empty()) return;
    past->map(chip.device(), true);
    EXPECT_EQ(joined(sequence_names(*past)), c.relaxed);
    expect_runs_to_output_shape(*past);
    return;
  }
  EXPECT_EQ(message_of<std::runtime_error>([&] { past->map(chip.device(), true); }),
            "Error when mapping layer '" + c.layer + "': " + c.refusal);
  expect_unmapped(*past);
  auto relaxed = c.build(true);
  if (is_host_refusal(c.relaxed)) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { relaxed->map(chip.device(), false); }), c.relaxed);
    return;
  }
  relaxed->map(chip.device(), false);
  EXPECT_EQ(joined(sequence_names(*relaxed)), c.relaxed);
}

}  // namespace velmo::test
