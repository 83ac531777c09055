// What the program tells each second-generation NP is the layer the host computes: for
// every layer kind that maps, over each parameter at values the rules take (edges and a
// few inside), the smallest model is mapped with hw_only onto a simulated bench_v2
// chip; when the map succeeds, the layer the NPs are told (read back from the register
// images) must be the layer the host forward reads. A value the rules refuse is
// skipped: the table holds what the chip must compute, not what it accepts.
// VELMO_TOLD_ROWS=1 prints each row's outcome (refused, mapped, its differences).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/map_constraints.h>
#include <velmo/sim/presets.h>

#include "e2e/chip_models.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v2.h"
#include "support/told_v2_computation.h"

using namespace velmo;

namespace {

struct Row {
  std::string name;
  std::string kind;  // the layer kind the row varies
  std::function<std::unique_ptr<Model>()> build;
  uint32_t max_width = 0;    // CNP width cap, to split a layer over NPs (0: the chip's)
  uint32_t max_filters = 0;  // CNP filter cap (0: the chip's)
  size_t min_nps = 1;        // NPs the layer must be split over when it maps (an Add has none)
};

using test::Params;

// input (w x h x c, `bits`) -> `layer` of the given type (-> next, a Conv2D, when
// `followed`: a max-pooled layer does not end a sequence).
std::function<std::unique_ptr<Model>()> single(LayerType type, Params params, uint32_t width = 8, uint32_t height = 8,
                                               uint32_t channels = 8, int bits = 8, bool followed = false) {
  return [=] {
    test::ModelBuilder b;
    b.input(width, height, channels, bits);
    b.add("layer", type, params);
    if (followed) b.conv("next");
    return b.release();
  };
}

// ic (InputConv2D size x size x c, or size x height, `params` over 8 filters, all
// weights 1, channel c padded with `first_padding_value` + c) -> c (Conv2D of
// `next_weights_bits` weights).
std::function<std::unique_ptr<Model>()> input_conv(Params params, uint32_t size = 32, uint32_t channels = 3,
                                                   int next_weights_bits = 8, int first_padding_value = 0,
                                                   uint32_t height = 0) {
  return [=] {
    test::ModelBuilder b;
    auto ic = b.add("layer", LayerType::InputConv2D,
                    test::input_conv2d_params(size, height ? height : size, channels, 8,
                                              test::with({{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}},
                                                         params)));
    test::fill_variable(*ic, "weights", 1);
    auto padding = ic->variables()->get("padding_value");
    for (uint32_t c = 0; c < channels; ++c) padding->set_index<uint8_t>(c, uint8_t(first_padding_value + int(c)));
    b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", next_weights_bits}}));
    return b.release();
  };
}

// input -> a -> b -> layer (Add of b and a, the shifts on every channel) -> c, all
// Conv2D of 8 filters but c, of `consumer` type.
std::function<std::unique_ptr<Model>()> merge(int a, int b_shift, int o, LayerType consumer = LayerType::Conv2D) {
  return [=] {
    test::ModelBuilder b = test::shifted_add_graph("layer", a, b_shift, o);
    if (consumer == LayerType::Conv2D) {
      b.conv("c");
    } else {
      b.add("c", consumer, test::depthwise_conv2d_params());
    }
    return b.release();
  };
}

// input -> a -> b -> layer (Concatenate of b and a, or of a and b when `shallow_first`)
// -> d, all Conv2D of 8 filters: d loads the shallower input a through a skip DMA.
std::function<std::unique_ptr<Model>()> concatenated(bool shallow_first) {
  return [=] {
    test::ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a");
    b.conv("b");
    if (shallow_first) {
      b.concat("layer", "a", "b");
    } else {
      b.concat("layer", "b", "a");
    }
    b.conv("d");
    return b.release();
  };
}

// input (size x size x 8, or size x height) -> a (Conv2D) -> layer (a TNP-B layer) -> c
// (Conv2D).
std::function<std::unique_ptr<Model>()> buffered(LayerType type, Params params, uint32_t size = 8, uint32_t height = 0) {
  return [=] {
    test::ModelBuilder b;
    b.input(size, height ? height : size, 8);
    b.conv("a");
    b.add("layer", type, params);
    b.conv("c");
    return b.release();
  };
}

// input -> a (Conv2D) -> layer (Dense1D), or input -> layer when `first`.
std::function<std::unique_ptr<Model>()> dense(Params params, bool first, int bits = 8, uint32_t size = 4) {
  return [=] {
    test::ModelBuilder b;
    b.input(size, size, 8, bits);
    if (!first) b.add("a", LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", bits == 4 ? 4 : 8}}));
    b.add("layer", LayerType::Dense1D, params);
    return b.release();
  };
}

std::string p(std::string const& name, int value) { return name + " " + std::to_string(value); }

std::vector<Row> rows() {
  std::vector<Row> t;
  // --- Conv2D on CNPs ---
  for (int k : {1, 3, 5, 7}) t.push_back({p("Conv2D kernel", k), "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", k}}))});
  for (int s : {0, 1, 2}) t.push_back({p("Conv2D stride", s), "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"kernel_stride", s}}))});
  for (int s : {3, 4, 12})
    t.push_back({p("Conv2D stride", s), "Conv2D", single(LayerType::Conv2D, test::conv2d_params(4, {{"kernel_stride", s}}), 12, 12, 4)});
  for (int k : {1, 5, 7})
    t.push_back({p("Conv2D stride 2 odd input kernel", k), "Conv2D",
                 single(LayerType::Conv2D, test::conv2d_params(8, {{"kernel_size", k}, {"kernel_stride", 2}}), 9, 7)});
  t.push_back({"Conv2D padding Valid", "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"padding", 0}}))});
  t.push_back({"Conv2D max pool 1", "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 1}}), 8, 8, 8, 8, true)});
  t.push_back({"Conv2D max pool 2", "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 2}}), 8, 8, 8, 8, true)});
  t.push_back({"Conv2D max pool 2 odd input", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 2}}), 7, 9, 8, 8, true)});
  t.push_back({"Conv2D max pool 3", "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 1}, {"pool_size", 3}}))});
  t.push_back({"Conv2D global average pool", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(8, {{"pool_type", 2}, {"pool_size", -1}}))});
  for (int w : {4, 8}) t.push_back({p("Conv2D weights bits", w), "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", w}}))});
  t.push_back({"Conv2D input bits 4", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", 4}}), 8, 8, 8, 4)});
  for (int a : {0, 1, 2, 3})
    t.push_back({p("Conv2D activation", a), "Conv2D",
                 single(LayerType::Conv2D, test::conv2d_params(8, {{"activation", a}, {"output_bits", 8}}))});
  for (int o : {4, 8}) t.push_back({p("Conv2D ReLU output bits", o), "Conv2D", single(LayerType::Conv2D, test::conv2d_params(8, {{"output_bits", o}}))});
  for (int o : {8, 28})
    t.push_back({p("Conv2D no activation output bits", o), "Conv2D",
                 single(LayerType::Conv2D, test::conv2d_params(8, {{"activation", 0}, {"output_bits", o}}))});
  t.push_back({"Conv2D filters 1", "Conv2D", single(LayerType::Conv2D, test::conv2d_params(1))});
  t.push_back({"Conv2D split over width and filters", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(32, {{"kernel_size", 5}}), 40, 24, 8), 16, 16, 6});
  t.push_back({"Conv2D split stride 2", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(16, {{"kernel_stride", 2}}), 37, 20, 8), 16, 8, 6});
  t.push_back({"Conv2D split max pool 2", "Conv2D",
               single(LayerType::Conv2D, test::conv2d_params(16, {{"pool_type", 1}, {"pool_size", 2}}), 40, 20, 8, 8, true), 16, 8, 6});
  // --- DepthwiseConv2D on CNPs ---
  auto dw = [](Params params, uint32_t w = 8, uint32_t h = 8, uint32_t c = 8, int bits = 8, bool followed = false) {
    return single(LayerType::DepthwiseConv2D, test::depthwise_conv2d_params(params), w, h, c, bits, followed);
  };
  for (int k : {3, 5, 7}) t.push_back({p("DepthwiseConv2D kernel", k), "DepthwiseConv2D", dw({{"kernel_size", k}})});
  for (int s : {0, 1, 2}) t.push_back({p("DepthwiseConv2D stride", s), "DepthwiseConv2D", dw({{"kernel_stride", s}})});
  for (int s : {3, 4, 12}) t.push_back({p("DepthwiseConv2D stride", s), "DepthwiseConv2D", dw({{"kernel_stride", s}}, 12, 12, 4)});
  t.push_back({"DepthwiseConv2D stride 2 odd input", "DepthwiseConv2D", dw({{"kernel_stride", 2}}, 9, 7)});
  t.push_back({"DepthwiseConv2D max pool 2", "DepthwiseConv2D", dw({{"pool_type", 1}, {"pool_size", 2}}, 8, 8, 8, 8, true)});
  t.push_back({"DepthwiseConv2D global average pool", "DepthwiseConv2D", dw({{"pool_type", 2}, {"pool_size", -1}})});
  for (int w : {4, 8})
    t.push_back({p("DepthwiseConv2D weights bits", w), "DepthwiseConv2D", dw({{"weights_bits", w}, {"output_bits", w}})});
  t.push_back({"DepthwiseConv2D input bits 4", "DepthwiseConv2D", dw({{"weights_bits", 4}, {"output_bits", 4}}, 8, 8, 8, 4)});
  for (int a : {0, 1, 2, 3})
    t.push_back({p("DepthwiseConv2D activation", a), "DepthwiseConv2D", dw({{"activation", a}, {"output_bits", 8}})});
  t.push_back({"DepthwiseConv2D ReLU output bits 4", "DepthwiseConv2D", dw({{"output_bits", 4}, {"weights_bits", 4}})});
  t.push_back({"DepthwiseConv2D no activation output bits 28", "DepthwiseConv2D", dw({{"activation", 0}, {"output_bits", 28}})});
  t.push_back({"DepthwiseConv2D split over channel groups", "DepthwiseConv2D", dw({}, 8, 8, 64), 0, 16, 4});
  t.push_back({"DepthwiseConv2D split over width", "DepthwiseConv2D", dw({{"kernel_size", 5}}, 40, 12, 8), 16, 0, 3});
  // --- transposed convolutions on CNPs ---
  for (LayerType type : {LayerType::Conv2DTranspose, LayerType::DepthwiseConv2DTranspose}) {
    const std::string kind = type == LayerType::Conv2DTranspose ? "Conv2DTranspose" : "DepthwiseConv2DTranspose";
    auto params = [type](Params over) {
      return type == LayerType::Conv2DTranspose ? test::conv2d_transpose_params(8, over)
                                                : test::depthwise_conv2d_transpose_params(over);
    };
    for (int k : {3, 4}) t.push_back({p(kind + " kernel", k), kind, single(type, params({{"kernel_size", k}}))});
    for (int s : {1, 2, 3}) t.push_back({p(kind + " stride", s), kind, single(type, params({{"kernel_stride", s}}))});
    for (int a : {0, 1, 3})
      t.push_back({p(kind + " activation", a), kind, single(type, params({{"activation", a}, {"output_bits", 8}}))});
    t.push_back({kind + " no activation output bits 28", kind, single(type, params({{"activation", 0}, {"output_bits", 28}}))});
    t.push_back({kind + " max pool 2", kind, single(type, params({{"pool_type", 1}, {"pool_size", 2}}), 8, 8, 8, 8, true)});
    t.push_back({kind + " split over width", kind, single(type, params({}), 24, 8, 8), 8, 0, 3});
  }
  // --- buffered temporal convolutions on TNP-Bs ---
  for (LayerType type : {LayerType::BufferTempConv, LayerType::DepthwiseBufferTempConv}) {
    const std::string kind = type == LayerType::BufferTempConv ? "BufferTempConv" : "DepthwiseBufferTempConv";
    auto params = [type](Params over) {
      return type == LayerType::BufferTempConv ? test::buffer_temp_conv_params(8, over)
                                               : test::depthwise_buffer_temp_conv_params(over);
    };
    for (int f : {0, 1, 2, 12, 13, 14, 15}) t.push_back({p(kind + " fifo", f), kind, buffered(type, params({{"fifo_size", f}}))});
    for (int a : {0, 1})
      t.push_back({p(kind + " activation", a), kind, buffered(type, params({{"activation", a}, {"output_bits", 8}}))});
    t.push_back({kind + " wide input", kind, buffered(type, params({}), 32)});
    // A row of 8 positions over 6 rows; a frame of 5 x 5 positions of 8 bytes, 50 words,
    // a part of one block of 64 words.
    t.push_back({kind + " input 8 x 6", kind, buffered(type, params({}), 8, 6)});
    t.push_back({kind + " input 5 x 5", kind, buffered(type, params({}), 5)});
  }
  // --- the recurrent layer of a TNP-R (no recorder programs it: the map is refused) ---
  t.push_back({"StatefulRecurrentLegacy", "StatefulRecurrentLegacy",
               single(LayerType::StatefulRecurrentLegacy, test::stateful_recurrent_params(16, 16), 1, 1, 16, 16)});
  // --- Dense1D on an FNP ---
  for (bool first : {true, false}) {
    const std::string where = first ? "Dense1D first" : "Dense1D after a CNP";
    for (int u : {1, 10, 100}) t.push_back({p(where + " units", u), "Dense1D", dense(test::dense1d_params(u), first)});
    for (int w : {4, 8})
      t.push_back({p(where + " weights bits", w), "Dense1D",
                   dense(test::dense1d_params(10, {{"weights_bits", w}, {"output_bits", w}}), first)});
    t.push_back({where + " input bits 4", "Dense1D",
                 dense(test::dense1d_params(10, {{"weights_bits", 4}, {"output_bits", 4}}), first, 4)});
    for (int a : {0, 1, 3})
      t.push_back({p(where + " activation", a), "Dense1D",
                   dense(test::dense1d_params(10, {{"activation", a}, {"output_bits", 8}}), first)});
    t.push_back({where + " ReLU output bits 4", "Dense1D", dense(test::dense1d_params(10, {{"output_bits", 4}}), first)});
    t.push_back({where + " no activation output bits 28", "Dense1D",
                 dense(test::dense1d_params(10, {{"activation", 0}, {"output_bits", 28}}), first)});
  }
  t.push_back({"Dense1D after a Dense1D", "Dense1D", [] {
                 test::ModelBuilder b;
                 b.input(4, 4, 8);
                 b.add("a", LayerType::Dense1D, test::dense1d_params(24));
                 b.add("layer", LayerType::Dense1D, test::dense1d_params(10));
                 return b.release();
               }});
  // --- InputConv2D on the HRC ---
  for (int k : {3, 4, 5, 7}) t.push_back({p("InputConv2D kernel", k), "InputConv2D", input_conv({{"kernel_size", k}})});
  for (int s : {0, 1, 2, 3}) t.push_back({p("InputConv2D stride", s), "InputConv2D", input_conv({{"kernel_stride", s}})});
  t.push_back({"InputConv2D kernel 7 stride 6", "InputConv2D", input_conv({{"kernel_size", 7}, {"kernel_stride", 6}})});
  t.push_back({"InputConv2D kernel 4 stride 4", "InputConv2D", input_conv({{"kernel_size", 4}, {"kernel_stride", 4}})});
  for (int k : {3, 4, 7}) t.push_back({p("InputConv2D padding Valid kernel", k), "InputConv2D", input_conv({{"kernel_size", k}, {"padding", 0}})});
  t.push_back({"InputConv2D padding Same stride 2", "InputConv2D", input_conv({{"kernel_stride", 2}}, 31)});
  // 32 wide: Same pads 0 before and 1 after along x; 31 high: 1 before and 1 after.
  t.push_back({"InputConv2D padding Same stride 2 input 32 x 31", "InputConv2D",
               input_conv({{"kernel_stride", 2}}, 32, 3, 8, 0, 31)});
  t.push_back({"InputConv2D max pool (2, 2)", "InputConv2D", input_conv({{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}})});
  t.push_back({"InputConv2D max pool (3, 2)", "InputConv2D", input_conv({{"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 2}})});
  t.push_back({"InputConv2D one channel", "InputConv2D", input_conv({}, 32, 1)});
  for (int a : {1, 2, 3}) t.push_back({p("InputConv2D activation", a), "InputConv2D", input_conv({{"activation", a}})});
  t.push_back({"InputConv2D output bits 4", "InputConv2D", input_conv({{"output_bits", 4}}, 32, 3, 4)});
  t.push_back({"InputConv2D padding values 7, 8, 9", "InputConv2D", input_conv({}, 32, 3, 8, 7)});
  t.push_back({"InputConv2D padding Valid values 250, 251, 252", "InputConv2D",
               input_conv({{"padding", 0}}, 32, 3, 8, 250)});
  t.push_back({"InputConv2D one channel padding value 5", "InputConv2D", input_conv({}, 32, 1, 8, 5)});
  for (int f : {1, 512}) t.push_back({p("InputConv2D filters", f), "InputConv2D", input_conv({{"filters", f}})});
  // --- Add, told through the merge bytes of the layer that reads it ---
  for (auto [a, b, o] : std::vector<std::tuple<int, int, int>>{
           {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 3, -2}, {15, 0, -15}, {0, 15, -12}, {0, 0, 3}, {2, 0, -6},
           {1, 1, -1}, {3, 3, -3}, {2, 1, -1}, {1, 2, 0}}) {
    t.push_back({"Add shifts (" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(o) + ")", "Add",
                 merge(a, b, o), 0, 0, 0});
  }
  // --- Concatenate, told through the skip-DMA load of the layer that reads it ---
  t.push_back({"Concatenate loading its second input", "Concatenate", concatenated(false), 0, 0, 0});
  t.push_back({"Concatenate loading its first input", "Concatenate", concatenated(true), 0, 0, 0});
  t.push_back({"Add shifts (0, 2, -1) into DepthwiseConv2D", "Add", merge(0, 2, -1, LayerType::DepthwiseConv2D), 0, 0, 0});
  t.push_back({"Add shifts (1, 1, -1) into DepthwiseConv2D", "Add", merge(1, 1, -1, LayerType::DepthwiseConv2D), 0, 0, 0});
  return t;
}

std::shared_ptr<MapConstraints> limits(test::SimChip const& chip, Row const& row) {
  return test::cnp_limits(chip, row.max_width, row.max_filters);
}

}  // namespace

TEST(V2ToldLayers, EveryMappedLayerIsToldWhatTheHostComputes) {
  test::SimChip chip(sim::presets::bench_v2());
  std::map<std::string, int> mapped_by_kind;
  for (auto const& row : rows()) {
    SCOPED_TRACE(row.name);
    auto model = row.build();
    try {
      model->map(chip.device(), true, limits(chip, row));
    } catch (std::exception const& e) {
      if (std::getenv("VELMO_TOLD_ROWS")) std::cout << "REFUSED " << row.name << ": " << e.what() << "\n";
      continue;  // refused by a rule: nothing is told
    }
    if (std::getenv("VELMO_TOLD_ROWS")) std::cout << "MAPPED " << row.name << "\n";
    ++mapped_by_kind[row.kind];
    auto const& mapping = model->get_layer("layer")->mapping();
    EXPECT_GE(mapping && mapping->components ? mapping->components->size() : 0, row.min_nps);
    const auto differences = velmo::testing::v2::told_differences(*model);
    std::string all;
    for (auto const& d : differences) all += "\n  " + d;
    if (std::getenv("VELMO_TOLD_ROWS") && !differences.empty()) std::cout << "DIFFERS " << row.name << all << "\n";
    EXPECT_TRUE(differences.empty()) << all;
  }
  // Every kind that maps is checked on at least one mapped row.
  for (const char* kind : {"Conv2D", "DepthwiseConv2D", "Conv2DTranspose", "DepthwiseConv2DTranspose",
                           "BufferTempConv", "DepthwiseBufferTempConv", "Dense1D", "InputConv2D", "Add", "Concatenate"}) {
    EXPECT_GT(mapped_by_kind[kind], 0) << kind;
  }
}

// The readers against words worked out by hand from the register tables.
TEST(V2ToldLayers, ReadersReadTheRegisterTables) {
  using Told = velmo::testing::v2::Told;
  // One CNP: word 3 = 0xB0B3 (input width code 3 in {1-0}: 8 bits; 8-bit weights {7} with
  // code 3 in {5-4}; output code 3 in {13-12}; ReLU {15}); word 8 = 0x00080008 (share
  // 8 x 8, no overlap); word 10 = 0x00090009 (cut 9 x 9 from origin 0); word 20 =
  // 0x30000100 (kernel 3 in {30-28}, stride bit {8}); word 25 = 0x00040004 (4 x 4
  // outputs); word 26 = 0x00100000 (16 filters from 0); word 27 = 0x11 (pool size and
  // stride 1); word 28 = 0x000C0018 (12 bytes a channel's row, 24 words a row of all
  // channels: 24 x 4 / 12 = 8 channels). Stride 2 with no phase at the corner: a
  // leading padding of 0 for kernel 3.
  std::vector<uint32_t> image(64, 0);
  image[3] = 0xB0B3;
  image[8] = 0x00080008;
  image[10] = 0x00090009;
  image[20] = 0x30000100;
  image[25] = 0x00040004;
  image[26] = 0x00100000;
  image[27] = 0x11;
  image[28] = 0x000C0018;
  EXPECT_EQ(velmo::testing::v2::told_by_np_images({image}, false, false),
            (Told{{"input bits", "8"},
                  {"weights bits", "8"},
                  {"output bits", "8"},
                  {"activation", "ReLU"},
                  {"kernel", "3"},
                  {"stride", "2"},
                  {"transposed", "no"},
                  {"leading padding (y x x)", "0 x 0"},
                  {"pooling", "none"},
                  {"pooling padding at the top-left corner", "top 0, left 0"},
                  {"pooling padding at the bottom-right corner", "bottom 0, right 0"},
                  {"input size", "8 x 8"},
                  {"output size", "4 x 4"},
                  {"output channels", "16"},
                  {"input channels", "8"}}));
  // The same NP with the row phase bit ({12} of word 9) and kernel 5: the leading
  // padding along y is the odd value at most 2, 1.
  image[9] = 0x1000;
  image[20] = 0x50000100;
  auto told = velmo::testing::v2::told_by_np_images({image}, false, false);
  EXPECT_EQ(told.at(7), (std::pair<std::string, std::string>{"leading padding (y x x)", "1 x 2"}));

  // A TNP-B NP: word 1 bit 28; word 3 = 0x30B3 (8-bit input, 8-bit weights, output code
  // 3 without activation or short potential); word 4 = 2 and word 30 = 0x00030202 (depth
  // 2 in {11-8}, 3 slots in {19-16}); word 20 = 1 << 28 (kernel 1, no stride bit); word
  // 21 = 8 channels; word 25 = 0x00090009, the 9 x 9 block of an 8 x 8 frame.
  std::vector<uint32_t> tnp(64, 0);
  tnp[1] = 1u << 28;
  tnp[3] = 0x30B3;
  tnp[4] = 2;
  tnp[8] = 0x00080008;
  tnp[20] = 1u << 28;
  tnp[21] = 8;
  tnp[25] = 0x00090009;
  tnp[26] = 0x00080000;
  tnp[30] = 0x00030202;
  EXPECT_EQ(velmo::testing::v2::told_by_np_images({tnp}, false, true),
            (Told{{"input bits", "8"},
                  {"weights bits", "8"},
                  {"output bits", "above 8"},
                  {"activation", "none"},
                  {"kernel", "1"},
                  {"stride", "1"},
                  {"transposed", "no"},
                  {"FIFO depth", "2"},
                  {"input size", "8 x 8"},
                  {"output size", "8 x 8"},
                  {"output channels", "8"},
                  {"input channels", "8"}}));

  // The HRC: word 0 = 0x701 (kernel code 0: 3; output code 3: 8 bits; ReLU {10}; three
  // channels, Same); word 1 = 0x0202 (stride 2); word 2 = 0x030201 (padding values 1, 2
  // and 3 in {7-0}, {15-8}, {23-16}); word 3 = 0x1010 (trailing x and y padding 1);
  // word 4 = 63 << 16 (64 filters); the block alone, without the writes that close a
  // record.
  EXPECT_EQ(velmo::testing::v2::told_by_hrc_block({0x701, 0x0202, 0x030201, 0x1010, 63u << 16}),
            (Told{{"kernel", "3"},
                  {"output bits", "8"},
                  {"activation", "ReLU"},
                  {"input channels", "3"},
                  {"padding", "Same"},
                  {"stride", "2"},
                  {"pooling", "none"},
                  {"padding (lead y, trail y, lead x, trail x)", "0, 1, 0, 1"},
                  {"padding values", "1, 2, 3"},
                  {"output channels", "64"},
                  {"closing writes", "none"}}));
  // Max pooling 3 with stride 2 ({16}, {17}; sizes in {27-24} and {31-28}, strides in
  // {19-16} and {27-24} of word 1), one channel ({12}), Valid ({13}, {20}, {21}).
  auto pooled = velmo::testing::v2::told_by_hrc_block({0x33331701u | 0x3000u | (3u << 20), 0x02020202, 0, 0, 0});
  EXPECT_EQ(pooled.at(3).second, "1");
  EXPECT_EQ(pooled.at(4).second, "Valid");
  EXPECT_EQ(pooled.at(6).second, "max 3 stride 2");
  // Valid is told by bits 13, 20 and 21 together: bit 13 alone is not Valid.
  EXPECT_EQ(velmo::testing::v2::told_by_hrc_block({0x2701, 0x0101, 0, 0, 0}).at(4).second, "1 of 3 Valid bits");

  // Merge bytes: 0xB1 (gap 1, m = 3, the linked input's shift not larger) is (0, 1, 2)
  // with the linked input first; 0x42 (gap 2, m = -4 as 100, the linked input's shift
  // larger) is (2, 0, -6), and (0, 2, -6) with the linked input second.
  using Shifts = std::array<long long, 3>;
  EXPECT_EQ(velmo::testing::v2::merge_byte_shifts(0xB1, true), (Shifts{0, 1, 2}));
  EXPECT_EQ(velmo::testing::v2::merge_byte_shifts(0x42, true), (Shifts{2, 0, -6}));
  EXPECT_EQ(velmo::testing::v2::merge_byte_shifts(0x42, false), (Shifts{0, 2, -6}));
  EXPECT_EQ(velmo::testing::v2::merge_byte_shifts(0x80, true), (Shifts{0, 0, 0}));
}

// The comparison names every parameter the two sides tell differently, and one that only
// one side names (a parameter left out on either side is never compared unseen).
TEST(V2ToldLayers, ComparisonNamesEveryParameterToldOtherwiseOrByOneSide) {
  using velmo::testing::v2::Computation;
  Computation chip, host;
  chip.set("kernel", 3);
  chip.set("stride", 2);
  host.set("kernel", 3);
  host.set("kernel size", 3);
  std::vector<std::string> out;
  velmo::testing::v2::compare(chip, host, "p: ", &out);
  EXPECT_EQ(out, (std::vector<std::string>{"p: kernel size: chip none, host 3", "p: stride: chip 2, host none"}));
}

// A mapped Conv2D (8 x 8 x 8 input of 8 bits, 8 filters, kernel 3, stride 1, Same,
// ReLU, 8-bit weights and output, on one NP) against an image worked out by hand that
// tells it otherwise in every parameter.
TEST(V2ToldLayers, ALayerToldOtherwiseInEveryParameterGivesEachDifference) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"output_bits", 8}}));
  auto model = b.release();
  model->map(chip.device(), true);
  auto const& layer = *model->get_layer("c");
  auto const& components = *layer_mapping(layer)->components;
  ASSERT_EQ(components.size(), 1u);
  std::vector<uint32_t> image(64, 0);
  image[1] = 1u << 20;      // lookup-table activation
  image[3] = 0x202A;        // 4-bit input {1-0} = 2, 4-bit weights {3} and {5-4} = 2, 4-bit output {13-12} = 2, no ReLU
  image[4] = 100;           // input words
  image[8] = 0x00060007;    // share 6 wide {26-16}, 7 high {10-0}, no overlap
  image[9] = 0x1000;        // row stride phase {12}: with kernel 5 and stride 2, leading padding 1 along y, 2 along x
  image[11] = 0x1400C;      // 20 weight words a channel {29-12}, 12 input container columns {7-0}
  image[20] = 0x50000100;   // kernel 5 {30-28}, stride 2 {8}
  image[25] = 0x00030005;   // output 3 wide {23-16}, 5 high {9-0}
  image[26] = 0x00100000;   // 16 filters {25-16} from filter 0
  image[27] = 0x9022;       // max pool 2 {2-0}, stride 2 {6-4}, top {15} and right {12} edges padded
  image[28] = 0x000C001E;   // 12 bytes a channel's row, 30 words a row of all channels: 10 channels
  image[29] = 3u << 16;     // 3 filter groups
  velmo::testing::Block block;
  block.np = components.front().ident;
  block.target = dma::Target::NpRegisters;
  block.payload = image;
  const velmo::testing::v2::LayerRecord record{&layer, {block}, &layer};
  std::vector<std::string> out;
  velmo::testing::v2::layer_differences(record, {record}, &out);
  const std::string c = "layer 'c' (Conv2D): ";
  const std::string np = c + velmo::testing::v2::np_text(block.np);
  EXPECT_EQ(out, (std::vector<std::string>{
                     c + "input bits: chip 4, host 8",
                     c + "output bits: chip 4, host 8",
                     c + "activation: chip lookup table, host ReLU",
                     c + "input size: chip 6 x 7, host 8 x 8",
                     c + "input channels: chip 10, host 8",
                     c + "output size: chip 3 x 5, host 8 x 8",
                     c + "output channels: chip 16, host 8",
                     c + "weights bits: chip 4, host 8",
                     c + "kernel: chip 5, host 3",
                     c + "stride: chip 2, host 1",
                     c + "leading padding (y x x): chip 1 x 2, host 1 x 1",
                     c + "pooling: chip max 2 stride 2, host none",
                     c + "pooling padding at the top-left corner: chip top 1, left 0, host top 0, left 0",
                     c + "pooling padding at the bottom-right corner: chip bottom 0, right 1, host bottom 0, right 0",
                     np + " input words: chip 100, host 128",
                     np + " input container columns: chip 12, host 8",
                     np + " weight words a channel: chip 20, host 6",
                     np + " filter groups: chip 3, host 1",
                     np + " row words: chip 30, host 16",
                     np + " row bytes: chip 12, host 8",
                 }));
}
