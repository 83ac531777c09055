// Device enumeration over simulated drivers: order, failing drivers, the version check,
// the HRC probe of Halvo_v2 chips, and the process-wide list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hardware_device.h>
#include <velmo/host_device.h>
#include <velmo/layer.h>
#include <velmo/model.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/program_reader.h>
#include <velmo/sim/registry.h>
#include <velmo/sim/sim_device.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/test_devices.h"

namespace velmo {
namespace {

using sim::Registry;

// Enumerates with standard output captured.
struct Enumeration {
  std::vector<std::shared_ptr<Device>> devices;
  std::string printed;
};

// Runs populate_devices with standard output captured; when it throws, the captured text is read
// and dropped before rethrowing, so the capture is always ended and a later test can start its
// own.
Enumeration enumerate() {
  testing::internal::CaptureStdout();
  Enumeration result;
  try {
    result.devices = populate_devices();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  result.printed = testing::internal::GetCapturedStdout();
  return result;
}

// Restores the probe and the program reader that a test replaced.
class DeviceEnumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry::reset();
    // set_program_reader returns the reader it replaces, so swapping in an empty reader and
    // putting the returned one straight back is how the default reader is kept for TearDown.
    default_reader_ = sim::set_program_reader(sim::ProgramReader{});
    sim::set_program_reader(default_reader_);
  }
  void TearDown() override {
    // Clears any HRC probe a test installed, so the next test enumerates with the default probe.
    exchange_hrc_probe(nullptr);
    sim::set_program_reader(default_reader_);
    Registry::reset();
  }
  sim::ProgramReader default_reader_;
};

uint32_t ordinal_of(Device const& device) {
  // The cast holds because every device here is created from a driver of the sim Registry.
  return static_cast<sim::SimDevice*>(device.hardware())->ordinal();
}

TEST_F(DeviceEnumeration, NoDriverNoDevice) {
  auto result = enumerate();
  EXPECT_TRUE(result.devices.empty());
  EXPECT_EQ(result.printed, "");
}

TEST_F(DeviceEnumeration, DriversInOrderAndFailingDriverPrintedAndSkipped) {
  const int first = Registry::add(sim::presets::duet_v1());
  const int second = Registry::add(sim::presets::fail_create("sim: cannot open the chip"));
  const int third = Registry::add(sim::presets::bench_v2(true));
  auto result = enumerate();
  // The failing driver's message is printed with a newline and enumeration goes on with the third
  // driver; the second one is tried to create once and never again.
  EXPECT_EQ(result.printed, "sim: cannot open the chip\n");
  ASSERT_EQ(result.devices.size(), 2u);
  EXPECT_EQ(result.devices[0]->hardware()->driver(), Registry::driver(first));
  EXPECT_EQ(result.devices[1]->hardware()->driver(), Registry::driver(third));
  EXPECT_EQ(Registry::driver(second)->counts().create, 1u);
}

TEST_F(DeviceEnumeration, HostDeviceForwardsToItsChip) {
  Registry::add(sim::presets::bench_v2(false));
  auto result = enumerate();
  ASSERT_EQ(result.devices.size(), 1u);
  Device const& device = *result.devices[0];
  EXPECT_EQ(device.version(), Bench_v2);
  EXPECT_STREQ(device.desc(), "Simulated Bench v2 without HRC");
  EXPECT_EQ(device.mesh().version, IpVersion::v2);
  EXPECT_FALSE(device.mesh().has_hrc);
  EXPECT_EQ(device.mesh().nps.size(), 44u);
  ASSERT_NE(device.hardware(), nullptr);
  EXPECT_EQ(device.hardware()->version(), Bench_v2);
}

TEST_F(DeviceEnumeration, RuntimeErrorsOfOneChipArePrinted) {
  // Errors of single chips are printed in driver order and only the chip that raised them is left
  // out: here two of the three drivers fail, one at mesh discovery and one on a register read.
  Registry::add(sim::presets::v2_no_sram());
  const int unreadable = Registry::add(sim::presets::duet_v1());
  Registry::driver(unreadable)->fail_read_at(sim::kRegBase + 0x54, "sim: read failed");
  Registry::add(sim::presets::tz318_v1_flash());
  auto result = enumerate();
  EXPECT_EQ(result.printed, "The mesh has not SRAM.\nsim: read failed\n");
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(result.devices[0]->version(), TZ318_v1);
}

TEST_F(DeviceEnumeration, IncompatibleChipEndsEnumeration) {
  Registry::add(sim::presets::duet_v1());
  Registry::add(sim::presets::pid85());
  // An incompatible chip is not skipped: the invalid_argument escapes populate_devices, so the
  // first driver's device is lost too and nothing is printed.
  testing::internal::CaptureStdout();
  // Vendor 0x56 = 86, product 85, revision 3.6; the mesh is first generation.
  EXPECT_EQ(message_of<std::invalid_argument>([] { populate_devices(); }),
            "Incompatible hardware and Ip versions: HW Version is 86.85.3.6. with product id = 85 "
            "while IP version is v1.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DeviceEnumeration, EachCallEnumeratesAgain) {
  const int index = Registry::add(sim::presets::duet_v1());
  auto first = enumerate();
  auto second = enumerate();
  ASSERT_EQ(first.devices.size(), 1u);
  ASSERT_EQ(second.devices.size(), 1u);
  // Nothing is cached between calls: each enumeration creates the driver's device again, giving a
  // different Device object.
  EXPECT_NE(first.devices[0], second.devices[0]);
  EXPECT_EQ(Registry::driver(index)->counts().create, 2u);
}

TEST_F(DeviceEnumeration, VersionTexts) {
  EXPECT_EQ(ip_version_to_string(IpVersion::v1), "v1");
  EXPECT_EQ(ip_version_to_string(IpVersion::v2), "v2");
  EXPECT_EQ(ip_version_to_string(IpVersion::none), "none");
  // A value outside the named versions falls back to "none".
  EXPECT_EQ(ip_version_to_string(IpVersion(7)), "none");
}

TEST_F(DeviceEnumeration, VersionCheck) {
  struct Case {
    uint8_t product_id;
    IpVersion mesh;
    bool agree;
  };
  // Product id 0 agrees only with a first-generation mesh, and a mesh of version none agrees with
  // no product id. The expected message puts a dot after the four version fields, before "with".
  const Case cases[] = {
      {kProductIdV1, IpVersion::v1, true}, {0, IpVersion::v1, true},
      {kProductIdV2, IpVersion::v2, true}, {kProductIdV2, IpVersion::v1, false},
      {kProductIdV1, IpVersion::v2, false}, {0, IpVersion::v2, false},
      {kProductIdV1, IpVersion::none, false},
  };
  for (auto const& c : cases) {
    HwVersion version{1, c.product_id, 2, 3};
    const std::string text = message_of<std::invalid_argument>([&] { check_versions_agree(version, c.mesh); });
    if (c.agree) {
      EXPECT_EQ(text, "<no exception>");
    } else {
      EXPECT_EQ(text, "Incompatible hardware and Ip versions: HW Version is 1." + std::to_string(c.product_id) +
                          ".2.3. with product id = " + std::to_string(c.product_id) +
                          " while IP version is " + ip_version_to_string(c.mesh) + ".");
    }
  }
}

// The probe model cannot be mapped here yet, so these tests probe the way the probe
// model's run reaches the chip: one programmed run on the device, failing when the
// chip's HRC times out.
sim::LoadedProgram probe_program(const uint8_t*, size_t, sim::ProgramPart) {
  // Ignores the program bytes and describes a 4x4x1 output of 1 bit with activation, which is what
  // forward needs to run the programmed chip.
  sim::LoadedProgram program;
  program.output_dims = {4, 4, 1};
  program.output_bits = 1;
  program.has_activation = true;
  return program;
}

// Returns true when the forward run throws. A true result makes enumeration create the chip again,
// as the tests below count.
bool run_on_chip(std::shared_ptr<Device> device) {
  // Eight zero bytes are enough, since probe_program ignores their content.
  static const uint8_t program_bytes[8] = {};
  HardwareDevice* chip = device->hardware();
  chip->program(program_bytes, sizeof program_bytes);
  std::shared_ptr<const Tensor> input = Dense::create(TensorType::uint8, Shape{8, 8, 1});
  try {
    chip->forward({input});
  } catch (std::exception const&) {
    return true;
  }
  return false;
}

TEST_F(DeviceEnumeration, HalvoV2ChipWhoseProbeFailsIsCreatedAgain) {
  sim::set_program_reader(probe_program);
  exchange_hrc_probe(run_on_chip);
  const int index = Registry::add(sim::presets::halvo_v2_soc(/*hrc_probe_failures=*/1));
  // With one probe failure the first chip is dropped silently and a second creation is kept; the
  // later tests show that a Halvo_v2 chip is enumerated on a first-generation mesh.
  auto result = enumerate();
  EXPECT_EQ(result.printed, "");
  EXPECT_EQ(Registry::driver(index)->counts().create, 2u);
  ASSERT_EQ(result.devices.size(), 1u);
  // Ordinal 1 is the second creation of the same driver; a chip whose probe succeeds keeps ordinal
  // 0.
  EXPECT_EQ(ordinal_of(*result.devices[0]), 1u);
  EXPECT_EQ(result.devices[0]->version(), Halvo_v2);
  EXPECT_EQ(result.devices[0]->mesh().version, IpVersion::v1);
}

TEST_F(DeviceEnumeration, HalvoV2ChipWhoseProbeSucceedsIsCreatedOnce) {
  sim::set_program_reader(probe_program);
  exchange_hrc_probe(run_on_chip);
  const int index = Registry::add(sim::presets::halvo_v2_soc(/*hrc_probe_failures=*/0));
  auto result = enumerate();
  EXPECT_EQ(Registry::driver(index)->counts().create, 1u);
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(ordinal_of(*result.devices[0]), 0u);
}

TEST_F(DeviceEnumeration, RealProbeMapsAndRunsTheInputConvolution) {
  // The probe model is mapped on the chip's first-generation mesh and run once; a chip
  // whose first run times out is created again, a healthy one once.
  const int failing = Registry::add(sim::presets::halvo_v2_soc(/*hrc_probe_failures=*/1));
  const int healthy = Registry::add(sim::presets::halvo_v2_soc(/*hrc_probe_failures=*/0));
  auto result = enumerate();
  EXPECT_EQ(result.printed, "");
  EXPECT_EQ(Registry::driver(failing)->counts().create, 2u);
  EXPECT_EQ(Registry::driver(healthy)->counts().create, 1u);
  ASSERT_EQ(result.devices.size(), 2u);
  // The healthy chip is programmed once, by its single probe run.
  EXPECT_EQ(Registry::driver(healthy)->counts().program, 1u);
}

TEST_F(DeviceEnumeration, OnlyHalvoV2ChipsAreProbed) {
  // Static so the captureless lambda can reach it; cleared first because a static keeps its value
  // across repeated runs of the test.
  static std::vector<HwVersion> probed;
  probed.clear();
  exchange_hrc_probe([](std::shared_ptr<Device> device) {
    probed.push_back(device->version());
    return false;
  });
  // Of the five versions only Halvo_v2 reaches the probe, and a false result keeps all five
  // devices with a single creation each.
  for (HwVersion version : {Halvo_v1, Halvo_v2, Duet_v1, TZ318_v1, Bench_v2}) {
    Registry::add(sim::presets::make(version, sim::SimDeviceConfig::Soc));
  }
  auto result = enumerate();
  EXPECT_EQ(result.devices.size(), 5u);
  EXPECT_EQ(probed, std::vector<HwVersion>{Halvo_v2});
}

TEST_F(DeviceEnumeration, ProbeErrorsDropTheChip) {
  // A probe that throws has its message printed and drops only its chip; the Duet_v1 after it is
  // still enumerated.
  exchange_hrc_probe([](std::shared_ptr<Device>) -> bool { throw std::runtime_error("probe mapping failed"); });
  Registry::add(sim::presets::halvo_v2_soc());
  Registry::add(sim::presets::duet_v1());
  auto result = enumerate();
  EXPECT_EQ(result.printed, "probe mapping failed\n");
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(result.devices[0]->version(), Duet_v1);
}

TEST_F(DeviceEnumeration, RecreatedChipIsCheckedAgain) {
  // The second creation discovers the mesh again: a failure there is the driver's.
  static sim::SimDriver* driver;
  exchange_hrc_probe([](std::shared_ptr<Device>) {
    // The probe makes the next register read fail and asks for a new creation, so the recreated
    // chip fails its own discovery, prints the driver's message and yields no device.
    driver->fail_read_at(sim::kRegBase + 0x50, "sim: chip lost");
    return true;
  });
  driver = Registry::driver(Registry::add(sim::presets::halvo_v2_soc()));
  auto result = enumerate();
  EXPECT_EQ(result.printed, "sim: chip lost\n");
  EXPECT_TRUE(result.devices.empty());
  EXPECT_EQ(driver->counts().create, 2u);
}

TEST(HrcProbe, ProbeModel) {
  auto model = make_hrc_probe_model();
  ASSERT_EQ(model->layer_count(), 1u);
  auto layer = model->get_layer(0u);
  EXPECT_EQ(layer->get_name(), "inputconv");
  auto params = layer->params();
  EXPECT_EQ(params->layer_type(), LayerType::InputConvolutional);
  // Every parameter of the single input convolution is checked by name; a key whose value differs
  // is reported with its name.
  const std::map<std::string, int> expected = {
      {"input_width", 8},    {"input_height", 8},  {"input_channels", 1}, {"kernel_width", 3},
      {"kernel_height", 3},  {"padding", 1},       {"stride_x", 2},       {"stride_y", 2},
      {"filters", 1},        {"weights_bits", 1},  {"padding_value", 0},  {"activation", 1},
      {"act_bits", 1},       {"pooling_width", 2}, {"pooling_height", 2}, {"pool_type", 1},
      {"pooling_stride_x", 2}, {"pooling_stride_y", 2},
  };
  for (auto const& [key, value] : expected) EXPECT_EQ(params->get(key), value) << key;
  auto weights = layer->variables()->get("weights");
  EXPECT_EQ(weights->type(), TensorType::int8);
  EXPECT_EQ(weights->dimensions(), (Shape{3, 3, 1, 1}));
  // All nine 3x3 weights are 1.
  EXPECT_EQ(std::vector<int8_t>(weights->data<int8_t>(), weights->data<int8_t>() + 9), std::vector<int8_t>(9, 1));
}

TEST(HrcProbe, ConstantInputs) {
  auto model = make_hrc_probe_model();
  auto inputs = get_constant_inputs(*model);
  EXPECT_EQ(inputs->type(), TensorType::uint8);
  EXPECT_EQ(inputs->dimensions(), (Shape{1, 8, 8, 1}));
  EXPECT_EQ(inputs->layout(), Dense::Layout::RowMajor);
  // Constant inputs are a batch of one 8x8x1 image of ones, 64 bytes in all, taking the shape of
  // the model's input.
  EXPECT_EQ(std::vector<uint8_t>(inputs->data<uint8_t>(), inputs->data<uint8_t>() + inputs->size()),
            std::vector<uint8_t>(64, 1));
  // A model with no layers gives a zero dimension, and building the input tensor throws.
  EXPECT_EQ(message_of<std::runtime_error>([] { get_constant_inputs(*Model::create()); }),
            "Cannot have a shape with a dimension set to 0");
}

TEST(TestDevice, RefusesAVersionThatDisagreesWithTheMesh) {
  // Test devices go through the same version check as enumeration: a v2 product id on a
  // first-generation mesh is refused with the same message.
  EXPECT_EQ(message_of<std::invalid_argument>([] { test::make_test_device(Bench_v2, test::small_v1_mesh()); }),
            "Incompatible hardware and Ip versions: HW Version is 86.162.1.0. with product id = 162 "
            "while IP version is v1.");
}

// The process-wide list is built once per process, so its scenario runs in a child
// process of its own. Exit codes name the first check that failed.
int process_wide_list_scenario() {
  // Exit code 2 means the incompatible chip did not make get_devices throw.
  Registry::reset();
  Registry::add(sim::presets::pid85());
  try {
    get_devices();
    return 2;
  } catch (std::invalid_argument const&) {
  }
  // The failed build is tried again by the next call.
  Registry::reset();
  const int index = Registry::add(sim::presets::duet_v1());
  auto const& first = get_devices();
  if (first.size() != 1) return 3;
  const std::shared_ptr<Device> device = first[0];
  // A driver added after the list is built must not show up: later calls return the first list
  // unchanged.
  Registry::add(sim::presets::bench_v2(true));
  auto const& second = get_devices();
  // get_devices returns a reference, so one process-wide list means the same address each time.
  if (&first != &second) return 4;
  if (second.size() != 1 || second[0] != device) return 5;
  // The Duet_v1 driver is created once for all calls.
  if (Registry::driver(index)->counts().create != 1) return 6;
  return 0;
}

TEST(DeviceListDeathTest, BuiltOnceAndRetriedAfterAFailure) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with no list
  // built; std::exit hands the scenario's code to ExitedWithCode, and any code other than 0 names
  // the failed check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(process_wide_list_scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmo
