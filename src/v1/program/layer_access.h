#pragma once
// What the first-generation recorders need from a mapped layer, with clear failures
// for a layer that was never mapped or a component placed without NP details.

#include <cstdint>
#include <string>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/register_field.h>

namespace velmo::v1 {

// The layer's LayerMapping; std::runtime_error when it holds none.
LayerMapping const& require_layer_mapping(Layer const& layer);
// The mapping's components; std::runtime_error when the list is missing.
ComponentList const& mapped_components(Layer const& layer);
// The NP details of a component; std::runtime_error when it has none.
hw::NpDetails const& np_details_of(hw::Component const& component);

bool contains_ident(std::vector<hw::Ident> const& idents, hw::Ident const& ident);
// The component of `layer`'s LayerMapping on `ident`, or null (also when the layer holds
// no LayerMapping).
hw::Component const* find_mapped_component(Layer const& layer, hw::Ident const& ident);

// Writes `value` into bits shift .. shift + width - 1 of `*word`, with the overflow
// rule of set_field.
inline void write_bits(uint32_t* word, uint32_t shift, uint32_t width, uint32_t value) {
  set_field(word, RegDetail{shift, width}, value);
}
inline void write_bit(uint32_t* word, uint32_t bit, bool value) { write_bits(word, bit, 1, value ? 1u : 0u); }

// Values wider than 32 bits are reported as the largest 32-bit value: they overflow
// every field all the same.
inline uint32_t saturate32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }

// A layer parameter as an unsigned field value; negative values wrap to large ones, so
// they fail the field's overflow check instead of passing as small numbers.
inline uint32_t as_field(int value) { return static_cast<uint32_t>(value); }

}  // namespace velmo::v1
