#pragma once
// What a first-generation program tells each NP, read back from its register images and
// memories with the register tables alone (the named fields of np_registers.h, the
// bounded-field list and the layouts the register headers give), and the check that
// every layer mapped on the chip is told to compute what the host computes for it.
//
// The decoders give one NP's told values; told_differences joins the NPs of each
// layer's mapping into the layer the chip computes and compares it with the layer as
// the host forward reads it. Nothing here depends on the test framework: the Python
// module's test hook calls told_differences too.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <velmo/model.h>

#include "support/program_decode.h"

namespace velmo {
class Sequence;
}

namespace velmo::testing::v1 {

// One CNP's 50-word register image (standard or separable convolution).
struct ToldCnp {
  uint32_t input_bits = 0;
  bool separable = false;
  // Standard convolution: 4, or 1 or 2 by where the filter count sits; 0 when the
  // image cannot tell 1 from 2 (a 1x1 kernel stores both in two planes).
  uint32_t weights_bits = 0;
  uint32_t depthwise_bits = 0;  // separable only
  uint32_t pointwise_bits = 0;  // separable only
  bool activation = false;
  uint32_t act_bits = 0;
  uint32_t np_count = 0;
  uint32_t kernel = 0;
  uint32_t stride = 0;
  // The NP's part of the input (rows y.., columns x..), and the part it reads with the
  // kernel's overlap (the cut).
  uint32_t part_y = 0, part_x = 0, part_height = 0, part_width = 0;
  uint32_t cut_y = 0, cut_x = 0, cut_height = 0, cut_width = 0;
  // The part starts off the stride's phase (its first padded row or column is odd).
  bool phase_y = false, phase_x = false;
  uint32_t container = 0;  // bytes of one row of one channel
  uint32_t row_words = 0;  // words of one row of every channel
  uint32_t input_sram_words = 0;    // the input packet SRAM: the cut's rows of every channel
  uint32_t part_width_rounded = 0;  // the part's width rounded up to 4
  uint32_t pool_size = 0, pool_stride = 0;
  bool global_pool = false;
  bool pool_pad_top = false, pool_pad_bottom = false, pool_pad_left = false, pool_pad_right = false;
  uint32_t out_y = 0, out_x = 0, out_height = 0, out_width = 0;
  uint32_t first_filter = 0, filters = 0;
  uint32_t filter_groups = 0;   // groups of eight filters
  uint32_t layout_filters = 0;   // standard: the filter count where its weight layout reads it
  uint32_t weight_words = 0;    // standard: the words of one channel's weights
  uint32_t pointwise_rows = 0;  // separable: the rows of one channel's pointwise weights
  uint32_t depthwise_words = 0;  // separable: the words of every channel's depthwise kernels
};
ToldCnp decode_cnp(std::vector<uint32_t> const& regs);

// One FNP's 50-word register image.
struct ToldFnp {
  bool fnp2 = false;  // external weight memory (NP2NP_CFG 3), else an FNP3
  uint32_t input_bits = 0;
  uint32_t weights_bits = 0;
  bool activation = false;
  bool neuron_activation = false;  // word 16's copy of the activation flag
  uint32_t act_bits = 0;
  uint32_t np_count = 0;
  uint32_t input_height = 0, input_width = 0;
  uint32_t input_plane = 0;    // width x height
  // The input packet SRAM in words: the input at one bit a value, or more when the NP
  // reconfigures itself for a next pass's layer that needs more.
  uint32_t packet_words = 0;
  uint32_t units = 0;
  uint32_t memory_words = 0;   // FNP3 only
  bool learning = false;
  uint32_t winners = 0, min_plasticity = 0, decayed_plasticity = 0;
};
ToldFnp decode_fnp(std::vector<uint32_t> const& regs);

// What an NP image tells the NP of the layer it runs in the next pass (words 32-35),
// when the first layer of that pass runs on it too.
struct ToldReconfiguration {
  bool present = false;
  bool fnp = false;
  uint32_t input_bits = 0;
  uint32_t cut_y = 0, cut_x = 0;           // a CNP's cut origin
  uint32_t cut_height = 0, cut_width = 0;  // an FNP's: its whole input
  uint32_t container = 0;  // a CNP's bytes of one row of one channel
  uint32_t row_words = 0;  // a CNP's words of one row of every channel
  uint32_t input_plane = 0;  // an FNP's input width x height
};
ToldReconfiguration decode_reconfiguration(std::vector<uint32_t> const& regs);

// One neuron of an FNP memory image, or one filter of a CNP or HRC threshold memory.
struct ToldNeuron {
  int32_t threshold = 0;
  uint32_t step_t16 = 0;  // the activation step in sixteenths
  // FNP learning header.
  uint32_t label = 0;
  uint32_t num_weights = 0;
  uint32_t threshold_learning = 0;
  uint32_t thswap = 0;
};
// Two words a filter: {19-0} threshold (two's complement), {19-0} step; the block's
// padding past `filters` is not read.
std::vector<ToldNeuron> decode_cnp_thresholds(std::vector<uint32_t> const& words, uint32_t filters);
// The weight planes of a neuron's block: one for 1-bit weights, else 2 x (b - 1).
uint32_t fnp_weight_planes(ToldFnp const& fnp);
// The words of an FNP memory image of `words` words that its neurons' blocks take: an
// FNP3 is told them (its image may be padded past them), an FNP2's image is exactly them.
size_t fnp_block_words(size_t words, ToldFnp const& fnp);
// The 32-input groups of each neuron's block in such an image: the blocks are `units`
// blocks of four header words and the weight planes (one word a group for 1-bit weights,
// else 2 x (b - 1)); rounded down when the words do not divide so.
uint32_t fnp_memory_groups(size_t words, ToldFnp const& fnp);
// The neuron headers of an FNP memory image whose registers are `fnp`.
std::vector<ToldNeuron> decode_fnp_memory(std::vector<uint32_t> const& words, ToldFnp const& fnp);

// The HRC's eight register words.
struct ToldHrc {
  uint32_t kernel = 0;
  uint32_t act_bits = 0;
  uint32_t channels = 0;
  bool valid = false;  // no padding; else Same with the four amounts below
  uint32_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  bool pool_rows = false, pool_columns = false;  // 2-row, 2-column max pooling
  uint32_t stride_y = 0, stride_x = 0;
  // The value each input plane is padded with (word 2, a byte a plane).
  std::array<uint32_t, 3> padding_values{};
  uint32_t filters = 0;
};
ToldHrc decode_hrc(std::vector<uint32_t> const& regs);
// {23-0} threshold (two's complement), {23-0} step, per filter (a long block's padding
// past them is not read).
std::vector<ToldNeuron> decode_hrc_thresholds(std::vector<uint32_t> const& words, uint32_t filters);

// What a program's information part tells of its sequence's first and last layers.
struct ToldProgramInfo {
  std::vector<uint32_t> input_dims, output_dims;
  uint32_t output_bits = 0;
  bool activation = false;
  uint32_t hrc_output_width = 0, hrc_output_height = 0;  // an HRC first layer's
  // The host's conversion of the last layer's outputs when it has no activation.
  std::vector<int32_t> conversion_thresholds;
  std::vector<float> conversion_scales;
};
// From whole program bytes; std::runtime_error when the information part does not read.
ToldProgramInfo decode_program_info(std::vector<uint8_t> const& program);

// A hardware sequence's program read back: its records and its information part.
struct ToldProgram {
  Sequence const* sequence = nullptr;
  DecodedProgram data;
  ToldProgramInfo info;
};
// The programs of the model's hardware sequences; a program that does not read is left
// out, with a text saying so in *problems.
std::vector<ToldProgram> told_programs(velmo::Model const& mapped_model, std::vector<std::string>* problems);

// For every layer of the programs' sequences, the differences between what its NPs and
// the program information are told and what the host computes, one text each:
//   "layer 'c' (Convolutional): stride: chip 1, host 3"
// Empty when the chip computes every mapped layer as the host does. Host layers are not
// looked at. Over programs read back (and, in the check's own tests, altered), or over
// those of a mapped model.
std::vector<std::string> told_differences(std::vector<ToldProgram> const& programs);
std::vector<std::string> told_differences(velmo::Model const& mapped_model);

}  // namespace velmo::testing::v1
