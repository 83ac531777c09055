#include "support/told_v2.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <velmo/dma_header.h>
#include <velmo/graph_queries.h>
#include <velmo/hw.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/sequence.h>

#include "support/program_decode.h"
#include "support/told_v2_weights.h"
#include "v2/program/bounded_fields.h"
#include "v2/program/np_registers.h"

namespace velmo::testing::v2 {

namespace {

namespace regs = ::velmo::v2;
using regs::Field;

// --- what one side computes, as named values ----------------------------------------

// The parameters of a layer as one side computes it, in the order they are compared. A
// parameter only one side names is not compared.
class Computation {
 public:
  void set(std::string const& name, std::string const& value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    entries_.emplace_back(name, value);
  }
  void set(std::string const& name, long long value) { set(name, std::to_string(value)); }
  std::optional<std::string> get(std::string const& name) const {
    for (auto const& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> const& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string pair_text(long long a, long long b) { return std::to_string(a) + " x " + std::to_string(b); }

// A value every NP of a layer is told alike; NPs told differently give all their values.
class Agreed {
 public:
  void add(std::string const& value) {
    if (std::find(values_.begin(), values_.end(), value) == values_.end()) values_.push_back(value);
  }
  std::string text() const {
    if (values_.size() == 1) return values_.front();
    std::string joined = "NPs disagree (";
    for (size_t i = 0; i < values_.size(); ++i) joined += (i ? ", " : "") + values_[i];
    return joined + ")";
  }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::string> values_;
};

uint32_t field(uint32_t word, RegDetail const& detail) { return get_field(word, detail); }
uint32_t field(uint32_t word, Field id) { return get_field(word, regs::field_of(id)); }
bool bit(uint32_t word, uint32_t n) { return ((word >> n) & 1u) != 0; }

// A `width`-bit two's complement field.
int32_t signed_value(uint32_t raw, uint32_t width) {
  const uint32_t sign = uint32_t{1} << (width - 1);
  return static_cast<int32_t>(raw ^ sign) - static_cast<int32_t>(sign);
}

// --- one CNP or TNP-B register image ------------------------------------------------

// Word and bit places of the image that no named constant carries (the register
// header's word comments).
constexpr uint32_t kWordFlags = 1;        // {20} LUT activation  {28} TNP-B
constexpr uint32_t kWordWidths = 3;       // REG4_ fields, {3} 4-bit weights, {7} 8-bit weights, {10} channel groups
constexpr uint32_t kWordInputWords = 4;   // {15-0} input words (a TNP-B: its FIFO depth)
constexpr uint32_t kWordShare = 8;        // REG8_
constexpr uint32_t kWordCut = 9;          // REG9_
constexpr uint32_t kWordCutSize = 10;     // REG10_
constexpr uint32_t kWordConv = 20;        // CNP1_
constexpr uint32_t kWordChannels = 21;    // {10-0} a TNP-B NP's channels
constexpr uint32_t kWordChannelCut = 22;  // CNP3_
constexpr uint32_t kWordOrigin = 24;      // CNP4_
constexpr uint32_t kWordOutput = 25;      // NpOutputHeight, NpOutputWidth
constexpr uint32_t kWordFilters = 26;     // {10-0} first filter, NpFilters
constexpr uint32_t kWordPooling = 27;     // {2-0} size {6-4} stride {8} global {12-15} padded edges
constexpr uint32_t kWordRows = 28;        // CNP8_: row bytes and the words of a row of all channels
constexpr uint32_t kWordFifo = 30;        // {11-8} FIFO depth {19-16} FIFO slots
constexpr RegDetail kFirstFilter{0, 11};
constexpr RegDetail kInputWords{0, 16};
constexpr RegDetail kTnpChannels{0, 11};
constexpr RegDetail kPoolSize{0, 3};
constexpr RegDetail kPoolStride{4, 3};
constexpr RegDetail kFifoDepth{8, 4};
constexpr RegDetail kFifoSlots{16, 4};

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator<(Rect const& o) const { return std::tie(x, y, w, h) < std::tie(o.x, o.y, o.w, o.h); }
  bool operator==(Rect const& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

struct CnpImage {
  hw::Ident np;
  std::vector<uint32_t> w;  // the 64 words

  std::string input_bits() const { return field(w[kWordWidths], regs::REG4_IB_BWIDTH) == 3 ? "8" : "4"; }
  std::string weights_bits() const {
    const uint32_t word = w[kWordWidths];
    if (bit(word, 7) && field(word, regs::REG4_FW_BWIDTH) == 3) return "8";
    if (bit(word, 3) && field(word, regs::REG4_FW_BWIDTH) == 2) return "4";
    return "neither 4 nor 8";
  }
  std::string activation() const {
    if (field(w[kWordWidths], regs::REG4_EN_ACT)) return "ReLU";
    if (bit(w[kWordFlags], 20)) return "lookup table";
    return "none";
  }
  // 4 bits, 8 bits (an activation's or a short potential's), or the wide potential.
  std::string output_bits() const {
    const uint32_t word = w[kWordWidths];
    if (field(word, regs::REG4_OB_BWIDTH) != 3) return "4";
    if (field(word, regs::REG4_EN_ACT) || field(word, regs::REG4_EN_SHORT_POT)) return "8";
    return "above 8";
  }
  uint32_t kernel() const { return field(w[kWordConv], regs::CNP1_KERNEL_TYPE); }
  uint32_t stride() const { return field(w[kWordConv], regs::CNP1_CONV_STRD) ? 2 : 1; }
  bool transposed() const { return field(w[kWordConv], regs::CNP1_CONV_TRANS) != 0; }
  int32_t row_overlap() const { return signed_value(field(w[kWordShare], regs::REG8_II_OFFSET), 3); }
  int32_t col_overlap() const { return signed_value(field(w[kWordShare], regs::REG8_JJ_OFFSET), 3); }
  // The NP's own share of the input: the cut's origin less the overlap, its own size.
  Rect share() const {
    return {uint32_t(int32_t(field(w[kWordCut], regs::REG9_J_ORIG_CUT)) - col_overlap()),
            uint32_t(int32_t(field(w[kWordCut], regs::REG9_I_ORIG_CUT)) - row_overlap()),
            field(w[kWordShare], regs::REG8_JJ_SIZE), field(w[kWordShare], regs::REG8_II_SIZE)};
  }
  Rect cut() const {
    return {field(w[kWordCut], regs::REG9_J_ORIG_CUT), field(w[kWordCut], regs::REG9_I_ORIG_CUT),
            field(w[kWordCutSize], regs::REG10_J_SIZE_CUT), field(w[kWordCutSize], regs::REG10_I_SIZE_CUT)};
  }
  bool row_phase() const { return field(w[kWordCut], regs::REG9_I_CONV_STRD_OFFSET) != 0; }
  bool col_phase() const { return field(w[kWordCut], regs::REG9_J_CONV_STRD_OFFSET) != 0; }
  Rect output() const {
    return {field(w[kWordOrigin], regs::CNP4_OB_J_ORIG), field(w[kWordOrigin], regs::CNP4_OB_I_ORIG),
            field(w[kWordOutput], Field::NpOutputWidth), field(w[kWordOutput], Field::NpOutputHeight)};
  }
  uint32_t first_filter() const { return field(w[kWordFilters], kFirstFilter); }
  uint32_t filters() const { return field(w[kWordFilters], Field::NpFilters); }
  bool channel_groups() const { return field(w[kWordWidths], regs::REG4_IB_CH_GRP_EN) != 0; }
  uint32_t channel_first() const { return field(w[kWordChannelCut], regs::CNP3_CH_ORIG_CUT); }
  uint32_t channel_count() const { return field(w[kWordChannelCut], regs::CNP3_CH_SIZE_CUT); }
  // Channels of a Conv2D share: the words of a row of every channel over the bytes of
  // one channel's row.
  std::optional<uint32_t> row_channels() const {
    const uint32_t row_bytes = field(w[kWordRows], regs::CNP8_CPK_CHCONT_SIZE);
    if (row_bytes == 0) return std::nullopt;
    return field(w[kWordRows], regs::CNP8_CPK_ICONT_SIZE) * 4 / row_bytes;
  }
  uint32_t pool_size() const { return field(w[kWordPooling], kPoolSize); }
  uint32_t pool_stride() const { return field(w[kWordPooling], kPoolStride); }
  bool global_pooling() const { return bit(w[kWordPooling], 8); }
  // {15} top, {14} bottom, {13} left, {12} right edge padded by the pooling.
  bool pool_pads(uint32_t edge_bit) const { return bit(w[kWordPooling], edge_bit); }
  bool tnp_b() const { return bit(w[kWordFlags], 28); }
  uint32_t fifo_words() const { return field(w[kWordInputWords], kInputWords); }
  uint32_t fifo_depth() const { return field(w[kWordFifo], kFifoDepth); }
  uint32_t fifo_slots() const { return field(w[kWordFifo], kFifoSlots); }
  uint32_t tnp_channels() const { return field(w[kWordChannels], kTnpChannels); }
};

// --- the program's records, by layer --------------------------------------------------

using Blocks = std::vector<Block>;
using LayerRecords = std::vector<std::pair<Layer const*, Blocks>>;

Blocks const* record_of(LayerRecords const& records, Layer const* layer) {
  for (auto const& [l, blocks] : records) {
    if (l == layer) return &blocks;
  }
  return nullptr;
}

// The blocks of each layer's own record, found pass by pass as the serializer lays
// them out: the sequence input/output record first in the first pass, then one record
// per layer of the pass.
LayerRecords records_by_layer(Model const& model, std::vector<std::string>* problems) {
  LayerRecords found;
  for (auto const& [sequence, program] : decode_hardware_sequences(model, problems)) {
    auto const& passes = sequence->passes();
    for (size_t p = 0; p < passes.size() && p < program.passes.size(); ++p) {
      size_t at = p == 0 ? 1 : 0;
      for (auto const& layer : passes[p]->layers) {
        if (at >= program.passes[p].size()) break;
        found.emplace_back(layer.get(), program.passes[p][at++].blocks());
      }
    }
  }
  return found;
}

std::string np_text(hw::Ident const& np) {
  return "NP (" + std::to_string(np.col) + ", " + std::to_string(np.row) + ", " + std::to_string(np.id) + ")";
}

// The register images of the layer's NPs, in mapping order.
std::vector<CnpImage> images_of(LayerMapping const& mapping, Blocks const& blocks, std::vector<std::string>* problems) {
  std::vector<CnpImage> images;
  for (auto const& component : *mapping.components) {
    auto it = std::find_if(blocks.begin(), blocks.end(), [&](Block const& b) {
      return b.np == component.ident && b.target == dma::Target::NpRegisters && b.offset == 0;
    });
    if (it == blocks.end() || it->payload.size() < regs::NP_REGISTER_WORDS) {
      problems->push_back("registers: chip none for " + np_text(component.ident));
      continue;
    }
    images.push_back({component.ident, it->payload});
  }
  return images;
}

// --- joining the NPs of a layer -------------------------------------------------------

// Whether the rectangles tile [0, width) x [0, height) once each.
bool tiles(std::set<Rect> const& parts, uint32_t* width, uint32_t* height) {
  uint64_t area = 0;
  *width = *height = 0;
  for (auto const& r : parts) {
    *width = std::max(*width, r.x + r.w);
    *height = std::max(*height, r.y + r.h);
    area += uint64_t(r.w) * r.h;
  }
  for (auto a = parts.begin(); a != parts.end(); ++a) {
    for (auto b = std::next(a); b != parts.end(); ++b) {
      const bool apart = a->x + a->w <= b->x || b->x + b->w <= a->x || a->y + a->h <= b->y || b->y + b->h <= a->y;
      if (!apart) return false;
    }
  }
  return area == uint64_t(*width) * *height;
}

// "w x h", or how the parts fail to tile one rectangle.
std::string extent_text(std::set<Rect> const& parts) {
  uint32_t width = 0, height = 0;
  if (parts.empty()) return "none";
  if (!tiles(parts, &width, &height)) {
    std::string text = "parts that do not tile a rectangle:";
    for (auto const& r : parts) {
      text += " (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ") " + pair_text(r.w, r.h) + ";";
    }
    text.pop_back();
    return text;
  }
  return pair_text(width, height);
}

// The filters (or channels) [first, first + count) of every NP: "n" when they tile 0..n.
std::string range_text(std::set<std::pair<uint32_t, uint32_t>> const& ranges) {
  uint32_t next = 0;
  for (auto const& [first, count] : ranges) {
    if (first != next) {
      std::string text = "ranges that do not tile from 0:";
      for (auto const& [f, c] : ranges) text += " " + std::to_string(f) + "-" + std::to_string(f + c - 1) + ";";
      text.pop_back();
      return text;
    }
    next = first + count;
  }
  return std::to_string(next);
}

// Groups of NPs that share their filter range: each group covers the whole input and
// output for its filters.
std::map<std::pair<uint32_t, uint32_t>, std::vector<CnpImage const*>> by_filters(std::vector<CnpImage> const& images) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<CnpImage const*>> groups;
  for (auto const& image : images) groups[{image.first_filter(), image.filters()}].push_back(&image);
  return groups;
}

// The input and output extents over the NP groups (one text when every group agrees).
void join_extents(std::vector<CnpImage> const& images, bool outputs_read, Computation* chip) {
  Agreed input, output;
  for (auto const& [range, group] : by_filters(images)) {
    std::set<Rect> shares, outputs;
    for (auto const* image : group) {
      shares.insert(image->share());
      outputs.insert(image->output());
    }
    input.add(extent_text(shares));
    output.add(extent_text(outputs));
  }
  chip->set("input size", input.text());
  if (outputs_read) chip->set("output size", output.text());
}

std::string edges_text(const char* first, bool first_padded, const char* second, bool second_padded) {
  return std::string(first) + (first_padded ? " 1, " : " 0, ") + second + (second_padded ? " 1" : " 0");
}

std::string pooling_text(std::string const& type, long long size, long long stride) {
  if (type == "none") return type;
  if (type == "global average") return type;
  return type + " " + std::to_string(size) + " stride " + std::to_string(stride);
}

// The leading padding of the CNP's Same convolution along one axis: half the kernel
// with stride 1; with stride 2 the value at most that whose parity the stride phase of
// the NP at the input's edge gives.
long long cnp_lead(uint32_t kernel, uint32_t stride, bool phase) {
  const long long half = kernel >= 1 ? (kernel - 1) / 2 : 0;
  if (stride == 1) return half;
  for (long long lead = half; lead >= 0; --lead) {
    if ((lead % 2 != 0) == phase) return lead;
  }
  return 0;
}

// What the NPs of a convolution on CNPs (plain, depthwise or transposed) or of a TNP-B
// layer compute together.
Computation chip_convolution(std::vector<CnpImage> const& images, uint32_t channel_offset, bool depthwise,
                             bool buffered) {
  Computation chip;
  Agreed input_bits, weights_bits, output_bits, activation, kernel, stride, transposed, pooling, lead,
      pool_lead_pads, pool_trail_pads, fifo, input_channels;
  std::set<std::pair<uint32_t, uint32_t>> filter_ranges;
  for (auto const& image : images) {
    input_bits.add(image.input_bits());
    output_bits.add(image.output_bits());
    activation.add(image.activation());
    filter_ranges.insert({image.first_filter() - channel_offset, image.filters()});
    if (buffered) {
      // The FIFO depth is told three times: the input words, the depth and its slots.
      const uint32_t depth = image.fifo_depth();
      fifo.add(image.fifo_words() == depth && image.fifo_slots() == depth + 1
                   ? std::to_string(depth)
                   : "input words " + std::to_string(image.fifo_words()) + ", depth " + std::to_string(depth) +
                         ", slots " + std::to_string(image.fifo_slots()));
      if (!depthwise) input_channels.add(std::to_string(image.tnp_channels()));
      continue;
    }
    weights_bits.add(image.weights_bits());
    kernel.add(std::to_string(image.kernel()));
    transposed.add(image.transposed() ? "yes" : "no");
    // A transposed NP is told stride 1 and writes twice its share along each axis.
    if (image.transposed()) {
      const Rect share = image.share(), out = image.output();
      stride.add(share.w && share.h && out.w % share.w == 0 && out.w / share.w == out.h / std::max(share.h, 1u)
                     ? std::to_string(out.w / share.w)
                     : "output " + pair_text(out.w, out.h) + " from input " + pair_text(share.w, share.h));
    } else {
      stride.add(std::to_string(image.stride()));
    }
    if (image.global_pooling()) {
      pooling.add("global average");
    } else if (image.pool_size() <= 1 && image.pool_stride() <= 1) {
      pooling.add("none");
    } else {
      pooling.add(pooling_text("max", image.pool_size(), image.pool_stride()));
    }
    // The NP at the input's top-left corner tells the leading padding and the pooled
    // edges there.
    const Rect share = image.share();
    if (!image.transposed() && share.x == 0 && share.y == 0) {
      lead.add(pair_text(cnp_lead(image.kernel(), image.stride(), image.row_phase()),
                         cnp_lead(image.kernel(), image.stride(), image.col_phase())));
    }
    if (share.x == 0 && share.y == 0) {
      pool_lead_pads.add(edges_text("top", image.pool_pads(15), "left", image.pool_pads(13)));
    }
    if (auto channels = image.row_channels(); channels && !depthwise) input_channels.add(std::to_string(*channels));
  }
  // The NP at the far corner tells the pooled edges there.
  uint32_t width = 0, height = 0;
  for (auto const& image : images) {
    width = std::max(width, image.share().x + image.share().w);
    height = std::max(height, image.share().y + image.share().h);
  }
  for (auto const& image : images) {
    const Rect share = image.share();
    if (!buffered && share.x + share.w == width && share.y + share.h == height) {
      pool_trail_pads.add(edges_text("bottom", image.pool_pads(14), "right", image.pool_pads(12)));
    }
  }
  chip.set("input bits", input_bits.text());
  if (!weights_bits.empty()) chip.set("weights bits", weights_bits.text());
  chip.set("output bits", output_bits.text());
  chip.set("activation", activation.text());
  if (!kernel.empty()) chip.set("kernel", kernel.text());
  if (!stride.empty()) chip.set("stride", stride.text());
  if (!transposed.empty()) chip.set("transposed", transposed.text());
  if (!lead.empty()) chip.set("leading padding (y x x)", lead.text());
  if (!pooling.empty()) chip.set("pooling", pooling.text());
  if (!pool_lead_pads.empty()) chip.set("pooling padding at the top-left corner", pool_lead_pads.text());
  if (!pool_trail_pads.empty()) chip.set("pooling padding at the bottom-right corner", pool_trail_pads.text());
  if (!fifo.empty()) chip.set("FIFO depth", fifo.text());
  // A TNP-B's output block is not read (the NP writes each frame the size of its input).
  join_extents(images, !buffered, &chip);
  // A global pooling ends in one position whatever block the NP computes before it.
  if (pooling.text() == "global average") chip.set("output size", pair_text(1, 1));
  chip.set("output channels", range_text(filter_ranges));
  // A depthwise NP reads the channels of its filters: in channel-group mode the group it
  // is told, else every channel, as many as its filters.
  if (depthwise) {
    std::set<std::pair<uint32_t, uint32_t>> groups;
    for (auto const& image : images) {
      if (image.channel_groups()) {
        groups.insert({image.channel_first(), image.channel_count()});
      } else {
        input_channels.add(std::to_string(image.filters()));
      }
    }
    if (!groups.empty()) input_channels.add(range_text(groups));
  }
  if (!input_channels.empty()) chip.set("input channels", input_channels.text());
  return chip;
}

// --- the host's side ------------------------------------------------------------------

int param_or(Layer const& layer, const char* key, int fallback) {
  auto params = layer.params();
  return params->has(key) ? params->get(key) : fallback;
}

std::string host_output_bits(Layer const& layer) {
  const uint32_t bits = layer.output_bits();
  if (bits <= 4) return bits == 4 ? "4" : std::to_string(bits);
  if (bits <= 8) return bits == 8 ? "8" : std::to_string(bits);
  return "above 8";
}

std::string host_activation(Layer const& layer) {
  if (!layer.has_activation()) return "none";
  if (layer.has_activation_type(ActivationType::LUT)) return "lookup table";
  if (layer.has_activation_type(ActivationType::ReLU)) return "ReLU";
  return "type " + std::to_string(param_or(layer, "activation", 0)) + " (neither ReLU nor lookup table)";
}


// The stride the layer computes with: one below 1 counts as 1.
long long host_stride(Layer const& layer) { return std::max(param_or(layer, "kernel_stride", 1), 1); }

// The pooling the host forward applies (the parameters' windows and strides); a
// maximum over one position is no pooling.
std::string host_pooling(Layer const& layer) {
  auto const* conv = dynamic_cast<ConvolutionLayer const*>(&layer);
  if (!conv) return "none";
  const PoolSettings pool = conv->pooling();
  switch (pool.type) {
    case PoolType::Max:
      if (pool.window_x <= 1 && pool.stride_x <= 1) return "none";
      return pooling_text("max", pool.window_x, pool.stride_x);
    case PoolType::Average:
      if (pool.window_x == -1) return "global average";
      return pooling_text("average", pool.window_x, pool.stride_x);
    default:
      return "none";
  }
}

Shape input_shape(Layer const& layer) {
  auto inputs = layer.input_dimensions();
  return inputs.empty() ? Shape{} : inputs.front();
}

Computation host_convolution(Layer const& layer, bool buffered) {
  Computation host;
  const Shape in = input_shape(layer);
  const Shape out = layer.output_dimensions();
  host.set("input bits", std::to_string(layer.input_bits()));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input size", pair_text(in[0], in[1]));
  host.set("input channels", in[2]);
  host.set("output size", pair_text(out[0], out[1]));
  host.set("output channels", out[2]);
  if (buffered) {
    // The layer counts a FIFO below 1 as one frame.
    host.set("FIFO depth", std::max(param_or(layer, "fifo_size", 0), 1));
    return host;
  }
  host.set("weights bits", std::to_string(param_or(layer, "weights_bits", 8)));
  host.set("kernel", param_or(layer, "kernel_size", 0));
  host.set("stride", host_stride(layer));
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  const LayerType type = layer.params()->layer_type();
  const bool transposed = type == LayerType::Conv2DTranspose || type == LayerType::DepthwiseConv2DTranspose;
  host.set("transposed", transposed ? "yes" : "no");
  if (conv && !transposed) {
    auto const& padding = conv->conv_calculated_params().padding;
    host.set("leading padding (y x x)", pair_text(padding.lead_y, padding.lead_x));
  }
  host.set("pooling", host_pooling(layer));
  if (auto const* pool = dynamic_cast<HasPoolParams const*>(&layer)) {
    const std::string pooled = host_pooling(layer);
    auto const& padding = pool->pool_calculated_params().padding;
    const bool pads = pooled != "none" && pooled != "global average";
    host.set("pooling padding at the top-left corner",
             edges_text("top", pads && padding.lead_y > 0, "left", pads && padding.lead_x > 0));
    host.set("pooling padding at the bottom-right corner",
             edges_text("bottom", pads && padding.trail_y > 0, "right", pads && padding.trail_x > 0));
  }
  return host;
}

// --- skip-DMA channels that carry a layer's geometry ------------------------------

// Register offsets of a skip-DMA channel c: (c << 8) + register in the first bank.
constexpr uint16_t kStoreFrameSlots = 0x22;  // {2, frames kept}
constexpr uint16_t kStoreShape = 0x3C;       // {FIFO depth, words of a line, words of a frame}
constexpr uint16_t kLoadFifo = 0x03;         // {23-16} a TNP-B's FIFO depth
constexpr RegDetail kLoadFifoDepth{16, 8};

std::optional<std::vector<uint32_t>> skipdma_words(Blocks const& blocks, hw::Component const& component,
                                                  uint16_t reg) {
  const uint16_t offset = uint16_t((component.ident.channel << 8) + reg);
  for (auto const& block : blocks) {
    if (block.np == component.ident && block.target == dma::Target::SkipDmaRegisters && block.offset == offset) {
      return block.payload;
    }
  }
  return std::nullopt;
}

std::string frame_text(uint32_t line_words, uint32_t lines) {
  return std::to_string(line_words) + " words a line, " + std::to_string(lines) + " lines";
}

// The frame a store keeps (a TNP-B layer's input frames, a dual-output store's input,
// else the layer's output), and the FIFO depth a TNP-B layer's load and store are told.
void chip_skipdma(LayerMapping const& mapping, Blocks const& blocks, bool buffered, Computation* chip) {
  Agreed fifo;
  auto const* dual = mapping.skipdma_store_dual_output();
  for (auto const& store : mapping.skipdma_stores) {
    auto shape = skipdma_words(blocks, store, kStoreShape);
    if (!shape || shape->size() < 3) continue;
    const uint32_t line = (*shape)[1], total = (*shape)[2];
    const std::string which = dual && dual->ident == store.ident ? "dual-output store" : "store";
    chip->set("skip-DMA " + which + " frame",
              line == 0 ? "line of 0 words, " + std::to_string(total) + " in all" : frame_text(line, total / line) +
                                                                                    (total % line ? " and a part" : ""));
    if (buffered) {
      auto slots = skipdma_words(blocks, store, kStoreFrameSlots);
      const uint32_t depth = (*shape)[0];
      fifo.add(slots && slots->size() >= 2 && (*slots)[1] == depth + 1
                   ? std::to_string(depth)
                   : "store depth " + std::to_string(depth) + " with other frames kept");
    }
  }
  if (buffered) {
    for (auto const& load : mapping.skipdma_loads) {
      if (auto words = skipdma_words(blocks, load, kLoadFifo); words && !words->empty()) {
        fifo.add(std::to_string(field(words->front(), kLoadFifoDepth)));
      }
    }
    if (!fifo.empty()) chip->set("skip-DMA FIFO depth", fifo.text());
  }
}

// The frames the host's layer makes, as a skip-DMA channel lays them out: rows of
// 32-bit words (a TNP-B frame: a line of channels per column).
void host_skipdma(Layer const& layer, LayerMapping const& mapping, bool buffered, Computation* host) {
  auto words = [](uint64_t values, uint64_t bits) { return uint32_t((values * bits + 31) / 32); };
  const Shape in = input_shape(layer), out = layer.output_dimensions();
  auto const* dual = mapping.skipdma_store_dual_output();
  for (auto const& store : mapping.skipdma_stores) {
    const bool is_dual = dual && dual->ident == store.ident;
    const std::string which = is_dual ? "dual-output store" : "store";
    if (buffered) {
      host->set("skip-DMA " + which + " frame", frame_text(words(in[2], layer.input_bits()), in[0]));
    } else if (is_dual) {
      host->set("skip-DMA " + which + " frame", frame_text(words(in[0], layer.input_bits()), in[1]));
    } else {
      host->set("skip-DMA " + which + " frame", frame_text(words(out[0], layer.output_bits()), out[1]));
    }
  }
  if (buffered) host->set("skip-DMA FIFO depth", *host->get("FIFO depth"));
}

// --- the input convolution on the HRC -------------------------------------------------

// The HRC's five register words, recorded at byte offset 8 of the configuration block.
constexpr uint16_t kHrcBlockOffset = 8;
constexpr uint32_t kHrcWords = 5;
constexpr RegDetail kHrcKernelCode{4, 3};
constexpr RegDetail kHrcOutputWidth{8, 2};
constexpr uint32_t kHrcReluBit = 10, kHrcLutBit = 11, kHrcOneChannelBit = 12, kHrcValidBit = 13;
constexpr RegDetail kHrcFiltersField = regs::field_of(Field::HrcFiltersMinusOne);

Computation chip_input_convolution(Blocks const& blocks, std::vector<std::string>* problems) {
  Computation chip;
  auto it = std::find_if(blocks.begin(), blocks.end(), [](Block const& b) {
    return b.target == dma::Target::ConfigRegisters && b.offset == kHrcBlockOffset && b.payload.size() == kHrcWords;
  });
  if (it == blocks.end()) {
    problems->push_back("HRC registers: chip none");
    return chip;
  }
  auto const& w = it->payload;
  static const uint32_t kKernels[] = {3, 4, 5, 7, 16};
  const uint32_t code = field(w[0], kHrcKernelCode);
  chip.set("kernel", code < 5 ? std::to_string(kKernels[code]) : "code " + std::to_string(code));
  chip.set("output bits", field(w[0], kHrcOutputWidth) == 3 ? "8" : field(w[0], kHrcOutputWidth) == 2 ? "4" : "other");
  chip.set("activation", bit(w[0], kHrcReluBit) ? "ReLU" : bit(w[0], kHrcLutBit) ? "lookup table" : "none");
  chip.set("input channels", bit(w[0], kHrcOneChannelBit) ? 1 : 3);
  chip.set("padding", bit(w[0], kHrcValidBit) ? "Valid" : "Same");
  const uint32_t stride_x = field(w[1], regs::HRC_STRIDE_HOR), stride_y = field(w[1], regs::HRC_STRIDE_VER);
  chip.set("stride", stride_x == stride_y ? std::to_string(stride_x) : pair_text(stride_x, stride_y));
  const bool pooled = field(w[0], regs::HRC_POOL_HOR_EN) && field(w[0], regs::HRC_POOL_VER_EN);
  const uint32_t size = field(w[0], Field::HrcPoolSizeLow), pool_stride = field(w[1], regs::HRC_POOL_STRIDE_HOR);
  if (!pooled) {
    chip.set("pooling", "none");
  } else if (size != field(w[0], Field::HrcPoolSizeHigh) || pool_stride != field(w[1], regs::HRC_POOL_STRIDE_VER)) {
    chip.set("pooling", "max with unequal axes");
  } else {
    chip.set("pooling", pooling_text("max", size, pool_stride));
  }
  chip.set("padding (lead y, trail y, lead x, trail x)",
           std::to_string(field(w[3], Field::HrcPadLeadY)) + ", " + std::to_string(field(w[3], Field::HrcPadTrailY)) +
               ", " + std::to_string(field(w[3], Field::HrcPadLeadX)) + ", " +
               std::to_string(field(w[3], Field::HrcPadTrailX)));
  chip.set("output channels", field(w[4], kHrcFiltersField) + 1);
  return chip;
}

Computation host_input_convolution(Layer const& layer) {
  Computation host;
  host.set("kernel", param_or(layer, "kernel_size", 0));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input channels", input_shape(layer)[2]);
  host.set("padding", param_or(layer, "padding", 0) == int(Padding::Same) ? "Same" : "Valid");
  host.set("stride", host_stride(layer));
  host.set("pooling", host_pooling(layer));
  if (auto const* conv = dynamic_cast<HasConvParams const*>(&layer)) {
    auto const& p = conv->conv_calculated_params().padding;
    host.set("padding (lead y, trail y, lead x, trail x)", std::to_string(p.lead_y) + ", " + std::to_string(p.trail_y) +
                                                               ", " + std::to_string(p.lead_x) + ", " +
                                                               std::to_string(p.trail_x));
  }
  host.set("output channels", layer.output_dimensions()[2]);
  return host;
}

// --- the dense layer on an FNP --------------------------------------------------------

constexpr uint32_t kWordFnpUnits = 15;  // {15-0} neurons
constexpr RegDetail kFnpUnits{0, 16};
constexpr RegDetail kFnpInputWidth{16, 11};

Computation chip_dense(CnpImage const& image) {
  Computation chip;
  auto const& w = image.w;
  chip.set("input bits", field(w[kWordWidths], regs::REG4_IB_BWIDTH) == 3 ? "8" : "4");
  chip.set("weights bits", field(w[kWordWidths], regs::REG4_FW_BWIDTH) == 3 ? "8" : "4");
  chip.set("output bits", image.output_bits());
  chip.set("activation", field(w[kWordWidths], regs::REG4_EN_ACT) ? "ReLU" : "none");
  const uint32_t width = field(w[kWordCutSize], kFnpInputWidth), height = field(w[kWordCutSize], regs::REG10_I_SIZE_CUT);
  // A flattened input is told as one position.
  if (width * height != 1) chip.set("input size", pair_text(width, height));
  chip.set("units", field(w[kWordFnpUnits], kFnpUnits));
  return chip;
}

Computation host_dense(Layer const& layer) {
  Computation host;
  const Shape in = input_shape(layer);
  host.set("input bits", std::to_string(layer.input_bits()));
  host.set("weights bits", std::to_string(param_or(layer, "weights_bits", 8)));
  host.set("output bits", host_output_bits(layer));
  host.set("activation", host_activation(layer));
  host.set("input size", pair_text(in[0], in[1]));
  host.set("units", layer.output_dimensions()[2]);
  return host;
}

// --- the Add, through the merge-shift bytes of the layers that read it -----------------

// One byte per channel: {3-0} |a - b|, {6-4} m = max(a, b) + o (3-bit two's complement),
// {7} a <= b, a being the shift of the input the merge links (its deeper input).
struct MergeByte {
  uint32_t gap = 0;
  int32_t sum_shift = 0;
  bool linked_not_larger = false;
};

MergeByte read_merge_byte(uint8_t byte) {
  return {field(byte, Field::MergeShiftGap), signed_value(field(byte, Field::MergeOutputShift), 3),
          bit(byte, 7)};
}

std::string triple_text(long long a, long long b, long long o) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(o) + ")";
}

// The merge bytes of every channel as the NPs of the consumer are told them; a channel
// told differently by two NPs keeps the first byte and is reported.
std::map<uint32_t, uint8_t> merge_bytes(Layer const& consumer, Blocks const& blocks, uint32_t channels,
                                        std::vector<std::string>* problems) {
  std::map<uint32_t, uint8_t> bytes;
  auto mapping = layer_mapping(consumer);
  if (!mapping || !mapping->components) return bytes;
  const bool depthwise = consumer.params()->layer_type() == LayerType::DepthwiseConv2D ||
                         consumer.params()->layer_type() == LayerType::DepthwiseConv2DTranspose;
  const uint32_t offset = mapping->output_channel_offset ? *mapping->output_channel_offset : 0;
  for (auto const& image : images_of(*mapping, blocks, problems)) {
    // A depthwise NP holds the bytes of its own channels, any other NP those of all.
    const uint32_t first = depthwise ? image.first_filter() - offset : 0;
    const uint32_t count = depthwise ? image.filters() : channels;
    for (auto const& block : blocks) {
      if (block.np != image.np || block.target != dma::Target::NpMergeShift) continue;
      for (uint32_t i = 0; i < count && i / 4 < block.payload.size(); ++i) {
        const uint8_t byte = uint8_t(block.payload[i / 4] >> (8 * (i % 4)));
        auto [it, fresh] = bytes.emplace(first + i, byte);
        if (!fresh && it->second != byte) {
          problems->push_back("merge byte of channel " + std::to_string(first + i) + ": NPs disagree");
        }
      }
    }
  }
  return bytes;
}

// The Add computes ((xa << a) + (xb << b)) >> o. The byte fixes the shift gap, the
// larger side and m, so it describes one triple with min(a, b) = 0; a host triple
// other than that one computes something else.
void compare_add(Layer const& add, LayerRecords const& records, std::vector<std::string>* out,
                 std::string const& prefix) {
  auto vars = add.variables();
  auto a_shift = vars->get("a_shift"), b_shift = vars->get("b_shift"), o_shift = vars->get("output_shift");
  if (!a_shift || !b_shift || !o_shift) return;
  const uint32_t channels = a_shift->dimensions()[0];
  auto inbound = add.inbound_layers();
  LayerDepths depths;
  const bool linked_first = inbound.size() == 2 && merge_linked_input(add, &depths) == inbound[0];
  for (auto const& consumer : add.outbound_layers()) {
    auto mapping = layer_mapping(*consumer);
    if (!mapping || !mapping->merge_info || !mapping->merge_info->is_add) continue;
    Blocks const* record = record_of(records, consumer.get());
    if (!record) continue;
    std::vector<std::string> problems;
    auto bytes = merge_bytes(*consumer, *record, channels, &problems);
    for (auto const& p : problems) out->push_back(prefix + "read by '" + consumer->get_name() + "': " + p);
    // Channels told alike in a row are reported as one range.
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> runs;
    for (uint32_t c = 0; c < channels; ++c) {
      const long long a = a_shift->at<uint8_t>({c}), b = b_shift->at<uint8_t>({c}), o = o_shift->at<int8_t>({c});
      const std::string host = triple_text(a, b, o);
      std::string chip = "none";
      auto it = bytes.find(c);
      if (it != bytes.end()) {
        const auto shifts = merge_byte_shifts(it->second, linked_first);
        chip = triple_text(shifts[0], shifts[1], shifts[2]);
      }
      if (chip == host) continue;
      const std::string text = "': chip " + chip + ", host " + host;
      if (!runs.empty() && runs.back().first == text && runs.back().second.second + 1 == c) {
        runs.back().second.second = c;
      } else {
        runs.push_back({text, {c, c}});
      }
    }
    for (auto const& [text, range] : runs) {
      const std::string which = range.first == range.second
                                    ? "channel " + std::to_string(range.first)
                                    : "channels " + std::to_string(range.first) + "-" + std::to_string(range.second);
      out->push_back(prefix + which + " shifts (a, b, output) read by '" + consumer->get_name() + text);
    }
  }
}

// --- comparing ------------------------------------------------------------------------

void compare(Computation const& chip, Computation const& host, std::string const& prefix,
             std::vector<std::string>* out) {
  for (auto const& [name, value] : host.entries()) {
    auto told = chip.get(name);
    if (told && *told != value) out->push_back(prefix + name + ": chip " + *told + ", host " + value);
  }
}

bool is_depthwise_type(LayerType type) {
  return type == LayerType::DepthwiseConv2D || type == LayerType::DepthwiseConv2DTranspose ||
         type == LayerType::DepthwiseBufferTempConv;
}

}  // namespace

std::array<long long, 3> merge_byte_shifts(uint8_t byte, bool linked_first) {
  const MergeByte told = read_merge_byte(byte);
  // The linked input's shift and the other's, the smaller one 0.
  const long long linked = told.linked_not_larger ? 0 : told.gap;
  const long long other = told.linked_not_larger ? told.gap : 0;
  const long long a = linked_first ? linked : other, b = linked_first ? other : linked;
  return {a, b, told.sum_shift - std::max(a, b)};
}

Told told_by_np_images(std::vector<std::vector<uint32_t>> const& images, bool depthwise, bool buffered) {
  std::vector<CnpImage> read;
  for (auto const& words : images) read.push_back({hw::Ident{}, words});
  return chip_convolution(read, 0, depthwise, buffered).entries();
}

Told told_by_hrc_block(std::vector<uint32_t> const& words) {
  Block block;
  block.target = dma::Target::ConfigRegisters;
  block.offset = kHrcBlockOffset;
  block.payload = words;
  std::vector<std::string> problems;
  return chip_input_convolution({block}, &problems).entries();
}

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  std::vector<std::string> out;
  std::vector<std::string> problems;
  const auto records = records_by_layer(mapped_model, &problems);
  out.insert(out.end(), problems.begin(), problems.end());
  for (auto const& [layer_ptr, blocks] : records) {
    Layer const& layer = *layer_ptr;
    const LayerType type = layer.params()->layer_type();
    const std::string prefix =
        "layer '" + layer.get_name() + "' (" + layer_type_name(type) + "): ";
    if (type == LayerType::Add) {
      compare_add(layer, records, &out, prefix);
      continue;
    }
    auto mapping = layer_mapping(layer);
    if (!mapping || !mapping->components || mapping->components->empty()) continue;
    std::vector<std::string> missing;
    switch (type) {
      case LayerType::Conv2D:
      case LayerType::DepthwiseConv2D:
      case LayerType::Conv2DTranspose:
      case LayerType::DepthwiseConv2DTranspose:
      case LayerType::BufferTempConv:
      case LayerType::DepthwiseBufferTempConv: {
        const bool buffered = type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv;
        auto images = images_of(*mapping, blocks, &missing);
        const uint32_t offset = mapping->output_channel_offset ? *mapping->output_channel_offset : 0;
        if (!images.empty()) {
          Computation chip = chip_convolution(images, offset, is_depthwise_type(type), buffered);
          Computation host = host_convolution(layer, buffered);
          chip_skipdma(*mapping, blocks, buffered, &chip);
          host_skipdma(layer, *mapping, buffered, &host);
          compare(chip, host, prefix, &out);
        }
        break;
      }
      case LayerType::InputConv2D:
        compare(chip_input_convolution(blocks, &missing), host_input_convolution(layer), prefix, &out);
        break;
      case LayerType::Dense1D: {
        auto images = images_of(*mapping, blocks, &missing);
        if (!images.empty()) compare(chip_dense(images.front()), host_dense(layer), prefix, &out);
        break;
      }
      default:
        break;
    }
    for (auto const& m : missing) out.push_back(prefix + m);
  }
  for (auto& difference : weight_differences(mapped_model)) out.push_back(std::move(difference));
  return out;
}

}  // namespace velmo::testing::v2
