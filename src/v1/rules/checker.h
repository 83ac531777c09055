#pragma once
// The first-generation rule checker: whether a layer, a run of layers or a choice of
// components can run on a device of the first IP generation, and the size questions of
// the split planner. Stateless; one is made per mapping call.
//
// Per-layer violations come back behind the layer-name prefix of LayerMappingError;
// the rule functions themselves return plain statuses.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/backend_interfaces.h>

namespace velmo {
class Layer;
class LayerParams;
}  // namespace velmo

namespace velmo::v1 {

class CompatibilityCheckerImpl : public CompatibilityChecker {
 public:
  using CompatibilityChecker::CompatibilityChecker;
  ~CompatibilityCheckerImpl() override = default;

  // Refuses the Halvo_v1 part outright, then applies the rules of the layer's type; a
  // merge layer (Add, Concatenate) is refused for want of a skip-DMA engine when the
  // mesh has none. `previous` is not used by this generation.
  MappingStatus check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                          HwVersion version) const override;
  // Max pooling on CNPs cannot end a sequence (and, on Halvo_v2, must feed a CNP).
  MappingStatus check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version) const override;
  // The split the mesh mapper chose for a convolution, and every CNP's input width.
  MappingStatus check_layer_mappings(Layer const& layer,
                                     std::vector<hw::Component> const& components) const override;
  // The NP type, fifo size and reserved words play no part on this generation.
  bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo_size, uint8_t input_bits,
                                       uint32_t reserved_words) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                     uint32_t fifo_size, uint8_t input_bits,
                                     uint32_t reserved_words) const override;
  bool is_weights_size_fit_np(Layer const& layer, uint32_t filters) const override;
  // Kernel margins (half the kernel each side), pooling and filters; the NP type is not
  // used.
  NpSplitParams np_split_params(hw::Type type, LayerParams const& params) const override;
  bool check_fnp3_sram_size(HardwareConstraints const& constraints, Layer const& layer) const override;

  // Rules of a standard and of a separable convolution on CNPs (cnp_rules.cpp). Throw
  // std::bad_cast for a layer of another class, and the runtime errors of a layer
  // without input or computed parameters.
  MappingStatus check_std_cnp_constraints(Layer const& layer, HwVersion version) const;
  MappingStatus check_sep_cnp_constraints(Layer const& layer, HwVersion version) const;
  // Input, weight width, activation width and input memory of a fully connected layer
  // (fnp_rules.cpp); its weight values are checked apart.
  MappingStatus check_fnp_common_constraints(Layer const& layer, HwVersion version) const;
};

}  // namespace velmo::v1
