/*
 * Looks up a layer's hardware mapping and its components. When something is missing, these
 * functions throw std::runtime_error with the layer name or component identifier instead of
 * dereferencing null. find_mapped_component is the non-throwing lookup and returns null instead.
 */
#include "v1/program/layer_access.h"

#include <stdexcept>

namespace velmo::v1 {

LayerMapping const& require_layer_mapping(Layer const& layer) {
  auto const* mapping = dynamic_cast<LayerMapping const*>(layer.mapping().get());
  if (mapping == nullptr) throw std::runtime_error("Layer '" + layer.get_name() + "' has no hardware mapping.");
  return *mapping;
}

ComponentList const& mapped_components(Layer const& layer) {
  LayerMapping const& mapping = require_layer_mapping(layer);
  // A missing LayerMapping and a missing component list give the same message.
  if (!mapping.components) throw std::runtime_error("Layer '" + layer.get_name() + "' has no hardware mapping.");
  return *mapping.components;
}

hw::NpDetails const& np_details_of(hw::Component const& component) {
  if (!component.np_details) {
    throw std::runtime_error("Component " + component.ident.to_string() + " has no NP details.");
  }
  return *component.np_details;
}

// This is a linear scan, so duplicate identifiers are harmless.
bool contains_ident(std::vector<hw::Ident> const& idents, hw::Ident const& ident) {
  for (auto const& i : idents) {
    if (i == ident) return true;
  }
  return false;
}

hw::Component const* find_mapped_component(Layer const& layer, hw::Ident const& ident) {
  auto const* mapping = dynamic_cast<LayerMapping const*>(layer.mapping().get());
  if (mapping == nullptr || !mapping->components) return nullptr;
  for (auto const& component : *mapping->components) {
    // The first component whose identifier matches is returned.
    if (component.ident == ident) return &component;
  }
  return nullptr;
}

}  // namespace velmo::v1
