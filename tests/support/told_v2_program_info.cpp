/*
 * Compares what a compiled program says about its sequence as a whole with what the host works out
 * from the sequence's first and last layers. sequence_differences parses the program bytes as
 * ProgramInfo and takes the register blocks of the first record of the first decoded pass.
 * chip_sequence fills a Computation from these two sources, and host_sequence fills another under
 * the same names from the layers. Both go to compare with a "sequence '<name>': " prefix. A
 * register block that is absent leaves its names unset on the chip side only.
 */
#include "support/told_v2_program_info.h"

#include <algorithm>

#include <velmo/program_info.h>
#include <velmo/sequence.h>

#include "support/told_layers.h"
#include "support/told_v2_computation.h"
#include "support/told_v2_host.h"
#include "support/told_v2_records.h"

namespace velmo::testing::v2 {

namespace {

// The sequence input/output registers: byte offsets in the configuration block.
constexpr uint16_t kIoControl = 4;          // {0} input not on the HRC {20} 8-bit output
constexpr uint16_t kIoInputChannels = 64;   // SequenceInputChannels
constexpr uint16_t kIoOutputRows = 68;      // SequenceOutputRowsChannels, SequenceOutputChannels
constexpr uint32_t kInputNotOnHrcBit = 0, kOutput8BitBit = 20;
// The output channels are told only while they fit their field.
constexpr uint32_t kIoChannelsBelow = regs::field_max(Field::SequenceOutputChannels) + 1;

std::vector<uint32_t> dims_of(Shape const& shape) {
  std::vector<uint32_t> dims;
  for (size_t i = 0; i < shape.ndims(); ++i) dims.push_back(shape[i]);
  return dims;
}

// Joins the dimensions as text, e.g. {32, 32, 3} gives "32 x 32 x 3". An empty list gives "none",
// so two shapes without dimensions match.
std::string dims_text(std::vector<uint32_t> const& dims) {
  std::string text;
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? " x " : "") + std::to_string(dims[i]);
  return text.empty() ? "none" : text;
}

// Takes the first configuration-register block that starts exactly at `offset` and holds one word.
// A longer block covering the offset is not taken.
std::optional<uint32_t> io_word(Blocks const& blocks, uint16_t offset) {
  for (auto const& block : blocks) {
    if (block.target == dma::Target::ConfigRegisters && block.offset == offset && block.payload.size() == 1) {
      return block.payload.front();
    }
  }
  return std::nullopt;
}

// The text is built even when the word is absent, so each caller guards its dereference with
// `control &&` or `channels ?`.
void set_io_word(Computation* chip, std::string const& name, std::optional<uint32_t> word, std::string const& text) {
  if (word) chip->set(name, text);
}

Computation chip_sequence(ProgramInfo const& info, Blocks const& io) {
  Computation chip;
  chip.set("input dimensions", dims_text(info.input_dims()));
  chip.set("output dimensions", dims_text(info.output_dims()));
  chip.set("output bits", info.output_bits());
  chip.set("activation", info.has_activation() ? "yes" : "no");
  chip.set("HRC output size", pair_text(info.hrc_conv_param0(), info.hrc_conv_param1()));
  chip.set("output conversion thresholds", values_text(info.conversion_thresholds()));
  chip.set("output conversion scales", values_text(info.conversion_scales()));
  const auto control = io_word(io, kIoControl);
  // Bit 0 set means the input is not on the HRC, so "yes" is its negation.
  set_io_word(&chip, "input on the HRC", control, control && !bit(*control, kInputNotOnHrcBit) ? "yes" : "no");
  set_io_word(&chip, "output of 8 bits or fewer", control, control && bit(*control, kOutput8BitBit) ? "yes" : "no");
  const auto channels = io_word(io, kIoInputChannels);
  set_io_word(&chip, "input channels", channels, channels ? std::to_string(field(*channels, Field::SequenceInputChannels)) : "");
  const auto rows = io_word(io, kIoOutputRows);
  // One register word carries both the rows-by-channels field and the channels field.
  if (rows) {
    chip.set("output rows x channels", field(*rows, Field::SequenceOutputRowsChannels));
    chip.set("output channels", field(*rows, Field::SequenceOutputChannels));
  }
  return chip;
}

Computation host_sequence(Layer const& first, Layer const& last) {
  Computation host;
  std::vector<uint32_t> input = dims_of(input_shape(first));
  // A Dense1D first layer takes its input flat.
  if (first.params()->layer_type() == LayerType::Dense1D) {
    // Multiplies all the dimensions, e.g. an input of 4 x 4 x 8 becomes 1 x 1 x 128.
    uint32_t n = 1;
    for (uint32_t d : input) n *= d;
    input = {1, 1, n};
  }
  const std::vector<uint32_t> output = dims_of(last.output_dimensions());
  const bool dequantizer = last.params()->layer_type() == LayerType::Dequantizer;
  // For a Dequantizer last layer, the bits compared are its input bits rather than its output
  // bits.
  const uint32_t bits = dequantizer ? last.input_bits() : last.output_bits();
  host.set("input dimensions", dims_text(input));
  host.set("output dimensions", dims_text(output));
  host.set("output bits", bits);
  host.set("activation", last.has_activation() ? "yes" : "no");
  // The HRC output size is the first layer's calculated convolution width and height, but only
  // when that layer targets the HRC and has convolution parameters; otherwise it is (0, 0).
  const bool on_hrc = first.is_target_component(ComponentKind::HRC);
  auto const* conv = dynamic_cast<HasConvParams const*>(&first);
  host.set("HRC output size", on_hrc && conv ? pair_text(conv->conv_calculated_params().out_width,
                                                         conv->conv_calculated_params().out_height)
                                             : pair_text(0, 0));
  const OutputConversion conversion = host_output_conversion(last);
  host.set("output conversion thresholds", values_text(conversion.thresholds));
  host.set("output conversion scales", values_text(conversion.scales));
  host.set("input on the HRC", on_hrc ? "yes" : "no");
  // The host converts wider outputs itself; an activation's output is never converted.
  const bool narrow = dequantizer ? bits <= 8 : !last.has_activation() && bits <= 8;
  host.set("output of 8 bits or fewer", narrow ? "yes" : "no");
  // The channel count is the third input dimension, or 0 when there are fewer than three
  // dimensions.
  host.set("input channels", input.size() > 2 ? input[2] : 0);
  const uint64_t rows_channels = output.size() > 2 ? uint64_t(output[1]) * output[2] : 0;
  const bool single = output.size() > 1 && output[0] == 1 && output[1] == 1;
  // An output whose first two dimensions are 1 (e.g. 1 x 1 x 10) gives 0 here and for the
  // channels. An output of 8 x 8 x 16 gives 8 x 16 = 128.
  host.set("output rows x channels", single ? 0 : rows_channels);
  // Channels that reach kIoChannelsBelow are compared as 0, because the register field cannot hold
  // them.
  host.set("output channels", single || output.size() < 3 || output[2] >= kIoChannelsBelow ? 0 : output[2]);
  return host;
}

}  // namespace

void sequence_differences(Sequence const& sequence, DecodedProgram const& decoded, std::vector<uint8_t> const& program,
                          std::vector<std::string>* out) {
  auto const& passes = sequence.passes();
  // A sequence without passes, or with an empty first or last pass, adds no differences.
  if (passes.empty() || passes.front()->layers.empty() || passes.back()->layers.empty()) return;
  const std::string prefix = "sequence '" + sequence.name() + "': ";
  Blocks io;
  // Record 0 of the first pass is the sequence input/output record. Without it, `io` stays empty
  // and no register names are set on the chip side.
  if (!decoded.passes.empty() && !decoded.passes.front().empty()) io = decoded.passes.front().front().blocks();
  try {
    const ProgramInfo info(program.data(), program.size());
    compare(chip_sequence(info, io), host_sequence(*passes.front()->layers.front(), *passes.back()->layers.back()),
            prefix, out);
  } catch (std::exception const& e) {
    out->push_back(prefix + "program information: " + e.what());
  }
}

}  // namespace velmo::testing::v2
