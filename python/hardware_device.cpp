// Python face of the hardware devices the drivers report: programming, runs on the
// loaded program, learning memory, counters, the SoC driver and power events.

#include "hardware_device.h"

#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>
#include <velmo/host_device.h>
#include <velmo/host_hooks.h>
#include <velmo/program_info.h>
#include <velmo/tensor.h>

#include "labels.h"
#include "memory_errors.h"
#include "numpy_conversion.h"
#include "registration.h"

namespace velmo::py {

namespace {

// What a MemoryError of a device's run or program names.
const char kDevice[] = "HardwareDevice";

const char kRunShortages[] =
    "\n\n:raises MemoryError: when the host cannot allocate the run's input or output: \"HardwareDevice: the "
    "host cannot allocate <n> bytes for a copy of its input\" (n the number of values, \"the memory\" in place "
    "of \"<n> bytes\" for inputs that are not an array), \"... to split its input into samples\" (n the bytes "
    "of the inputs), \"... to gather its output\" (n the size of the request that failed), \"... for a copy of "
    "its output\" (n the bytes of the array returned); the device keeps its program and runs as before";

// The numpy element type of a device output; its size in bytes goes in `item`.
pyb::dtype output_dtype(TensorType type) {
  switch (type) {
    case TensorType::int32: return pyb::dtype::of<int32_t>();
    case TensorType::float32: return pyb::dtype::of<float>();
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit: return pyb::dtype::of<uint8_t>();
    case TensorType::int8: return pyb::dtype::of<int8_t>();
    default: throw std::runtime_error("unexpected output type");
  }
}

// One array (outputs, extents of one output) holding every output in turn. The slot of
// an output is sized from the loaded program's output extents; an output of another
// size, shorter or longer, would leave part of its slot unset or overrun the array, so
// it is refused.
pyb::array outputs_to_array(std::vector<std::shared_ptr<Dense>> const& outputs,
                            std::vector<uint32_t> const& output_dims) {
  if (outputs.empty()) return pyb::array_t<double>(std::vector<pyb::ssize_t>{0});
  for (auto const& output : outputs) {
    if (!output) throw std::runtime_error("unexpected output type");
  }
  std::shared_ptr<const Dense> first = Tensor::ensure_dense(std::shared_ptr<const Tensor>(outputs.front()));
  const pyb::dtype dtype = output_dtype(first->type());
  const size_t item = size_t(dtype.itemsize());

  std::vector<pyb::ssize_t> extents{pyb::ssize_t(outputs.size())};
  size_t slot_bytes = item;
  for (uint32_t extent : output_dims) {
    extents.push_back(pyb::ssize_t(extent));
    slot_bytes *= extent;  // bounded by the program reader's memory limit
  }
  for (auto const& output : outputs) {
    if (output->type() != first->type() || output->size_bytes() != slot_bytes) {
      throw std::runtime_error("unexpected output size");
    }
  }

  pyb::array result = holding([&] { return copy_shortage(kDevice, uint64_t(slot_bytes) * outputs.size(), "output"); },
                              [&] { return pyb::array(dtype, extents); });
  auto* dst = static_cast<uint8_t*>(result.mutable_data());
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::memcpy(dst + i * slot_bytes, outputs[i]->buffer().data(), slot_bytes);
  }
  return result;
}

std::string shape_text(std::vector<uint64_t> const& extents) {
  std::string text = "(";
  for (size_t i = 0; i < extents.size(); ++i) text += (i ? ", " : "") + std::to_string(extents[i]);
  return text + (extents.size() == 1 ? ",)" : ")");
}

// Inputs fit the program when each sample has its input extents, or is one row of as
// many values.
void check_input_shape(std::vector<uint32_t> const& input, std::vector<uint32_t> const& program) {
  const std::vector<uint32_t> sample(input.begin() + 1, input.end());
  uint64_t program_values = 1;
  for (uint32_t extent : program) program_values *= extent;
  const bool fits = sample == program || (sample.size() == 1 && sample[0] == program_values);
  if (!fits) {
    throw std::invalid_argument("Input shape " + shape_text({input.begin(), input.end()}) +
                                " does not match the programmed input shape " +
                                shape_text({program.begin(), program.end()}));
  }
}

// One uint8 tensor per sample of a C-ordered array of samples.
std::vector<std::shared_ptr<const Tensor>> sample_tensors(CArray<uint8_t> const& array,
                                                          std::vector<uint32_t> const& extents) {
  const Shape sample_shape(std::vector<uint32_t>(extents.begin() + 1, extents.end()));
  const size_t sample_bytes = size_t(sample_shape.num_elements());
  std::vector<std::shared_ptr<const Tensor>> samples;
  samples.reserve(extents[0]);
  for (uint32_t i = 0; i < extents[0]; ++i) {
    samples.push_back(
        Dense::copy(array.data() + i * sample_bytes, sample_bytes, TensorType::uint8, sample_shape));
  }
  return samples;
}

// HardwareDevice.fit: a label that is not an integer is a ValueError; a float beyond
// the int32 range is refused.
const LabelRules kDeviceLabels{false, false, false};

// The extents of the inputs, refused unless they hold samples of the loaded program's
// input shape; `program` (empty on entry) becomes the loaded program's description, and
// stays empty without one.
std::vector<uint32_t> checked_extents(PyHardwareDevice const& device, pyb::array const& array,
                                      std::optional<ProgramInfo>* program) {
  // An empty first axis is a count of samples, not a malformed shape.
  if (array.ndim() >= 1 && array.shape(0) == 0) {
    throw std::invalid_argument("Number of inputs should be higher than 0");
  }
  std::vector<uint32_t> extents = tensor_extents(array);
  if (extents.size() != 2 && extents.size() != 4) {
    throw std::runtime_error("Input dimensions are not correct (Should be 4 or 2)");
  }
  // The loaded program's own description sizes the check and the result; without a
  // program the runtime refuses the run.
  if (const Bytes loaded = device.chip().program(); loaded.data != nullptr) {
    program->emplace(ProgramInfo::from_info_part(loaded.data, loaded.size));
    check_input_shape(extents, (*program)->input_dims());
  }
  return extents;
}

std::vector<std::shared_ptr<PyHardwareDevice>> core_devices() {
  // Built once; a failed build leaves nothing behind and the next call tries again.
  static const std::vector<std::shared_ptr<PyHardwareDevice>> devices = [] {
    std::vector<std::shared_ptr<PyHardwareDevice>> made;
    for (auto const& device : get_devices()) made.push_back(std::make_shared<PyHardwareDevice>(device));
    return made;
  }();
  return devices;
}

using HardwareDeviceClass = pyb::class_<PyHardwareDevice, Device, std::shared_ptr<PyHardwareDevice>>;

}  // namespace

PyHardwareDevice::PyHardwareDevice(std::shared_ptr<Device> device) : device(std::move(device)) {}

PyHardwareDevice::~PyHardwareDevice() {
  try {
    HardwareDevice* chip = device ? device->hardware() : nullptr;
    if (chip != nullptr && !program_buffer.empty() && chip->program().data == program_buffer.data()) {
      chip->unprogram();
    }
  } catch (...) {
    // Nothing to report to at this point; the buffer goes either way.
  }
}

HardwareDevice& PyHardwareDevice::chip() const {
  HardwareDevice* chip = device->hardware();
  if (chip == nullptr) throw std::runtime_error("An actual hardware device is required.");
  return *chip;
}

void PyHardwareDevice::load(pyb::bytes const& bytes, bool external, uint32_t address) {
  HardwareDevice& hw = chip();
  // The chip lets go of the old copy before it is replaced.
  hw.unprogram();
  const std::string_view view = bytes;
  // A whole program larger than the device memory is refused before it is copied into
  // the buffer or handed to the chip; the reader says why (damage, or the memory it
  // needs) and accepts nothing that large.
  if (!external && view.size() > ProgramInfo::kDeviceMemoryBytes) {
    std::vector<uint8_t>().swap(program_buffer);
    ProgramInfo(reinterpret_cast<const uint8_t*>(view.data()), view.size());
    throw std::logic_error("the program reader accepted a program larger than the device memory");
  }
  try {
    holding([&] { return copy_shortage(kDevice, view.size(), "program"); },
            [&] { program_buffer.assign(view.begin(), view.end()); });
  } catch (HostMemoryShortage const&) {
    std::vector<uint8_t>().swap(program_buffer);  // the old program's copy, which the chip let go of
    throw;
  }
  try {
    holding_request([](std::optional<uint64_t> bytes) { return shortage(kDevice, bytes, "to load its program"); },
                    [&] {
                      if (external) {
                        hw.program_external(program_buffer.data(), program_buffer.size(), address);
                      } else {
                        hw.program(program_buffer.data(), program_buffer.size());
                      }
                    });
  } catch (...) {
    // The chip refused the bytes and stays unprogrammed; the copy serves nothing.
    std::vector<uint8_t>().swap(program_buffer);
    throw;
  }
  metrics.set("program_clk", int64_t(hw.program_clock_count()));
}

void PyHardwareDevice::program(pyb::bytes const& bytes) { load(bytes, false, 0); }

void PyHardwareDevice::program_external(pyb::bytes const& bytes, uint32_t address) { load(bytes, true, address); }

void PyHardwareDevice::unprogram() {
  chip().unprogram();
  std::vector<uint8_t>().swap(program_buffer);
}

pyb::array PyHardwareDevice::run_inference(pyb::handle inputs, std::vector<int32_t> const& labels, RunMode mode) {
  std::optional<ProgramInfo> program;
  std::vector<uint32_t> extents;
  // An array's shape is checked before numpy copies it, so that a zero-stride view of
  // gigabytes is refused at once; it is the shape the conversion keeps. Anything else
  // is checked as numpy made it.
  const bool is_array = pyb::isinstance<pyb::array>(inputs);
  std::optional<uint64_t> input_bytes;  // as uint8 values; unknown for what is not an array yet
  if (is_array) {
    const auto given = pyb::reinterpret_borrow<pyb::array>(inputs);
    extents = checked_extents(*this, given, &program);
    input_bytes = uint64_t(given.size());
  }
  const CArray<uint8_t> array =
      holding([&] { return copy_shortage(kDevice, input_bytes, "input"); },
              [&] { return numpy_array_of<uint8_t>(inputs); });
  if (!is_array) extents = checked_extents(*this, array, &program);
  HardwareDevice& hw = chip();
  const uint32_t samples = extents[0];
  const std::vector<std::shared_ptr<const Tensor>> sample_list =
      holding([&] { return shortage(kDevice, uint64_t(array.nbytes()), "to split its input into samples"); },
              [&] { return sample_tensors(array, extents); });

  hw.prepare_run(samples, true);
  hw.set_clock_counter_enabled(true);
  const uint32_t clock_start = hw.clock_counter();
  const long time_start = time_ms();
  std::vector<std::shared_ptr<Dense>> outputs;
  // The device's outputs are the host's: one it cannot allocate names the request.
  const auto gathering = [](std::optional<uint64_t> bytes) { return shortage(kDevice, bytes, "to gather its output"); };
  switch (mode) {
    case RunMode::Forward: outputs = holding_request(gathering, [&] { return hw.forward(sample_list); }); break;
    case RunMode::Predict: outputs = holding_request(gathering, [&] { return hw.predict(sample_list); }); break;
    case RunMode::Fit:
      if (!labels.empty() && labels.size() != 1 && labels.size() != samples) {
        throw std::runtime_error("Number of labels should be the same as number of inputs");
      }
      outputs = holding_request(gathering, [&] { return hw.fit(sample_list, labels); });
      break;
  }
  const long time_end = time_ms();
  const uint32_t clock_end = hw.clock_counter();
  hw.set_clock_counter_enabled(false);

  metrics.set("inference_frames", int64_t(samples));
  metrics.set("inference_clk", int64_t(uint32_t(clock_end - clock_start)));
  metrics.set("inference_start", int64_t(time_start));
  metrics.set("inference_end", int64_t(time_end));

  if (auto* soc = dynamic_cast<SocDriver*>(hw.driver())) {
    if (std::shared_ptr<PowerMeter> meter = soc->power_meter()) inference_power_events = meter->events();
  }
  if (!program) throw std::runtime_error("unexpected output size");  // the runtime ran without a program
  return outputs_to_array(outputs, program->output_dims());
}

void declare_hardware_device(pyb::module_& m) {
  HardwareDeviceClass(m, "HardwareDevice");
  m.def("devices", &core_devices,
        "Returns the full list of available hardware devices\n\n"
        "The devices are enumerated once, on the first call in a process. With the simulated runtime of "
        "the source tree the list stays empty until a simulated chip is registered, before that first "
        "call, through the C function velmo_sim_add_preset of the module's file:\n\n"
        "    sim = ctypes.CDLL(velmo.core.__file__)\n"
        "    sim.velmo_sim_add_preset(b\"bench_v2\")\n\n"
        "Presets: bench_v2 (second generation, 44 NPs and an HRC), bench_v2_nohrc (the same without "
        "the HRC), duet_v1 (first generation, 78 NPs and an HRC), halvo_v2_soc and halvo_v1_soc "
        "(first-generation systems on chip with clock modes and a power meter; every hardware-only map "
        "on halvo_v1_soc is refused), tz318_v1_flash (duet_v1 with an SPI flash controller).\n\n"
        ":return: list of Device");
}

void define_hardware_device() {
  using Mode = PyHardwareDevice::RunMode;
  // What every run (fit, forward, predict) raises when the host cannot hold its data.
  static const std::string fit_doc = std::string("Learn from inputs on a programmed device.") + kRunShortages;
  static const std::string forward_doc =
      std::string("Processes inputs on a programmed device.\n\n"
                  "The inputs become a uint8 array: values of another dtype or a list are cast without a range check "
                  "(256 becomes 0, -1 becomes 255, 1.75 becomes 1), as in predict and fit; Model.evaluate refuses "
                  "such values instead.\n\n"
                  ":param inputs: an array whose shape matches the current program\n"
                  ":return: the outputs of the device") +
      kRunShortages;
  static const std::string predict_doc =
      std::string("Processes inputs on a programmed device and returns a float array.\n\n"
                  "The inputs become a uint8 array as in forward: values are cast without a range check.") +
      kRunShortages;
  declared_class<HardwareDeviceClass>()
      .def_property(
          "learn_enabled", [](PyHardwareDevice const& self) { return self.chip().learn_enabled(); },
          [](PyHardwareDevice& self, bool enabled) {
            HardwareDevice& hw = self.chip();
            if (hw.learn_enabled() != enabled) hw.set_learn_enabled(enabled);
          },
          "Enables or disables learning on the current program, if the program allows it.")
      .def_property(
          "program",
          [](PyHardwareDevice const& self) -> BytesOrNone {
            const Bytes current = self.chip().program();
            if (current.data == nullptr) return annotated<BytesOrNone>(pyb::none());
            return annotated<BytesOrNone>(bytes_copy(reinterpret_cast<const char*>(current.data), current.size,
                                                     copy_shortage(kDevice, current.size, "program")));
          },
          &PyHardwareDevice::program,
          "The program the device currently holds (None without one). Assigning serialized program bytes "
          "programs the device with a copy of them.\n\n"
          "A copy the host cannot allocate, reading or assigning, raises MemoryError \"HardwareDevice: the host "
          "cannot allocate <n> bytes for a copy of its program\", n the program's size, and an assignment the "
          "device cannot take in for want of host memory raises MemoryError \"HardwareDevice: the host cannot "
          "allocate <n> bytes to load its program\" (n the size of the request that failed, or \"the memory\"); "
          "an assignment then leaves the device unprogrammed, as refused bytes do.")
      .def("program_external", &PyHardwareDevice::program_external,
           "Programs the device with serialized program-information bytes and the address, as the device sees "
           "it, of the corresponding program data, which must have been written there beforehand.")
      .def("unprogram", &PyHardwareDevice::unprogram,
           "Clears the current program from the hardware device, restoring its initial state.")
      .def(
          "fit",
          [](PyHardwareDevice& self, pyb::object const& inputs, double input_labels) {
            return self.run_inference(inputs, labels_from_float(float(input_labels), kDeviceLabels), Mode::Fit);
          },
          pyb::arg("inputs"), pyb::arg("input_labels"), fit_doc.c_str())
      .def(
          "fit",
          [](PyHardwareDevice& self, pyb::object const& inputs, pyb::array const& input_labels) {
            return self.run_inference(inputs, labels_from_array(input_labels, kDeviceLabels), Mode::Fit);
          },
          pyb::arg("inputs"), pyb::arg("input_labels"), fit_doc.c_str())
      .def(
          "fit",
          [](PyHardwareDevice& self, pyb::object const& inputs, pyb::list const& input_labels) {
            return self.run_inference(inputs, labels_from_list(input_labels, kDeviceLabels), Mode::Fit);
          },
          pyb::arg("inputs"), pyb::arg("input_labels") = pyb::list(), fit_doc.c_str())
      .def(
          "forward",
          [](PyHardwareDevice& self, pyb::object const& inputs) { return self.run_inference(inputs, {}, Mode::Forward); },
          forward_doc.c_str())
      .def(
          "predict",
          [](PyHardwareDevice& self, pyb::object const& inputs) { return self.run_inference(inputs, {}, Mode::Predict); },
          predict_doc.c_str())
      .def_property_readonly(
          "memory",
          [](PyHardwareDevice const& self) {
            const uint64_t memory = self.chip().memory();
            return std::make_pair(uint32_t(memory), uint32_t(memory >> 32));
          },
          "The device memory usage and top usage (in bytes)")
      .def(
          "reset_top_memory", [](PyHardwareDevice& self) { self.chip().reset_top_memory(); },
          "Reset the device memory informations")
      .def_property_readonly(
          "soc", [](PyHardwareDevice const& self) { return dynamic_cast<SocDriver*>(self.chip().driver()); },
          pyb::return_value_policy::reference_internal,
          "The SocDriver interface used by the device, or None if the device is not a SoC.")
      .def_property_readonly(
          "metrics", [](PyHardwareDevice& self) -> PyMetrics& { return self.metrics; },
          pyb::return_value_policy::reference_internal, "The metrics from this device")
      .def_property_readonly(
          "inference_power_events", [](PyHardwareDevice const& self) { return self.inference_power_events; },
          "Copy of power events logged after inference")
      .def_property(
          "learn_mem",
          [](PyHardwareDevice const& self) -> BytesOrNone {
            HardwareDevice& hw = self.chip();
            std::vector<uint32_t> words(hw.learn_mem_size(), 0);
            hw.get_learn_mem(words.data());
            if (words.empty()) return annotated<BytesOrNone>(pyb::none());
            return annotated<BytesOrNone>(pyb::bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4));
          },
          [](PyHardwareDevice& self, pyb::bytes const& memory) {
            HardwareDevice& hw = self.chip();
            const std::string_view view = memory;
            if (view.size() / 4 != hw.learn_mem_size()) throw std::runtime_error("unexpected input buffer size");
            hw.set_learn_mem(view.data());
          },
          "The learning layer's memory as bytes (None without one). Assigning a serialized learning-layer "
          "memory buffer updates the device with it.")
      .def("__eq__", [](PyHardwareDevice const& self, Device const& other) {
        return static_cast<Device const*>(&self) == &other;
      });
}

}  // namespace velmo::py
