#pragma once
// A rule checker for mapping tests whose answers follow simple formulas that a test sets:
// an NP share fits the input memory when height x width x channels (x fifo_size when
// set) is at most the buffer's limit less the reserved words; the weights of a share fit
// when it has at most `max_filters_per_np` filters. Every fit question is recorded.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmo/backend_interfaces.h>

namespace velmo::test {

class ScriptedChecker : public CompatibilityChecker {
 public:
  struct InputQuery {
    hw::Type type;
    uint32_t height;
    uint32_t width;
    uint32_t channels;
    uint32_t fifo_size;
    uint8_t input_bits;
    uint32_t reserved_words;
    bool dual;

    bool operator==(InputQuery const& o) const {
      return type == o.type && height == o.height && width == o.width && channels == o.channels &&
             fifo_size == o.fifo_size && input_bits == o.input_bits && reserved_words == o.reserved_words &&
             dual == o.dual;
    }
  };

  // The device must outlive the checker.
  explicit ScriptedChecker(Device const& device);

  MappingStatus check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                          HwVersion version) const override;
  MappingStatus check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version) const override;
  MappingStatus check_layer_mappings(Layer const& layer, std::vector<hw::Component> const& components) const override;
  bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo_size, uint8_t input_bits, uint32_t reserved_words) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                     uint32_t fifo_size, uint8_t input_bits, uint32_t reserved_words) const override;
  bool is_weights_size_fit_np(Layer const& layer, uint32_t filters) const override;
  // `split_params` when set; otherwise margins (k-1)/2 before and k/2 after from
  // "kernel_size" (1 when absent), "pool_type", "pool_size" for both pool sides and
  // "filters" (0 when absent).
  NpSplitParams np_split_params(hw::Type type, LayerParams const& params) const override;
  bool check_fnp3_sram_size(HardwareConstraints const& constraints, Layer const& layer) const override;

  // Elements (h x w x c [x fifo]) one input buffer holds; reserved words are taken off.
  uint64_t dual_buffer_limit = UINT32_MAX;
  uint64_t single_buffer_limit = UINT32_MAX;
  uint32_t max_filters_per_np = UINT32_MAX;
  std::optional<NpSplitParams> split_params;
  bool fnp3_fits = true;

  mutable std::vector<InputQuery> input_queries;
  mutable std::vector<uint32_t> weight_queries;

 private:
  bool fits(uint64_t limit, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo_size,
            uint32_t reserved_words) const;
};

}  // namespace velmo::test
