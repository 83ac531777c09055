// The second-generation memory sizer: input, weight and external bytes of one component
// of a layer. Sizes are formed in 64 bits; one that does not fit 32 bits comes back as
// 0xFFFFFFFF, never as a wrapped small value that would look as if it fits.

#include <algorithm>
#include <stdexcept>

#include <velmo/graph_queries.h>
#include <velmo/layer.h>

#include "v2/program/fnp_input_geometry.h"
#include "v2/program/input_conv_recording.h"
#include "v2/program/output_routing.h"
#include "v2/program/recorders.h"
#include "v2/program/size_arithmetic.h"
#include "v2/program/weight_sizes.h"

namespace velmo::v2 {

namespace {

constexpr const char* kInvalidLayerType = "Invalid v2 layer type.";
// Input-SRAM words kept for the second operand of an Add merged into the layer.
constexpr uint32_t kAddInputWords = 512;

bool is_cnp(hw::Type type) { return type == hw::Type::CNP1 || type == hw::Type::CNP2; }

uint32_t bytes_of_words(uint64_t words_32b) { return saturate32(mul64(words_32b, 4)); }

// Bytes of w 100-bit weight words, packed: (100 w + 7) / 8.
uint32_t bytes_of_100b_words(uint32_t words) { return saturate32((uint64_t{words} * 100 + 7) / 8); }

uint32_t add_input_words(Layer const& layer) {
  auto inbound = layer.inbound_layers();
  return !inbound.empty() && inbound.front()->params()->layer_type() == LayerType::Add ? kAddInputWords : 0;
}

uint32_t param(Layer const& layer, const char* key) { return static_cast<uint32_t>(layer.params()->get(key)); }
uint32_t fifo_size_or_zero(Layer const& layer) {
  return static_cast<uint32_t>(layer.params()->get_or("fifo_size", 0));
}
uint32_t input_channels(Layer const& layer) { return layer.input_dimensions().front()[2]; }

}  // namespace

uint32_t MemorySizerImpl::get_weight_memory_size(std::shared_ptr<Layer> const& layer,
                                                 hw::Component const& component) const {
  const LayerType type = layer->params()->layer_type();
  switch (type) {
    case LayerType::Add:
    case LayerType::Concatenate:
    case LayerType::Dequantizer:
    case LayerType::StatefulRecurrentLegacy: return 0;
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      if (!is_cnp(component.type)) return 0;
      return bytes_of_100b_words(conv2d_cnp_formatted_weight_100b_size(
          param(*layer, "kernel_size"), np_details_of(component).filters, input_channels(*layer),
          static_cast<uint8_t>(param(*layer, "weights_bits"))));
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      if (!is_cnp(component.type)) return 0;
      return bytes_of_100b_words(dwc_ch_cont_100b_size(param(*layer, "kernel_size"), np_details_of(component).filters,
                                                       static_cast<uint8_t>(param(*layer, "weights_bits"))));
    case LayerType::BufferTempConv:
      if (component.type != hw::Type::TNP_B) return 0;
      return bytes_of_100b_words(buffer_temp_conv_tnp_formatted_weight_100b_size(
          param(*layer, "fifo_size"), np_details_of(component).filters, input_channels(*layer)));
    case LayerType::DepthwiseBufferTempConv:
      if (component.type != hw::Type::TNP_B) return 0;
      return bytes_of_100b_words(depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(
          param(*layer, "fifo_size"), np_details_of(component).filters));
    case LayerType::InputConv2D: return bytes_of_words(get_hrc_sram_size(*layer));
    // An FNP2 keeps its weights outside the NP (the external size).
    case LayerType::Dense1D:
      return component.type == hw::Type::FNP3 ? bytes_of_words(get_fnp_sram_size(*layer)) : 0;
    default: throw std::invalid_argument(kInvalidLayerType);
  }
}

uint32_t MemorySizerImpl::get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                                std::shared_ptr<Layer> const& first_layer) const {
  const LayerType type = layer->params()->layer_type();
  switch (type) {
    case LayerType::Add:
    case LayerType::Concatenate:
    case LayerType::InputConv2D:
    case LayerType::Dequantizer:
    case LayerType::StatefulRecurrentLegacy: return 0;
    case LayerType::Conv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose: {
      // The split these sizes describe is made from the computed convolution and pooling.
      if (type == LayerType::Conv2D || type == LayerType::DepthwiseConv2D) {
        (void)dynamic_cast<HasConvParams const&>(*layer);
        (void)dynamic_cast<HasPoolParams const&>(*layer);
      }
      if (!is_cnp(component.type)) return 0;
      // Rows of whole 32-bit words, per channel, for the NP's overlapped share.
      hw::NpDetails const& details = np_details_of(component);
      const uint64_t width = details.overlapped_partition.shape[0];
      const uint64_t height = details.overlapped_partition.shape[1];
      const uint64_t channels = details.spatial_partition.shape[2];
      const uint64_t row_words = ceil_div(ceil_div(mul64(layer->input_bits(), width), 8), 4);
      return bytes_of_words(uint64_t{saturate32(mul64(mul64(row_words, channels), height))} + add_input_words(*layer));
    }
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseBufferTempConv: {
      if (component.type != hw::Type::TNP_B) return 0;
      // The FIFO keeps fifo_size frames plus the one arriving, each in 64-word units.
      hw::NpDetails const& details = np_details_of(component);
      const uint64_t width = details.overlapped_partition.shape[0];
      const uint64_t height = details.overlapped_partition.shape[1];
      const uint64_t channels = round_up(details.spatial_partition.shape[2], 4);
      const uint64_t frame = round_up(
          ceil_div(mul64(mul64(mul64(channels, layer->input_bits()), height), width), 32), 64);
      return bytes_of_words(mul64(uint64_t{fifo_size_or_zero(*layer)} + 1, frame));
    }
    case LayerType::Dense1D: return bytes_of_words(get_fnp_input_size(*layer, first_layer.get() == layer.get()));
    default: throw std::invalid_argument(kInvalidLayerType);
  }
}

uint32_t MemorySizerImpl::get_external_memory_size(std::shared_ptr<Layer> const& layer,
                                                   hw::Component const& component, bool dual_output,
                                                   bool multi_pass) const {
  if (component.type == hw::Type::FNP2) return bytes_of_words(get_fnp_sram_size(*layer));
  if (component.type != hw::Type::SKIP_DMA_STORE) return 0;

  const LayerType type = layer->params()->layer_type();
  if (type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv) {
    // fifo_size + 1 input frames, each position's channels packed into whole words.
    const Shape input = layer->input_dimensions().front();
    const uint64_t frames = layer->params()->has("fifo_size") ? uint64_t{param(*layer, "fifo_size")} + 1 : 0;
    const uint64_t position_words = ceil_div(mul64(input[2], layer->input_bits()), 32);
    return bytes_of_words(mul64(mul64(mul64(frames, input[0]), input[1]), position_words));
  }

  // A stored frame: each row of each channel closed to a whole 32-bit word.
  const Shape shape = dual_output ? layer->input_dimensions().front() : layer->output_dimensions();
  const uint8_t bits = dual_output ? layer->input_bits() : layer->output_bits();
  const uint64_t frame_words = mul64(mul64(ceil_div(mul64(bits, shape[0]), 32), shape[1]), shape[2]);

  // Frames kept: 2 between passes; within a pass 3, plus how many layers deeper than
  // this one the farthest consumer sits.
  uint64_t frames = 2;
  if (!multi_pass) {
    frames = 3;
    LayerDepths depths;
    const unsigned depth = get_layer_depth(layer, &depths);
    unsigned widest = 0;
    for (auto const& out : layer->outbound_layers()) {
      const unsigned out_depth = get_layer_depth(out, &depths);
      if (out_depth > depth) widest = std::max(widest, out_depth - depth);
    }
    frames += widest;
  }
  return bytes_of_words(mul64(frames, frame_words));
}

}  // namespace velmo::v2
