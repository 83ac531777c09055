/*
 * Turns serialized program data back into plain structs that tests can compare. decode_track
 * splits a track's 32-bit words into header-plus-payload blocks. decode_record and the
 * flatbuffer-side decode_table apply it to every track of an in-memory or serialized record,
 * carrying any fnp2 filter track along. decode_program verifies the bytes and reads the
 * size-prefixed root, then decodes each pass's records, the optional learning records and the
 * dummy descriptor header. decode_hardware_sequences runs decode_program over each hardware
 * sequence that has program bytes, collecting failures as messages.
 */
#include "support/program_decode.h"

#include <stdexcept>

#include <flatbuffers/flatbuffers.h>
#include <velmo/program_generated.h>
#include <velmo/program_info.h>
#include <velmo/model.h>
#include <velmo/program_record.h>
#include <velmo/sequence.h>

namespace velmo::testing {

// Lets gtest print a mismatched Block field by field; uint8_t fields go through int so they print
// as numbers rather than characters.
void PrintTo(Block const& block, std::ostream* os) {
  *os << "{np (" << int(block.np.col) << ", " << int(block.np.row) << ", " << int(block.np.id) << ", ch "
      << int(block.np.channel) << "), target " << static_cast<uint32_t>(block.target) << ", offset " << block.offset
      << (block.xl ? ", xl" : "") << ", payload [";
  for (size_t i = 0; i < block.payload.size(); ++i) *os << (i ? ", " : "") << block.payload[i];
  *os << "]}";
}

std::vector<Block> DecodedRecord::blocks() const {
  std::vector<Block> all;
  for (auto const& track : tracks) all.insert(all.end(), track.begin(), track.end());
  return all;
}

std::vector<Block> decode_track(std::vector<uint32_t> const& words) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < words.size()) {
    // A header needs two words, so a lone trailing word throws instead of being read past the end.
    if (words.size() - at < 2) throw std::runtime_error("decode_track: truncated block header");
    const uint32_t w0 = words[at], w1 = words[at + 1];
    Block block;
    block.np = hw::Ident{uint8_t(w0), uint8_t(w0 >> 8), uint8_t(w0 >> 16), uint8_t((w0 >> 24) & 0x7f)};
    block.xl = (w0 >> 31) != 0;
    block.target = static_cast<dma::Target>(w1 & 0xf);
    // A size field of 3 means 3 payload words, or 48 when xl is set.
    const size_t size = ((w1 >> 4) & 0xfff) * (block.xl ? 16u : 1u);
    block.offset = static_cast<uint16_t>(w1 >> 16);
    at += 2;
    // at never exceeds words.size() here, so the subtraction cannot wrap.
    if (words.size() - at < size) throw std::runtime_error("decode_track: payload runs past the track");
    block.payload.assign(words.begin() + at, words.begin() + at + size);
    at += size;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

DecodedRecord decode_record(program::Record const& record) {
  DecodedRecord out;
  for (auto const& track : record.tracks) out.tracks.push_back(decode_track(track.words));
  if (auto const& f = record.fnp2_filters_track) {
    out.fnp2_filters = Fnp2Filters{f->ident.col, f->ident.row, f->ident.id, f->filters};
  }
  return out;
}

namespace {

// Absent flatbuffer vectors decode as empty.
std::vector<uint32_t> copy(flatbuffers::Vector<uint32_t> const* v) {
  return v ? std::vector<uint32_t>(v->begin(), v->end()) : std::vector<uint32_t>{};
}

DecodedRecord decode_table(fb::Record const* record) {
  DecodedRecord out;
  if (!record) return out;
  if (auto const* tracks = record->tracks()) {
    for (auto const* track : *tracks) out.tracks.push_back(decode_track(copy(track->words())));
  }
  if (auto const* f = record->fnp2_filters_track()) {
    Fnp2Filters filters;
    // Without an ident the filters keep col, row and id at zero.
    if (auto const* id = f->ident()) filters = Fnp2Filters{id->col(), id->row(), id->id(), {}};
    filters.filters = copy(f->filters());
    out.fnp2_filters = std::move(filters);
  }
  return out;
}

}  // namespace

DecodedProgram decode_program(std::vector<uint8_t> const& program) {
  // ProgramInfo checks the bytes before any root is read; its data() holds the size-prefixed
  // flatbuffer.
  const ProgramInfo info(program.data(), program.size());
  auto const* root = flatbuffers::GetSizePrefixedRoot<fb::Program>(info.data().data());
  DecodedProgram out;
  for (auto const* pass : *root->passes()) {
    std::vector<DecodedRecord> records;
    for (auto const* record : *pass->records()) records.push_back(decode_table(record));
    out.passes.push_back(std::move(records));
  }
  if (auto const* l = root->learn_records()) {
    DecodedLearning learning;
    if (auto const* id = l->ident()) {
      learning.col = id->col();
      learning.row = id->row();
      learning.id = id->id();
    }
    learning.learn_registers = decode_table(l->learn_registers());
    learning.infer_registers = decode_table(l->infer_registers());
    learning.memory = decode_table(l->memory());
    learning.memory_size = l->memory_size();
    out.learning = std::move(learning);
  }
  auto const* hdr = root->dummy_desc_hdr();
  // Word 0 forms the low 32 bits and word 1 the high 32.
  out.dummy_desc_hdr = uint64_t(hdr->word0()) | uint64_t(hdr->word1()) << 32;
  return out;
}

std::vector<DecodedSequence> decode_hardware_sequences(Model const& model, std::vector<std::string>* problems) {
  std::vector<DecodedSequence> decoded;
  for (auto const& sequence : model.sequences()) {
    if (sequence->backend() != BackendType::Hardware) continue;
    const Bytes bytes = sequence->program();
    // Hardware sequences without program bytes are skipped without a problem entry.
    if (bytes.data == nullptr) continue;
    try {
      decoded.push_back({sequence.get(), decode_program(std::vector<uint8_t>(bytes.data, bytes.data + bytes.size))});
    } catch (std::exception const& e) {
      // A failing program only adds a message, and the remaining sequences still decode; problems
      // must not be null.
      problems->push_back("sequence '" + sequence->name() + "': the program does not decode: " + e.what());
    }
  }
  return decoded;
}

}  // namespace velmo::testing
