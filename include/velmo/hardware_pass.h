#pragma once
// One pass of a hardware sequence: layers the mesh runs at the same time. While the
// pass lives its layers hold the mappings it built.

#include <memory>
#include <vector>

#include <velmo/alternate_readers.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/sequence.h>

namespace velmo {

class HardwarePass : public Sequence::Pass {
 public:
  using LayerList = std::vector<std::shared_ptr<Layer>>;
  using ComponentLists = std::vector<std::vector<hw::Component>>;

  // The first pass of a sequence, fed through `dma_endpoint`. `alternates` says how the
  // generation runs the readers of an alternate layer.
  HardwarePass(LayerList const& pass_layers, LayerList const& all_layers, ComponentLists const& components,
               hw::Ident dma_endpoint, AlternateReaders alternates = AlternateReaders::joined);
  // A later pass: fed through the DMA endpoint that the previous pass's last layer
  // sends to, and linked to that layer.
  HardwarePass(LayerList const& pass_layers, LayerList const& all_layers, ComponentLists const& components,
               std::shared_ptr<HardwarePass> previous, AlternateReaders alternates = AlternateReaders::joined);
  ~HardwarePass() override;

  HardwarePass(HardwarePass const&) = delete;
  HardwarePass& operator=(HardwarePass const&) = delete;

  size_t size() const { return layers.size(); }

 private:
  void remember_mappings();

  // The mappings this pass stored; a layer mapped again since keeps its newer mapping
  // when this pass goes away.
  std::vector<std::weak_ptr<Layer::Mapping>> stored_;
};

}  // namespace velmo
