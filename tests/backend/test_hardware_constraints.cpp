/*
 * Checks that make_hardware_constraints turns an IP version and a two-field SRAM size into word
 * counts and fixed per-generation limits, using 32-bit integer arithmetic. It also checks the
 * codes and messages of mapping success and errors. The first SRAM field sets the input SRAM words
 * and the second sets the fnp3 and weight sizes.
 */
#include <gtest/gtest.h>

#include <velmo/hardware_constraints.h>
#include <velmo/mapping_status.h>

using velmo::IpVersion;
using velmo::make_hardware_constraints;

TEST(HardwareConstraints, FirstGenerationDefaults) {
  const auto c = make_hardware_constraints(IpVersion::v1, velmo::SramSize_v1);
  // B = 44800: ((44800*8/32)*48)/50 = 10752; 44800*8/50 = 7168. A = 43008: A*8/64 = 5376, A*8/32 = 10752.
  EXPECT_EQ(c.fnp3_sram_words, 10752u);
  EXPECT_EQ(c.weight_mem_words, 7168u);
  EXPECT_EQ(c.max_input_width, 4096u);
  EXPECT_EQ(c.max_input_height, 4096u);
  EXPECT_EQ(c.max_input_channels, 2048u);
  EXPECT_EQ(c.max_filters, 2048u);
  EXPECT_EQ(c.cnp_max_width_default, 32u);
  EXPECT_EQ(c.cnp_max_height_default, 256u);
  EXPECT_EQ(c.spare_limit, 2048u);
  EXPECT_EQ(c.cnp_max_filters_default, 512u);
  EXPECT_EQ(c.cnp_max_filters_default_alt, 504u);
  EXPECT_EQ(c.input_sram_dual_words, 5376u);
  EXPECT_EQ(c.input_sram_single_words, 10752u);
  EXPECT_EQ(c.fnp_input_sram_words, 10752u);
  // On v1 there is no input shift memory; the v2 test below expects 256.
  EXPECT_EQ(c.input_shift_mem_words, 0u);
}

TEST(HardwareConstraints, SecondGenerationDefaultsAndOtherSram) {
  const auto c = make_hardware_constraints(IpVersion::v2, velmo::SramSize_v2);
  // B = 51200: ((51200*8/32)*48)/50 = 12288; 51200*8/100 = 4096. A = 65536: 8192 and 16384.
  EXPECT_EQ(c.fnp3_sram_words, 12288u);
  EXPECT_EQ(c.weight_mem_words, 4096u);
  EXPECT_EQ(c.cnp_max_width_default, 64u);
  EXPECT_EQ(c.spare_limit, 1536u);
  // The alternative CNP filter default is 504 on v1 and 0 on v2.
  EXPECT_EQ(c.cnp_max_filters_default_alt, 0u);
  EXPECT_EQ(c.input_sram_dual_words, 8192u);
  EXPECT_EQ(c.input_sram_single_words, 16384u);
  EXPECT_EQ(c.fnp_input_sram_words, 16384u);
  EXPECT_EQ(c.input_shift_mem_words, 256u);

  // A = 32768 gives 32768*8/64 = 4096 dual words and 32768*8/32 = 8192 single words.
  const auto small = make_hardware_constraints(IpVersion::v2, {32768, 8192});
  EXPECT_EQ(small.input_sram_dual_words, 4096u);
  EXPECT_EQ(small.input_sram_single_words, 8192u);
  EXPECT_EQ(small.fnp_input_sram_words, 8192u);
  // 8192*8/32 = 2048; 2048*48/50 = 1966; 8192*8/100 = 655.
  EXPECT_EQ(small.fnp3_sram_words, 1966u);
  EXPECT_EQ(small.weight_mem_words, 655u);
}

TEST(HardwareConstraints, ArithmeticWrapsAt32Bits) {
  // 512 MiB * 8 wraps to 0 in 32-bit arithmetic.
  const auto c = make_hardware_constraints(IpVersion::v1, {536870912u, 0});
  EXPECT_EQ(c.input_sram_single_words, 0u);
  // The second field is 0 here, so fnp3_sram_words is 0 without any wrap.
  EXPECT_EQ(c.fnp3_sram_words, 0u);
}

TEST(MappingStatus, SuccessAndPlainErrors) {
  const auto ok = velmo::MappingSuccess();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.message, "Success");
  // An empty message still yields code 1, so it is never mistaken for success, and the text is
  // kept as given.
  const auto empty = velmo::v1::MappingError("");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.message, "");
  EXPECT_EQ(velmo::v1::MappingError("Too many filters").message, "Too many filters");
}
