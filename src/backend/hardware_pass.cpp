#include <velmo/hardware_pass.h>

#include <stdexcept>

#include <velmo/graph_queries.h>
#include <velmo/layer_mapping.h>
#include <velmo/layer_mapping_builder.h>
#include <velmo/layers.h>

namespace velmo {

namespace {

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

}  // namespace

HardwarePass::HardwarePass(LayerList const& pass_layers, LayerList const& all_layers,
                           ComponentLists const& components, hw::Ident dma_endpoint) {
  LayerMappingBuilder::build_layer_mapping(pass_layers, all_layers, components, dma_endpoint);
  layers = pass_layers;
  remember_mappings();
}

HardwarePass::HardwarePass(LayerList const& pass_layers, LayerList const& all_layers,
                           ComponentLists const& components, std::shared_ptr<HardwarePass> previous) {
  if (!previous) throw std::invalid_argument("A later pass needs its previous pass.");
  const hw::Ident endpoint = endpoint_of_previous_pass(*previous);
  LayerMappingBuilder::build_layer_mapping(pass_layers, all_layers, components, endpoint);
  layers = pass_layers;
  remember_mappings();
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
    if (current && i < stored_.size() && stored_[i].lock() == current) impl->set_mapping(nullptr);
  }
}

}  // namespace velmo
