/*
 * Tests for `IoRecorderImpl`, which turns layer I/O settings into chip writes. `record_scc` takes
 * seven flags and two shapes and returns a record of config-register words at offsets 4, 64 and
 * 68; the tests decode it into blocks and compare them with expected lists. `record_epg` returns a
 * plain list of offset/value pairs. `get_input_type` and `get_output_type` pick an I/O type from
 * the layer, and for inputs also from whether the device is the Halvo_v2 preset. Each recorder is
 * built on a test device that must outlive it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/program/io_recorder.h"

namespace {

using velmo::LayerType;
using velmo::Shape;
using velmo::dma::Target;
using velmo::fb::IoType;
using velmo::hw::Ident;
using velmo::testing::Block;
using velmo::testing::decode_record;
using velmo::test::message_of;
namespace v1 = velmo::v1;

// Ident carried by every expected config-register block in these tests.
const Ident kConfig{0, 0, 0, 0};

TEST(IoRecorderScc, InputAndOutputWords) {
  // Offset 4: {0} input not on the HRC, {3} output type 0, {4} input type 0 -> 0x19.
  // Offset 64: 3 input channels. Offset 68: 64 channels x 5 rows = 320, 64 << 20.
  auto device = velmo::test::v1_device();
  const v1::IoRecorderImpl recorder(*device);
  // Across the calls in this file, the second flag decides whether the offset-64 input word is
  // written and the fourth whether the offset-68 output word is. Here both are true, so all three
  // words appear.
  auto record = recorder.record_scc(false, true, false, true, false, Shape{8, 8, 3}, Shape{10, 5, 64});
  EXPECT_EQ(record->version, velmo::Duet_v1);
  const std::vector<Block> expected = {
      {kConfig, Target::ConfigRegisters, 4, false, {0x19u}},
      {kConfig, Target::ConfigRegisters, 64, false, {3u}},
      {kConfig, Target::ConfigRegisters, 68, false, {0x04000140u}},
  };
  EXPECT_EQ(decode_record(*record).blocks(), expected);
}

TEST(IoRecorderScc, FlagsAndOneByOneOutputs) {
  auto device = velmo::test::v1_device();
  const v1::IoRecorderImpl recorder(*device);
  // Input on the HRC, HRC only: bit 0 clear, bit 8 set; no input or output word.
  auto hrc_only = recorder.record_scc(true, false, true, false, true, Shape{8, 8, 3}, Shape{1, 1, 4});
  EXPECT_EQ(decode_record(*hrc_only).blocks(),
            (std::vector<Block>{{kConfig, Target::ConfigRegisters, 4, false, {0x100u}}}));
  // A 1 x 1 output writes 0, whatever its channels.
  const auto blocks =
      decode_record(*recorder.record_scc(false, false, false, true, false, Shape{8, 8, 3}, Shape{1, 1, 5000})).blocks();
  // 5000 channels would overflow the 11-bit output field, yet nothing throws: a 1 x 1 output skips
  // the channel and row fields and writes 0. Without the input word, bit 4 also drops from the
  // offset-4 word (0x19 becomes 0x9).
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].payload, (std::vector<uint32_t>{0x9u}));
  EXPECT_EQ(blocks[1], (Block{kConfig, Target::ConfigRegisters, 68, false, {0u}}));
}

TEST(IoRecorderScc, FieldOverflows) {
  auto device = velmo::test::v1_device();
  const v1::IoRecorderImpl recorder(*device);
  struct Case {
    Shape input, output;
    std::string message;
  };
  // Each case sits one past a field's limit. 0x40000 = 2^18 overflows the 18-bit input-channel
  // field, and 2048 = 2^11 overflows the 11-bit output-channel field.
  const Case cases[] = {
      {Shape{1, 1, 0x40000}, Shape{2, 2, 4},
       "Attempted to write value 262144 into a 18-bit field, which will cause an overflow."},
      {Shape{1, 1, 3}, Shape{2, 2, 2048},
       "Attempted to write value 2048 into a 11-bit field, which will cause an overflow."},
      // 2047 channels x 513 rows = 1050111 > 0xFFFFF.
      {Shape{1, 1, 3}, Shape{2, 513, 2047},
       "Attempted to write value 1050111 into a 20-bit field, which will cause an overflow."},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { recorder.record_scc(false, true, false, true, false, c.input, c.output); }),
              c.message);
  }
  // The limits themselves pass.
  EXPECT_NO_THROW(recorder.record_scc(false, true, false, true, false, Shape{1, 1, 0x3FFFF}, Shape{2, 512, 2047}));
}

// input 4 x 4 x 8 -> "conv" (Convolutional) -> "fc" (FullyConnected); and a second model
// input 1 x 1 x 16 -> "fc1" (FullyConnected on a 1 x 1 input fed by the InputData).
struct Layers {
  velmo::test::ModelBuilder conv_model;
  velmo::test::ModelBuilder dense_model;
  std::shared_ptr<velmo::Layer> conv, fc, fc1;

  Layers() {
    conv_model.input(4, 4, 8);
    conv = conv_model.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(4));
    // 2048 units is one more than the 11-bit output-channel field holds, which `OutputTypes`
    // relies on.
    fc = conv_model.add("fc", LayerType::FullyConnected, velmo::test::fully_connected_params(2048));
    dense_model.input(1, 1, 16);
    fc1 = dense_model.add("fc1", LayerType::FullyConnected, velmo::test::fully_connected_params(10));
  }
};

TEST(IoRecorderEpg, SixWrites) {
  // Columns 2-5, one pass, input type 0, convolutional first layer.
  Layers l;
  auto device = velmo::test::v1_device();
  const v1::IoRecorderImpl recorder(*device);
  // The arguments after the layer are the first column, the last column and the pass count. Word
  // 16 carries the last column in bits 24-31 and the first in bits 16-23: 5 and 2 give 0x05020001
  // here, and 1 and 1 give 0x01010001 below.
  auto writes = recorder.record_epg(*l.conv, 2, 5, 1, false, false, true);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0, 0x00021200u}, {12, 0x10u}, {16, 0x05020001u}, {20, 0x100u}, {24, 0x01FE0001u}, {28, 0x027FFFFFu}};
  ASSERT_EQ(writes->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*writes)[i].offset, expected[i].first);
    EXPECT_EQ((*writes)[i].value, expected[i].second);
  }
  // A dense first layer on a 1 x 1 input sets bit 1; several passes change word 12.
  writes = recorder.record_epg(*l.fc1, 1, 1, 3, true, true, false);
  // Compared with the convolutional call, words 0, 12, 20 and 24 all change, while word 16 follows
  // the new columns.
  EXPECT_EQ((*writes)[0].value, 0x00020202u);
  EXPECT_EQ((*writes)[1].value, 0x012C0010u);
  EXPECT_EQ((*writes)[2].value, 0x01010001u);
  EXPECT_EQ((*writes)[3].value, 0x300u);
  EXPECT_EQ((*writes)[4].value, 0x03FE0001u);
}

TEST(IoRecorder, FnpLayerWithOneByOneInput) {
  Layers l;
  EXPECT_TRUE(v1::is_fnp_layer_with_1x1_input(*l.fc1));
  // Fed by a CNP layer, or not on an FNP, or not 1 x 1.
  EXPECT_FALSE(v1::is_fnp_layer_with_1x1_input(*l.fc));
  EXPECT_FALSE(v1::is_fnp_layer_with_1x1_input(*l.conv));
  velmo::test::ModelBuilder wide;
  wide.input(2, 1, 16);
  EXPECT_FALSE(v1::is_fnp_layer_with_1x1_input(*wide.add("fc", LayerType::FullyConnected,
                                                            velmo::test::fully_connected_params(4))));
}

TEST(IoRecorder, InputTypes) {
  Layers l;
  auto v1_device = velmo::test::v1_device();
  auto halvo = velmo::test::halvo_v2_device();
  const v1::IoRecorderImpl plain(*v1_device);
  const v1::IoRecorderImpl halvo_recorder(*halvo);
  auto probe = velmo::test::hrc_probe_model();
  auto input_conv = probe->get_layer("inputconv");

  // Up to 0x3FFFF input channels every layer type is input type 0 off the Halvo_v2 preset.
  EXPECT_EQ(plain.get_input_type(*l.conv), IoType::Type0);
  EXPECT_EQ(plain.get_input_type(*l.fc1), IoType::Type0);
  // On the preset, by type.
  EXPECT_EQ(halvo_recorder.get_input_type(*l.conv), IoType::Type2);
  EXPECT_EQ(halvo_recorder.get_input_type(*l.fc1), IoType::Type1);
  EXPECT_EQ(halvo_recorder.get_input_type(*l.fc), IoType::Type2);
  EXPECT_EQ(halvo_recorder.get_input_type(*input_conv), IoType::Type0);
  velmo::test::ModelBuilder other;
  other.input(4, 4, 4);
  auto dense2d = other.add("d2", LayerType::Dense2D, {{"units", 4}});
  EXPECT_EQ(plain.get_input_type(*dense2d), IoType::Type0);
  // Dense2D has no input type on the preset, while the plain device accepts it.
  EXPECT_EQ(message_of<std::runtime_error>([&] { halvo_recorder.get_input_type(*dense2d); }), "Unsupported layer type");
}

TEST(IoRecorder, OutputTypes) {
  Layers l;
  auto v1_device = velmo::test::v1_device();
  auto halvo = velmo::test::halvo_v2_device();
  const v1::IoRecorderImpl plain(*v1_device);
  const v1::IoRecorderImpl halvo_recorder(*halvo);

  EXPECT_EQ(plain.get_output_type(*l.conv, IoType::Type0), IoType::Type0);
  EXPECT_EQ(plain.get_output_type(*l.conv, IoType::Type2), IoType::Type2);
  // The plain device passes the requested type through; the preset forces Type2 for the
  // convolutional layer even when Type0 is asked for.
  EXPECT_EQ(halvo_recorder.get_output_type(*l.conv, IoType::Type0), IoType::Type2);
  EXPECT_EQ(plain.get_output_type(*l.fc1, IoType::Type0), IoType::Type0);
  EXPECT_EQ(plain.get_output_type(*l.fc1, IoType::Type1), IoType::Type1);
  // 2048 output channels are one too many for the output word.
  EXPECT_EQ(plain.get_output_type(*l.fc, IoType::Type0), IoType::Type1);

  velmo::test::ModelBuilder b;
  b.input(4, 4, 8);
  auto no_activation =
      b.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(4, {{"activation", 0}}));
  // An output type is forced regardless of the requested Type0: a layer without activation gets
  // Type2 and the HRC probe layer gets Type3.
  EXPECT_EQ(plain.get_output_type(*no_activation, IoType::Type0), IoType::Type2);
  auto probe = velmo::test::hrc_probe_model();
  EXPECT_EQ(plain.get_output_type(*probe->get_layer("inputconv"), IoType::Type0), IoType::Type3);
  auto dense2d = b.add("d2", LayerType::Dense2D, {{"units", 4}});
  EXPECT_EQ(message_of<std::runtime_error>([&] { plain.get_output_type(*dense2d, IoType::Type0); }),
            "Unsupported layer type");
}

}  // namespace
