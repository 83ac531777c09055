#pragma once
// A register field at its edges, end to end: a model whose layer puts the field's
// largest value in it maps with hw_only onto a simulated chip and runs, and one past
// the edge is refused by the rule that holds the field, naming the layer, the layer
// then going to the host without hw_only; a signed field is tried the same way at its
// lowest value and one below it. The edges are taken from the field's width and
// signedness in its list, so that a wrong one fails. Each generation's list of bounded
// fields is walked with these.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <velmo/bounded_field.h>
#include <velmo/model.h>
#include <velmo/sim/config.h>

namespace velmo::test {

struct FieldEdgeCase {
  // The model whose layer puts `value` into the field, as the field reads it (two's
  // complement when signed).
  std::function<std::unique_ptr<Model>(int64_t value)> build;
  std::string layer;    // the layer the rule names
  std::string refusal;  // the rule's text one past the top edge; empty when nothing past
                        // it is refused (the field is then not written, or holds more
                        // than the layer can give)
  std::string hw_edge;  // the sequences at the edge, e.g. "HW/a-b"
  // The sequences one past the edge without hw_only (with it when nothing is refused;
  // empty: not mapped), or a host refusal "Model: ..." of a layer the stand-in cannot
  // compute.
  std::string relaxed;
  // The largest value the rule lets into the field when it stops inside the field;
  // otherwise the field's own highest value is the edge.
  std::optional<int64_t> rule_top = std::nullopt;
  // A signed field only: the rule's text one below the field's lowest value.
  std::string refusal_below = "";
};

// Sets every element of the layer's variable `name` to `value`, in the variable's own
// element type (int8, uint8, int32 or float32).
void fill_with(Layer& layer, std::string const& name, double value);

// Every entry of a list describes a field of one word (1 to 32 bits, none past bit
// 31), under a name of its own, with its rule and its writer named.
void expect_entries_well_formed(BoundedField const* first, BoundedField const* last);

// The case of the list's `entry` on a chip of `config`, its failures reported with
// `label`.
void expect_field_edge(FieldEdgeCase const& c, BoundedField const& entry, sim::SimDeviceConfig const& config,
                       std::string const& label);

}  // namespace velmo::test
