#include "support/told_v1.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer.h>
#include <velmo/layer_types.h>
#include <velmo/layers.h>
#include <velmo/register_field.h>
#include <velmo/sequence.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/program_decode.h"
#include "support/told_layers.h"
#include "support/told_v1_compare.h"
#include "support/told_v1_weights.h"
#include "v1/np_registers.h"

namespace velmo::testing::v1 {

// --- the layer the chip computes, against the host's ------------------------------------

using namespace detail;

namespace {

// The HRC's configuration block: its register words, at a byte offset, and the word
// that selects the SRAM the next block fills.
constexpr uint32_t kHrcRegisterWords = 8;
constexpr uint16_t kHrcRegistersOffset = 8;
constexpr uint16_t kHrcSelectOffset = 32;

std::string pooling_text(uint32_t size, uint32_t stride, bool global) {
  if (global) return "global average";
  if (size <= 1 && stride <= 1) return "none";
  return "max " + std::to_string(size) + " stride " + std::to_string(stride);
}

std::string host_pooling_text(PoolSettings const& pool) {
  if (pool.type == PoolType::Average && pool.window_x == -1) return "global average";
  if (pool.type == PoolType::Average) {
    return "average " + std::to_string(pool.window_x) + "x" + std::to_string(pool.window_y);
  }
  if (pool.type != PoolType::Max) return "none";
  // The layer's settings already take a negative stride as the window; the host pools a
  // stride of 0 by 1.
  const int sx = std::max(pool.stride_x, 1);
  const int sy = std::max(pool.stride_y, 1);
  if (pool.window_x == pool.window_y && sx == sy) return pooling_text(uint32_t(pool.window_x), uint32_t(sx), false);
  return "max " + std::to_string(pool.window_x) + "x" + std::to_string(pool.window_y) + " stride " +
         std::to_string(sx) + "x" + std::to_string(sy);
}

std::string sides(int x, int y) { return std::to_string(x) + "x" + std::to_string(y); }
std::string square(uint32_t side) { return sides(int(side), int(side)); }

// Along one axis of a convolution of kernel `kernel`, stride `stride` and leading padding
// `lead` over `extent` inputs: the outputs whose kernel centre falls on the part's inputs
// [start, start + size), and the inputs those outputs read.
struct Reach {
  int64_t first_out = 0, last_out = -1;
  int64_t first_in = 0, last_in = -1;
};

Reach reach(uint32_t start, uint32_t size, uint32_t lead, uint32_t stride, uint32_t kernel, uint32_t extent) {
  Reach r;
  const int64_t half = kernel / 2, s = std::max<uint32_t>(stride, 1);
  // Padded positions of the part's first and last input; output o centres on o s + half.
  const int64_t low = int64_t{lead} + start, high = int64_t{lead} + start + size - 1;
  r.first_out = low > half ? (low - half + s - 1) / s : 0;
  r.last_out = high >= half ? (high - half) / s : -1;
  r.first_in = std::max<int64_t>(r.first_out * s - lead, 0);
  r.last_in = std::min<int64_t>(r.last_out * s + kernel - 1 - lead, int64_t{extent} - 1);
  return r;
}

// What one axis of a CNP's part reads and, unpooled, writes, against the host's
// convolution: the cut holds every input its outputs read.
void compare_reach(const char* axis, uint32_t start, uint32_t size, uint32_t cut, uint32_t cut_size, uint32_t out,
                   uint32_t out_size, bool pooled, Reach const& host, Differences* d) {
  const std::string part = std::string(" of the part at ") + axis + " " + std::to_string(start);
  if (host.last_out < host.first_out) return;
  const int64_t cut_last = int64_t{cut} + cut_size - 1;
  if (cut > host.first_in || cut_last < host.last_in) {
    d->add(std::string("input ") + axis + "s read" + part, span(cut, cut_last), span(host.first_in, host.last_in));
  }
  if (!pooled) {
    d->add(std::string("output ") + axis + "s" + part, span(out, int64_t{out} + out_size - 1),
           span(host.first_out, host.last_out));
  }
}

// Boxes (x, y, f) that must fill a w x h x f volume exactly once.
struct Box {
  uint32_t x, y, f, w, h, n;
};

std::string tiling_text(std::vector<Box> const& boxes, uint32_t w, uint32_t h, uint32_t f) {
  uint64_t volume = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    Box const& a = boxes[i];
    if (uint64_t{a.x} + a.w > w || uint64_t{a.y} + a.h > h || uint64_t{a.f} + a.n > f) return "a part outside";
    volume += uint64_t{a.w} * a.h * a.n;
    for (size_t j = 0; j < i; ++j) {
      Box const& b = boxes[j];
      const bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y ||
                         a.f + a.n <= b.f || b.f + b.n <= a.f;
      if (!apart) return "overlapping parts";
    }
  }
  if (volume != uint64_t{w} * h * f) return std::to_string(volume) + " of " + std::to_string(uint64_t{w} * h * f);
  return "";
}

std::string extent(uint32_t w, uint32_t h, uint32_t c) {
  return std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);
}

// --- weights ---

// The first weight of a CNP's filters that it is told otherwise than the host reads it.
// The weights are read by the image's layout: when its kernel, widths or filters are not
// the layer's, that difference is already told and the weights are not compared.
void compare_cnp_weights(Layer const& layer, ToldCnp const& t, std::vector<Block> const& blocks, Differences* d) {
  LayerParams const& params = *layer.params();
  const bool separable = params.layer_type() == LayerType::SeparableConvolutional;
  const int bits = params.get("weights_bits");
  const Shape input = layer.input_dimensions().at(0);
  const uint32_t channels = input[2], k = t.kernel;
  const bool layout_told =
      separable ? t.depthwise_bits == uint32_t(bits) && t.pointwise_bits == uint32_t(bits) &&
                      t.pointwise_rows == pointwise_channel_rows(t.filters, uint32_t(bits))
                : (t.weights_bits == uint32_t(bits) || t.weights_bits == 0) &&
                      t.weight_words == cnp_channel_words(k, uint32_t(bits), t.filters);
  if (t.separable != separable || !layout_told || k != uint32_t(params.get("kernel_width")) ||
      uint64_t{t.first_filter} + t.filters > layer.output_dimensions()[2]) {
    return;
  }
  const HostWeights host_weights(layer, "weights");
  std::vector<std::vector<uint32_t>> memories;
  for (auto const& block : blocks) {
    if (block.target == dma::Target::NpWeights) memories.push_back(block.payload);
  }
  if (!t.separable) {
    if (memories.size() != 1) return d->missing("an NP of its mapping has no weight memory");
    std::vector<uint32_t> const& words = memories.front();
    for (uint32_t i = 0; i < t.filters; ++i)
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < k; ++y)
          for (uint32_t x = 0; x < k; ++x) {
            const int32_t chip = cnp_weight(words, t, i, c, y, x);
            const int32_t host = host_weights({t.first_filter + i, c, y, x});
            if (chip != host) return d->add(weight_text(t.first_filter + i, c, y, x), chip, host);
          }
    return;
  }
  if (memories.size() != 2) return d->missing("an NP of its mapping has no depthwise and pointwise weights");
  const std::vector<int32_t> depthwise = depthwise_weights(memories[0], t.depthwise_bits, k, channels);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t y = 0; y < k; ++y)
      for (uint32_t x = 0; x < k; ++x) {
        const int32_t chip = depthwise[(size_t{c} * k + y) * k + x];
        const int32_t host = host_weights({0, c, y, x});
        if (chip != host) return d->add("depthwise " + weight_text(0, c, y, x), chip, host);
      }
  // Each channel's pointwise rows as word 20 counts them; past them, the block's padding.
  const HostWeights host_pointwise(layer, "weights_pw");
  std::vector<uint32_t> pointwise = memories[1];
  pointwise.resize(size_t{channels} * 2 * t.pointwise_rows, 0u);
  const std::vector<int32_t> mix = pointwise_weights(pointwise, t.pointwise_bits, channels, t.filters);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < t.filters; ++i) {
      const int32_t chip = mix[size_t{c} * t.filters + i];
      const int32_t host = host_pointwise({t.first_filter + i, c, 0, 0});
      if (chip != host) return d->add("pointwise " + weight_text(t.first_filter + i, c, 0, 0), chip, host);
    }
}

// The first weight of the HRC's filters that it is told otherwise than the host reads
// it (weights [row, column, channel, filter]).
void compare_hrc_weights(Layer const& layer, ToldHrc const& t, std::array<std::vector<uint32_t>, 3> const& banks,
                         Differences* d) {
  const Shape weights = layer.variables()->get("weights")->dimensions();
  // Another kernel or channel count lays the banks out otherwise: that difference is told.
  if (t.kernel != weights[0] || t.channels != weights[2]) return;
  const HostWeights host_weights(layer, "weights");
  for (uint32_t f = 0; f < weights[3]; ++f)
    for (uint32_t c = 0; c < weights[2]; ++c)
      for (uint32_t y = 0; y < weights[0]; ++y)
        for (uint32_t x = 0; x < weights[1]; ++x) {
          const int32_t chip = hrc_weight(banks, t, f, c, y, x);
          const int32_t host = host_weights({y, x, c, f});
          if (chip != host) return d->add(weight_text(f, c, y, x), chip, host);
        }
}

// --- CNP layers ---

void check_cnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next,
                     DecodedRecord const* next_record, Differences* d) {
  LayerParams const& params = *layer.params();
  auto const& conv_layer = dynamic_cast<ConvolutionLayer const&>(layer);
  const bool separable = params.layer_type() == LayerType::SeparableConvolutional;
  const Shape input = layer.input_dimensions().at(0);
  const Shape output = layer.output_dimensions();
  const ConvCalculatedParams& conv = conv_layer.conv_calculated_params();
  const PoolingCalculatedParams& pool = conv_layer.pool_calculated_params();
  const bool activation = layer.has_activation();
  const int host_stride_x = std::max(params.get("stride_x"), 1);
  const int host_stride_y = std::max(params.get("stride_y"), 1);
  const uint32_t input_bits = host_input_bits(layer);

  std::vector<Box> inputs, outputs;
  bool pool_top = false, pool_bottom = false, pool_left = false, pool_right = false;
  const std::vector<hw::Component> components = components_of(layer);
  for (auto const& component : components) {
    const std::vector<Block> blocks = blocks_of(record, component.ident);
    const auto regs = payload(blocks, dma::Target::NpRegisters);
    if (!regs) {
      d->missing("an NP of its mapping has no register image");
      continue;
    }
    const ToldCnp t = decode_cnp(*regs);
    check_reconfiguration(component.ident, *regs, next, next_record, d);
    d->add("mode", t.separable ? "separable" : "standard", separable ? "separable" : "standard");
    d->add("NPs of the layer", t.np_count, static_cast<int64_t>(components.size()));
    d->add("input bits", t.input_bits, input_bits);
    const int bits = params.get("weights_bits");
    const uint32_t kernel = static_cast<uint32_t>(params.get("kernel_width"));
    if (separable) {
      d->add("depthwise weights bits", t.depthwise_bits, bits);
      d->add("pointwise weights bits", t.pointwise_bits, bits);
      d->add("depthwise weight words", t.depthwise_words,
             static_cast<int64_t>(depthwise_memory_words(kernel, input[2], uint32_t(bits))));
      d->add("pointwise rows of a channel", t.pointwise_rows,
             static_cast<int64_t>(pointwise_channel_rows(t.filters, uint32_t(bits))));
    } else {
      const bool either = t.weights_bits == 0 && (bits == 1 || bits == 2);
      if (!either) d->add("weights bits", t.weights_bits, bits);
      d->add("weight words of a channel", t.weight_words,
             static_cast<int64_t>(cnp_channel_words(kernel, uint32_t(bits), t.filters)));
      // A separable image has no such count: the mode's difference is told.
      if (!t.separable) d->add("filters counted by the weight layout", t.layout_filters, t.filters);
    }
    d->add("activation", yes_no(t.activation), yes_no(activation));
    if (activation) d->add("activation bits", t.act_bits, layer.output_bits());
    d->add("kernel", square(t.kernel), sides(params.get("kernel_width"), params.get("kernel_height")));
    d->add("stride", std::to_string(t.stride),
           host_stride_x == host_stride_y ? std::to_string(host_stride_x) : sides(host_stride_x, host_stride_y));
    d->add("padding", "Same", params.get("padding") == static_cast<int>(Padding::Same) ? "Same" : "Valid");
    // Which padded rows and columns hold the part's kernel centres: the part starts off
    // the stride's phase when its first padded row is odd.
    d->add("stride phase of the part at row " + std::to_string(t.part_y), t.phase_y,
           (conv.padding.lead_y + t.part_y) % uint32_t(host_stride_y) != 0);
    d->add("stride phase of the part at column " + std::to_string(t.part_x), t.phase_x,
           (conv.padding.lead_x + t.part_x) % uint32_t(host_stride_x) != 0);
    d->add("pooling", pooling_text(t.pool_size, t.pool_stride, t.global_pool), host_pooling_text(conv_layer.pooling()));
    pool_top |= t.pool_pad_top;
    pool_bottom |= t.pool_pad_bottom;
    pool_left |= t.pool_pad_left;
    pool_right |= t.pool_pad_right;
    // A row of every channel, in words, of the part's cut at the host's input bits; the
    // input packet SRAM holds the cut's rows of them, or more for the next pass's layer.
    const uint32_t container = row_bytes(t.cut_width, input_bits);
    const std::string channels = " (" + std::to_string(input[2]) + " channels)";
    d->add("input row bytes of a channel", t.container, container);
    d->add("input row words" + channels, t.row_words, static_cast<int64_t>(row_words(container, input[2])));
    const uint64_t sram_words = uint64_t{t.cut_height} * ((uint64_t{container} * input[2] * 8 + 31) >> 5);
    if (!decode_reconfiguration(*regs).present) {
      d->add("input SRAM words" + channels, t.input_sram_words, static_cast<int64_t>(sram_words));
    } else if (t.input_sram_words < sram_words) {
      d->add("input SRAM words" + channels, std::to_string(t.input_sram_words),
             "at least " + std::to_string(sram_words));
    }
    d->add("width of the part at column " + std::to_string(t.part_x) + " rounded up to 4", t.part_width_rounded,
           (uint64_t{t.part_width} + 3) / 4 * 4);
    d->add("filter groups of eight", t.filter_groups, (uint64_t{t.filters} + 7) / 8);
    const bool pooled = conv_layer.pooling().type != PoolType::NoPooling;
    compare_reach("row", t.part_y, t.part_height, t.cut_y, t.cut_height, t.out_y, t.out_height, pooled,
                  reach(t.part_y, t.part_height, conv.padding.lead_y, host_stride_y, params.get("kernel_height"),
                        input[1]),
                  d);
    compare_reach("column", t.part_x, t.part_width, t.cut_x, t.cut_width, t.out_x, t.out_width, pooled,
                  reach(t.part_x, t.part_width, conv.padding.lead_x, host_stride_x, params.get("kernel_width"),
                        input[0]),
                  d);
    inputs.push_back({t.part_x, t.part_y, t.first_filter, t.part_width, t.part_height, t.filters});
    outputs.push_back({t.out_x, t.out_y, t.first_filter, t.out_width, t.out_height, t.filters});

    if (const auto words = payload(blocks, dma::Target::NpThresholds)) {
      const std::vector<ToldNeuron> neurons = decode_cnp_thresholds(*words, t.filters);
      d->add("filters in the threshold memory", neurons.size(), t.filters);
      if (activation) compare_neurons(layer, neurons, t.first_filter, "filter", d);
    } else {
      d->missing("an NP of its mapping has no threshold memory");
    }
    compare_cnp_weights(layer, t, blocks, d);
  }
  const uint32_t filters = output[2];
  const std::string input_tiles = tiling_text(inputs, input[0], input[1], filters);
  if (!input_tiles.empty()) d->add("input parts", input_tiles, extent(input[0], input[1], filters));
  // A global pooling's NPs are told their convolution outputs, which it takes to one.
  const bool global = conv_layer.pooling().type == PoolType::Average;
  const uint32_t out_width = global ? conv.out_width : output[0];
  const uint32_t out_height = global ? conv.out_height : output[1];
  const std::string output_tiles = tiling_text(outputs, out_width, out_height, filters);
  if (!output_tiles.empty()) d->add("output blocks", output_tiles, extent(out_width, out_height, filters));
  d->add("pool padding top", yes_no(pool_top), yes_no(pool.padding.lead_y > 0));
  d->add("pool padding bottom", yes_no(pool_bottom), yes_no(pool.padding.trail_y > 0));
  d->add("pool padding left", yes_no(pool_left), yes_no(pool.padding.lead_x > 0));
  d->add("pool padding right", yes_no(pool_right), yes_no(pool.padding.trail_x > 0));
}

// --- the HRC ---

void check_hrc_layer(Layer const& layer, DecodedRecord const& record, Differences* d) {
  LayerParams const& params = *layer.params();
  auto const& conv_layer = dynamic_cast<ConvolutionLayer const&>(layer);
  const std::vector<Block> blocks = blocks_of(record, hw::Ident{0, 0, 0, 0});
  std::optional<std::vector<uint32_t>> regs, thresholds;
  std::array<std::vector<uint32_t>, 3> banks;
  uint32_t select = 0;
  for (auto const& block : blocks) {
    if (block.target == dma::Target::ConfigRegisters && block.offset == kHrcRegistersOffset &&
        block.payload.size() >= kHrcRegisterWords) {
      regs = block.payload;
    } else if (block.target == dma::Target::ConfigRegisters && block.offset == kHrcSelectOffset &&
               !block.payload.empty()) {
      select = block.payload.front();
    } else if (block.target == dma::Target::HrcSram) {
      // The SRAM the select word names: a weight bank or the threshold block.
      if (get_field(select, velmo::v1::HRC_SRAM_SELECT_TH_STP)) thresholds = block.payload;
      if (get_field(select, velmo::v1::HRC_SRAM_SELECT_R)) banks[0] = block.payload;
      if (get_field(select, velmo::v1::HRC_SRAM_SELECT_G)) banks[1] = block.payload;
      if (get_field(select, velmo::v1::HRC_SRAM_SELECT_B)) banks[2] = block.payload;
    }
  }
  if (!regs) {
    d->missing("the HRC has no register words");
    return;
  }
  const ToldHrc t = decode_hrc(*regs);
  d->add("kernel", square(t.kernel), sides(params.get("kernel_width"), params.get("kernel_height")));
  d->add("activation bits", t.act_bits, layer.output_bits());
  d->add("input channels", t.channels, layer.input_dimensions().at(0)[2]);
  d->add("stride x", t.stride_x, std::max(params.get("stride_x"), 1));
  d->add("stride y", t.stride_y, std::max(params.get("stride_y"), 1));
  // The layer computes any padding but Same as Valid.
  const PaddingParams& pad = conv_layer.conv_calculated_params().padding;
  const auto padding_text = [](bool valid, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
    if (valid) return std::string("Valid");
    return "Same (top " + std::to_string(top) + ", bottom " + std::to_string(bottom) + ", left " +
           std::to_string(left) + ", right " + std::to_string(right) + ")";
  };
  d->add("padding", padding_text(t.valid, t.pad_top, t.pad_bottom, t.pad_left, t.pad_right),
         padding_text(params.get("padding") != static_cast<int>(Padding::Same), pad.lead_y, pad.trail_y, pad.lead_x,
                      pad.trail_x));
  // Every plane of the input is padded with the one value.
  const uint32_t planes = std::min<uint32_t>(layer.input_dimensions().at(0)[2], uint32_t(t.padding_values.size()));
  for (uint32_t c = 0; c < planes; ++c) {
    d->add("padding value (channel " + std::to_string(c) + ")", t.padding_values[c],
           params.get_or("padding_value", 0));
  }
  // The HRC pools 2 rows, 2 columns or both, its stride its window.
  PoolSettings told_pool;
  told_pool.type = PoolType::Max;
  told_pool.window_x = told_pool.stride_x = t.pool_columns ? 2 : 1;
  told_pool.window_y = told_pool.stride_y = t.pool_rows ? 2 : 1;
  d->add("pooling", host_pooling_text(told_pool), host_pooling_text(conv_layer.pooling()));
  d->add("filters", t.filters, params.get("filters"));
  compare_hrc_weights(layer, t, banks, d);
  if (!thresholds) {
    d->missing("the HRC has no threshold block");
    return;
  }
  const std::vector<ToldNeuron> neurons = decode_hrc_thresholds(*thresholds, t.filters);
  d->add("filters in the threshold block", neurons.size(), t.filters);
  if (layer.has_activation()) compare_neurons(layer, neurons, 0, "filter", d);
}

// --- the program information ---

std::vector<uint32_t> dims_of(Shape const& shape) {
  std::vector<uint32_t> dims;
  for (uint32_t i = 0; i < shape.ndims(); ++i) dims.push_back(shape[i]);
  return dims;
}

// The dimensions, or "none".
std::string listed(std::vector<uint32_t> const& values, const char* separator) {
  std::string text;
  for (auto value : values) text += (text.empty() ? "" : separator) + std::to_string(value);
  return text.empty() ? "none" : text;
}

// What the information part tells of the sequence's first layer (its input, an HRC's
// output size) and its last (its output and how the host converts it).
void compare_program_info(Layer const& first, Layer const& last, ToldProgramInfo const& t,
                          std::vector<std::string>* out) {
  Differences of_first(first, out);
  const Shape input = first.input_dimensions().at(0);
  of_first.add("input dimensions (program information)", listed(t.input_dims, "x"), listed(dims_of(input), "x"));
  uint32_t hrc_width = 0, hrc_height = 0;
  if (first.params()->layer_type() == LayerType::InputConvolutional) {
    auto const& conv = dynamic_cast<ConvolutionLayer const&>(first).conv_calculated_params();
    hrc_width = conv.out_width;
    hrc_height = conv.out_height;
  }
  of_first.add("HRC output width (program information)", t.hrc_output_width, hrc_width);
  of_first.add("HRC output height (program information)", t.hrc_output_height, hrc_height);

  Differences of_last(last, out);
  const Shape output = last.output_dimensions();
  of_last.add("output dimensions (program information)", listed(t.output_dims, "x"), listed(dims_of(output), "x"));
  of_last.add("output bits (program information)", t.output_bits, last.output_bits());
  of_last.add("activation (program information)", yes_no(t.activation), yes_no(last.has_activation()));
  // Without an activation the host turns the last layer's sums into values by its
  // thresholds and steps: (sum - threshold) / step, a step of 0 giving 0.
  const OutputConversion conversion = host_output_conversion(last);
  of_last.add("output conversion thresholds (program information)", values_text(t.conversion_thresholds),
              values_text(conversion.thresholds));
  of_last.add("output conversion scales (program information)", values_text(t.conversion_scales),
              values_text(conversion.scales));
}

// `next` is the first layer of the next pass, or null, and `next_record` its record.
void check_layer(Layer const& layer, DecodedRecord const& record, Layer const* next, DecodedRecord const* next_record,
                 std::vector<std::string>* out) {
  Differences d(layer, out);
  switch (layer.params()->layer_type()) {
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional: check_cnp_layer(layer, record, next, next_record, &d); break;
    case LayerType::FullyConnected: check_fnp_layer(layer, record, next, next_record, &d); break;
    case LayerType::InputConvolutional: check_hrc_layer(layer, record, &d); break;
    default: break;
  }
}

}  // namespace

std::vector<std::string> told_differences(std::vector<ToldProgram> const& programs) {
  std::vector<std::string> found;
  for (ToldProgram const& told : programs) {
    auto const& passes = told.sequence->passes();
    DecodedProgram const& program = told.data;
    if (!passes.empty() && !passes.front()->layers.empty() && !passes.back()->layers.empty()) {
      compare_program_info(*passes.front()->layers.front(), *passes.back()->layers.back(), told.info, &found);
    }
    for (size_t p = 0; p < passes.size() && p < program.passes.size(); ++p) {
      auto const& records = program.passes[p];
      // The first pass opens with the sequence's input and output record; a learning
      // layer's records sit outside the passes.
      size_t at = p == 0 ? 1 : 0;
      Layer const* next = p + 1 < passes.size() && !passes[p + 1]->layers.empty() ? passes[p + 1]->layers.front().get()
                                                                                 : nullptr;
      // A later pass opens with its first layer's record.
      DecodedRecord const* next_record =
          p + 1 < program.passes.size() && !program.passes[p + 1].empty() ? &program.passes[p + 1].front() : nullptr;
      for (auto const& layer : passes[p]->layers) {
        if (layer->can_learn()) {
          Differences d(*layer, &found);
          check_learning_layer(*layer, program.learning, &d);
          continue;
        }
        if (at >= records.size()) {
          Differences(*layer, &found).missing("has no record in its pass");
          break;
        }
        check_layer(*layer, records[at++], next, next_record, &found);
      }
    }
  }
  return found;
}

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  std::vector<std::string> problems;
  std::vector<std::string> found = told_differences(told_programs(mapped_model, &problems));
  found.insert(found.begin(), problems.begin(), problems.end());
  return found;
}

}  // namespace velmo::testing::v1
