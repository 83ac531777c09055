#include "support/told_v1.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/layer_types.h>
#include <velmo/layers.h>
#include <velmo/learning_params.h>
#include <velmo/register_field.h>
#include <velmo/runtime_info.h>
#include <velmo/sequence.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/program_decode.h"
#include "support/told_v1_weights.h"
#include "v1/np_registers.h"

namespace velmo::testing::v1 {

// --- the layer the chip computes, against the host's ------------------------------------

namespace {

// The HRC's configuration block: its register words, at a byte offset, and the word
// that selects the SRAM the next block fills.
constexpr uint32_t kHrcRegisterWords = 8;
constexpr uint16_t kHrcRegistersOffset = 8;
constexpr uint16_t kHrcSelectOffset = 32;

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Two values that differ, written so that they read differently.
std::pair<std::string, std::string> numbers(double chip, double host) {
  std::string a = number(chip), b = number(host);
  if (a == b) {
    char ta[40], tb[40];
    std::snprintf(ta, sizeof ta, "%.10g", chip);
    std::snprintf(tb, sizeof tb, "%.10g", host);
    a = ta;
    b = tb;
  }
  return {a, b};
}

// Collects the differences of one layer, each parameter once.
class Differences {
 public:
  Differences(Layer const& layer, std::vector<std::string>* out)
      : prefix_("layer '" + layer.get_name() + "' (" + layer_type_name(layer.params()->layer_type()) + "): "),
        out_(out) {}

  void add(std::string const& parameter, std::string const& chip, std::string const& host) {
    if (chip == host) return;
    const std::string text = prefix_ + parameter + ": chip " + chip + ", host " + host;
    if (std::find(out_->begin(), out_->end(), text) == out_->end()) out_->push_back(text);
  }
  void add(std::string const& parameter, int64_t chip, int64_t host) {
    add(parameter, std::to_string(chip), std::to_string(host));
  }
  void missing(std::string const& what) {
    const std::string text = prefix_ + what;
    if (std::find(out_->begin(), out_->end(), text) == out_->end()) out_->push_back(text);
  }

 private:
  std::string prefix_;
  std::vector<std::string>* out_;
};

int64_t integer_at(Dense const& tensor, size_t index) {
  switch (tensor.type()) {
    case TensorType::int32: return tensor.at_index<int32_t>(index);
    case TensorType::int16: return tensor.at_index<int16_t>(index);
    case TensorType::float32: return static_cast<int64_t>(tensor.at_index<float>(index));
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return tensor.at_index<uint8_t>(index);
    default: return tensor.at_index<int8_t>(index);
  }
}

// The layer's variable `name` element `index` as the host forward reads it (a real
// value for the steps, an integer for the rest).
double host_value(Layer const& layer, std::string const& name, size_t index) {
  auto const tensor = layer.variables()->get(name);
  if (index >= tensor->size()) return 0;
  if (tensor->type() == TensorType::float32) return tensor->at_index<float>(index);
  return static_cast<double>(integer_at(*tensor, index));
}

// The activation steps the host forward computes with: the layer's steps in sixteenths,
// by the runtime's one conversion.
std::unique_ptr<Dense> host_steps_t16(Layer const& layer) {
  return get_threshold_t16_from_act_steps(*layer.variables()->get("act_step"));
}

// Thresholds and steps of the neurons first.. of a layer with an activation (`noun`
// names one); the step is stored in sixteenths, which the host's step must be exactly.
void compare_neurons(Layer const& layer, std::vector<ToldNeuron> const& neurons, uint32_t first, const char* noun,
                     Differences* d) {
  auto const host_steps = host_steps_t16(layer);
  for (size_t i = 0; i < neurons.size(); ++i) {
    const size_t filter = first + i;
    // Filters past the layer's are the tiling's difference.
    if (filter >= host_steps->size()) break;
    const std::string which = std::string(" (") + noun + " " + std::to_string(filter) + ")";
    d->add("threshold" + which, neurons[i].threshold, static_cast<int64_t>(host_value(layer, "threshold", filter)));
    const double chip_step = neurons[i].step_t16 / 16.0;
    const double host = filter < host_steps->size() ? host_steps->at_index<int32_t>(filter) / 16.0 : 0;
    if (chip_step != host) {
      auto const [chip_text, host_text] = numbers(chip_step, host);
      d->add("activation step" + which, chip_text, host_text);
    }
  }
}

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

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string span(int64_t first, int64_t last) { return std::to_string(first) + ".." + std::to_string(last); }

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

// The blocks of a record (or of the learning records) that go to one NP.
std::vector<Block> blocks_of(DecodedRecord const& record, hw::Ident const& np) {
  std::vector<Block> found;
  // Read in place: a copy of every block for each NP would cost the record's whole size
  // per NP.
  for (auto const& track : record.tracks) {
    for (auto const& block : track) {
      if (block.np == np) found.push_back(block);
    }
  }
  return found;
}

std::optional<std::vector<uint32_t>> payload(std::vector<Block> const& blocks, dma::Target target,
                                             uint16_t offset = 0) {
  for (auto const& block : blocks) {
    if (block.target == target && block.offset == offset) return block.payload;
  }
  return std::nullopt;
}

std::vector<hw::Component> components_of(Layer const& layer) {
  auto mapping = std::dynamic_pointer_cast<const LayerMapping>(layer.mapping());
  if (!mapping || !mapping->components) return {};
  return *mapping->components;
}

// The width of the values the host hands a layer: an input layer hands on those fed to
// the model, at its "input_bits" whatever output width it gives.
uint32_t host_input_bits(Layer const& layer) {
  auto const inbound = layer.inbound_layers();
  if (!inbound.empty() && inbound.front()->params()->layer_type() == LayerType::InputData) {
    return inbound.front()->input_bits();
  }
  return layer.input_bits();
}

// A row of one channel in bytes, at `bits` bits a value, and a row of every channel in
// words, as a CNP reads its input.
uint32_t row_bytes(uint32_t width, uint32_t bits) { return (width * bits + 7) / 8; }
uint64_t row_words(uint32_t container, uint32_t channels) { return (uint64_t{container} * channels + 3) / 4; }

// What an NP's image tells it of the first layer of the next pass, `next` (null in the
// last pass), which reconfigures the NP when that layer runs on it too. A CNP is told
// the cut it reads there, which its image in that pass (in `next_record`) tells it too.
void check_reconfiguration(hw::Ident const& np, std::vector<uint32_t> const& regs, Layer const* next,
                           DecodedRecord const* next_record, Differences* d) {
  const ToldReconfiguration t = decode_reconfiguration(regs);
  bool shared = false;
  std::optional<hw::Type> type;
  if (next != nullptr) {
    for (auto const& component : components_of(*next)) {
      if (component.ident == np) {
        shared = true;
        type = component.type;
      }
    }
  }
  d->add("reconfiguration for the next pass", yes_no(t.present), yes_no(shared));
  if (!t.present || !shared) return;
  const Shape input = next->input_dimensions().at(0);
  const bool fnp = *type == hw::Type::FNP2 || *type == hw::Type::FNP3;
  d->add("next pass's NP kind", t.fnp ? "FNP" : "CNP", fnp ? "FNP" : "CNP");
  const uint32_t input_bits = host_input_bits(*next);
  d->add("next pass's input bits", t.input_bits, input_bits);
  if (t.fnp != fnp) return;
  if (t.fnp) {
    d->add("next pass's input height", t.cut_height, input[1]);
    d->add("next pass's input width", t.cut_width, input[0]);
    d->add("next pass's input width x height", t.input_plane, uint64_t{input[0]} * input[1]);
    return;
  }
  // The rows and columns of its cut, as its image there tells them.
  const auto next_regs =
      next_record ? payload(blocks_of(*next_record, np), dma::Target::NpRegisters) : std::nullopt;
  if (!next_regs) return d->missing("an NP it reconfigures has no register image in the next pass");
  const ToldCnp there = decode_cnp(*next_regs);
  d->add("next pass's input rows read", span(t.cut_y, int64_t{t.cut_y} + t.cut_height - 1),
         span(there.cut_y, int64_t{there.cut_y} + there.cut_height - 1));
  d->add("next pass's input columns read", span(t.cut_x, int64_t{t.cut_x} + t.cut_width - 1),
         span(there.cut_x, int64_t{there.cut_x} + there.cut_width - 1));
  // Its rows at the host's input bits, over the next layer's channels.
  const uint32_t container = row_bytes(t.cut_width, input_bits);
  d->add("next pass's input row bytes of a channel", t.container, container);
  d->add("next pass's input row words (" + std::to_string(input[2]) + " channels)", t.row_words,
         static_cast<int64_t>(row_words(container, input[2])));
}

// --- weights ---

std::string weight_text(uint32_t filter, uint32_t channel, uint32_t y, uint32_t x) {
  return "weight (filter " + std::to_string(filter) + ", channel " + std::to_string(channel) + ", row " +
         std::to_string(y) + ", column " + std::to_string(x) + ")";
}

// A layer's weights as the host reads them, looked up once and read by coordinates.
class HostWeights {
 public:
  HostWeights(Layer const& layer, const char* name) : tensor_(layer.variables()->get(name)) {}
  int32_t operator()(std::initializer_list<uint32_t> coords) const { return tensor_->at<int8_t>(coords); }

 private:
  std::shared_ptr<const Dense> tensor_;
};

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

// --- FNP layers ---

// `reconfigured`: the image describes the next pass's layer to the NP (words 32-35).
void compare_fnp_registers(Layer const& layer, ToldFnp const& t, bool reconfigured, Differences* d) {
  LayerParams const& params = *layer.params();
  const Shape input = layer.input_dimensions().at(0);
  const bool activation = layer.has_activation();
  d->add("input bits", t.input_bits, host_input_bits(layer));
  d->add("weights bits", t.weights_bits, params.get("weights_bits"));
  d->add("activation", yes_no(t.activation), yes_no(activation));
  d->add("activation of the neurons", yes_no(t.neuron_activation), yes_no(activation));
  if (activation) d->add("activation bits", t.act_bits, layer.output_bits());
  d->add("NPs of the layer", t.np_count, 1);
  d->add("input width", t.input_width, input[0]);
  d->add("input height", t.input_height, input[1]);
  d->add("input width x height", t.input_plane, uint64_t{input[0]} * input[1]);
  // The packet SRAM holds the input at one bit a value; an NP that reconfigures itself
  // for the next pass keeps the larger size that layer's input may need.
  const std::string packet = "input words (" + std::to_string(input[2]) + " channels)";
  const uint64_t input_words = (uint64_t{input[0]} * input[1] * input[2] + 31) / 32;
  if (!reconfigured) {
    d->add(packet, t.packet_words, static_cast<int64_t>(input_words));
  } else if (t.packet_words < input_words) {
    d->add(packet, std::to_string(t.packet_words), "at least " + std::to_string(input_words));
  }
  d->add("units", t.units, params.get("units"));
}

void compare_fnp_memory(Layer const& layer, ToldFnp const& t, std::optional<std::vector<uint32_t>> const& memory,
                        Differences* d) {
  if (!memory) {
    d->missing("its NP has no memory image");
    return;
  }
  // Blocks of four header words and the weight planes, one word each for every 32 inputs.
  const Shape weights = layer.variables()->get("weights")->dimensions();
  const uint64_t groups = (uint64_t{weights[1]} + 31) / 32;
  const size_t block_words = fnp_block_words(memory->size(), t);
  d->add("memory words of the neurons", static_cast<int64_t>(block_words),
         static_cast<int64_t>(uint64_t{weights[0]} * (fnp_weight_planes(t) * groups + 4)));
  if (memory->size() < block_words) {
    d->add("memory image words", std::to_string(memory->size()), "at least " + std::to_string(block_words));
  }
  d->add("input groups of a neuron's block", fnp_memory_groups(memory->size(), t), static_cast<int64_t>(groups));
  // Blocks of another size put the neurons elsewhere: that difference is told.
  if (fnp_memory_groups(memory->size(), t) != groups) return;
  const std::vector<ToldNeuron> neurons = decode_fnp_memory(*memory, t);
  d->add("neurons in the memory image", neurons.size(), t.units);
  if (layer.has_activation()) compare_neurons(layer, neurons, 0, "neuron", d);
  // Weights of another width are read by another layout: that difference is told.
  if (t.weights_bits != uint32_t(layer.params()->get("weights_bits"))) return;
  const HostWeights host_weights(layer, "weights");
  for (uint32_t n = 0; n < neurons.size() && n < weights[0]; ++n) {
    for (uint32_t j = 0; j < weights[1]; ++j) {
      const int32_t chip = fnp_weight(*memory, t, n, j);
      const int32_t host = host_weights({n, j});
      if (chip != host) {
        return d->add("weight (neuron " + std::to_string(n) + ", input " + std::to_string(j) + ")", chip, host);
      }
    }
  }
}

std::optional<std::vector<uint32_t>> fnp_memory(DecodedRecord const& record, hw::Ident const& np, bool fnp2) {
  if (fnp2) {
    if (record.fnp2_filters) return record.fnp2_filters->filters;
    return std::nullopt;
  }
  return payload(blocks_of(record, np), dma::Target::FnpRam);
}

void check_fnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next,
                     DecodedRecord const* next_record, Differences* d) {
  const auto components = components_of(layer);
  if (components.size() != 1) {
    d->missing("runs on " + std::to_string(components.size()) + " NPs, not one");
    return;
  }
  const hw::Ident np = components.front().ident;
  const auto regs = payload(blocks_of(record, np), dma::Target::NpRegisters);
  if (!regs) {
    d->missing("its NP has no register image");
    return;
  }
  const ToldFnp t = decode_fnp(*regs);
  compare_fnp_registers(layer, t, decode_reconfiguration(*regs).present, d);
  check_reconfiguration(np, *regs, next, next_record, d);
  d->add("learning", yes_no(t.learning), "no");
  compare_fnp_memory(layer, t, fnp_memory(record, np, t.fnp2), d);
}

// round, halves away from zero; ceil; as the learning words take their parameters.
int64_t rounded(double v) { return static_cast<int64_t>(std::llround(v)); }
int64_t ceiled(double v) { return static_cast<int64_t>(std::ceil(v)); }

void check_learning_layer(Layer const& layer, std::optional<DecodedLearning> const& learning, Differences* d) {
  if (!learning) {
    d->missing("learns, and the program has no learning records");
    return;
  }
  const hw::Ident np{learning->col, learning->row, learning->id, 0};
  const auto learn_regs = payload(blocks_of(learning->learn_registers, np), dma::Target::NpRegisters);
  const auto infer_regs = payload(blocks_of(learning->infer_registers, np), dma::Target::NpRegisters);
  if (!learn_regs || !infer_regs) {
    d->missing("its NP has no learning register images");
    return;
  }
  const ToldFnp learn = decode_fnp(*learn_regs);
  const ToldFnp infer = decode_fnp(*infer_regs);
  compare_fnp_registers(layer, learn, decode_reconfiguration(*learn_regs).present, d);
  compare_fnp_registers(layer, infer, decode_reconfiguration(*infer_regs).present, d);
  d->add("learning (learning image)", yes_no(learn.learning), "yes");
  d->add("learning (inference image)", yes_no(infer.learning), "no");

  LearningParams const& params = *layer.learning();
  const double num_weights = params.get("num_weights");
  d->add("learning winners", learn.winners, rounded((1 - params.get("learning_competition")) * num_weights));
  d->add("minimum plasticity", learn.min_plasticity, ceiled(num_weights * params.get("min_plasticity")));
  d->add("plasticity after decay", learn.decayed_plasticity,
         ceiled(double(std::max<int64_t>(rounded(num_weights * params.get("initial_plasticity")), 0)) *
                params.get("plasticity_decay")));

  const auto memory = fnp_memory(learning->memory, np, learn.fnp2);
  compare_fnp_memory(layer, learn, memory, d);
  if (!memory) return;
  const std::vector<ToldNeuron> neurons = decode_fnp_memory(*memory, learn);
  const uint32_t units = static_cast<uint32_t>(layer.params()->get("units"));
  const int64_t classes = static_cast<int64_t>(std::max(params.get("num_classes"), 0.0));
  for (size_t n = 0; n < neurons.size(); ++n) {
    const std::string which = " (neuron " + std::to_string(n) + ")";
    // The class of neuron n: units / classes neurons a class, from 1; none for one class.
    const int64_t label = classes > 1 ? int64_t(n) / (units / classes) + 1 : 0;
    d->add("class label" + which, neurons[n].label, label);
    d->add("num_weights" + which, neurons[n].num_weights, static_cast<int64_t>(num_weights));
    d->add("threshold_learning" + which, neurons[n].threshold_learning,
           static_cast<int64_t>(host_value(layer, "threshold_learning", n)));
    d->add("thswap" + which, neurons[n].thswap, static_cast<int64_t>(host_value(layer, "thswap", n)));
  }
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
    if (block.target == dma::Target::ConfigRegisters && block.offset == kHrcRegistersOffset && !regs &&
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

// The values, or "none".
template <class T>
std::string listed(std::vector<T> const& values, const char* separator) {
  std::string text;
  for (auto const& value : values) {
    if (!text.empty()) text += separator;
    if constexpr (std::is_integral<T>::value) {
      text += std::to_string(value);
    } else {
      text += number(double(value));
    }
  }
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
  std::vector<int32_t> thresholds;
  std::vector<float> scales;
  if (!last.has_activation() && last.variables()->has("threshold")) {
    auto const threshold = last.variables()->get("threshold");
    auto const steps = last.variables()->get("act_step");
    for (size_t i = 0; i < threshold->dimensions()[0]; ++i) {
      thresholds.push_back(static_cast<int32_t>(host_value(last, "threshold", i)));
      const double step = i < steps->size() ? host_value(last, "act_step", i) : 0;
      scales.push_back(step == 0 ? 0.0f : 1.0f / static_cast<float>(step));
    }
  }
  of_last.add("output conversion thresholds (program information)", listed(t.conversion_thresholds, ", "),
              listed(thresholds, ", "));
  of_last.add("output conversion scales (program information)", listed(t.conversion_scales, ", "),
              listed(scales, ", "));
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
