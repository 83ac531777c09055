/*
 * Answers the MemorySizer size queries for first-generation components in bytes, converting the
 * word counts of the shared size helpers with words_to_bytes. Input memory depends on the layer
 * type: FullyConnected layers use get_fnp_input_size, convolutions size their split input with
 * cnp_input_words, and the other accepted types need none. Weight memory is counted for the HRC,
 * for an FNP3, and for CNP weights packed in 50-bit words. An FNP2's image is reported as external
 * memory instead. Layer types outside the switches throw std::invalid_argument.
 */
#include "v1/program/memory_sizer.h"

#include <stdexcept>

#include <velmo/layer.h>
#include <velmo/np_split.h>

#include "v1/cnp_weight_sizes.h"
#include "v1/fnp_memory.h"
#include "v1/program/hrc_recording.h"
#include "v1/program/layer_access.h"

namespace velmo::v1 {

namespace {

[[noreturn]] void invalid_layer_type() { throw std::invalid_argument("Invalid v1 layer type."); }

// The product is formed in 64 bits, so multiplying by 4 cannot wrap before saturate32 narrows it.
uint32_t words_to_bytes(uint32_t words) { return saturate32(uint64_t{words} * 4); }

// Input SRAM of a CNP's part of a convolution.
uint32_t cnp_input_words(Layer const& layer, hw::Component const& component) {
  const Shape input = layer.input_dimensions().at(0);
  // The container of the whole input's width, not of the NP's part.
  const uint32_t container = get_cnp_channel_container_size(input[0], layer.input_bits());
  // Both casts to a reference throw std::bad_cast for a layer without these parameter interfaces.
  auto const& conv = dynamic_cast<HasConvParams const&>(layer).conv_calculated_params();
  auto const& pool = dynamic_cast<HasPoolParams const&>(layer).pool_calculated_params();
  auto const params = layer.params();
  // A layer without a pool_size key gets a pool size of 0.
  const uint32_t pool_size = params->has("pool_size") ? as_field(params->get("pool_size")) : 0u;
  hw::NpDetails const& details = np_details_of(component);
  // The split of this component's share of the input comes from its spatial and overlapped
  // partitions. The NP's channels and cut height then size its SRAM.
  const NpSplit split(input, details.spatial_partition, details.overlapped_partition, params->get("kernel_width"),
                      params->get_or("stride_x", 1), conv.padding, pool_size, static_cast<uint8_t>(pool.stride_x),
                      pool.padding);
  return get_cnp_input_sram_size(container, split.channels, split.cut_height);
}

}  // namespace

uint32_t MemorySizerImpl::get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                                std::shared_ptr<Layer> const& /*first_layer*/) const {
  switch (layer->params()->layer_type()) {
    case LayerType::InputConvolutional:
    case LayerType::Add:
    case LayerType::Dequantizer:
      return 0;
    case LayerType::FullyConnected:
      return words_to_bytes(get_fnp_input_size(*layer));
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      return words_to_bytes(cnp_input_words(*layer, component));
    default:
      invalid_layer_type();
  }
}

uint32_t MemorySizerImpl::get_weight_memory_size(std::shared_ptr<Layer> const& layer,
                                                 hw::Component const& component) const {
  switch (layer->params()->layer_type()) {
    case LayerType::InputConvolutional:
      return words_to_bytes(get_hrc_sram_size(*layer));
    case LayerType::FullyConnected:
      // Only an FNP3 holds its image in weight memory. An FNP2 reports the same size through
      // get_external_memory_size, so it gets 0 here.
      return component.type == hw::Type::FNP3 ? words_to_bytes(get_fnp_sram_size(*layer)) : 0u;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional: {
      // Two 32-bit words carry one 50-bit weight word; bytes of the 50-bit words, rounded up.
      const uint32_t words = get_weights_size(*layer, np_details_of(component).filters);
      // words / 2 counts whole pairs. Example: 8 words are 4 weight words of 50 bits, 200 bits in
      // all, and (200 + 7) >> 3 = 25 bytes.
      return saturate32((uint64_t{words / 2} * 50 + 7) >> 3);
    }
    case LayerType::Add:
    case LayerType::Dequantizer:
      return 0;
    default:
      invalid_layer_type();
  }
}

uint32_t MemorySizerImpl::get_external_memory_size(std::shared_ptr<Layer> const& layer,
                                                   hw::Component const& component, bool /*dual_output*/,
                                                   bool /*multi_pass*/) const {
  // Every component type other than FNP2 reports no external memory.
  return component.type == hw::Type::FNP2 ? words_to_bytes(get_fnp_sram_size(*layer)) : 0u;
}

}  // namespace velmo::v1
