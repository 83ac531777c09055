// The second-generation told-layer comparison fed a program that differs from the
// layer in known parameters: a Dense1D image and an HRC block put together by hand, a
// mapped layer's record altered in its skip-DMA words or in one NP of two, and a
// sequence's program bytes altered in the program information or the sequence
// input/output words. Each must give exactly the texts worked out by hand; a comparison
// that goes blind to a part of what the program tells fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/layer_mapping.h>
#include <velmo/sequence.h>
#include <velmo/sim/presets.h>

#include "e2e/chip_models.h"
#include "e2e/told_v2_rows.h"
#include "support/layer_fixtures.h"
#include "support/sim_chip.h"
#include "support/told_v2.h"

using namespace velmo;
using velmo::testing::Block;
using velmo::testing::v2::LayerRecord;
using velmo::testing::v2::LayerRecords;

namespace {

using Texts = std::vector<std::string>;

Texts differences(LayerRecord const& record, LayerRecords const& records) {
  Texts out;
  velmo::testing::v2::layer_differences(record, records, &out);
  return out;
}

// The differences of `layer` told by `blocks` alone.
Texts told_by(Layer const& layer, std::vector<Block> blocks) {
  const LayerRecord record{&layer, std::move(blocks), &layer};
  return differences(record, {record});
}

// The records the model's programs make, read back.
LayerRecords records_of(Model const& model) {
  std::vector<std::string> problems;
  auto records = velmo::testing::v2::records_by_layer(velmo::testing::decode_hardware_sequences(model, &problems));
  EXPECT_TRUE(problems.empty());
  return records;
}

LayerRecord& record_of(LayerRecords& records, std::string const& name) {
  for (auto& record : records) {
    if (record.layer->get_name() == name) return record;
  }
  throw std::runtime_error("no record of " + name);
}

// The payload of the block of `np` to `target` at `offset`.
std::vector<uint32_t>& payload(LayerRecord& record, hw::Ident const& np, dma::Target target, uint16_t offset) {
  for (auto& block : record.blocks) {
    if (block.np == np && block.target == target && block.offset == offset) return block.payload;
  }
  throw std::runtime_error("no such block");
}

// An HRC record of the register block `words` alone, closed as the HRC is: word 0
// again without its start bit {0}, then the control word at offset 0 written 1, then 0.
std::vector<Block> hrc_record(std::vector<uint32_t> const& words) {
  auto config = [](uint16_t offset, std::vector<uint32_t> payload) {
    return Block{hw::Ident{}, dma::Target::ConfigRegisters, offset, false, std::move(payload)};
  };
  return {config(8, words), config(8, {words.at(0) & ~1u}), config(0, {1}), config(0, {0})};
}

}  // namespace

// d (Dense1D of 10 units, ReLU, 8-bit output and weights) first in its pass over an 8-bit
// 4 x 4 x 8 input: its FNP takes the input flat, 1 x 1 x 128, so no row bytes or row
// words; 128 bytes are 32 words of input memory; a neuron's block is 128 8-bit weights
// in 32 words and its 2 header words, 34.
TEST(V2ToldDifferences, ADenseLayerToldOtherwiseInEveryParameterGivesEachDifference) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(4, 4, 8);
  b.add("d", LayerType::Dense1D, test::dense1d_params(10, {{"output_bits", 8}}));
  auto model = b.release();
  model->map(chip.device(), true);
  auto const& layer = *model->get_layer("d");
  auto const& components = *layer_mapping(layer)->components;
  ASSERT_EQ(components.size(), 1u);
  std::vector<uint32_t> image(64, 0);
  image[3] = 0x3022;      // 4-bit input {1-0} = 2 and weights {5-4} = 2; output {13-12} = 3 with neither the
                          // short potential {14} nor ReLU {15}: wider than 8 bits
  image[10] = 0x00020003;  // input 2 wide {26-16}, 3 high {10-0}
  image[11] = 6u << 12;    // 6 bytes a channel's row in the input container {29-12}
  image[14] = 16;          // 16 words of input memory {14-0}
  image[15] = 0x0012000C;  // 12 neurons {15-0} of 18 words {30-16}
  image[28] = 0x00050007;  // 5 bytes a channel's row in the row word {31-16}, 7 words a row {13-0}
  const std::string d = "layer 'd' (Dense1D): ";
  EXPECT_EQ(told_by(layer, {Block{components.front().ident, dma::Target::NpRegisters, 0, false, image}}),
            (Texts{d + "input bits: chip 4, host 8", d + "weights bits: chip 4, host 8",
                   d + "output bits: chip above 8, host 8", d + "activation: chip none, host ReLU",
                   d + "input size: chip 2 x 3, host 1 x 1", d + "input row bytes: chip container 6, row 5, host 0",
                   d + "input row words: chip 7, host 0", d + "input memory words: chip 16, host 32",
                   d + "units: chip 12, host 10", d + "neuron words: chip 18, host 34"}));
}

// ic (InputConv2D over 32 x 32 x 3 on the HRC: 8 filters 3 x 3, stride 1, Same, ReLU,
// 8-bit output, no pooling, weights 1, padding values 0): Same pads one on every side. The block
// tells it otherwise in every parameter.
TEST(V2ToldDifferences, AnInputConvolutionToldOtherwiseInEveryParameterGivesEachDifference) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  auto ic_layer = b.add("ic", LayerType::InputConv2D,
                        test::input_conv2d_params(32, 32, 3, 8, {{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}}));
  test::fill_variable(*ic_layer, "weights", 1);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8));
  auto model = b.release();
  model->map(chip.device(), true);
  auto const& layer = *model->get_layer("ic");
  // Word 0 = 0x3233BA21: {0} set; kernel code 2 {6-4} (5); output code 2 {9-8} (4 bits);
  // lookup table {11} and {15}; one channel {12}; Valid {13}, {20}, {21}; pooling on both axes
  // {16}, {17} of sizes 2 {27-24} and 3 {31-28}. Word 1 = 0x01020302: strides 2 {4-0}
  // and 3 {12-8}, pool strides 2 {19-16} and 1 {27-24}. Word 2 = 0x090807: padding
  // values 7, 8, 9. Word 3 = 0x0320: leading x 0 {1-0}, trailing x 2 {5-4}, leading y 3
  // {9-8}, trailing y 0 {13-12}. Word 4 = 15 << 16: 16 filters. Every field an axis has
  // of its own holds a value of its own.
  const std::vector<uint32_t> words = {0x3233BA21, 0x01020302, 0x090807, 0x0320, 15u << 16};
  const std::string ic = "layer 'ic' (InputConv2D): ";
  EXPECT_EQ(told_by(layer, hrc_record(words)),
            (Texts{ic + "kernel: chip 5, host 3", ic + "output bits: chip 4, host 8",
                   ic + "activation: chip lookup table, host ReLU", ic + "input channels: chip 1, host 3",
                   ic + "padding: chip Valid, host Same", ic + "stride: chip 2 x 3, host 1",
                   ic + "pooling: chip max sizes 2 and 3, strides 2 (horizontal) and 1 (vertical), host none",
                   ic + "padding (lead y, trail y, lead x, trail x): chip 3, 0, 0, 2, host 1, 1, 1, 1",
                   ic + "padding values: chip 7, 8, 9, host 0, 0, 0", ic + "output channels: chip 16, host 8"}));
  // The pooling of one axis: words 0 and 1 of the host's layer (kernel code 0, output
  // code 3, ReLU {10}, 8 filters) but for the pooling fields.
  struct Pooling {
    uint32_t word0, word1;
    std::string told;
  };
  for (Pooling const& p : std::vector<Pooling>{
           {0x32010701, 0x01020101, "max on the horizontal axis only"},  // {16} alone
           {0x32020701, 0x01020101, "max on the vertical axis only"},    // {17} alone
           {0x23030701, 0x02020101, "max sizes 3 and 2, strides 2 (horizontal) and 2 (vertical)"},
           {0x22030701, 0x02010101, "max sizes 2 and 2, strides 1 (horizontal) and 2 (vertical)"},
           {0x22030701, 0x02020101, "max 2 stride 2"},
       }) {
    SCOPED_TRACE(p.told);
    const std::vector<uint32_t> pooled = {p.word0, p.word1, 0, 0x1111, 7u << 16};
    EXPECT_EQ(told_by(layer, hrc_record(pooled)),
              (Texts{ic + "pooling: chip " + p.told + ", host none"}));
  }
}

// t (BufferTempConv of 8 filters, FIFO 2) over an 8-bit 8 x 8 x 8 input: its skip-DMA
// store keeps the input frames a position's channels a line, 8 x 8 bits = 2 words, 8
// lines of a row. The store's shape words ({FIFO depth, words of a line, words of a
// frame}, at (channel << 8) + 0x3C) told {2, 1, 8}, then not at all.
TEST(V2ToldDifferences, SkipDmaWordsToldOtherwiseOrNotAtAllAreReported) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.add("t", LayerType::BufferTempConv, test::buffer_temp_conv_params(8));
  b.conv("c");
  auto model = b.release();
  model->map(chip.device(), true);
  auto const& mapping = *layer_mapping(*model->get_layer("t"));
  ASSERT_EQ(mapping.skipdma_stores.size(), 1u);
  const hw::Ident store = mapping.skipdma_stores.front().ident;
  const uint16_t shape_offset = uint16_t((store.channel << 8) + 0x3C);
  LayerRecords records = records_of(*model);
  EXPECT_EQ(differences(record_of(records, "t"), records), Texts{});
  const std::string t = "layer 't' (BufferTempConv): ";

  LayerRecords altered = records;
  payload(record_of(altered, "t"), store, dma::Target::SkipDmaRegisters, shape_offset) = {2, 1, 8};
  EXPECT_EQ(differences(record_of(altered, "t"), altered),
            (Texts{t + "skip-DMA store frame: chip 1 words a line, 8 lines, host 2 words a line, 8 lines"}));

  altered = records;
  auto& blocks = record_of(altered, "t").blocks;
  const auto before = blocks.size();
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                              [&](Block const& b) { return b.np == store && b.offset == shape_offset; }),
               blocks.end());
  ASSERT_EQ(blocks.size(), before - 1);
  EXPECT_EQ(differences(record_of(altered, "t"), altered),
            (Texts{t + "skip-DMA store frame: chip none, host 2 words a line, 8 lines"}));
}

// c (Conv2D of 8 filters over a 4-bit 16 x 8 x 8 input, 4-bit weights, ReLU, 8-bit
// output) split over two NPs of at most 8 columns: the second NP's register word 3
// told 8-bit input ({1-0} = 3) where the first keeps 4 bits ({1-0} = 2), or 4-bit output
// ({13-12} = 2) where the first keeps 8 bits (3), or its image sent once more telling
// 8-bit input (the chip keeps the last). Both values are named, the first NP's agreeing
// with the host.
TEST(V2ToldDifferences, NPsOfALayerToldDifferentlyGiveEveryValue) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(16, 8, 8, 4);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"weights_bits", 4}}));
  b.conv("next");
  auto model = b.release();
  model->map(chip.device(), true, test::cnp_limits(chip, 8, 0));
  auto const& components = *layer_mapping(*model->get_layer("c"))->components;
  ASSERT_EQ(components.size(), 2u);
  const LayerRecords records = records_of(*model);
  LayerRecords unaltered = records;
  EXPECT_EQ(differences(record_of(unaltered, "c"), unaltered), Texts{});
  struct Case {
    uint32_t shift, told, altered;
    std::string text;
    bool sent_again = false;  // the image sent once more, altered, after the record's blocks
  };
  for (Case const& c : std::vector<Case>{{0, 2, 3, "input bits: chip NPs disagree (4, 8), host 4"},
                                         {12, 3, 2, "output bits: chip NPs disagree (8, 4), host 8"},
                                         {0, 2, 3, "input bits: chip NPs disagree (4, 8), host 4", true}}) {
    SCOPED_TRACE(c.text + (c.sent_again ? " (sent again)" : ""));
    LayerRecords altered = records;
    auto& blocks = record_of(altered, "c").blocks;
    if (c.sent_again) {
      blocks.push_back(*std::find_if(blocks.begin(), blocks.end(), [&](Block const& block) {
        return block.np == components[1].ident && block.target == dma::Target::NpRegisters;
      }));
    }
    auto& word3 = (c.sent_again ? blocks.back().payload
                                : payload(record_of(altered, "c"), components[1].ident, dma::Target::NpRegisters, 0))
                      .at(3);
    ASSERT_EQ((word3 >> c.shift) & 3u, c.told);
    word3 = (word3 & ~(3u << c.shift)) | c.altered << c.shift;
    EXPECT_EQ(differences(record_of(altered, "c"), altered), (Texts{"layer 'c' (Conv2D): " + c.text}));
  }
}

namespace {

uint32_t u32_at(std::vector<uint8_t> const& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Where field `id` of the program information's root table is stored, in the program
// bytes (0 when it is not). The information part starts with its size, then the offset
// of the root table from where that offset lies; the table starts with the signed
// offset back to its vtable, whose 16-bit entries after its two sizes place each field.
size_t info_field(std::vector<uint8_t> const& program, uint32_t id) {
  const size_t table = 4 + u32_at(program, 4);
  const size_t vtable = table - static_cast<int32_t>(u32_at(program, table));
  uint16_t vtable_size = 0, entry = 0;
  std::memcpy(&vtable_size, program.data() + vtable, 2);
  if (4 + 2 * id >= vtable_size) return 0;
  std::memcpy(&entry, program.data() + vtable + 4 + 2 * id, 2);
  return entry ? table + entry : 0;
}

// Where the one-word configuration block at byte `offset` of the mesh's configuration
// registers holding `value` lies in the program bytes: its payload's position.
size_t io_word(std::vector<uint8_t> const& program, uint16_t offset, uint32_t value) {
  uint32_t words[3] = {0, 0, value};
  dma::format_config_header(words, hw::Ident{0, 0, 0, 0}, dma::Target::ConfigRegisters, 1, offset, false);
  size_t found = 0, count = 0;
  for (size_t at = 0; at + 12 <= program.size(); at += 4) {
    if (std::memcmp(program.data() + at, words, 12) == 0) {
      found = at + 8;
      ++count;
    }
  }
  EXPECT_EQ(count, 1u) << "blocks at offset " << offset << " holding " << value;
  return found;
}

void set_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) { std::memcpy(bytes->data() + at, &value, 4); }

// The mapped model's hardware sequence, and its program bytes.
Sequence const& hardware_sequence(Model const& model) {
  for (auto const& s : model.sequences()) {
    if (s->backend() == BackendType::Hardware) return *s;
  }
  throw std::runtime_error("no hardware sequence");
}
std::vector<uint8_t> program_of(Sequence const& sequence) {
  const Bytes bytes = sequence.program();
  return {bytes.data, bytes.data + bytes.size};
}

}  // namespace

// c (Conv2D of 8 filters over 8 x 8 x 8, no activation, 8-bit output) alone in its
// sequence. The program information: input and output dimensions 8, 8, 8 (field 2, 3),
// output bits 8 (field 6). The sequence input/output words: at byte 4 the input not
// on the HRC {0}, bits 3 and 4, an 8-bit output without activation {20}: 0x00100019;
// at 64 the 8 input channels; at 68 the output's 8 rows x 8 channels = 64 {19-0} and 8
// channels {30-20}: 0x00800040. Each altered in a copy of the program bytes.
TEST(V2ToldDifferences, ProgramInformationAndSequenceWordsToldOtherwiseAreReported) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("c", LayerType::Conv2D, test::conv2d_params(8, {{"activation", 0}, {"output_bits", 8}}));
  auto model = b.release();
  model->map(chip.device(), true);
  Sequence const* sequence = &hardware_sequence(*model);
  const std::vector<uint8_t> program = program_of(*sequence);
  auto told = [&](std::vector<uint8_t> const& altered) {
    return velmo::testing::v2::told_differences(*model, *sequence, altered);
  };
  EXPECT_EQ(told(program), Texts{});
  const std::string s = "sequence '" + sequence->name() + "': ";
  const size_t mode = io_word(program, 4, 0x00100019), channels = io_word(program, 64, 8),
               rows = io_word(program, 68, 0x00800040);
  const size_t output_bits = info_field(program, 6), input_dims = info_field(program, 2);
  ASSERT_NE(output_bits, 0u);
  ASSERT_EQ(program.at(output_bits), 8);
  ASSERT_NE(input_dims, 0u);
  // The input dimensions' vector: its length, then its values.
  const size_t input_channels = input_dims + u32_at(program, input_dims) + 4 + 2 * 4;
  ASSERT_EQ(u32_at(program, input_channels), 8u);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;  // a byte at output_bits, else a word
    std::string text;
  };
  for (Case const& c : std::vector<Case>{
           {"8-bit output bit", mode, 0x00000019, "output of 8 bits or fewer: chip no, host yes"},
           {"input on the HRC", mode, 0x00100018, "input on the HRC: chip yes, host no"},
           {"input channels word", channels, 4, "input channels: chip 4, host 8"},
           {"output rows x channels", rows, 0x00800020, "output rows x channels: chip 32, host 64"},
           {"output channels", rows, 0x00400040, "output channels: chip 4, host 8"},
           {"output bits", output_bits, 4, "output bits: chip 4, host 8"},
           {"input dimensions", input_channels, 4, "input dimensions: chip 8 x 8 x 4, host 8 x 8 x 8"},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> altered = program;
    if (c.at == output_bits) {
      altered.at(c.at) = uint8_t(c.value);
    } else {
      set_u32(&altered, c.at, c.value);
    }
    EXPECT_EQ(told(altered), Texts{s + c.text});
  }
}

// layer (InputConv2D three channels: 3 x 3 kernel, 8-bit output, ReLU, Same, max
// pooling 2 stride 2, 8 filters). Word 0 = 0x22030701: {0} start, output code 3 {9-8},
// ReLU {10}, pooling on both axes {16}, {17} of size 2 {27-24}, {31-28}. The record
// closes with word 0 again as 0x22030700, then 1 and 0 to the control word at offset 0;
// the chip keeps the last of what it is sent. Each closing write altered, left out or
// followed by an SRAM area (its select word, 2 words to target 8 at offset 32, and the
// activation area's 16 words to target 9 at offset 40); the register block sent again
// telling 16 filters (word 4 = 15 << 16); the lookup table's two bits {11} and {15},
// one of them set on this ReLU layer or left out on a lookup-table one.
TEST(V2ToldDifferences, TheHrcIsReadAsItsClosingWritesLeaveIt) {
  test::SimChip chip(sim::presets::bench_v2());
  const auto rows = test::told_rows();
  auto model = test::mapped(chip, test::told_row(rows, "InputConv2D three channels"));
  LayerRecords records = records_of(*model);
  const LayerRecord record = record_of(records, "layer");
  ASSERT_EQ(differences(record, records), Texts{});
  const std::string ic = "layer 'layer' (InputConv2D): ";
  const std::string host = ", host word 0 with the start bit cleared, control 1, control 0";
  using Blocks = std::vector<Block>;
  // The block at `offset` to the configuration registers of `size` words, the nth.
  auto config = [](Blocks& blocks, uint16_t offset, size_t size, size_t nth = 0) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->target == dma::Target::ConfigRegisters && it->offset == offset && it->payload.size() == size &&
          nth-- == 0) {
        return it;
      }
    }
    throw std::runtime_error("no such block");
  };
  struct Case {
    const char* what;
    std::function<void(Blocks&)> alter;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"no closing write of word 0", [&](Blocks& b) { b.erase(config(b, 8, 1)); },
       {ic + "closing writes: chip control 1, control 0" + host}},
      {"the closing write keeps the start bit", [&](Blocks& b) { config(b, 8, 1)->payload = {0x22030701}; },
       {ic + "closing writes: chip word 0 as first written, control 1, control 0" + host}},
      {"the closing write clears ReLU too", [&](Blocks& b) { config(b, 8, 1)->payload = {0x22030300}; },
       {ic + "activation: chip none, host ReLU",
        ic + "closing writes: chip word 0 0x22030300, control 1, control 0" + host}},
      {"the control writes swapped",
       [&](Blocks& b) {
         config(b, 0, 1, 0)->payload = {0};
         config(b, 0, 1, 1)->payload = {1};
       },
       {ic + "closing writes: chip word 0 with the start bit cleared, control 0, control 1" + host}},
      {"the last control write left out", [&](Blocks& b) { b.erase(config(b, 0, 1, 1)); },
       {ic + "closing writes: chip word 0 with the start bit cleared, control 1" + host}},
      {"the activation area written after the close",
       [&](Blocks& b) {
         auto select = config(b, 32, 2, 3);
         ASSERT_EQ(select->payload.at(0), 1u << 31);
         const Blocks area(select, select + 2);
         b.erase(select, select + 2);
         b.insert(b.end(), area.begin(), area.end());
       },
       {ic + "closing writes: chip word 0 with the start bit cleared, control 1, control 0, 2 words to target 8 at "
             "offset 32, 16 words to target 9 at offset 40" +
        host}},
      {"the register block sent again telling 16 filters",
       [&](Blocks& b) {
         auto first = config(b, 8, 5);
         Block again = *first;
         again.payload.at(4) = 15u << 16;
         b.insert(std::next(first), again);
       },
       {ic + "output channels: chip 16, host 8"}},
      {"the lookup table's second bit on a ReLU layer",
       [&](Blocks& b) {
         config(b, 8, 5)->payload.at(0) |= 1u << 15;
         config(b, 8, 1)->payload.at(0) |= 1u << 15;
       },
       {ic + "activation: chip ReLU and 1 of 2 lookup-table bits, host ReLU"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    LayerRecord altered = record;
    c.alter(altered.blocks);
    EXPECT_EQ(differences(altered, records), c.expected);
  }
  // A lookup-table layer told so by {11} alone, in the block and its closing write.
  auto lut_model = test::mapped(chip, test::told_row(rows, "InputConv2D lookup table"));
  LayerRecords lut_records = records_of(*lut_model);
  LayerRecord& lut = record_of(lut_records, "layer");
  ASSERT_EQ(differences(lut, lut_records), Texts{});
  config(lut.blocks, 8, 5)->payload.at(0) &= ~(1u << 15);
  config(lut.blocks, 8, 1)->payload.at(0) &= ~(1u << 15);
  EXPECT_EQ(differences(lut, lut_records), Texts{ic + "activation: chip 1 of 2 lookup-table bits, host lookup table"});
}

namespace {

// The vector that field `id` of the program information's root table refers to: the
// position of its first element in the program bytes (its length is the word before).
size_t info_vector(std::vector<uint8_t> const& program, uint32_t id) {
  const size_t field = info_field(program, id);
  if (field == 0) throw std::runtime_error("no field " + std::to_string(id));
  return field + u32_at(program, field) + 4;
}

}  // namespace

// c (Conv2D of 4 filters over 8 x 8 x 8, no activation, 8-bit output) -> dq
// (Dequantizer, scales 0.5, 0.25, 3, 0.125): the host multiplies the raw output by the
// scales, which the program information carries (fields 10 and 11 of its table: the
// thresholds 0, 0, 0, 0 and the scales, the float 0.125 as 0x3E000000). A scale set on
// the host after the map (0.1 kept as the float 0.100000001), a threshold and a scale
// altered in the program bytes.
TEST(V2ToldDifferences, OutputConversionOfTheProgramInformationIsReported) {
  test::SimChip chip(sim::presets::bench_v2());
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.add("c", LayerType::Conv2D, test::conv2d_params(4, {{"activation", 0}, {"output_bits", 8}}));
  auto dq = b.add("dq", LayerType::Dequantizer, {});
  test::set_values(*dq, "scales", {0.5, 0.25, 3.0, 0.125});
  auto model = b.release();
  model->map(chip.device(), true);
  Sequence const* sequence = &hardware_sequence(*model);
  const std::vector<uint8_t> program = program_of(*sequence);
  const std::string s = "sequence '" + sequence->name() + "': ";
  EXPECT_EQ(velmo::testing::v2::told_differences(*model), Texts{});
  const size_t thresholds = info_vector(program, 10), scales = info_vector(program, 11);
  ASSERT_EQ(u32_at(program, thresholds - 4), 4u);
  ASSERT_EQ(u32_at(program, scales + 12), 0x3E000000u);
  std::vector<uint8_t> altered = program;
  set_u32(&altered, thresholds + 8, 5);
  EXPECT_EQ(velmo::testing::v2::told_differences(*model, *sequence, altered),
            Texts{s + "output conversion thresholds: chip 0, 0, 5, 0, host 0, 0, 0, 0"});
  altered = program;
  set_u32(&altered, scales + 4, 0x3F800000);  // 1.0
  EXPECT_EQ(velmo::testing::v2::told_differences(*model, *sequence, altered),
            Texts{s + "output conversion scales: chip 0.5, 1, 3, 0.125, host 0.5, 0.25, 3, 0.125"});
  model->get_layer("dq")->variables()->get("scales")->set_index<float>(1, 0.1f);
  EXPECT_EQ(velmo::testing::v2::told_differences(*model),
            Texts{s + "output conversion scales: chip 0.5, 0.25, 3, 0.125, host 0.5, 0.100000001, 3, 0.125"});
}
