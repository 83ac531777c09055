/*
 * Holds the shared helpers of the first-generation told check: the texts of compared values, the
 * host's reading of a layer's variables, and the comparison of neuron thresholds and steps. It
 * also finds the blocks a decoded record sends to one NP and checks what an NP image tells of the
 * next pass. Every comparison reports through a Differences, which drops equal values and repeated
 * texts. check_reconfiguration needs the next pass's record too: a CNP told of a next-pass cut is
 * checked against its register image there.
 */
#include "support/told_v1_compare.h"

#include <algorithm>
#include <cstdio>

#include <velmo/layer_mapping.h>
#include <velmo/runtime_info.h>

// The shared pieces of told_v1_compare.h.

namespace velmo::testing::v1::detail {

namespace {

// The activation steps the host forward computes with: the layer's steps in sixteenths,
// by the runtime's one conversion.
std::unique_ptr<Dense> host_steps_t16(Layer const& layer) {
  // The layer's "act_step" goes through the runtime's own conversion, so the chip's stored
  // sixteenths are compared with the exact sixteenths the host uses.
  return get_threshold_t16_from_act_steps(*layer.variables()->get("act_step"));
}

}  // namespace

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// %g keeps six significant digits, so 1.0000001 and 1.0000002 both print "1"; %.10g then writes
// them apart, so a reported difference never shows two equal texts.
std::pair<std::string, std::string> numbers(double chip, double host) {
  std::string a = number(chip), b = number(host);
  if (a == b) {
    char ta[40], tb[40];
    std::snprintf(ta, sizeof ta, "%.10g", chip);
    std::snprintf(tb, sizeof tb, "%.10g", host);
    a = ta;
    b = tb;
  }
  return {a, b};
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string span(int64_t first, int64_t last) { return std::to_string(first) + ".." + std::to_string(last); }

double host_value(Layer const& layer, std::string const& name, size_t index) {
  auto const tensor = layer.variables()->get(name);
  // An index past the tensor reads as 0 rather than failing, so a chip filter beyond the host's is
  // compared against zero.
  if (index >= tensor->size()) return 0;
  // Float tensors (the steps) keep their real value; every other type goes through integer_at.
  if (tensor->type() == TensorType::float32) return tensor->at_index<float>(index);
  return static_cast<double>(integer_at(*tensor, index));
}

void compare_neurons(Layer const& layer, std::vector<ToldNeuron> const& neurons, uint32_t first, const char* noun,
                     Differences* d) {
  auto const host_steps = host_steps_t16(layer);
  for (size_t i = 0; i < neurons.size(); ++i) {
    const size_t filter = first + i;
    // Filters past the layer's are the tiling's difference.
    if (filter >= host_steps->size()) break;
    const std::string which = std::string(" (") + noun + " " + std::to_string(filter) + ")";
    // Differences::add ignores equal values, so only mismatching thresholds leave a text.
    d->add("threshold" + which, neurons[i].threshold, static_cast<int64_t>(host_value(layer, "threshold", filter)));
    // The chip stores the step in sixteenths: 24 reads as 1.5, compared exactly with the host's
    // sixteenths over 16.
    const double chip_step = neurons[i].step_t16 / 16.0;
    const double host = filter < host_steps->size() ? host_steps->at_index<int32_t>(filter) / 16.0 : 0;
    if (chip_step != host) {
      auto const [chip_text, host_text] = numbers(chip_step, host);
      d->add("activation step" + which, chip_text, host_text);
    }
  }
}

std::string weight_text(uint32_t filter, uint32_t channel, uint32_t y, uint32_t x) {
  return "weight (filter " + std::to_string(filter) + ", channel " + std::to_string(channel) + ", row " +
         std::to_string(y) + ", column " + std::to_string(x) + ")";
}

std::vector<Block> blocks_of(DecodedRecord const& record, hw::Ident const& np) {
  std::vector<Block> found;
  // Read in place: a copy of every block for each NP would cost the record's whole size
  // per NP.
  for (auto const& track : record.tracks) {
    for (auto const& block : track) {
      if (block.np == np) found.push_back(block);
    }
  }
  return found;
}

std::optional<std::vector<uint32_t>> payload(std::vector<Block> const& blocks, dma::Target target,
                                             uint16_t offset) {
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    if (block->target == target && block->offset == offset) return block->payload;
  }
  return std::nullopt;
}

std::vector<hw::Component> components_of(Layer const& layer) {
  // A layer with no LayerMapping, or one with no components, gives an empty list, so no NP counts
  // as shared with it.
  auto mapping = std::dynamic_pointer_cast<const LayerMapping>(layer.mapping());
  if (!mapping || !mapping->components) return {};
  return *mapping->components;
}

// Rounds bits up to whole bytes: 10 values at 4 bits are 40 bits, (40 + 7) / 8 = 5 bytes; 9 values
// at 1 bit take 2.
uint32_t row_bytes(uint32_t width, uint32_t bits) { return (width * bits + 7) / 8; }
// The product is taken in 64 bits; e.g. 5 bytes times 3 channels is 15 bytes, (15 + 3) / 4 = 4
// words.
uint64_t row_words(uint32_t container, uint32_t channels) { return (uint64_t{container} * channels + 3) / 4; }

void check_reconfiguration(hw::Ident const& np, std::vector<uint32_t> const& regs, Layer const* next,
                           DecodedRecord const* next_record, Differences* d) {
  const ToldReconfiguration t = decode_reconfiguration(regs);
  bool shared = false;
  std::optional<hw::Type> type;
  if (next != nullptr) {
    // The loop does not stop at a match; the NP's kind is that of the last component naming it.
    for (auto const& component : components_of(*next)) {
      if (component.ident == np) {
        shared = true;
        type = component.type;
      }
    }
  }
  // Compared both ways: a told reconfiguration with no shared NP, and a shared NP left untold,
  // both show as a difference.
  d->add("reconfiguration for the next pass", yes_no(t.present), yes_no(shared));
  if (!t.present || !shared) return;
  const Shape input = next->input_dimensions().at(0);
  const bool fnp = *type == hw::Type::FNP2 || *type == hw::Type::FNP3;
  d->add("next pass's NP kind", t.fnp ? "FNP" : "CNP", fnp ? "FNP" : "CNP");
  const uint32_t input_bits = host_input_bits(*next);
  d->add("next pass's input bits", t.input_bits, input_bits);
  // With the kinds apart, words 33-35 are read under the wrong layout, so nothing past this is
  // compared.
  if (t.fnp != fnp) return;
  if (t.fnp) {
    d->add("next pass's input height", t.cut_height, input[1]);
    d->add("next pass's input width", t.cut_width, input[0]);
    d->add("next pass's input width x height", t.input_plane, uint64_t{input[0]} * input[1]);
    return;
  }
  // The rows and columns of its cut, as its image there tells them.
  const auto next_regs =
      next_record ? payload(blocks_of(*next_record, np), dma::Target::NpRegisters) : std::nullopt;
  // Without the next record or its register block the cut cannot be checked, so that is reported
  // once instead.
  if (!next_regs) return d->missing("an NP it reconfigures has no register image in the next pass");
  const ToldCnp there = decode_cnp(*next_regs);
  // The last row is taken in 64 bits: cut_y 4 with height 6 reads "4..9", and a zero height gives
  // "4..3" with no unsigned wrap.
  d->add("next pass's input rows read", span(t.cut_y, int64_t{t.cut_y} + t.cut_height - 1),
         span(there.cut_y, int64_t{there.cut_y} + there.cut_height - 1));
  d->add("next pass's input columns read", span(t.cut_x, int64_t{t.cut_x} + t.cut_width - 1),
         span(there.cut_x, int64_t{there.cut_x} + there.cut_width - 1));
  // Its rows at the host's input bits, over the next layer's channels.
  const uint32_t container = row_bytes(t.cut_width, input_bits);
  d->add("next pass's input row bytes of a channel", t.container, container);
  d->add("next pass's input row words (" + std::to_string(input[2]) + " channels)", t.row_words,
         static_cast<int64_t>(row_words(container, input[2])));
}

}  // namespace velmo::testing::v1::detail
