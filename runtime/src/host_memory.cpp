/*
 * Builds the messages the host raises when an allocation is refused, and holds the test limit that
 * `requested` reads before each request of the library's own. The limit is an atomic, read and
 * written without a lock.
 */
#include "host_memory.h"

#include <atomic>

namespace velmo::host_memory {

namespace {

std::atomic<uint64_t> test_limit{0};

}  // namespace

FailedRequest::FailedRequest(uint64_t bytes)
    : bytes_(bytes), message_("the host cannot allocate " + std::to_string(bytes) + " bytes") {}

HostMemoryError::HostMemoryError(std::string const& subject, std::optional<uint64_t> bytes,
                                 std::string const& purpose)
    : message_(subject + ": the host cannot allocate " +
               (bytes ? std::to_string(*bytes) + " bytes" : std::string("the memory")) + " " + purpose) {}

void set_limit_for_tests(uint64_t bytes) { test_limit = bytes; }

uint64_t limit_for_tests() { return test_limit; }

}  // namespace velmo::host_memory
