// Python face of a system-on-chip driver: clock modes and power measurement, with the
// power meter and its events.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <velmo/driver.h>
#include <velmo/power_meter.h>
#include <velmo/soc.h>

#include "registration.h"
#include "test_hooks.h"

namespace velmo::py {

namespace {

// Microvolts times milliamperes are nanowatts; the product needs 64 bits.
uint64_t power_event_power(PowerMeter::PowerEvent const& event) {
  // Both factors are widened to 64 bits before the multiply, so even 4294967295 × 4294967295 fits.
  // Dividing by 1000000 turns nanowatts into milliwatts and truncates: 900000 µV × 500 mA =
  // 450000000 nW, which gives 450 mW.
  return uint64_t(event.voltage) * uint64_t(event.current) / 1000000u;
}

// has_events and floor each take the meter's lock; an event logged in between is harmless.
std::optional<float> power_meter_floor(PowerMeter& meter) {
  // With no event logged, Python receives None through pybind11/stl.h, and floor() is not called.
  if (!meter.has_events()) return std::nullopt;
  return meter.floor();
}

// Python objects refer to a driver owned by the runtime; they never delete it.
using SocDriverClass = pyb::class_<SocDriver, std::unique_ptr<SocDriver, pyb::nodelete>>;
using PowerEventClass = pyb::class_<PowerMeter::PowerEvent>;
using PowerMeterClass = pyb::class_<PowerMeter, std::shared_ptr<PowerMeter>>;

}  // namespace

// Registers only the class and its docstring; define_soc_driver attaches the properties.
void declare_soc_driver(pyb::module_& m) {
  SocDriverClass(m, "SocDriver",
                 "The driver of a device that is a system-on-chip: its clock mode and its power measurement. "
                 "HardwareDevice.soc gives it (None for a device that is not a SoC); it cannot be created from "
                 "Python.");
}

void define_soc_driver() {
  // The enabled getter tests power_meter() for non-null, which the driver header ties to
  // measurement being on. A null power_meter reaches Python as None.
  declared_class<SocDriverClass>()
      .def_property(
          "clock_mode", [](SocDriver& driver) { return driver.clock_mode(); },
          [](SocDriver& driver, soc::ClockMode mode) { driver.set_clock_mode(mode); }, "Clock mode of the Halvo.")
      .def_property(
          "power_measurement_enabled", [](SocDriver& driver) { return driver.power_meter() != nullptr; },
          [](SocDriver& driver, bool enabled) { driver.set_power_measurement_enabled(enabled); },
          "Power measurement is off by default. Toggle it on to get power information in the statistics or "
          "when calling PowerMeter.events().")
      .def_property_readonly(
          "power_meter", [](SocDriver& driver) { return driver.power_meter(); }, "Power meter associated to the SoC.");
}

void declare_power_meter(pyb::module_& m) {
  PowerEventClass(
      m, "PowerEvent",
      "A timestamped power measurement: the voltage in µV, the current in mA and the corresponding power in mW.");
  // The shared_ptr holder matches the type SocDriver::power_meter() returns, so that pointer can
  // be handed to Python as a PowerMeter.
  PowerMeterClass(m, "PowerMeter",
                  "Gives access to power measurements.\n\n"
                  "While power measurement is enabled for a device, the meter keeps its measurements as a list of "
                  "PowerEvent objects of bounded length: when it is full, the newest event replaces the oldest.");
}

void define_power_meter() {
  // The fields are read-only. power is not stored: power_event_power computes it on each read.
  declared_class<PowerEventClass>()
      .def_readonly("ts", &PowerMeter::PowerEvent::ts, "Timestamp of the event")
      .def_readonly("voltage", &PowerMeter::PowerEvent::voltage, "Voltage value in µV")
      .def_readonly("current", &PowerMeter::PowerEvent::current, "Current value in mA")
      .def_property_readonly("power", &power_event_power, "Power value in mW");

  declared_class<PowerMeterClass>()
      .def("events", &PowerMeter::events, "Retrieve all pending events")
      .def_property_readonly("floor", &power_meter_floor, "Get the floor power");
}

pyb::enum_<soc::ClockMode> declare_clock_mode_enum(pyb::module_& soc) {
  return pyb::enum_<soc::ClockMode>(soc, "ClockMode", "Clock mode configuration");
}

}  // namespace velmo::py

extern "C" PyObject* velmo_py_test_soc_driver(int index) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    auto& drivers = velmo::get_drivers();
    // A negative index is refused rather than counted from the end as Python lists do. Because it
    // is tested first, the size_t conversion cannot wrap.
    if (index < 0 || size_t(index) >= drivers.size()) throw pybind11::index_error("no driver at this index");
    // HardwareDriver is a virtual base of SocDriver, so only dynamic_cast can reach the derived
    // class. It yields null, and so None, for any other driver kind.
    auto* soc = dynamic_cast<velmo::SocDriver*>(drivers[size_t(index)]);
    if (soc == nullptr) return pybind11::none();
    // The reference policy leaves ownership with the runtime, matching the nodelete holder of the
    // class.
    return pybind11::cast(soc, pybind11::return_value_policy::reference);
  });
}

extern "C" PyObject* velmo_py_test_log_power_event(int64_t ts, uint32_t voltage, uint32_t current) {
  return velmo::py::run_test_hook([&]() -> pybind11::object {
    // The braces fill PowerEvent's fields in declaration order. No driver is involved: the event
    // goes straight into the meter that PowerMeter::get() returns.
    velmo::PowerMeter::get()->log_event({ts, voltage, current});
    return pybind11::none();
  });
}

extern "C" PyObject* velmo_py_test_power_event(int64_t ts, uint32_t voltage, uint32_t current) {
  // Gives tests an event to read power from without any meter, for example with values whose
  // product needs all 64 bits.
  return velmo::py::run_test_hook(
      [&] { return pybind11::cast(velmo::PowerMeter::PowerEvent{ts, voltage, current}); });
}
