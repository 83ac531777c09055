// The second-generation I/O recorder: the sequence's mesh configuration words and the
// event generator's register list.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <velmo/epg.h>
#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v2/format_values.h"
#include "v2/program/recorders.h"

namespace {

namespace v2 = velmo::v2;
using velmo::LayerType;
using velmo::Shape;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::test::v2::message_of;
using velmo::testing::Block;

struct Io {
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v2_device();
  v2::IoRecorderImpl recorder{*device};

  std::vector<Block> scc(bool input_on_hrc, bool output_8bit, Shape const& input, Shape const& output) const {
    auto record = recorder.record_scc(input_on_hrc, true, false, true, output_8bit, input, output);
    EXPECT_EQ(record->version, velmo::Bench_v2);
    return velmo::testing::decode_record(*record).blocks();
  }
};

Block config(uint16_t offset, uint32_t word) {
  Block b;
  b.np = Ident{0, 0, 0, 0};
  b.target = Target::ConfigRegisters;
  b.offset = offset;
  b.payload = {word};
  return b;
}

TEST(V2IoRecorder, SequenceConfigurationWords) {
  Io io;
  // offset 4: {0} input from the mesh | {3} | {4} | {20} 8-bit output = 0x00100019
  // offset 64: 3 input channels; offset 68: 4 rows x 10 channels = 40 | 10 << 20
  EXPECT_EQ(io.scc(false, true, Shape{8, 8, 3}, Shape{6, 4, 10}),
            (std::vector<Block>{config(4, 0x00100019u), config(64, 3u), config(68, 0x00A00028u)}));
  // Input on the HRC, wider output: only {3} and {4}.
  EXPECT_EQ(io.scc(true, false, Shape{8, 8, 3}, Shape{6, 4, 10}).at(0), config(4, 0x18u));
}

TEST(V2IoRecorder, OutputSizeWord) {
  struct Case {
    Shape output;
    uint32_t word;
  };
  const Case cases[] = {
      {Shape{1, 1, 100}, 0u},                // a vector needs no size
      {Shape{1, 1, 5000}, 0u},
      {Shape{10, 10, 2048}, 10u * 2048u},    // 2048 channels leave bits 20-31 at 0
      {Shape{3, 511, 2047}, 0x7FFFF601u},    // 511 x 2047 = 1046017 | 2047 << 20
      {Shape{1, 2, 3}, 6u | 3u << 20},       // only 1 x 1 skips the size
  };
  Io io;
  for (auto const& c : cases) {
    EXPECT_EQ(io.scc(false, false, Shape{4, 4, 1}, c.output).at(2), config(68, c.word)) << c.output.to_string();
  }
  EXPECT_EQ(message_of<std::runtime_error>([&] { io.scc(false, false, Shape{4, 4, 1}, Shape{3, 512, 2048}); }),
            "Attempted to write value 1048576 into a 20-bit field, which will cause an overflow.");
  // A product past 32 bits is refused, not wrapped round to a small value.
  EXPECT_EQ(message_of<std::runtime_error>([&] { io.scc(false, false, Shape{4, 4, 1}, Shape{2, 65536, 65536}); }),
            "Attempted to write value 4294967295 into a 20-bit field, which will cause an overflow.");
}

TEST(V2IoRecorder, InputChannelsWord) {
  Io io;
  EXPECT_EQ(io.scc(false, false, Shape{1, 1, 262143}, Shape{1, 1, 4}).at(1), config(64, 262143u));
  EXPECT_EQ(message_of<std::runtime_error>([&] { io.scc(false, false, Shape{1, 1, 262144}, Shape{1, 1, 4}); }),
            "Attempted to write value 262144 into a 18-bit field, which will cause an overflow.");
}

void expect_epg(std::vector<velmo::epg::epg_track> const& got,
                std::vector<std::pair<uint32_t, uint32_t>> const& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].offset, expected[i].first) << i;
    EXPECT_EQ(got[i].value, expected[i].second) << i;
  }
}

TEST(V2IoRecorder, EventGeneratorList) {
  velmo::test::ModelBuilder b;
  b.input(4, 4, 3);
  auto conv = b.conv("c");
  auto dense = b.add("d", LayerType::Dense1D, velmo::test::dense1d_params(4));
  Io io;
  // Columns 2 to 5, one frame: {16} 5 << 24 | 2 << 16 | 1, {20} 1 << 8, {24} 1 << 24 | 0xFE0001.
  expect_epg(*io.recorder.record_epg(*conv, 2, 5, 1, false, false, true),
             {{0, 0x21200u}, {12, 0x10u}, {16, 0x05020001u}, {20, 0x100u}, {24, 0x01FE0001u}, {28, 0x027FFFFFu}});
  // First layer on an FNP sets {1} of the first value, hrc_only {16}; multi_pass and the
  // input type change nothing.
  expect_epg(*io.recorder.record_epg(*dense, 3, 3, 3, true, true, false),
             {{0, 0x31202u}, {12, 0x10u}, {16, 0x03030001u}, {20, 0x300u}, {24, 0x03FE0001u}, {28, 0x027FFFFFu}});
}

TEST(V2IoRecorder, IoTypesAreZero) {
  velmo::test::ModelBuilder b;
  b.input(4, 4, 3);
  auto conv = b.conv("c");
  Io io;
  EXPECT_EQ(static_cast<int>(io.recorder.get_input_type(*conv)), 0);
  EXPECT_EQ(static_cast<int>(io.recorder.get_output_type(*conv, io.recorder.get_input_type(*conv))), 0);
}

}  // namespace
