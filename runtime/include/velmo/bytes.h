#pragma once
// A view of bytes owned elsewhere (a program, a part of one); data is null for none.

#include <cstddef>
#include <cstdint>

namespace velmo {

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace velmo
