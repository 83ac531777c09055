/*
 * Builds the hardware mappings of one pass and links them into a chain. Each mapping object a
 * layer held after building is remembered, so the destructor clears only mappings that still are
 * this pass's own. A first pass is given its DMA endpoint. A later pass takes the endpoint of its
 * previous pass's last mappable layer, then links its first mappable layer to that layer.
 */
#include <velmo/hardware_pass.h>

#include <stdexcept>

#include <velmo/graph_queries.h>
#include <velmo/layer_mapping.h>
#include <velmo/layer_mapping_builder.h>
#include <velmo/layers.h>
#include <velmo/mapping_status.h>

namespace velmo {

namespace {

// Scans every destination list of the previous pass's last mappable layer and returns the first
// DMA endpoint found. A layer with no mapping, or with no such endpoint, throws.
hw::Ident endpoint_of_previous_pass(HardwarePass const& previous) {
  const auto last = last_mappable_layer(previous.layers);
  const auto mapping = layer_mapping(*last);
  if (mapping) {
    for (const auto& list : mapping->destinations)
      for (const auto& component : *list)
        if (component.type == hw::Type::DMA_ENDPOINT) return component.ident;
  }
  throw std::runtime_error("The previous pass gives its output to no DMA endpoint.");
}

// A pass refused while its mappings are linked leaves none on its layers: they go on to
// another mapping attempt or to software.
void build_or_unmap(LayerList const& pass_layers, LayerList const& all_layers,
                    HardwarePass::ComponentLists const& components, hw::Ident dma_endpoint,
                    AlternateReaders alternates) {
  // A refusal is rethrown after the layers are unmapped, so the caller still sees the original
  // MappingRefusal; other exceptions pass through untouched.
  try {
    LayerMappingBuilder::build_layer_mapping(pass_layers, all_layers, components, dma_endpoint, alternates);
  } catch (MappingRefusal const&) {
    for (const auto& layer : pass_layers) {
      if (auto* impl = dynamic_cast<LayerImpl*>(layer.get())) impl->set_mapping(nullptr);
    }
    throw;
  }
}

}  // namespace

HardwarePass::HardwarePass(LayerList const& pass_layers, LayerList const& all_layers,
                           ComponentLists const& components, hw::Ident dma_endpoint, AlternateReaders alternates) {
  build_or_unmap(pass_layers, all_layers, components, dma_endpoint, alternates);
  layers = pass_layers;
  remember_mappings();
}

HardwarePass::HardwarePass(LayerList const& pass_layers, LayerList const& all_layers,
                           ComponentLists const& components, std::shared_ptr<HardwarePass> previous,
                           AlternateReaders alternates) {
  if (!previous) throw std::invalid_argument("A later pass needs its previous pass.");
  const hw::Ident endpoint = endpoint_of_previous_pass(*previous);
  build_or_unmap(pass_layers, all_layers, components, endpoint, alternates);
  layers = pass_layers;
  remember_mappings();
  // Linking comes after remember_mappings and edits both passes' mapping objects in place, so the
  // remembered pointers still match the layers' mappings.
  LayerMappingBuilder::link_to_previous_pass(first_mappable_layer(layers), last_mappable_layer(previous->layers));
}

void HardwarePass::remember_mappings() {
  stored_.clear();
  for (const auto& layer : layers) stored_.push_back(layer->mapping());
}

HardwarePass::~HardwarePass() {
  for (size_t i = 0; i < layers.size(); ++i) {
    auto* impl = dynamic_cast<LayerImpl*>(layers[i].get());
    if (!impl) continue;
    const auto current = layers[i]->mapping();
    // The stored weak pointer must still equal the current mapping: if another pass has since
    // installed its own mapping on the layer, that one is kept.
    if (current && i < stored_.size() && stored_[i].lock() == current) impl->set_mapping(nullptr);
  }
}

}  // namespace velmo
