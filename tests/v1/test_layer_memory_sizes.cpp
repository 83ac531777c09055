#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <velmo/hardware_constraints.h>
#include <velmo/model.h>

#include "support/layer_fixtures.h"
#include "v1/cnp_weight_sizes.h"
#include "v1/fnp_memory.h"
#include "v1/dense_values.h"

namespace {

using velmo::HardwareConstraints;
using velmo::LayerType;
using velmo::test::message_of;
using velmo::test::single_layer_model;
namespace v1 = velmo::v1;

// input (w x h x c) -> "layer" of the given type.
struct OneLayer {
  std::unique_ptr<velmo::Model> model;
  velmo::Layer const& layer() const { return *model->get_layer("layer"); }
};

OneLayer conv(int filters, uint32_t channels, velmo::test::Params const& overrides = {}) {
  return {single_layer_model(LayerType::Convolutional, velmo::test::convolutional_params(filters, overrides), 8, 8,
                             channels)};
}

OneLayer separable(int filters, uint32_t channels, velmo::test::Params const& overrides = {}) {
  return {single_layer_model(LayerType::SeparableConvolutional,
                             velmo::test::separable_convolutional_params(filters, overrides), 8, 8, channels)};
}

OneLayer dense(int units, uint32_t width, uint32_t height, uint32_t channels, velmo::test::Params const& overrides = {},
               int input_bits = 8) {
  return {single_layer_model(LayerType::FullyConnected, velmo::test::fully_connected_params(units, overrides), width,
                             height, channels, input_bits)};
}

HardwareConstraints with_weight_memory(uint32_t words) {
  HardwareConstraints c;
  c.weight_mem_words = words;
  return c;
}

TEST(CnpLayerWeights, SizeOfAFilterRange) {
  // Standard 3x3 4-bit, 2 channels, 10 filters: 64 words (see the size table).
  EXPECT_EQ(v1::get_weights_size(conv(16, 2).layer(), 10), 64u);
  // 3x3 1-bit, 3 channels, 48 filters: 3 x 32.
  EXPECT_EQ(v1::get_weights_size(conv(48, 3, {{"weights_bits", 1}}).layer(), 48), 96u);
  // Separable 3x3 2-bit, 5 channels, 9 filters: 16 + 5 x 2 x 2 = 36, a normal block.
  EXPECT_EQ(v1::get_weights_size(separable(9, 5, {{"weights_bits", 2}}).layer(), 9), 36u);
  // 101 channels: round16(2 x 51) = 112 + 101 x 2 x 2 = 516 words take the XL form: 528.
  EXPECT_EQ(v1::get_weights_size(separable(9, 101, {{"weights_bits", 2}}).layer(), 9), 528u);
}

TEST(CnpLayerWeights, FitOneCnp) {
  const auto sram = velmo::make_hardware_constraints(velmo::IpVersion::v1, velmo::SramSize_v1);
  // 7x7 4-bit on one channel: 384 filters take 2 x round16(42 x 48) = 4032 words a channel
  // (field value 1008); 385 filters (F8 392) take 2 x 2064 = 4128 (1032 > 1023).
  auto big = conv(385, 1, {{"kernel_width", 7}, {"kernel_height", 7}});
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(sram, big.layer(), 384));
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(sram, big.layer(), 385));

  // Memory: 64 words are 32 50-bit weight words.
  auto small = conv(10, 2);
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(with_weight_memory(32), small.layer(), 10));
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(with_weight_memory(31), small.layer(), 10));
  // Separable layers have no per-channel limit, only the memory: 528 words need 264.
  auto sep = separable(9, 101, {{"weights_bits", 2}});
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(with_weight_memory(264), sep.layer(), 9));
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(with_weight_memory(263), sep.layer(), 9));
}

TEST(CnpLayerWeights, Refusals) {
  auto fc = dense(4, 1, 1, 8);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v1::get_weights_size(fc.layer(), 4); }),
            "unexpected layer type for CNP");
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { v1::check_weights_size_fit_cnp(with_weight_memory(100), fc.layer(), 4); }),
            "unexpected layer type for CNP");
  auto unbuilt = velmo::test::make_layer(LayerType::Convolutional, velmo::test::convolutional_params(8), "c");
  EXPECT_EQ(message_of<std::runtime_error>([&] { v1::get_weights_size(*unbuilt, 8); }),
            "Cannot get input size before it is set.");
  auto zero_bits = separable(9, 5, {{"weights_bits", 0}});
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v1::get_weights_size(zero_bits.layer(), 9); }),
            "weights_bits must be at least 1, got 0");
}

TEST(FnpLayerSizes, InputAndMemory) {
  // 8 x 8 x 16 inputs at one bit each: (1024 + 31) >> 5 = 32, whatever the input width.
  EXPECT_EQ(v1::get_fnp_input_size(dense(10, 8, 8, 16).layer()), 32u);
  EXPECT_EQ(v1::get_fnp_input_size(dense(10, 8, 8, 16, {}, 1).layer()), 32u);
  // 3 x 3 x 5 = 45 values: 2 words.
  EXPECT_EQ(v1::get_fnp_input_size(dense(10, 3, 3, 5).layer()), 2u);

  // Weights [2, 33] of 1 bit: 2 x 6 = 12 words, a normal block.
  EXPECT_EQ(v1::get_fnp_sram_size(dense(2, 1, 1, 33).layer()), 12u);
  // [100, 33]: 600 words take the XL form: 608.
  EXPECT_EQ(v1::get_fnp_sram_size(dense(100, 1, 1, 33).layer()), 608u);
  // [10, 100] of 4 bits: 10 x 28 = 280 -> 288.
  EXPECT_EQ(v1::get_fnp_sram_size(dense(10, 1, 1, 100, {{"weights_bits", 4}}).layer()), 288u);
}

TEST(FnpLayerSizes, TypeCompatibility) {
  auto layer = dense(100, 1, 1, 33);  // 608 words once rounded (600 before)
  HardwareConstraints c;
  c.fnp3_sram_words = 608;
  EXPECT_TRUE(v1::is_fnp_type_compatible(c, layer.layer(), velmo::hw::Type::FNP3));
  c.fnp3_sram_words = 607;
  EXPECT_FALSE(v1::is_fnp_type_compatible(c, layer.layer(), velmo::hw::Type::FNP3));
  c.fnp3_sram_words = 0;
  EXPECT_TRUE(v1::is_fnp_type_compatible(c, layer.layer(), velmo::hw::Type::FNP2));
}

}  // namespace
