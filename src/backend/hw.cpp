/*
 * Formats hardware identifiers as "(col, row, id)" and versions as four byte values, each followed
 * by a dot, for example "1.2.3.4.".
 */
#include <velmo/hw.h>

namespace velmo {

std::string hw::Ident::to_string() const {
  return "(" + std::to_string(col) + ", " + std::to_string(row) + ", " + std::to_string(id) + ")";
}

std::string HwVersion::to_string() const {
  std::string text;
  for (uint8_t byte : {vendor_id, product_id, major_rev, minor_rev}) text += std::to_string(byte) + ".";
  return text;
}

}  // namespace velmo
