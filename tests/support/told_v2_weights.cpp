#include "support/told_v2_weights.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/told_v2_block_reader.h"
#include "support/told_v2_computation.h"
#include "support/told_v2_host.h"
#include "support/told_v2_hrc.h"
#include "support/told_v2_np_image.h"
#include "v2/program/tnpb_weights.h"

namespace velmo::testing::v2 {

namespace {

// --- the formats' sizes ---------------------------------------------------------------

// DMA words carrying one 100-bit word: four for 4-bit weights and 8-bit kernels of 7.
uint32_t conv_dma_words(uint32_t kernel, uint32_t bits) { return bits == 4 || kernel == 7 ? 4 : 3; }

// 4-bit halves of a depthwise channel: kernel rows never split over two 50-bit halves.
uint32_t depthwise_4bit_halves(uint32_t kernel) { return kernel == 3 ? 1 : kernel == 5 ? 3 : kernel == 7 ? 7 : 0; }

// DMA words of one NP's weights, as the formats size them before a long header's
// padding; 0 for a kernel without a layout.
uint64_t conv_block_words(uint32_t kernel, uint32_t bits, uint32_t channels, uint32_t count) {
  return uint64_t{channels} * conv_channel_words(kernel, count, bits) * conv_dma_words(kernel, bits);
}
uint64_t depthwise_block_words(uint32_t kernel, uint32_t bits, uint32_t count) {
  if (bits == 4) return 2ull * depthwise_4bit_halves(kernel) * count;
  return 3ull * depthwise_channel_words(kernel, count, 8);
}

}  // namespace

// --- the readers ----------------------------------------------------------------------

ReadWeights read_conv_cnp_weights(std::vector<uint32_t> const& words, uint32_t kernel, uint32_t bits,
                                  uint32_t channels, uint32_t count) {
  BlockReader block(words);
  const uint32_t k = kernel;
  std::vector<int32_t> values(uint64_t{count} * channels * k * k, 0);
  const uint64_t channel_words = uint64_t{conv_channel_words(k, count, bits)} * conv_dma_words(k, bits);
  auto at = [&](uint32_t f, uint32_t c, uint32_t y, uint32_t x) -> int32_t& {
    return values[((uint64_t{f} * channels + c) * k + y) * k + x];
  };
  if (bits == 4) {
    // One bit stream a channel over halves of 48 (kernels 1, 3) or 50 bits; groups of
    // 8 filter slots start afresh, kernel 7 also at every third slot of a row.
    const uint32_t used = k <= 3 ? 48 : 50;
    const uint64_t group_halves = 2 * conv_channel_words(k, 8, 4);
    for (uint32_t c = 0; c < channels; ++c) {
      const uint64_t channel_half = c * channel_words / 2;
      for (uint32_t f = 0; f < count; ++f) {
        const uint32_t s = f % 8;
        const uint64_t group_half = channel_half + group_halves * (f / 8);
        for (uint32_t y = 0; y < k; ++y) {
          for (uint32_t x = 0; x < k; ++x) {
            uint32_t code = 0;
            if (k == 1) {
              code = block.stream_bits(channel_half, used, 4ull * f, 4);
            } else if (k == 7) {
              code = block.stream_bits(group_half + 6 * y + 2 * (s / 3), used, 28 * (s % 3) + 4 * x, 4);
            } else {
              code = block.stream_bits(group_half, used, 4 * ((uint64_t{y} * 8 + s) * k + x), 4);
            }
            at(f, c, y, x) = signed_value(code, 4);
          }
        }
      }
    }
    return block.result(std::move(values));
  }
  // 8 bits: groups of 8 filters (24 for kernel 1) side by side in each kernel row, each
  // filter's taps and its pad bytes; a group of `group_words` words, rows `row_bytes`
  // apart.
  const uint32_t group = k == 1 ? 24 : 8;
  const uint32_t filter_bytes = k == 5 ? 6 : k == 7 ? 16 : k;
  const uint32_t row_bytes = k == 1 ? 0 : k == 4 ? 36 : group * filter_bytes;
  const uint64_t group_words = k == 1 ? 6 : k * (k == 4 ? 36 : uint64_t{group} * filter_bytes) / 4;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t f = 0; f < count; ++f) {
      const uint64_t filter_byte =
          4 * (c * channel_words + (f / group) * group_words) + uint64_t{f % group} * filter_bytes;
      for (uint32_t y = 0; y < k; ++y) {
        const uint64_t first = filter_byte + uint64_t{y} * row_bytes;
        for (uint32_t x = 0; x < k; ++x) {
          if (k == 7 && x == 6) {
            // Tap 6 ends the first 50-bit half with its two low bits and starts the
            // second with the other six.
            const uint32_t low = block.bits(8 * (first + 6), 2), high = block.bits(8 * (first + 8), 6);
            at(f, c, y, x) = static_cast<int8_t>(low | high << 2);
          } else {
            at(f, c, y, x) = block.byte(first + x);
          }
        }
      }
    }
  }
  return block.result(std::move(values));
}

ReadWeights read_depthwise_cnp_weights(std::vector<uint32_t> const& words, uint32_t kernel, uint32_t bits,
                                       uint32_t count) {
  BlockReader block(words);
  const uint32_t k = kernel;
  std::vector<int32_t> values;
  values.reserve(uint64_t{count} * k * k);
  if (bits == 4) {
    // Each channel from a fresh 50-bit half, a kernel row where it fits whole.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t half = uint64_t{i} * depthwise_4bit_halves(k);
      uint32_t bit = 0;
      for (uint32_t y = 0; y < k; ++y) {
        if (bit + 4 * k > 50) {
          ++half;
          bit = 0;
        }
        for (uint32_t x = 0; x < k; ++x, bit += 4) values.push_back(signed_value(block.bits(64 * half + bit, 4), 4));
      }
    }
    return block.result(std::move(values));
  }
  // 8 bits: a channel's block of bytes, row by row; kernel 7 skips two bytes after tap
  // 3; each row ends with its own pad bytes.
  const uint32_t block_bytes = k == 3 ? 12 : k == 4 ? 24 : k == 5 ? 30 : 84;
  const uint32_t row_end_pad = k == 3 ? 0 : k == 4 ? 2 : k == 5 ? 1 : 3;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t byte = uint64_t{i} * block_bytes;
    for (uint32_t y = 0; y < k; ++y, byte += row_end_pad) {
      for (uint32_t x = 0; x < k; ++x) {
        values.push_back(block.byte(byte++));
        if (k == 7 && x == 3) byte += 2;
      }
    }
  }
  return block.result(std::move(values));
}

ReadWeights read_buffer_temp_conv_weights(std::vector<uint32_t> const& words, uint32_t fifo_size, uint32_t rows,
                                          uint32_t count) {
  BlockReader block(words);
  std::vector<int32_t> values(uint64_t{rows} * count, 0);
  if (fifo_size != 0) {
    // Row i Q + j of the tensor (block i, position j) in container j F + i.
    const uint64_t container_bytes = 12 * uint64_t{buffered_channel_words(count)};
    const uint32_t per_block = rows / fifo_size;
    for (uint32_t i = 0; i < fifo_size; ++i) {
      for (uint32_t j = 0; j < per_block; ++j) {
        const uint64_t first = container_bytes * (uint64_t{j} * fifo_size + i);
        for (uint32_t r = 0; r < count; ++r) values[(uint64_t{i} * per_block + j) * count + r] = block.byte(first + r);
      }
    }
  }
  return block.result(std::move(values));
}

ReadWeights read_depthwise_buffer_temp_conv_weights(std::vector<uint32_t> const& words, uint32_t taps,
                                                    uint32_t count) {
  BlockReader block(words);
  std::vector<int32_t> values;
  values.reserve(uint64_t{count} * taps);
  for (uint32_t c = 0; c < count; ++c) {
    for (uint32_t t = 0; t < taps; ++t) values.push_back(block.byte(12ull * c + t));
  }
  return block.result(std::move(values));
}

ReadWeights read_fnp_weights(std::vector<uint32_t> const& memory, FnpInput const& in, FnpLayout layout,
                             uint32_t weights_bits, uint32_t neurons) {
  BlockReader block(memory);
  const uint64_t inputs = in.width * in.height * in.channels;
  const uint64_t neuron_bits = 32 * fnp_neuron_words(in, layout, weights_bits);
  std::vector<int32_t> values(inputs * neurons, 0);
  const RowPadding padding = layout == FnpLayout::RowPadded ? row_padding(in) : RowPadding{};
  const uint64_t row_bytes = fnp_row_bytes(in, layout);
  for (uint32_t j = 0; j < neurons; ++j) {
    const uint64_t first = j * neuron_bits;
    block.bits(first, 32);  // the header: bias, shifts and scales
    block.bits(first + 32, 32);
    for (uint64_t x = 0; x < in.width; ++x) {
      for (uint64_t y = 0; y < in.height; ++y) {
        for (uint64_t c = 0; c < in.channels; ++c) {
          const uint64_t i = c + in.channels * (y + in.height * x);
          // The weight's slot: where the layout puts input (x, y, c).
          uint64_t bit = 0;
          switch (layout) {
            case FnpLayout::Flat:
            case FnpLayout::Undefined: bit = i * weights_bits; break;
            case FnpLayout::RowPadded:
              bit = (y * (padding.values + padding.row) + c * (in.width + padding.channel) + x) * weights_bits;
              break;
            case FnpLayout::ChannelRowPadded: bit = 8 * ((y * in.channels + c) * row_bytes + x); break;
          }
          values[j * inputs + i] = signed_value(block.bits(first + 64 + bit, weights_bits), weights_bits);
        }
      }
    }
  }
  return block.result(std::move(values));
}

// --- the HRC ---------------------------------------------------------------------------

namespace {

// A chunk of three words holds nine weights, byte m at bits 8m; a filter's k x k
// weights, the kernel's first dimension outer, fill S = ceil(k^2 / 9) chunks of their
// own. Chunk n = f S + s of channel c lies in the bank and at the word the case gives:
// three channels a bank each, at 3n; one channel of kernel 3 filling each bank's 192
// chunks in turn, of kernel 4 alternating over two banks, of kernel 5, 7 or 16 going
// round all three.
std::optional<std::pair<uint32_t, uint64_t>> hrc_chunk_place(uint32_t kernel, uint32_t channels, uint32_t c,
                                                              uint64_t n) {
  if (channels == 3) return std::pair{c, 3 * n};
  if (channels != 1) return std::nullopt;
  switch (kernel) {
    case 3:
      if (n / 192 > 2) return std::nullopt;
      return std::pair{uint32_t(n / 192), 3 * (n % 192)};
    case 4: return std::pair{uint32_t(n % 2), 3 * (n / 2)};
    case 5:
    case 7:
    case 16: return std::pair{uint32_t(n % 3), 3 * (n / 3)};
    default: return std::nullopt;
  }
}

uint64_t hrc_chunks_a_filter(uint32_t kernel) { return ceil_div(uint64_t{kernel} * kernel, 9); }

}  // namespace

std::optional<std::array<uint64_t, 3>> hrc_bank_words(uint32_t kernel, uint32_t channels, uint32_t filters) {
  std::array<uint64_t, 3> words{};
  const uint64_t chunks = hrc_chunks_a_filter(kernel) * filters;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint64_t n = 0; n < chunks; ++n) {
      const auto place = hrc_chunk_place(kernel, channels, c, n);
      if (!place) return std::nullopt;
      words[place->first] = std::max(words[place->first], place->second + 3);
    }
  }
  return words;
}

ReadHrcWeights read_hrc_weights(std::array<std::vector<uint32_t>, 3> const& banks, uint32_t kernel,
                                uint32_t channels, uint32_t filters) {
  std::vector<BlockReader> readers(banks.begin(), banks.end());
  const uint64_t k = kernel, per_filter = hrc_chunks_a_filter(kernel);
  ReadHrcWeights read;
  for (uint64_t f = 0; f < filters; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint64_t position = 0; position < k * k; ++position) {
        const auto place = hrc_chunk_place(kernel, channels, c, f * per_filter + position / 9);
        read.values.push_back(place ? readers[place->first].byte(4 * place->second + position % 9) : 0);
      }
    }
  }
  for (size_t b = 0; b < readers.size(); ++b) read.stray_words[b] = readers[b].result(std::vector<int>{}).stray_words;
  return read;
}

// --- against the layer ----------------------------------------------------------------

std::vector<uint32_t> const* fnp_memory(LayerRecord const& record, hw::Ident const& np) {
  if (Block const* block = find_block(record.blocks, np, dma::Target::FnpRam)) return &block->payload;
  auto const& filters = record.fnp2_filters;
  if (filters && filters->col == np.col && filters->row == np.row && filters->id == np.id) return &filters->filters;
  return nullptr;
}

namespace {

bool is_weights(dma::Target t) { return t == dma::Target::NpWeights || t == dma::Target::NpWeights96; }

// An NP and the filters (channels, neurons) of the layer it is told.
struct NpShare {
  hw::Ident np;
  uint32_t first = 0, count = 0;
};
// The NPs of the layer with the filters (channels) their registers give them, counted
// from the layer's first filter (filter_offset). An NP without a register image is
// reported with the registers.
std::vector<NpShare> shares_of(Layer const& layer, LayerMapping const& mapping, Blocks const& blocks) {
  const uint32_t offset = filter_offset(mapping, layer.params()->layer_type());
  std::vector<NpShare> shares;
  std::vector<std::string> reported;
  for (auto const& image : images_of(mapping, blocks, &reported)) {
    shares.push_back({image.np, layer_first_filter(image, offset), image.filters()});
  }
  return shares;
}

// A layer's weights as the host reads them: by coordinates, through the tensor's
// strides (a two-dimensional tensor takes the first two).
class HostWeights {
 public:
  explicit HostWeights(Dense const& weights)
      : data_(weights.data<int8_t>()), size_(weights.size()), dims_(weights.dimensions()) {
    auto const& strides = weights.strides();
    for (size_t i = 0; i < strides.size() && i < strides_.size(); ++i) strides_[i] = strides[i];
  }
  int32_t operator()(uint32_t a, uint32_t b, uint32_t c = 0, uint32_t d = 0) const {
    const size_t at = a * strides_[0] + b * strides_[1] + c * strides_[2] + d * strides_[3];
    return at < size_ ? data_[at] : 0;
  }
  Shape const& dims() const { return dims_; }

 private:
  const int8_t* data_;
  size_t size_;
  Shape dims_;
  std::array<size_t, 4> strides_{};
};

struct LayerWeights {
  std::string prefix;
  std::vector<std::string>* out;

  void add(std::string const& text) { out->push_back(prefix + text); }

  // Reports the first differing value (its coordinates named by `name`), how many
  // differ, and the words holding bits no weight takes.
  // `whose`: how the count names the holder.
  template <typename Host, typename Name>
  void compare(std::string const& holder, ReadWeights const& read, Host&& host, Name&& name,
               std::string const& whose = "the NP") {
    size_t differ = 0;
    std::string first;
    for (size_t v = 0; v < read.values.size(); ++v) {
      const int32_t want = host(v);
      if (read.values[v] == want) continue;
      if (differ++ == 0) {
        first = name(v) + " of " + holder + ": chip " + std::to_string(read.values[v]) + ", host " +
                std::to_string(want);
      }
    }
    if (differ != 0) {
      add(first + (differ == 1 ? " (1 weight of " + whose + " differs)"
                               : " (" + std::to_string(differ) + " weights of " + whose + " differ)"));
    }
    if (!read.stray_words.empty()) {
      add("weights of " + holder + ": bits set where no weight lies, first in word " +
          std::to_string(read.stray_words.front()));
    }
  }

  // The size of the block (`words` as the format gives them); false when there is none.
  bool check_size(std::string const& holder, std::vector<uint32_t> const* memory, uint64_t words) {
    if (!memory) {
      add("weights of " + holder + ": chip none");
      return false;
    }
    if (!holds_words(memory->size(), words)) {
      add("weight words of " + holder + ": chip " + std::to_string(memory->size()) + ", host " +
          std::to_string(words));
    }
    return true;
  }
  // Its target too.
  bool check_block(std::string const& holder, Block const* block, dma::Target target, uint64_t words) {
    if (block && block->target != target) {
      add("weights target of " + holder + ": chip " + std::to_string(int(block->target)) + ", host " +
          std::to_string(int(target)));
    }
    return check_size(holder, block ? &block->payload : nullptr, words);
  }
};

// "weight (filter 3, channel 0, row 1, column 2)".
std::string weight_text(std::vector<std::pair<const char*, uint64_t>> const& coordinates) {
  std::string text = "weight (";
  for (auto const& [name, value] : coordinates) text += std::string(name) + " " + std::to_string(value) + ", ";
  text.resize(text.size() - 2);
  return text + ")";
}

// Whether the share's filters are the layer's; reported when not.
bool within(NpShare const& share, uint32_t filters, LayerWeights* report) {
  if (uint64_t{share.first} + share.count <= filters) return true;
  report->add("weights of " + np_text(share.np) + ": filters " + std::to_string(share.first) + " to " +
              std::to_string(uint64_t{share.first} + share.count - 1) + ", the layer has " + std::to_string(filters));
  return false;
}

// Conv2D and Conv2DTranspose (weights [x, y, c, f]), DepthwiseConv2D and
// DepthwiseConv2DTranspose ([x, y, 0, c]) on CNPs.
void compare_cnp(Layer const& layer, LayerMapping const& mapping, Blocks const& blocks, HostWeights const& host_weights,
                 bool depthwise, LayerWeights* report) {
  Shape const& dims = host_weights.dims();
  const uint32_t k = dims[0], bits = param_or(layer, "weights_bits", 8) == 4 ? 4 : 8;
  const uint32_t channels = depthwise ? 1 : dims[2];
  const dma::Target target = bits == 4 || (!depthwise && k == 7) ? dma::Target::NpWeights : dma::Target::NpWeights96;
  const uint64_t taps = uint64_t{k} * k, per_filter = channels * taps;
  for (auto const& share : shares_of(layer, mapping, blocks)) {
    if (!within(share, dims[3], report)) continue;
    Block const* block = find_block(blocks, share.np, is_weights);
    const uint64_t words =
        depthwise ? depthwise_block_words(k, bits, share.count) : conv_block_words(k, bits, channels, share.count);
    if (words == 0 && share.count != 0) {
      report->add("weights of " + np_text(share.np) + ": no " + std::to_string(bits) + "-bit layout of kernel " +
                  std::to_string(k));
      continue;
    }
    if (!report->check_block(np_text(share.np), block, target, words)) continue;
    // Value v: filter v / per_filter of the share, channel (v / taps) mod channels,
    // row (v / k) mod k, column v mod k.
    auto coordinates = [&](uint64_t v) {
      return std::array<uint32_t, 4>{uint32_t(v % k), uint32_t(v / k % k), uint32_t(v / taps % channels),
                                     share.first + uint32_t(v / per_filter)};
    };
    auto host = [&](uint64_t v) {
      const auto [x, y, c, f] = coordinates(v);
      return host_weights(x, y, c, f);
    };
    auto name = [&](uint64_t v) {
      const auto [x, y, c, f] = coordinates(v);
      if (depthwise) return weight_text({{"channel", f}, {"row", y}, {"column", x}});
      return weight_text({{"filter", f}, {"channel", c}, {"row", y}, {"column", x}});
    };
    report->compare(np_text(share.np),
                    depthwise ? read_depthwise_cnp_weights(block->payload, k, bits, share.count)
                              : read_conv_cnp_weights(block->payload, k, bits, channels, share.count),
                    host, name);
  }
}

// BufferTempConv (weights [0, 0, row, f]) and DepthwiseBufferTempConv ([0, 0, tap, c])
// on TNP-Bs.
void compare_tnp_b(Layer const& layer, LayerMapping const& mapping, Blocks const& blocks,
                   HostWeights const& host_weights, bool depthwise, LayerWeights* report) {
  Shape const& dims = host_weights.dims();
  const uint32_t rows = dims[2], fifo = std::max(param_or(layer, "fifo_size", 0), 0);
  for (auto const& share : shares_of(layer, mapping, blocks)) {
    if (!within(share, dims[3], report)) continue;
    if (depthwise && rows > regs::kTnpBMaxDepthwiseTaps) {
      report->add("weights of " + np_text(share.np) + ": " + std::to_string(rows) +
                  " taps a channel, where a weight word holds " + std::to_string(regs::kTnpBMaxDepthwiseTaps));
      continue;
    }
    Block const* block = find_block(blocks, share.np, is_weights);
    const uint64_t words =
        depthwise ? 3ull * (rows + 1) * share.count : 3ull * rows * buffered_channel_words(share.count);
    if (!report->check_block(np_text(share.np), block, dma::Target::NpWeights96, words)) continue;
    // Value v: [row][filter] (a channel's taps for the depthwise layer: [channel][tap]).
    auto coordinates = [&](uint64_t v) {
      return depthwise ? std::array<uint32_t, 2>{uint32_t(v % rows), share.first + uint32_t(v / rows)}
                       : std::array<uint32_t, 2>{uint32_t(v / share.count), share.first + uint32_t(v % share.count)};
    };
    auto host = [&](uint64_t v) {
      const auto [row, f] = coordinates(v);
      return host_weights(0, 0, row, f);
    };
    auto name = [&](uint64_t v) {
      const auto [row, f] = coordinates(v);
      return depthwise ? weight_text({{"channel", f}, {"tap", row}}) : weight_text({{"row", row}, {"filter", f}});
    };
    report->compare(np_text(share.np),
                    depthwise ? read_depthwise_buffer_temp_conv_weights(block->payload, rows, share.count)
                              : read_buffer_temp_conv_weights(block->payload, fifo, rows, share.count),
                    host, name);
  }
}

// Dense1D (weights [i, u]) on its one FNP: an FNP3's memory block, or an FNP2's
// filters in external memory. The layer that begins its pass takes the pass input
// flat; any other reads its input as the NP it comes from lays it out.
void compare_fnp(LayerRecord const& record, LayerMapping const& mapping, HostWeights const& host_weights,
                 LayerWeights* report) {
  Layer const& layer = *record.layer;
  const hw::Ident np = mapping.components->front().ident;
  const NpShare share{np, 0, host_weights.dims()[1]};
  const auto [input, layout] = dense_input(layer, record.pass_first == &layer);
  const uint32_t bits = param_or(layer, "weights_bits", 8);
  // Slots of 1, 2, 4 or 8 bits, as many a byte as fit.
  for (const uint64_t width : {uint64_t{bits}, input.bits}) {
    if (width == 0 || width > 8 || 8 % width != 0) {
      return report->add("weights of " + np_text(np) + ": no FNP layout of " + std::to_string(width) + "-bit values");
    }
  }
  if (layout == FnpLayout::Undefined) return report->add("weights of " + np_text(np) + ": no input layout fits the FNP");
  std::vector<uint32_t> const* memory = fnp_memory(record, np);
  if (!report->check_size(np_text(share.np), memory, share.count * fnp_neuron_words(input, layout, bits))) return;
  const uint64_t inputs = input.width * input.height * input.channels;
  report->compare(np_text(share.np), read_fnp_weights(*memory, input, layout, bits, share.count),
                  [&](uint64_t v) { return host_weights(uint32_t(v % inputs), uint32_t(v / inputs)); },
                  [&](uint64_t v) { return weight_text({{"neuron", v / inputs}, {"input", v % inputs}}); });
}

// InputConv2D (weights [x, y, c, f]) on the HRC: its three weight banks among the SRAM
// areas of its record (the areas themselves are the output stage check's to report).
void compare_hrc(Blocks const& blocks, HostWeights const& host_weights, LayerWeights* report) {
  Shape const& dims = host_weights.dims();
  const uint32_t k = dims[0], channels = dims[2], filters = dims[3];
  const auto expected = hrc_bank_words(k, channels, filters);
  if (!expected) {
    return report->add("weights of the HRC: no layout of kernel " + std::to_string(k) + " over " +
                       std::to_string(channels) + " channels");
  }
  std::vector<std::string> reported_with_the_output_stage;
  const auto areas = hrc_sram_areas(blocks, &reported_with_the_output_stage);
  std::array<std::vector<uint32_t>, 3> banks;
  const HrcArea bank_areas[] = {HrcArea::Bank0, HrcArea::Bank1, HrcArea::Bank2};
  for (size_t b = 0; b < banks.size(); ++b) {
    auto area = areas.find(bank_areas[b]);
    if (area == areas.end() && (*expected)[b] == 0) continue;
    if (report->check_size("the HRC's " + area_text(bank_areas[b]), area == areas.end() ? nullptr : &area->second,
                           (*expected)[b])) {
      banks[b] = area->second;
    }
  }
  const ReadHrcWeights read = read_hrc_weights(banks, k, channels, filters);
  // Value v: filter v / (C k k), channel (v / k^2) mod C, column (v / k) mod k, row v mod k.
  auto coordinates = [&](uint64_t v) {
    return std::array<uint32_t, 4>{uint32_t(v / k % k), uint32_t(v % k), uint32_t(v / (k * k) % channels),
                                   uint32_t(v / (uint64_t{k} * k * channels))};
  };
  report->compare(
      "the HRC", ReadWeights{read.values, {}},
      [&](uint64_t v) {
        const auto [x, y, c, f] = coordinates(v);
        return host_weights(x, y, c, f);
      },
      [&](uint64_t v) {
        const auto [x, y, c, f] = coordinates(v);
        return weight_text({{"filter", f}, {"channel", c}, {"row", y}, {"column", x}});
      },
      "the HRC");
  for (size_t b = 0; b < banks.size(); ++b) {
    if (!read.stray_words[b].empty()) {
      report->add("weights of the HRC's " + area_text(bank_areas[b]) + ": bits set where no weight lies, first in word " +
                  std::to_string(read.stray_words[b].front()));
    }
  }
}

}  // namespace

void weight_differences(LayerRecord const& record, std::vector<std::string>* out) {
  Layer const& layer = *record.layer;
  auto mapping = layer_mapping(layer);
  if (!mapping || !mapping->components || mapping->components->empty()) return;
  const LayerType type = layer.params()->layer_type();
  auto weights = layer.variables()->find("weights");
  if (!weights) return;
  const HostWeights host(*weights);
  LayerWeights report{"layer '" + layer.get_name() + "' (" + layer_type_name(type) + "): ", out};
  switch (type) {
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      return compare_cnp(layer, *mapping, record.blocks, host, false, &report);
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      return compare_cnp(layer, *mapping, record.blocks, host, true, &report);
    case LayerType::BufferTempConv:
      return compare_tnp_b(layer, *mapping, record.blocks, host, false, &report);
    case LayerType::DepthwiseBufferTempConv:
      return compare_tnp_b(layer, *mapping, record.blocks, host, true, &report);
    case LayerType::Dense1D:
      return compare_fnp(record, *mapping, host, &report);
    case LayerType::InputConv2D:
      return compare_hrc(record.blocks, host, &report);
    default:
      return;
  }
}

}  // namespace velmo::testing::v2
