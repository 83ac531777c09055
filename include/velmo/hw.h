#pragma once
// Value types that describe hardware: component identifiers and types, the share of a
// layer one NP does, memory needs, NP descriptions, SRAM sizes, hardware and IP versions.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <velmo/shape.h>

namespace velmo {

namespace hw {

// One hardware component: mesh column and row, slot in the node, skip-DMA channel.
struct Ident {
  uint8_t col = 0;
  uint8_t row = 0;
  uint8_t id = 0;
  uint8_t channel = 0;

  bool operator==(Ident const& o) const {
    return col == o.col && row == o.row && id == o.id && channel == o.channel;
  }
  bool operator!=(Ident const& o) const { return !(*this == o); }
  bool operator<(Ident const& o) const {
    return std::tie(col, row, id, channel) < std::tie(o.col, o.row, o.id, o.channel);
  }
  // "(col, row, id)"; the channel is not shown.
  std::string to_string() const;
};

enum class Type : uint32_t {
  HRC = 1,
  CNP1 = 2,
  CNP2 = 3,
  FNP2 = 4,  // fully connected, external memory
  FNP3 = 5,  // fully connected, internal memory
  SKIP_DMA_STORE = 6,
  TNP_B = 7,
  TNP_R = 8,
  SKIP_DMA_LOAD = 9,
  DMA_ENDPOINT = 10,  // the mesh's event DMA endpoint; engine-internal
};

}  // namespace hw

// Part of a layer's input handled by one NP.
struct NpSpace {
  uint32_t x = 0;
  uint32_t y = 0;
  Shape shape;
};

namespace hw {

struct NpDetails {
  uint32_t start_neuron = 0;
  uint32_t filters = 0;
  NpSpace spatial_partition;
  NpSpace overlapped_partition;
  bool single_buffer = true;
};

}  // namespace hw

// Memory one component needs, in bytes.
struct MemoryInfo {
  uint32_t input_size = 0;
  uint32_t weight_size = 0;
  uint32_t external_size = 0;

  bool operator==(MemoryInfo const& o) const {
    return input_size == o.input_size && weight_size == o.weight_size && external_size == o.external_size;
  }
  bool operator!=(MemoryInfo const& o) const { return !(*this == o); }
};

namespace hw {

struct Component {
  Type type{};
  Ident ident;
  std::optional<NpDetails> np_details;
  MemoryInfo mem_info;
};

}  // namespace hw

namespace np {

// One NP or skip-DMA engine of a mesh. An empty type set is legal: the position
// exists but serves no layer.
struct Info {
  hw::Ident ident;
  std::set<hw::Type> types;
  bool has_lut = false;

  bool operator==(Info const& o) const {
    return ident == o.ident && types == o.types && has_lut == o.has_lut;
  }
  bool operator!=(Info const& o) const { return !(*this == o); }
};

}  // namespace np

// Shared SRAM of each pair of NPs, in bytes.
struct SramSize {
  uint32_t input_bytes = 0;
  uint32_t weight_bytes = 0;

  bool operator==(SramSize const& o) const {
    return input_bytes == o.input_bytes && weight_bytes == o.weight_bytes;
  }
  bool operator!=(SramSize const& o) const { return !(*this == o); }
};

inline constexpr SramSize SramSize_v1{43008, 44800};
inline constexpr SramSize SramSize_v2{65536, 51200};

enum class IpVersion : uint32_t { none = 0, v1 = 1, v2 = 2 };

enum class BackendType : uint32_t { Software = 0, Hardware = 1, Hybrid = 2 };

// Hardware version of a chip; packed little-endian, vendor_id is the lowest byte.
struct HwVersion {
  uint8_t vendor_id = 0;
  uint8_t product_id = 0;
  uint8_t major_rev = 0;
  uint8_t minor_rev = 0;

  bool operator==(HwVersion const& o) const {
    return vendor_id == o.vendor_id && product_id == o.product_id && major_rev == o.major_rev &&
           minor_rev == o.minor_rev;
  }
  bool operator!=(HwVersion const& o) const { return !(*this == o); }
  // Every byte followed by a point: "1.2.3.4.".
  std::string to_string() const;

  uint32_t packed() const {
    return uint32_t(vendor_id) | uint32_t(product_id) << 8 | uint32_t(major_rev) << 16 |
           uint32_t(minor_rev) << 24;
  }
  static HwVersion unpack(uint32_t word) {
    return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  }
};

// The maker's vendor byte and the product ids that select the IP generation. Product
// id 0 (the Halvo system-on-chip parts) is first generation too.
inline constexpr uint8_t kVendorId = 0x56;
inline constexpr uint8_t kProductIdV1 = 0xA1;
inline constexpr uint8_t kProductIdV2 = 0xA2;

inline constexpr HwVersion Halvo_v1{kVendorId, 0, 0, 1};
inline constexpr HwVersion Halvo_v2{kVendorId, 0, 0, 2};
inline constexpr HwVersion Duet_v1{kVendorId, kProductIdV1, 3, 6};
inline constexpr HwVersion TZ318_v1{kVendorId, kProductIdV1, 3, 9};
inline constexpr HwVersion Bench_v2{kVendorId, kProductIdV2, 1, 0};

// The generation a product id selects: the v2 id is second generation, anything else first.
inline IpVersion ip_version_of(HwVersion const& version) {
  return version.product_id == kProductIdV2 ? IpVersion::v2 : IpVersion::v1;
}

}  // namespace velmo
