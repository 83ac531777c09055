// The simulated device: creation, identity, NP registers, programming through the
// program reader, runs, counters, learning memory and power events.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>
#include <velmo/power_meter.h>
#include <velmo/sim/presets.h>
#include <velmo/sim/program_reader.h>
#include <velmo/sim/sim_device.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"

namespace velmo::sim {
namespace {

// A scripted reader: the program's first byte says whether it is valid (1) and the
// described output is 2 x 1 x 3 values of `bits` bits.
struct ScriptedReader {
  // Width in bits of each output value; ForwardOutputs expects uint8 outputs reduced modulo 2^bits
  // while activation is on and bits is at most 8, and int32 outputs with the full value otherwise.
  uint32_t bits = 8;
  bool activation = true;
  // Copied into every loaded program; after program() the device reports its count through
  // learn_mem_size(), while after program_external() it reports 0.
  std::vector<uint32_t> learn_mem;
  std::vector<int32_t> thresholds;
  std::vector<float> scales;
  // Records the part asked for on each call, in call order, including calls that end up refused.
  std::vector<ProgramPart> parts;

  // The part is recorded before the validity check, so a refused call still shows up in `parts`;
  // the program's size is ignored.
  LoadedProgram operator()(const uint8_t* bytes, size_t, ProgramPart part) {
    parts.push_back(part);
    // This exact message is what InvalidProgramLeavesTheDeviceUnprogrammed expects from both the
    // invalid bytes and program(nullptr, 0).
    if (bytes[0] != 1) throw std::runtime_error("Invalid program");
    LoadedProgram program;
    // 2 x 1 x 3 gives 6 values per sample; the last dimension of 3 is the channel count that
    // PredictConvertsPerChannel relies on.
    program.output_dims = {2, 1, 3};
    program.output_bits = bits;
    program.has_activation = activation;
    program.learn_mem = learn_mem;
    program.conversion_thresholds = thresholds;
    program.conversion_scales = scales;
    return program;
  }
};

// Shares one scripted reader across the tests and swaps the process-wide program reader in SetUp
// and out again in TearDown.
class SimDeviceTest : public ::testing::Test {
 protected:
  // Each test starts without a reader and leaves the library's default in place.
  void SetUp() override { default_reader_ = set_program_reader(nullptr); }
  // Puts back the reader that SetUp took out, so tests that follow in the same binary find the
  // library's default again.
  void TearDown() override { set_program_reader(default_reader_); }

  // Installs the reader; the fixture's copy stays readable through `reader`.
  void install() {
    // The lambda captures `this` rather than a copy, so fields set on `reader` after install()
    // still apply when a program is read; calling it again replaces the lambda it installed
    // before.
    set_program_reader([this](const uint8_t* b, size_t n, ProgramPart p) { return reader(b, n, p); });
  }

  // The reader's script; tests change its fields before calling program().
  ScriptedReader reader;
  // Holds the reader that was in place before SetUp, until TearDown restores it.
  ProgramReader default_reader_;
  // First byte 1 makes this valid; its 8 bytes give a clock count of 2 and a memory of 8.
  const uint8_t valid[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  // First byte 0, so the scripted reader refuses it.
  const uint8_t invalid[4] = {0, 0, 0, 0};
};

// Builds a one-dimensional uint8 tensor of the bytes; the simulated outputs follow the bytes' sum,
// e.g. {200, 50} sums to 250.
std::shared_ptr<const Tensor> sample_of(std::vector<uint8_t> bytes) {
  return Dense::copy(bytes.data(), bytes.size(), TensorType::uint8, Shape{uint32_t(bytes.size())});
}

// Every create() is counted, and ordinals follow creation order through the same driver: 0, then
// 1.
TEST_F(SimDeviceTest, CreationCountsAndReadsTheVersion) {
  SimDriver driver(presets::bench_v2(true));
  auto first = HardwareDevice::create(&driver);
  auto second = HardwareDevice::create(&driver);
  EXPECT_EQ(driver.counts().create, 2u);
  EXPECT_EQ(first->version(), Bench_v2);
  EXPECT_STREQ(first->desc(), "Simulated Bench v2 with HRC");
  EXPECT_EQ(first->driver(), &driver);
  EXPECT_EQ(static_cast<SimDevice&>(*first).ordinal(), 0u);
  EXPECT_EQ(static_cast<SimDevice&>(*second).ordinal(), 1u);
  // Creation starts by reading the packed version from kRegBase, so that read is the first access
  // logged.
  EXPECT_EQ(driver.accesses().front(), (SimDriver::Access{SimDriver::Access::Read, kRegBase, Bench_v2.packed()}));
}

TEST_F(SimDeviceTest, CreationFailures) {
  SimDriver failing(presets::fail_create("sim: no such chip"));
  // The preset's message reaches the caller unchanged, and the failed attempt is still counted.
  EXPECT_EQ(message_of<std::runtime_error>([&] { HardwareDevice::create(&failing); }), "sim: no such chip");
  EXPECT_EQ(failing.counts().create, 1u);

  SimDriver unreadable(presets::duet_v1());
  // A failing version read makes create() fail with the read's own message.
  unreadable.fail_read_at(kRegBase, "sim: version unreadable");
  EXPECT_EQ(message_of<std::runtime_error>([&] { HardwareDevice::create(&unreadable); }),
            "sim: version unreadable");

  // A null driver has no simulated chip, so create() throws instead of reading anything.
  EXPECT_EQ(message_of<std::runtime_error>([] { HardwareDevice::create(nullptr); }),
            "sim: no simulated chip behind this driver");
}

TEST_F(SimDeviceTest, NpRegisters) {
  SimDriver driver(presets::bench_v2(true));
  auto device = HardwareDevice::create(&driver);
  // Cleared so that only the NP reads below are logged.
  driver.clear_accesses();
  uint32_t words[3] = {9, 9, 9};
  // Reads 3 words from NP {4, 3, 0, 0}; before any cap is set the test expects 0x430 in the first
  // word and 0 in the others.
  device->read_np_registers(words, {4, 3, 0, 0}, 3);
  EXPECT_EQ(words[0], 0x430u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0u);
  // Replaces the first word that NP {2, 1, 0, 0} returns.
  driver.set_np_cap({2, 1, 0, 0}, 0x80);
  device->read_np_registers(words, {2, 1, 0, 0}, 1);
  EXPECT_EQ(words[0], 0x80u);
  // Each word read is logged on its own, so 3 + 1 words give 4 accesses; for {4, 3, 0, 0} the
  // identifier is 4 | 3 << 8 | 0 << 16 = 0x304.
  ASSERT_EQ(driver.accesses().size(), 4u);
  // NP reads are logged with the identifier packed col | row << 8 | id << 16.
  EXPECT_EQ(driver.accesses()[0], (SimDriver::Access{SimDriver::Access::NpRead, 0x00000304, 0x430}));
}

// SetUp removed the reader, so program() refuses, yet the call is still counted and no program is
// kept.
TEST_F(SimDeviceTest, WithoutReaderEveryProgramIsRefused) {
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->program(valid, sizeof valid); }),
            "sim: no program reader installed");
  EXPECT_EQ(device->program().data, nullptr);
  EXPECT_EQ(driver.counts().program, 1u);
}

// The device keeps the caller's pointer rather than a copy, so `valid` must outlive the program.
TEST_F(SimDeviceTest, ProgramKeepsTheCallersBytes) {
  install();
  reader.learn_mem = {11, 22, 33};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  EXPECT_TRUE(device->program(valid, sizeof valid));
  EXPECT_EQ(device->program().data, valid);
  EXPECT_EQ(device->program().size, sizeof valid);
  EXPECT_EQ(device->program_clock_count(), 2u);  // 8 bytes / 4
  // The top memory sits in the high 32 bits and the current memory in the low 32 bits; both are 8
  // here, and ClockCounterAndMemory shows them drifting apart.
  EXPECT_EQ(device->memory(), uint64_t(8) << 32 | 8);
  EXPECT_EQ(device->learn_mem_size(), 3u);
  // Learning stays off after programming until set_learn_enabled(true) is called.
  EXPECT_FALSE(device->learn_enabled());
  EXPECT_EQ(reader.parts, std::vector<ProgramPart>{ProgramPart::Whole});
  EXPECT_EQ(driver.counts().program, 1u);
}

TEST_F(SimDeviceTest, InvalidProgramLeavesTheDeviceUnprogrammed) {
  install();
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  // A refused program also drops the valid program loaded before it.
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->program(invalid, sizeof invalid); }), "Invalid program");
  EXPECT_EQ(device->program().data, nullptr);
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->program(nullptr, 0); }), "Invalid program");
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->prepare_run(1, false); }), "sim: device not programmed");
  // The count of 3 includes both refused calls.
  EXPECT_EQ(driver.counts().program, 3u);
}

// The device asks only for the information part, loads no learning memory even though the reader
// supplies two words, and is still programmed, since prepare_run() succeeds.
TEST_F(SimDeviceTest, ProgramExternalReadsTheInformationPartOnly) {
  install();
  reader.learn_mem = {1, 2};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program_external(valid, sizeof valid, 0x20000000);
  EXPECT_EQ(reader.parts, std::vector<ProgramPart>{ProgramPart::InfoOnly});
  EXPECT_EQ(device->learn_mem_size(), 0u);
  EXPECT_EQ(driver.counts().program_external, 1u);
  device->prepare_run(1, false);
}

TEST_F(SimDeviceTest, UnprogramClearsProgramAndLearning) {
  install();
  reader.learn_mem = {5};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  device->set_learn_enabled(true);
  // Clears the program, the learning memory and the learning switch together.
  device->unprogram();
  EXPECT_EQ(device->program().data, nullptr);
  EXPECT_EQ(device->learn_mem_size(), 0u);
  EXPECT_FALSE(device->learn_enabled());
  EXPECT_EQ(driver.counts().unprogram, 1u);
}

TEST_F(SimDeviceTest, RunsNeedAProgram) {
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  const char* text = "sim: device not programmed";
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->prepare_run(1, true); }), text);
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->forward({}); }), text);
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->predict({}); }), text);
  EXPECT_EQ(message_of<std::runtime_error>([&] { device->fit({}, {}); }), text);
  // Only prepare_run() reaches this counter; forward, predict and fit fail without raising it.
  EXPECT_EQ(driver.counts().prepare_run, 1u);
}

TEST_F(SimDeviceTest, ForwardOutputs) {
  struct Case {
    uint32_t bits;
    bool activation;
    TensorType type;
    std::vector<int64_t> values;  // input sum 250 + flat index, modulo 2^bits
  };
  // 250 modulo 16 is 10 and 250 modulo 2 is 0, which gives the 4- and 1-bit rows; the 9-bit and
  // no-activation rows switch to int32 and are not reduced.
  const Case cases[] = {
      {8, true, TensorType::uint8, {250, 251, 252, 253, 254, 255}},
      {4, true, TensorType::uint8, {10, 11, 12, 13, 14, 15}},  // 250 = 15 * 16 + 10
      {1, true, TensorType::uint8, {0, 1, 0, 1, 0, 1}},
      {8, false, TensorType::int32, {250, 251, 252, 253, 254, 255}},
      {9, true, TensorType::int32, {250, 251, 252, 253, 254, 255}},
      {0, false, TensorType::int32, {250, 251, 252, 253, 254, 255}},
  };
  // Each case gets a fresh driver and device, and install() is called again for each.
  for (auto const& c : cases) {
    install();
    reader.bits = c.bits;
    reader.activation = c.activation;
    SimDriver driver(presets::duet_v1());
    auto device = HardwareDevice::create(&driver);
    device->program(valid, sizeof valid);
    // Two samples, with sums 250 and 1, giving two output tensors in input order.
    auto outputs = device->forward({sample_of({200, 50}), sample_of({1})});
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0]->type(), c.type);
    EXPECT_EQ(outputs[0]->dimensions(), (Shape{2, 1, 3}));
    std::vector<int64_t> values;
    for (size_t i = 0; i < outputs[0]->size(); ++i) {
      // Both output types are widened to int64 so that one vector can be compared for every case.
      values.push_back(c.type == TensorType::uint8 ? outputs[0]->data<uint8_t>()[i] : outputs[0]->data<int32_t>()[i]);
    }
    EXPECT_EQ(values, c.values) << c.bits << " " << c.activation;
    // The second sample (sum 1) shows that samples keep their order.
    const int64_t first_of_second =
        c.type == TensorType::uint8 ? outputs[1]->data<uint8_t>()[0] : outputs[1]->data<int32_t>()[0];
    EXPECT_EQ(first_of_second, 1) << c.bits;
  }
}

TEST_F(SimDeviceTest, PredictConvertsPerChannel) {
  install();
  // Two thresholds and one scale: a channel with no scale uses 1, and a channel with neither is
  // left unchanged.
  reader.thresholds = {1, 2};
  reader.scales = {0.5f};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  auto outputs = device->predict({sample_of({10})});
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0]->type(), TensorType::float32);
  // For example, channel 0 at flat index 3 holds 13, and (13 - 1) * 0.5 = 6.
  const float* v = outputs[0]->data<float>();
  // Raw values 10..15 over channels 0, 1, 2, 0, 1, 2: channel 0 (x - 1) * 0.5,
  // channel 1 (x - 2) * 1, channel 2 unchanged.
  EXPECT_EQ(std::vector<float>(v, v + 6), (std::vector<float>{4.5f, 9.0f, 12.0f, 6.0f, 12.0f, 15.0f}));
}

TEST_F(SimDeviceTest, FitRecordsLabelsAndKeepsLearningMemory) {
  install();
  reader.learn_mem = {1, 2, 3};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  auto outputs = device->fit({sample_of({1}), sample_of({2})}, {4, 7});
  EXPECT_EQ(outputs.size(), 2u);
  // The driver keeps the labels of the latest fit call.
  EXPECT_EQ(driver.last_labels(), (std::vector<int32_t>{4, 7}));
  uint32_t mem[3];
  device->get_learn_mem(mem);
  // With no hook installed, fit leaves the learning memory exactly as loaded.
  EXPECT_EQ(std::vector<uint32_t>(mem, mem + 3), (std::vector<uint32_t>{1, 2, 3}));

  // The driver's fit hook learns in the chip's stead: it sees the labels and changes
  // the memory in place, keeping its size.
  driver.on_fit = [](std::vector<uint32_t>* memory, std::vector<int32_t> const& labels) {
    // Adds the first label to the second word: 2 + 5 = 7.
    memory->at(1) += uint32_t(labels.at(0));
  };
  device->fit({sample_of({1})}, {5});
  device->get_learn_mem(mem);
  EXPECT_EQ(std::vector<uint32_t>(mem, mem + 3), (std::vector<uint32_t>{1, 7, 3}));
  // A hook that grows the memory makes the device throw a logic_error instead of accepting the new
  // size.
  driver.on_fit = [](std::vector<uint32_t>* memory, std::vector<int32_t> const&) { memory->push_back(0); };
  EXPECT_EQ(message_of<std::logic_error>([&] { device->fit({sample_of({1})}, {5}); }),
            "sim: the fit hook changed the learning memory's size");
}

TEST_F(SimDeviceTest, LearningMemoryFromUnalignedBytes) {
  install();
  reader.learn_mem = {0, 0};
  SimDriver driver(presets::duet_v1());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  // The leading 0xFF pushes the words one byte off alignment; the expected values 1 and 2 show
  // that they are read as little-endian words.
  uint8_t bytes[9] = {0xFF, 1, 0, 0, 0, 2, 0, 0, 0};
  device->set_learn_mem(bytes + 1);
  uint32_t mem[2];
  device->get_learn_mem(mem);
  EXPECT_EQ(mem[0], 1u);
  EXPECT_EQ(mem[1], 2u);
  device->set_learn_enabled(true);
  EXPECT_TRUE(device->learn_enabled());
}

TEST_F(SimDeviceTest, ClockCounterAndMemory) {
  install();
  auto config = presets::duet_v1();
  config.clock_counter_start = 0xFFFFFC18;  // 2^32 - 1000: the next sample wraps
  SimDriver driver(config);
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  device->forward({sample_of({1})});
  EXPECT_EQ(device->clock_counter(), 0xFFFFFC18u);  // counting is off
  device->set_clock_counter_enabled(true);
  device->forward({sample_of({1}), sample_of({1}), sample_of({1})});
  EXPECT_EQ(device->clock_counter(), 2000u);  // 0xFFFFFC18 + 3000, wrapped

  // Only the first byte is set, which is 1, so the reader accepts it; its 16 bytes raise the top
  // memory.
  const uint8_t longer[16] = {1};
  device->program(longer, sizeof longer);
  device->program(valid, sizeof valid);
  // The top memory stays at 16 even after switching back to an 8-byte program, until
  // reset_top_memory() brings it down to the current size.
  EXPECT_EQ(device->memory(), uint64_t(16) << 32 | 8);
  device->reset_top_memory();
  EXPECT_EQ(device->memory(), uint64_t(8) << 32 | 8);
}

TEST_F(SimDeviceTest, HrcTimeOutsOfTheFirstDevices) {
  install();
  auto config = presets::halvo_v2_soc(/*hrc_probe_failures=*/2);
  SimSocDriver driver(config);
  // Three devices come from the same SoC driver, and the preset's count of 2 probe failures
  // applies to the first two created.
  for (uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
    auto device = HardwareDevice::create(&driver);
    device->program(valid, sizeof valid);
    const std::string text = message_of<std::runtime_error>([&] { device->forward({sample_of({1})}); });
    // The first two runs are expected to throw a time-out, while the third is expected not to
    // throw at all.
    EXPECT_EQ(text, ordinal < 2 ? "sim: HRC time-out" : "<no exception>") << ordinal;
  }
}

TEST_F(SimDeviceTest, RunsLogPowerEventsWhileMeasuring) {
  install();
  SimSocDriver driver(presets::halvo_v1_soc());
  auto device = HardwareDevice::create(&driver);
  device->program(valid, sizeof valid);
  // The meter is shared across the process, so events logged by earlier tests are counted first
  // and only new ones are checked.
  PowerMeter* meter = PowerMeter::get();
  const size_t before = meter->events().size();
  device->forward({sample_of({1})});
  // While measurement is off, a run adds no events.
  EXPECT_EQ(meter->events().size(), before);

  driver.set_power_measurement_enabled(true);
  device->forward({sample_of({1})});
  device->forward({sample_of({1})});
  driver.set_power_measurement_enabled(false);
  auto events = meter->events();
  // Two runs with measurement on are expected to log at least 6 events; only the last 6 are
  // checked.
  ASSERT_GE(events.size(), 6u);
  for (size_t i = events.size() - 6; i < events.size(); ++i) {
    EXPECT_GT(events[i].voltage, 0u);
    EXPECT_GT(events[i].current, 0u);
    // The first of the six has no earlier event in the window to compare with, so timestamps must
    // rise strictly from the second one on.
    if (i > events.size() - 6) {
      EXPECT_GT(events[i].ts, events[i - 1].ts);
    }
  }
}

}  // namespace
}  // namespace velmo::sim
