/*
 * Builds the texts both the chip and host sides write, such as "3 x 4", padded edges and pooling,
 * and compares two Computations name by name, adding one line per difference to *out.
 */
#include "support/told_v2_computation.h"

namespace velmo::testing::v2 {

std::string pair_text(long long a, long long b) { return std::to_string(a) + " x " + std::to_string(b); }

std::string edges_text(const char* first, bool first_padded, const char* second, bool second_padded) {
  return std::string(first) + (first_padded ? " 1, " : " 0, ") + second + (second_padded ? " 1" : " 0");
}

std::string pooling_text(std::string const& type, long long size, long long stride) {
  // "none" and "global average" carry no window or stride; any other type gets both, e.g. ("max",
  // 2, 2) gives "max 2 stride 2".
  if (type == "none") return type;
  if (type == "global average") return type;
  return type + " " + std::to_string(size) + " stride " + std::to_string(stride);
}

void compare(Computation const& chip, Computation const& host, std::string const& prefix,
             std::vector<std::string>* out) {
  for (auto const& [name, value] : host.entries()) {
    // A name the chip lacks reads as "none", so a host value of "none" matches an absent chip
    // entry.
    const std::string told = chip.get(name).value_or("none");
    if (told != value) out->push_back(prefix + name + ": chip " + told + ", host " + value);
  }
  // Names only the chip sets are not reached by the host loop above, so they are reported here.
  for (auto const& [name, value] : chip.entries()) {
    if (!host.get(name)) out->push_back(prefix + name + ": chip " + value + ", host none");
  }
}

}  // namespace velmo::testing::v2
