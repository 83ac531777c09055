#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <flatbuffers/flatbuffers.h>
#include <velmo/program_generated.h>
#include <velmo/program_info.h>
#include <velmo/program_memory.h>
#include <velmo/sequence_serializer.h>
#include <velmo/sim/program_reader.h>

#include "support/expect_message.h"
#include "support/program_fixtures.h"

using velmo::LayerMapping;
using velmo::ProgramInfo;
using velmo::SequenceSerializer;
using velmo::Shape;
using velmo::dma::Target;
using velmo::hw::Type;
using velmo::program::new_record;
using velmo::testing::component;
using velmo::testing::FakeDevice;
using velmo::testing::FakeLayer;
using velmo::testing::make_pass;
using velmo::testing::record_of_tracks;
using velmo::testing::ScriptedIoRecorder;
using velmo::testing::ScriptedLayerRecorder;
namespace fb = velmo::fb;

namespace {

// A two-pass program with every field present:
// pass 0: the input/output record (one block, 2 words), layer c1 (one register track
//         and FNP2 filters {5, 6, 7}; a skip-DMA store) and the learning layer fc
//         (FNP2 memory {9, 8});
// pass 1: layer d, two tracks.
// Input 32 x 24 x 3, output 4 x 4 x 10 of 4 bits with activation, 4 descriptor slots.
struct Written {
  std::vector<uint8_t> program;
  velmo::ProgramSizes sizes;  // as the serializer answered them
};
Written full_program() {
  FakeDevice device(velmo::TZ318_v1);
  velmo::HardwareConstraints constraints;
  ScriptedLayerRecorder layer_recorder(device, constraints);
  ScriptedIoRecorder io_recorder(device);

  auto c1 = std::make_shared<FakeLayer>("c1");
  auto& m1 = c1->map({component(Type::CNP1, {1, 2, 0, 0})});
  m1.skipdma_stores = {component(Type::SKIP_DMA_STORE, {3, 0, 1, 5})};
  m1.skipdma_store_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{2, 1, 3});
  c1->output = Shape{16, 2, 3};  // 8 bits: ceil(8 * 16 / 32) * 2 * 3 = 24 words
  auto fc = std::make_shared<FakeLayer>("fc");
  fc->map({component(Type::FNP2, {4, 1, 0, 0})});
  auto d = std::make_shared<FakeLayer>("d");
  d->map({component(Type::CNP1, {2, 2, 0, 0})});

  io_recorder.on_scc = [] {
    auto r = new_record(velmo::TZ318_v1);
    r->add_np_track({0, 0, 0, 0}, Target::ConfigRegisters, 64, {0xAB, 0xCD});
    return r;
  };
  io_recorder.epg = {{0x10, 1}, {0x14, 0xffffffff}};
  layer_recorder.on_record = [](velmo::Layer const& l) {
    if (l.get_name() == "d") return record_of_tracks(2, velmo::TZ318_v1);
    auto r = new_record(velmo::TZ318_v1);
    r->add_np_track({1, 2, 0, 0}, Target::NpRegisters, 0, {1, 2, 3});
    r->add_fnp2_filters_track({1, 2, 0, 0}, {5, 6, 7});
    return r;
  };
  layer_recorder.on_learning = [](velmo::Layer const&) {
    velmo::program::LearnRecordsPtr r;
    r.learn_registers = new_record(velmo::TZ318_v1);
    r.learn_registers->add_np_track({4, 1, 0, 0}, Target::NpRegisters, 0, {11});
    r.infer_registers = new_record(velmo::TZ318_v1);
    r.infer_registers->add_np_track({4, 1, 0, 0}, Target::NpRegisters, 0, {12});
    r.memory = new_record(velmo::TZ318_v1);
    r.memory->add_fnp2_filters_track({4, 1, 0, 0}, {9, 8});
    r.memory_size = 2;
    return r;
  };

  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::TZ318_v1);
  s.serialize_scc_program(false, false, false, false, false, Shape{32, 24, 3}, Shape{4, 4, 10});
  s.serialize_layer_program(*c1, *c1, d, false, false, {}, false, false);
  s.serialize_learning_layer_program(*fc, false);
  s.finalize_pass();
  s.serialize_layer_program(*d, *c1, nullptr, true, false, {}, false, false);
  s.finalize_pass();
  s.serialize_epg_tracks(*c1, 1, 2, 1, false, true, false);
  s.record_dummy_desc_hdr(true);
  Written written;
  written.sizes = s.finalize("2.0.0+test", Shape{32, 24, 3}, Shape{4, 4, 10}, 2, 1, 4, true, 0x11, 0x22, {-3, 5},
                             {0.5f, 2.0f}, 4, &written.program, {make_pass({c1, fc}), make_pass({d})});
  return written;
}

Written const& written() {
  static const Written program = full_program();
  return program;
}

std::vector<uint8_t> const& sample() { return written().program; }

void expect_invalid(std::vector<uint8_t> const& bytes, std::string const& what) {
  try {
    ProgramInfo info(bytes.data(), bytes.size());
    ADD_FAILURE() << what << ": accepted";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid program") << what;
  }
}

uint32_t u32_at(std::vector<uint8_t> const& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::vector<uint8_t> size_prefixed(flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A hand-made program: one pass whose only record has one track of three words; the
// information part claims the span `span` for that track, lists `pass_spans` passes
// and describes the input and output given.
struct Handmade {
  fb::TrackSpan span{0, 0};
  size_t pass_spans = 1;
  std::vector<uint32_t> input_dims{1};
  std::vector<uint32_t> output_dims{1};
  bool has_activation = true;  // with 8 bits: one byte per output value
  uint8_t descriptor_slots = 0;
};

std::vector<uint8_t> handmade(Handmade const& h) {
  flatbuffers::FlatBufferBuilder data;
  auto words = data.CreateVector(std::vector<uint32_t>{1, 2, 3});
  auto track = fb::CreateTrack(data, words);
  auto record = fb::CreateRecord(data, data.CreateVector(std::vector<flatbuffers::Offset<fb::Track>>{track}));
  auto pass = fb::CreatePass(data, data.CreateVector(std::vector<flatbuffers::Offset<fb::Record>>{record}));
  const fb::DescHeader hdr(0, 0);
  data.FinishSizePrefixed(
      fb::CreateProgram(data, data.CreateVector(std::vector<flatbuffers::Offset<fb::Pass>>{pass}), 0, &hdr));

  flatbuffers::FlatBufferBuilder info;
  std::vector<flatbuffers::Offset<fb::PassSpans>> passes;
  for (size_t i = 0; i < h.pass_spans; ++i) {
    auto spans = info.CreateVectorOfStructs(&h.span, 1);
    auto record_spans = info.CreateVector(std::vector<flatbuffers::Offset<fb::RecordSpans>>{fb::CreateRecordSpans(info, spans)});
    passes.push_back(fb::CreatePassSpans(info, record_spans));
  }
  const fb::TrackSpan dummy(4, 0);
  info.FinishSizePrefixed(fb::CreateProgramInfo(
      info, info.CreateString("v"), fb::CreateDeviceVersion(info, 1), info.CreateVector(h.input_dims),
      info.CreateVector(h.output_dims), fb::IoType::Type0, fb::IoType::Type0, 8, h.has_activation, 0, 0,
      info.CreateVector(std::vector<int32_t>{}), info.CreateVector(std::vector<float>{}), h.descriptor_slots, 0,
      info.CreateVector(passes), 0, &dummy));

  auto bytes = size_prefixed(info);
  auto tail = size_prefixed(data);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST(ProgramInfo, ReadsBackEveryField) {
  const auto& program = sample();
  const ProgramInfo info(program.data(), program.size());

  EXPECT_EQ(info.version(), "2.0.0+test");
  auto const& v = info.device_version();
  EXPECT_EQ(std::make_tuple(v.vendor_id, v.product_id, v.major_rev, v.minor_rev),
            std::make_tuple(velmo::kVendorId, velmo::kProductIdV1, uint8_t(3), uint8_t(9)));
  EXPECT_EQ(info.input_dims(), (std::vector<uint32_t>{32, 24, 3}));
  EXPECT_EQ(info.output_dims(), (std::vector<uint32_t>{4, 4, 10}));
  EXPECT_EQ(info.input_type(), 2);
  EXPECT_EQ(info.output_type(), 1);
  EXPECT_EQ(info.output_bits(), 4);
  EXPECT_TRUE(info.has_activation());
  EXPECT_EQ(info.hrc_conv_param1(), 0x11u);
  EXPECT_EQ(info.hrc_conv_param0(), 0x22u);
  EXPECT_EQ(info.conversion_thresholds(), (std::vector<int32_t>{-3, 5}));
  EXPECT_EQ(info.conversion_scales(), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(info.descriptor_slots(), 4);
  ASSERT_EQ(info.epg_registers().size(), 2u);
  EXPECT_EQ(std::make_pair(info.epg_registers()[0].offset, info.epg_registers()[0].value), std::make_pair(0x10u, 1u));
  EXPECT_EQ(std::make_pair(info.epg_registers()[1].offset, info.epg_registers()[1].value),
            std::make_pair(0x14u, 0xffffffffu));

  // The parts: the size prefixes and the data part as the reader keeps it.
  EXPECT_EQ(info.info_size(), u32_at(program, 0));
  EXPECT_EQ(info.data_size(), u32_at(program, 4 + info.info_size()));
  EXPECT_EQ(8u + info.info_size() + info.data_size(), program.size());
  ASSERT_TRUE(info.has_data());
  EXPECT_EQ(info.data(), std::vector<uint8_t>(program.begin() + 4 + info.info_size(), program.end()));

  ASSERT_EQ(info.pass_spans().size(), 2u);
  auto const& p0 = info.pass_spans()[0];
  ASSERT_EQ(p0.record_spans.size(), 2u);  // input/output record and c1; fc's records join no pass
  // ConfigRegisters (8), 2 words at byte 64: word 1 = 8 | 2 << 4 | 64 << 16 = 0x00400028.
  EXPECT_EQ(info.words(p0.record_spans[0].track_spans.at(0)), (std::vector<uint32_t>{0, 0x00400028, 0xAB, 0xCD}));
  EXPECT_FALSE(p0.record_spans[0].fnp2_filters_span);
  // NP (1, 2, 0): word 0 = 0x0201; NpRegisters (7), 3 words: 0x37.
  EXPECT_EQ(info.words(p0.record_spans[1].track_spans.at(0)), (std::vector<uint32_t>{0x0201, 0x37, 1, 2, 3}));
  ASSERT_TRUE(p0.record_spans[1].fnp2_filters_span);
  EXPECT_EQ(p0.record_spans[1].fnp2_filters_span->ident, (ProgramInfo::NpIdent{1, 2, 0}));
  EXPECT_EQ(info.words(p0.record_spans[1].fnp2_filters_span->span), (std::vector<uint32_t>{5, 6, 7}));
  // Store (3, 0, 1, channel 5): ident 0x05010003, fifo 2, channel 3, 24 words.
  ASSERT_EQ(p0.skipdma_stores.size(), 1u);
  auto const& st = p0.skipdma_stores[0];
  EXPECT_EQ(std::make_tuple(st.ident, st.tnp_b, st.fifo_depth, st.channel, st.size),
            std::make_tuple(0x05010003u, uint8_t(0), uint8_t(2), uint8_t(3), 24u));
  EXPECT_TRUE(p0.skipdma_loads.empty());

  auto const& p1 = info.pass_spans()[1];
  ASSERT_EQ(p1.record_spans.size(), 1u);
  ASSERT_EQ(p1.record_spans[0].track_spans.size(), 2u);
  // NP (1, 1, 0), one word i: 0x101, 0x17, i.
  EXPECT_EQ(info.words(p1.record_spans[0].track_spans[1]), (std::vector<uint32_t>{0x101, 0x17, 1}));

  ASSERT_TRUE(info.learning_layer_info());
  auto const& l = *info.learning_layer_info();
  EXPECT_EQ(l.ident, (ProgramInfo::NpIdent{4, 1, 0}));
  // NP (4, 1, 0): word 0 = 4 | 1 << 8 = 0x104; one register word: 0x17.
  EXPECT_EQ(info.words(l.learn_registers), (std::vector<uint32_t>{0x104, 0x17, 11}));
  EXPECT_EQ(info.words(l.infer_registers), (std::vector<uint32_t>{0x104, 0x17, 12}));
  EXPECT_TRUE(l.memory.track_spans.empty());
  ASSERT_TRUE(l.memory.fnp2_filters_span);
  EXPECT_EQ(info.words(l.memory.fnp2_filters_span->span), (std::vector<uint32_t>{9, 8}));

  EXPECT_EQ(info.words(info.dummy_desc_hdr_span()), (std::vector<uint32_t>{0, 0x18}));
}

TEST(ProgramInfo, InformationPartAlone) {
  const auto& program = sample();
  const std::vector<uint8_t> part(program.begin(), program.begin() + 4 + u32_at(program, 0));
  // Alone, or followed by anything (the whole program).
  for (auto const* bytes : {&part, &program}) {
    const auto info = ProgramInfo::from_info_part(bytes->data(), bytes->size());
    EXPECT_EQ(info.output_dims(), (std::vector<uint32_t>{4, 4, 10}));
    EXPECT_EQ(info.pass_spans().size(), 2u);
    EXPECT_FALSE(info.has_data());
    EXPECT_EQ(info.data_size(), 0u);
    try {
      (void)info.words(info.dummy_desc_hdr_span());
      ADD_FAILURE() << "words without data";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), "Program data is not available");
    }
  }
  // The information part is no whole program.
  expect_invalid(part, "information part only");
  EXPECT_THROW(ProgramInfo::from_info_part(part.data(), part.size() - 1), std::runtime_error);
}

TEST(ProgramInfo, UnalignedBytesAreRead) {
  const auto& program = sample();
  std::vector<uint8_t> shifted(program.size() + 1);
  std::memcpy(shifted.data() + 1, program.data(), program.size());
  const ProgramInfo info(shifted.data() + 1, program.size());
  EXPECT_EQ(info.conversion_scales(), (std::vector<float>{0.5f, 2.0f}));
}

TEST(ProgramInfo, BytesThatAreNoProgram) {
  const auto& program = sample();
  const auto info_len = 4 + u32_at(program, 0);
  const std::vector<uint8_t> info(program.begin(), program.begin() + info_len);
  const std::vector<uint8_t> data(program.begin() + info_len, program.end());

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"size prefix past the end", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      {"zeros", std::vector<uint8_t>(64, 0)},
      {"text", std::vector<uint8_t>(200, 'x')},
  };
  auto swapped = data;
  swapped.insert(swapped.end(), info.begin(), info.end());
  cases.push_back({"parts swapped", swapped});
  auto trailing = program;
  trailing.insert(trailing.end(), 4, 0);
  cases.push_back({"trailing bytes", trailing});
  auto twice_info = info;
  twice_info.insert(twice_info.end(), info.begin(), info.end());
  cases.push_back({"information part twice", twice_info});
  auto twice_data = data;
  twice_data.insert(twice_data.begin(), data.begin(), data.end());
  cases.push_back({"data part twice", twice_data});
  // Flatbuffers that verify but do not describe their data part.
  cases.push_back({"span past the data", handmade({fb::TrackSpan(16, 100)})});
  cases.push_back({"span not on a word", handmade({fb::TrackSpan(14, 1)})});
  cases.push_back({"pass count differs", handmade({fb::TrackSpan(16, 1), 2})});
  for (auto const& c : cases) expect_invalid(c.bytes, c.what);

  // The hand-made program itself is fine once its span is right.
  const auto good = handmade({});
  EXPECT_NO_THROW(ProgramInfo(good.data(), good.size()));

  EXPECT_THROW(ProgramInfo(nullptr, 100), std::runtime_error);

  // A program information buffer without the fields always written.
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(fb::CreateProgramInfo(b, b.CreateString("v")));
  auto bare = size_prefixed(b);
  bare.insert(bare.end(), data.begin(), data.end());
  expect_invalid(bare, "fields missing");
}

// Dimensions and memory are bounded the same way for a whole program and for its
// information part alone (which counts no data part, so it may fit where the whole
// program does not). A refusal for memory (`needed` bytes, or `info_needed` for the
// information part, when not 0) says how much the program needs.
std::string refusal(uint64_t needed) {
  if (needed == 0) return "Invalid program";
  return "Invalid program: it needs " + std::to_string(needed) + " bytes of device memory, the device has 67108864";
}

void expect_limits(Handmade const& h, bool accepted, std::string const& what, bool info_accepted,
                   uint64_t needed = 0, uint64_t info_needed = 0) {
  const auto bytes = handmade(h);
  const size_t info_len = 4 + u32_at(bytes, 0);
  if (accepted) {
    EXPECT_NO_THROW(ProgramInfo(bytes.data(), bytes.size())) << what;
  } else {
    EXPECT_EQ(message_of<std::runtime_error>([&] { ProgramInfo(bytes.data(), bytes.size()); }), refusal(needed))
        << what;
  }
  if (info_accepted) {
    EXPECT_NO_THROW(ProgramInfo::from_info_part(bytes.data(), info_len)) << what;
    return;
  }
  EXPECT_EQ(message_of<std::runtime_error>([&] { (void)ProgramInfo::from_info_part(bytes.data(), info_len); }),
            refusal(info_needed))
      << what;
}

TEST(ProgramInfo, DimensionsAreOneToFourPositiveExtents) {
  struct Case {
    std::vector<uint32_t> input, output;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{8, 8, 1}, {2, 1, 3}, true},
      {{7}, {1, 2, 3, 4}, true},
      {{}, {2, 1, 3}, false},
      {{8, 8, 1}, {}, false},
      {{1, 1, 1, 1, 1}, {1}, false},
      {{1}, {1, 1, 1, 1, 1}, false},
      {{8, 0, 1}, {1}, false},
      {{1}, {2, 1, 0}, false},
  };
  for (auto const& c : cases) {
    Handmade h;
    h.input_dims = c.input;
    h.output_dims = c.output;
    expect_limits(h, c.accepted, "input of " + std::to_string(c.input.size()) + " dims, output of " +
                                     std::to_string(c.output.size()), c.accepted);
  }
}

TEST(ProgramInfo, MemoryNeedsAreBoundedByTheDeviceMemory) {
  constexpr uint64_t limit = 64ull << 20;
  static_assert(ProgramInfo::kDeviceMemoryBytes == limit);
  // Besides the output, a hand-made program needs: its one-value input (rounded to 4
  // bytes), one 16-byte input descriptor and its data part with the size prefix; no
  // FNP2 filters and no descriptor slots.
  const auto plain = handmade({});
  const uint32_t data_size = u32_at(plain, 4 + u32_at(plain, 0));
  const uint32_t rest = 4 + 16 + 4 + data_size;
  const uint32_t fitting = uint32_t(limit) - rest;  // a multiple of 4, as data_size is
  ASSERT_EQ(fitting % 4, 0u);

  // A refused program needs its output (rounded up to 4 bytes) plus `rest`; its
  // information part alone the same less the data part. Counts saturate at 2^64 - 1.
  struct Case {
    std::string what;
    std::vector<uint32_t> output;
    bool has_activation;
    uint8_t slots;
    bool accepted;
    bool info_accepted;  // without the data part (data_size bytes less)
    uint64_t needed, info_needed;
  };
  const uint32_t m = 0xffffffffu;
  const uint32_t info_fitting = fitting + data_size;
  const uint64_t flipped = 6442450952;  // 3 (2^31 + 2) = 6442450950, rounded up to 4
  const uint64_t saturated = ~uint64_t(0);
  const std::vector<Case> cases = {
      {"one-byte values filling the memory", {fitting}, true, 0, true, true, 0, 0},
      {"one value more (rounded up to 4 bytes)", {fitting + 1}, true, 0, false, true, limit + 4, 0},
      {"the same count of 4-byte values", {fitting / 4}, false, 0, true, true, 0, 0},
      {"one 4-byte value more", {fitting / 4 + 1}, false, 0, false, true, limit + 4, 0},
      {"a descriptor slot more than fits", {fitting}, true, 1, false, true, limit + 16, 0},
      {"information part filling the memory", {info_fitting}, true, 0, false, true, limit + data_size, 0},
      {"information part one value over", {info_fitting + 1}, true, 0, false, false, limit + data_size + 4,
       limit + 4},
      // A flipped high bit of one extent: 2 * 1 * 3 values become 2^31 + 2 * 1 * 3.
      {"2^31 + 2 by 1 by 3", {0x80000002u, 1, 3}, true, 0, false, false, flipped + rest, flipped + rest - data_size},
      // 2^128 values: the count must not wrap to something small.
      {"four extents of 2^32 - 1", {m, m, m, m}, false, 0, false, false, saturated, saturated},
      {"(2^32 - 1)^2 by 4", {m, m, 4}, true, 0, false, false, saturated, saturated},
  };
  for (auto const& c : cases) {
    Handmade h;
    h.output_dims = c.output;
    h.has_activation = c.has_activation;
    h.descriptor_slots = c.slots;
    expect_limits(h, c.accepted, c.what, c.info_accepted, c.needed, c.info_needed);
  }
  // The input counts as well: info_fitting + 4 input bytes where 4 fitted.
  Handmade big_input;
  big_input.input_dims = {4, info_fitting / 4 + 1};
  expect_limits(big_input, false, "input of one word more than fits", false, limit + data_size + 4, limit + 4);
}

// The sizes the serializer answers are those a reader of the program finds, and the
// memory worked out from them is the program's: input 32 x 24 x 3 = 2,304 bytes, one
// 16-byte input descriptor, 4 x 4 x 10 = 160 one-byte outputs (activation, 4 bits), the
// data part with its size prefix, FNP2 filters of 3 + 2 words = 20 bytes and 16 bytes
// for each of 4 descriptor slots in 2 passes = 128: 2,628 bytes besides the data part.
TEST(ProgramInfo, ProgramSizesAreTheSerializersAndTheMemoryIsWorkedOutFromThem) {
  auto const& [program, sizes] = written();
  const uint32_t info_len = 4 + u32_at(program, 0);
  const uint32_t data_size = u32_at(program, info_len);
  ASSERT_EQ(uint64_t(info_len) + 4 + data_size, program.size());
  auto expect_sizes = [&](velmo::ProgramSizes const& s, uint64_t program_bytes, uint64_t data, std::string const& what) {
    EXPECT_EQ(s.program_bytes, program_bytes) << what;
    EXPECT_EQ(s.input_dims, (std::vector<uint32_t>{32, 24, 3})) << what;
    EXPECT_EQ(s.output_dims, (std::vector<uint32_t>{4, 4, 10})) << what;
    EXPECT_TRUE(s.has_activation) << what;
    EXPECT_EQ(s.output_bits, 4u) << what;
    EXPECT_EQ(s.data_size, data) << what;
    EXPECT_EQ(s.fnp2_filters_words, 5u) << what;
    EXPECT_EQ(s.descriptor_slots, 4u) << what;
    EXPECT_EQ(s.passes, 2u) << what;
  };
  expect_sizes(sizes, program.size(), data_size, "written");
  expect_sizes(velmo::program_sizes(ProgramInfo(program.data(), program.size())), program.size(), data_size, "read");
  // The information part alone: its own bytes, no data part.
  const auto info_only = velmo::program_sizes(ProgramInfo::from_info_part(program.data(), info_len));
  expect_sizes(info_only, info_len, 0, "information part");

  EXPECT_EQ(velmo::input_memory_required(sizes), 2304u);
  EXPECT_EQ(velmo::input_descriptor_memory_required(sizes), 16u);
  EXPECT_EQ(velmo::output_memory_required(sizes), 160u);
  EXPECT_EQ(velmo::program_data_memory_required(sizes), 4u + data_size);
  EXPECT_EQ(velmo::extra_program_memory_required(sizes), 20u);
  EXPECT_EQ(velmo::program_descriptors_memory_required(sizes), 128u);
  EXPECT_EQ(velmo::total_memory_required(sizes), 2632u + data_size);
  // The information part is smaller than the rest the program needs.
  ASSERT_LT(info_len, 2628u);
  EXPECT_EQ(velmo::device_memory_needed(sizes), 2632u + data_size);
  EXPECT_EQ(velmo::device_memory_needed(info_only), 2632u);
  EXPECT_EQ(velmo::device_memory_refusal(sizes), std::nullopt);
}

TEST(ProgramInfo, EveryTruncationIsRefused) {
  const auto& program = sample();
  for (size_t n = 0; n < program.size(); ++n) {
    std::vector<uint8_t> cut(program.begin(), program.begin() + n);
    expect_invalid(cut, "first " + std::to_string(n) + " bytes");
  }
}

// Damaged programs are refused or read consistently; never a crash or an
// out-of-bounds read (the sanitizers watch).
TEST(ProgramInfo, RandomByteDamageNeverCrashes) {
  const auto& program = sample();
  std::mt19937 rng(20240607);
  std::uniform_int_distribution<size_t> pos(0, program.size() - 1);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> flips(1, 4);
  size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    auto damaged = program;
    for (int i = flips(rng); i > 0; --i) damaged[pos(rng)] ^= static_cast<uint8_t>(byte(rng));
    try {
      const ProgramInfo info(damaged.data(), damaged.size());
      // Accepted: every span resolves inside the data part.
      for (auto const& pass : info.pass_spans()) {
        for (auto const& record : pass.record_spans) {
          for (auto const& span : record.track_spans) EXPECT_EQ(info.words(span).size(), span.size);
          if (record.fnp2_filters_span) (void)info.words(record.fnp2_filters_span->span);
        }
      }
      (void)info.words(info.dummy_desc_hdr_span());
    } catch (std::runtime_error const& e) {
      // Damaged, or sound with an extent grown beyond what the device holds.
      const std::string text = e.what();
      const std::string prefix = "Invalid program: it needs ";
      const std::string suffix = " bytes of device memory, the device has 67108864";
      if (text != "Invalid program") {
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        ASSERT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
        EXPECT_GT(std::stoull(text.substr(prefix.size())), ProgramInfo::kDeviceMemoryBytes) << text;
      }
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(ProgramInfo, SimulatedChipsReadProgramsThroughIt) {
  velmo::install_sim_program_reader();  // other tests may have replaced it
  const auto& program = sample();
  auto loaded = velmo::sim::read_program(program.data(), program.size(), velmo::sim::ProgramPart::Whole);
  EXPECT_EQ(loaded.output_dims, (std::vector<uint32_t>{4, 4, 10}));
  EXPECT_EQ(loaded.output_bits, 4u);
  EXPECT_TRUE(loaded.has_activation);
  EXPECT_EQ(loaded.conversion_thresholds, (std::vector<int32_t>{-3, 5}));
  EXPECT_EQ(loaded.learn_mem, (std::vector<uint32_t>{9, 8}));  // the FNP2 filters

  auto info_only = velmo::sim::read_program(program.data(), 4 + u32_at(program, 0), velmo::sim::ProgramPart::InfoOnly);
  EXPECT_TRUE(info_only.learn_mem.empty());
  EXPECT_EQ(info_only.output_dims, (std::vector<uint32_t>{4, 4, 10}));

  std::vector<uint8_t> junk(32, 7);
  EXPECT_THROW(velmo::sim::read_program(junk.data(), junk.size(), velmo::sim::ProgramPart::Whole),
               std::runtime_error);
}

}  // namespace
