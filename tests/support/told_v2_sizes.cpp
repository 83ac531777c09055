/*
 * Pure integer arithmetic for how many words a second-generation NP needs. For a CNP or TNP-B this
 * is the weight words one input channel takes, depending on the kernel size and on whether the
 * weights are 8-bit. For an FNP it is the input layout chosen against a 2048-value limit, and the
 * words of that layout and of each neuron's block. fnp_layout must run first, because the size
 * functions return 0 for an undefined layout.
 */
#include "support/told_v2_sizes.h"

namespace velmo::testing::v2 {

// `b` must be nonzero, e.g. ceil_div(10, 4) = 3; round_up4(5) = 8.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up4(uint64_t n) { return (n + 3) / 4 * 4; }

uint32_t conv_channel_words(uint32_t kernel, uint32_t filters, uint32_t weights_bits) {
  if (weights_bits != 8) {
    // Groups of 8 filters (24 for a 1x1 kernel) in 4-bit words.
    switch (kernel) {
      case 1: return (filters + 23) / 24;
      // For example, kernel 3 with 20 filters gives ceil_div(20, 8) = 3 groups, which is 9 words.
      case 3: return 3 * uint32_t(ceil_div(filters, 8));
      case 5: return 8 * uint32_t(ceil_div(filters, 8));
      case 7: return 21 * uint32_t(ceil_div(filters, 8));
      default: return 0;
    }
  }
  // m: the filters rounded up to whole groups of 8.
  const uint32_t m = (filters + 7) / 8 * 8;
  switch (kernel) {
    // For example, 20 filters give m = 24, so kernel 3 takes 6 x 24 / 8 = 18 words, and kernel 1
    // takes (24 + 11) / 12 = 2 words. A kernel of 4 has a size only here, with 8-bit weights.
    case 1: return ((m + 23) / 24 * 24 + 11) / 12;
    case 3: return 6 * m / 8;
    case 4: return 12 * m / 8;
    case 5: return 20 * m / 8;
    case 7: return 56 * m / 8;
    default: return 0;
  }
}

uint32_t depthwise_channel_words(uint32_t kernel, uint32_t channels, uint32_t weights_bits) {
  const uint32_t n = channels;
  if (weights_bits != 8) {
    switch (kernel) {
      // With 4-bit weights, two channels share a word for kernel 3, e.g. 5 channels give 3 words.
      case 3: return (n + 1) / 2;
      case 5: return (3 * n + 1) / 2;
      case 7: return (7 * n + 1) / 2;
      default: return 0;
    }
  }
  switch (kernel) {
    case 3: return n;
    case 4: return 2 * n;
    case 5: return 3 * n;
    case 7: return 7 * n;
    default: return 0;
  }
}

// This matches conv_channel_words for a 1x1 kernel with 8-bit weights. For example, 30 filters
// round to 32, then to 48, giving (48 + 11) / 12 = 4 words.
uint32_t buffered_channel_words(uint32_t filters) {
  const uint32_t rounded = (filters + 7) / 8 * 8;
  return ((rounded + 23) / 24 * 24 + 11) / 12;
}

std::string layout_text(FnpLayout layout) {
  switch (layout) {
    case FnpLayout::Flat: return "flat";
    case FnpLayout::RowPadded: return "rows padded";
    case FnpLayout::ChannelRowPadded: return "channel rows padded";
    default: return "undefined";
  }
}

// The checks run in order, so the channel-row-padded layout wins over the row-padded one when both
// fit. For a flat source, the count is the values plus the padding bytes that round them up to a
// word, e.g. 8 x 8 x 16 at 4 bits gives 1024 values, 512 bytes and no padding, so the input is
// flat.
FnpLayout fnp_layout(FnpInput const& in, uint32_t weights_bits, bool flat_source, bool from_np) {
  const uint64_t limit = 2048;
  if (flat_source) {
    const uint64_t n = in.width * in.height * in.channels, bytes = ceil_div(in.bits * n, 8);
    return n + (round_up4(bytes) - bytes) <= limit ? FnpLayout::Flat : FnpLayout::Undefined;
  }
  // Each channel's row is rounded up to 4 values, e.g. width 5, 16 channels and height 5 give 8 x
  // 16 x 5 = 640, which is within the limit.
  if (in.bits == 8 && weights_bits == 8 && from_np && round_up4(in.width) * in.channels * in.height <= limit) {
    return FnpLayout::ChannelRowPadded;
  }
  const uint64_t bytes = ceil_div(in.bits * in.width * in.channels, 8);
  return (in.width * in.channels + round_up4(bytes) - bytes) * in.height <= limit ? FnpLayout::RowPadded
                                                                                  : FnpLayout::Undefined;
}

// `in.bits` must divide 8. For example, width 5, 2 bits and 3 channels give 4 values a byte and 16
// a word. Each channel's run pads 5 values to 8 (channel 3), a row holds 3 x 8 = 24 values, and
// the row pads to 32 (row 8). The modulo turns an exact fit into 0 instead of a full byte or word.
RowPadding row_padding(FnpInput const& in) {
  // A row: each channel's values padded to whole bytes, the row to whole words.
  const uint64_t per_byte = 8 / in.bits, per_word = 32 / in.bits;
  RowPadding padding;
  padding.channel = (per_byte * (in.width * in.bits / 8 + 1) - in.width) % per_byte;
  padding.values = in.channels * (in.width + padding.channel);
  padding.row = (per_word * (padding.values * in.bits / 32 + 1) - padding.values) % per_word;
  return padding;
}

uint64_t fnp_row_bytes(FnpInput const& in, FnpLayout layout) {
  const uint64_t bytes = ceil_div(in.bits * in.width, 8);
  switch (layout) {
    case FnpLayout::RowPadded: return bytes;
    case FnpLayout::ChannelRowPadded: return round_up4(bytes);
    default: return 0;
  }
}

// In the row-padded layout, each row's channel byte runs are summed and then rounded to a word. In
// the channel-row-padded layout, the runs are already whole words.
uint64_t fnp_input_words(FnpInput const& in, FnpLayout layout) {
  switch (layout) {
    case FnpLayout::Flat: return ceil_div(in.height * in.width * in.channels * in.bits, 32);
    case FnpLayout::RowPadded: return in.height * ceil_div(fnp_row_bytes(in, layout) * in.channels, 4);
    case FnpLayout::ChannelRowPadded: return in.height * (fnp_row_bytes(in, layout) * in.channels / 4);
    default: return 0;
  }
}

uint64_t fnp_neuron_words(FnpInput const& in, FnpLayout layout, uint32_t weights_bits) {
  constexpr uint64_t kHeaderWords = 2;
  switch (layout) {
    case FnpLayout::Flat: return ceil_div(weights_bits * in.channels, 32) + kHeaderWords;
    case FnpLayout::RowPadded: {
      const RowPadding padding = row_padding(in);
      // For example, with the padding worked out in row_padding, 4-bit weights and height 5, the
      // size is (24 + 8) x 4 x 5 = 640 bits, which is 20 words plus the 2 header words.
      return ceil_div((padding.values + padding.row) * weights_bits * in.height, 32) + kHeaderWords;
    }
    case FnpLayout::ChannelRowPadded:
      return in.height * (fnp_row_bytes(in, layout) * in.channels / 4) + kHeaderWords;
    default: return 0;
  }
}

}  // namespace velmo::testing::v2
