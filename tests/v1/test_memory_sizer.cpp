#include <gtest/gtest.h>

#include <stdexcept>

#include "support/layer_fixtures.h"
#include "v1/dense_values.h"
#include "v1/mapped_layers.h"
#include "v1/program/memory_sizer.h"

namespace {

using velmo::LayerType;
using velmo::Shape;
using velmo::hw::Type;
using velmo::test::component;
using velmo::test::message_of;
using velmo::test::np;
using velmo::test::space;
namespace v1 = velmo::v1;

TEST(MemorySizer, ConvolutionWeightsIn50BitWords) {
  // 9 filters of 1-bit 3x3 weights on 1 channel: 16 filter slots, 5 per row, 4 rows = 8
  // words, rounded to 16; 8 weight words of 50 bits: (8 x 50 + 7) >> 3 = 50 bytes.
  velmo::test::ModelBuilder b;
  b.input(8, 8, 1, 1);
  auto conv = b.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(9, {{"weights_bits", 1}}));
  const auto whole = space(0, 0, Shape{8, 8, 1});
  const v1::MemorySizerImpl sizer;
  EXPECT_EQ(sizer.get_weight_memory_size(conv, np(Type::CNP1, 2, 1, 0, 0, 9, whole, whole)), 50u);
  EXPECT_EQ(sizer.get_external_memory_size(conv, np(Type::CNP1, 2, 1, 0, 0, 9, whole, whole), true, true), 0u);
}

TEST(MemorySizer, ConvolutionInputUsesTheWholeWidthContainer) {
  // 20 x 6 x 4 input of 4 bits; the NP's part is 5 columns wide. Container of the whole
  // width: (20 x 4 + 7) >> 3 = 10 bytes; 6 rows of (10 x 4 x 8 + 31) >> 5 = 10 words:
  // 60 words, 240 bytes (the part's own container, 3 bytes, would give 72).
  velmo::test::ModelBuilder b;
  b.input(20, 6, 4, 4);
  auto conv = b.add("conv", LayerType::Convolutional, velmo::test::convolutional_params(4));
  const v1::MemorySizerImpl sizer;
  const auto part = np(Type::CNP1, 2, 1, 0, 0, 4, space(5, 0, Shape{5, 6, 4}), space(4, 0, Shape{7, 6, 4}));
  EXPECT_EQ(sizer.get_input_memory_size(conv, part, nullptr), 240u);
}

TEST(MemorySizer, FullyConnectedByFnpType) {
  // 8 x 8 x 16 input: (1024 + 31) >> 5 = 32 words, 128 bytes. Image of 3 neurons with
  // 1-bit weights on 1024 inputs: 3 x (32 + 4) = 108 words, 432 bytes, inside the NP on an
  // FNP3 and outside the mesh on an FNP2.
  velmo::test::ModelBuilder b;
  b.input(8, 8, 16, 1);
  auto fc = b.add("fc", LayerType::FullyConnected, velmo::test::fully_connected_params(3));
  const v1::MemorySizerImpl sizer;
  const auto fnp3 = component(Type::FNP3, 4, 1, 1);
  const auto fnp2 = component(Type::FNP2, 4, 1, 0);
  EXPECT_EQ(sizer.get_input_memory_size(fc, fnp3, nullptr), 128u);
  EXPECT_EQ(sizer.get_weight_memory_size(fc, fnp3), 432u);
  EXPECT_EQ(sizer.get_weight_memory_size(fc, fnp2), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(fc, fnp3, false, false), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(fc, fnp2, false, false), 432u);
}

TEST(MemorySizer, HrcAndLayersWithoutMemory) {
  // The probe's HRC: one 3-word chunk and 2 threshold words: 5 words, 20 bytes.
  auto probe = velmo::test::hrc_probe_model();
  auto input_conv = probe->get_layer("inputconv");
  const v1::MemorySizerImpl sizer;
  const auto hrc = component(Type::HRC, 0, 0, 0);
  EXPECT_EQ(sizer.get_weight_memory_size(input_conv, hrc), 20u);
  EXPECT_EQ(sizer.get_input_memory_size(input_conv, hrc, nullptr), 0u);

  velmo::test::ModelBuilder b;
  b.input(4, 4, 4);
  b.add("x", LayerType::Convolutional, velmo::test::convolutional_params(4));
  b.add("y", LayerType::Convolutional, velmo::test::convolutional_params(4));
  auto add = b.add_merge("add", "y", "x");
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  const auto skip = component(Type::SKIP_DMA_STORE, 1, 1, 3);
  for (auto const& layer : {add, dq}) {
    EXPECT_EQ(sizer.get_weight_memory_size(layer, skip), 0u);
    EXPECT_EQ(sizer.get_input_memory_size(layer, skip, nullptr), 0u);
  }
  auto input = b["input"];
  EXPECT_EQ(message_of<std::invalid_argument>([&] { sizer.get_weight_memory_size(input, skip); }),
            "Invalid v1 layer type.");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { sizer.get_input_memory_size(input, skip, nullptr); }),
            "Invalid v1 layer type.");
}

}  // namespace
