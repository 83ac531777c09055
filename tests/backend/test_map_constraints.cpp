// Map constraints: defaults per device, the limit setters and their messages, the
// loop-itself option, and the two mapping hooks.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/map_constraints.h>

#include "support/expect_message.h"
#include "support/test_devices.h"

namespace velmo {
namespace {

using hw::Ident;

// Checks that MapConstraints takes its CNP width, height and filter limits and its IP version from
// the device it is built on, and that each limit setter accepts only values from 1 up to that
// device default. A refused value throws std::invalid_argument with a message naming the range,
// and the earlier value stays in place. The loop-itself option can be switched on only for IP v2.
// The select_nps and next_layer_handler hooks are exercised on the base class and through a
// scripted subclass reached by a base pointer.
struct DeviceCase {
  const char* name;
  std::shared_ptr<Device> device;
  IpVersion ip_version;
  uint32_t width;
  uint32_t height;
  uint32_t filters;
};

// Expected defaults per device. Halvo_v2 is listed with IP v1 and 504 filters, so the IP-dependent
// and filter checks below give different results for it than for Bench_v2.
std::vector<DeviceCase> device_cases() {
  return {
      {"Duet_v1", test::v1_device(), IpVersion::v1, 32, 256, 512},
      {"Bench_v2", test::v2_device(), IpVersion::v2, 64, 256, 512},
      {"Halvo_v2", test::halvo_v2_device(), IpVersion::v1, 32, 256, 504},
      {"Halvo_v1", test::make_test_device(Halvo_v1, test::small_v1_mesh()), IpVersion::v1, 32, 256, 512},
  };
}

// A newly built object reports each limit equal to its default and has loop-itself off.
TEST(MapConstraints, DefaultsOfTheDevice) {
  for (auto const& c : device_cases()) {
    MapConstraints constraints(c.device);
    EXPECT_EQ(constraints.device(), c.device) << c.name;
    EXPECT_EQ(constraints.ip_version(), c.ip_version) << c.name;
    EXPECT_EQ(constraints.cnp_max_width_default(), c.width) << c.name;
    EXPECT_EQ(constraints.cnp_max_height_default(), c.height) << c.name;
    EXPECT_EQ(constraints.cnp_max_filters_default(), c.filters) << c.name;
    EXPECT_EQ(constraints.cnp_max_width(), c.width) << c.name;
    EXPECT_EQ(constraints.cnp_max_height(), c.height) << c.name;
    EXPECT_EQ(constraints.cnp_max_filters(), c.filters) << c.name;
    EXPECT_FALSE(constraints.hwpr_loopitself()) << c.name;
  }
}

TEST(MapConstraints, EmptyDeviceIsRefused) {
  EXPECT_EQ(message_of<std::invalid_argument>([] { MapConstraints constraints(nullptr); }),
            "Invalid device passed to MapConstraints.");
}

TEST(MapConstraints, LimitsAcceptOneUpToTheirDefault) {
  struct Setter {
    const char* what;
    void (MapConstraints::*set)(uint32_t);
    uint32_t (MapConstraints::*get)() const;
    uint32_t (MapConstraints::*get_default)() const;
  };
  const Setter setters[] = {
      {"width", &MapConstraints::set_cnp_max_width, &MapConstraints::cnp_max_width,
       &MapConstraints::cnp_max_width_default},
      {"height", &MapConstraints::set_cnp_max_height, &MapConstraints::cnp_max_height,
       &MapConstraints::cnp_max_height_default},
      {"filters", &MapConstraints::set_cnp_max_filters, &MapConstraints::cnp_max_filters,
       &MapConstraints::cnp_max_filters_default},
  };
  for (auto const& c : device_cases()) {
    for (auto const& s : setters) {
      MapConstraints constraints(c.device);
      // top is the device default, e.g. 32 widths for Duet_v1, so the values accepted there are 1,
      // 31 and 32.
      const uint32_t top = (constraints.*s.get_default)();
      for (uint32_t value : {1u, top - 1, top}) {
        (constraints.*s.set)(value);
        EXPECT_EQ((constraints.*s.get)(), value) << c.name << " " << s.what;
      }
      (constraints.*s.set)(7);
      // Zero, one past the default and the largest uint32_t are each refused with the same range
      // message.
      for (uint32_t value : {0u, top + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { (constraints.*s.set)(value); }),
                  std::string("Invalid cnp max ") + s.what + ": " + std::to_string(value) +
                      ". Expected value in range [1, " + std::to_string(top) + "].")
            << c.name;
        EXPECT_EQ((constraints.*s.get)(), 7u) << c.name << " " << s.what;
      }
    }
  }
}

TEST(MapConstraints, LimitMessagesInFull) {
  MapConstraints v1(test::v1_device());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v1.set_cnp_max_width(0); }),
            "Invalid cnp max width: 0. Expected value in range [1, 32].");
  MapConstraints v2(test::v2_device());
  v2.set_cnp_max_width(64);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v2.set_cnp_max_width(65); }),
            "Invalid cnp max width: 65. Expected value in range [1, 64].");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v2.set_cnp_max_height(257); }),
            "Invalid cnp max height: 257. Expected value in range [1, 256].");
  MapConstraints halvo(test::halvo_v2_device());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { halvo.set_cnp_max_filters(512); }),
            "Invalid cnp max filters: 512. Expected value in range [1, 504].");
}

// Only the v2 device accepts true. Setting false on the v1 device is accepted and leaves the
// option off.
TEST(MapConstraints, LoopItselfNeedsIpV2) {
  MapConstraints v1(test::v1_device());
  v1.set_hwpr_loopitself(false);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { v1.set_hwpr_loopitself(true); }),
            "HWPR NP loopitself feature is not supported for IP v1.");
  EXPECT_FALSE(v1.hwpr_loopitself());

  // Halvo_v2 reports IP v1, so it is refused with the same IP v1 message.
  MapConstraints halvo(test::halvo_v2_device());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { halvo.set_hwpr_loopitself(true); }),
            "HWPR NP loopitself feature is not supported for IP v1.");

  MapConstraints v2(test::v2_device());
  v2.set_hwpr_loopitself(true);
  EXPECT_TRUE(v2.hwpr_loopitself());
  v2.set_hwpr_loopitself(false);
  EXPECT_FALSE(v2.hwpr_loopitself());
}

// With the base hooks, next_layer_handler has no visible effect. select_nps returns the first num
// offered NPs in order whatever the type, e.g. asking for 2 of the 3 gives the two in column 2.
TEST(MapConstraints, BaseHooks) {
  MapConstraints constraints(test::v1_device());
  const std::vector<Ident> source{{2, 1, 0, 0}, {2, 1, 1, 0}, {3, 1, 0, 0}};
  constraints.next_layer_handler("conv_1");
  EXPECT_TRUE(constraints.select_nps(source, 0, hw::Type::CNP1).empty());
  EXPECT_EQ(constraints.select_nps(source, 2, hw::Type::FNP3), (std::vector<Ident>{{2, 1, 0, 0}, {2, 1, 1, 0}}));
  EXPECT_EQ(constraints.select_nps(source, 3, hw::Type::CNP2), source);
  // More than offered is never asked for; the base then gives what there is.
  EXPECT_EQ(constraints.select_nps(source, 5, hw::Type::CNP1), source);
}

TEST(MapConstraints, ScriptedHooksThroughTheBaseClass) {
  auto scripted = std::make_shared<test::ScriptedMapConstraints>(test::v2_device());
  // The script returns the last num offered NPs in reverse order. Picking 1 of the two therefore
  // gives the column 3 NP, which shows the override is reached through the base pointer.
  scripted->on_select = [](std::vector<Ident> const& source, size_t num, hw::Type) {
    return std::vector<Ident>(source.rbegin(), source.rbegin() + long(num));
  };
  std::shared_ptr<MapConstraints> base = scripted;
  base->next_layer_handler("input");
  base->next_layer_handler("dense");
  const std::vector<Ident> source{{2, 1, 0, 0}, {3, 1, 0, 0}};
  EXPECT_EQ(base->select_nps(source, 1, hw::Type::CNP1), (std::vector<Ident>{{3, 1, 0, 0}}));
  // The subclass records each layer name, and each select_nps call with its arguments, in call
  // order.
  EXPECT_EQ(scripted->layer_names, (std::vector<std::string>{"input", "dense"}));
  ASSERT_EQ(scripted->select_calls.size(), 1u);
  EXPECT_EQ(scripted->select_calls[0].source_nps, source);
  EXPECT_EQ(scripted->select_calls[0].num_nps, 1u);
  EXPECT_EQ(scripted->select_calls[0].type, hw::Type::CNP1);
}

// The runtime library factory returns constraints bound to the given device with that device's
// defaults, here a width of 64 for the v2 device.
TEST(MapConstraints, DefaultConstraintsForTheRuntimeLibrary) {
  auto device = test::v2_device();
  auto constraints = rt::make_default_map_constraints(device);
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->device(), device);
  EXPECT_EQ(constraints->cnp_max_width(), 64u);
}

}  // namespace
}  // namespace velmo
