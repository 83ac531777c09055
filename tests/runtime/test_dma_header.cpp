#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include <velmo/dma_header.h>
#include <velmo/hw.h>

using velmo::dma::Target;
using velmo::hw::Ident;

namespace {

struct Header {
  uint32_t w0 = 0xDEADBEEF;
  uint32_t w1 = 0xDEADBEEF;
};

Header header(Ident ident, Target target, uint32_t words, uint16_t offset, bool xl) {
  uint32_t dst[2] = {0xDEADBEEF, 0xDEADBEEF};
  velmo::dma::format_config_header(dst, ident, target, words, offset, xl);
  return {dst[0], dst[1]};
}

}  // namespace

TEST(DmaHeader, TargetValues) {
  EXPECT_EQ(static_cast<uint32_t>(Target::NpWeights), 0u);
  EXPECT_EQ(static_cast<uint32_t>(Target::NpInputShift), 2u);
  EXPECT_EQ(static_cast<uint32_t>(Target::NpThresholds), 4u);
  EXPECT_EQ(static_cast<uint32_t>(Target::ConfigRegisters), 8u);
  EXPECT_EQ(static_cast<uint32_t>(Target::SkipDmaRegisters), 11u);
  EXPECT_EQ(static_cast<uint32_t>(Target::NpLut), 12u);
}

TEST(DmaHeader, NeedsXlAbove255Words) {
  EXPECT_FALSE(velmo::dma::config_block_size_needs_xl(0));
  EXPECT_FALSE(velmo::dma::config_block_size_needs_xl(255));
  EXPECT_TRUE(velmo::dma::config_block_size_needs_xl(256));
  EXPECT_TRUE(velmo::dma::config_block_size_needs_xl(1000));
}

TEST(DmaHeader, NormalBlock) {
  // (col 3, row 2, id 1), NpThresholds, 10 words at offset 0:
  // w0 = 3 | 2<<8 | 1<<16 = 0x00010203; w1 = 4 | 10<<4 = 0xA4.
  Header h = header(Ident{3, 2, 1, 0}, Target::NpThresholds, 10, 0, false);
  EXPECT_EQ(h.w0, 0x00010203u);
  EXPECT_EQ(h.w1, 0x000000A4u);

  // Skip-DMA channel 5 at (1, 1, 0), SkipDmaRegisters, 1 word, offset channel 2 <<8 | 3:
  // w0 = 1 | 1<<8 | 5<<24 = 0x05000101; w1 = 11 | 1<<4 | 0x0203<<16 = 0x0203001B.
  h = header(Ident{1, 1, 0, 5}, Target::SkipDmaRegisters, 1, 0x0203, false);
  EXPECT_EQ(h.w0, 0x05000101u);
  EXPECT_EQ(h.w1, 0x0203001Bu);

  // The one-word dummy header to ConfigRegisters at {0,0,0,0}: w0 = 0; w1 = 8 | 1<<4 = 0x18.
  h = header(Ident{0, 0, 0, 0}, Target::ConfigRegisters, 1, 0, false);
  EXPECT_EQ(h.w0, 0u);
  EXPECT_EQ(h.w1, 0x18u);

  // Largest normal block, highest fields: w0 = 0xFF | 0xFF<<8 | 0xFF<<16 | 0x7F<<24;
  // w1 = 12 | 255<<4 | 0xFFFF<<16 = 0xFFFF0FFC.
  h = header(Ident{255, 255, 255, 127}, Target::NpLut, 255, 0xFFFF, false);
  EXPECT_EQ(h.w0, 0x7FFFFFFFu);
  EXPECT_EQ(h.w1, 0xFFFF0FFCu);
}

TEST(DmaHeader, XlBlock) {
  // A 1000-word FnpRam block padded to 1008 at (4, 3, 0): w0 = 4 | 3<<8 | 1<<31 =
  // 0x80000304; size 1008/16 = 63, w1 = 6 | 63<<4 = 0x3F6.
  Header h = header(Ident{4, 3, 0, 0}, Target::FnpRam, 1008, 0, true);
  EXPECT_EQ(h.w0, 0x80000304u);
  EXPECT_EQ(h.w1, 0x000003F6u);

  // Largest XL block, 65520 words = 4095 units, NpWeights at 16-word offset 2:
  // w1 = 0 | 4095<<4 | 2<<16 = 0x0002FFF0.
  h = header(Ident{2, 1, 3, 0}, Target::NpWeights, 65520, 2, true);
  EXPECT_EQ(h.w0, 0x80030102u);
  EXPECT_EQ(h.w1, 0x0002FFF0u);
}

TEST(DmaHeader, RefusesSizesAndFieldsTheFormCannotCarry) {
  uint32_t dst[2];
  const Ident np{1, 1, 0, 0};
  EXPECT_THROW(velmo::dma::format_config_header(dst, np, Target::NpWeights, 256, 0, false),
               std::invalid_argument);
  EXPECT_THROW(velmo::dma::format_config_header(dst, np, Target::NpWeights, 1000, 0, true),
               std::invalid_argument);  // not padded to 16
  EXPECT_THROW(velmo::dma::format_config_header(dst, np, Target::NpWeights, 65536, 0, true),
               std::invalid_argument);  // 4096 units
  EXPECT_THROW(velmo::dma::format_config_header(dst, Ident{1, 1, 0, 128}, Target::NpWeights, 1, 0, false),
               std::invalid_argument);
}
