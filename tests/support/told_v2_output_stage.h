#pragma once
// What a second-generation program tells of a layer's output stage and input shifts,
// read back from the blocks that carry them by the layouts of their formats, and
// compared with the values the host computes with:
// - each CNP or TNP-B: its NpVariables block (two words a filter), its NpInputShift
//   block (a byte a channel: every input channel, or a depthwise NP's own) and, with a
//   lookup-table activation, its NpLut block;
// - the FNP of a Dense1D: the header of each neuron's block in its memory image, and
//   its input-shift block (a byte a value position of the input layout);
// - the HRC: its activation area and, with a lookup-table activation, its table.
// Which pair of values shares the upper bits (the clipping pair, or the activation
// shift and scale) follows from the activation the registers tell.
//
// A difference reads "layer 'c' (Conv2D): bias (filter 3): chip 5, host 6", the value
// named by the layer's variable and its filter (a depthwise layer's channel, a Dense1D's
// neuron) or input channel (a Dense1D's input); a variable the layer does not hold is
// the value the host computes with in its place (output_scales 1, any other 0).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/told_v2_block_reader.h"
#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// One filter's (neuron's) values as a block tells them, by variable name, in the order
// compared.
using StageValues = std::vector<std::pair<std::string, int64_t>>;
using ReadStage = ReadBlock<StageValues>;

// `count` filters of an NpVariables block; `lookup_table`: the activation pair in place
// of the clipping pair.
ReadStage read_np_variables(std::vector<uint32_t> const& words, uint32_t count, bool lookup_table);
// `count` filters of the HRC's activation area, of a plain or a lookup-table activation.
ReadStage read_hrc_activations(std::vector<uint32_t> const& words, uint32_t count, bool lookup_table);
// The headers of `count` neurons of an FNP memory image, neuron j's at word
// j x `neuron_words`. The weights that follow are the weight check's.
ReadStage read_fnp_headers(std::vector<uint32_t> const& memory, uint64_t neuron_words, uint32_t count);
// The 2048 entries of a lookup table: two a word on a CNP, one a word on the HRC.
ReadBlock<int32_t> read_lookup_table(std::vector<uint32_t> const& words, bool hrc);

void output_stage_differences(LayerRecord const& record, std::vector<std::string>* out);

}  // namespace velmo::testing::v2
