#pragma once
// A register field at its edge, end to end: a model whose layer puts the field's
// largest value in it maps with hw_only onto a simulated chip and runs, and one past
// the edge is refused by the rule that holds the field, naming the layer, the layer
// then going to the host without hw_only. Each generation's list of bounded fields is
// walked with these.

#include <functional>
#include <memory>
#include <string>

#include <velmo/bounded_field.h>
#include <velmo/model.h>
#include <velmo/sim/config.h>

namespace velmo::test {

struct FieldEdgeCase {
  std::function<std::unique_ptr<Model>(bool past)> build;  // the model at the edge, or one past it
  std::string layer;    // the layer the rule names
  std::string refusal;  // the rule's text one past the edge; empty when nothing past it is
                        // refused (the field is then not written, or holds more than the
                        // layer can give)
  std::string hw_edge;  // the sequences at the edge, e.g. "HW/a-b"
  // The sequences one past the edge without hw_only (with it when nothing is refused;
  // empty: not mapped), or a host refusal "Model: ..." of a layer the stand-in cannot
  // compute.
  std::string relaxed;
};

// Sets every element of the layer's variable `name` to `value`, in the variable's own
// element type (int8, uint8, int32 or float32).
void fill_with(Layer& layer, std::string const& name, double value);

// Every entry of a list describes a field of one word (1 to 32 bits, none past bit
// 31), under a name of its own, with its rule and its writer named.
void expect_entries_well_formed(BoundedField const* first, BoundedField const* last);

// The case on a chip of `config`, its failures reported with `label`.
void expect_field_edge(FieldEdgeCase const& c, sim::SimDeviceConfig const& config, std::string const& label);

}  // namespace velmo::test
