/*
 * Tests the serializer that turns recorder output into a two-part program: a size-prefixed
 * ProgramInfo flatbuffer followed by a size-prefixed Program flatbuffer that holds the DMA track
 * words. Most tests script the layer and I/O recorders (on_record, on_scc, on_learning, epg), then
 * drive a SequenceSerializer through serialize_version, the serialize_* calls, finalize_pass and
 * finalize, in that order. They read the bytes back through ProgramInfo, through decode_program,
 * or as raw flatbuffers tables looked up by field id. Those raw lookups pin the schema's field
 * numbers and struct layouts without going through the generated accessors. The last test checks
 * that the decode helper splits a track into header-plus-payload blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include <flatbuffers/flatbuffers.h>
#include <velmo/program_generated.h>
#include <velmo/program_info.h>
#include <velmo/sequence_serializer.h>

#include "support/program_decode.h"
#include "support/program_fixtures.h"

using velmo::HwVersion;
using velmo::LayerMapping;
using velmo::ProgramInfo;
using velmo::SequenceSerializer;
using velmo::Shape;
using velmo::dma::Target;
using velmo::hw::Ident;
using velmo::hw::Type;
using velmo::program::new_record;
using velmo::program::NpTrack;
using velmo::testing::component;
using velmo::testing::decode_program;
using velmo::testing::FakeDevice;
using velmo::testing::FakeLayer;
using velmo::testing::make_pass;
using velmo::testing::record_of_tracks;
using velmo::testing::ScriptedIoRecorder;
using velmo::testing::ScriptedLayerRecorder;
namespace fb = velmo::fb;

namespace {

// Header words of the stand-in DMA format, worked out by hand in each test:
//   word 0 = col | row << 8 | id << 16 | (channel & 0x7f) << 24 | xl << 31
//   word 1 = target | size << 4 | offset << 16 (size in 16-word units when xl)

std::vector<uint32_t> iota_words(size_t n, uint32_t first) {
  // The result counts up from `first`, so iota_words(3, 1) is {1, 2, 3}. Payloads of known content
  // can then be compared word by word, and long ones such as 300 words force XL blocks.
  std::vector<uint32_t> words(n);
  std::iota(words.begin(), words.end(), first);
  return words;
}

// Presence of a field, looked up by its id alone (vtable slot 4 + 2 * id), so the
// check does not lean on the generated accessors.
bool has_field(void const* table, int id) {
  // The vtable starts with two 16-bit sizes, so field id n sits at byte 4 + 2n; for example, id 14
  // is at 32. CheckField is false when that slot is missing or zero, so a scalar left at its
  // default counts as absent.
  return reinterpret_cast<flatbuffers::Table const*>(table)->CheckField(static_cast<flatbuffers::voffset_t>(4 + 2 * id));
}

// A field's value looked up by its id alone, as has_field does: T is the field's
// vector, string or table type (a pointer field), or its struct type with `struct_field`.
template <class T>
T const* pointer_field(void const* table, int id) {
  // GetPointer yields null for an absent field, which is why callers ASSERT_NE on the result
  // before dereferencing it.
  return reinterpret_cast<flatbuffers::Table const*>(table)->GetPointer<T const*>(
      static_cast<flatbuffers::voffset_t>(4 + 2 * id));
}
template <class T>
T const* struct_field(void const* table, int id) {
  // Structs are stored inline in their table, so this returns a pointer into the table's own
  // bytes, or null when the field is absent.
  return reinterpret_cast<flatbuffers::Table const*>(table)->GetStruct<T const*>(
      static_cast<flatbuffers::voffset_t>(4 + 2 * id));
}

template <class T>
std::vector<T> vector_field(void const* table, int id) {
  // pointer_field is used with the vector type, so an absent field is a null pointer here, not an
  // error.
  auto const* v = pointer_field<flatbuffers::Vector<T>>(table, id);
  // An absent vector and an empty one both come back as {}; tests that must tell them apart use
  // has_field instead.
  return v ? std::vector<T>(v->begin(), v->end()) : std::vector<T>{};
}

// The program begins with the info buffer's 4-byte size prefix; the part is that prefix plus
// `size` bytes, so a prefix of 100 gives the first 104 bytes. The program must hold at least 4
// bytes.
std::vector<uint8_t> info_part(std::vector<uint8_t> const& program) {
  uint32_t size;
  // memcpy reads the prefix without assuming that the vector's data is 4-byte aligned.
  std::memcpy(&size, program.data(), 4);
  return {program.begin(), program.begin() + 4 + size};
}

std::vector<uint8_t> data_part(std::vector<uint8_t> const& program) {
  // Everything after the info part, including the data buffer's own size prefix, which data_root
  // and the verifier expect.
  return {program.begin() + info_part(program).size(), program.end()};
}

fb::ProgramInfo const* info_root(std::vector<uint8_t> const& part) {
  // Skips the 4-byte prefix and reads the root offset, without verifying anything;
  // EverySpanReadsBackItsTrackWords runs the verifiers once.
  return flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(part.data());
}

fb::Program const* data_root(std::vector<uint8_t> const& part) {
  return flatbuffers::GetSizePrefixedRoot<fb::Program>(part.data());
}

// Puts the flatbuffer entry and the reader's entry into one tuple shape (ident, tnp_b, fifo_depth,
// channel, size), so both can be compared against the same expected Entry lists.
auto as_tuple(fb::SKipDmaInfoTrack const& t) {
  return std::make_tuple(t.ident(), t.tnp_b(), t.fifo_depth(), t.channel(), t.size());
}

auto as_tuple(ProgramInfo::SkipDmaInfo const& t) {
  return std::make_tuple(t.ident, t.tnp_b, t.fifo_depth, t.channel, t.size);
}

// The members are built in declaration order, so device and constraints exist before the two
// recorders that the constructor hands them to.
class SequenceSerializerTest : public ::testing::Test {
 protected:
  SequenceSerializerTest() : layer_recorder(device, constraints), io_recorder(device) {}

  // Every layer gets a mapping, even with no components; tests cast stored_mapping to
  // LayerMapping, and LearningLayerFailures relies on a mapping that has no component.
  std::shared_ptr<FakeLayer> layer(std::string name, std::vector<velmo::hw::Component> components = {}) {
    auto l = std::make_shared<FakeLayer>(std::move(name));
    l->map(std::move(components));
    return l;
  }

  // finalize with neutral sequence facts.
  std::vector<uint8_t> finish(SequenceSerializer& s, std::vector<std::shared_ptr<velmo::Sequence::Pass>> passes) {
    std::vector<uint8_t> program;
    // The arguments after the shapes are, in order: input type, output type, output bits,
    // has_activation, hrc_conv_param1, hrc_conv_param0, thresholds, scales and descriptor slots,
    // as FieldIdsAndStructLayoutsFollowTheFormat reads them back. Here they are all zero, false or
    // empty.
    s.finalize("2.0.0+test", Shape{8, 8, 3}, Shape{1, 1, 10}, 0, 0, 0, false, 0, 0, {}, {}, 0, &program, passes);
    return program;
  }

  FakeDevice device;
  velmo::HardwareConstraints constraints;
  ScriptedLayerRecorder layer_recorder;
  ScriptedIoRecorder io_recorder;
};

TEST_F(SequenceSerializerTest, EverySpanReadsBackItsTrackWords) {
  // conv1 lands in pass 0 after the input/output record, and fc in pass 1, so both pass layouts
  // and the cross-pass offsets are exercised.
  auto conv1 = layer("conv1", {component(Type::CNP1, {1, 2, 0, 0})});
  auto fc = layer("fc", {component(Type::FNP3, {1, 1, 0, 0})});

  // The input/output record gets two tracks: a short ConfigRegisters block and a 300-word HrcSram
  // block, too long for a plain block.
  io_recorder.on_scc = [] {
    auto r = new_record(velmo::Bench_v2);
    r->add_np_track({0, 0, 0, 0}, Target::ConfigRegisters, 4, {7, 8});
    r->add_np_track({0, 0, 0, 0}, Target::HrcSram, 40, iota_words(300, 1));  // XL: a track of its own
    return r;
  };
  // conv1's record mixes an NP track with an FNP2 filters track, which the serializer keeps apart
  // from the ordinary track spans.
  layer_recorder.on_record = [](velmo::Layer const& l) {
    if (l.get_name() == "fc") return record_of_tracks(3);
    auto r = new_record(velmo::Bench_v2);
    r->add_np_track({1, 2, 0, 0}, Target::NpRegisters, 0, {0xA, 0xB, 0xC});
    r->add_fnp2_filters_track({3, 1, 2, 0}, {5, 6, 7});
    return r;
  };

  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::Bench_v2);
  // The input/output block counts as one descriptor whatever its tracks, so 1, not 2.
  EXPECT_EQ(s.serialize_scc_program(false, true, false, true, true, Shape{8, 8, 3}, Shape{1, 1, 10}), 1);
  // conv1 counts 1: only its NP track is a descriptor, and the filters track adds none.
  EXPECT_EQ(s.serialize_layer_program(*conv1, *conv1, fc, false, true, {}, false, false), 1);
  s.finalize_pass();
  EXPECT_EQ(s.serialize_layer_program(*fc, *conv1, nullptr, true, false, {}, false, false), 3);
  s.finalize_pass();
  // Called after both passes, so the dummy header is the ConfigRegisters one-word header checked
  // at the end of this test.
  s.record_dummy_desc_hdr(true);
  const auto program = finish(s, {make_pass({conv1}), make_pass({fc})});

  // Each part is a size-prefixed buffer whose length is a multiple of 4, so the data
  // part starts 4-byte aligned; splitting at the first prefix gives both parts.
  const auto info = info_part(program);
  const auto data = data_part(program);
  EXPECT_EQ(info.size() % 4, 0u);
  uint32_t data_size;
  std::memcpy(&data_size, data.data(), 4);
  // The data part holds only its size-prefixed buffer, with nothing trailing it.
  EXPECT_EQ(data_size + 4u, data.size());
  flatbuffers::Verifier info_verifier(info.data(), info.size());
  // A nullptr identifier skips the file identifier check, so only the structure is verified.
  EXPECT_TRUE(info_verifier.VerifySizePrefixedBuffer<fb::ProgramInfo>(nullptr));
  flatbuffers::Verifier data_verifier(data.data(), data.size());
  EXPECT_TRUE(data_verifier.VerifySizePrefixedBuffer<fb::Program>(nullptr));

  const ProgramInfo reader(program.data(), program.size());
  // One span list per finalize_pass call, in the order the passes were closed.
  ASSERT_EQ(reader.pass_spans().size(), 2u);
  auto const& pass0 = reader.pass_spans()[0].record_spans;
  ASSERT_EQ(pass0.size(), 2u);

  // ConfigRegisters (8), 2 words, offset 4: word 1 = 8 | 2 << 4 | 4 << 16 = 0x00040028.
  ASSERT_EQ(pass0[0].track_spans.size(), 2u);
  // Word 0 is 0 because the block targets ident {0, 0, 0, 0}.
  EXPECT_EQ(reader.words(pass0[0].track_spans[0]), (std::vector<uint32_t>{0, 0x00040028, 7, 8}));
  // HrcSram (9), 300 words padded to 304 = 19 units, offset 40, XL:
  // word 0 = 1 << 31; word 1 = 9 | 19 << 4 | 40 << 16 = 0x00280139.
  auto xl = iota_words(300, 1);
  // The XL header goes in front of the payload: 300 words round up to 19 units of 16, which is 304
  // words, and the 4 extra words are zeros.
  xl.insert(xl.begin(), {0x80000000u, 0x00280139u});
  xl.resize(2 + 304, 0u);
  EXPECT_EQ(reader.words(pass0[0].track_spans[1]), xl);

  // NP (1, 2, 0), NpRegisters (7), 3 words: word 0 = 1 | 2 << 8; word 1 = 7 | 3 << 4.
  ASSERT_EQ(pass0[1].track_spans.size(), 1u);
  EXPECT_EQ(reader.words(pass0[1].track_spans[0]), (std::vector<uint32_t>{0x0201, 0x37, 0xA, 0xB, 0xC}));
  // The filters track appears only as fnp2_filters_span, not among track_spans, which is why
  // conv1's record shows just one track span.
  ASSERT_TRUE(pass0[1].fnp2_filters_span);
  EXPECT_EQ(pass0[1].fnp2_filters_span->ident, (ProgramInfo::NpIdent{3, 1, 2}));
  EXPECT_EQ(reader.words(pass0[1].fnp2_filters_span->span), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_FALSE(pass0[0].fnp2_filters_span);

  // Track i of the fc record: NP (1, 1, 0), NpRegisters, 1 word i: 0x101, 7 | 1 << 4.
  auto const& pass1 = reader.pass_spans()[1].record_spans;
  ASSERT_EQ(pass1.size(), 1u);
  ASSERT_EQ(pass1[0].track_spans.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.words(pass1[0].track_spans[i]), (std::vector<uint32_t>{0x101, 0x17, i})) << i;
  }

  // The dummy header: ConfigRegisters, 1 word, offset 0 to {0, 0, 0, 0}: 0 and 0x18.
  EXPECT_EQ(reader.dummy_desc_hdr_span().size, 2u);
  EXPECT_EQ(reader.words(reader.dummy_desc_hdr_span()), (std::vector<uint32_t>{0, 0x18}));

  // The decode helper sees the same blocks.
  auto decoded = decode_program(program);
  ASSERT_EQ(decoded.passes.size(), 2u);
  auto blocks = decoded.passes[0][0].blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].target, Target::ConfigRegisters);
  EXPECT_EQ(blocks[0].offset, 4);
  EXPECT_EQ(blocks[0].payload, (std::vector<uint32_t>{7, 8}));
  EXPECT_TRUE(blocks[1].xl);
  // 304 words: the decoder returns the padded XL payload, not the 300 words that were written.
  EXPECT_EQ(blocks[1].payload.size(), 304u);
}

// Empty inputs, such as a record with no track, an empty track and a pass with no record, must
// still produce vectors where the reader expects them, while scalars at their defaults are
// omitted.
TEST_F(SequenceSerializerTest, FieldsWrittenOnlyWhenTheyHoldSomething) {
  auto conv1 = layer("conv1");
  layer_recorder.on_record = [](velmo::Layer const&) {
    auto r = new_record(velmo::Bench_v2);
    r->tracks.emplace_back();  // an empty track
    return r;
  };

  SequenceSerializer s(layer_recorder, io_recorder);
  // Only vendor_id is non-zero, so only version field 0 is expected to be stored.
  s.serialize_version(HwVersion{0x56, 0, 0, 0});
  // The default scripted input/output record has no track, so records->Get(0) below is a record
  // whose track list is empty.
  s.serialize_scc_program(false, true, false, true, true, Shape{8, 8, 3}, Shape{1, 1, 10});  // no track
  s.serialize_layer_program(*conv1, *conv1, nullptr, false, false, {}, false, false);
  s.finalize_pass();
  // A second pass that receives no record: its Program entry gets an empty records vector, but its
  // span entry gets no record_spans.
  s.finalize_pass();  // a pass without record
  s.record_dummy_desc_hdr(false);
  const auto program = finish(s, {make_pass({conv1}), make_pass()});

  const auto data = data_part(program);
  auto const* prog = data_root(data);
  EXPECT_TRUE(has_field(prog, 0));
  EXPECT_FALSE(has_field(prog, 1));  // no learning layer
  // record_dummy_desc_hdr(false) leaves the header at 0, yet the struct is still written, because
  // the info part's span must point at it.
  EXPECT_TRUE(has_field(prog, 2));   // dummy header always, both words 0 with one pass
  EXPECT_EQ(prog->dummy_desc_hdr()->word0(), 0u);
  EXPECT_EQ(prog->dummy_desc_hdr()->word1(), 0u);

  ASSERT_EQ(prog->passes()->size(), 2u);
  auto const* records = prog->passes()->Get(0)->records();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE(has_field(records->Get(0), 0));  // tracks, empty
  EXPECT_EQ(records->Get(0)->tracks()->size(), 0u);
  EXPECT_FALSE(has_field(records->Get(0), 1));
  auto const* empty_track = records->Get(1)->tracks()->Get(0);
  EXPECT_TRUE(has_field(empty_track, 0));
  EXPECT_EQ(empty_track->words()->size(), 0u);
  EXPECT_TRUE(has_field(prog->passes()->Get(1), 0));  // records, empty
  EXPECT_EQ(prog->passes()->Get(1)->records()->size(), 0u);

  const auto info = info_part(program);
  auto const* pi = info_root(info);
  // Written here: version string, device version, both dims lists, the conversion lists,
  // pass_spans and the dummy span. Ids 4 to 9 and 12 are the scalars that finish passes as zero or
  // false, so they fall back to defaults and are absent; ids 13 and 15 have nothing to hold here.
  for (int id : {0, 1, 2, 3, 10, 11, 14, 16}) EXPECT_TRUE(has_field(pi, id)) << id;
  for (int id : {4, 5, 6, 7, 8, 9, 12, 13, 15}) EXPECT_FALSE(has_field(pi, id)) << id;
  // The conversion lists are present but empty, so the reader sees empty lists instead of missing
  // fields.
  EXPECT_EQ(pi->conversion_thresholds()->size(), 0u);
  EXPECT_EQ(pi->conversion_scales()->size(), 0u);

  auto const* version = pi->device_version();
  EXPECT_TRUE(has_field(version, 0));
  for (int id : {1, 2, 3}) EXPECT_FALSE(has_field(version, id)) << id;
  EXPECT_EQ(version->vendor_id(), 0x56);

  auto const* spans = pi->pass_spans();
  ASSERT_EQ(spans->size(), 2u);
  auto const* first = spans->Get(0);
  EXPECT_FALSE(has_field(first, 1));  // no skip DMA
  EXPECT_FALSE(has_field(first, 2));
  ASSERT_EQ(first->record_spans()->size(), 2u);
  // The empty input/output record still carries an empty track_spans vector, while its filters
  // span, id 1, is left out.
  EXPECT_TRUE(has_field(first->record_spans()->Get(0), 0));
  EXPECT_EQ(first->record_spans()->Get(0)->track_spans()->size(), 0u);
  EXPECT_FALSE(has_field(first->record_spans()->Get(0), 1));
  auto const* empty_span = first->record_spans()->Get(1)->track_spans()->Get(0);
  // An empty track gives a zero-size span, but its offset is still exact, as the next check shows.
  EXPECT_EQ(empty_span->size(), 0u);
  // An empty vector's span points just past its length word.
  EXPECT_EQ(empty_span->offset(),
            static_cast<uint32_t>(reinterpret_cast<uint8_t const*>(empty_track->words()) + 4 - data.data()));
  EXPECT_FALSE(has_field(spans->Get(1), 0));  // the pass without record

  // The dummy span points at the header even when it holds zeros.
  EXPECT_EQ(pi->dummy_desc_hdr_span()->offset(),
            static_cast<uint32_t>(reinterpret_cast<uint8_t const*>(prog->dummy_desc_hdr()) - data.data()));
  EXPECT_EQ(pi->dummy_desc_hdr_span()->size(), 2u);
}

TEST_F(SequenceSerializerTest, FieldIdsAndStructLayoutsFollowTheFormat) {
  // The byte sizes and alignments fix the on-disk layout: NpIdent is 3 packed bytes, and both
  // 12-byte structs put a 4-byte field at each end with single bytes and a pad byte between them.
  static_assert(sizeof(fb::NpIdent) == 3 && alignof(fb::NpIdent) == 1);
  static_assert(sizeof(fb::DescHeader) == 8 && sizeof(fb::TrackSpan) == 8 && sizeof(fb::RegisterValue) == 8);
  static_assert(sizeof(fb::FiltersTrackSpan) == 12 && alignof(fb::FiltersTrackSpan) == 4);
  static_assert(sizeof(fb::SKipDmaInfoTrack) == 12 && alignof(fb::SKipDmaInfoTrack) == 4);
  static_assert(std::is_same_v<std::underlying_type_t<fb::IoType>, int8_t>);

  auto c1 = layer("c1", {component(Type::CNP1, {1, 2, 0, 0})});
  auto& m = static_cast<LayerMapping&>(*c1->stored_mapping);
  // A single store engine with the ident {3, 1, 0, 2} is enough to check the 12-byte skip-DMA
  // entry byte by byte.
  m.skipdma_stores = {component(Type::SKIP_DMA_STORE, {3, 1, 0, 2})};
  m.skipdma_store_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{6, 1, 9});
  // A 64 x 1 x 1 output at 1 bit gives the store size ceil(1 * 64 / 32) * 1 * 1 = 2 that is
  // checked below.
  c1->output = Shape{64, 1, 1};
  c1->out_bits = 1;
  layer_recorder.on_record = [](velmo::Layer const&) {
    auto r = new_record(velmo::Bench_v2);
    // The filters track ident has a fourth value, 7, but NpIdent holds only column, row and id, so
    // bytes 8 to 10 are checked and byte 11 must stay 0.
    r->add_fnp2_filters_track({4, 5, 6, 7}, {1});
    return r;
  };

  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::TZ318_v1);
  s.serialize_layer_program(*c1, *c1, nullptr, false, false, {}, false, false);
  s.finalize_pass();
  std::vector<uint8_t> program;
  // Every scalar is non-zero here, so each one is actually stored and readable by id.
  s.finalize("v", Shape{8, 8, 3}, Shape{1, 1, 10}, 2, 1, 4, true, 0x11, 0x22, {-3}, {0.5f}, 5, &program,
             {make_pass({c1})});

  const auto info = info_part(program);
  auto const* table = reinterpret_cast<flatbuffers::Table const*>(info_root(info));
  // ProgramInfo ids: 4 input_type, 5 output_type, 6 output_bits, 7 has_activation,
  // 8 hrc_conv_param1, 9 hrc_conv_param0, 12 descriptor_slots.
  EXPECT_EQ(table->GetField<int8_t>(4 + 2 * 4, 0), 2);
  EXPECT_EQ(table->GetField<int8_t>(4 + 2 * 5, 0), 1);
  EXPECT_EQ(table->GetField<uint8_t>(4 + 2 * 6, 0), 4);
  EXPECT_EQ(table->GetField<uint8_t>(4 + 2 * 7, 0), 1);
  EXPECT_EQ(table->GetField<uint32_t>(4 + 2 * 8, 0), 0x11u);
  EXPECT_EQ(table->GetField<uint32_t>(4 + 2 * 9, 0), 0x22u);
  EXPECT_EQ(table->GetField<uint8_t>(4 + 2 * 12, 0), 5);
  // The fields always written, read by id too, so that two of them swapped in the
  // schema would not go unseen: 0 version, 1 device_version (ids 0-3 vendor_id,
  // product_id, major_rev, minor_rev: TZ318_v1 is 0x56, 0xA1, 3, 9), 2 input_dims,
  // 3 output_dims, 10 conversion_thresholds, 11 conversion_scales, 14 pass_spans (one
  // pass) and 16 dummy_desc_hdr_span (two words).
  ASSERT_NE(pointer_field<flatbuffers::String>(table, 0), nullptr);
  EXPECT_EQ(pointer_field<flatbuffers::String>(table, 0)->str(), "v");
  // device_version is a nested table, read through the same id arithmetic as its parent.
  auto const* version = pointer_field<flatbuffers::Table>(table, 1);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->GetField<uint8_t>(4 + 2 * 0, 0), 0x56);
  EXPECT_EQ(version->GetField<uint8_t>(4 + 2 * 1, 0), 0xA1);
  EXPECT_EQ(version->GetField<uint8_t>(4 + 2 * 2, 0), 3);
  EXPECT_EQ(version->GetField<uint8_t>(4 + 2 * 3, 0), 9);
  EXPECT_EQ(vector_field<uint32_t>(table, 2), (std::vector<uint32_t>{8, 8, 3}));
  EXPECT_EQ(vector_field<uint32_t>(table, 3), (std::vector<uint32_t>{1, 1, 10}));
  EXPECT_EQ(vector_field<int32_t>(table, 10), (std::vector<int32_t>{-3}));
  EXPECT_EQ(vector_field<float>(table, 11), (std::vector<float>{0.5f}));
  ASSERT_NE(pointer_field<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>>(table, 14), nullptr);
  EXPECT_EQ(pointer_field<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>>(table, 14)->size(), 1u);
  // dummy_desc_hdr_span is an inline struct field of ProgramInfo, so GetStruct is used and not
  // GetPointer.
  ASSERT_NE(struct_field<fb::TrackSpan>(table, 16), nullptr);
  EXPECT_EQ(struct_field<fb::TrackSpan>(table, 16)->size(), 2u);

  // Skip-DMA entry bytes: ident col 3, row 1, id 0, channel 2 (lowest byte first),
  // tnp_b 0, fifo_depth 6, channel 9, one zero pad byte, size = ceil(1 * 64 / 32) * 1 * 1 = 2.
  auto const* stores = info_root(info)->pass_spans()->Get(0)->skipdma_stores();
  ASSERT_EQ(stores->size(), 1u);
  const uint8_t expected_store[12] = {3, 1, 0, 2, 0, 6, 9, 0, 2, 0, 0, 0};
  // memcmp compares all 12 bytes, the pad byte included, so the layout and the pad byte's zero
  // value are both checked.
  EXPECT_EQ(std::memcmp(stores->Get(0), expected_store, 12), 0);

  // Filters span bytes: offset, size 1, then col 4, row 5, id 6 and a zero pad byte.
  auto const* filters = info_root(info)->pass_spans()->Get(0)->record_spans()->Get(0)->fnp2_filters_span();
  ASSERT_NE(filters, nullptr);
  // Bytes 0 to 3 hold the offset, which depends on where the filters words land in the data part,
  // so only the size and the ident bytes are checked.
  uint8_t bytes[12];
  std::memcpy(bytes, filters, 12);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[8], 4);
  EXPECT_EQ(bytes[9], 5);
  EXPECT_EQ(bytes[10], 6);
  EXPECT_EQ(bytes[11], 0);

  // Program id 0 holds the one pass, id 2 is the dummy header struct, the span of id 16
  // above points at it.
  const auto data = data_part(program);
  auto const* prog = reinterpret_cast<flatbuffers::Table const*>(data_root(data));
  ASSERT_NE(pointer_field<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>>(prog, 0), nullptr);
  EXPECT_EQ(pointer_field<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>>(prog, 0)->size(), 1u);
  // The dummy header is an inline struct of the Program table, id 2, so its address lies inside
  // the data part.
  auto const* header = struct_field<fb::DescHeader>(prog, 2);
  ASSERT_NE(header, nullptr);
  // The offset matches the header's position in the data part, counted from its size prefix.
  EXPECT_EQ(struct_field<fb::TrackSpan>(table, 16)->offset(),
            static_cast<uint32_t>(reinterpret_cast<uint8_t const*>(header) - data.data()));
}

// 255 is the largest count that fits 8 bits, so the third case sits exactly on the limit.
TEST_F(SequenceSerializerTest, DescriptorCountsOfLayerRecords) {
  struct Case {
    size_t tracks;
    bool fnp2;
    uint8_t count;
  };
  for (auto c : {Case{0, false, 0}, Case{3, true, 3}, Case{255, false, 255}}) {
    auto l = layer("l");
    // c is captured by reference and stays alive for the loop iteration, during which the
    // serializer calls on_record.
    layer_recorder.on_record = [&](velmo::Layer const&) {
      auto r = record_of_tracks(c.tracks);
      if (c.fnp2) r->add_fnp2_filters_track({1, 0, 0, 0}, {1, 2});  // external memory, no descriptor
      return r;
    };
    SequenceSerializer s(layer_recorder, io_recorder);
    // serialize_layer returns the descriptor count and the record's table, without joining any
    // pass.
    auto [count, table] = s.serialize_layer(*l, *l, nullptr, false, false, {}, false, false);
    EXPECT_EQ(count, c.count) << c.tracks;
    EXPECT_FALSE(table.IsNull());
    EXPECT_TRUE(s.records.empty());  // serialize_layer adds to no list
  }

  // The input/output block is one descriptor whatever its tracks.
  io_recorder.on_scc = [] { return record_of_tracks(2); };
  SequenceSerializer s(layer_recorder, io_recorder);
  EXPECT_EQ(s.serialize_scc_program(true, false, false, false, false, Shape{8, 8, 3}, Shape{1, 1, 10}), 1);
  EXPECT_EQ(s.records.size(), 1u);
}

// 8-bit descriptor counts would wrap (300 tracks counted as 44); such a record is
// refused for its layer instead, and the pass keeps what came before.
TEST_F(SequenceSerializerTest, RecordWithMoreDescriptorsThanCountableIsRefused) {
  auto ok = layer("ok");
  auto big = layer("big");
  // 256 is the first count that 8 bits cannot hold, and 300 would wrap to 44.
  for (size_t tracks : {256u, 300u}) {
    // Only `big` gets the oversized record, so the `ok` record before it shows what the pass
    // keeps.
    layer_recorder.on_record = [&](velmo::Layer const& l) { return record_of_tracks(l.get_name() == "big" ? tracks : 1); };
    SequenceSerializer s(layer_recorder, io_recorder);
    s.serialize_version(velmo::Bench_v2);
    EXPECT_EQ(s.serialize_layer_program(*ok, *ok, nullptr, false, false, {}, false, false), 1);
    try {
      // Passes `ok` as the first layer; the message names `big`, the layer being programmed.
      s.serialize_layer_program(*big, *ok, nullptr, false, false, {}, false, false);
      FAIL() << "no error for " << tracks << " tracks";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), "Error when programming layer 'big': Too many DMA descriptors: " +
                                           std::to_string(tracks) + " (at most 255)");
    }
    // Closing the pass after the failure must still work and hold only the `ok` record.
    s.finalize_pass();
    const auto decoded = decode_program(finish(s, {make_pass({ok, big})}));
    EXPECT_EQ(decoded.passes.at(0).size(), 1u);
  }
}

TEST_F(SequenceSerializerTest, RecorderErrorsCarryTheLayerName) {
  auto conv1 = layer("conv1");
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  // The first two standard exceptions are caught as std::runtime_error, so the invalid_argument
  // comes back re-raised as a runtime_error carrying the same text.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("boom"); }, "Error when programming layer 'conv1': boom"},
      {[] { throw std::invalid_argument("bad value"); }, "Error when programming layer 'conv1': bad value"},
      // A block that fits no track, raised inside the recorder.
      {[] { new_record(velmo::Bench_v2)->add_np_track({1, 0, 0, 0}, Target::NpWeights, 0, iota_words(65534, 0)); },
       "Error when programming layer 'conv1': Error generating NP program"},
  };
  for (auto const& c : cases) {
    // The recorder throws only for conv1, so the wrapper must name the layer whose record failed.
    layer_recorder.on_record = [&](velmo::Layer const& l) -> std::unique_ptr<velmo::program::Record> {
      if (l.get_name() == "conv1") c.raise();
      return record_of_tracks(1);
    };
    SequenceSerializer s(layer_recorder, io_recorder);
    try {
      s.serialize_layer_program(*conv1, *conv1, nullptr, false, false, {}, false, false);
      FAIL() << "no error for " << c.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // Only standard exceptions are replaced.
  layer_recorder.on_record = [](velmo::Layer const&) -> std::unique_ptr<velmo::program::Record> { throw 42; };
  SequenceSerializer s(layer_recorder, io_recorder);
  EXPECT_THROW(s.serialize_layer_program(*conv1, *conv1, nullptr, false, false, {}, false, false), int);
}

TEST_F(SequenceSerializerTest, RecorderCallsGetTheirArgumentsUnchanged) {
  auto first = layer("first");
  auto mid = layer("mid");
  auto next = layer("next");
  // Offset 0x10 is written twice: both writes must be kept, in order, and not merged into one.
  io_recorder.epg = {{0x10, 1}, {0x14, 0xffffffff}, {0x10, 3}};

  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::Bench_v2);
  // The argument order is input_on_hrc, input_type_zero, hrc_only, output_type_zero, output_8bit,
  // then the input and output shapes; the values alternate so that a swap would show.
  s.serialize_scc_program(true, false, true, false, true, Shape{32, 24, 3}, Shape{4, 4, 10});
  const std::vector<Ident> excluded = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // Arguments after the layers: next-pass layer, pass_input, pass_output, excluded NPs,
  // registers_only and padded_output, each set to a value that differs from its neighbours.
  s.serialize_layer_program(*mid, *first, next, true, false, excluded, true, true);
  s.serialize_layer_program(*mid, *first, nullptr, false, true, {}, false, false);
  // After the layer: first column 2, last column 9, count 1, hrc_only, multi_pass,
  // input_type_zero.
  s.serialize_epg_tracks(*first, 2, 9, 1, true, false, true);
  s.finalize_pass();

  ASSERT_EQ(io_recorder.scc_calls.size(), 1u);
  auto const& scc = io_recorder.scc_calls[0];
  EXPECT_EQ(std::make_tuple(scc.input_on_hrc, scc.input_type_zero, scc.hrc_only, scc.output_type_zero, scc.output_8bit),
            std::make_tuple(true, false, true, false, true));
  EXPECT_EQ(scc.input_shape, (Shape{32, 24, 3}));
  EXPECT_EQ(scc.output_shape, (Shape{4, 4, 10}));

  ASSERT_EQ(layer_recorder.calls.size(), 2u);
  auto const& c0 = layer_recorder.calls[0];
  EXPECT_EQ(std::make_tuple(c0.layer, c0.first_layer, c0.next_pass_layer), std::make_tuple("mid", "first", "next"));
  EXPECT_EQ(std::make_tuple(c0.pass_input, c0.pass_output, c0.registers_only, c0.padded_output),
            std::make_tuple(true, false, true, true));
  EXPECT_EQ(c0.excluded_nps, excluded);
  auto const& c1 = layer_recorder.calls[1];
  EXPECT_EQ(c1.next_pass_layer, "");
  EXPECT_EQ(std::make_tuple(c1.pass_input, c1.pass_output, c1.registers_only, c1.padded_output),
            std::make_tuple(false, true, false, false));

  ASSERT_EQ(io_recorder.epg_calls.size(), 1u);
  auto const& e = io_recorder.epg_calls[0];
  EXPECT_EQ(e.first_layer, "first");
  EXPECT_EQ(std::make_tuple(e.first_col, e.last_col, e.count, e.hrc_only, e.multi_pass, e.input_type_zero),
            std::make_tuple(uint8_t(2), uint8_t(9), uint8_t(1), true, false, true));

  // The EPG writes land in the program information in the recorder's order.
  const auto program = finish(s, {make_pass({first, mid})});
  const ProgramInfo reader(program.data(), program.size());
  ASSERT_EQ(reader.epg_registers().size(), 3u);
  EXPECT_EQ(reader.epg_registers()[1].offset, 0x14u);
  EXPECT_EQ(reader.epg_registers()[1].value, 0xffffffffu);
  EXPECT_EQ(reader.epg_registers()[2].value, 3u);
}

// np_layer is 3 and input_np_layer is 7: the recorder must see 7 while recording, and 3 must be
// back afterwards.
TEST_F(SequenceSerializerTest, UnusedNpsProgramUsesTheInputNumberAndRestoresIt) {
  auto first = layer("first");
  auto next = layer("next", {component(Type::CNP1, {2, 1, 0, 0})});
  auto& m = static_cast<LayerMapping&>(*next->stored_mapping);
  m.np_layer = 3;
  m.input_np_layer = 7;
  const std::vector<Ident> used = {{1, 1, 0, 0}, {1, 1, 1, 0}};

  layer_recorder.on_record = [](velmo::Layer const&) { return record_of_tracks(2); };
  SequenceSerializer s(layer_recorder, io_recorder);
  // The call returns the record's two tracks as its descriptor count and appends the record to the
  // pass.
  EXPECT_EQ(s.serialize_unused_nps_program(next, first, used), 2);
  EXPECT_EQ(m.np_layer, 3);
  EXPECT_EQ(s.records.size(), 1u);
  ASSERT_EQ(layer_recorder.calls.size(), 1u);
  auto const& call = layer_recorder.calls[0];
  EXPECT_EQ(call.np_layer, 7);  // as the recorder saw it
  // The next-pass layer is the layer itself, and excluded_nps is the `used` list, so the registers
  // go only to NPs outside it.
  EXPECT_EQ(std::make_tuple(call.layer, call.first_layer, call.next_pass_layer),
            std::make_tuple("next", "first", "next"));
  EXPECT_EQ(std::make_tuple(call.pass_input, call.pass_output, call.registers_only, call.padded_output),
            std::make_tuple(false, false, true, false));
  EXPECT_EQ(call.excluded_nps, used);

  // Also when recording fails.
  layer_recorder.on_record = [](velmo::Layer const&) -> std::unique_ptr<velmo::program::Record> {
    throw std::runtime_error("no NP left");
  };
  try {
    s.serialize_unused_nps_program(next, first, used);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Error when programming layer 'next': no NP left");
  }
  EXPECT_EQ(m.np_layer, 3);
  layer_recorder.on_record = [](velmo::Layer const&) -> std::unique_ptr<velmo::program::Record> { throw 1; };
  EXPECT_THROW(s.serialize_unused_nps_program(next, first, used), int);
  EXPECT_EQ(m.np_layer, 3);
}

TEST_F(SequenceSerializerTest, LearningLayerRecordsAndTheirSpans) {
  struct Case {
    bool fnp2;
    uint8_t count;
  };
  // The FnpRam memory track adds one descriptor, and the filters track that replaces it adds none,
  // hence 2 against 1.
  for (auto c : {Case{false, 2}, Case{true, 1}}) {
    auto fc = layer("fc", {component(c.fnp2 ? Type::FNP2 : Type::FNP3, {2, 3, 1, 0})});
    layer_recorder.on_learning = [&](velmo::Layer const&) {
      velmo::program::LearnRecordsPtr r;
      r.learn_registers = new_record(velmo::Duet_v1);
      r.learn_registers->add_np_track({2, 3, 1, 0}, Target::NpRegisters, 0, {1, 2});
      r.infer_registers = new_record(velmo::Duet_v1);
      r.infer_registers->add_np_track({2, 3, 1, 0}, Target::NpRegisters, 0, {3});
      r.memory = new_record(velmo::Duet_v1);
      if (c.fnp2) {
        r.memory->add_fnp2_filters_track({2, 3, 1, 0}, {9, 8, 7});
      } else {
        r.memory->add_np_track({2, 3, 1, 0}, Target::FnpRam, 0, {4, 5, 6});
      }
      // memory_size is copied through unchanged and read back below, both by the decoder and
      // through the info part.
      r.memory_size = 77;
      return r;
    };

    SequenceSerializer s(layer_recorder, io_recorder);
    s.serialize_version(velmo::Duet_v1);
    EXPECT_EQ(s.serialize_learning_layer_program(*fc, true), c.count);
    // The learning records are stored apart from the pass records, so the pass itself stays empty.
    EXPECT_TRUE(s.records.empty());  // the learning records join no pass
    s.finalize_pass();
    const auto program = finish(s, {make_pass({fc})});

    const auto decoded = decode_program(program);
    EXPECT_TRUE(decoded.passes.at(0).empty());
    ASSERT_TRUE(decoded.learning);
    // The learning entry takes column, row and id from the layer's component {2, 3, 1, 0}.
    EXPECT_EQ(std::make_tuple(decoded.learning->col, decoded.learning->row, decoded.learning->id),
              std::make_tuple(uint8_t(2), uint8_t(3), uint8_t(1)));
    EXPECT_EQ(decoded.learning->memory_size, 77u);

    const ProgramInfo reader(program.data(), program.size());
    ASSERT_TRUE(reader.learning_layer_info());
    auto const& l = *reader.learning_layer_info();
    EXPECT_EQ(l.ident, (ProgramInfo::NpIdent{2, 3, 1}));
    // NP (2, 3, 1): word 0 = 2 | 3 << 8 | 1 << 16 = 0x00010302; NpRegisters, n words: 7 | n << 4.
    EXPECT_EQ(reader.words(l.learn_registers), (std::vector<uint32_t>{0x00010302, 0x27, 1, 2}));
    // infer_registers holds one word, so word 1 is 7 | 1 << 4 = 0x17.
    EXPECT_EQ(reader.words(l.infer_registers), (std::vector<uint32_t>{0x00010302, 0x17, 3}));

    const auto info = info_part(program);
    auto const* memory = info_root(info)->learning_layer_info()->memory();
    if (c.fnp2) {
      // Memory as a filters track: only the filters span, id 1, is written, and the track list, id
      // 0, is not.
      EXPECT_FALSE(has_field(memory, 0));
      ASSERT_TRUE(l.memory.fnp2_filters_span);
      EXPECT_EQ(l.memory.fnp2_filters_span->ident, (ProgramInfo::NpIdent{2, 3, 1}));
      EXPECT_EQ(reader.words(l.memory.fnp2_filters_span->span), (std::vector<uint32_t>{9, 8, 7}));
    } else {
      // Memory as a plain track: the reverse of the case above, with track_spans written and no
      // filters span.
      EXPECT_FALSE(has_field(memory, 1));
      ASSERT_EQ(l.memory.track_spans.size(), 1u);
      // FnpRam (6), 3 words: 6 | 3 << 4 = 0x36; the header stays in front of the image.
      EXPECT_EQ(reader.words(l.memory.track_spans[0]), (std::vector<uint32_t>{0x00010302, 0x36, 4, 5, 6}));
    }
  }
}

TEST_F(SequenceSerializerTest, LearningLayerFailures) {
  auto fc = layer("fc", {component(Type::FNP3, {2, 3, 1, 0})});
  layer_recorder.on_learning = [](velmo::Layer const&) -> velmo::program::LearnRecordsPtr {
    throw std::runtime_error("Learning not implemented on v2.");
  };
  SequenceSerializer s(layer_recorder, io_recorder);
  try {
    s.serialize_learning_layer_program(*fc, false);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Error when programming layer 'fc': Learning not implemented on v2.");
  }

  // Records the learning information could not locate are refused for the layer.
  layer_recorder.on_learning = [](velmo::Layer const&) {
    velmo::program::LearnRecordsPtr r;
    r.learn_registers = record_of_tracks(1);
    // infer_registers has no track to locate, so all three records are refused together with this
    // message.
    r.infer_registers = record_of_tracks(0);
    r.memory = record_of_tracks(1);
    return r;
  };
  try {
    s.serialize_learning_layer_program(*fc, false);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Error when programming layer 'fc': Incomplete learning records");
  }

  // More descriptors than a pass can count: refused like a layer record.
  layer_recorder.on_learning = [](velmo::Layer const&) {
    velmo::program::LearnRecordsPtr r;
    r.learn_registers = record_of_tracks(1);
    r.infer_registers = record_of_tracks(200);
    // The counted total, 256, is one past the 8-bit limit, and the same message as for a layer
    // record follows.
    r.memory = record_of_tracks(56);
    return r;
  };
  try {
    s.serialize_learning_layer_program(*fc, false);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Error when programming layer 'fc': Too many DMA descriptors: 256 (at most 255)");
  }

  // A mapping without component: the checked access's error, not replaced.
  layer_recorder.on_learning = [](velmo::Layer const&) {
    velmo::program::LearnRecordsPtr r;
    r.learn_registers = record_of_tracks(1);
    r.infer_registers = record_of_tracks(1);
    r.memory = record_of_tracks(1);
    return r;
  };
  auto bare = layer("bare");
  // The layer's mapping exists but holds no component, so reading its first component throws, and
  // the exception comes through as std::out_of_range.
  EXPECT_THROW(s.serialize_learning_layer_program(*bare, false), std::out_of_range);
}

TEST_F(SequenceSerializerTest, SkipDmaEntriesOfPassLayers) {
  // c1 on CNPs: a store and a load. Store size over its output (10, 4, 3) at 4 bits:
  // ceil(4 * 10 / 32) * 4 * 3 = 2 * 12 = 24.
  auto c1 = layer("c1", {component(Type::CNP1, {1, 1, 0, 0})});
  // The input shape is set but goes unused in c1's store size, which is taken from its output.
  c1->inputs = {Shape{20, 8, 3}};
  c1->output = Shape{10, 4, 3};
  c1->out_bits = 4;
  auto& m1 = static_cast<LayerMapping&>(*c1->stored_mapping);
  m1.skipdma_stores = {component(Type::SKIP_DMA_STORE, {3, 1, 0, 2})};
  m1.skipdma_store_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{2, 1, 1});
  m1.skipdma_loads = {component(Type::SKIP_DMA_LOAD, {4, 1, 0, 3})};
  m1.skipdma_load_info = std::make_unique<velmo::SkipDmaLoadInfo>(velmo::SkipDmaLoadInfo{9, 5, 7, 0});

  // t on a TNP-B: store over its first input (5, 2, 20) at 8 bits:
  // 5 * 2 * ceil(8 * 20 / 32) = 10 * 5 = 50.
  auto t = layer("t", {component(Type::TNP_B, {2, 1, 0, 0})});
  // The TNP_B kind is what gives t a tnp_b of 1 and makes its store size follow its first input.
  t->kinds = {velmo::ComponentKind::TNP_B};
  t->inputs = {Shape{5, 2, 20}};
  t->output = Shape{5, 2, 64};
  auto& mt = static_cast<LayerMapping&>(*t->stored_mapping);
  mt.skipdma_stores = {component(Type::SKIP_DMA_STORE, {5, 0, 1, 4})};
  mt.skipdma_store_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{4, 1, 5});
  mt.skipdma_loads = {component(Type::SKIP_DMA_LOAD, {5, 0, 2, 4})};
  mt.skipdma_load_info = std::make_unique<velmo::SkipDmaLoadInfo>(velmo::SkipDmaLoadInfo{3, 4, 5, 0});

  // d on CNPs with a dual output. Store over its output (7, 3, 2) at 8 bits:
  // ceil(56 / 32) * 3 * 2 = 12; dual-output store over its input (9, 2, 5) at 4 bits:
  // ceil(36 / 32) * 2 * 5 = 20.
  auto d = layer("d", {component(Type::CNP1, {6, 1, 0, 0})});
  d->inputs = {Shape{9, 2, 5}};
  d->in_bits = 4;
  d->output = Shape{7, 3, 2};
  auto& md = static_cast<LayerMapping&>(*d->stored_mapping);
  // A dual output gives d a second store engine, whose entry uses skipdma_store_dual_output_info
  // and a size taken from d's input at its in_bits.
  md.merge_info = std::make_unique<velmo::MergeLayerMapInfo>();
  md.merge_info->dual_output = true;
  md.skipdma_stores = {component(Type::SKIP_DMA_STORE, {6, 1, 0, 8}), component(Type::SKIP_DMA_STORE, {6, 1, 1, 9})};
  md.skipdma_store_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{1, 0, 3});
  md.skipdma_store_dual_output_info = std::make_unique<velmo::SkipDmaStoreInfo>(velmo::SkipDmaStoreInfo{0, 0, 4});

  // plain has no skip DMA at all, so it must add no entry.
  auto plain = layer("plain", {component(Type::CNP1, {7, 1, 0, 0})});

  using Entry = std::tuple<uint32_t, uint8_t, uint8_t, uint8_t, uint32_t>;
  // ident = col | row << 8 | id << 16 | channel << 24
  const std::vector<Entry> stores = {
      {0x02000103, 0, 2, 1, 24}, {0x04010005, 1, 4, 5, 50}, {0x08000106, 0, 1, 3, 12}, {0x09010106, 0, 0, 4, 20}};
  const std::vector<Entry> loads = {{0x03000104, 0, 5, 7, 0}, {0x04020005, 1, 4, 5, 0}};

  // The stores and the loads are returned as two separate lists, each in layer order.
  auto [got_stores, got_loads] = velmo::collect_skipdma_info_tracks({c1, t, d, plain});
  std::vector<Entry> s_entries, l_entries;
  for (auto const& e : got_stores) s_entries.push_back(as_tuple(e));
  for (auto const& e : got_loads) l_entries.push_back(as_tuple(e));
  EXPECT_EQ(s_entries, stores);
  EXPECT_EQ(l_entries, loads);

  // Through the program information: the second pass has no skip DMA.
  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::Bench_v2);
  // No record is serialized for either pass: the skip-DMA entries come from the passes handed to
  // finalize, not from the records.
  s.finalize_pass();
  s.finalize_pass();
  const auto program = finish(s, {make_pass({c1, t, d}), make_pass({plain})});
  const ProgramInfo reader(program.data(), program.size());
  std::vector<Entry> info_stores, info_loads;
  for (auto const& e : reader.pass_spans().at(0).skipdma_stores) info_stores.push_back(as_tuple(e));
  for (auto const& e : reader.pass_spans().at(0).skipdma_loads) info_loads.push_back(as_tuple(e));
  EXPECT_EQ(info_stores, stores);
  EXPECT_EQ(info_loads, loads);
  const auto info = info_part(program);
  auto const* second = info_root(info)->pass_spans()->Get(1);
  // A pass with no skip DMA omits both lists, ids 1 and 2, instead of writing them empty.
  EXPECT_FALSE(has_field(second, 1));
  EXPECT_FALSE(has_field(second, 2));
}

TEST_F(SequenceSerializerTest, DummyDescriptorHeader) {
  // NP (1, 2, 3, channel 4), NpRegisters (7), 5 words, offset 0x20:
  // word 0 = 1 | 2 << 8 | 3 << 16 | 4 << 24 = 0x04030201; word 1 = 7 | 5 << 4 | 0x20 << 16 = 0x00200057.
  EXPECT_EQ(velmo::format_config_header_fb({1, 2, 3, 4}, Target::NpRegisters, 5, 0x20), 0x0020005704030201u);

  SequenceSerializer s(layer_recorder, io_recorder);
  // The header starts at 0, which is what FieldsWrittenOnlyWhenTheyHoldSomething reads back when
  // record_dummy_desc_hdr(false) is its only call.
  EXPECT_EQ(*s.dummy_desc_hdr, 0u);
  s.record_dummy_desc_hdr(true);
  // ConfigRegisters (8), 1 word: word 1 = 8 | 1 << 4 = 0x18.
  EXPECT_EQ(*s.dummy_desc_hdr, 0x18ull << 32);
  // With false, the header already recorded stays; it does not go back to 0.
  s.record_dummy_desc_hdr(false);  // keeps the header
  EXPECT_EQ(*s.dummy_desc_hdr, 0x18ull << 32);
}

TEST_F(SequenceSerializerTest, SameSequenceSameBytes) {
  // Each call builds a fresh layer, fresh recorder scripts and a fresh serializer, so matching
  // bytes show the output depends on the inputs alone.
  auto build = [&] {
    auto c = layer("c", {component(Type::CNP1, {1, 1, 0, 0})});
    layer_recorder.on_record = [](velmo::Layer const&) {
      auto r = record_of_tracks(2);
      r->add_fnp2_filters_track({1, 1, 0, 0}, {1, 2, 3});
      return r;
    };
    io_recorder.epg = {{4, 5}};
    SequenceSerializer s(layer_recorder, io_recorder);
    s.serialize_version(velmo::Bench_v2);
    s.serialize_scc_program(false, true, false, true, true, Shape{8, 8, 3}, Shape{1, 1, 10});
    s.serialize_layer_program(*c, *c, nullptr, false, false, {}, false, false);
    s.finalize_pass();
    s.serialize_epg_tracks(*c, 1, 1, 1, false, false, true);
    return finish(s, {make_pass({c})});
  };
  EXPECT_EQ(build(), build());
}

// 3 x 20 000 words x 4 bytes = 240 000 bytes, so the capacity may exceed the written size by at
// most 5 percent.
TEST_F(SequenceSerializerTest, ProgramDataHoldsItsRecordsWithLittleToSpare) {
  // Three weight images of 80 000 bytes in one record: the data buffer is grown once to
  // what the record needs, not from a fixed start by halves of its size.
  auto c = layer("c", {component(Type::CNP1, {1, 1, 0, 0})});
  layer_recorder.on_record = [](velmo::Layer const&) {
    auto r = new_record(velmo::Bench_v2);
    for (uint8_t id = 0; id < 3; ++id) r->add_np_track({1, 1, id, 0}, Target::NpWeights, 0, iota_words(20000, 1));
    return r;
  };
  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::Bench_v2);
  s.serialize_scc_program(false, true, false, true, true, Shape{8, 8, 3}, Shape{1, 1, 10});
  s.serialize_layer_program(*c, *c, nullptr, false, false, {}, false, false);
  s.finalize_pass();
  // Before finalize, GetSize gives the bytes of data written so far.
  const size_t written = s.data_builder->GetSize();
  EXPECT_GE(written, 3u * 4u * 20000u);
  EXPECT_LE(s.data_builder->capacity(), written + written / 20);
  const auto program = finish(s, {make_pass({c})});
  // The finished program adds the info part and both size prefixes on top of the data.
  EXPECT_GT(program.size(), written);
}

TEST_F(SequenceSerializerTest, FinalizeReplacesTheProgramAndEmptiesTheBuilders) {
  SequenceSerializer s(layer_recorder, io_recorder);
  s.serialize_version(velmo::Halvo_v1);
  s.serialize_version(velmo::Bench_v2);  // the later version wins
  s.finalize_pass();
  // The 1000 0xEE bytes are there to show that finalize replaces the vector and does not append to
  // it.
  std::vector<uint8_t> program(1000, 0xEE);
  s.finalize("2.0.0+test", Shape{8, 8, 3}, Shape{2, 2, 4}, 0, 3, 8, true, 0, 0, {1, 2}, {0.5f, 0.25f}, 2, &program,
             {make_pass()});
  // Both flatbuffer builders are emptied once their bytes have been copied into `program`.
  EXPECT_EQ(s.data_builder->GetSize(), 0u);
  EXPECT_EQ(s.info_builder->GetSize(), 0u);

  const ProgramInfo reader(program.data(), program.size());
  // The 8 bytes are the two 4-byte size prefixes, and nothing of the old 1000 bytes remains after
  // them.
  EXPECT_EQ(reader.info_size() + reader.data_size() + 8u, program.size());
  EXPECT_EQ(reader.device_version().product_id, velmo::kProductIdV2);
  EXPECT_EQ(reader.output_type(), 3);
  EXPECT_EQ(reader.output_dims(), (std::vector<uint32_t>{2, 2, 4}));
  EXPECT_EQ(reader.conversion_thresholds(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(reader.conversion_scales(), (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(SequenceSerializerTest, FinalizeRefusesAProgramItsReaderWouldRefuse) {
  struct Case {
    bool version;
    std::vector<float> scales;
    std::string message;
  };
  // The two cases are a program with no device version, and empty thresholds paired with one
  // scale.
  for (auto const& c : {Case{false, {}, "No device version was serialized"},
                        Case{true, {1.f}, "The output conversion lists differ in length"}}) {
    SequenceSerializer s(layer_recorder, io_recorder);
    if (c.version) s.serialize_version(velmo::Bench_v2);
    s.finalize_pass();
    std::vector<uint8_t> program;
    try {
      // Both refusals come from finalize itself, before the program is handed to any reader.
      s.finalize("v", Shape{1, 1, 1}, Shape{1, 1, 1}, 0, 0, 0, false, 0, 0, {}, c.scales, 0, &program, {make_pass()});
      FAIL() << c.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace

namespace {

TEST(ProgramDecode, SplitsTracksIntoBlocks) {
  auto record = new_record(velmo::Bench_v2);
  // Two NP blocks on the same ident make up a single track, so the decoder must split them by
  // their headers.
  record->add_np_track({1, 2, 3, 5}, Target::NpVariables, 0, {4, 5});
  // 260 words are too many for a plain block; in XL they round up to 17 units of 16, so 272 words
  // are stored.
  record->add_np_track({1, 2, 3, 5}, Target::NpWeights, 2, iota_words(260, 0));  // XL, 272 stored
  record->add_fnp2_filters_track({6, 7, 8, 0}, {1});
  const auto decoded = velmo::testing::decode_record(*record);
  // The filters track is not counted among the decoded tracks; it is reported apart as
  // fnp2_filters.
  ASSERT_EQ(decoded.tracks.size(), 2u);
  const auto blocks = decoded.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  velmo::testing::Block first{{1, 2, 3, 5}, Target::NpVariables, 0, false, {4, 5}};
  EXPECT_EQ(blocks[0], first);
  EXPECT_TRUE(blocks[1].xl);
  EXPECT_EQ(blocks[1].offset, 2);
  EXPECT_EQ(blocks[1].payload.size(), 272u);
  ASSERT_TRUE(decoded.fnp2_filters);
  EXPECT_EQ(decoded.fnp2_filters->col, 6);

  // Words that are not whole blocks.
  EXPECT_THROW(velmo::testing::decode_track({0x101}), std::runtime_error);
  // The header announces 2 payload words but only 1 follows, so the block is not whole.
  EXPECT_THROW(velmo::testing::decode_track({0x101, 0x27, 1}), std::runtime_error);  // 2 words announced
}

}  // namespace
