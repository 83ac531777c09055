#include <velmo/program_memory.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include <velmo/program_info.h>

namespace velmo {

namespace {

constexpr uint64_t kDescriptorBytes = 16;

// Sizes come from the program bytes; a count beyond 64 bits is refused instead of
// wrapping into a small, wrong answer.
uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) throw std::runtime_error("Program memory requirement exceeds 64 bits");
  return product;
}

uint64_t round_up_4(uint64_t bytes) {
  if (bytes > std::numeric_limits<uint64_t>::max() - 3) {
    throw std::runtime_error("Program memory requirement exceeds 64 bits");
  }
  return (bytes + 3) / 4 * 4;
}

uint64_t element_count(std::vector<uint32_t> const& dims) {
  if (dims.empty()) return 0;
  uint64_t count = 1;
  for (uint32_t d : dims) count = checked_mul(count, d);
  return count;
}

}  // namespace

uint64_t input_memory_required(ProgramInfo const& info) { return round_up_4(element_count(info.input_dims())); }

uint64_t input_descriptor_memory_required(ProgramInfo const&) { return kDescriptorBytes; }

uint64_t output_memory_required(ProgramInfo const& info) {
  const uint64_t item = info.has_activation() && info.output_bits() <= 8 ? 1 : 4;
  return round_up_4(checked_mul(element_count(info.output_dims()), item));
}

uint64_t program_data_memory_required(ProgramInfo const& info) { return 4 + uint64_t(info.data_size()); }

uint64_t extra_program_memory_required(ProgramInfo const& info) {
  uint64_t words = 0;
  for (auto const& pass : info.pass_spans()) {
    for (auto const& record : pass.record_spans) {
      if (record.fnp2_filters_span) words += record.fnp2_filters_span->span.size;
    }
  }
  if (auto const& learning = info.learning_layer_info()) {
    if (learning->memory.fnp2_filters_span) words += learning->memory.fnp2_filters_span->span.size;
  }
  return checked_mul(words, 4);
}

uint64_t program_descriptors_memory_required(ProgramInfo const& info) {
  return checked_mul(kDescriptorBytes * info.descriptor_slots(), info.pass_spans().size());
}

}  // namespace velmo
