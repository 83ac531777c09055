#include "support/told_v2_output_stage.h"

#include <algorithm>

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/told_layers.h"
#include "support/told_v2_computation.h"
#include "support/told_v2_host.h"
#include "support/told_v2_hrc.h"
#include "support/told_v2_np_image.h"
#include "support/told_v2_sizes.h"
#include "support/told_v2_weights.h"

namespace velmo::testing::v2 {

// --- the readers ----------------------------------------------------------------------

// Two words a filter, filter i at bit 64 i:
//   word 0: {7-0} output scale  {15-8} bias (two's complement)  {20-16} bias shift
//           {26-21} output shift (6-bit two's complement)
//           {31-27} clipping shift, or the activation shift's bits 0-4
//   word 1: {7-0} clipping value, or {0} the activation shift's sign bit 5 and {8-1}
//           the activation scale
ReadStage read_np_variables(std::vector<uint32_t> const& words, uint32_t count, bool lookup_table) {
  BlockReader block(words);
  std::vector<StageValues> filters;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t w0 = 64 * i, w1 = w0 + 32;
    StageValues told{{"bias", signed_value(block.bits(w0 + 8, 8), 8)},
                     {"bias_shift", block.bits(w0 + 16, 5)},
                     {"output_scales", block.bits(w0, 8)},
                     {"output_shift", signed_value(block.bits(w0 + 21, 6), 6)}};
    if (lookup_table) {
      const uint32_t low = block.bits(w0 + 27, 5), sign = block.bits(w1, 1);
      told.emplace_back("activation_shift", signed_value(low | sign << 5, 6));
      told.emplace_back("activation_scales", block.bits(w1 + 1, 8));
    } else {
      told.emplace_back("max_value", block.bits(w1, 8));
      told.emplace_back("max_value_shift", block.bits(w0 + 27, 5));
    }
    filters.push_back(std::move(told));
  }
  return block.result(std::move(filters));
}

// Two words a filter of 20 bits each (21 in the second word of a lookup table's):
//   plain:        word 0: {5-0} output shift (signed)  {13-6} output scale
//                         {18-14} clipping shift  {19} clipping value bit 0
//                 word 1: {6-0} clipping value bits 1-7  {11-7} bias shift  {19-12} bias
//   lookup table: word 0: {7-0} output scale  {15-8} bias  {19-16} bias shift bits 0-3
//                 word 1: {0} bias shift bit 4  {6-1} output shift  {12-7} activation
//                         shift (signed)  {20-13} activation scale
ReadStage read_hrc_activations(std::vector<uint32_t> const& words, uint32_t count, bool lookup_table) {
  BlockReader block(words);
  std::vector<StageValues> filters;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t w0 = 64 * i, w1 = w0 + 32;
    if (lookup_table) {
      const uint32_t shift_low = block.bits(w0 + 16, 4), shift_high = block.bits(w1, 1);
      filters.push_back({{"bias", signed_value(block.bits(w0 + 8, 8), 8)},
                         {"bias_shift", shift_low | shift_high << 4},
                         {"output_scales", block.bits(w0, 8)},
                         {"output_shift", signed_value(block.bits(w1 + 1, 6), 6)},
                         {"activation_shift", signed_value(block.bits(w1 + 7, 6), 6)},
                         {"activation_scales", block.bits(w1 + 13, 8)}});
      continue;
    }
    const uint32_t clip_low = block.bits(w0 + 19, 1), clip_high = block.bits(w1, 7);
    filters.push_back({{"bias", signed_value(block.bits(w1 + 12, 8), 8)},
                       {"bias_shift", block.bits(w1 + 7, 5)},
                       {"output_scales", block.bits(w0 + 6, 8)},
                       {"output_shift", signed_value(block.bits(w0, 6), 6)},
                       {"max_value", clip_low | clip_high << 1},
                       {"max_value_shift", block.bits(w0 + 14, 5)}});
  }
  return block.result(std::move(filters));
}

// A neuron's header, its block's first 8 bytes: 0 bias (two's complement), 1 bias
// shift, 2 clipping value, 3 clipping shift, 4 output scale, 5 output shift (two's
// complement), 6 and 7 zero.
ReadStage read_fnp_headers(std::vector<uint32_t> const& memory, uint64_t neuron_words, uint32_t count) {
  BlockReader block(memory);
  std::vector<StageValues> neurons;
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t first = 32 * neuron_words * j;
    auto byte = [&](uint32_t n) { return block.bits(first + 8 * n, 8); };
    neurons.push_back({{"bias", signed_value(byte(0), 8)},
                       {"bias_shift", byte(1)},
                       {"output_scales", byte(4)},
                       {"output_shift", signed_value(byte(5), 8)},
                       {"max_value", byte(2)},
                       {"max_value_shift", byte(3)},
                       {"header bytes 6 and 7", block.bits(first + 48, 16)}});
  }
  // The weights after the headers are not read here: no word counts as stray.
  return {block.result(std::move(neurons)).values, {}};
}

// 14-bit two's complement entries: on a CNP entry 2k in {13-0} and 2k + 1 in {29-16}
// of word k, on the HRC entry k in {13-0} of word k.
ReadBlock<int32_t> read_lookup_table(std::vector<uint32_t> const& words, bool hrc) {
  constexpr uint32_t kEntries = 2048;
  BlockReader block(words);
  std::vector<int32_t> entries;
  for (uint64_t e = 0; e < kEntries; ++e) {
    const uint64_t bit = hrc ? 32 * e : 32 * (e / 2) + 16 * (e % 2);
    entries.push_back(signed_value(block.bits(bit, 14), 14));
  }
  return block.result(std::move(entries));
}

// --- against the layer ----------------------------------------------------------------

namespace {

// The value the host computes with: the layer's variable, or in place of a variable it
// does not hold (or an element past its end) 1 for a scale and 0 for the rest. A name
// that is no variable (a field the format keeps zero) reads 0.
int64_t host_value(Layer const& layer, std::string const& name, uint64_t index) {
  auto variables = layer.variables();
  Dense const* tensor = variables ? variables->find_in_place(name) : nullptr;
  if (!tensor || index >= tensor->size()) return name == "output_scales" ? 1 : 0;
  return integer_at(*tensor, index);
}

// Collects a layer's differences, each text once (NPs told alike give one).
class Report {
 public:
  Report(Layer const& layer, std::vector<std::string>* out)
      : layer_(layer),
        prefix_("layer '" + layer.get_name() + "' (" + layer_type_name(layer.params()->layer_type()) + "): "),
        out_(out) {}

  void add(std::string const& text) {
    const std::string full = prefix_ + text;
    if (std::find(out_->begin(), out_->end(), full) == out_->end()) out_->push_back(full);
  }
  // Each value of `told` (of filter `first` + i, named "<noun> <index>") against the host.
  void values(std::vector<StageValues> const& told, uint64_t first, std::string const& noun) {
    for (size_t i = 0; i < told.size(); ++i) {
      for (auto const& [name, chip] : told[i]) value(name, noun, first + i, chip);
    }
  }
  void value(std::string const& name, std::string const& noun, uint64_t index, int64_t chip) {
    const int64_t host = host_value(layer_, name, index);
    if (chip != host) {
      add(name + " (" + noun + " " + std::to_string(index) + "): chip " + std::to_string(chip) + ", host " +
          std::to_string(host));
    }
  }
  // The block `what` of `holder`: its size, and the bits it holds where no value lies.
  // False when there is none.
  bool block(std::string const& what, std::string const& holder, std::vector<uint32_t> const* words,
             uint64_t expected) {
    if (!words) {
      add(what + " of " + holder + ": chip none");
      return false;
    }
    if (!holds_words(words->size(), expected)) {
      add(what + " of " + holder + ": chip " + std::to_string(words->size()) + " words, host " +
          std::to_string(expected) + " words");
    }
    return true;
  }
  void stray(std::string const& what, std::string const& holder, std::vector<size_t> const& words) {
    if (!words.empty()) {
      add(what + " of " + holder + ": bits set where no value lies, first in word " + std::to_string(words.front()));
    }
  }

 private:
  Layer const& layer_;
  std::string prefix_;
  std::vector<std::string>* out_;
};

std::vector<uint32_t> const* payload_of(Blocks const& blocks, hw::Ident const& np, dma::Target target) {
  Block const* block = find_block(blocks, np, target);
  return block ? &block->payload : nullptr;
}

// Input shifts, a byte each at the given byte positions of the block (padding bytes 0).
ReadBlock<int32_t> read_shift_bytes(std::vector<uint32_t> const& words, std::vector<uint64_t> const& positions) {
  BlockReader block(words);
  std::vector<int32_t> shifts;
  for (uint64_t at : positions) shifts.push_back(int32_t(block.bits(8 * at, 8)));
  return block.result(std::move(shifts));
}

// The input-shift block of `holder`: input i's shift at byte positions[i] of `words`
// blocks (a whole number of 8-byte groups), named "<noun> <first + i>".
void compare_shifts(Report* report, std::string const& holder, std::vector<uint32_t> const* words,
                    std::vector<uint64_t> const& positions, uint64_t expected_words, uint64_t first,
                    std::string const& noun) {
  if (!report->block("input shifts", holder, words, expected_words)) return;
  const auto read = read_shift_bytes(*words, positions);
  for (size_t i = 0; i < read.values.size(); ++i) report->value("input_shift", noun, first + i, read.values[i]);
  report->stray("input shifts", holder, read.stray_words);
}

uint64_t even(uint64_t words) { return (words + 1) / 2 * 2; }

void compare_lookup_table(Report* report, std::string const& holder, std::vector<uint32_t> const* words, bool hrc) {
  if (!report->block("lookup table", holder, words, hrc ? 2048 : 1024)) return;
  const auto read = read_lookup_table(*words, hrc);
  for (size_t e = 0; e < read.values.size(); ++e) report->value("lut_values", "entry", e, read.values[e]);
  report->stray("lookup table", holder, read.stray_words);
}

// The CNPs of a convolution, the TNP-Bs of a buffered one: each NP's filters (counted
// from filter_offset), every input channel's shift (a depthwise NP its own channels').
void compare_np_stage(Layer const& layer, LayerMapping const& mapping, Blocks const& blocks, Report* report) {
  const LayerType type = layer.params()->layer_type();
  const bool depthwise = is_depthwise(type);
  const uint32_t offset = filter_offset(mapping, type);
  const uint32_t channels = input_shape(layer)[2];
  const std::string noun = depthwise ? "channel" : "filter";
  std::vector<std::string> reported_with_the_registers;
  for (auto const& image : images_of(mapping, blocks, &reported_with_the_registers)) {
    const std::string holder = np_text(image.np);
    const uint32_t first = layer_first_filter(image, offset);
    const uint32_t count = image.filters();
    const bool lookup_table = image.activation() == "lookup table";
    if (auto const* words = payload_of(blocks, image.np, dma::Target::NpVariables);
        report->block("variables", holder, words, 2ull * count)) {
      const auto read = read_np_variables(*words, count, lookup_table);
      report->values(read.values, first, noun);
      report->stray("variables", holder, read.stray_words);
    }
    const uint64_t shift_first = depthwise ? first : 0, shift_count = depthwise ? count : channels;
    std::vector<uint64_t> positions(shift_count);
    for (uint64_t i = 0; i < shift_count; ++i) positions[i] = i;
    compare_shifts(report, holder, payload_of(blocks, image.np, dma::Target::NpInputShift), positions,
                   2 * ceil_div(shift_count, 8), shift_first, "channel");
    if (lookup_table) compare_lookup_table(report, holder, payload_of(blocks, image.np, dma::Target::NpLut), false);
  }
}

// The FNP's neuron headers and input shifts, laid out as its input (told_v2_sizes.h).
void compare_fnp_stage(LayerRecord const& record, LayerMapping const& mapping, Report* report) {
  Layer const& layer = *record.layer;
  const hw::Ident np = mapping.components->front().ident;
  const std::string holder = np_text(np);
  const auto [in, layout] = dense_input(layer, record.pass_first == &layer);
  if (layout == FnpLayout::Undefined) return;  // the weight check's to report
  const uint32_t weights_bits = uint32_t(param_or(layer, "weights_bits", 8));
  if (auto const* memory = fnp_memory(record, np)) {
    const auto read = read_fnp_headers(*memory, fnp_neuron_words(in, layout, weights_bits),
                                       layer.output_dimensions()[2]);
    report->values(read.values, 0, "neuron");
  }
  // Input (x, y, c), i = c + C (y + H x), at its value position: one after the other
  // flat; by rows of channels, each channel's values then its padding and each row then
  // its padding, in the padded layouts.
  const RowPadding padding = layout == FnpLayout::RowPadded ? row_padding(in) : RowPadding{};
  const uint64_t row_bytes = fnp_row_bytes(in, layout);
  std::vector<uint64_t> positions(in.width * in.height * in.channels);
  for (uint64_t x = 0; x < in.width; ++x) {
    for (uint64_t y = 0; y < in.height; ++y) {
      for (uint64_t c = 0; c < in.channels; ++c) {
        uint64_t& at = positions[c + in.channels * (y + in.height * x)];
        switch (layout) {
          case FnpLayout::RowPadded:
            at = y * (padding.values + padding.row) + c * (in.width + padding.channel) + x;
            break;
          case FnpLayout::ChannelRowPadded: at = (y * in.channels + c) * row_bytes + x; break;
          default: at = c + in.channels * (y + in.height * x); break;
        }
      }
    }
  }
  uint64_t words = 2 * ceil_div(positions.size(), 8);
  if (layout == FnpLayout::RowPadded) words = even(ceil_div((padding.values + padding.row) * in.height, 4));
  if (layout == FnpLayout::ChannelRowPadded) words = even(fnp_input_words(in, layout));
  compare_shifts(report, holder, payload_of(record.blocks, np, dma::Target::NpInputShift), positions, words, 0,
                 "input");
}

// The HRC's activation area and lookup table, by the activation its registers tell.
void compare_hrc_stage(Layer const& layer, Blocks const& blocks, Report* report) {
  std::vector<std::string> problems;
  const auto areas = hrc_sram_areas(blocks, &problems);
  for (auto const& problem : problems) report->add(problem);
  const auto registers = hrc_registers(blocks);
  if (!registers) return;  // reported with the registers
  const bool lookup_table = bit(registers->front(), kHrcLutBit);
  auto area = [&](HrcArea which) {
    auto it = areas.find(which);
    return it == areas.end() ? nullptr : &it->second;
  };
  const uint32_t filters = layer.output_dimensions()[2];
  const std::string holder = "the HRC";
  if (auto const* words = area(HrcArea::Activations); report->block("activation area", holder, words, 2ull * filters)) {
    const auto read = read_hrc_activations(*words, filters, lookup_table);
    report->values(read.values, 0, "filter");
    report->stray("activation area", holder, read.stray_words);
  }
  if (lookup_table) compare_lookup_table(report, holder, area(HrcArea::LookupTable), true);
}

}  // namespace

void output_stage_differences(LayerRecord const& record, std::vector<std::string>* out) {
  Layer const& layer = *record.layer;
  auto mapping = layer_mapping(layer);
  if (!mapping || !mapping->components || mapping->components->empty()) return;
  Report report(layer, out);
  switch (layer.params()->layer_type()) {
    case LayerType::Conv2D:
    case LayerType::DepthwiseConv2D:
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose:
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseBufferTempConv:
      return compare_np_stage(layer, *mapping, record.blocks, &report);
    case LayerType::Dense1D: return compare_fnp_stage(record, *mapping, &report);
    case LayerType::InputConv2D: return compare_hrc_stage(layer, record.blocks, &report);
    default: return;
  }
}

}  // namespace velmo::testing::v2
