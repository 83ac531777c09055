#pragma once
// Memory a program needs on a device whose program data the host lays out itself: one
// input, its descriptor, one output, the program data, the data kept outside the
// descriptors (FNP2 filters) and the program's descriptors. Each answer is a byte count
// worked out from the program information alone. Sums and products saturate rather than
// wrap; ProgramInfo refuses any program whose total exceeds the device memory, so for a
// program it accepted every answer is exact.

#include <cstdint>

namespace velmo {

class ProgramInfo;

// The product of the input extents (0 without extents), rounded up to 4 bytes.
uint64_t input_memory_required(ProgramInfo const& info);
// 16 bytes: one descriptor.
uint64_t input_descriptor_memory_required(ProgramInfo const& info);
// The product of the output extents times the element size (1 byte when the output
// has an activation and at most 8 bits, else 4), rounded up to 4 bytes.
uint64_t output_memory_required(ProgramInfo const& info);
// The data part with its 4-byte size prefix.
uint64_t program_data_memory_required(ProgramInfo const& info);
// 4 bytes per word of every FNP2 filters span: those of the passes' records and that
// of the learning layer's memory.
uint64_t extra_program_memory_required(ProgramInfo const& info);
// 16 bytes per descriptor slot in each pass.
uint64_t program_descriptors_memory_required(ProgramInfo const& info);
// The six above added up: what the program needs on the device at once.
uint64_t total_memory_required(ProgramInfo const& info);

}  // namespace velmo
