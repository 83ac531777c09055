// The submodule boardTz318: the SPI flash controller of a TZ318 board, for testing,
// debugging and validation. The controller class itself lives in core.

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include <velmo/driver.h>
#include <velmo/hardware_device.h>

#include "hardware_device.h"
#include "registration.h"

// The runtime library declares the controller; reading its identifier is not
// available yet.
uint16_t SpiFlashController::get_id() const { throw std::runtime_error("get_id function is not yet implemented"); }

namespace velmo::py {

namespace {

std::shared_ptr<SpiFlashController> board_tz318_get_flash(PyHardwareDevice const& device) {
  HardwareDriver* driver = device.chip().driver();
  if (auto* flash = dynamic_cast<FlashAccessDriver*>(driver)) return flash->flash_controller();
  throw std::invalid_argument("The device does not contain an TZ318 flash");
}

using SpiFlashControllerClass = pyb::class_<SpiFlashController, std::shared_ptr<SpiFlashController>>;

}  // namespace

void declare_tz318_flash(pyb::module_& m) {
  // The submodule first, so that it precedes the class among core's names.
  auto board = m.def_submodule("boardTz318", "Spi flash controller for the tz318meant for testing, debugging and "
                                             "validation only.");
  SpiFlashControllerClass(m, "SpiFlashController");
  board.def("get_flash", &board_tz318_get_flash);
}

void define_tz318_flash() {
  declared_class<SpiFlashControllerClass>().def(
      "get_id", &SpiFlashController::get_id,
      "Would return the identifier of the board's SPI flash (0 to 65535); not implemented yet.\n\n"
      ":raises RuntimeError: always (\"get_id function is not yet implemented\")");
}

}  // namespace velmo::py
