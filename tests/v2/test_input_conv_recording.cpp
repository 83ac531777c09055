// Recording of an InputConv2D layer on the HRC: register block, SRAM areas, closing
// writes, and the SRAM size the memory sizer reports.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v2/format_values.h"
#include "v2/program/input_conv_recording.h"
#include "v2/program/np_registers.h"
#include "v2/program/recorders.h"

namespace {

using namespace velmo;
using velmo::test::v2::message_of;
using velmo::test::v2::s32;
using velmo::test::v2::s8;
using velmo::test::v2::u8;
using velmo::test::v2::weights4;
using velmo::testing::Block;
using velmo::testing::decode_record;

constexpr auto kConfig = dma::Target::ConfigRegisters;
constexpr auto kSram = dma::Target::HrcSram;

// The arguments of format_hrc_registers, defaulting to the first edge case of the
// register fill: kernel 3, 8-bit output, ReLU, 3 channels, Same, no pooling, stride 2,
// 64 filters, no convolution padding, padding values 0.
struct HrcArgs {
  uint32_t kernel = 3;
  uint8_t output_bits = 8;
  int activation = 1;
  uint32_t channels = 3;
  int padding = 1;
  int pool_type = 0, pool_size = 0, pool_stride = 0;
  int stride = 2;
  std::vector<int> padding_value = {0, 0, 0};
  PaddingParams conv_padding;
  uint32_t filters = 64;
};

std::vector<uint32_t> hrc_registers(HrcArgs const& a) {
  std::vector<uint32_t> regs{1, 0, 0, 0, 0};
  ConvCalculatedParams conv;
  conv.padding = a.conv_padding;
  v2::format_hrc_registers(&regs, a.kernel, a.output_bits, a.activation, Shape{8, 8, a.channels}, a.padding,
                           a.pool_type, a.pool_size, a.pool_stride, a.stride, *u8(a.padding_value), conv, a.filters);
  return regs;
}

TEST(HrcRegisters, Fields) {
  struct Case {
    const char* name;
    void (*change)(HrcArgs&);
    std::vector<uint32_t> expected;
  } const cases[] = {
      // Word 0: bit 0, output code 3 << 8, ReLU bit 10: 0x701; stride 2 in bits 0-4 and
      // 8-12: 0x0202; 63 filters - 1 in bits 16-24.
      {"edge case of the register fill", [](HrcArgs&) {}, {0x701, 0x0202, 0, 0, 63u << 16}},
      // Kernel 7 (code 3 << 4), 4-bit output (2 << 8), LUT (bits 11 and 15), one channel
      // (bit 12), Valid (bits 13, 20, 21): 1 | 0x30 | 0x200 | 0x800 | 0x8000 | 0x1000 |
      // 0x2000 | 0x300000.
      {"valid, one channel, LUT",
       [](HrcArgs& a) {
         a.kernel = 7, a.output_bits = 4, a.activation = 2, a.channels = 1, a.padding = 0;
       },
       {0x30BA31, 0x0202, 0, 0, 63u << 16}},
      // Max pooling 2 with stride 2: bits 16, 17 and 0x22 in bits 24-31; word 1 gains 2 in
      // bits 16-19 and 24-27.
      {"max pooling", [](HrcArgs& a) { a.pool_type = 1, a.pool_size = 2, a.pool_stride = 2; },
       {0x22030701, 0x02020202, 0, 0, 63u << 16}},
      // Padding values 10, 20, 30 in bytes 0-2 of word 2; a one-element tensor fills R only.
      {"padding values", [](HrcArgs& a) { a.padding_value = {10, 20, 30}; }, {0x701, 0x0202, 0x1E140A, 0, 63u << 16}},
      {"one padding value", [](HrcArgs& a) { a.padding_value = {7}; }, {0x701, 0x0202, 7, 0, 63u << 16}},
      // Convolution padding: leading x 1 (bits 0-1), trailing x 2 (4-5), leading y 3 (8-9),
      // trailing y 0: 0x321.
      {"convolution padding", [](HrcArgs& a) { a.conv_padding = {3, 0, 1, 2}; }, {0x701, 0x0202, 0, 0x321, 63u << 16}},
      // 512 filters: 511 in bits 16-24; 1 filter: 0.
      {"512 filters", [](HrcArgs& a) { a.filters = 512; }, {0x701, 0x0202, 0, 0, 511u << 16}},
      {"1 filter", [](HrcArgs& a) { a.filters = 1; }, {0x701, 0x0202, 0, 0, 0}},
      // Negative pool size and stride count as 0.
      {"negative pooling values", [](HrcArgs& a) { a.pool_size = -1, a.pool_stride = -1; },
       {0x701, 0x0202, 0, 0, 63u << 16}},
  };
  for (auto const& c : cases) {
    HrcArgs a;
    c.change(a);
    EXPECT_EQ(hrc_registers(a), c.expected) << c.name;
  }
}

TEST(HrcRegisters, Refusals) {
  const auto overflow = [](std::string value, int width) {
    return "Attempted to write value " + value + " into a " + std::to_string(width) +
           "-bit field, which will cause an overflow.";
  };
  struct Case {
    const char* name;
    void (*change)(HrcArgs&);
    std::string message;
  } const cases[] = {
      {"kernel 6", [](HrcArgs& a) { a.kernel = 6; }, "Wrong kernel size at HRC recording."},
      {"2-bit output", [](HrcArgs& a) { a.output_bits = 2; },
       "Wrong output bitwidth when programming HRC: 2-bit found\nonly 8-bit and 4-bit are supported."},
      {"two channels", [](HrcArgs& a) { a.channels = 2; }, "Wrong number of channles at HRC recording."},
      {"padding 2", [](HrcArgs& a) { a.padding = 2; }, "Wrong padding at HRC recording."},
      {"pool size 16", [](HrcArgs& a) { a.pool_size = 16; }, overflow("16", 4)},
      {"pool type 2", [](HrcArgs& a) { a.pool_type = 2; }, "Wrong pooling at HRC recording."},
      {"stride 32", [](HrcArgs& a) { a.stride = 32; }, overflow("32", 5)},
      {"pool stride 16", [](HrcArgs& a) { a.pool_stride = 16; }, overflow("16", 4)},
      {"padding 4", [](HrcArgs& a) { a.conv_padding.trail_y = 4; }, overflow("4", 2)},
      {"513 filters", [](HrcArgs& a) { a.filters = 513; }, overflow("512", 9)},
      {"0 filters", [](HrcArgs& a) { a.filters = 0; }, overflow("4294967295", 9)},
  };
  for (auto const& c : cases) {
    HrcArgs a;
    c.change(a);
    EXPECT_EQ(message_of<std::runtime_error>([&] { hrc_registers(a); }), c.message) << c.name;
  }
}

TEST(HrcSram, SelectWordThenData) {
  auto record = program::new_record(Bench_v2);
  v2::write_hrc_sram(*record, v2::HRC_SRAM_SELECT_LUT, {5, 6});
  v2::write_hrc_sram(*record, v2::HRC_SRAM_SELECT_G, {});  // nothing for no data
  const auto blocks = decode_record(*record).blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].target, kConfig);
  EXPECT_EQ(blocks[0].offset, 32);
  EXPECT_EQ(blocks[0].payload, (std::vector<uint32_t>{1u << 29, 0}));
  EXPECT_EQ(blocks[1].target, kSram);
  EXPECT_EQ(blocks[1].offset, 40);
  EXPECT_EQ(blocks[1].payload, (std::vector<uint32_t>{5, 6}));

  EXPECT_EQ(message_of<std::runtime_error>([&] { v2::write_hrc_sram(*record, RegDetail{3, 0}, {1}); }),
            "Attempted to write value 1 into a 0-bit field, which will cause an overflow.");
}

// An InputConv2D on an 8 x 8 input of `channels` channels, kernel 3, stride 2, Same, no
// pooling (the recorder reads every pooling parameter, as the HRC rules do).
struct HrcLayer {
  HrcLayer(uint32_t channels, int filters, test::Params const& overrides = {})
      : model(test::single_layer_model(
            LayerType::InputConv2D,
            test::input_conv2d_params(
                8, 8, channels, filters,
                test::with({{"kernel_stride", 2}, {"pool_size", 0}, {"pool_stride", 0}}, overrides)),
            8, 8, channels)),
        layer(model->get_layer("layer")) {}
  void set(std::string const& name, std::shared_ptr<Dense> value) { layer->variables()->set(name, std::move(value)); }

  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
};

struct Expected {
  dma::Target target;
  uint16_t offset;
  std::vector<uint32_t> payload;
};

void expect_blocks(program::Record const& record, std::vector<Expected> const& expected) {
  const auto blocks = decode_record(record).blocks();
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].np, hw::Ident{}) << "block " << i;
    EXPECT_EQ(blocks[i].target, expected[i].target) << "block " << i;
    EXPECT_EQ(blocks[i].offset, expected[i].offset) << "block " << i;
    EXPECT_EQ(blocks[i].payload, expected[i].payload) << "block " << i;
  }
}

TEST(InputConvRecording, ReluLayer) {
  HrcLayer f(3, 1, {{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}});
  // Channel c's nine weights all c + 1: each bank one 3-word chunk, bytes 0-8 = c + 1.
  f.set("weights", weights4(3, 3, 3, 1, [](uint32_t, uint32_t, uint32_t c, uint32_t) { return int(c + 1); }));
  f.set("padding_value", u8({10, 20, 30}));
  f.set("output_shift", s8({-2}));
  f.set("output_scales", u8({200}));
  f.set("max_value_shift", u8({4}));
  f.set("max_value", u8({255}));
  f.set("bias_shift", u8({3}));
  f.set("bias", s8({-1}));
  auto device = test::v2_device();
  auto record = v2::record_program_input_conv2d_layer(*device, *f.layer);
  EXPECT_EQ(record->version, Bench_v2);

  // Word 0: 0x701 | max pooling 0x30000 | 0x22 << 24; word 1: stride 2 and pool stride 2;
  // word 2 the padding values; word 3: 8 wide, stride 2, Same: out 4, padding
  // 3 x 2 + 3 - 8 = 1, on the trailing side of both axes: 1 << 4 | 1 << 12; word 4: 0.
  const std::vector<uint32_t> regs = {0x22030701, 0x02020202, 0x1E140A, 0x1010, 0};
  // Activation area, one filter: word 0 = output shift -2 (0x3E) | scale 200 << 6 |
  // clipping shift 4 << 14 | max value bit 0 << 19 = 0x9323E; word 1 = max value bits 1-7
  // (0x7F) | bias shift 3 << 7 | bias 0xFF << 12 = 0xFF1FF.
  expect_blocks(*record, {
                             {kConfig, 8, regs},
                             {kConfig, 32, {1, 0}},
                             {kSram, 40, {0x01010101, 0x01010101, 0x01}},
                             {kConfig, 32, {2, 0}},
                             {kSram, 40, {0x02020202, 0x02020202, 0x02}},
                             {kConfig, 32, {4, 0}},
                             {kSram, 40, {0x03030303, 0x03030303, 0x03}},
                             {kConfig, 32, {0x80000000, 0}},
                             {kSram, 40, {0x9323E, 0xFF1FF}},
                             {kConfig, 8, {0x22030700}},
                             {kConfig, 0, {1}},
                             {kConfig, 0, {0}},
                         });
}

TEST(InputConvRecording, LutLayerOnOneChannel) {
  HrcLayer f(1, 1, {{"activation", 2}});
  // One channel, kernel 3, one filter: a single chunk in the first bank; the other two
  // banks are empty and skipped.
  f.set("weights", weights4(3, 3, 1, 1, [](uint32_t, uint32_t, uint32_t, uint32_t) { return -1; }));
  f.set("output_scales", u8({200}));
  f.set("bias", s8({-1}));
  f.set("bias_shift", u8({17}));
  f.set("output_shift", s8({-2}));
  f.set("activation_shift", s8({3}));
  f.set("activation_scales", u8({5}));
  std::vector<int> lut(2048, 0);
  lut[0] = -1;
  lut[2047] = 8191;
  f.set("lut_values", s32(lut));
  auto device = test::v2_device();
  auto record = v2::record_program_input_conv2d_layer(*device, *f.layer);

  // Word 0: 1 | 3 << 8 | LUT bits 11, 15 | one channel bit 12 = 0x9B01.
  const std::vector<uint32_t> regs = {0x9B01, 0x0202, 0, 0x1010, 0};
  std::vector<uint32_t> table(2048, 0u);
  table[0] = 0x3FFF;  // -1 in 14 bits
  table[2047] = 0x1FFF;
  // LUT variables: word 0 = scale 200 (0xC8) | bias 0xFF << 8 | bias shift bits 0-3 (1)
  // << 16 = 0x1FFC8; word 1 = bias shift bit 4 (1) | output shift 0x3E << 1 | activation
  // shift 3 << 7 | activation scale 5 << 13 = 0xA1FD.
  expect_blocks(*record, {
                             {kConfig, 8, regs},
                             {kConfig, 32, {1, 0}},
                             {kSram, 40, {0xFFFFFFFF, 0xFFFFFFFF, 0xFF}},
                             {kConfig, 32, {1u << 29, 0}},
                             {kSram, 40, table},
                             {kConfig, 32, {0x80000000, 0}},
                             {kSram, 40, {0x1FFC8, 0xA1FD}},
                             {kConfig, 8, {0x9B00}},
                             {kConfig, 0, {1}},
                             {kConfig, 0, {0}},
                         });
}

TEST(InputConvRecording, Refusals) {
  auto device = test::v2_device();
  {
    // A LUT activation set after the layer was built without its LUT variables.
    HrcLayer f(3, 1);
    f.layer->params()->set("activation", 2);
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::record_program_input_conv2d_layer(*device, *f.layer); }),
              "Layer 'layer' has no variable 'lut_values'.");
  }
  {
    HrcLayer f(3, 1);
    f.set("padding_value", s8({1, 2, 3}));
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::record_program_input_conv2d_layer(*device, *f.layer); }),
              "Wrong requested type h for a tensor of type int8.");
  }
}

TEST(InputConvRecording, SramSize) {
  // 3 channels, kernel 3, 2 filters: 3 banks of 2 chunks of 3 words, plus 2 activation
  // words per filter: 18 + 4 = 22.
  EXPECT_EQ(v2::get_hrc_sram_size(*HrcLayer(3, 2).layer), 22u);
  // 40 filters: 3 x 120 + 80 = 440 words, over 255, so rounded up to 448 for the XL header.
  EXPECT_EQ(v2::get_hrc_sram_size(*HrcLayer(3, 40).layer), 448u);
  // A LUT activation adds nothing: 1 channel, kernel 3, 1 filter: 3 + 2 = 5.
  EXPECT_EQ(v2::get_hrc_sram_size(*HrcLayer(1, 1, {{"activation", 2}}).layer), 5u);
}

}  // namespace
