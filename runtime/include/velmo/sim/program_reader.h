#pragma once
// What a simulated chip takes from a program when it is loaded, and the reader that
// extracts it. The program-format reader installs itself here; tests may install a
// scripted one. Without a reader every program is refused, so nothing pretends that
// bytes it cannot read are a valid program.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmo::sim {

struct LoadedProgram {
  // Extents of one sample's output (width, height, channels).
  std::vector<uint32_t> output_dims;
  uint32_t output_bits = 0;
  bool has_activation = false;
  // Per-channel conversion applied by predict: (x - threshold) * scale.
  std::vector<int32_t> conversion_thresholds;
  std::vector<float> conversion_scales;
  // Initial learning memory, in words; empty for a program without learning.
  std::vector<uint32_t> learn_mem;
};

enum class ProgramPart {
  Whole,     // information and data parts
  InfoOnly,  // the information part of a program whose data lies in device memory
};

// Reads a program; throws std::runtime_error for bytes that are not a valid program.
using ProgramReader = std::function<LoadedProgram(const uint8_t* bytes, size_t size, ProgramPart part)>;

// Installs a reader for every simulated chip and returns the previous one; an empty
// reader restores the built-in refusal.
ProgramReader set_program_reader(ProgramReader reader);

// Reads through the installed reader. Null or empty bytes throw
// std::runtime_error("Invalid program"); without a reader, every program throws
// std::runtime_error("sim: no program reader installed").
LoadedProgram read_program(const uint8_t* bytes, size_t size, ProgramPart part);

}  // namespace velmo::sim
