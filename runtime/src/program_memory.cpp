/*
 * Works out how much device memory a program needs and refuses the program when that is more than
 * the device has. program_sizes reads the counts it needs from a ProgramInfo into a ProgramSizes.
 * Each *_memory_required function turns those counts into the bytes of one region, and
 * total_memory_required adds the regions. device_memory_needed takes the larger of that total and
 * the program's own bytes, and device_memory_refusal compares the result with
 * ProgramInfo::kDeviceMemoryBytes.
 */
#include <velmo/program_memory.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <velmo/program_info.h>

namespace velmo {

namespace {

constexpr uint64_t kDescriptorBytes = 16;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Sizes may come from damaged program bytes. They saturate instead of wrapping, so a
// huge count stays huge; every program whose total exceeds the device memory is
// refused, so callers never see a saturated value.
uint64_t capped_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

uint64_t capped_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

// Rounds up to a multiple of 4, so 30 becomes 32 and 32 stays 32. A value within 3 of the maximum
// would wrap in bytes + 3, so it gives kMax instead.
uint64_t round_up_4(uint64_t bytes) { return bytes > kMax - 3 ? kMax : (bytes + 3) / 4 * 4; }

// An empty dimension list counts 0 elements, not 1, and any zero extent also gives 0; {2, 3, 5}
// gives 30.
uint64_t element_count(std::vector<uint32_t> const& dims) {
  if (dims.empty()) return 0;
  uint64_t count = 1;
  for (uint32_t d : dims) count = capped_mul(count, d);
  return count;
}

}  // namespace

ProgramSizes program_sizes(ProgramInfo const& info) {
  ProgramSizes sizes;
  // The information part, and the data part when there is one, each with its size prefix.
  sizes.program_bytes = 4 + uint64_t(info.info_size()) + uint64_t(info.data().size());
  sizes.input_dims = info.input_dims();
  sizes.output_dims = info.output_dims();
  sizes.has_activation = info.has_activation();
  sizes.output_bits = info.output_bits();
  sizes.data_size = info.data_size();
  // Filter words are summed over every record of every pass that has an fnp2 filter span, plus the
  // learning layer's own span below.
  for (auto const& pass : info.pass_spans()) {
    for (auto const& record : pass.record_spans) {
      if (record.fnp2_filters_span) {
        sizes.fnp2_filters_words = capped_add(sizes.fnp2_filters_words, record.fnp2_filters_span->span.size);
      }
    }
  }
  if (auto const& learning = info.learning_layer_info()) {
    if (learning->memory.fnp2_filters_span) {
      sizes.fnp2_filters_words = capped_add(sizes.fnp2_filters_words, learning->memory.fnp2_filters_span->span.size);
    }
  }
  sizes.descriptor_slots = info.descriptor_slots();
  sizes.passes = info.pass_spans().size();
  return sizes;
}

// One byte per input element, so dims {2, 3, 5} need round_up_4(30) = 32 bytes.
uint64_t input_memory_required(ProgramSizes const& sizes) { return round_up_4(element_count(sizes.input_dims)); }

uint64_t input_descriptor_memory_required(ProgramSizes const&) { return kDescriptorBytes; }

uint64_t output_memory_required(ProgramSizes const& sizes) {
  // Outputs take one byte each only with an activation of at most 8 bits, and 4 bytes otherwise;
  // ten activated 4-bit outputs need round_up_4(10) = 12 bytes.
  const uint64_t item = sizes.has_activation && sizes.output_bits <= 8 ? 1 : 4;
  return round_up_4(capped_mul(element_count(sizes.output_dims), item));
}

uint64_t program_data_memory_required(ProgramSizes const& sizes) { return capped_add(4, sizes.data_size); }

uint64_t extra_program_memory_required(ProgramSizes const& sizes) { return capped_mul(sizes.fnp2_filters_words, 4); }

uint64_t program_descriptors_memory_required(ProgramSizes const& sizes) {
  // 16 bytes per descriptor slot for each pass, so 3 slots and 2 passes need 96 bytes.
  return capped_mul(kDescriptorBytes * sizes.descriptor_slots, sizes.passes);
}

uint64_t total_memory_required(ProgramSizes const& sizes) {
  uint64_t total = 0;
  for (uint64_t part : {input_memory_required(sizes), input_descriptor_memory_required(sizes),
                        output_memory_required(sizes), program_data_memory_required(sizes),
                        extra_program_memory_required(sizes), program_descriptors_memory_required(sizes)}) {
    total = capped_add(total, part);
  }
  return total;
}

uint64_t device_memory_needed(ProgramSizes const& sizes) {
  // The program bytes and the working regions are compared, not added: the larger of the two
  // decides.
  return std::max(sizes.program_bytes, total_memory_required(sizes));
}

std::optional<std::string> device_memory_refusal(ProgramSizes const& sizes) {
  const uint64_t needed = device_memory_needed(sizes);
  // A need exactly equal to the device size is still accepted; the refusal message quotes both
  // byte counts.
  if (needed <= ProgramInfo::kDeviceMemoryBytes) return std::nullopt;
  return "Invalid program: it needs " + std::to_string(needed) + " bytes of device memory, the device has " +
         std::to_string(ProgramInfo::kDeviceMemoryBytes);
}

}  // namespace velmo
