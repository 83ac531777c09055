// The second-generation layer recorder's lower bound on a layer's descriptors in a pass,
// against the records it makes for layers mapped with the real rules on the v2 mesh.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <velmo/ip_version_backend.h>
#include <velmo/layer.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/real_mapping.h"
#include "support/test_devices.h"

using namespace velmo;

TEST(PassDescriptorFloor, NeverAboveTheRecordedTracks) {
  // s -> a -> b -> add(b, a) -> c -> dw -> fc: convolutions, a merge, a depthwise
  // convolution and a dense layer in one sequence.
  test::ModelBuilder g;
  g.input(8, 8, 8);
  g.conv("s");
  g.conv("a");
  g.conv("b");
  g.add_merge("add", "b", "a");
  g.conv("c");
  g.add("dw", LayerType::DepthwiseConv2D, test::depthwise_conv2d_params());
  g.add("fc", LayerType::Dense1D, test::dense1d_params(8));
  auto layers = g.list({"s", "a", "b", "add", "c", "dw", "fc"});
  const auto mapped = test::map_one_sequence(test::v2_device(), layers);
  const IpVersionSpecificHardwareBackend backend(*mapped.device);
  LayerRecorder const& recorder = *backend.layer_recorder;

  // An NP layer's program starts with the register block of its first NP: one track at
  // least. The merge records nothing.
  const std::map<std::string, uint64_t> expected = {{"s", 1}, {"a", 1}, {"b", 1}, {"add", 0},
                                                    {"c", 1}, {"dw", 1}, {"fc", 1}};
  size_t seen = 0;
  for (auto const& pass : mapped.sequences.at(0)->passes()) {
    for (auto const& layer : pass->layers) {
      SCOPED_TRACE(layer->get_name());
      const uint64_t floor = recorder.min_pass_descriptors(*layer);
      EXPECT_EQ(floor, expected.at(layer->get_name()));
      auto record = recorder.record_layer(*layer, *layers.front(), nullptr, false, false, {}, false, false);
      ASSERT_NE(record, nullptr);
      EXPECT_LE(floor, record->tracks.size());
      ++seen;
    }
  }
  EXPECT_EQ(seen, layers.size());
}
