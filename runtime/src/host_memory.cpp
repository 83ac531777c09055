#include "host_memory.h"

#include <atomic>

namespace velmo::host_forward {

namespace {

std::atomic<uint64_t> test_limit{0};

}  // namespace

HostMemoryError::HostMemoryError(Layer const& layer, uint64_t output_bytes)
    : message_("Layer '" + layer.get_name() + "': the host cannot allocate " + std::to_string(output_bytes) +
               " bytes for its output") {}

void set_memory_limit_for_tests(uint64_t bytes) { test_limit = bytes; }

uint64_t memory_limit_for_tests() { return test_limit; }

}  // namespace velmo::host_forward
