// The second-generation told-layer check reads the width of the values fed to a layer
// that reads the model's input: the program a model with 4-bit inputs maps to, checked
// against the same model fed 8-bit values whose input layer gives 4 as its output
// width, is the program such a model would map to if the map took that width. The
// host computes with the 8-bit values, which the NPs would read as 4-bit ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velmo/sim/presets.h>

#include "e2e/chip_models.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v2.h"

using namespace velmo;

namespace {

using Texts = std::vector<std::string>;

// in (8 x 8 x 4, 4 bits) -> layer: each maps behind 4-bit inputs with 4-bit weights
// (and 4-bit outputs where 8-bit ones would refuse them), on one NP of bench_v2, the
// first CNP, (1, 2, 0).
struct Kind {
  const char* label;
  LayerType type;
  test::Params params;
  Texts told;  // the differences once fed 8-bit values
};

TEST(V2ToldInputBits, TheValuesFedAreReadAtTheInputLayersInputBits) {
  const std::string conv = "layer 'layer' (Conv2D): ";
  const std::string depthwise = "layer 'layer' (DepthwiseConv2D): ";
  const std::string dense = "layer 'layer' (Dense1D): ";
  const Kind kinds[] = {
      // A channel's row of 8 values in whole words: 4 bytes at 4 bits, 8 at 8 bits; the
      // 4 channels' rows, 4 or 8 words; 8 such rows, 32 or 64 words.
      {"Conv2D", LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", 4}}),
       {conv + "input bits: chip 4, host 8", conv + "NP (1, 2, 0) input words: chip 32, host 64",
        conv + "NP (1, 2, 0) row words: chip 4, host 8", conv + "NP (1, 2, 0) row bytes: chip 4, host 8"}},
      // Plane by plane: a row of 8 values in 1 word at 4 bits, 2 at 8 bits; a plane of 8
      // rows, 32 or 64 bytes; 4 planes, 32 or 64 words.
      {"DepthwiseConv2D", LayerType::DepthwiseConv2D,
       test::depthwise_conv2d_params({{"weights_bits", 4}, {"output_bits", 4}}),
       {depthwise + "input bits: chip 4, host 8", depthwise + "NP (1, 2, 0) input words: chip 32, host 64",
        depthwise + "NP (1, 2, 0) row words: chip 1, host 2", depthwise + "NP (1, 2, 0) row bytes: chip 32, host 64"}},
      // The FNP takes the 256 values flat; its layout is the one of the width it is told.
      {"Dense1D", LayerType::Dense1D, test::dense1d_params(10, {{"weights_bits", 4}, {"output_bits", 4}}),
       {dense + "input bits: chip 4, host 8"}},
  };
  for (Kind const& kind : kinds) {
    SCOPED_TRACE(kind.label);
    test::SimChip chip(sim::presets::bench_v2());
    test::ModelBuilder b;
    b.input(8, 8, 4, 4, false, "in");
    test::fill_variable(*b.add("layer", kind.type, kind.params), "weights", 1);
    auto model = b.release();
    model->map(chip.device(), true);
    EXPECT_EQ(velmo::testing::v2::told_differences(*model), Texts());
    auto const input = model->get_layer("in")->params();
    input->set("input_bits", 8);
    input->set("output_bits", 4);
    EXPECT_EQ(velmo::testing::v2::told_differences(*model), kind.told);
  }
}

}  // namespace
