/*
 * Builds each first-generation error by putting its NP kind's prefix before the caller's message,
 * then handing the joined text to std::runtime_error.
 */
#include "v1/errors.h"

namespace velmo::v1 {

CnpError::CnpError(std::string const& message) : std::runtime_error("Backend hardware(CNP): " + message) {}
CnpError::~CnpError() = default;

FnpError::FnpError(std::string const& message)
    : std::runtime_error("Backend hardware(FullyConnected): " + message) {}
FnpError::~FnpError() = default;

}  // namespace velmo::v1
