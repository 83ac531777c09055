/*
 * Tests for `LayerRecorderImpl::record_layer`, which picks a recording path by layer type. An
 * InputConvolutional layer must yield exactly the blocks of `record_program_hrc_layer`, and a
 * merge layer is refused. A conv -> fc pass is mapped with `LayerMappingBuilder` first, because
 * the recorded register words depend on the components and links it sets. The test then checks the
 * NP idents, the block counts and the column fields in both records.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <velmo/hardware_constraints.h>
#include <velmo/layer_mapping_builder.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v1/dense_values.h"
#include "v1/mapped_layers.h"
#include "v1/program/fnp_recording.h"
#include "v1/program/hrc_recording.h"
#include "v1/program/layer_recorder.h"

namespace {

using velmo::LayerType;
using velmo::Shape;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::testing::decode_record;
using velmo::test::message_of;
namespace v1 = velmo::v1;

struct Recorder {
  std::shared_ptr<velmo::test::TestDevice> device = velmo::test::v1_device();
  velmo::HardwareConstraints constraints = velmo::make_hardware_constraints(velmo::IpVersion::v1, velmo::SramSize_v1);
  // Declared last because it is built from `device` and `constraints`; members initialise in
  // declaration order, so moving it up would bind it to uninitialised members.
  v1::LayerRecorderImpl recorder{*device, constraints};
};

TEST(LayerRecorder, DispatchesByLayerType) {
  Recorder r;
  auto probe = velmo::test::hrc_probe_model();
  auto input_conv = probe->get_layer("inputconv");
  // Compared through decoded blocks, so the two records need only produce the same writes.
  EXPECT_EQ(decode_record(*r.recorder.record_layer(*input_conv, *input_conv, nullptr, false, false, {}, false, false))
                .blocks(),
            decode_record(*v1::record_program_hrc_layer(*r.device, *input_conv)).blocks());

  velmo::test::ModelBuilder b;
  b.input(4, 4, 8);
  auto x = b.add("x", LayerType::Convolutional, velmo::test::convolutional_params(4));
  auto y = b.add("y", LayerType::Convolutional, velmo::test::convolutional_params(4));
  auto add = b.add_merge("add", "y", "x");
  // The message shows the layer type as its numeric value.
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { r.recorder.record_layer(*add, *x, nullptr, false, false, {}, false, false); }),
            "Unsupported layer type: 6");
}

TEST(LayerRecorder, RecordsAPassMappedByTheMappingBuilder) {
  // input 4 x 4 x 8 -> conv (one CNP) -> fc (FNP3), mapped and linked the way a pass is:
  // the conv's output goes to the FNP, whose output leaves through the DMA endpoint.
  Recorder r;
  velmo::test::ModelBuilder b;
  b.input(4, 4, 8, 1);
  auto conv = b.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(4));
  auto fc = b.add("fc", LayerType::FullyConnected, velmo::test::fully_connected_params(3));
  const auto whole = velmo::test::space(0, 0, Shape{4, 4, 8});
  const auto cnp = velmo::test::np(Type::CNP1, 2, 1, 0, 0, 4, whole, whole);
  const auto fnp =
      velmo::test::np(Type::FNP3, 4, 1, 1, 0, 3, velmo::test::space(0, 0, Shape{4, 4, 4}),
                      velmo::test::space(0, 0, Shape{4, 4, 4}));
  const velmo::LayerList layers = {conv, fc};
  velmo::LayerMappingBuilder::build_layer_mapping(layers, b.list({"input", "conv", "fc"}), {{cnp}, {fnp}},
                                                  Ident{1, 1, 0, 0});

  const auto conv_blocks =
      decode_record(*r.recorder.record_layer(*conv, *conv, nullptr, true, false, {}, false, false)).blocks();
  // The CNP record has three blocks and the FNP record two, the second of which is weights into
  // `FnpRam`. With the fourth flag true, the conv's word 2 holds 0x80.
  ASSERT_EQ(conv_blocks.size(), 3u);
  EXPECT_EQ(conv_blocks[0].np, cnp.ident);
  // Layer 1 feeds layer 2 on the FNP in column 4: word 45 {31-24} 2, word 47 columns 2-4.
  EXPECT_EQ(conv_blocks[0].payload[45] >> 24, 2u);
  // 0x0402 puts the last column, 4, in bits 8-15 and the first, 2, in bits 0-7.
  EXPECT_EQ(conv_blocks[0].payload[47], 0x0402u);
  EXPECT_EQ(conv_blocks[0].payload[2], 0x80u);

  const auto fc_blocks =
      decode_record(*r.recorder.record_layer(*fc, *conv, nullptr, false, true, {}, false, false)).blocks();
  ASSERT_EQ(fc_blocks.size(), 2u);
  EXPECT_EQ(fc_blocks[0].np, fnp.ident);
  EXPECT_EQ(fc_blocks[1].target, Target::FnpRam);
  // Layer 2, fed from column 2, leaving the pass.
  EXPECT_EQ(fc_blocks[0].payload[3] >> 24, 2u);
  // The fc is fed from column 2 alone, so both bytes are 2. With the fifth flag true, bit 2 of
  // word 44 is set.
  EXPECT_EQ(fc_blocks[0].payload[46] & 0xFFFFu, 0x0202u);
  EXPECT_EQ(fc_blocks[0].payload[44] & 0x4u, 0x4u);
}

}  // namespace
