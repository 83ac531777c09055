/*
 * Works out the per-NP size words twice: chip_np_words reads them from the register images, and
 * host_np_words recomputes them from the layer's parameters and each component's partitions. Both
 * write into a Computation under the same "<NP> <what>" keys, so the two results can be compared
 * entry by entry. Callers must pass chip_np_words the same buffered flag that host_np_words
 * derives from the layer type, or the input-words and frame-blocks entries will not line up.
 */
#include "support/told_v2_np_words.h"

#include <string>

#include "support/told_layers.h"
#include "support/told_v2_host.h"
#include "support/told_v2_records.h"
#include "support/told_v2_sizes.h"

namespace velmo::testing::v2 {

namespace {

// The shared key format is what pairs each chip entry with its host entry for the same NP.
std::string named(hw::Ident const& np, const char* what) { return np_text(np) + " " + what; }

}  // namespace

void chip_np_words(std::vector<CnpImage> const& images, bool buffered, Computation* chip) {
  for (auto const& image : images) {
    auto const& w = image.w;
    // For a TNP-B, this word holds the FIFO depth instead, so input words are left out of the
    // comparison.
    if (!buffered) chip->set(named(image.np, "input words"), field(w[kWordInputWords], kInputWords));
    chip->set(named(image.np, "input container columns"), field(w[kWordChannelContent], regs::REG11_ICONT_SIZE));
    chip->set(named(image.np, "weight words a channel"), field(w[kWordChannelContent], regs::kChannelContentField));
    chip->set(named(image.np, "filter groups"), field(w[kWordFilterGroups], kFilterGroups));
    chip->set(named(image.np, "row words"), field(w[kWordRows], regs::CNP8_CPK_ICONT_SIZE));
    chip->set(named(image.np, "row bytes"), field(w[kWordRows], regs::CNP8_CPK_CHCONT_SIZE));
    if (buffered) chip->set(named(image.np, "frame blocks"), field(w[kWordFrame], regs::SP1_TNP_BUFFER_SIZE));
  }
}

void host_np_words(Layer const& layer, LayerMapping const& mapping, Computation* host) {
  const LayerType type = layer.params()->layer_type();
  const bool transposed = type == LayerType::Conv2DTranspose || type == LayerType::DepthwiseConv2DTranspose;
  const bool buffered = type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv;
  const bool depthwise = type == LayerType::DepthwiseConv2D || type == LayerType::DepthwiseConv2DTranspose ||
                         type == LayerType::DepthwiseBufferTempConv;
  const uint64_t b = host_input_bits(layer);
  const uint32_t kernel = uint32_t(param_or(layer, "kernel_size", 1));
  // Transposed layers take 8-bit weights whatever the parameter says.
  const uint32_t weights_bits = transposed ? 8 : uint32_t(param_or(layer, "weights_bits", 8));
  for (auto const& component : *mapping.components) {
    // A component without NP details gets no host entries, so a chip entry for that NP has nothing
    // to match.
    if (!component.np_details) continue;
    auto const& details = *component.np_details;
    const hw::Ident np = component.ident;
    const uint64_t w = details.overlapped_partition.shape[0], h = details.overlapped_partition.shape[1];
    const uint64_t c = details.spatial_partition.shape[2], n = details.filters;
    // A channel's row of the share in whole words, and in bytes.
    const uint64_t row_bytes = round_up4(ceil_div(b * w, 8)), words_a_row = ceil_div(b * w, 32);
    // Continuing that example with h=6 and c=3: 8*3/4 is 6 words a row, times 6 rows gives 36.
    if (!buffered) host->set(named(np, "input words"), h * (row_bytes * c / 4));
    host->set(named(np, "input container columns"),
              round_up4((transposed ? 2 : 1) * uint64_t(details.spatial_partition.shape[0])));
    uint64_t channel_words = 0;
    if (buffered) {
      channel_words = depthwise ? 1 : buffered_channel_words(uint32_t(n));
    } else if (depthwise) {
      channel_words = depthwise_channel_words(kernel, uint32_t(n), weights_bits);
    } else {
      channel_words = conv_channel_words(kernel, uint32_t(n), weights_bits);
    }
    host->set(named(np, "weight words a channel"), channel_words);
    // Filters come in groups of 8, rounded up: 20 filters make 3 groups.
    host->set(named(np, "filter groups"), depthwise ? 1 : (n + 7) / 8);
    if (buffered) {
      // A TNP-B reads a line of channels per column.
      host->set(named(np, "row words"), round_up4(c) * w / 4);
      host->set(named(np, "row bytes"), round_up4(c));
      // The frame is counted in bits, then 32-bit words, then 64-word blocks. For example,
      // 10*6*4*4 gives 960 bits, which is 30 words and so 1 block.
      host->set(named(np, "frame blocks"), ceil_div(ceil_div(w * h * b * round_up4(c), 32), 64));
    } else if (depthwise) {
      // A depthwise NP reads plane by plane.
      host->set(named(np, "row words"), words_a_row);
      // Here the row bytes cover the whole plane: 2 words a row over 6 rows gives 48.
      host->set(named(np, "row bytes"), 4 * words_a_row * h);
    } else {
      host->set(named(np, "row words"), row_bytes * c / 4);
      host->set(named(np, "row bytes"), row_bytes);
    }
  }
}

}  // namespace velmo::testing::v2
