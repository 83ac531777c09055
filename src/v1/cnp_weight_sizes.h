#pragma once
// Sizes of a first-generation CNP's memories: the input SRAM an NP's part of the input
// needs, and the weight words of a convolution for a number of filters.
//
// Weight memory words are 50 bits wide and sent as 64-bit rows of two 32-bit words;
// unless a name says otherwise, sizes count 32-bit words. Sizes that cannot be
// represented come back as 0xFFFFFFFF, so they never look small enough to fit.

#include <cstdint>

#include <velmo/hardware_constraints.h>

namespace velmo {
class Layer;
}

namespace velmo::v1 {

// Bytes of one row of one input channel.
uint32_t get_cnp_channel_container_size(uint32_t width, uint8_t bits);
// Input SRAM words of an NP's part: each row of all channels rounded up to 32 bits.
uint32_t get_cnp_input_sram_size(uint32_t container, uint32_t channels, uint32_t height);

// Weight words of a standard convolution. Kernels 1, 3, 5 and 7 with 1-, 2- or 4-bit
// weights; any other kernel throws "Unsupported kernel size", any other width gives
// 0xFFFFFFFF.
uint32_t get_std_cnp_sram_size(uint32_t kernel, uint32_t channels, uint32_t filters, int bits);
// The same in 64 bits, not clamped: the words a packer writes.
uint64_t std_cnp_weight_words(uint32_t kernel, uint64_t channels, uint32_t filters, int bits);

// Separable convolution: the depthwise kernels, the 48-bit rows per input channel of
// the pointwise weights, and the two together.
uint32_t get_dw_weights_sram_size(int kernel, uint32_t channels, int bits);
// Depthwise kernel rows that fit one 50-bit weight word (a kernel row is never split);
// throws when not even one fits or the kernel or width is not positive.
uint32_t get_dw_kernel_rows_per_word(int64_t kernel, int bits);
uint32_t get_nb_words_per_pw_channel(uint32_t filters, int bits);
uint32_t get_sep_cnp_sram_size(uint32_t kernel, uint32_t channels, uint32_t filters, int bits);

// Weight words of `filters` filters of a Convolutional or SeparableConvolutional layer
// as one DMA block (rounded up to 16 when the block takes the XL form).
uint32_t get_weights_size(Layer const& layer, uint32_t filters);
// Whether those weights fit one CNP.
bool check_weights_size_fit_cnp(HardwareConstraints const& constraints, Layer const& layer, uint32_t filters);

}  // namespace velmo::v1
