// Python face of hardware versions, with the known versions as class attributes.

#include "hw_version.h"

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>

#include "registration.h"

namespace velmo::py {

// Vendor and product print as upper-case hexadecimal of at least two digits and the revisions as
// decimal of at least three: vendor 10, product 3, major 1, minor 2 gives "0A.03.001.002".
std::string hw_version_text(HwVersion const& version) {
  char text[128];
  std::snprintf(text, sizeof text, "%02X.%02X.%03u.%03u", unsigned(version.vendor_id), unsigned(version.product_id),
                unsigned(version.major_rev), unsigned(version.minor_rev));
  return text;
}

// Only registers the class so that other bindings can name it; define_hw_version fills in its
// members later through declared_class, so this must run first.
void declare_hw_version(pyb::module_& m) { pyb::class_<HwVersion>(m, "HwVersion"); }

void define_hw_version() {
  auto cls = declared_class<pyb::class_<HwVersion>>();
  // pybind11 converts each argument to uint8_t and matches no overload for a value outside 0 to
  // 255, which is why such a value raises TypeError.
  cls.def(pyb::init([](uint8_t vendor_id, uint8_t product_id, uint8_t major_rev, uint8_t minor_rev) {
        return HwVersion{vendor_id, product_id, major_rev, minor_rev};
      }),
      "Creates a hardware version from four ints, by position: vendor identifier, product identifier, major "
      "revision, minor revision, each 0 to 255 (another value raises TypeError).\n\n"
      "The product identifier selects the IP generation: the second-generation product gives v2, any other "
      "v1. The versions of the known chips are class attributes: HwVersion.Halvo_v1, Halvo_v2, Duet_v1, "
      "TZ318_v1 (first generation) and Bench_v2 (second generation). Versions compare equal when all four "
      "values are equal.")
      .def_readonly("vendor_id", &HwVersion::vendor_id, "The hardware vendor identifier")
      .def_readonly("product_id", &HwVersion::product_id, "The hardware product identifier")
      .def_readonly("major_rev", &HwVersion::major_rev, "The hardware major revision")
      .def_readonly("minor_rev", &HwVersion::minor_rev, "The hardware minor revision")
      .def("__str__", &hw_version_text)
      .def("__repr__", &hw_version_text)
      .def(pyb::self == pyb::self);

  // Each attribute holds its own HwVersion built from the library constant; the == bound above
  // compares all four fields, so HwVersion(...) with the same values equals the attribute.
  cls.attr("Halvo_v1") = HwVersion(Halvo_v1);
  cls.attr("Halvo_v2") = HwVersion(Halvo_v2);
  cls.attr("Duet_v1") = HwVersion(Duet_v1);
  cls.attr("TZ318_v1") = HwVersion(TZ318_v1);
  cls.attr("Bench_v2") = HwVersion(Bench_v2);
}

}  // namespace velmo::py
