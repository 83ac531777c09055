#pragma once
// The module is built for one interpreter series only.

#include <cstring>

namespace velmo::py {

inline constexpr const char* kCompiledPythonVersion = "3.11";

// Accepts "3.11" followed by the end of the text or by anything but a digit.
inline bool interpreter_version_matches(const char* version) {
  const size_t n = std::strlen(kCompiledPythonVersion);
  if (std::strncmp(version, kCompiledPythonVersion, n) != 0) return false;
  return !(version[n] >= '0' && version[n] <= '9');
}

}  // namespace velmo::py
