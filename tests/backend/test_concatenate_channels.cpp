// Where the inputs of a Concatenate land in the layer that reads it, mapped on the small
// v2 mesh with the real rules and recorders: the first inbound layer at channel 0, the
// second behind the first's channels, whichever of them is linked and whichever comes
// through the skip-DMA load (equal depths included, where the second is loaded).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/layers.h>

#include "support/layer_fixtures.h"
#include "support/real_mapping.h"
#include "support/test_devices.h"

using namespace velmo;

namespace {

struct ConcatCase {
  const char* name;
  bool a_deeper;       // a follows an extra convolution, else a and b are equally deep
  bool a_first;        // cat(a, b), else cat(b, a)
  const char* linked;  // the input linked to d (the deeper one; the first on a tie)
  const char* loaded;  // the input that reaches d through the skip-DMA load
  uint32_t linked_offset;
  uint32_t loaded_offset;
};

// s -> [p ->] a (4 channels), s -> b (8 channels), cat, d: the first input of cat at 0,
// the second at the first's channel count (4 for a, 8 for b).
const ConcatCase kCases[] = {
    {"equal depths, cat(a, b)", false, true, "a", "b", 0, 4},
    {"equal depths, cat(b, a)", false, false, "b", "a", 0, 8},
    {"a deeper, cat(a, b)", true, true, "a", "b", 0, 4},
    {"a deeper, cat(b, a)", true, false, "a", "b", 8, 0},
};

// Register offset of a skip-DMA load's channel offset: second bank (0x1000) of the
// load's channel, register 0x2B.
uint16_t channel_offset_register(uint8_t channel) { return static_cast<uint16_t>(0x1000 + (channel << 8) + 0x2B); }

}  // namespace

TEST(ConcatenateChannels, InputsLandInInboundOrder) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ModelBuilder g;
    g.input(8, 8, 8);
    g.conv("s");
    if (c.a_deeper) g.conv("p", {"s"});
    g.conv("a", {c.a_deeper ? "p" : "s"}, 4);
    g.conv("b", {"s"}, 8);
    if (c.a_first) g.concat("cat", "a", "b");
    else g.concat("cat", "b", "a");
    g.conv("d");
    auto layers = c.a_deeper ? g.list({"s", "p", "a", "b", "cat", "d"}) : g.list({"s", "a", "b", "cat", "d"});
    const auto mapped = test::map_one_sequence(test::v2_device(), layers);
    ASSERT_EQ(mapped.sequences[0]->passes().size(), 1u);

    // The load record of d and the linked input's output offset.
    auto d = layer_mapping(*g["d"]);
    ASSERT_TRUE(d && d->skipdma_load_info && d->skipdma_load());
    EXPECT_EQ(d->skipdma_load_info->channel_offset, c.loaded_offset);
    auto linked = layer_mapping(*g[c.linked]);
    EXPECT_EQ(linked->output_channel_offset ? *linked->output_channel_offset : 0u, c.linked_offset);
    EXPECT_FALSE(layer_mapping(*g[c.loaded])->output_channel_offset);
    ASSERT_NE(layer_mapping(*g[c.loaded])->skipdma_store(), nullptr);

    // The same in the program: d's skip-DMA load writes the offset into its channel's
    // register 0x2B, and the linked input's NP numbers its first filter (register word
    // 26, bits 0-10) from its offset on.
    const hw::Ident load = d->skipdma_load()->ident;
    const hw::Ident linked_np = linked->components->at(0).ident;
    std::vector<uint32_t> offsets, first_filters;
    for (auto const& record : mapped.program.passes.at(0)) {
      for (auto const& block : record.blocks()) {
        if (block.target == dma::Target::SkipDmaRegisters && block.np == load &&
            block.offset == channel_offset_register(load.channel))
          offsets.push_back(block.payload.at(0));
        if (block.target == dma::Target::NpRegisters && block.np == linked_np)
          first_filters.push_back(block.payload.at(26) & 0x7FFu);
      }
    }
    EXPECT_EQ(offsets, std::vector<uint32_t>{c.loaded_offset});
    EXPECT_EQ(first_filters, std::vector<uint32_t>{c.linked_offset});
  }
}
