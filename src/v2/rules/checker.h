#pragma once
// The second-generation rule checker: whether a layer, a run of layers or a choice of
// components can run on a device of the second IP generation, and the size questions
// of the split planner. Stateless; one is made per mapping call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/backend_interfaces.h>

namespace velmo {
class Layer;
class LayerParams;
}  // namespace velmo

namespace velmo::v2 {

class CompatibilityCheckerImpl : public CompatibilityChecker {
 public:
  using CompatibilityChecker::CompatibilityChecker;
  ~CompatibilityCheckerImpl() override = default;

  // The widths of the input layers it reads (check_inbound_input_widths, named after the
  // input layer), then shift-variable bit widths, then the activation, then the rules of
  // the layer's type, then the lookup-table values and whether the layer has an output
  // (except for an HRC layer on a device without HRC, which the backend refuses for the
  // missing component), then the rules of its type added later (a type without a
  // program among them); the first failure is returned.
  MappingStatus check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                          HwVersion version) const override;
  // Whether the run [first, last) can form one hardware sequence; defined with the
  // sequence rules.
  MappingStatus check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version) const override;
  // The input share of every CNP must be at most 64 columns wide (rounded up to 4).
  MappingStatus check_layer_mappings(Layer const& layer,
                                     std::vector<hw::Component> const& components) const override;
  bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo_size, uint8_t input_bits,
                                       uint32_t reserved_words) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                     uint32_t fifo_size, uint8_t input_bits,
                                     uint32_t reserved_words) const override;
  bool is_weights_size_fit_np(Layer const& layer, uint32_t filters) const override;
  NpSplitParams np_split_params(hw::Type type, LayerParams const& params) const override;
  bool check_fnp3_sram_size(HardwareConstraints const& constraints, Layer const& layer) const override;

  // ReLU runs everywhere; a lookup table only on CNP and HRC layers, and only when
  // every NP of the device has one.
  MappingStatus check_supported_activation(Layer const& layer) const;
};

// An activation the NPs hold: none, ReLU or a lookup table. Judged after every other
// rule of the layer, so that a layer keeps the message they give.
MappingStatus check_known_activation(Layer const& layer);

// A lookup-table activation's entries and shift against their signed fields; success
// for a layer without one.
MappingStatus check_lut_values(Layer const& layer);

// Success when the layer has no variable of that name or when its values use at most
// max_bits bits.
MappingStatus check_variable_bitwidth(Layer const& layer, uint32_t max_bits, std::string const& name);

// A variable and the most bits its values may use, for check_variable_bitwidth.
struct VariableBitLimit {
  const char* name;
  uint32_t max_bits;
};

// Whether one NP's input share of that size fits an input SRAM of limit_words words
// once reserved_words are set aside. Shared by the single- and dual-buffer questions.
bool is_sram_input_fit(hw::Type type, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo_size,
                       uint8_t input_bits, uint32_t reserved_words, uint32_t limit_words);

}  // namespace velmo::v2
