/*
 * Derives a generation's hardware limits from a device's NP SRAM sizes. Word counts come from the
 * input and weight byte sizes, fixed caps are set directly, and the CNP split defaults come from
 * np_split_caps for the given version.
 */
#include <velmo/hardware_constraints.h>

#include <velmo/ip_version_backend.h>

namespace velmo {

HardwareConstraints make_hardware_constraints(IpVersion version, SramSize const& sram) {
  const uint32_t a = sram.input_bytes;
  const uint32_t b = sram.weight_bytes;
  const bool v2 = version == IpVersion::v2;
  HardwareConstraints c;
  // Integer steps truncate in order: 3200 weight bytes give 800 words, then 800 * 48 / 50 = 768.
  c.fnp3_sram_words = ((b * 8u / 32u) * 48u) / 50u;
  c.weight_mem_words = v2 ? b * 8u / 100u : b * 8u / 50u;
  c.max_input_width = 4096;
  c.max_input_height = 4096;
  c.max_input_channels = 2048;
  c.max_filters = 2048;
  const NpSplitCaps caps = np_split_caps(version);
  c.cnp_max_width_default = caps.width;
  c.cnp_max_height_default = caps.height;
  c.spare_limit = v2 ? 1536 : 2048;
  c.cnp_max_filters_default = caps.filters;
  c.cnp_max_filters_default_alt = caps.filters_alt;
  c.input_sram_dual_words = a * 8u / 64u;
  c.input_sram_single_words = a * 8u / 32u;
  c.fnp_input_sram_words = a * 8u / 32u;
  c.input_shift_mem_words = v2 ? 256 : 0;
  return c;
}

}  // namespace velmo
