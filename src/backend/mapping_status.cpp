#include <velmo/layer.h>
#include <velmo/mapping_status.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace velmo {

namespace {

constexpr const char* kLayerPrefix = "Error when mapping layer '";

std::string layer_prefix(Layer const& layer) { return kLayerPrefix + layer.get_name() + "': "; }

bool names_a_layer(std::exception const& thrown) {
  return std::string(thrown.what()).rfind(kLayerPrefix, 0) == 0;
}

// `text` without the runtime library's "Layer '<name>': " in front, when it names the
// layer itself: the layer's prefix replaces it.
std::string without_own_name(Layer const& layer, std::string text) {
  const std::string own = "Layer '" + layer.get_name() + "': ";
  if (text.rfind(own, 0) == 0) text.erase(0, own.size());
  return text;
}

// Throws a `Thrown` with the layer's prefix in front of `thrown`'s text. An exception of a
// type derived from `Thrown` (a refusal travelling as MappingRefusal among them) would
// lose its type in a copy: it goes through unchanged, as does a text naming a layer.
template <class Thrown>
[[noreturn]] void throw_named(Layer const& layer, Thrown const& thrown) {
  if (typeid(thrown) != typeid(Thrown) || names_a_layer(thrown)) throw;
  throw Thrown(layer_prefix(layer) + without_own_name(layer, thrown.what()));
}

// The exception being handled, named after the layer as the first of the types that
// catches it; any other exception unchanged.
template <class First, class... Rest>
[[noreturn]] void rethrow_named_as(Layer const& layer) {
  try {
    throw;
  } catch (First const& thrown) {
    throw_named(layer, thrown);
  } catch (...) {
    if constexpr (sizeof...(Rest) == 0) {
      throw;
    } else {
      rethrow_named_as<Rest...>(layer);
    }
  }
}

}  // namespace

MappingStatus LayerMappingError(Layer const& layer, std::string const& message) {
  return {1, layer_prefix(layer) + message};
}

bool names_a_layer(MappingStatus const& status) { return status.message.rfind(kLayerPrefix, 0) == 0; }

void rethrow_naming_layer(Layer const& layer) {
  // Most derived types first: each keeps the type the Python bindings translate.
  rethrow_named_as<std::invalid_argument, std::domain_error, std::length_error, std::out_of_range, std::logic_error,
                   std::range_error, std::overflow_error, std::underflow_error, std::runtime_error>(layer);
}

}  // namespace velmo
