// What a map answers when the mesh mapper cannot place a layer: the split planner's and
// the mapper's fixed texts behind the name of the layer being placed, in the form of
// every rule's refusal; the mapper's texts that name the layer already keep their form.
// Each row is a real map with hw_only on a simulated chip.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <velmo/layers.h>
#include <velmo/map_constraints.h>
#include <velmo/mesh_mapper.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"

using namespace velmo;
using test::expect_unmapped;
using test::Params;

namespace {

// in (w x h x c, 8 bits) -> `name` of the given type.
std::function<void(test::ModelBuilder&)> one_layer(uint32_t width, uint32_t height, uint32_t channels,
                                                   const char* name, LayerType type, Params const& params) {
  return [=](test::ModelBuilder& b) {
    b.input(width, height, channels, 8, false, "in");
    b.add(name, type, params);
  };
}

// A Conv2D (first generation: Convolutional) with max pooling 2, then one without.
std::function<void(test::ModelBuilder&)> pooled_pair(bool first_generation) {
  return [first_generation](test::ModelBuilder& b) {
    if (first_generation) {
      b.input(8, 8, 4, 2, false, "in");
      b.add("p", LayerType::Convolutional,
            test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}, {"pool_type", 1},
                                           {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
                                           {"pooling_stride_y", 2}}));
      b.add("b", LayerType::Convolutional, test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}}));
    } else {
      b.input(8, 8, 4, 8, false, "in");
      b.add("p", LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 2}}));
      b.conv("b");
    }
  };
}

}  // namespace

TEST(MapperRefusals, TheMapNamesTheLayerTheMapperWasPlacing) {
  using Limits = std::function<void(MapConstraints&)>;
  const Limits none = [](MapConstraints&) {};
  struct Case {
    const char* what;
    bool first_generation;  // duet_v1, else bench_v2
    std::function<void(test::ModelBuilder&)> graph;
    Limits limits;
    const char* refusal;
  };
  const Case cases[] = {
      // A TNP-B holds at most 1,024 channels of a 4 x 4 frame and its FIFO.
      {"a depthwise TNP-B layer over 1,025 channels", false,
       one_layer(4, 4, 1025, "t", LayerType::DepthwiseBufferTempConv, test::depthwise_buffer_temp_conv_params()),
       none, "Error when mapping layer 't': Cannot split to fit inputs in ram."},
      // One filter over two frames of 1,024 channels is more than a TNP-B's weights.
      {"a TNP-B filter over 1,024 channels", false,
       one_layer(4, 4, 1024, "t", LayerType::BufferTempConv, test::buffer_temp_conv_params(8)), none,
       "Error when mapping layer 't': Cannot split to fit weights in ram."},
      // A transposed layer's NPs take half the 256 rows: 129 input rows are too many.
      {"a transposed convolution over 129 rows", false,
       one_layer(8, 129, 4, "t", LayerType::Conv2DTranspose, test::conv2d_transpose_params(4)), none,
       "Error when mapping layer 't': Split by height is not supported."},
      {"a transposed depthwise convolution over 129 rows", false,
       one_layer(8, 129, 4, "t", LayerType::DepthwiseConv2DTranspose, test::depthwise_conv2d_transpose_params()),
       none, "Error when mapping layer 't': Split by height is not supported."},
      // Pooling windows of 2 rows or columns do not fit NPs of one.
      {"max pooling 2 on NPs of one row", false, pooled_pair(false),
       [](MapConstraints& c) { c.set_cnp_max_height(1); }, "Error when mapping layer 'p': Cannot split by height."},
      {"max pooling 2 on NPs of one column", false, pooled_pair(false),
       [](MapConstraints& c) { c.set_cnp_max_width(1); }, "Error when mapping layer 'p': Cannot split by width."},
      {"first generation, max pooling 2 on NPs of one row", true, pooled_pair(true),
       [](MapConstraints& c) { c.set_cnp_max_height(1); }, "Error when mapping layer 'p': Cannot split by height."},
      {"first generation, max pooling 2 on NPs of one column", true, pooled_pair(true),
       [](MapConstraints& c) { c.set_cnp_max_width(1); }, "Error when mapping layer 'p': Cannot split by width."},
      // A TNP-B takes channels of a depthwise layer four at a time.
      {"a depthwise TNP-B layer on NPs of three filters", false,
       one_layer(4, 4, 8, "t", LayerType::DepthwiseBufferTempConv, test::depthwise_buffer_temp_conv_params()),
       [](MapConstraints& c) { c.set_cnp_max_filters(3); }, "Error when mapping layer 't': Cannot split by neurons."},
      // t1 pools, so no sequence ends with it; t2's 1,024 filters take both TNP-Bs of
      // the chip, one of which t1 holds: t2 would open a pass.
      {"a TNP-B layer after a pooled one holding a TNP-B", false,
       [](test::ModelBuilder& b) {
         b.input(4, 4, 8, 8, false, "in");
         b.add("t1", LayerType::BufferTempConv, test::buffer_temp_conv_params(8, {{"pool_type", 1}}));
         b.add("t2", LayerType::BufferTempConv, test::buffer_temp_conv_params(1024));
       },
       none, "Error when mapping layer 't2': TNP-B cannot be the first layer of a pass."},
      // Named already: not named again.
      {"more NPs than the chip has", false,
       [](test::ModelBuilder& b) {
         b.input(16, 16, 8, 8, false, "in");
         b.add("pooled", LayerType::Conv2D, test::conv2d_params(256, {{"pool_type", 1}, {"pool_size", 2}}));
         b.add("wide", LayerType::Conv2D, test::conv2d_params(2048));
       },
       none, "wide : not enough NPs available. 128 are needed but only 42 are available."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(c.first_generation ? sim::presets::duet_v1() : sim::presets::bench_v2(true));
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    auto constraints = std::make_shared<MapConstraints>(chip.device());
    c.limits(*constraints);
    EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), true, constraints); }), c.refusal);
    expect_unmapped(*model);
  }
}

TEST(MapperRefusals, WhichOfTheMappersTextsNameTheirLayer) {
  struct Case {
    const char* text;
    const char* layer;
    bool named;
  };
  const Case cases[] = {
      {"wide : not enough NPs available. 128 are needed but only 42 are available.", "wide", true},
      {"wide : not enough NPs available. 128 are needed but only 42 are available.", "wid", false},
      {"x : select_nps returned (1, 1, 0, 0), which is not an NP of the device's mesh.", "x", true},
      {"MeshMapper cannot map layer add.", "add", true},
      {"MeshMapper cannot map layer add.", "ad", false},
      // A layer named as a text is not named by it.
      {"Cannot split by height.", "Cannot split by height.", false},
      {"TNP-B cannot be the first layer of a pass.", "TNP-B", false},
      {"The number of channels must be a multiple of 4 to be split by filter.", "t", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(names_mapped_layer({1, c.text}, c.layer), c.named) << c.text << " / " << c.layer;
  }
}

TEST(MapperRefusals, AMergeOnAMeshWithoutSkipDmaEnginesIsRefusedNamingTheMerge) {
  // The layer that would store a merge's input (the skip input: b of two branches of
  // equal depth, the stem of a residual) or load its output finds no skip-DMA engine on
  // the mesh: the refusal is the merge's. A TNP-B layer needs the engines for itself and
  // keeps the count.
  const std::string no_engine = "The device has no skip-DMA engine for this merge layer.";
  auto v1_graph = [](bool residual, bool concatenate) {
    return [=](test::ModelBuilder& b) {
      const Params conv = test::convolutional_params(8, {{"weights_bits", 2}, {"act_bits", 2}});
      b.input(8, 8, 2, 2, false, "in");
      b.add("stem", LayerType::Convolutional, conv);
      if (!residual) b.add("a", LayerType::Convolutional, conv, {"stem"});
      b.add("b", LayerType::Convolutional, conv, {"stem"});
      const std::string first = residual ? "stem" : "a";
      if (concatenate) {
        b.concat("merge", first, "b");
      } else {
        b.add_merge("merge", first, "b");
      }
      b.add("out", LayerType::Convolutional, conv);
    };
  };
  sim::SimDeviceConfig bench_without_engines = sim::presets::bench_v2(true);
  bench_without_engines.mesh.skip_dma_mask = 0;
  struct Case {
    const char* what;
    sim::SimDeviceConfig chip;
    std::function<void(test::ModelBuilder&)> graph;
    std::string refusal;
  };
  const Case cases[] = {
      {"first generation, an Add of two branches", sim::presets::duet_v1(), v1_graph(false, false),
       "Error when mapping layer 'merge': " + no_engine},
      {"first generation, a Concatenate of two branches", sim::presets::duet_v1(), v1_graph(false, true),
       "Error when mapping layer 'merge': " + no_engine},
      {"first generation, a residual Add", sim::presets::duet_v1(), v1_graph(true, false),
       "Error when mapping layer 'merge': " + no_engine},
      {"first generation, a residual Concatenate", sim::presets::duet_v1(), v1_graph(true, true),
       "Error when mapping layer 'merge': " + no_engine},
      {"second generation without engines, a residual Add", bench_without_engines,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8, 8, false, "in");
         b.conv("stem");
         b.conv("b");
         b.add_merge("merge", "b", "stem");
         b.conv("out");
       },
       "Error when mapping layer 'merge': " + no_engine},
      // The Add's second operand is the model's input itself; bench_v2 maps it (two
      // convolutions after it, as a merge's reader needs).
      {"second generation without engines, an Add reading the input", bench_without_engines,
       [](test::ModelBuilder& b) {
         b.input(8, 8, 8, 8, false, "in");
         b.conv("a");
         b.add_merge("merge", "a", "in");
         b.conv("out");
         b.conv("last");
       },
       "Error when mapping layer 'merge': " + no_engine},
      {"second generation without engines, a TNP-B layer", bench_without_engines,
       [](test::ModelBuilder& b) {
         b.input(4, 4, 8, 8, false, "in");
         b.tnp_b("t");
       },
       "t : not enough NPs available. 1 are needed but only 0 are available."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimChip chip(c.chip);
    test::ModelBuilder b;
    c.graph(b);
    auto model = b.release();
    EXPECT_EQ(message_of<std::runtime_error>([&] { model->map(chip.device(), true, nullptr); }), c.refusal);
    expect_unmapped(*model);
  }
}
