/*
 * Checks the plain hardware description types. Ident orders by column, then row, then id, then
 * channel, and compares bytes unsigned. Its text shows only the first three. HwVersion prints each
 * byte followed by a point and packs little-endian, and the named presets are all distinct and map
 * to IP generations. np::Info equality covers ident, type set and LUT flag, and the memory and
 * SRAM types have fixed defaults.
 */
#include <gtest/gtest.h>

#include <map>

#include <velmo/hw.h>

using velmo::HwVersion;
using velmo::hw::Ident;

TEST(Ident, OrdersByColRowIdChannel) {
  struct Case {
    Ident lower, higher;
  };
  // In the first case row is larger in the lower Ident, so col decides before row.
  const Case cases[] = {
      {{1, 2, 0, 0}, {2, 1, 0, 0}},
      {{1, 1, 0, 0}, {1, 2, 0, 0}},
      {{1, 1, 3, 0}, {1, 1, 3, 2}},   // channel alone tells them apart
      {{100, 1, 0, 0}, {200, 1, 0, 0}},  // bytes compare unsigned
      {{1, 1, 127, 0}, {1, 1, 128, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.lower < c.higher) << c.lower.to_string() << " < " << c.higher.to_string();
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_NE(c.lower, c.higher);
  }
  // A default Ident is all zeros.
  EXPECT_EQ((Ident{}), (Ident{0, 0, 0, 0}));
}

TEST(Ident, ChannelIsADistinctKeyButNotShown) {
  std::map<Ident, int> keyed;
  // Keys that differ only in channel stay separate entries, although to_string prints them alike.
  keyed[{1, 2, 3, 0}] = 1;
  keyed[{1, 2, 3, 4}] = 2;
  EXPECT_EQ(keyed.size(), 2u);
  EXPECT_EQ((Ident{1, 2, 3, 0}).to_string(), "(1, 2, 3)");
  EXPECT_EQ((Ident{1, 2, 3, 4}).to_string(), "(1, 2, 3)");
  EXPECT_EQ((Ident{255, 0, 17, 0}).to_string(), "(255, 0, 17)");
}

TEST(HwVersion, TextEndsEveryByteWithAPoint) {
  EXPECT_EQ((HwVersion{1, 2, 3, 4}).to_string(), "1.2.3.4.");
  EXPECT_EQ((HwVersion{0, 0, 0, 0}).to_string(), "0.0.0.0.");
  EXPECT_EQ((HwVersion{255, 10, 0, 9}).to_string(), "255.10.0.9.");
}

TEST(HwVersion, PresetsAndGenerations) {
  using namespace velmo;
  const HwVersion presets[] = {Halvo_v1, Halvo_v2, Duet_v1, TZ318_v1, Bench_v2};
  // Requiring presets[i] == presets[j] exactly when i == j shows that no two presets are equal.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(presets[i].vendor_id, kVendorId);
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(presets[i] == presets[j], i == j);
  }
  EXPECT_EQ(Halvo_v1.product_id, 0);
  EXPECT_EQ(Halvo_v2.minor_rev, 2);
  EXPECT_EQ(Duet_v1.product_id, TZ318_v1.product_id);
  EXPECT_EQ(Duet_v1.major_rev, 3);
  EXPECT_EQ(Duet_v1.minor_rev, 6);
  EXPECT_EQ(TZ318_v1.minor_rev, 9);
  EXPECT_EQ(Bench_v2.major_rev, 1);
  EXPECT_NE(kProductIdV1, kProductIdV2);
  EXPECT_NE(kProductIdV1, 0);
  EXPECT_NE(kProductIdV2, 0);

  EXPECT_EQ(ip_version_of(Bench_v2), IpVersion::v2);
  EXPECT_EQ(ip_version_of(Duet_v1), IpVersion::v1);
  EXPECT_EQ(ip_version_of(Halvo_v2), IpVersion::v1);
  // A version with the vendor id and product id 85 still yields IpVersion::v1.
  EXPECT_EQ(ip_version_of(HwVersion{kVendorId, 85, 0, 0}), IpVersion::v1);
}

TEST(HwVersion, PacksLittleEndian) {
  const HwVersion v{0x11, 0x22, 0x33, 0x44};
  // The first field becomes the lowest byte, and unpack reverses it.
  EXPECT_EQ(v.packed(), 0x44332211u);
  EXPECT_EQ(HwVersion::unpack(0x44332211u), v);
}

TEST(NpInfo, EqualityComparesIdentTypesAndLut) {
  using velmo::hw::Type;
  const velmo::np::Info a{{1, 1, 0, 0}, {Type::CNP1, Type::CNP2}, true};
  velmo::np::Info b = a;
  EXPECT_EQ(a, b);
  // Changing any one of type set, LUT flag or ident channel breaks equality.
  b.types.insert(Type::TNP_B);
  EXPECT_NE(a, b);
  b = a;
  b.has_lut = false;
  EXPECT_NE(a, b);
  b = a;
  b.ident.channel = 1;
  EXPECT_NE(a, b);
  // Type sets are ordered by value whatever the insertion order.
  const velmo::np::Info c{{1, 1, 0, 0}, {Type::CNP2, Type::CNP1}, true};
  EXPECT_EQ(a, c);
  EXPECT_EQ(*c.types.begin(), Type::CNP1);
}

TEST(MemoryAndSram, DefaultsAndPresets) {
  EXPECT_EQ(velmo::MemoryInfo{}, (velmo::MemoryInfo{0, 0, 0}));
  EXPECT_NE((velmo::MemoryInfo{1, 2, 3}), (velmo::MemoryInfo{1, 2, 4}));
  // The first field is the input-side size (43008 on v1) and the second is the one that sets the
  // fnp3 and weight words.
  EXPECT_EQ(velmo::SramSize_v1, (velmo::SramSize{43008, 44800}));
  EXPECT_EQ(velmo::SramSize_v2, (velmo::SramSize{65536, 51200}));
  // A default Component carries no NP details and a zeroed MemoryInfo.
  const velmo::hw::Component component{};
  EXPECT_FALSE(component.np_details.has_value());
  EXPECT_EQ(component.mem_info, velmo::MemoryInfo{});
}
