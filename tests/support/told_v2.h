#pragma once
// What a second-generation program tells the chip, checked against the layers the host
// computes. Each NP's register image in the recorded program is read back field by
// field (the register tables, not the writers), the NPs of a layer are joined into the
// layer the chip computes (its input, kernel, stride, padding, pooling, output, bits,
// activation, FIFO depth, filter range; an Add's merge-shift bytes), and that layer is
// compared with the layer as the host forward reads it; so are the output stage and
// input shifts (told_v2_output_stage.h) and the weights (told_v2_weights.h) each NP and
// the HRC are told.
//
// A difference reads "layer 'c' (Conv2D): stride: chip 1, host 3".

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

// Every difference of every layer mapped on the chip (none for layers left to the
// host). A model that is not mapped has none.
std::vector<std::string> told_differences(velmo::Model const& mapped_model);
// The same with `program` in place of the program bytes of `sequence`, one of the
// model's (a copy altered in one field, say).
std::vector<std::string> told_differences(velmo::Model const& mapped_model, velmo::Sequence const& sequence,
                                          std::vector<uint8_t> const& program);

// Every difference of one mapped layer, given its record (and the records of the whole
// program, where the layers that read an Add are told its shifts).
void layer_differences(LayerRecord const& record, LayerRecords const& records, std::vector<std::string>* out);

// The readers behind it, for their own tests: what a layer's NP register images (64
// words each, of a convolution on CNPs or, `buffered`, of a TNP-B layer) and an HRC
// block (its five words) tell, as (parameter, value) in the order compared.
using Told = std::vector<std::pair<std::string, std::string>>;
Told told_by_np_images(std::vector<std::vector<uint32_t>> const& images, bool depthwise, bool buffered);
Told told_by_hrc_block(std::vector<uint32_t> const& words);
// The shifts (a, b, output) a merge byte describes, a being the Add's first input's
// (`linked_first`: the input the merge links is its first).
std::array<long long, 3> merge_byte_shifts(uint8_t byte, bool linked_first);

}  // namespace velmo::testing::v2
