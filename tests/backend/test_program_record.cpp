#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include <velmo/program_record.h>

using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::program::new_record;
using velmo::program::NpTrack;

namespace {

std::vector<uint32_t> payload(size_t n, uint32_t first = 1) {
  std::vector<uint32_t> words(n);
  std::iota(words.begin(), words.end(), first);
  return words;
}

// Header words of the stand-in DMA format: word 0 = col | row << 8 | id << 16 |
// (channel & 0x7f) << 24 | xl << 31; word 1 = target | size << 4 | offset << 16, where
// size counts 16-word units in the XL form.
uint32_t header0(Ident id, bool xl) {
  return id.col | id.row << 8 | id.id << 16 | (id.channel & 0x7fu) << 24 | (xl ? 1u << 31 : 0u);
}
uint32_t header1(Target target, uint32_t size, uint32_t offset) {
  return static_cast<uint32_t>(target) | size << 4 | offset << 16;
}

}  // namespace

TEST(ProgramRecord, SmallBlocksShareOneTrack) {
  auto record = new_record(velmo::Bench_v2);
  EXPECT_EQ(record->version, velmo::Bench_v2);
  EXPECT_TRUE(record->tracks.empty());
  const Ident np{2, 1, 3, 0};
  record->add_np_track(np, Target::NpRegisters, 0, payload(10));
  record->add_np_track(np, Target::NpWeights, 5, payload(20, 100));
  ASSERT_EQ(record->tracks.size(), 1u);
  const auto& w = record->tracks[0].words;
  ASSERT_EQ(w.size(), 34u);  // 2 + 10 + 2 + 20
  EXPECT_EQ(w[0], 0x00030102u);
  EXPECT_EQ(w[1], header1(Target::NpRegisters, 10, 0));  // 7 | 10 << 4 = 0xa7
  EXPECT_EQ(w[1], 0xa7u);
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[11], 10u);
  EXPECT_EQ(w[12], header0(np, false));
  EXPECT_EQ(w[13], 0x00050140u);  // 0 | 20 << 4 | 5 << 16
  EXPECT_EQ(w[14], 100u);
  EXPECT_EQ(w[33], 119u);
}

TEST(ProgramRecord, EmptyPayloadIsAHeaderOnly) {
  auto record = new_record(velmo::Duet_v1);
  record->add_np_track({1, 1, 0, 0}, Target::NpThresholds, 0, {});
  ASSERT_EQ(record->tracks.size(), 1u);
  EXPECT_EQ(record->tracks[0].words, (std::vector<uint32_t>{0x00000101u, 4u}));
}

TEST(ProgramRecord, XlBlockStartsItsOwnTrackPaddedTo16) {
  auto record = new_record(velmo::Bench_v2);
  const Ident np{3, 2, 1, 0};
  record->add_np_track(np, Target::NpRegisters, 0, payload(4));
  record->add_np_track(np, Target::NpWeights, 0, payload(1000));
  record->add_np_track(np, Target::NpLut, 0, payload(3));
  ASSERT_EQ(record->tracks.size(), 2u);
  EXPECT_EQ(record->tracks[0].words.size(), 6u);
  const auto& w = record->tracks[1].words;
  ASSERT_EQ(w.size(), 2u + 1008u + 2u + 3u);
  EXPECT_EQ(w[0], header0(np, true));
  EXPECT_EQ(w[1], header1(Target::NpWeights, 1008 / 16, 0));  // 63 units of 16 words
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[1001], 1000u);
  for (size_t i = 1002; i < 1010; ++i) EXPECT_EQ(w[i], 0u) << i;
  EXPECT_EQ(w[1010], header0(np, false));
  EXPECT_EQ(w[1011], header1(Target::NpLut, 3, 0));
}

TEST(ProgramRecord, SmallBlocksAfterALargeOneDoNotMoveIt) {
  // A weight image followed by a CNP's shifts and variables: the track holds them
  // without copying the image to a larger buffer. The largest track holds 65535 words,
  // so one that starts that full has no room beyond it.
  const Ident np{1, 1, 1, 0};
  for (size_t image : {260u, 20000u}) {
    auto record = new_record(velmo::Bench_v2);
    record->add_np_track(np, Target::NpWeights, 0, payload(image));
    const uint32_t* words = record->tracks[0].words.data();
    record->add_np_track(np, Target::NpInputShift, 0, payload(64));
    record->add_np_track(np, Target::NpVariables, 0, payload(150));
    ASSERT_EQ(record->tracks.size(), 1u) << image;
    EXPECT_EQ(record->tracks[0].words.data(), words) << image;
  }
  auto full = new_record(velmo::Bench_v2);
  for (int i = 0; i < 160; ++i) full->add_np_track(np, Target::NpRegisters, 0, payload(250));
  ASSERT_EQ(full->tracks.size(), 1u);
  EXPECT_EQ(full->tracks[0].words.size(), 160u * 252u);
  EXPECT_LE(full->tracks[0].words.capacity(), size_t{velmo::program::kMaxTrackWords});
}

TEST(ProgramRecord, XlBlockIntoEmptyRecordTakesTheFirstTrack) {
  // The first track is the block's own: no empty track (an empty descriptor, and no
  // words where readers of a record's first track look) is left in front of it.
  // 260 words need the XL form (more than 255) and pad to 272 = 17 units.
  const Ident np{5, 4, 0, 0};
  auto record = new_record(velmo::Duet_v1);
  record->add_np_track(np, Target::FnpRam, 0, payload(260));
  record->add_np_track(np, Target::NpRegisters, 0, payload(2, 900));
  ASSERT_EQ(record->tracks.size(), 1u);
  const auto& w = record->tracks[0].words;
  ASSERT_EQ(w.size(), 2u + 272u + 2u + 2u);
  EXPECT_EQ(w[0], 0x80000405u);  // (5, 4, 0) with the XL bit
  EXPECT_EQ(w[1], 0x116u);       // FnpRam 6 | 17 << 4
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[261], 260u);
  for (size_t i = 262; i < 274; ++i) EXPECT_EQ(w[i], 0u) << i;
  EXPECT_EQ(w[274], 0x405u);
  EXPECT_EQ(w[275], 0x27u);  // NpRegisters 7 | 2 << 4
  EXPECT_EQ(w[276], 900u);

  // A block too large even for an empty track is refused without a second empty track.
  auto refused = new_record(velmo::Bench_v2);
  EXPECT_THROW(refused->add_np_track(np, Target::NpWeights, 0, payload(65521)), std::runtime_error);
  ASSERT_EQ(refused->tracks.size(), 1u);
  EXPECT_TRUE(refused->tracks[0].words.empty());
  // The empty track then takes the next block, even one in XL form.
  refused->add_np_track(np, Target::NpWeights, 0, payload(300));
  ASSERT_EQ(refused->tracks.size(), 1u);
  EXPECT_EQ(refused->tracks[0].words.size(), 2u + 304u);
}

TEST(ProgramRecord, TrackLimitIs65535Words) {
  const Ident np{1, 1, 0, 0};
  NpTrack full;
  full.words.assign(65500, 7);
  EXPECT_FALSE(full.append(np, Target::NpRegisters, 0, payload(40), false));  // 65500 + 40 + 2 > 65535
  EXPECT_EQ(full.words.size(), 65500u);
  EXPECT_TRUE(full.append(np, Target::NpRegisters, 0, payload(33), false));   // exactly 65535
  EXPECT_EQ(full.words.size(), 65535u);

  NpTrack xl_only;
  EXPECT_FALSE(xl_only.append(np, Target::NpWeights, 0, payload(256), false));
  EXPECT_TRUE(xl_only.words.empty());

  // The largest XL block is 65520 payload words (4095 units); one word more pads
  // to 65536 and fits no track.
  auto record = new_record(velmo::Bench_v2);
  record->add_np_track(np, Target::NpWeights, 0, payload(65520));
  EXPECT_EQ(record->tracks.back().words.size(), 65522u);
  auto refused = new_record(velmo::Bench_v2);
  refused->add_np_track(np, Target::NpRegisters, 0, payload(2));
  try {
    refused->add_np_track(np, Target::NpWeights, 0, payload(65521));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error generating NP program");
  }
  // The tracks before are kept, plus the empty track started for the refused block.
  ASSERT_EQ(refused->tracks.size(), 2u);
  EXPECT_EQ(refused->tracks[0].words.size(), 4u);
  EXPECT_TRUE(refused->tracks[1].words.empty());
}

TEST(ProgramRecord, SecondFnp2FiltersTrackReplacesTheFirst) {
  auto record = new_record(velmo::Duet_v1);
  record->add_fnp2_filters_track({5, 4, 1, 9}, {1, 2, 3});
  record->add_fnp2_filters_track({5, 4, 1, 0}, {4, 5});
  ASSERT_TRUE(record->fnp2_filters_track);
  EXPECT_EQ(record->fnp2_filters_track->ident, (Ident{5, 4, 1, 0}));
  EXPECT_EQ(record->fnp2_filters_track->filters, (std::vector<uint32_t>{4, 5}));
}

// The header fields hold a channel up to 127 and a target up to 15. A block whose header
// cannot be written is refused like one that fits no track: the words already in the
// track stay exactly as they were.
TEST(ProgramRecord, BlockWithUnwritableHeaderIsRefusedWithoutStrayWords) {
  struct Case {
    const char* what;
    Ident np;
    Target target;
  };
  const Case cases[] = {
      {"channel 128", Ident{1, 1, 0, 128}, Target::NpRegisters},
      {"target 16", Ident{1, 1, 0, 0}, static_cast<Target>(16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NpTrack track;
    ASSERT_TRUE(track.append({1, 1, 0, 0}, Target::NpRegisters, 0, payload(3), false));
    EXPECT_FALSE(track.append(c.np, c.target, 0, payload(2), false));
    EXPECT_FALSE(track.append(c.np, c.target, 0, payload(2), true));
    // Header of the first block (col 1, row 1: 0x101; target 7, size 3: 7 | 3 << 4 = 0x37),
    // then its payload 1, 2, 3.
    EXPECT_EQ(track.words, (std::vector<uint32_t>{0x101u, 0x37u, 1u, 2u, 3u}));

    auto record = new_record(velmo::Bench_v2);
    record->add_np_track({1, 1, 0, 0}, Target::NpRegisters, 0, payload(3));
    try {
      record->add_np_track(c.np, c.target, 0, payload(2));
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error generating NP program");
    }
    // The track before is kept, plus the empty track started for the refused block.
    ASSERT_EQ(record->tracks.size(), 2u);
    EXPECT_EQ(record->tracks[0].words, (std::vector<uint32_t>{0x101u, 0x37u, 1u, 2u, 3u}));
    EXPECT_TRUE(record->tracks[1].words.empty());
  }
}
