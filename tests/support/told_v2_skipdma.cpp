/*
 * Reads what the program tells a layer's skip-DMA stores and loads: each store's frame shape,
 * where the loaded channels land, and, for a buffered layer, the FIFO depths. It also computes the
 * same named values on the host from the layer's shapes and its Concatenate input. chip_skipdma
 * reads the last register block sent to each component's channel. host_skipdma copies the host's
 * own "FIFO depth", so that value must be set before it runs.
 */
#include "support/told_v2_skipdma.h"

#include <optional>
#include <string>
#include <vector>

#include <velmo/graph_queries.h>

#include "support/told_v2_host.h"

namespace velmo::testing::v2 {

namespace {

// Register offsets of a skip-DMA channel c: (c << 8) + register in the first bank.
constexpr uint16_t kStoreFrameSlots = 0x22;  // {2, frames kept}
constexpr uint16_t kStoreShape = 0x3C;       // {FIFO depth, words of a line, words of a frame}
constexpr uint16_t kLoadFifo = 0x03;         // {23-16} a TNP-B's FIFO depth
constexpr RegDetail kLoadFifoDepth{16, 8};
constexpr uint16_t kLoadChannelOffset = 0x1000 + 0x2B;  // second bank: where the loaded channels land

// The offset is the component's channel shifted into the high byte plus the register, e.g. channel
// 2 and kStoreShape give 0x23C. The last block sent there is the one read.
std::optional<std::vector<uint32_t>> skipdma_words(Blocks const& blocks, hw::Component const& component,
                                                  uint16_t reg) {
  const uint16_t offset = uint16_t((component.ident.channel << 8) + reg);
  Block const* block = last_block(blocks, [&](Block const& b) {
    return b.np == component.ident && b.target == dma::Target::SkipDmaRegisters && b.offset == offset;
  });
  if (!block) return std::nullopt;
  return block->payload;
}

std::string frame_text(uint32_t line_words, uint32_t lines) {
  return std::to_string(line_words) + " words a line, " + std::to_string(lines) + " lines";
}

}  // namespace

void chip_skipdma(LayerMapping const& mapping, Blocks const& blocks, bool buffered, Computation* chip) {
  Agreed fifo;
  auto const* dual = mapping.skipdma_store_dual_output();
  for (auto const& store : mapping.skipdma_stores) {
    auto shape = skipdma_words(blocks, store, kStoreShape);
    // A store without a shape block of at least three words tells nothing and is skipped.
    if (!shape || shape->size() < 3) continue;
    const uint32_t line = (*shape)[1], total = (*shape)[2];
    const std::string which = dual && dual->ident == store.ident ? "dual-output store" : "store";
    // A line of 0 words avoids dividing by it. For example, 4 words a line and 18 in all read as
    // "4 words a line, 4 lines and a part".
    chip->set("skip-DMA " + which + " frame",
              line == 0 ? "line of 0 words, " + std::to_string(total) + " in all" : frame_text(line, total / line) +
                                                                                    (total % line ? " and a part" : ""));
    if (buffered) {
      auto slots = skipdma_words(blocks, store, kStoreFrameSlots);
      const uint32_t depth = (*shape)[0];
      // The depth is given as a plain number only when the slots register's second word is the
      // depth plus one. Otherwise the text differs from the host's plain depth.
      fifo.add(slots && slots->size() >= 2 && (*slots)[1] == depth + 1
                   ? std::to_string(depth)
                   : "store depth " + std::to_string(depth) + " with other frames kept");
    }
  }
  for (auto const& load : mapping.skipdma_loads) {
    if (auto words = skipdma_words(blocks, load, kLoadChannelOffset); words && !words->empty()) {
      chip->set("skip-DMA load channel offset", words->front());
    }
  }
  if (buffered) {
    for (auto const& load : mapping.skipdma_loads) {
      if (auto words = skipdma_words(blocks, load, kLoadFifo); words && !words->empty()) {
        fifo.add(std::to_string(field(words->front(), kLoadFifoDepth)));
      }
    }
    if (!fifo.empty()) chip->set("skip-DMA FIFO depth", fifo.text());
  }
}

void host_skipdma(Layer const& layer, LayerMapping const& mapping, bool buffered, Computation* host) {
  // Packs values of `bits` into whole words, e.g. 10 values of 4 bits take 40 bits, which is 2
  // words.
  auto words = [](uint64_t values, uint64_t bits) { return uint32_t((values * bits + 31) / 32); };
  const Shape in = input_shape(layer), out = layer.output_dimensions();
  auto const* dual = mapping.skipdma_store_dual_output();
  for (auto const& store : mapping.skipdma_stores) {
    const bool is_dual = dual && dual->ident == store.ident;
    const std::string which = is_dual ? "dual-output store" : "store";
    if (buffered) {
      // A buffered store's line holds the input's third dimension and has as many lines as its
      // first. A dual-output store uses the input's first two dimensions, and any other store uses
      // the output's.
      host->set("skip-DMA " + which + " frame", frame_text(words(in[2], layer.input_bits()), in[0]));
    } else if (is_dual) {
      host->set("skip-DMA " + which + " frame", frame_text(words(in[0], layer.input_bits()), in[1]));
    } else {
      host->set("skip-DMA " + which + " frame", frame_text(words(out[0], layer.output_bits()), out[1]));
    }
  }
  if (!mapping.skipdma_loads.empty()) {
    // A Concatenate stacks its inputs in order: the loaded input's channels land after
    // the first input's when it is the second.
    long long offset = 0;
    auto inbound = layer.inbound_layers();
    if (!inbound.empty() && inbound.front()->params()->layer_type() == LayerType::Concatenate) {
      auto const& concat = *inbound.front();
      LayerDepths depths;
      auto inputs = concat.inbound_layers();
      // The offset is the first input's channel count only when the Concatenate has exactly two
      // inputs and the skip input is the second; otherwise it stays 0.
      if (inputs.size() == 2 && merge_skip_input(concat, &depths) == inputs[1]) offset = inputs[0]->output_dimensions()[2];
    }
    host->set("skip-DMA load channel offset", offset);
  }
  // The value is dereferenced without a check, so the host must already hold "FIFO depth".
  if (buffered) host->set("skip-DMA FIFO depth", *host->get("FIFO depth"));
}

}  // namespace velmo::testing::v2
