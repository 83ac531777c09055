#pragma once
// The first-generation memory sizer: bytes of input, weight and external memory a
// component needs for a layer.

#include <cstdint>
#include <memory>

#include <velmo/backend_interfaces.h>

namespace velmo::v1 {

class MemorySizerImpl : public MemorySizer {
 public:
  MemorySizerImpl() = default;
  ~MemorySizerImpl() override = default;

  // `first_layer` plays no part on this generation.
  uint32_t get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                 std::shared_ptr<Layer> const& first_layer) const override;
  uint32_t get_weight_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component) const override;
  // The memory outside the mesh that an FNP2 keeps its image in; the flags play no part
  // on this generation.
  uint32_t get_external_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                    bool dual_output, bool multi_pass) const override;
};

}  // namespace velmo::v1
