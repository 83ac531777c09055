#include "support/told_v2_merge.h"

#include <algorithm>
#include <map>
#include <utility>

#include <velmo/dma_header.h>
#include <velmo/graph_queries.h>
#include <velmo/layer_mapping.h>
#include <velmo/model.h>

#include "support/told_v2.h"
#include "support/told_v2_computation.h"
#include "support/told_v2_np_image.h"
#include "v2/program/bounded_fields.h"

namespace velmo::testing::v2 {

namespace {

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
    if (Block const* block = find_block(blocks, image.np, dma::Target::NpMergeShift)) {
      for (uint32_t i = 0; i < count && i / 4 < block->payload.size(); ++i) {
        const uint8_t byte = uint8_t(block->payload[i / 4] >> (8 * (i % 4)));
        auto [it, fresh] = bytes.emplace(first + i, byte);
        if (!fresh && it->second != byte) {
          problems->push_back("merge byte of channel " + std::to_string(first + i) + ": NPs disagree");
        }
      }
    }
  }
  return bytes;
}

}  // namespace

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

std::array<long long, 3> merge_byte_shifts(uint8_t byte, bool linked_first) {
  const MergeByte told = read_merge_byte(byte);
  // The linked input's shift and the other's, the smaller one 0.
  const long long linked = told.linked_not_larger ? 0 : told.gap;
  const long long other = told.linked_not_larger ? told.gap : 0;
  const long long a = linked_first ? linked : other, b = linked_first ? other : linked;
  return {a, b, told.sum_shift - std::max(a, b)};
}

}  // namespace velmo::testing::v2
