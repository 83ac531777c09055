// Recording of Dense1D layers on FNP2 and FNP3: register image, input shifts and the FNP
// memory image.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/hardware_constraints.h>
#include <velmo/layer_mapping.h>
#include <velmo/layers.h>
#include <velmo/program_record.h>

#include "support/layer_fixtures.h"
#include "support/program_decode.h"
#include "support/test_devices.h"
#include "v2/format_values.h"
#include "v2/np_recording_fixtures.h"
#include "v2/program/dense_recording.h"
#include "v2/program/recorders.h"

namespace {

using namespace velmo;
using namespace velmo::test::v2;
using T = dma::Target;
using v2::InputPadding;

const hw::Ident kFnp{5, 1, 0, 0};

hw::Component fnp(hw::Type type) { return np_component(type, kFnp, 0, 0, space(0, 0, 1, 1, 1)); }

// input (w x h x c, 8 bits) -> "layer" (Dense1D of `units`, 8-bit weights, ReLU unless
// overridden), or with a Conv2D "conv" of `conv_filters` between them.
struct DenseLayer {
  DenseLayer(uint32_t w, uint32_t h, uint32_t c, int units, test::Params const& overrides = {},
             int conv_filters = 0) {
    test::ModelBuilder b;
    b.input(w, h, c);
    if (conv_filters > 0) b.add("conv", LayerType::Conv2D, test::conv2d_params(conv_filters));
    layer = b.add("layer", LayerType::Dense1D, test::dense1d_params(units, overrides));
    first = conv_filters > 0 ? b["conv"] : layer;
    model = b.release();
  }

  std::unique_ptr<program::Record> record(hw::Type type, bool registers_only = false,
                                          std::vector<hw::Ident> const& excluded = {}) {
    map_layer(layer, {fnp(type)});
    auto device = test::v2_device();
    return v2::record_program_dense1d_layer(*device, constraints, *layer, *first, nullptr, false, false, excluded,
                                            registers_only);
  }

  std::unique_ptr<Model> model;
  std::shared_ptr<Layer> layer;
  std::shared_ptr<Layer> first;  // the first layer of the pass
  HardwareConstraints constraints;
};

TEST(DenseRecording, FirstLayerOfThePassOnAnFnp3) {
  // A 28 x 28 x 1 input taken flat: 1 x 1 x 784 with the Flat layout.
  DenseLayer f(28, 28, 1, 4);
  auto record = f.record(hw::Type::FNP3);
  const std::vector<std::pair<hw::Ident, T>> order = {
      {kFnp, T::NpRegisters}, {kFnp, T::NpInputShift}, {kFnp, T::FnpRam}};
  EXPECT_EQ(track_order(*record), order);

  const auto expected = words(64, {
      // {5-4} 3, {22} single buffer, REG2_CNP4FNP_NUM 1 on an FNP3.
      {1, 0x01400030},
      {2, 8},
      // 8-bit input {1-0} 3 and weights {5-4} 3, {7}, 8-bit output {13-12} 3, ReLU {15},
      // {23-16} 1, pass index 1.
      {3, 0x0101B0B3},
      {5, 0x00130100},
      {6, 0x08040000},
      {10, 0x00010001},  // Y = 1, X = 1
      {12, 0x52000000},
      {13, 0x10},
      // Flat: word 11 and 28 stay 0. Input memory ceil(784 x 8 / 32) = 196 words; {29}, {31}.
      {14, 0xA00000C4},
      // 4 neurons; 196 + 2 = 198 words each.
      {15, 0x00C60004},
      // The whole layer, 4 x 198 = 792 words (no FNP3 size given), and {23-20} 1.
      {17, 0x00100318},
      {37, 0xFF000000},
      {44, 0xFF080008},
      {45, 0x02000101},
      {46, 0x00000101},
      {47, 0x00000501},  // columns 1 (endpoint) to 5 (the FNP)
      {56, 0x00800000},
      {57, 64},
  });
  EXPECT_EQ(payload_of(*record, kFnp, T::NpRegisters), expected);
  // 784 shifts, one byte each, in whole 8-byte groups: 196 words.
  EXPECT_EQ(payload_of(*record, kFnp, T::NpInputShift).size(), 196u);
  // 792 words, carried in an XL block padded to 800.
  EXPECT_EQ(payload_of(*record, kFnp, T::FnpRam).size(), 800u);
}

TEST(DenseRecording, Fnp2KeepsItsImageOutside) {
  DenseLayer f(4, 1, 8, 2);
  auto record = f.record(hw::Type::FNP2);
  const std::vector<std::pair<hw::Ident, T>> order = {{kFnp, T::NpRegisters}, {kFnp, T::NpInputShift}};
  EXPECT_EQ(track_order(*record), order);
  const auto regs = payload_of(*record, kFnp, T::NpRegisters);
  EXPECT_EQ(regs[1], 0x00400030u);  // no CNP4FNP_NUM
  EXPECT_EQ(regs[17], 5u);          // 5, and {23-20} 0
  // The configuration DMA (1, 1, 1): row 1, column 1, 1 << 1.
  EXPECT_EQ(regs[49], 0x00020101u);
  // 32 inputs of 8 bits: 8 + 2 words per neuron, 2 neurons.
  auto decoded = velmo::testing::decode_record(*record);
  ASSERT_TRUE(decoded.fnp2_filters.has_value());
  EXPECT_EQ(decoded.fnp2_filters->col, 5);
  EXPECT_EQ(decoded.fnp2_filters->filters.size(), 20u);

  // An FNP3 keeps word 49 at its default.
  EXPECT_EQ(payload_of(*f.record(hw::Type::FNP3), kFnp, T::NpRegisters)[49], 0u);
}

TEST(DenseRecording, RegistersOnlyAndExcludedNp) {
  DenseLayer f(4, 1, 8, 2);
  const std::vector<std::pair<hw::Ident, T>> order = {{kFnp, T::NpRegisters}, {kFnp, T::NpInputShift}};
  EXPECT_EQ(track_order(*f.record(hw::Type::FNP3, true)), order);
  EXPECT_FALSE(velmo::testing::decode_record(*f.record(hw::Type::FNP2, true)).fnp2_filters.has_value());
  EXPECT_TRUE(f.record(hw::Type::FNP3, false, {kFnp})->tracks.empty());
}

TEST(DenseRecording, ChannelRowPaddedAfterAConvolution) {
  // 8 x 8 x 32 8-bit input from a CNP with 8-bit weights: ceil4(8) x 32 x 8 = 2048 positions.
  DenseLayer f(8, 8, 3, 2, {}, 32);
  // Neuron 1 weighs input (x 3, y 1, c 2), index 2 + 32 (1 + 8 x 3) = 802, with 77.
  auto weights = Dense::create(TensorType::int8, Shape{2048, 2});
  weights->set<int8_t>({802, 1}, 77);
  f.layer->variables()->set("weights", std::move(weights));
  f.layer->variables()->set("bias", s8({-1, -1}));
  f.layer->variables()->set("bias_shift", u8({3, 3}));
  f.layer->variables()->set("max_value", u8({200, 200}));
  f.layer->variables()->set("max_value_shift", u8({4, 4}));
  f.layer->variables()->set("output_scales", u8({9, 9}));
  f.layer->variables()->set("output_shift", s8({-2, -2}));
  auto record = f.record(hw::Type::FNP3);

  const auto regs = payload_of(*record, kFnp, T::NpRegisters);
  EXPECT_EQ(regs[10], 0x00080008u);           // Y 8, X 8
  EXPECT_EQ(regs[11], 8u << 12);              // row bytes ceil4(8) = 8
  EXPECT_EQ(regs[28], 8u << 16 | 64u);        // 8 x 32 / 4 = 64
  EXPECT_EQ(regs[14], 0xA0000000u | 512u);    // 8 rows x 64 words
  EXPECT_EQ(regs[15], 514u << 16 | 2u);       // 8 x 64 + 2 words per neuron, 2 neurons

  // Neuron blocks of 514 words. Header: bias 0xFF, bias shift 3, max value 200 (0xC8),
  // its shift 4; output scale 9, output shift -2 (0xFE).
  // 2 x 514 = 1028 words, padded to 1040 in the XL block.
  const auto ram = payload_of(*record, kFnp, T::FnpRam);
  ASSERT_EQ(ram.size(), 1040u);
  for (size_t block : {0u, 514u}) {
    EXPECT_EQ(ram[block], 0x04C803FFu);
    EXPECT_EQ(ram[block + 1], 0x0000FE09u);
  }
  // The weight of (3, 1, 2) sits at row 1, channel 2, column 3 of the layout: byte
  // 4 x 514 + 8 + (1 x 32 + 2) x 8 + 3 = 2339, the top byte of word 584.
  auto expected = ram;
  std::fill(expected.begin(), expected.end(), 0u);
  expected[0] = expected[514] = 0x04C803FF;
  expected[1] = expected[515] = 0x0000FE09;
  expected[584] = 77u << 24;
  EXPECT_EQ(ram, expected);
}

TEST(DenseRecording, RowPaddedFourBitWeights) {
  // 7 x 4 x 16 from a CNP, 8-bit inputs, 4-bit weights: RowPadded. Rows of 16 channel
  // runs of 7 values (no channel padding at 8 bits), 112 values, no row padding.
  DenseLayer f(7, 4, 3, 1, {{"weights_bits", 4}}, 16);
  // Input (6, 2, 5), index 5 + 16 (2 + 4 x 6) = 421, weighs -1.
  auto weights = Dense::create(TensorType::int4, Shape{448, 1});
  weights->set<int8_t>({421, 0}, -1);
  f.layer->variables()->set("weights", std::move(weights));
  auto record = f.record(hw::Type::FNP3);

  const auto regs = payload_of(*record, kFnp, T::NpRegisters);
  EXPECT_EQ(regs[3] & 0x33u, 0x23u);         // input code 3, weight code 2
  EXPECT_EQ(regs[11], 7u << 12);             // row bytes ceil(8 x 7 / 8) = 7
  EXPECT_EQ(regs[28], 7u << 16 | 28u);       // ceil(7 x 16 / 4) = 28
  EXPECT_EQ(regs[14], 0xA0000000u | 112u);   // 4 rows x 28 words
  // (112 + 0) x 4 bits x 4 rows / 32 = 56, plus 2.
  EXPECT_EQ(regs[15], 58u << 16 | 1u);

  // Slot 2 x 112 + 5 x 7 + 6 = 265: byte 8 + 132 = 140 (word 35), high nibble, 0xF.
  const auto ram = payload_of(*record, kFnp, T::FnpRam);
  ASSERT_EQ(ram.size(), 58u);
  for (size_t i = 2; i < ram.size(); ++i) EXPECT_EQ(ram[i], i == 35 ? 0xF0u : 0u) << "word " << i;
}

TEST(DenseRecording, HundredsOfNeurons) {
  // Flat 1 x 1 x 8, 8-bit weights: 2 + 2 words per neuron, 258 neurons. Weight (i, j) is
  // byte 8 + i of neuron j's block: word 4 j + 2 + i / 4, bits 8 (i mod 4).
  DenseLayer f(1, 1, 8, 258);
  auto weights = Dense::create(TensorType::int8, Shape{8, 258});
  weights->set<int8_t>({0, 0}, 5);        // word 2, 0x05
  weights->set<int8_t>({4, 255}, -128);   // word 1023, 0x80
  weights->set<int8_t>({1, 256}, 7);      // word 1026, 0x0700
  weights->set<int8_t>({7, 257}, -3);     // word 1031, 0xFD000000
  f.layer->variables()->set("weights", std::move(weights));
  auto decoded = velmo::testing::decode_record(*f.record(hw::Type::FNP2));
  ASSERT_TRUE(decoded.fnp2_filters.has_value());
  auto const& image = decoded.fnp2_filters->filters;
  ASSERT_EQ(image.size(), 258u * 4);
  const std::map<size_t, uint32_t> set = {{2, 0x05u}, {1023, 0x80u}, {1026, 0x0700u}, {1031, 0xFD000000u}};
  for (size_t j = 0; j < 258; ++j) {
    for (size_t word = 4 * j + 2; word < 4 * j + 4; ++word) {
      EXPECT_EQ(image[word], set.count(word) ? set.at(word) : 0u) << "word " << word;
    }
  }
}

TEST(DenseRecording, HundredsOfNeuronsWeightsWithinTheirCode) {
  // Flat 1 x 1 x 8, 258 neurons (the memory image alone: the registers take 4- and 8-bit
  // weights): their weights are packed in tiles of 256 neurons, each tile input by input (all its neurons' weights of input 0, then of input 1 ...). A
  // weight outside its width's range is refused, not cut to its low bits; of several,
  // the first packed is named.
  struct Case {
    const char* name;
    int weights_bits;
    std::vector<std::pair<std::array<uint32_t, 2>, int>> set;  // (input, neuron), value
    std::string message;
  };
  const Case cases[] = {
      {"4-bit, input 2 before input 5", 4, {{{5, 3}, 8}, {{2, 200}, -9}, {{0, 257}, 100}}, "-9"},
      {"4-bit, the first tile before the second", 4, {{{0, 257}, 100}, {{7, 255}, -100}}, "-100"},
      {"4-bit, -128 in the second tile", 4, {{{3, 256}, -128}}, "-128"},
      {"2-bit 2", 2, {{{1, 10}, 2}}, "2"},
      {"2-bit -3", 2, {{{6, 130}, -3}}, "-3"},
      {"1-bit 1", 1, {{{4, 257}, 1}}, "1"},
      {"1-bit 127", 1, {{{0, 0}, 127}}, "127"},
  };
  for (auto const& c : cases) {
    DenseLayer f(1, 1, 8, 258, {{"weights_bits", c.weights_bits}});
    auto weights = Dense::create(TensorType::int8, Shape{8, 258});
    for (auto const& [at, value] : c.set) weights->set<int8_t>({at[0], at[1]}, static_cast<int8_t>(value));
    f.layer->variables()->set("weights", std::move(weights));
    const auto bits = static_cast<uint8_t>(c.weights_bits);
    EXPECT_EQ(message_of<std::runtime_error>([&] { v2::format_fnp_ram(*f.layer, true, InputPadding::Flat, 8, bits); }),
              c.message + " cannot fit in a " + std::to_string(c.weights_bits) + " bits signed integer")
        << c.name;
  }
  // The ends of each width are kept: every weight -2^(bits-1) or 2^(bits-1) - 1 in turn,
  // neuron 0's from the lowest slot of word 2 (after its header) on: 4-bit -8 7 ... =
  // nibbles 8 7 8 7 ..., 2-bit -2 1 ... = 0b01'10 a pair, 1-bit -1 0 ... = 0b0'1 a pair.
  const std::pair<int, uint32_t> ends[] = {{4, 0x78787878u}, {2, 0x6666u}, {1, 0x55u}};
  for (auto const& [bits, word] : ends) {
    DenseLayer f(1, 1, 8, 258, {{"weights_bits", bits}});
    auto weights = Dense::create(TensorType::int8, Shape{8, 258});
    for (uint32_t i = 0; i < 8; ++i) {
      for (uint32_t j = 0; j < 258; ++j) {
        weights->set<int8_t>({i, j}, static_cast<int8_t>((i + j) % 2 ? (1 << (bits - 1)) - 1 : -(1 << (bits - 1))));
      }
    }
    f.layer->variables()->set("weights", std::move(weights));
    const std::vector<uint32_t> image =
        v2::format_fnp_ram(*f.layer, true, InputPadding::Flat, 8, static_cast<uint8_t>(bits));
    ASSERT_GT(image.size(), 2u);
    EXPECT_EQ(image[2], word) << bits;
  }
}

TEST(DenseRecording, HeaderWithoutTheClippingPair) {
  // No activation: no max-value variables, header bytes 2 and 3 stay 0.
  DenseLayer f(4, 1, 8, 1, {{"activation", 0}});
  f.layer->variables()->set("bias", s8({5}));
  f.layer->variables()->set("bias_shift", u8({3}));
  auto record = f.record(hw::Type::FNP3);
  const auto ram = payload_of(*record, kFnp, T::FnpRam);
  // bias 5, bias shift 3; output scale 1 (the default), output shift 0.
  EXPECT_EQ(ram.at(0), 0x00000305u);
  EXPECT_EQ(ram.at(1), 0x00000001u);

  // One of the pair alone is refused.
  f.layer->variables()->set("max_value", u8({1}));
  EXPECT_EQ(message_of<std::runtime_error>([&] { f.record(hw::Type::FNP3); }),
            "Layer 'layer' has no variable 'max_value_shift'.");
}

TEST(DenseRecording, RegisterRefusals) {
  const auto weights = Dense::create(TensorType::int8, Shape{8, 1});
  const auto fill = [&](uint8_t input_bits, uint8_t output_bits, uint8_t weights_bits, Shape shape) {
    std::vector<uint32_t> regs(64, 0u);
    HardwareConstraints constraints;
    v2::format_dense1d_np_registers(constraints, &regs, hw::Type::FNP3, input_bits, output_bits, true, shape, true,
                                    *weights, weights_bits, InputPadding::Flat);
    return regs;
  };
  const Shape flat{1, 1, 8};
  EXPECT_EQ(message_of<std::runtime_error>([&] { fill(2, 8, 8, flat); }), "Wrong input_bits at FNP recording.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { fill(8, 8, 2, flat); }), "Wrong weight bitwidth at FNP recording.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { fill(8, 2, 8, flat); }), "Wrong output bitwidth at FNP recording.");
  EXPECT_EQ(message_of<std::runtime_error>([&] { fill(8, 8, 8, Shape{2048, 1, 1}); }),
            "Attempted to write value 2048 into a 11-bit field, which will cause an overflow.");
  // 4-bit outputs give code 2 and 32-bit outputs code 3.
  EXPECT_EQ((fill(8, 4, 8, flat)[3] >> 12) & 3u, 2u);
  EXPECT_EQ((fill(8, 32, 8, flat)[3] >> 12) & 3u, 3u);
}

TEST(DenseRecording, NeuronWeightsIntoARawImage) {
  // Flat 1 x 1 x 3 with 4-bit weights: ceil(4 x 3 / 32) + 2 = 3 words per neuron. Neuron 1
  // has 1, -1, 7: slots 0 and 1 share byte 12 + 8 = 20 (0xF1), slot 2 is byte 21.
  auto weights = Dense::create(TensorType::int4, Shape{3, 2});
  weights->set<int8_t>({0, 1}, 1);
  weights->set<int8_t>({1, 1}, -1);
  weights->set<int8_t>({2, 1}, 7);
  std::vector<char> ram(24, 0);
  v2::format_fnp_neuron_weights(ram.data(), ram.size(), 1, *weights, 4, Shape{1, 1, 3}, InputPadding::Flat, 8);
  std::vector<char> expected(24, 0);
  expected[20] = static_cast<char>(0xF1);
  expected[21] = 7;
  EXPECT_EQ(ram, expected);
  // A weights tensor with fewer inputs than the layout reads is refused.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              v2::format_fnp_neuron_weights(ram.data(), ram.size(), 0, *weights, 4, Shape{1, 1, 4},
                                            InputPadding::Flat, 8);
            }),
            "Coordinates are out-of-range");

  // The image is as long as it says: neuron 1's last slot is byte 21, so 22 bytes take
  // it and fewer refuse the write past their end (the bytes after them stay untouched).
  struct Size {
    size_t bytes;
    const char* message;
  } const sizes[] = {
      {22, ""},
      {21, "weight image: a value was placed outside the image"},
      {12, "weight image: a value was placed outside the image"},
      {0, "weight image: a value was placed outside the image"},
  };
  for (auto const& size : sizes) {
    std::vector<char> image(24, 0);
    const std::string message = message_of<std::logic_error>([&] {
      v2::format_fnp_neuron_weights(image.data(), size.bytes, 1, *weights, 4, Shape{1, 1, 3}, InputPadding::Flat, 8);
    });
    EXPECT_EQ(message, *size.message ? size.message : "<no exception>") << size.bytes;
    for (size_t i = size.bytes; i < image.size(); ++i) EXPECT_EQ(image[i], 0) << size.bytes << " byte " << i;
  }
}

TEST(DenseRecording, FourBitWeightsWithinTheirCode) {
  // Flat 1 x 1 x 1, one neuron: its one 4-bit slot is the low nibble of byte 8 (after
  // the two header words). -8 and 7 are the ends of the code (0x8, 0x7); a weight past
  // them is refused, not cut to its low bits (8 would read back as -8).
  const auto pack = [](int8_t value) {
    auto weights = Dense::create(TensorType::int8, Shape{1, 1});
    weights->set<int8_t>({0, 0}, value);
    std::vector<char> ram(12, 0);
    v2::format_fnp_neuron_weights(ram.data(), ram.size(), 0, *weights, 4, Shape{1, 1, 1}, InputPadding::Flat, 8);
    return static_cast<uint8_t>(ram[8]);
  };
  EXPECT_EQ(pack(-8), 0x8u);
  EXPECT_EQ(pack(7), 0x7u);
  for (int8_t bad : {int8_t{-9}, int8_t{8}}) {
    EXPECT_EQ(message_of<std::runtime_error>([&] { pack(bad); }),
              std::to_string(bad) + " cannot fit in a 4 bits signed integer");
  }
}

TEST(DenseRecording, Fnp3RemainderOfTheMemory) {
  DenseLayer f(28, 28, 1, 4);
  f.constraints.fnp3_sram_words = 512;
  // 792 words modulo 512 = 280.
  EXPECT_EQ(payload_of(*f.record(hw::Type::FNP3), kFnp, T::NpRegisters)[17], 0x00100000u | 280u);
}

}  // namespace
