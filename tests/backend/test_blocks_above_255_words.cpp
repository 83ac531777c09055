// Config blocks just above the 255 words of the short header form, one of each kind a
// recorder makes (CNP weights of both generations, an FNP3 memory, a CNP lookup table):
// mapped with the real rules and recorders, serialized, and read back from the program
// bytes whole, in the XL form (size in 16-word units, payload padded with zeros), with
// no empty track anywhere in the program.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/tensor.h>
#include <velmo/variables.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/real_mapping.h"
#include "support/test_devices.h"

using namespace velmo;
using dma::Target;
using velmo::testing::Block;

namespace {

// The blocks of every record of the program. Fails the test on an empty track (an
// empty descriptor).
std::vector<Block> blocks_of(velmo::testing::DecodedProgram const& program) {
  std::vector<Block> blocks;
  for (auto const& pass : program.passes) {
    for (auto const& record : pass) {
      for (auto const& track : record.tracks) {
        EXPECT_FALSE(track.empty()) << "an empty track";
        blocks.insert(blocks.end(), track.begin(), track.end());
      }
    }
  }
  return blocks;
}

// The one block of that target and NP.
Block const& only_block(std::vector<Block> const& blocks, Target target, hw::Ident np) {
  Block const* found = nullptr;
  for (auto const& block : blocks) {
    if (block.target != target || block.np != np) continue;
    EXPECT_EQ(found, nullptr) << "a second block";
    found = &block;
  }
  if (found == nullptr) throw std::runtime_error("no block of that target on that NP");
  return *found;
}

// A zero tensor of the variable's type and shape, with the given elements set.
void set_weights(Layer& layer, std::vector<std::pair<std::vector<uint32_t>, int8_t>> const& elements) {
  auto const old = layer.variables()->get("weights");
  std::shared_ptr<Dense> weights = Dense::create(old->type(), old->dimensions(), old->layout());
  for (auto const& [coords, value] : elements) weights->set<int8_t>(coords, value);
  layer.variables()->set("weights", weights);
}

// The padding of an XL block: words from `from` to its end are zero.
void expect_zero_from(Block const& block, size_t from) {
  for (size_t i = from; i < block.payload.size(); ++i) EXPECT_EQ(block.payload[i], 0u) << i;
}

}  // namespace

TEST(BlocksAbove255Words, FirstGenerationCnpWeights) {
  // 8 filters of 4-bit 3x3 weights: rows = 6 x 8/8 = 6 per channel, 2 x round16(6) =
  // 32 words per channel, 8 channels: 256 words, the first count in the XL form (16
  // units, no padding). Channel c owns words 32c on. Weight (f 0, c 7, row 0, col 0) = 7
  // has code 0xF at row 0 bits 0-3: word 224. Weight (f 5, c 7, row 2, col 1) = -3 has
  // code 3 (no sign bit) in row 6 x 0 + 2 x 2 + 5 / 4 = 5 at bit 12 x 1 + 4 x 1 = 16:
  // word 224 + 2 x 5 = 234.
  test::ModelBuilder g;
  g.input(8, 8, 8, 1);
  auto conv = g.add("conv", LayerType::Convolutional, test::convolutional_params(8));
  set_weights(*conv, {{{0, 7, 0, 0}, 7}, {{5, 7, 2, 1}, -3}});
  const auto mapped = test::map_one_sequence(test::v1_device(), g.list({"conv"}));
  const auto blocks = blocks_of(mapped.program);
  const hw::Ident np = conv->mapping()->components->at(0).ident;
  Block const& weights = only_block(blocks, Target::NpWeights, np);
  EXPECT_TRUE(weights.xl);
  ASSERT_EQ(weights.payload.size(), 256u);
  std::vector<uint32_t> expected(256, 0u);
  expected[224] = 0xFu;
  expected[234] = 3u << 16;
  EXPECT_EQ(weights.payload, expected);
}

TEST(BlocksAbove255Words, Fnp3Memory) {
  // 13 neurons of 512 1-bit inputs: 16 weight words and 4 header words each, 260 words,
  // padded to 272 (17 units). Neuron n's header: threshold 0 in word 20n, the activation
  // step 1.0 in sixteenths (16) in word 20n + 1. Weight (12, 511) is bit 31 of word
  // 20 x 12 + 4 + 511 / 32 = 259.
  test::ModelBuilder g;
  g.input(1, 1, 512, 1);
  auto fc = g.add("fc", LayerType::FullyConnected, test::fully_connected_params(13));
  set_weights(*fc, {{{12, 511}, 1}});
  const auto mapped = test::map_one_sequence(test::v1_device(), g.list({"fc"}));
  const auto blocks = blocks_of(mapped.program);
  const hw::Ident fnp3{4, 1, 1, 0};
  ASSERT_EQ(fc->mapping()->components->at(0).ident, fnp3);
  Block const& memory = only_block(blocks, Target::FnpRam, fnp3);
  EXPECT_TRUE(memory.xl);
  ASSERT_EQ(memory.payload.size(), 272u);
  std::vector<uint32_t> expected(272, 0u);
  for (size_t n = 0; n < 13; ++n) expected[20 * n + 1] = 16u;
  expected[259] = 0x80000000u;
  EXPECT_EQ(memory.payload, expected);
}

TEST(BlocksAbove255Words, SecondGenerationCnpWeightsAndLookupTable) {
  // 8 filters of 8-bit 3x3 weights over 15 channels: 6 weight words per channel, sent as
  // 3 DMA words each, 6 x 15 x 3 = 270 words, padded to 272. Byte 3f of the first words
  // holds weight (0, 0, 0, f). The lookup table of a LUT activation is 1024 words (two
  // entries a word), always in the XL form.
  test::ModelBuilder g;
  g.input(8, 8, 15);
  auto conv = g.add("conv", LayerType::Conv2D, test::conv2d_params(8, {{"activation", 2}}));
  set_weights(*conv, {{{0, 0, 0, 0}, 1}, {{0, 0, 0, 1}, 2}});
  const auto mapped = test::map_one_sequence(test::v2_device(), g.list({"conv"}));
  const auto blocks = blocks_of(mapped.program);
  const hw::Ident np = conv->mapping()->components->at(0).ident;

  Block const& weights = only_block(blocks, Target::NpWeights96, np);
  EXPECT_TRUE(weights.xl);
  ASSERT_EQ(weights.payload.size(), 272u);
  EXPECT_EQ(weights.payload[0] & 0xFFu, 1u);
  EXPECT_EQ(weights.payload[0] >> 24, 2u);
  expect_zero_from(weights, 270);

  Block const& lut = only_block(blocks, Target::NpLut, np);
  EXPECT_TRUE(lut.xl);
  EXPECT_EQ(lut.payload.size(), 1024u);
}
