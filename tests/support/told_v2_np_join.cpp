#include "support/told_v2_np_join.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "support/told_v2.h"

namespace velmo::testing::v2 {

namespace {

// Whether the rectangles tile [0, width) x [0, height) once each.
bool tiles(std::set<Rect> const& parts, uint32_t* width, uint32_t* height) {
  uint64_t area = 0;
  *width = *height = 0;
  for (auto const& r : parts) {
    *width = std::max(*width, r.x + r.w);
    *height = std::max(*height, r.y + r.h);
    area += uint64_t(r.w) * r.h;
  }
  for (auto a = parts.begin(); a != parts.end(); ++a) {
    for (auto b = std::next(a); b != parts.end(); ++b) {
      const bool apart = a->x + a->w <= b->x || b->x + b->w <= a->x || a->y + a->h <= b->y || b->y + b->h <= a->y;
      if (!apart) return false;
    }
  }
  return area == uint64_t(*width) * *height;
}

// "w x h", or how the parts fail to tile one rectangle.
std::string extent_text(std::set<Rect> const& parts) {
  uint32_t width = 0, height = 0;
  if (parts.empty()) return "none";
  if (!tiles(parts, &width, &height)) {
    std::string text = "parts that do not tile a rectangle:";
    for (auto const& r : parts) {
      text += " (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ") " + pair_text(r.w, r.h) + ";";
    }
    text.pop_back();
    return text;
  }
  return pair_text(width, height);
}

// The filters (or channels) [first, first + count) of every NP: "n" when they tile 0..n.
std::string range_text(std::set<std::pair<uint32_t, uint32_t>> const& ranges) {
  uint32_t next = 0;
  for (auto const& [first, count] : ranges) {
    if (first != next) {
      std::string text = "ranges that do not tile from 0:";
      for (auto const& [f, c] : ranges) text += " " + std::to_string(f) + "-" + std::to_string(f + c - 1) + ";";
      text.pop_back();
      return text;
    }
    next = first + count;
  }
  return std::to_string(next);
}

// Groups of NPs that share their filter range: each group covers the whole input and
// output for its filters.
std::map<std::pair<uint32_t, uint32_t>, std::vector<CnpImage const*>> by_filters(std::vector<CnpImage> const& images) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<CnpImage const*>> groups;
  for (auto const& image : images) groups[{image.first_filter(), image.filters()}].push_back(&image);
  return groups;
}

// The input and output extents over the NP groups (one text when every group agrees).
void join_extents(std::vector<CnpImage> const& images, Computation* chip) {
  Agreed input, output;
  for (auto const& [range, group] : by_filters(images)) {
    std::set<Rect> shares, outputs;
    for (auto const* image : group) {
      shares.insert(image->share());
      outputs.insert(image->output());
    }
    input.add(extent_text(shares));
    output.add(extent_text(outputs));
  }
  chip->set("input size", input.text());
  chip->set("output size", output.text());
}

// The leading padding of the CNP's Same convolution along one axis: half the kernel
// with stride 1; with stride 2 the value at most that whose parity the stride phase of
// the NP at the input's edge gives.
long long cnp_lead(uint32_t kernel, uint32_t stride, bool phase) {
  const long long half = kernel >= 1 ? (kernel - 1) / 2 : 0;
  if (stride == 1) return half;
  for (long long lead = half; lead >= 0; --lead) {
    if ((lead % 2 != 0) == phase) return lead;
  }
  return 0;
}

}  // namespace

Computation chip_convolution(std::vector<CnpImage> const& images, uint32_t channel_offset, bool depthwise,
                             bool buffered) {
  Computation chip;
  Agreed input_bits, weights_bits, output_bits, activation, kernel, stride, transposed, pooling, lead, phases,
      pool_lead_pads, pool_trail_pads, fifo, input_channels;
  std::set<std::pair<uint32_t, uint32_t>> filter_ranges;
  for (auto const& image : images) {
    input_bits.add(image.input_bits());
    output_bits.add(image.output_bits());
    activation.add(image.activation());
    filter_ranges.insert({image.first_filter() - channel_offset, image.filters()});
    weights_bits.add(image.weights_bits());
    kernel.add(std::to_string(image.kernel()));
    transposed.add(image.transposed() ? "yes" : "no");
    if (buffered) {
      // The FIFO depth is told three times: the input words, the depth and its slots.
      const uint32_t depth = image.fifo_depth();
      fifo.add(image.fifo_words() == depth && image.fifo_slots() == depth + 1
                   ? std::to_string(depth)
                   : "input words " + std::to_string(image.fifo_words()) + ", depth " + std::to_string(depth) +
                         ", slots " + std::to_string(image.fifo_slots()));
      if (!depthwise) input_channels.add(std::to_string(image.tnp_channels()));
      stride.add(std::to_string(image.stride()));
      continue;
    }
    const Rect share = image.share();
    // A transposed NP is told stride 1 and writes twice its share along each axis; its
    // leading padding follows from the kernel alone, so every stride phase must be 0.
    if (image.transposed()) {
      const Rect out = image.output();
      stride.add(share.w && share.h && out.w % share.w == 0 && out.w / share.w == out.h / std::max(share.h, 1u)
                     ? std::to_string(out.w / share.w)
                     : "output " + pair_text(out.w, out.h) + " from input " + pair_text(share.w, share.h));
      phases.add(pair_text(image.row_phase(), image.col_phase()));
      if (share.x == 0 && share.y == 0) {
        const long long transposed_lead = image.kernel() > 2 ? (image.kernel() - 2) / 2 : 0;
        lead.add(pair_text(transposed_lead, transposed_lead));
      }
    } else {
      stride.add(std::to_string(image.stride()));
    }
    if (image.global_pooling()) {
      pooling.add("global average");
    } else if (image.pool_size() <= 1 && image.pool_stride() <= 1) {
      pooling.add("none");
    } else {
      pooling.add(pooling_text("max", image.pool_size(), image.pool_stride()));
    }
    // The NP at the input's top-left corner tells the leading padding and the pooled
    // edges there.
    if (!image.transposed() && share.x == 0 && share.y == 0) {
      lead.add(pair_text(cnp_lead(image.kernel(), image.stride(), image.row_phase()),
                         cnp_lead(image.kernel(), image.stride(), image.col_phase())));
    }
    if (share.x == 0 && share.y == 0) {
      pool_lead_pads.add(edges_text("top", image.pool_pads(15), "left", image.pool_pads(13)));
    }
    if (auto channels = image.row_channels(); channels && !depthwise) input_channels.add(std::to_string(*channels));
  }
  // The NP at the far corner tells the pooled edges there.
  uint32_t width = 0, height = 0;
  for (auto const& image : images) {
    width = std::max(width, image.share().x + image.share().w);
    height = std::max(height, image.share().y + image.share().h);
  }
  for (auto const& image : images) {
    const Rect share = image.share();
    if (!buffered && share.x + share.w == width && share.y + share.h == height) {
      pool_trail_pads.add(edges_text("bottom", image.pool_pads(14), "right", image.pool_pads(12)));
    }
  }
  chip.set("input bits", input_bits.text());
  if (!weights_bits.empty()) chip.set("weights bits", weights_bits.text());
  chip.set("output bits", output_bits.text());
  chip.set("activation", activation.text());
  if (!kernel.empty()) chip.set("kernel", kernel.text());
  if (!stride.empty()) chip.set("stride", stride.text());
  if (!transposed.empty()) chip.set("transposed", transposed.text());
  if (!lead.empty()) chip.set("leading padding (y x x)", lead.text());
  if (!phases.empty()) chip.set("stride phase (y x x)", phases.text());
  if (!pooling.empty()) chip.set("pooling", pooling.text());
  if (!pool_lead_pads.empty()) chip.set("pooling padding at the top-left corner", pool_lead_pads.text());
  if (!pool_trail_pads.empty()) chip.set("pooling padding at the bottom-right corner", pool_trail_pads.text());
  if (!fifo.empty()) chip.set("FIFO depth", fifo.text());
  join_extents(images, &chip);
  // A global pooling ends in one position whatever block the NP computes before it.
  if (pooling.text() == "global average") chip.set("output size", pair_text(1, 1));
  chip.set("output channels", range_text(filter_ranges));
  // A depthwise NP reads the channels of its filters: in channel-group mode the group it
  // is told, else every channel, as many as its filters.
  if (depthwise) {
    std::set<std::pair<uint32_t, uint32_t>> groups;
    for (auto const& image : images) {
      if (image.channel_groups()) {
        groups.insert({image.channel_first(), image.channel_count()});
      } else {
        input_channels.add(std::to_string(image.filters()));
      }
    }
    if (!groups.empty()) input_channels.add(range_text(groups));
  }
  if (!input_channels.empty()) chip.set("input channels", input_channels.text());
  return chip;
}

Computation chip_dense(std::vector<CnpImage> const& images) {
  Agreed input_bits, weights_bits, output_bits, activation, input_size, row_bytes, row_words, memory, units, neuron;
  for (auto const& image : images) {
    auto const& w = image.w;
    input_bits.add(field(w[kWordWidths], regs::REG4_IB_BWIDTH) == 3 ? "8" : "4");
    weights_bits.add(field(w[kWordWidths], regs::REG4_FW_BWIDTH) == 3 ? "8" : "4");
    output_bits.add(image.output_bits());
    activation.add(field(w[kWordWidths], regs::REG4_EN_ACT) ? "ReLU" : "none");
    input_size.add(pair_text(field(w[kWordCutSize], regs::kFnpInputWidthField), field(w[kWordCutSize], regs::REG10_I_SIZE_CUT)));
    // A channel's row is told twice: in the input container and in the row word.
    const uint32_t container = field(w[kWordChannelContent], regs::kChannelContentField);
    const uint32_t row = field(w[kWordRows], regs::CNP8_CPK_CHCONT_SIZE);
    row_bytes.add(container == row ? std::to_string(row)
                                   : "container " + std::to_string(container) + ", row " + std::to_string(row));
    row_words.add(std::to_string(field(w[kWordRows], regs::CNP8_CPK_ICONT_SIZE)));
    memory.add(std::to_string(field(w[kWordFnpInputMemory], kFnpInputMemory)));
    units.add(std::to_string(field(w[kWordFnpUnits], regs::kFnpNeuronsField)));
    neuron.add(std::to_string(field(w[kWordFnpUnits], kFnpNeuronWords)));
  }
  Computation chip;
  chip.set("input bits", input_bits.text());
  chip.set("weights bits", weights_bits.text());
  chip.set("output bits", output_bits.text());
  chip.set("activation", activation.text());
  chip.set("input size", input_size.text());
  chip.set("input row bytes", row_bytes.text());
  chip.set("input row words", row_words.text());
  chip.set("input memory words", memory.text());
  chip.set("units", units.text());
  chip.set("neuron words", neuron.text());
  return chip;
}

Told told_by_np_images(std::vector<std::vector<uint32_t>> const& images, bool depthwise, bool buffered) {
  std::vector<CnpImage> read;
  for (auto const& words : images) read.push_back({hw::Ident{}, words});
  return chip_convolution(read, 0, depthwise, buffered).entries();
}

}  // namespace velmo::testing::v2
