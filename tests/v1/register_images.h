#pragma once
// Expected first-generation NP register images: the reset image (words 6, 12, 13 and
// 37 non-zero) with the listed words replaced.

#include <cstdint>
#include <utility>
#include <vector>

namespace velmo::test {

inline std::vector<uint32_t> np_image(std::vector<std::pair<size_t, uint32_t>> const& words) {
  std::vector<uint32_t> image(50, 0u);
  image[6] = 0x04040000u;
  image[12] = 0x52000000u;
  image[13] = 0x00000010u;
  image[37] = 0xFF000000u;
  for (auto const& [index, value] : words) image.at(index) = value;
  return image;
}

}  // namespace velmo::test
