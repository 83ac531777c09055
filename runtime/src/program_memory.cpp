#include <velmo/program_memory.h>

#include <limits>
#include <vector>

#include <velmo/program_info.h>

namespace velmo {

namespace {

constexpr uint64_t kDescriptorBytes = 16;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Sizes come from the program bytes. They saturate instead of wrapping, so a huge
// count stays huge; the program reader refuses every program whose total exceeds the
// device memory, so callers never see a saturated value.
uint64_t capped_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

uint64_t capped_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

uint64_t round_up_4(uint64_t bytes) { return bytes > kMax - 3 ? kMax : (bytes + 3) / 4 * 4; }

uint64_t element_count(std::vector<uint32_t> const& dims) {
  if (dims.empty()) return 0;
  uint64_t count = 1;
  for (uint32_t d : dims) count = capped_mul(count, d);
  return count;
}

}  // namespace

uint64_t input_memory_required(ProgramInfo const& info) { return round_up_4(element_count(info.input_dims())); }

uint64_t input_descriptor_memory_required(ProgramInfo const&) { return kDescriptorBytes; }

uint64_t output_memory_required(ProgramInfo const& info) {
  const uint64_t item = info.has_activation() && info.output_bits() <= 8 ? 1 : 4;
  return round_up_4(capped_mul(element_count(info.output_dims()), item));
}

uint64_t program_data_memory_required(ProgramInfo const& info) { return 4 + uint64_t(info.data_size()); }

uint64_t extra_program_memory_required(ProgramInfo const& info) {
  uint64_t words = 0;
  for (auto const& pass : info.pass_spans()) {
    for (auto const& record : pass.record_spans) {
      if (record.fnp2_filters_span) words = capped_add(words, record.fnp2_filters_span->span.size);
    }
  }
  if (auto const& learning = info.learning_layer_info()) {
    if (learning->memory.fnp2_filters_span) words = capped_add(words, learning->memory.fnp2_filters_span->span.size);
  }
  return capped_mul(words, 4);
}

uint64_t program_descriptors_memory_required(ProgramInfo const& info) {
  return capped_mul(kDescriptorBytes * info.descriptor_slots(), info.pass_spans().size());
}

}  // namespace velmo

namespace velmo {

uint64_t total_memory_required(ProgramInfo const& info) {
  uint64_t total = 0;
  for (uint64_t part : {input_memory_required(info), input_descriptor_memory_required(info),
                        output_memory_required(info), program_data_memory_required(info),
                        extra_program_memory_required(info), program_descriptors_memory_required(info)}) {
    total = capped_add(total, part);
  }
  return total;
}

}  // namespace velmo
