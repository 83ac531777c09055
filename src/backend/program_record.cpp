#include <velmo/program_record.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velmo::program {

bool NpTrack::append(hw::Ident const& target_id, dma::Target target, uint16_t offset,
                     std::vector<uint32_t> const& payload, bool allow_xl) {
  const uint64_t used = words.size();
  const uint64_t count = payload.size();
  const bool xl = dma::config_block_size_needs_xl(static_cast<uint32_t>(count));
  uint64_t padded = count;
  if (xl) {
    if (!allow_xl) return false;
    padded = (count + 15) / 16 * 16;
  }
  if (padded + used + 2 > kMaxTrackWords) return false;

  // The header is formatted before the track grows: a header the format cannot carry
  // (a channel or target beyond its fields) leaves the track as it was.
  uint32_t header[2];
  try {
    dma::format_config_header(header, target_id, target, static_cast<uint32_t>(padded), offset, xl);
  } catch (std::invalid_argument const&) {
    return false;
  }
  // Grow geometrically, from a first size that holds the few blocks of a small layer:
  // a track takes many small blocks one after the other. 1 KiB, the largest request the
  // allocator serves from its per-thread cache: a record lives only until serialized.
  // A track that starts with a large block (a weight image) has room for that block and
  // a first size more, for the small blocks that follow it (shifts, per-filter
  // variables): growing would copy the large block. Never beyond the most a track
  // holds: a full track would otherwise carry up to as much again unused.
  constexpr uint64_t kFirstTrackWords = 256;
  const uint64_t needed = used + 2 + padded;
  if (words.capacity() < needed) {
    const uint64_t grown = used == 0 ? needed + kFirstTrackWords : 2 * uint64_t{words.capacity()};
    words.reserve(std::max(needed, std::min(std::max(grown, kFirstTrackWords), uint64_t{kMaxTrackWords})));
  }
  words.insert(words.end(), header, header + 2);
  words.insert(words.end(), payload.begin(), payload.end());
  words.resize(used + 2 + padded, 0u);
  return true;
}

void Record::add_np_track(hw::Ident const& target_id, dma::Target target, uint16_t offset,
                          std::vector<uint32_t> const& words) {
  if (tracks.empty()) tracks.emplace_back();
  // An empty track is a track of the block's own, so an XL block takes it: an empty
  // track left in front would be an empty descriptor, and readers that locate a
  // record by its first track (the learning memory) would find no words there.
  if (tracks.back().append(target_id, target, offset, words, tracks.back().words.empty())) return;
  if (tracks.back().words.empty()) throw std::runtime_error("Error generating NP program");
  tracks.emplace_back();
  if (tracks.back().append(target_id, target, offset, words, true)) return;
  throw std::runtime_error("Error generating NP program");
}

void Record::add_fnp2_filters_track(hw::Ident const& ident, std::vector<uint32_t> words) {
  fnp2_filters_track = std::make_unique<Fnp2FiltersTrack>(Fnp2FiltersTrack{ident, std::move(words)});
}

std::unique_ptr<Record> new_record(HwVersion const& version) { return std::make_unique<Record>(version); }

}  // namespace velmo::program
