#pragma once
// Limits of one device, derived from its IP generation and its mesh SRAM sizes.

#include <cstdint>

#include <velmo/hw.h>

namespace velmo {

struct HardwareConstraints {
  uint32_t fnp3_sram_words = 0;          // FNP3 memory, 32-bit words
  uint32_t weight_mem_words = 0;         // NP weight memory, 50-bit (v1) or 100-bit (v2) words
  uint32_t max_input_width = 0;
  uint32_t max_input_height = 0;
  uint32_t max_input_channels = 0;
  uint32_t max_filters = 0;
  uint32_t cnp_max_width_default = 0;
  uint32_t cnp_max_height_default = 0;
  uint32_t spare_limit = 0;
  uint32_t cnp_max_filters_default = 0;
  uint32_t cnp_max_filters_default_alt = 0;
  uint32_t input_sram_dual_words = 0;    // one buffer in dual-buffer mode, 32-bit words
  uint32_t input_sram_single_words = 0;  // single-buffer mode, 32-bit words
  uint32_t fnp_input_sram_words = 0;     // FNP input memory, 32-bit words
  uint32_t input_shift_mem_words = 0;    // input-shift memory, 24-bit words
};

// The limits of a device of the given generation with the given SRAM. Arithmetic is
// unsigned 32-bit, left to right, as the hardware documents it (A * 8 wraps for
// 512 MiB and more).
HardwareConstraints make_hardware_constraints(IpVersion version, SramSize const& sram);

}  // namespace velmo
