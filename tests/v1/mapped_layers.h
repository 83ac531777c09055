#pragma once
// Hand-made mappings for the recorder tests: components with their NP details, and a
// LayerMapping stored into a layer, so each register word can be worked out by hand
// from the values set here.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

namespace velmo::test {

inline NpSpace space(uint32_t x, uint32_t y, Shape shape) { return NpSpace{x, y, shape}; }

inline hw::Component component(hw::Type type, uint8_t col, uint8_t row, uint8_t id) {
  hw::Component c;
  c.type = type;
  c.ident = hw::Ident{col, row, id, 0};
  return c;
}

// An NP holding filters start .. start + filters - 1 of the part `spatial`, read with
// its overlap `overlapped`.
inline hw::Component np(hw::Type type, uint8_t col, uint8_t row, uint8_t id, uint32_t start, uint32_t filters,
                        NpSpace spatial, NpSpace overlapped, bool single_buffer = true) {
  hw::Component c = component(type, col, row, id);
  hw::NpDetails details;
  details.start_neuron = start;
  details.filters = filters;
  details.spatial_partition = spatial;
  details.overlapped_partition = overlapped;
  details.single_buffer = single_buffer;
  c.np_details = details;
  return c;
}

// The mesh's DMA endpoint of the small test meshes, slot 0 of node (1, 1).
inline hw::Component dma_endpoint() { return component(hw::Type::DMA_ENDPOINT, 1, 1, 0); }

// Stores a new LayerMapping with these components into the layer, fed by and feeding
// the DMA endpoint unless the test changes the lists; returns it for further changes.
inline std::shared_ptr<LayerMapping> map_layer(Layer& layer, std::vector<hw::Component> components,
                                               uint8_t np_layer = 1) {
  auto mapping = std::make_shared<LayerMapping>();
  mapping->components = std::make_shared<ComponentList>(std::move(components));
  mapping->np_layer = np_layer;
  mapping->sources = {std::make_shared<ComponentList>(ComponentList{dma_endpoint()})};
  mapping->destinations = {std::make_shared<ComponentList>(ComponentList{dma_endpoint()})};
  dynamic_cast<LayerImpl&>(layer).set_mapping(mapping);
  return mapping;
}

}  // namespace velmo::test
