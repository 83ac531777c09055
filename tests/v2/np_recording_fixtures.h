#pragma once
// Mappings and record views for the tests of the NP layer recorders: a layer mapped by
// hand on a few NP components, fed from and feeding the mesh's DMA endpoint, and the
// blocks of a record grouped per NP.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/program_decode.h"

namespace velmo::test::v2 {

// The DMA endpoint the mapped layers read from and write to: column 1.
inline const hw::Ident kEndpoint{1, 1, 0, 0};

inline NpSpace space(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t channels) {
  NpSpace s;
  s.x = x;
  s.y = y;
  s.shape = Shape{width, height, channels};
  return s;
}

// An NP component doing filters start .. start + filters - 1 of the share `spatial`
// (read with the overlap `overlapped`, the same share when not given).
inline hw::Component np_component(hw::Type type, hw::Ident ident, uint32_t start, uint32_t filters, NpSpace spatial,
                                  std::optional<NpSpace> overlapped = std::nullopt) {
  hw::Component c;
  c.type = type;
  c.ident = ident;
  hw::NpDetails details;
  details.start_neuron = start;
  details.filters = filters;
  details.spatial_partition = spatial;
  details.overlapped_partition = overlapped ? *overlapped : spatial;
  details.single_buffer = true;
  c.np_details = details;
  return c;
}

inline hw::Component skipdma_engine(hw::Type type, uint8_t col, uint8_t channel) {
  hw::Component c;
  c.type = type;
  c.ident = {col, 0, 0, channel};
  return c;
}

// Maps the layer on `components` as layer `pass_index` of its pass, its output going to
// pass index `output_pass_index`; input from and output to the DMA endpoint, no P2P.
inline std::shared_ptr<LayerMapping> map_layer(std::shared_ptr<Layer> const& layer, ComponentList components,
                                               uint8_t pass_index = 1, uint8_t output_pass_index = 2) {
  hw::Component endpoint;
  endpoint.type = hw::Type::DMA_ENDPOINT;
  endpoint.ident = kEndpoint;
  auto m = std::make_shared<LayerMapping>();
  m->components = std::make_shared<ComponentList>(std::move(components));
  m->np_layer = pass_index;
  m->next_np_layer = output_pass_index;
  m->p2p_in = false;
  m->p2p_out = false;
  m->sources = {std::make_shared<ComponentList>(ComponentList{endpoint})};
  m->destinations = {std::make_shared<ComponentList>(ComponentList{endpoint})};
  dynamic_cast<LayerImpl&>(*layer).set_mapping(m);
  return m;
}

// The blocks of a record.
inline std::vector<testing::Block> blocks_of(program::Record const& record) {
  return testing::decode_record(record).blocks();
}

// (component, target) of every block, in order.
inline std::vector<std::pair<hw::Ident, dma::Target>> track_order(program::Record const& record) {
  std::vector<std::pair<hw::Ident, dma::Target>> order;
  for (auto const& block : blocks_of(record)) order.emplace_back(block.np, block.target);
  return order;
}

// The payload of the only block of `np` with `target`; empty when there is none.
inline std::vector<uint32_t> payload_of(program::Record const& record, hw::Ident np, dma::Target target) {
  std::vector<uint32_t> found;
  for (auto const& block : blocks_of(record)) {
    if (block.np == np && block.target == target) found = block.payload;
  }
  return found;
}

}  // namespace velmo::test::v2
