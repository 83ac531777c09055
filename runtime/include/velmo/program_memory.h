#pragma once
// Memory a program needs on a device whose program data the host lays out itself: one
// input, its descriptor, one output, the program data, the data kept outside the
// descriptors (FNP2 filters) and the program's descriptors. Each answer is a byte count
// worked out from the sizes the program information states (ProgramSizes), which the
// serializer knows as it writes a program and a reader gets from the information part.
// Sums and products saturate rather than wrap; a program whose total exceeds the device
// memory is refused (device_memory_refusal), so for a program accepted every answer is
// exact.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

class ProgramInfo;

struct ProgramSizes {
  // The bytes the device is handed: the whole program, or its information part alone.
  uint64_t program_bytes = 0;
  std::vector<uint32_t> input_dims;
  std::vector<uint32_t> output_dims;
  bool has_activation = false;
  uint8_t output_bits = 0;
  // The data part without its size prefix; 0 without data part.
  uint64_t data_size = 0;
  // The words of every FNP2 filters span: those of the passes' records and that of the
  // learning layer's memory.
  uint64_t fnp2_filters_words = 0;
  uint8_t descriptor_slots = 0;
  uint64_t passes = 0;
};

// The sizes of a program that passed the reader's other checks.
ProgramSizes program_sizes(ProgramInfo const& info);

// The product of the input extents (0 without extents), rounded up to 4 bytes.
uint64_t input_memory_required(ProgramSizes const& sizes);
// 16 bytes: one descriptor.
uint64_t input_descriptor_memory_required(ProgramSizes const& sizes);
// The product of the output extents times the element size (1 byte when the output
// has an activation and at most 8 bits, else 4), rounded up to 4 bytes.
uint64_t output_memory_required(ProgramSizes const& sizes);
// The data part with its 4-byte size prefix.
uint64_t program_data_memory_required(ProgramSizes const& sizes);
// 4 bytes per word of the FNP2 filters spans.
uint64_t extra_program_memory_required(ProgramSizes const& sizes);
// 16 bytes per descriptor slot in each pass.
uint64_t program_descriptors_memory_required(ProgramSizes const& sizes);
// The six above added up: what the program needs on the device at once.
uint64_t total_memory_required(ProgramSizes const& sizes);
// What the device must hold for the program: the larger of its bytes and its total.
uint64_t device_memory_needed(ProgramSizes const& sizes);
// "Invalid program: it needs N bytes of device memory, the device has 67108864" (N the
// memory needed) when the program needs more than the device memory; none when it fits.
// Both the map and the reader of a program being programmed refuse with it.
std::optional<std::string> device_memory_refusal(ProgramSizes const& sizes);

}  // namespace velmo
