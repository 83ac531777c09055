#pragma once
// The hardware placement of one layer inside one hardware pass: the components that
// run it, where its input comes from and its output goes to, its number on the mesh,
// its skip-DMA engines with the records that configure them, and what it needs to
// know when it follows a merge, feeds a Concatenate or is one of two alternate
// branches. Stored inside the layer (Layer::mapping()).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layer.h>

namespace velmo {

class Dense;

// Each skip-DMA channel has 256 register offsets in the first bank, and the second bank
// starts at 0x1000: only channels 0 to 15 can be programmed.
constexpr unsigned kSkipDmaRegisterChannels = 16;

// "skip-DMA channel <c> is beyond the 16 channels the skip-DMA registers address"
inline std::string unaddressable_skipdma_channel(unsigned channel) {
  return "skip-DMA channel " + std::to_string(channel) + " is beyond the " +
         std::to_string(kSkipDmaRegisterChannels) + " channels the skip-DMA registers address";
}

using ComponentList = std::vector<hw::Component>;
using SharedComponentList = std::shared_ptr<ComponentList>;

class Layer::Mapping {
 public:
  virtual ~Mapping() = default;

  // The components that run the layer (NPs or the HRC), in the mapper's order; never a
  // skip-DMA engine. The same list object appears in the sources and destinations of
  // linked layers, so sizes filled in once are seen through every link.
  SharedComponentList components;
};

// Extra information of a CNP layer whose first inbound layer is a merge layer.
struct MergeLayerMapInfo {
  bool is_add = false;
  uint32_t link_id = 0;
  std::shared_ptr<Dense> a_shift;       // shift of the deeper input
  std::shared_ptr<Dense> b_shift;       // shift of the shallower input
  std::shared_ptr<Dense> output_shift;
  bool dual_output = false;
  uint8_t dual_output_id = 0;
  bool not_first_in_pass = true;
};

struct SkipDmaStoreInfo {
  uint8_t fifo_depth = 0;
  uint8_t single_target = 0;
  uint8_t channel = 0;
};

struct SkipDmaLoadInfo {
  uint8_t np_layer = 0;
  uint8_t fifo_depth = 0;
  uint8_t channel = 0;
  uint32_t channel_offset = 0;
};

// The two consumers of an alternate layer.
struct AltLayerMapInfo {
  bool is_second = false;
  uint32_t nps_count = 0;
  uint8_t first_np_layer = 0;
};

class LayerMapping : public Layer::Mapping {
 public:
  uint8_t np_layer = 0;        // 0 on the HRC, 255 for a merge layer, else 1, 2, ... in pass order
  uint8_t next_np_layer = 255; // 255: not linked to a following layer
  uint8_t input_np_layer = 0;  // first layer of a later pass: how the previous pass's output reaches it
  bool p2p_in = false;
  bool p2p_out = true;
  std::unique_ptr<MergeLayerMapInfo> merge_info;
  std::unique_ptr<SkipDmaStoreInfo> skipdma_store_info;
  std::unique_ptr<SkipDmaStoreInfo> skipdma_store_dual_output_info;
  std::unique_ptr<SkipDmaLoadInfo> skipdma_load_info;
  std::unique_ptr<AltLayerMapInfo> alt_info;
  std::unique_ptr<uint32_t> output_channel_offset;  // absent means 0
  bool tnpb_skipdma = false;  // skipdma_stores are further inputs, not outputs
  std::vector<SharedComponentList> sources;
  std::vector<SharedComponentList> destinations;
  ComponentList skipdma_stores;
  ComponentList skipdma_loads;

  hw::Component const* skipdma_load() const { return skipdma_loads.empty() ? nullptr : &skipdma_loads.front(); }

  // Position of the ordinary store in skipdma_stores, or -1. With a dual output the
  // dual-output store is the last one and the ordinary store, when there is room for
  // it, the first.
  int get_skipdma_store_index() const {
    const size_t n = skipdma_stores.size();
    if (n == 0 || n > 2) return -1;
    if (n == 1 && dual()) return -1;
    return 0;
  }
  int get_skipdma_store_dual_output_index() const {
    if (!dual() || skipdma_stores.empty()) return -1;
    return static_cast<int>(skipdma_stores.size()) - 1;
  }

  hw::Component const* skipdma_store() const { return at(get_skipdma_store_index()); }
  hw::Component* skipdma_store() { return at(get_skipdma_store_index()); }
  hw::Component const* skipdma_store_dual_output() const { return at(get_skipdma_store_dual_output_index()); }
  hw::Component* skipdma_store_dual_output() { return at(get_skipdma_store_dual_output_index()); }

  // Inputs: every source list, then the loads (and the stores of a TNP-B layer).
  ComponentList input_components() const;
  // Outputs: every destination list, then the stores (unless a TNP-B layer's).
  ComponentList output_components() const;
  // The same lists, without a copy when they are one of the mapping's lists as it stands
  // (a single source or destination list and nothing to add, as for most layers); else
  // built into *storage.
  ComponentList const& input_components(ComponentList* storage) const;
  ComponentList const& output_components(ComponentList* storage) const;

 private:
  bool dual() const { return merge_info && merge_info->dual_output; }
  hw::Component const* at(int i) const { return i < 0 ? nullptr : &skipdma_stores[size_t(i)]; }
  hw::Component* at(int i) { return i < 0 ? nullptr : &skipdma_stores[size_t(i)]; }
};

// The layer's mapping as a LayerMapping, or null when it holds none.
std::shared_ptr<LayerMapping> layer_mapping(Layer const& layer);

}  // namespace velmo
