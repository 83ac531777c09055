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
#include "v1/bounded_fields.h"
#include "v1/np_registers.h"

namespace velmo::testing::v1 {

using velmo::v1::Field;
using velmo::v1::field_of;

namespace {

// --- the register tables ---------------------------------------------------------------
// Words of the NP image, and the fields that have no name of their own in np_registers.h
// or the bounded-field list (their position as the register headers give it).

constexpr size_t kModeWord = 1;         // NP2NP_CFG
constexpr size_t kBitsWord = 3;         // bit widths, mode, NP count, layer number
constexpr size_t kPartWord = 8;         // part sizes and offsets
constexpr size_t kCutOriginWord = 9;    // cut origin and stride phase
constexpr size_t kCutSizeWord = 10;     // cut sizes (FNP: input height and width)
constexpr size_t kChannelWord = 11;     // FNP: width x height
constexpr size_t kPacketWord = 14;      // FNP: input packet words
constexpr size_t kNeuronWord = 15;      // FNP: neurons
constexpr size_t kWeightSizeWord = 17;  // FNP3: memory words
constexpr size_t kKernelWord = 20;      // stride, kernel; 1x1 filter count
constexpr size_t kFilterCountWord = 21; // filter count of wider kernels
constexpr size_t kOutOriginWord = 24;
constexpr size_t kOutSizeWord = 25;
constexpr size_t kFilterWord = 26;      // first filter, filter count
constexpr size_t kPoolWord = 27;
constexpr size_t kContainerWord = 28;
constexpr size_t kReconfigurationWord = 32;      // the next pass's layer: mode, input bits
constexpr size_t kReconfigurationSizeWord = 34;  // its cut (an FNP's whole input)
constexpr size_t kWinnersWord = 36;
constexpr size_t kMinPlasticityWord = 37;
constexpr size_t kDecayedPlasticityWord = 38;

constexpr RegDetail kSeparableMode{2, 1};        // word 3
constexpr RegDetail kFourBitWeights{3, 1};       // word 3
constexpr RegDetail kWideFnpWeights{7, 1};       // word 3: weights wider than 1 bit
constexpr RegDetail kNpCount{16, 8};             // word 3
constexpr RegDetail kWeightQuads{12, 10};         // word 11: a channel's weight words / 4
constexpr RegDetail kPointwiseRows{0, 7};         // word 20: separable
constexpr RegDetail kOneByOneFilters{16, 11};    // word 20
constexpr RegDetail kWideFilters{0, 11};         // word 21: 2- and 4-bit weights
constexpr RegDetail kOneBitFilters{16, 11};      // word 21: 1-bit weights
constexpr RegDetail kFirstFilter{0, 11};         // word 26
constexpr RegDetail kGlobalPool{8, 1};           // word 27
constexpr RegDetail kPoolPadRight{12, 1};        // word 27
constexpr RegDetail kPoolPadLeft{13, 1};         // word 27
constexpr RegDetail kPoolPadBottom{14, 1};       // word 27
constexpr RegDetail kPoolPadTop{15, 1};          // word 27
constexpr RegDetail kRowWords{0, 14};            // word 28
constexpr RegDetail kContainer{16, 9};           // word 28
constexpr RegDetail kReconfigurationOn{0, 1};    // word 32
constexpr RegDetail kReconfigurationFnp{1, 1};   // word 32
constexpr RegDetail kReconfigurationHeight{0, 11};  // word 34
constexpr RegDetail kReconfigurationWidth{16, 11};  // word 34
constexpr RegDetail kLearningOn{28, 1};          // word 36

// HRC register words.
constexpr RegDetail kHrcKernel{4, 2};            // word 0: 3 -> 0, 5 -> 1, 7 -> 2
constexpr RegDetail kHrcNotThreeChannels{12, 1};  // word 0
constexpr RegDetail kHrcPoolRows{16, 1};         // word 0
constexpr RegDetail kHrcPoolColumns{17, 1};      // word 0
constexpr RegDetail kHrcPadLeft{0, 3};           // word 3
constexpr RegDetail kHrcPadRight{4, 3};          // word 3
constexpr RegDetail kHrcPadTop{8, 3};            // word 3
constexpr RegDetail kHrcPadBottom{12, 3};        // word 3
constexpr uint32_t kHrcRegisterWords = 8;
// Byte offsets of the configuration block that the HRC program writes.
constexpr uint16_t kHrcRegistersOffset = 8;
constexpr uint16_t kHrcSelectOffset = 32;

uint32_t field(std::vector<uint32_t> const& regs, size_t word, RegDetail const& f) {
  return word < regs.size() ? get_field(regs[word], f) : 0u;
}
uint32_t field(std::vector<uint32_t> const& regs, size_t word, Field f) { return field(regs, word, field_of(f)); }

// A width stored halved in 2 bits: 0 for 1 bit (the rules take 1, 2 or 4).
uint32_t halved_bits(uint32_t code) { return code == 0 ? 1u : code << 1; }

}  // namespace

// --- the decoders ------------------------------------------------------------------------

ToldCnp decode_cnp(std::vector<uint32_t> const& regs) {
  using namespace velmo::v1;
  ToldCnp t;
  t.input_bits = halved_bits(field(regs, kBitsWord, Field::NpInputBitsHalved));
  t.separable = field(regs, kBitsWord, kSeparableMode) != 0;
  t.activation = field(regs, kBitsWord, REG4_OB_QUANTIZE) != 0;
  t.act_bits = halved_bits(field(regs, kBitsWord, Field::NpActBitsHalved));
  t.np_count = field(regs, kBitsWord, kNpCount);
  t.kernel = field(regs, kKernelWord, CNP1_KERNEL_TYPE);
  t.stride = field(regs, kKernelWord, CNP1_CONV_STRD) ? 2u : 1u;

  t.part_height = field(regs, kPartWord, REG8_II_SIZE);
  t.part_width = field(regs, kPartWord, REG8_JJ_SIZE);
  const int32_t offset_y = twos_complement(field(regs, kPartWord, REG8_II_OFFSET), REG8_II_OFFSET.width);
  const int32_t offset_x = twos_complement(field(regs, kPartWord, REG8_JJ_OFFSET), REG8_JJ_OFFSET.width);
  t.cut_y = field(regs, kCutOriginWord, REG9_I_ORIG_CUT);
  t.cut_x = field(regs, kCutOriginWord, REG9_J_ORIG_CUT);
  // The offset is the cut's origin less the part's.
  t.part_y = static_cast<uint32_t>(static_cast<int64_t>(t.cut_y) - offset_y);
  t.part_x = static_cast<uint32_t>(static_cast<int64_t>(t.cut_x) - offset_x);
  t.phase_y = field(regs, kCutOriginWord, REG9_I_CONV_STRD_OFFSET) != 0;
  t.phase_x = field(regs, kCutOriginWord, REG9_J_CONV_STRD_OFFSET) != 0;
  t.cut_height = field(regs, kCutSizeWord, REG10_I_SIZE_CUT);
  t.cut_width = field(regs, kCutSizeWord, REG10_J_SIZE_CUT);
  t.container = field(regs, kContainerWord, kContainer);
  t.row_words = field(regs, kContainerWord, kRowWords);

  t.pool_size = field(regs, kPoolWord, Field::PoolSize);
  t.pool_stride = field(regs, kPoolWord, Field::PoolStride);
  t.global_pool = field(regs, kPoolWord, kGlobalPool) != 0;
  t.pool_pad_top = field(regs, kPoolWord, kPoolPadTop) != 0;
  t.pool_pad_bottom = field(regs, kPoolWord, kPoolPadBottom) != 0;
  t.pool_pad_left = field(regs, kPoolWord, kPoolPadLeft) != 0;
  t.pool_pad_right = field(regs, kPoolWord, kPoolPadRight) != 0;

  t.out_y = field(regs, kOutOriginWord, CNP4_OB_I_ORIG);
  t.out_x = field(regs, kOutOriginWord, CNP4_OB_J_ORIG);
  t.out_height = field(regs, kOutSizeWord, CNP5_OB_II_SIZE);
  t.out_width = field(regs, kOutSizeWord, Field::NpOutputWidth);
  t.first_filter = field(regs, kFilterWord, kFirstFilter);
  t.filters = field(regs, kFilterWord, Field::NpFilters);

  t.weight_words = 4 * field(regs, kChannelWord, kWeightQuads);
  t.pointwise_rows = field(regs, kKernelWord, kPointwiseRows);
  if (t.separable) {
    t.depthwise_bits = field(regs, kBitsWord, Field::SeparableWeightsBitsHalvedDw) << 1;
    t.pointwise_bits = field(regs, kBitsWord, Field::SeparableWeightsBitsHalvedPw) << 1;
  } else if (field(regs, kBitsWord, kFourBitWeights) != 0) {
    t.weights_bits = 4;
  } else if (t.kernel == 1) {
    t.weights_bits = 0;  // two planes either way
  } else {
    // Wider kernels count their filters where their weight width puts them.
    t.weights_bits = field(regs, kFilterCountWord, kOneBitFilters) != 0 ? 1u
                     : field(regs, kFilterCountWord, kWideFilters) != 0 ? 2u
                                                                        : 0u;
  }
  return t;
}

ToldFnp decode_fnp(std::vector<uint32_t> const& regs) {
  using namespace velmo::v1;
  ToldFnp t;
  t.fnp2 = field(regs, kModeWord, REG2_NP2NP_CFG) == 3;
  t.input_bits = halved_bits(field(regs, kBitsWord, Field::NpInputBitsHalved));
  t.weights_bits =
      field(regs, kBitsWord, kWideFnpWeights) != 0 ? field(regs, kBitsWord, Field::FnpWeightsBitsMinusTwo) + 2 : 1u;
  t.activation = field(regs, kBitsWord, REG4_OB_QUANTIZE) != 0;
  t.act_bits = halved_bits(field(regs, kBitsWord, REG4_OB_BWIDTH));
  t.input_height = field(regs, kCutSizeWord, REG10_I_SIZE_CUT);
  t.input_width = field(regs, kCutSizeWord, REG10_J_SIZE_CUT);
  t.input_plane = field(regs, kChannelWord, REG11_CH_SIZE);
  t.packet_words = field(regs, kPacketWord, FNP1_FPKT_WSIZE);
  t.units = field(regs, kNeuronWord, FNP2_FN_TOTAL);
  t.memory_words = field(regs, kWeightSizeWord, FNP4_W_SIZE_LAST);
  t.learning = field(regs, kWinnersWord, kLearningOn) != 0;
  t.winners = field(regs, kWinnersWord, Field::LearningWinners);
  t.min_plasticity = field(regs, kMinPlasticityWord, Field::LearningPlasticity);
  t.decayed_plasticity = field(regs, kDecayedPlasticityWord, Field::LearningPlasticity);
  return t;
}

ToldReconfiguration decode_reconfiguration(std::vector<uint32_t> const& regs) {
  ToldReconfiguration t;
  t.present = field(regs, kReconfigurationWord, kReconfigurationOn) != 0;
  t.fnp = field(regs, kReconfigurationWord, kReconfigurationFnp) != 0;
  t.input_bits = halved_bits(field(regs, kReconfigurationWord, Field::NextInputBitsHalved));
  t.cut_height = field(regs, kReconfigurationSizeWord, kReconfigurationHeight);
  t.cut_width = field(regs, kReconfigurationSizeWord, kReconfigurationWidth);
  return t;
}

namespace {

// Two words a filter, the threshold's and the step's, for `filters` filters at most.
std::vector<ToldNeuron> threshold_pairs(std::vector<uint32_t> const& words, uint32_t filters, Field threshold_field,
                                        Field step_field) {
  const RegDetail threshold = field_of(threshold_field);
  std::vector<ToldNeuron> neurons;
  for (size_t i = 0; i < filters && 2 * i + 1 < words.size(); ++i) {
    ToldNeuron n;
    n.threshold = twos_complement(get_field(words[2 * i], threshold), threshold.width);
    n.step_t16 = get_field(words[2 * i + 1], field_of(step_field));
    neurons.push_back(n);
  }
  return neurons;
}

}  // namespace

std::vector<ToldNeuron> decode_cnp_thresholds(std::vector<uint32_t> const& words, uint32_t filters) {
  return threshold_pairs(words, filters, Field::Threshold, Field::ActStep);
}

size_t fnp_block_words(size_t words, ToldFnp const& fnp) { return fnp.fnp2 ? words : fnp.memory_words; }

uint32_t fnp_memory_groups(size_t words, ToldFnp const& fnp) {
  const uint32_t planes = fnp.weights_bits > 1 ? 2 * (fnp.weights_bits - 1) : 1u;
  const size_t blocks = fnp_block_words(words, fnp);
  if (fnp.units == 0 || blocks / fnp.units < 4) return 0;
  return static_cast<uint32_t>((blocks / fnp.units - 4) / planes);
}

std::vector<ToldNeuron> decode_fnp_memory(std::vector<uint32_t> const& words, ToldFnp const& fnp) {
  // Each neuron: four header words, then P planes of G words, one word for each group of
  // 32 inputs; P = 1 for 1-bit weights, else twice the magnitude bits (b - 1).
  const uint32_t planes = fnp.weights_bits > 1 ? 2 * (fnp.weights_bits - 1) : 1u;
  const size_t stride = size_t(planes) * fnp_memory_groups(words.size(), fnp) + 4;
  const RegDetail threshold = field_of(Field::Threshold);
  std::vector<ToldNeuron> neurons;
  for (uint32_t i = 0; i < fnp.units && (i + 1) * stride <= words.size(); ++i) {
    const uint32_t* header = &words[i * stride];
    ToldNeuron n;
    n.threshold = twos_complement(get_field(header[0], threshold), threshold.width);
    n.step_t16 = get_field(header[1], field_of(Field::ActStep));
    n.label = get_field(header[1], field_of(Field::LearningLabel));
    n.num_weights = get_field(header[2], field_of(Field::LearningNumWeights));
    n.threshold_learning = get_field(header[2], field_of(Field::ThresholdLearningHigh)) << 16 |
                           get_field(header[3], field_of(Field::ThresholdLearningLow));
    n.thswap = get_field(header[3], field_of(Field::Thswap));
    neurons.push_back(n);
  }
  return neurons;
}

ToldHrc decode_hrc(std::vector<uint32_t> const& regs) {
  using namespace velmo::v1;
  ToldHrc t;
  const uint32_t kernel = field(regs, 0, kHrcKernel);
  t.kernel = kernel == 1 ? 5u : kernel == 2 ? 7u : 3u;
  t.act_bits = halved_bits(field(regs, 0, Field::HrcActBitsHalved));
  t.channels = field(regs, 0, kHrcNotThreeChannels) ? 1u : 3u;
  t.valid = field(regs, 0, HRC_CONV_TYPE) != 0;
  t.pool_rows = field(regs, 0, kHrcPoolRows) != 0;
  t.pool_columns = field(regs, 0, kHrcPoolColumns) != 0;
  // The register table's names: the horizontal field holds stride_y.
  t.stride_y = field(regs, 1, HRC_STRIDE_HOR);
  t.stride_x = field(regs, 1, HRC_STRIDE_VER);
  t.padding_value = field(regs, 2, Field::HrcPaddingValue);
  t.pad_left = field(regs, 3, kHrcPadLeft);
  t.pad_right = field(regs, 3, kHrcPadRight);
  t.pad_top = field(regs, 3, kHrcPadTop);
  t.pad_bottom = field(regs, 3, kHrcPadBottom);
  t.filters = field(regs, 4, Field::HrcFiltersMinusOne) + 1;
  return t;
}

std::vector<ToldNeuron> decode_hrc_thresholds(std::vector<uint32_t> const& words, uint32_t filters) {
  return threshold_pairs(words, filters, Field::HrcThreshold, Field::HrcActStep);
}

// --- the layer the chip computes, against the host's ------------------------------------

namespace {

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

// What an NP's image tells it of the first layer of the next pass, `next` (null in the
// last pass), which reconfigures the NP when that layer runs on it too.
void check_reconfiguration(hw::Ident const& np, std::vector<uint32_t> const& regs, Layer const* next,
                           Differences* d) {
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
  d->add("next pass's input bits", t.input_bits, next->input_bits());
  if (t.fnp) {
    d->add("next pass's input height", t.cut_height, input[1]);
    d->add("next pass's input width", t.cut_width, input[0]);
  }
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
void compare_cnp_weights(Layer const& layer, ToldCnp const& t, std::vector<Block> const& blocks, Differences* d) {
  const HostWeights host_weights(layer, "weights");
  const Shape input = layer.input_dimensions().at(0);
  const uint32_t channels = input[2], k = t.kernel;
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
  const HostWeights host_weights(layer, "weights");
  const Shape weights = layer.variables()->get("weights")->dimensions();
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

void check_cnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next, Differences* d) {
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
  const uint32_t host_input_bits = layer.input_bits();

  std::vector<Box> inputs, outputs;
  bool pool_top = false, pool_bottom = false, pool_left = false, pool_right = false;
  for (auto const& component : components_of(layer)) {
    const std::vector<Block> blocks = blocks_of(record, component.ident);
    const auto regs = payload(blocks, dma::Target::NpRegisters);
    if (!regs) {
      d->missing("an NP of its mapping has no register image");
      continue;
    }
    const ToldCnp t = decode_cnp(*regs);
    check_reconfiguration(component.ident, *regs, next, d);
    d->add("mode", t.separable ? "separable" : "standard", separable ? "separable" : "standard");
    d->add("input bits", t.input_bits, host_input_bits);
    if (separable) {
      d->add("depthwise weights bits", t.depthwise_bits, params.get("weights_bits"));
      d->add("pointwise weights bits", t.pointwise_bits, params.get("weights_bits"));
    } else {
      const int bits = params.get("weights_bits");
      const bool either = t.weights_bits == 0 && (bits == 1 || bits == 2);
      if (!either) d->add("weights bits", t.weights_bits, bits);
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
    // A row of every channel, in words, of the part's cut at the host's input bits.
    const uint32_t container = (t.cut_width * host_input_bits + 7) / 8;
    d->add("input row bytes of a channel", t.container, container);
    d->add("input row words (" + std::to_string(input[2]) + " channels)", t.row_words,
           (uint64_t{container} * input[2] + 3) / 4);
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
  d->add("input bits", t.input_bits, layer.input_bits());
  d->add("weights bits", t.weights_bits, params.get("weights_bits"));
  d->add("activation", yes_no(t.activation), yes_no(activation));
  if (activation) d->add("activation bits", t.act_bits, layer.output_bits());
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
  const uint32_t planes = t.weights_bits > 1 ? 2 * (t.weights_bits - 1) : 1u;
  const uint64_t groups = (uint64_t{weights[1]} + 31) / 32;
  const size_t block_words = fnp_block_words(memory->size(), t);
  d->add("memory words of the neurons", static_cast<int64_t>(block_words),
         static_cast<int64_t>(uint64_t{weights[0]} * (planes * groups + 4)));
  if (memory->size() < block_words) {
    d->add("memory image words", std::to_string(memory->size()), "at least " + std::to_string(block_words));
  }
  d->add("input groups of a neuron's block", fnp_memory_groups(memory->size(), t), static_cast<int64_t>(groups));
  const std::vector<ToldNeuron> neurons = decode_fnp_memory(*memory, t);
  d->add("neurons in the memory image", neurons.size(), t.units);
  if (layer.has_activation()) compare_neurons(layer, neurons, 0, "neuron", d);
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

void check_fnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next, Differences* d) {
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
  check_reconfiguration(np, *regs, next, d);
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
  d->add("padding value", t.padding_value, params.get_or("padding_value", 0));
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

// `next` is the first layer of the next pass, or null.
void check_layer(Layer const& layer, DecodedRecord const& record, Layer const* next, std::vector<std::string>* out) {
  Differences d(layer, out);
  switch (layer.params()->layer_type()) {
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional: check_cnp_layer(layer, record, next, &d); break;
    case LayerType::FullyConnected: check_fnp_layer(layer, record, next, &d); break;
    case LayerType::InputConvolutional: check_hrc_layer(layer, record, &d); break;
    default: break;
  }
}

}  // namespace

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  std::vector<std::string> found;
  for (auto const& [sequence, program] : decode_hardware_sequences(mapped_model, &found)) {
    auto const& passes = sequence->passes();
    for (size_t p = 0; p < passes.size() && p < program.passes.size(); ++p) {
      auto const& records = program.passes[p];
      // The first pass opens with the sequence's input and output record; a learning
      // layer's records sit outside the passes.
      size_t at = p == 0 ? 1 : 0;
      Layer const* next = p + 1 < passes.size() && !passes[p + 1]->layers.empty() ? passes[p + 1]->layers.front().get()
                                                                                 : nullptr;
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
        check_layer(*layer, records[at++], next, &found);
      }
    }
  }
  return found;
}

}  // namespace velmo::testing::v1
