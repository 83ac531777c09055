/*
 * Turns each mapped NP's register block into a CnpImage and places an NP's first filter among the
 * layer's own filters. images_of is the usual entry; filter_offset and layer_first_filter are
 * meant to be used together: take the offset for the layer type, then subtract it from each
 * image's first filter.
 */
#include "support/told_v2_np_image.h"

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>

namespace velmo::testing::v2 {

std::vector<CnpImage> images_of(LayerMapping const& mapping, Blocks const& blocks, std::vector<std::string>* problems) {
  std::vector<CnpImage> images;
  for (auto const& component : *mapping.components) {
    Block const* block = find_block(blocks, component.ident, dma::Target::NpRegisters);
    // A component whose register block is missing or shorter than the full register image is
    // reported and skipped, so the result can hold fewer images than the mapping has components.
    if (!block || block->payload.size() < regs::NP_REGISTER_WORDS) {
      problems->push_back("registers: chip none for " + np_text(component.ident));
      continue;
    }
    images.push_back({component.ident, block->payload});
  }
  return images;
}

bool is_depthwise(LayerType type) {
  return type == LayerType::DepthwiseConv2D || type == LayerType::DepthwiseConv2DTranspose ||
         type == LayerType::DepthwiseBufferTempConv;
}

uint32_t filter_offset(LayerMapping const& mapping, LayerType type) {
  const bool buffered = type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv;
  // Buffered types always get 0. For example, an output offset of 16 stays 16 for a Conv2D but
  // becomes 0 for a BufferTempConv.
  return !buffered && mapping.output_channel_offset ? *mapping.output_channel_offset : 0;
}

uint32_t layer_first_filter(CnpImage const& image, uint32_t offset) {
  const uint32_t first = image.first_filter();
  // With offset 16, a first filter of 20 gives 4. A first filter of 3 is already below the offset,
  // so it is returned unchanged as 3.
  return first >= offset ? first - offset : first;
}

}  // namespace velmo::testing::v2
