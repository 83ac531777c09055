#pragma once

#include <cstdint>

namespace velmo::epg {

// One event-generator register write: byte offset of the register, value written.
struct epg_track {
  uint32_t offset = 0;
  uint32_t value = 0;
};

}  // namespace velmo::epg
