#include "support/told_v1.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <velmo/model.h>
#include <velmo/program_info.h>
#include <velmo/register_field.h>
#include <velmo/sequence.h>

#include "support/told_v1_weights.h"
#include "v1/bounded_fields.h"
#include "v1/np_registers.h"

// The decoders of told_v1.h: each NP image read field by field from the register tables,
// and the program information through the runtime's reader of it.

namespace velmo::testing::v1 {

using velmo::v1::Field;
using velmo::v1::field_of;

namespace {

// --- the register tables ---------------------------------------------------------------
// Words of the NP image, and the fields that have no name of their own in np_registers.h
// or the bounded-field list (their position as the register headers give it).

constexpr size_t kModeWord = 1;         // NP2NP_CFG
constexpr size_t kBitsWord = 3;         // bit widths, mode, NP count, layer number
constexpr size_t kInputSramWord = 4;    // input packet SRAM words
constexpr size_t kPartWord = 8;         // part sizes and offsets
constexpr size_t kCutOriginWord = 9;    // cut origin and stride phase
constexpr size_t kCutSizeWord = 10;     // cut sizes (FNP: input height and width)
constexpr size_t kChannelWord = 11;     // part width rounded; CNP weight words; FNP width x height
constexpr size_t kPacketWord = 14;      // FNP: input packet words
constexpr size_t kNeuronWord = 15;      // FNP: neurons
constexpr size_t kNeuronModeWord = 16;  // FNP: activation
constexpr size_t kWeightSizeWord = 17;  // FNP3: memory words
constexpr size_t kKernelWord = 20;      // stride, kernel; 1x1 filter count
constexpr size_t kFilterCountWord = 21; // filter count of wider kernels
constexpr size_t kDepthwiseWord = 22;   // separable: depthwise weight words / 2
constexpr size_t kOutOriginWord = 24;
constexpr size_t kOutSizeWord = 25;
constexpr size_t kFilterWord = 26;      // first filter, filter count
constexpr size_t kPoolWord = 27;
constexpr size_t kContainerWord = 28;
constexpr size_t kFilterGroupWord = 29;
constexpr size_t kReconfigurationWord = 32;      // the next pass's layer: mode, input bits
constexpr size_t kReconfigurationOriginWord = 33;  // a CNP's cut origin
constexpr size_t kReconfigurationSizeWord = 34;    // its cut (an FNP's whole input)
constexpr size_t kReconfigurationRowWord = 35;     // a CNP's row sizes; an FNP's width x height
constexpr size_t kWinnersWord = 36;
constexpr size_t kMinPlasticityWord = 37;
constexpr size_t kDecayedPlasticityWord = 38;

constexpr RegDetail kSeparableMode{2, 1};        // word 3
constexpr RegDetail kFourBitWeights{3, 1};       // word 3
constexpr RegDetail kWideFnpWeights{7, 1};       // word 3: weights wider than 1 bit
constexpr RegDetail kNpCount{16, 8};             // word 3
constexpr RegDetail kWeightQuads{12, 10};         // word 11: a channel's weight words / 4
constexpr RegDetail kPointwiseRows{0, 7};         // word 20: separable
constexpr RegDetail kDepthwiseHalfWords{16, 14};  // word 22: separable
constexpr RegDetail kFilterGroups{16, 8};        // word 29
constexpr RegDetail kNeuronActivation{29, 1};    // word 16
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
constexpr RegDetail kReconfigurationCutY{0, 12};    // word 33
constexpr RegDetail kReconfigurationCutX{16, 12};   // word 33
constexpr RegDetail kReconfigurationHeight{0, 11};  // word 34
constexpr RegDetail kReconfigurationWidth{16, 11};  // word 34
constexpr RegDetail kReconfigurationRowWords{0, 14};   // word 35: a CNP
constexpr RegDetail kReconfigurationContainer{16, 9};  // word 35: a CNP
constexpr RegDetail kReconfigurationPlane{0, 18};      // word 35: an FNP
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
  t.input_sram_words = field(regs, kInputSramWord, REG5_PKSRAM_SIZE);
  t.part_width_rounded = field(regs, kChannelWord, REG11_ICONT_SIZE);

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
  t.filter_groups = field(regs, kFilterGroupWord, kFilterGroups);

  t.weight_words = 4 * field(regs, kChannelWord, kWeightQuads);
  t.pointwise_rows = field(regs, kKernelWord, kPointwiseRows);
  t.depthwise_words = 2 * field(regs, kDepthwiseWord, kDepthwiseHalfWords);
  if (t.separable) {
    t.depthwise_bits = field(regs, kBitsWord, Field::SeparableWeightsBitsHalvedDw) << 1;
    t.pointwise_bits = field(regs, kBitsWord, Field::SeparableWeightsBitsHalvedPw) << 1;
    return t;
  }
  // 1x1 kernels count their filters in word 20; wider ones where their weight width puts
  // them in word 21: 1-bit weights high, 2- and 4-bit ones low.
  const bool four_bits = field(regs, kBitsWord, kFourBitWeights) != 0;
  const uint32_t one_bit_filters = field(regs, kFilterCountWord, kOneBitFilters);
  const uint32_t wide_filters = field(regs, kFilterCountWord, kWideFilters);
  if (t.kernel == 1) {
    t.layout_filters = field(regs, kKernelWord, kOneByOneFilters);
  } else {
    t.layout_filters = four_bits || one_bit_filters == 0 ? wide_filters : one_bit_filters;
  }
  if (four_bits) {
    t.weights_bits = 4;
  } else if (t.kernel == 1) {
    t.weights_bits = 0;  // two planes either way
  } else {
    t.weights_bits = one_bit_filters != 0 ? 1u : wide_filters != 0 ? 2u : 0u;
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
  t.neuron_activation = field(regs, kNeuronModeWord, kNeuronActivation) != 0;
  t.act_bits = halved_bits(field(regs, kBitsWord, REG4_OB_BWIDTH));
  t.np_count = field(regs, kBitsWord, kNpCount);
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
  if (t.fnp) {
    t.input_plane = field(regs, kReconfigurationRowWord, kReconfigurationPlane);
  } else {
    t.cut_y = field(regs, kReconfigurationOriginWord, kReconfigurationCutY);
    t.cut_x = field(regs, kReconfigurationOriginWord, kReconfigurationCutX);
    t.row_words = field(regs, kReconfigurationRowWord, kReconfigurationRowWords);
    t.container = field(regs, kReconfigurationRowWord, kReconfigurationContainer);
  }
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

uint32_t fnp_weight_planes(ToldFnp const& fnp) { return fnp.weights_bits > 1 ? 2 * (fnp.weights_bits - 1) : 1u; }

size_t fnp_block_words(size_t words, ToldFnp const& fnp) { return fnp.fnp2 ? words : fnp.memory_words; }

uint32_t fnp_memory_groups(size_t words, ToldFnp const& fnp) {
  const size_t blocks = fnp_block_words(words, fnp);
  if (fnp.units == 0 || blocks / fnp.units < 4) return 0;
  return static_cast<uint32_t>((blocks / fnp.units - 4) / fnp_weight_planes(fnp));
}

std::vector<ToldNeuron> decode_fnp_memory(std::vector<uint32_t> const& words, ToldFnp const& fnp) {
  // Each neuron: four header words, then P planes of G words, one word for each group of
  // 32 inputs; P = 1 for 1-bit weights, else twice the magnitude bits (b - 1).
  const size_t stride = size_t{fnp_weight_planes(fnp)} * fnp_memory_groups(words.size(), fnp) + 4;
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
  // The first plane's byte is the bounded field; the others follow it.
  const RegDetail first_plane = field_of(Field::HrcPaddingValue);
  for (uint32_t plane = 0; plane < t.padding_values.size(); ++plane) {
    t.padding_values[plane] = field(regs, 2, RegDetail{first_plane.shift + plane * first_plane.width, first_plane.width});
  }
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

ToldProgramInfo decode_program_info(std::vector<uint8_t> const& program) {
  const ProgramInfo info = ProgramInfo::from_info_part(program.data(), program.size());
  ToldProgramInfo t;
  t.input_dims = info.input_dims();
  t.output_dims = info.output_dims();
  t.output_bits = info.output_bits();
  t.activation = info.has_activation();
  // The HRC's computed convolution parameters, their first two values: its output width
  // and height.
  t.hrc_output_width = info.hrc_conv_param0();
  t.hrc_output_height = info.hrc_conv_param1();
  t.conversion_thresholds = info.conversion_thresholds();
  t.conversion_scales = info.conversion_scales();
  return t;
}

std::vector<ToldProgram> told_programs(velmo::Model const& mapped_model, std::vector<std::string>* problems) {
  std::vector<ToldProgram> programs;
  for (auto& [sequence, data] : decode_hardware_sequences(mapped_model, problems)) {
    const Bytes bytes = sequence->program();
    try {
      programs.push_back({sequence, std::move(data),
                          decode_program_info(std::vector<uint8_t>(bytes.data, bytes.data + bytes.size))});
    } catch (std::exception const& e) {
      problems->push_back("sequence '" + sequence->name() + "': the program information does not read: " + e.what());
    }
  }
  return programs;
}

}  // namespace velmo::testing::v1
