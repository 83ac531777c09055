#pragma once
// A hardware device as Python sees it: one enumerated device, with the copy of the
// program it was given, its metrics and the power events of its last inference.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/power_meter.h>

#include "metrics.h"

namespace velmo::py {

namespace pyb = pybind11;

class PyHardwareDevice : public Device {
 public:
  enum class RunMode { Fit = 0, Forward = 1, Predict = 2 };

  explicit PyHardwareDevice(std::shared_ptr<Device> device);
  // Releases the buffer; the hardware is unprogrammed first when it still runs the
  // buffer's program, so that it never keeps a pointer into freed memory.
  ~PyHardwareDevice() override;

  HwVersion version() const override { return device->version(); }
  const char* desc() const override { return device->desc(); }
  const Mesh& mesh() const override { return device->mesh(); }
  HardwareDevice* hardware() const override { return device->hardware(); }

  // The chip behind the device; std::runtime_error when there is none.
  HardwareDevice& chip() const;

  // Unprograms, copies the bytes into program_buffer and programs the chip from that
  // copy (at `address` of its memory for an external program); stores "program_clk".
  void program(pyb::bytes const& bytes);
  void program_external(pyb::bytes const& bytes, uint32_t address);
  void unprogram();

  // Runs the samples (the first axis of `inputs`, any object the numpy converter turns
  // into a uint8 array) on the loaded program and returns the outputs as one array;
  // fills the metrics and, when the chip's SoC driver measures power, the power events.
  // The input shape is checked against the program (std::invalid_argument naming both
  // shapes), for a numpy array before numpy copies it.
  pyb::array run_inference(pyb::handle inputs, std::vector<int32_t> const& labels, RunMode mode);

  std::shared_ptr<Device> device;
  std::vector<uint8_t> program_buffer;
  PyMetrics metrics;
  std::vector<PowerMeter::PowerEvent> inference_power_events;

 private:
  void load(pyb::bytes const& bytes, bool external, uint32_t address);
};

}  // namespace velmo::py
