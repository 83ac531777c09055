#pragma once
// Builds the mappings of the layers of one hardware pass and links them: who feeds
// whom inside the pass, the skip-DMA stores and loads around merge layers and TNP-B
// FIFOs, merge parameters, Concatenate channel offsets, alternate branches, and the
// link from a later pass to the one before it.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/alternate_readers.h>
#include <velmo/graph_queries.h>
#include <velmo/hw.h>
#include <velmo/layer_mapping.h>

namespace velmo {

class LayerMappingBuilder {
 public:
  // Creates the layer's mapping (input from and output to the DMA endpoint, or from
  // the HRC for a layer on the HRC) and stores it into the layer.
  static void map_standalone(std::shared_ptr<Layer> const& layer, std::vector<hw::Component> const& components,
                             uint8_t np_layer, hw::Ident dma_endpoint);
  // Numbers the layers of a pass (HRC 0, merge 255, others 1, 2, ...; a TNP-B layer
  // takes two numbers) and creates their mappings. components[i] belongs to layers[i].
  static void map_standalone(std::vector<std::shared_ptr<Layer>> const& layers,
                             std::vector<std::vector<hw::Component>> const& components, hw::Ident dma_endpoint);

  static void build_layer_mapping(LayerList const& pass_layers, LayerList const& all_layers,
                                  std::vector<std::vector<hw::Component>> const& components,
                                  hw::Ident dma_endpoint, AlternateReaders alternates = AlternateReaders::joined);
  static void link_layers_mapping(LayerList const& pass_layers, LayerList const& all_layers, LayerDepths* depths,
                                  AlternateReaders alternates = AlternateReaders::joined);
  static void update_layer_mapping(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                                   LayerList const& all_layers, LayerDepths* depths,
                                   AlternateReaders alternates = AlternateReaders::joined);
  // Joins the two readers of an alternate layer; a reader outside the pass is refused
  // with std::runtime_error naming the layer.
  static void set_alt_layers(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers);
  static void link_to_previous_pass(std::shared_ptr<Layer> first, std::shared_ptr<Layer> last);
};

// Sets the output channel offset of the second input of a Concatenate when it is the
// linked (deeper) one; a loaded second input gets its offset in the load record.
void shift_output_into_sram(std::shared_ptr<Layer> const& layer, LayerDepths* depths);

// Position of the layer in the list; "Layer not found in the sequence." otherwise.
size_t get_fifo_index(std::shared_ptr<Layer> const& layer, LayerList const& layers);

// The four link numbers of a layer, one per byte: skip-DMA load address, merge link
// id, next layer of a layer feeding only a merge, dual-output id.
uint32_t skipdma_channel_ids(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                             LayerList const& all_layers);

// Drops every list that holds a DMA endpoint.
void remove_dma_endpoint_lists(std::vector<SharedComponentList>* lists);

void set_merge_layer_map_info(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                              LayerList const& all_layers, LayerDepths* depths);
void map_skipdma_load(std::shared_ptr<Layer> const& layer, LayerList const& pass_layers,
                      LayerList const& all_layers, LayerDepths* depths);

}  // namespace velmo
