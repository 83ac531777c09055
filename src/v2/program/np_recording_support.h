#pragma once
// What the NP recorders (CNP convolutions, TNP-B, Dense1D) share: which NPs are left
// out, the input container of a CNP share, the per-filter variables and input shifts
// every CNP and TNP-B NP receives, and the two loops every multi-NP recorder runs: one
// register image per NP, then per imaged NP its register block and the tracks that
// follow it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_record.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "v2/program/layer_variable.h"
#include "v2/program/np_registers.h"
#include "v2/program/output_routing.h"
#include "v2/program/variables_format.h"

namespace velmo::v2 {

using NpImages = std::map<hw::Ident, std::vector<uint32_t>>;

inline bool is_excluded_np(std::vector<hw::Ident> const& excluded_nps, hw::Ident const& ident) {
  return std::find(excluded_nps.begin(), excluded_nps.end(), ident) != excluded_nps.end();
}

// The eight per-filter variables of an NP's NpVariables block, read in place while the
// layer holds them; an absent one stays null and its bits 0.
struct FilterVariables {
  explicit FilterVariables(Layer const& layer) : FilterVariables(layer.variables().get()) {}
  explicit FilterVariables(Variables const* variables)
      : max_value(optional_variable_in_place(variables, "max_value")),
        max_value_shift(optional_variable_in_place(variables, "max_value_shift")),
        activation_shift(optional_variable_in_place(variables, "activation_shift")),
        activation_scales(optional_variable_in_place(variables, "activation_scales")),
        output_shift(optional_variable_in_place(variables, "output_shift")),
        bias_shift(optional_variable_in_place(variables, "bias_shift")),
        bias(optional_variable_in_place(variables, "bias")),
        output_scales(optional_variable_in_place(variables, "output_scales")) {}

  std::vector<uint32_t> format(uint32_t first, uint32_t count) const {
    return format_cnp_tnp_variables(max_value, max_value_shift, activation_shift, activation_scales, output_shift,
                                    bias_shift, bias, output_scales, first, count);
  }

  Dense const *max_value, *max_value_shift, *activation_shift, *activation_scales, *output_shift, *bias_shift,
      *bias, *output_scales;
};

// The NpInputShift block of each NP. A standard convolution reads every input channel on
// every NP, so one block of the whole layer, formatted once on construction, serves them
// all; a depthwise NP reads only its own channels. The shifts are read in place while
// the layer holds them.
class NpInputShifts {
 public:
  NpInputShifts(Dense const& shifts, bool depthwise) : shifts_(shifts), depthwise_(depthwise) {
    if (!depthwise_) layer_block_ = format_input_shift(shifts_, 0, 0);
  }

  // The block of channels first .. first + count - 1 (of every channel for a standard
  // convolution), held until the next call: the layer's block is handed out, not copied.
  std::vector<uint32_t> const& of(uint32_t first, uint32_t count) {
    if (!depthwise_) return layer_block_;
    np_block_ = format_input_shift(shifts_, first, count);
    return np_block_;
  }

 private:
  Dense const& shifts_;
  bool depthwise_;
  std::vector<uint32_t> layer_block_;
  std::vector<uint32_t> np_block_;
};

// The input container of one NP's share of a convolution: b-bit values, an overlapped
// share w wide and h high, c channels. 64-bit, so a field check sees a value that
// does not fit instead of a wrapped one.
struct CnpInputContainer {
  uint64_t row_bytes;      // one row of one channel: ceil(b w / 8) rounded up to 4
  uint64_t row_words;      // one row of every channel: row bytes x c / 4
  uint64_t input_words;    // the whole share: h x row words
  uint64_t words_per_row;  // one row of one channel in words: ceil(b w / 32)
  uint64_t plane_bytes;    // one channel: 4 x words per row x h
};

inline CnpInputContainer cnp_input_container(uint8_t bits, uint32_t width, uint32_t height, uint32_t channels) {
  const uint64_t value_bits = uint64_t{bits} * width;
  CnpInputContainer c{};
  c.row_bytes = ((value_bits + 7) / 8 + 3) / 4 * 4;
  c.row_words = c.row_bytes * channels / 4;
  c.input_words = height * c.row_words;
  c.words_per_row = (value_bits + 31) / 32;
  c.plane_bytes = 4 * c.words_per_row * height;
  return c;
}

// One register image per NP of `mapping` not in `excluded_nps`, keyed by NP: the default
// image (default_np_regs, `merge` its merge flag), what `fill(&regs, details)` writes
// for the NP, then the routing steps (route_np_registers). The recorder arguments are
// those of recorders.h.
template <class Fill>
NpImages format_np_images(LayerMapping const& mapping, std::shared_ptr<Layer> const& next_pass_layer,
                          bool pass_input, bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                          bool registers_only, bool merge, Fill const& fill) {
  NpImages images;
  for (hw::Component const& component : mapped_components(mapping)) {
    if (is_excluded_np(excluded_nps, component.ident)) continue;
    hw::NpDetails const& details = np_details_of(component);
    std::vector<uint32_t> regs = default_np_regs(component, mapping.np_layer, registers_only, merge);
    fill(&regs, details);
    route_np_registers(&regs, mapping, component, next_pass_layer, pass_input, pass_output);
    images[component.ident] = std::move(regs);
  }
  return images;
}

// Per NP that has an image, in mapping order: its NpRegisters block, then what
// `tracks(np, first, count)` adds for its filters first .. first + count - 1.
template <class Tracks>
void record_np_blocks(program::Record* record, ComponentList const& components, NpImages const& images,
                      Tracks const& tracks) {
  for (hw::Component const& component : components) {
    auto image = images.find(component.ident);
    if (image == images.end()) continue;
    record->add_np_track(component.ident, dma::Target::NpRegisters, 0, image->second);
    hw::NpDetails const& details = *component.np_details;
    tracks(component.ident, details.start_neuron, details.filters);
  }
}

// One NpRegisters block per imaged NP, in mapping order.
inline void record_register_images(program::Record* record, ComponentList const& components, NpImages const& images) {
  record_np_blocks(record, components, images, [](hw::Ident const&, uint32_t, uint32_t) {});
}

}  // namespace velmo::v2
