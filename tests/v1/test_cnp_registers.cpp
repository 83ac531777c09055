#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/layer_fixtures.h"
#include "v1/dense_values.h"
#include "v1/errors.h"
#include "v1/mapped_layers.h"
#include "v1/program/cnp_registers.h"
#include "v1/register_images.h"

namespace {

using velmo::Dense;
using velmo::LayerType;
using velmo::NpSpace;
using velmo::PaddingParams;
using velmo::Shape;
using velmo::TensorType;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::test::message_of;
using velmo::test::np;
using velmo::test::np_image;
using velmo::test::space;
namespace v1 = velmo::v1;

// input (w x h x c, `bits` bits) -> "conv" of the given type.
struct ConvFixture {
  velmo::test::ModelBuilder builder;
  std::shared_ptr<velmo::Layer> layer;

  ConvFixture(LayerType type, velmo::test::Params const& params, uint32_t w, uint32_t h, uint32_t c, int bits) {
    builder.input(w, h, c, bits);
    layer = builder.add("conv", type, params);
  }
};

TEST(CnpRegisters, WholeImageOfOneNp) {
  // 8 x 8 x 2 input of 2 bits; 3x3, stride 1, Same (padding 1 on every side), 8 filters of
  // 2-bit weights, activation with 2-bit output, no pooling; one NP (2, 1, 0) holding it
  // all, layer number 1, fed by and feeding the DMA endpoint (1, 1, 0); pass input and
  // output set.
  ConvFixture f(LayerType::Convolutional,
                velmo::test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}}), 8, 8, 2, 2);
  velmo::test::map_layer(*f.layer, {np(Type::CNP1, 2, 1, 0, 0, 8, space(0, 0, Shape{8, 8, 2}),
                                       space(0, 0, Shape{8, 8, 2}))});
  const auto images = v1::format_conv_np_registers(*f.layer, nullptr, true, true, {});
  ASSERT_EQ(images.size(), 1u);
  // Container (8 x 2 + 7) >> 3 = 2 bytes; input SRAM 8 x ((2 x 2 x 8 + 31) >> 5) = 8 words.
  // Weights: 2 planes, 5 slots of 10 bits per row, ceil(8 x 2 / 5) = 4 rows = 8 words,
  // rounded to 16 per channel: 32 words; (32 / 2 channels) / 4 = 4 in word 11 bits 12-21.
  const auto expected = np_image({
      {1, 0x00400060u},   // {5} {6} 1, {22} single buffer
      {2, 0x00000080u},   // input spikes
      {3, 0x01019001u},   // input bits 1, act bits 1 << 12, activation, 1 NP, layer 1
      {4, 0x80000008u},   // input SRAM 8, bit 31
      {8, 0x00080008u},   // part 8 rows, 8 columns, offsets 0
      {10, 0x00080008u},  // cut 8 x 8
      {11, 0x00004008u},  // container columns 8, weight rows per channel 4
      {20, 0x30000000u},  // kernel 3
      {21, 0x00000008u},  // 8 filters, 2-bit weights
      {25, 0x00080008u},  // output block 8 x 8
      {26, 0x00080000u},  // first filter 0, 8 filters
      {27, 0x00000011u},  // pool size 1, stride 1
      {28, 0x00020001u},  // container 2, (2 x 2 + 3) >> 2 = 1 word per row
      {29, 0x00010000u},  // one group of eight filters
      {44, 0x06080005u},  // P2P out, pass output, last layer
      {45, 0xFF100101u},  // to row 1, column 1, slot 0
      {46, 0x00000101u},  // from column 1
      {47, 0x00000201u},  // columns 1-2
  });
  EXPECT_EQ(images.at(Ident{2, 1, 0, 0}), expected);
}

TEST(CnpRegisters, SplitByWidthWithPoolingAndAnExcludedNp) {
  // 8 x 8 x 1 input of 1 bit; 3x3 Same, 4 filters of 4-bit weights, max pooling 2 with
  // stride 2 (no pooling padding). NP A reads columns 0-4 for columns 0-3, NP B columns
  // 3-7 for 4-7 (offset -1). NP A is excluded; B still counts two NPs.
  ConvFixture f(LayerType::Convolutional,
                velmo::test::convolutional_params(
                    4, {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}}),
                8, 8, 1, 1);
  const Ident a{2, 1, 0, 0}, b{2, 1, 1, 0};
  velmo::test::map_layer(*f.layer,
                         {np(Type::CNP1, 2, 1, 0, 0, 4, space(0, 0, Shape{4, 8, 1}), space(0, 0, Shape{5, 8, 1})),
                          np(Type::CNP1, 2, 1, 1, 0, 4, space(4, 0, Shape{4, 8, 1}), space(3, 0, Shape{5, 8, 1}))},
                         3);
  const auto images = v1::format_conv_np_registers(*f.layer, nullptr, false, false, {a});
  ASSERT_EQ(images.size(), 1u);
  auto const& regs = images.at(b);
  // Word 3: {3} 4-bit weights, {15} activation, 2 NPs, layer 3.
  EXPECT_EQ(regs[3], 0x03028008u);
  // Word 8: 8 rows, 4 columns, column offset -1 as 4-bit two's complement (0xF).
  EXPECT_EQ(regs[8], 0xF0040008u);
  // Word 9: cut starts at column 3.
  EXPECT_EQ(regs[9], 0x00030000u);
  // Word 10: cut 8 rows, 5 columns.
  EXPECT_EQ(regs[10], 0x00050008u);
  // Word 11: container 4 columns; 4-bit 3x3 weights, 6 rows rounded to 16, x 2 = 32 words
  // for the one channel, / 4 = 8.
  EXPECT_EQ(regs[11], 0x00008004u);
  // Columns 4-7 convolve to outputs 4-7, pooled to outputs 2-3: origin x 2, 2 wide, 4 high.
  EXPECT_EQ(regs[24], 0x00020000u);
  EXPECT_EQ(regs[25], 0x00020004u);
  // 4-bit weights: filter count in word 21 bits 0-10.
  EXPECT_EQ(regs[20], 0x30000000u);
  EXPECT_EQ(regs[21], 4u);
  // Pool size 2, stride 2; no pooling padding, no edge bit.
  EXPECT_EQ(regs[27], 0x22u);
  // Container (5 + 7) >> 3 = 1: input SRAM 8 x 1 = 8; word 28: 1 << 16 | (1 + 3) >> 2.
  EXPECT_EQ(regs[4], 0x80000008u);
  EXPECT_EQ(regs[28], 0x00010001u);
}

TEST(CnpRegisters, FilterCountPlacement) {
  // Kernel 1: word 20 bits 16-26; other kernels, 1-bit: word 21 bits 16-26; 2- or 4-bit:
  // word 21 bits 0-10. Word 22 bits 0-10 always 0.
  struct Case {
    int kernel, bits;
    uint32_t word20_filters, word21;
  };
  const Case cases[] = {
      {1, 2, 5u << 16, 0u},
      {1, 1, 5u << 16, 0u},
      {3, 1, 0u, 5u << 16},
      {3, 2, 0u, 5u},
      {5, 4, 0u, 5u},
  };
  for (auto const& c : cases) {
    ConvFixture f(LayerType::Convolutional,
                  velmo::test::convolutional_params(
                      5, {{"kernel_width", c.kernel}, {"kernel_height", c.kernel}, {"weights_bits", c.bits}}),
                  4, 4, 1, 1);
    velmo::test::map_layer(*f.layer, {np(Type::CNP1, 2, 1, 0, 0, 5, space(0, 0, Shape{4, 4, 1}),
                                         space(0, 0, Shape{4, 4, 1}))});
    const auto regs = v1::format_conv_np_registers(*f.layer, nullptr, false, false, {}).at(Ident{2, 1, 0, 0});
    EXPECT_EQ(regs[20] & 0x07FF0000u, c.word20_filters) << "kernel " << c.kernel << " bits " << c.bits;
    EXPECT_EQ(regs[21], c.word21) << "kernel " << c.kernel << " bits " << c.bits;
    EXPECT_EQ(regs[22], 0u);
    EXPECT_EQ(regs[20] >> 28, uint32_t(c.kernel));
  }
}

TEST(CnpRegisters, FilterRangeOfOneNpAndPartialReconfiguration) {
  // Two NPs split by filters: the second holds filters 8-15 (word 26 = 8 | 8 << 16). The
  // next pass's first layer runs on the second NP only, so only its image carries the
  // reconfiguration words (word 32 bit 0 set).
  ConvFixture f(LayerType::Convolutional, velmo::test::convolutional_params(16), 4, 4, 1, 1);
  const Ident first{2, 1, 0, 0}, second{2, 1, 1, 0};
  const NpSpace whole = space(0, 0, Shape{4, 4, 1});
  velmo::test::map_layer(*f.layer,
                         {np(Type::CNP1, 2, 1, 0, 0, 8, whole, whole), np(Type::CNP1, 2, 1, 1, 8, 8, whole, whole)});

  velmo::test::ModelBuilder next_builder;
  next_builder.input(4, 4, 16, 1);
  auto next = next_builder.add("next", LayerType::Convolutional, velmo::test::convolutional_params(4));
  velmo::test::map_layer(*next, {np(Type::CNP1, 2, 1, 1, 0, 4, space(0, 0, Shape{4, 4, 16}),
                                    space(0, 0, Shape{4, 4, 16}))});

  const auto images = v1::format_conv_np_registers(*f.layer, next, false, false, {});
  EXPECT_EQ(images.at(first)[26], 0x00080000u);
  EXPECT_EQ(images.at(second)[26], 0x00080008u);
  EXPECT_EQ(images.at(first)[32], 0u);
  EXPECT_EQ(images.at(second)[32] & 0xFFu, 0x05u);
}

TEST(CnpRegisters, SeparableWeightFields) {
  // 8 x 8 x 5 input of 1 bit, 3x3, 9 filters of 2-bit weights. Depthwise: 2 kernels of 18
  // bits per 50-bit row, ceil(5 / 2) = 3 rows = 6 words, rounded to 16; word 22 bits 16-29
  // = 16 / 2 = 8. Pointwise: 9 x 2 = 18 bits in one row, but the incomplete group of eight
  // needs 48 - 2 = 46 free bits: 2 rows per channel (word 20 bits 0-6).
  // Word 3: {2} separable, {5-4} {9-8} = 2 >> 1, activation, 1 NP, layer 1.
  ConvFixture f(LayerType::SeparableConvolutional,
                velmo::test::separable_convolutional_params(9, {{"weights_bits", 2}}), 8, 8, 5, 1);
  velmo::test::map_layer(*f.layer, {np(Type::CNP1, 2, 1, 0, 0, 9, space(0, 0, Shape{8, 8, 5}),
                                       space(0, 0, Shape{8, 8, 5}))});
  const auto regs = v1::format_sep_conv_np_registers(*f.layer, nullptr, false, false, {}).at(Ident{2, 1, 0, 0});
  EXPECT_EQ(regs[3], 0x01018114u);
  EXPECT_EQ(regs[20], 0x30000002u);
  EXPECT_EQ(regs[21], 0u);
  EXPECT_EQ(regs[22], 0x00080000u);
  // Word 11: container columns only, no per-channel weight size.
  EXPECT_EQ(regs[11], 8u);
  // Word 26: first filter 0, 9 filters; word 29: two groups of eight.
  EXPECT_EQ(regs[26], 0x00090000u);
  EXPECT_EQ(regs[29], 0x00020000u);
}

TEST(CnpRegisters, GlobalAveragePooling) {
  // Average pooling with width -1: pool size 1, stride 1, global flag (bit 8).
  ConvFixture f(LayerType::Convolutional,
                velmo::test::convolutional_params(4, {{"pool_type", 2}, {"pooling_width", -1}}), 4, 4, 1, 1);
  const NpSpace whole = space(0, 0, Shape{4, 4, 1});
  velmo::test::map_layer(*f.layer, {np(Type::CNP1, 2, 1, 0, 0, 4, whole, whole)});
  const auto regs = v1::format_conv_np_registers(*f.layer, nullptr, false, false, {}).at(Ident{2, 1, 0, 0});
  EXPECT_EQ(regs[27], 0x111u);
}

TEST(CnpRegisters, LayerOfAnotherClassIsABadCast) {
  ConvFixture f(LayerType::SeparableConvolutional, velmo::test::separable_convolutional_params(4), 4, 4, 1, 1);
  EXPECT_THROW(v1::format_conv_np_registers(*f.layer, nullptr, false, false, {}), std::bad_cast);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_sep_conv_np_registers(*f.layer, nullptr, false, false, {}); }),
            "Layer 'conv' has no hardware mapping.");
}

// The common fields for a 4 x 4 x 1 input of 1 bit, 3x3 stride 1 without padding.
std::vector<uint32_t> common(NpSpace spatial, NpSpace overlapped, uint32_t filters) {
  auto regs = std::vector<uint32_t>(50, 0u);
  v1::format_cnp_common_config_registers(&regs, Shape{4, 32, 1}, 1, 1, 3, 1, PaddingParams{}, true, 1, spatial,
                                         overlapped, 1, 1, PaddingParams{}, filters, 0, 1, true);
  return regs;
}

TEST(CnpCommonRegisters, FilterGroupsAndOffsets) {
  // 2040 filters are 255 groups of eight; 2041 need 256, too many for 8 bits.
  const NpSpace whole = space(0, 0, Shape{4, 32, 1});
  EXPECT_EQ(common(whole, whole, 2040)[29], 255u << 16);
  EXPECT_EQ(message_of<std::runtime_error>([&] { common(whole, whole, 2041); }),
            "Attempted to write value 256 into a 8-bit field, which will cause an overflow.");

  // The overlapped part starts 8 rows above the spatial part: offset -8 = 0x8 in bits
  // 12-15; 9 rows above does not fit 4 bits.
  const auto regs = common(space(0, 8, Shape{4, 8, 1}), space(0, 0, Shape{4, 16, 1}), 8);
  EXPECT_EQ(regs[8], 0x00048008u);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { common(space(0, 9, Shape{4, 8, 1}), space(0, 0, Shape{4, 17, 1}), 8); }),
            "-9 cannot fit in a 4 bits signed integer");
}

TEST(CnpCommonRegisters, StrideAndKernelWord) {
  // Word 20: the kernel, 3, in bits 28-30; a stride of 2 sets bit 8, a stride of 1 leaves
  // it clear.
  const NpSpace whole = space(0, 0, Shape{4, 32, 1});
  for (int stride : {1, 2}) {
    auto regs = std::vector<uint32_t>(50, 0u);
    v1::format_cnp_common_config_registers(&regs, Shape{4, 32, 1}, 1, 1, 3, stride, PaddingParams{}, true, 1, whole,
                                           whole, 1, 1, PaddingParams{}, 8, 0, 1, true);
    EXPECT_EQ(regs[20], stride == 2 ? 0x30000100u : 0x30000000u) << "stride " << stride;
  }
}

TEST(CnpPoolingRegisters, EdgeBitsFollowThePaddingOnTheBorders) {
  // The right half of an 8 x 8 input touches the top, bottom and right edges: bits 15, 14,
  // 12 when every side is padded. Bits 3, 7 and 20-23 are kept, 12-15 cleared first.
  // Pool size 2 (bits 0-2), stride 2 (bits 4-6), flag clear.
  std::vector<uint32_t> regs(50, 0u);
  regs[27] = 0x00F0F088u;
  v1::format_cnp_pooling_registers(&regs, Shape{8, 8, 1}, space(4, 0, Shape{4, 8, 1}), 2, 2, false,
                                   PaddingParams{1, 1, 1, 1});
  EXPECT_EQ(regs[27], 0x00F0D0AAu);

  // The left half: top, bottom, left (bits 15, 14, 13); a leading y padding of -1 (as a
  // signed value) is not positive, so the top bit stays clear.
  regs[27] = 0;
  v1::format_cnp_pooling_registers(&regs, Shape{8, 8, 1}, space(0, 0, Shape{4, 8, 1}), 1, 1, true,
                                   PaddingParams{0xFFFFFFFFu, 1, 1, 1});
  EXPECT_EQ(regs[27], 0x6111u);

  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v1::format_cnp_pooling_registers(&regs, Shape{8, 8, 1}, space(0, 0, Shape{8, 8, 1}), 8, 1, false,
                                               PaddingParams{});
            }),
            "Attempted to write value 8 into a 3-bit field, which will cause an overflow.");
}

std::shared_ptr<Dense> int32_values(std::vector<int> const& values) {
  return velmo::test::vector_tensor<int32_t>(TensorType::int32, values);
}

TEST(CnpThresholds, OnlyTheNpsFilters) {
  // Filters 1 and 2: threshold -1 -> 0xFFFFF, 524287 -> 0x7FFFF; steps 16 and 0xFFFFF.
  auto thresholds = int32_values({5, -1, 524287, 9});
  auto steps = int32_values({1, 16, 0xFFFFF, 3});
  EXPECT_EQ(v1::format_cnp_thresholds(*thresholds, *steps, true, 1, 2),
            (std::vector<uint32_t>{0xFFFFFu, 16u, 0x7FFFFu, 0xFFFFFu}));
  // Without activation every threshold word is 0x80000, whatever the tensor holds.
  EXPECT_EQ(v1::format_cnp_thresholds(*thresholds, *steps, false, 0, 2),
            (std::vector<uint32_t>{0x80000u, 1u, 0x80000u, 16u}));
}

TEST(CnpThresholds, Refusals) {
  auto steps = int32_values({0});
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_cnp_thresholds(*int32_values({524288}), *steps, true, 0, 1); }),
            "524288 cannot fit in a 20 bits signed integer");
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { v1::format_cnp_thresholds(*int32_values({-524289}), *steps, true, 0, 1); }),
            "-524289 cannot fit in a 20 bits signed integer");
  EXPECT_EQ(message_of<v1::CnpError>(
                [&] { v1::format_cnp_thresholds(*int32_values({0}), *int32_values({0x100000}), true, 0, 1); }),
            "Backend hardware(CNP): act_step should be between 0 and 65535. Receives act_step 65536");
  // The step is checked without activation too; a negative step fails as a large one.
  EXPECT_EQ(message_of<v1::CnpError>(
                [&] { v1::format_cnp_thresholds(*int32_values({0}), *int32_values({-40}), false, 0, 1); }),
            "Backend hardware(CNP): act_step should be between 0 and 65535. Receives act_step -2");
  // Float thresholds are refused even when they are not used.
  auto floats = velmo::test::dense<float>(TensorType::float32, Shape{1}, {});
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::format_cnp_thresholds(*floats, *steps, false, 0, 1); }),
            "Wrong requested type i for a tensor of type float32.");
}

}  // namespace
