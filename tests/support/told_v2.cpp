/*
 * Runs the second-generation checks and gathers every difference into one list of messages.
 * told_differences decodes the model's hardware sequences and collects each sequence's program
 * bytes. It then runs the sequence checks, then the per-layer checks, the output-stage checks and
 * the weight checks over the records of all sequences. layer_differences chooses by layer type.
 * Convolutions build a chip and a host Computation from NP images, NP words and skip DMA and
 * compare them once; Add, InputConv2D and Dense1D have their own readers. The second
 * told_differences overload puts given bytes in place of one sequence's program, so a test can
 * feed an altered program.
 */
#include "support/told_v2.h"

#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/model.h>
#include <velmo/sequence.h>

#include "support/told_v2_computation.h"
#include "support/told_v2_host.h"
#include "support/told_v2_hrc.h"
#include "support/told_v2_merge.h"
#include "support/told_v2_np_image.h"
#include "support/told_v2_np_join.h"
#include "support/told_v2_np_words.h"
#include "support/told_v2_output_stage.h"
#include "support/told_v2_program_info.h"
#include "support/told_v2_records.h"
#include "support/told_v2_skipdma.h"
#include "support/told_v2_weights.h"

namespace velmo::testing::v2 {

void layer_differences(LayerRecord const& record, LayerRecords const& records, std::vector<std::string>* out) {
  Layer const& layer = *record.layer;
  Blocks const& blocks = record.blocks;
  const LayerType type = layer.params()->layer_type();
  const std::string prefix = "layer '" + layer.get_name() + "' (" + layer_type_name(type) + "): ";
  // An Add is given all records, since the layers reading it carry its shifts.
  if (type == LayerType::Add) {
    compare_add(layer, records, out, prefix);
    return;
  }
  auto mapping = layer_mapping(layer);
  // A layer without mapped components runs on the host and yields no differences.
  if (!mapping || !mapping->components || mapping->components->empty()) return;
  // Images that are absent are gathered here and reported after the comparison, each with the
  // layer's prefix.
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
      if (!images.empty()) {
        Computation chip = chip_convolution(images, filter_offset(*mapping, type), is_depthwise(type), buffered);
        Computation host = host_convolution(layer, buffered);
        // Chip and host Computations are both extended with NP words and skip-DMA fields before
        // the single compare, so every field is checked in one pass.
        chip_np_words(images, buffered, &chip);
        host_np_words(layer, *mapping, &host);
        chip_skipdma(*mapping, blocks, buffered, &chip);
        host_skipdma(layer, *mapping, buffered, &host);
        compare(chip, host, prefix, out);
      }
      break;
    }
    case LayerType::InputConv2D:
      compare(chip_input_convolution(blocks, &missing), host_input_convolution(layer), prefix, out);
      break;
    case LayerType::Dense1D: {
      auto images = images_of(*mapping, blocks, &missing);
      // host_dense is told whether this layer is the first of its pass.
      if (!images.empty()) compare(chip_dense(images), host_dense(layer, record.pass_first == &layer), prefix, out);
      break;
    }
    // Other types have no layer comparison here; their output stage and weights are still checked
    // in differences.
    default:
      break;
  }
  for (auto const& m : missing) out->push_back(prefix + m);
}

namespace {

// The check over the model's hardware sequences, each with its program bytes.
std::vector<std::string> differences(std::vector<DecodedSequence> const& sequences,
                                     std::vector<std::vector<uint8_t>> const& programs, std::vector<std::string> out) {
  for (size_t i = 0; i < sequences.size(); ++i) {
    // programs is filled in the same order as sequences, so index i pairs each sequence with its
    // bytes.
    sequence_differences(*sequences[i].sequence, sequences[i].program, programs[i], &out);
  }
  const auto records = records_by_layer(sequences);
  // The records are built once and shared; each check runs over all layers before the next begins.
  for (auto const& record : records) layer_differences(record, records, &out);
  for (auto const& record : records) output_stage_differences(record, &out);
  for (auto const& record : records) weight_differences(record, &out);
  return out;
}

std::vector<uint8_t> program_of(Sequence const& sequence) {
  const Bytes bytes = sequence.program();
  return {bytes.data, bytes.data + bytes.size};
}

}  // namespace

std::vector<std::string> told_differences(velmo::Model const& mapped_model) {
  std::vector<std::string> out;
  // Decoding problems are recorded first and stay at the head of the list.
  const auto sequences = decode_hardware_sequences(mapped_model, &out);
  std::vector<std::vector<uint8_t>> programs;
  for (auto const& sequence : sequences) programs.push_back(program_of(*sequence.sequence));
  return differences(sequences, programs, std::move(out));
}

std::vector<std::string> told_differences(velmo::Model const& mapped_model, velmo::Sequence const& sequence,
                                          std::vector<uint8_t> const& program) {
  std::vector<std::string> out;
  auto sequences = decode_hardware_sequences(mapped_model, &out);
  std::vector<std::vector<uint8_t>> programs;
  for (auto& decoded : sequences) {
    // Other sequences keep the bytes the model gives them.
    if (decoded.sequence != &sequence) {
      programs.push_back(program_of(*decoded.sequence));
      continue;
    }
    try {
      // If decoding throws, the assignment does not happen and the sequence keeps its earlier
      // decoded program; the failure becomes a message.
      decoded.program = decode_program(program);
    } catch (std::exception const& e) {
      out.push_back("sequence '" + sequence.name() + "': the program does not decode: " + e.what());
    }
    // Pushed whether or not decoding succeeded, keeping programs aligned with sequences.
    programs.push_back(program);
  }
  return differences(sequences, programs, std::move(out));
}

}  // namespace velmo::testing::v2
