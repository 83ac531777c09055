#pragma once
// Test helper: reads DMA config blocks back out of tracks, records and whole program
// bytes, so tests can state "NP (1, 2, 0) gets these register words at offset 0"
// instead of comparing raw header words.
//
// Header layout decoded here (the stand-in DMA format):
//   word 0: {7-0} col  {15-8} row  {23-16} id  {30-24} channel  {31} xl
//   word 1: {3-0} target  {15-4} size  {31-16} offset
// size counts payload words, or 16-word units in the XL form.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmo/dma_header.h>
#include <velmo/hw.h>

namespace velmo {
class Model;
class Sequence;
}  // namespace velmo

namespace velmo::program {
struct Record;
}

namespace velmo::testing {

struct Block {
  hw::Ident np;  // channel included
  dma::Target target = dma::Target::NpWeights;
  uint16_t offset = 0;
  bool xl = false;
  // The payload as stored: an XL block keeps its zero padding up to a multiple of 16.
  std::vector<uint32_t> payload;

  bool operator==(Block const& o) const {
    return np == o.np && target == o.target && offset == o.offset && xl == o.xl && payload == o.payload;
  }
  bool operator!=(Block const& o) const { return !(*this == o); }
};
void PrintTo(Block const& block, std::ostream* os);

struct Fnp2Filters {
  uint8_t col = 0;
  uint8_t row = 0;
  uint8_t id = 0;
  std::vector<uint32_t> filters;
};

struct DecodedRecord {
  std::vector<std::vector<Block>> tracks;
  std::optional<Fnp2Filters> fnp2_filters;
  // The blocks of every track, in order.
  std::vector<Block> blocks() const;
};

struct DecodedLearning {
  uint8_t col = 0;
  uint8_t row = 0;
  uint8_t id = 0;
  DecodedRecord learn_registers;
  DecodedRecord infer_registers;
  DecodedRecord memory;
  uint32_t memory_size = 0;
};

struct DecodedProgram {
  std::vector<std::vector<DecodedRecord>> passes;
  std::optional<DecodedLearning> learning;
  uint64_t dummy_desc_hdr = 0;  // word 0 in the low half
};

// Splits a track into its blocks; std::runtime_error when the words are not whole
// blocks (a header without room for its payload, or a single trailing word).
std::vector<Block> decode_track(std::vector<uint32_t> const& words);
DecodedRecord decode_record(program::Record const& record);
// Whole program bytes, verified first (velmo::ProgramInfo); the records come from the
// data part.
DecodedProgram decode_program(std::vector<uint8_t> const& program);

// The program of each hardware sequence of a mapped model, decoded, beside its sequence;
// a program that does not decode is left out, with a text saying so in *problems.
struct DecodedSequence {
  Sequence const* sequence = nullptr;
  DecodedProgram program;
};
std::vector<DecodedSequence> decode_hardware_sequences(Model const& model, std::vector<std::string>* problems);

}  // namespace velmo::testing
