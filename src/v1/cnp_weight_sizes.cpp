/*
 * Computes how many weight and input memory words a first-generation CNP layer needs, for standard
 * and for separable (depthwise plus pointwise) weights. Internal helpers work in 64 bits, and the
 * public getters clamp their results to 32 bits, so an oversized layer reads as 0xFFFFFFFF rather
 * than a small wrapped count. get_weights_size picks the formula from the layer type and rounds it
 * up to 16 when the DMA config block needs its XL form. check_weights_size_fit_cnp then compares
 * half of that size with the available weight memory words.
 */
#include "v1/cnp_weight_sizes.h"

#include <stdexcept>
#include <string>

#include <velmo/dma_header.h>
#include <velmo/layer.h>

#include "v1/weight_codes.h"

namespace velmo::v1 {

namespace {

// Serves both as the clamp ceiling and as the std_cnp_weight_words result for any bit width other
// than 1, 2 or 4, so such widths always read as too large.
constexpr uint64_t kUnrepresentable = 0xFFFFFFFFu;

// Sizes are worked out in 64 bits and clamped, so a huge layer reads as "too large"
// instead of wrapping to a small number.
uint32_t saturate(uint64_t value) { return value > kUnrepresentable ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round8(uint64_t x) { return (x + 7) / 8 * 8; }
uint64_t round16(uint64_t x) { return (x + 15) / 16 * 16; }

bool is_cnp_kernel(uint32_t kernel) { return kernel == 1 || kernel == 3 || kernel == 5 || kernel == 7; }

[[noreturn]] void unsupported_kernel() { throw std::runtime_error("Unsupported kernel size"); }

// d is the number of kernel rows packed per word. Example: kernel 3 at 4 bits gives d = 50 / 12 =
// 4, which is below 2k = 6, so 10 channels take round16(2 x 1 x 10) = 32 words.
uint64_t dw_weights_words(int64_t kernel, uint64_t channels, int bits) {
  const uint64_t d = get_dw_kernel_rows_per_word(kernel, bits);
  const uint64_t k = static_cast<uint64_t>(kernel);
  if (d < 2 * k) return round16(2 * ceil_div(k, d) * channels);
  return round16(2 * ceil_div(channels, d / k));
}

uint64_t pw_rows_per_channel(uint64_t filters, int bits) {
  check_weights_bits(bits);
  const uint64_t b = static_cast<uint64_t>(bits);
  const uint64_t used = filters * b;
  // Example: 10 filters at 4 bits use 40 bits, which is one row. The two leftover filters find 8
  // free bits, and 8 + 8 < 48, so the result is 2 rows.
  uint64_t rows = ceil_div(used, 48);
  const uint64_t partial = filters % 8;
  // An incomplete last group of eight filters costs one more row unless the last row
  // keeps at least 48 - b x (F mod 8) bits free.
  if (partial != 0) {
    const uint64_t free_bits = (48 - used % 48) % 48;
    if (free_bits + b * partial < 48) ++rows;
  }
  return rows;
}

uint32_t layer_channels(Layer const& layer) { return layer.input_dimensions().at(0)[2]; }

}  // namespace

uint32_t get_dw_kernel_rows_per_word(int64_t kernel, int bits) {
  check_weights_bits(bits);
  if (kernel <= 0) unsupported_kernel();
  // Rejects a kernel row wider than the 50 usable bits. Kernel 7 at 4 bits is 28 bits, which gives
  // 1 row per word.
  if (kernel > 50 || kernel * bits > 50) {
    throw std::runtime_error("A kernel row of " + std::to_string(kernel) + " weights of " + std::to_string(bits) +
                             " bits does not fit a weight word");
  }
  return static_cast<uint32_t>(50 / (kernel * bits));
}

uint32_t get_cnp_channel_container_size(uint32_t width, uint8_t bits) {
  // Packs one row of a channel into bytes. Example: width 10 at 4 bits is 40 bits, which is 5
  // bytes.
  return saturate((uint64_t{width} * bits + 7) >> 3);
}

uint32_t get_cnp_input_sram_size(uint32_t container, uint32_t channels, uint32_t height) {
  // Each input row's bytes across all channels are rounded up to 32-bit words. Example: container
  // 5 with 3 channels is 120 bits, which is 4 words per row.
  return saturate(uint64_t{height} * ((uint64_t{container} * channels * 8 + 31) >> 5));
}

uint32_t get_std_cnp_sram_size(uint32_t kernel, uint32_t channels, uint32_t filters, int bits) {
  return saturate(std_cnp_weight_words(kernel, channels, filters, bits));
}

uint64_t std_cnp_weight_words(uint32_t kernel, uint64_t channels, uint32_t filters, int bits) {
  const uint64_t f8 = round8(filters);
  if (bits == 1 || bits == 2) {
    if (!is_cnp_kernel(kernel)) unsupported_kernel();
    // One "+" plane, plus a "-" plane for 2-bit weights and for 1x1 kernels.
    const uint64_t planes = (kernel == 1 || bits == 2) ? 2 : 1;
    // Indexed by kernel - 1, and only the odd kernels reach it. Example: 10 filters, 1 bit, kernel
    // 3 give f8 = 16 and ceil(16 / 5) = 4 rows, so each channel takes 16 words.
    static constexpr uint64_t kSlotsPerRow[] = {48, 0, 5, 0, 2, 0, 1};
    const uint64_t rows = ceil_div(f8 * planes, kSlotsPerRow[kernel - 1]);
    return channels * round16(2 * rows);
  }
  if (bits == 4) {
    uint64_t rows = 0;
    switch (kernel) {
      // A 1x1 kernel counts the exact filters, not the count rounded up to eight.
      case 1: rows = ceil_div(4 * uint64_t{filters}, 48); break;
      case 3: rows = 6 * f8 / 8; break;
      case 5: rows = 16 * f8 / 8; break;
      case 7: rows = 42 * f8 / 8; break;
      default: unsupported_kernel();
    }
    return channels * 2 * round16(rows);
  }
  return kUnrepresentable;
}

uint32_t get_dw_weights_sram_size(int kernel, uint32_t channels, int bits) {
  return saturate(dw_weights_words(kernel, channels, bits));
}

uint32_t get_nb_words_per_pw_channel(uint32_t filters, int bits) {
  return saturate(pw_rows_per_channel(filters, bits));
}

uint32_t get_sep_cnp_sram_size(uint32_t kernel, uint32_t channels, uint32_t filters, int bits) {
  const uint64_t pointwise = uint64_t{channels} * 2 * pw_rows_per_channel(filters, bits);
  return saturate(dw_weights_words(kernel, channels, bits) + pointwise);
}

uint32_t get_weights_size(Layer const& layer, uint32_t filters) {
  const uint32_t channels = layer_channels(layer);
  auto const params = layer.params();
  uint32_t size = 0;
  switch (params->layer_type()) {
    case LayerType::Convolutional:
      size = get_std_cnp_sram_size(static_cast<uint32_t>(params->get("kernel_width")), channels, filters,
                                   params->get("weights_bits"));
      break;
    case LayerType::SeparableConvolutional:
      size = get_sep_cnp_sram_size(static_cast<uint32_t>(params->get("kernel_width")), channels, filters,
                                   params->get("weights_bits"));
      break;
    default:
      throw std::invalid_argument("unexpected layer type for CNP");
  }
  // The XL block form needs a size rounded up to a multiple of 16.
  if (dma::config_block_size_needs_xl(size)) return saturate(round16(size));
  return size;
}

bool check_weights_size_fit_cnp(HardwareConstraints const& constraints, Layer const& layer, uint32_t filters) {
  const uint32_t size = get_weights_size(layer, filters);
  if (layer.params()->layer_type() == LayerType::Convolutional) {
    // The per-channel weight size field of the register image holds 10 bits.
    const uint32_t channels = layer_channels(layer);
    // Skips the per-channel check when there are zero channels, which also avoids a division by
    // zero.
    if (channels != 0 && size / channels / 4 > 1023) return false;
  }
  return constraints.weight_mem_words >= size / 2;
}

}  // namespace velmo::v1
