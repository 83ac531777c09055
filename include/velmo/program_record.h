#pragma once
// The recorded program of one layer (or of a sequence's input/output block): DMA
// config blocks grouped into tracks, each track one DMA descriptor.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/hw.h>

namespace velmo::program {

inline constexpr uint32_t kMaxTrackWords = 0xffff;

struct NpTrack {
  std::vector<uint32_t> words;

  // Appends one config block (two header words, payload, XL padding) when it fits
  // the track and its header can be formatted; false leaves the track unchanged.
  bool append(hw::Ident const& target_id, dma::Target target, uint16_t offset,
              std::vector<uint32_t> const& payload, bool allow_xl);
};

// FNP2 weights, kept apart for the FNP2's external memory.
struct Fnp2FiltersTrack {
  hw::Ident ident;
  std::vector<uint32_t> filters;
};

struct Record {
  explicit Record(HwVersion const& version) : version(version) {}
  virtual ~Record() = default;

  // Blocks share the last track while they fit it without the XL form; a block that
  // needs the XL form takes an empty last track, else starts a new one. Throws
  // std::runtime_error "Error generating NP program" for a block that fits no track
  // or whose header cannot be formatted.
  void add_np_track(hw::Ident const& target_id, dma::Target target, uint16_t offset,
                    std::vector<uint32_t> const& words);
  // Takes the words over when moved in: a memory image is as large as the layer's weights.
  void add_fnp2_filters_track(hw::Ident const& ident, std::vector<uint32_t> words);

  std::vector<NpTrack> tracks;
  std::unique_ptr<Fnp2FiltersTrack> fnp2_filters_track;
  HwVersion version;
};

std::unique_ptr<Record> new_record(HwVersion const& version);

struct LearnRecordsPtr {
  std::unique_ptr<Record> learn_registers;
  std::unique_ptr<Record> infer_registers;
  std::unique_ptr<Record> memory;
  uint32_t memory_size = 0;  // FNP memory, 32-bit words
};

}  // namespace velmo::program
