/*
 * Checks that interpreter_version_matches accepts a version string only when it is of the 3.11
 * series, whatever follows, and rejects nearby versions and the empty string.
 */
#include <gtest/gtest.h>

#include "interpreter_check.h"

using velmo::py::interpreter_version_matches;

TEST(InterpreterCheck, AcceptsOnlyThe311Series) {
  struct Case {
    const char* version;
    bool accepted;
  };
  const Case cases[] = {
      {"3.11.9 (main, Jan 1 2026) [GCC 12]", true},
      {"3.11", true},
      {"3.11.0rc1", true},
      {"3.110", false},
      {"3.10.12", false},
      {"3.12.1", false},
      {"3.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(interpreter_version_matches(c.version), c.accepted) << c.version;
}
