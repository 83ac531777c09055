/*
 * Turns a Python label argument (a float, a numpy array or a list) into int32 labels. Each entry
 * point checks that the values are integers before it converts them, and every refusal goes
 * through one helper, so the exception type always follows the LabelRules passed in.
 */
#include "labels.h"

#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmo::py {

namespace {

[[noreturn]] void not_integers(LabelRules const& rules) {
  const char text[] = "fit method expects integers as labels";
  if (rules.type_error) throw pyb::type_error(text);
  throw std::invalid_argument(text);
}

template <class... T>
bool dtype_is_one_of(pyb::dtype const& dtype) {
  return (dtype.equal(pyb::dtype::of<T>()) || ...);
}

}  // namespace

std::vector<int32_t> labels_from_float(float label, LabelRules const& rules) {
  if (std::isnan(label)) not_integers(rules);
  int32_t integer;
  // 2147483648.0f is 2^31, so only [-2^31, 2^31) converts directly; with clamp_float, 3e9f becomes
  // INT32_MAX, whose float is 2^31 and not 3e9, so it is still refused below.
  if (label >= 2147483648.0f || label < -2147483648.0f) {
    if (!rules.clamp_float) not_integers(rules);
    integer = label > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
  } else {
    integer = int32_t(label);
  }
  // Catches fractions: 2.5f truncates to 2, and 2.0f != 2.5f.
  if (float(integer) != label) not_integers(rules);
  return {integer};
}

std::vector<int32_t> labels_from_array(pyb::array const& labels, LabelRules const& rules) {
  bool integers;
  if (rules.numpy_integer_dtypes) {
    pyb::module_ numpy = pyb::module_::import("numpy");
    integers = numpy.attr("issubdtype")(labels.dtype(), numpy.attr("integer")).cast<bool>();
  } else {
    integers = dtype_is_one_of<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>(labels.dtype());
  }
  if (!integers) not_integers(rules);
  // Values beyond the int32 range fail with pybind11's cast error, not the rules' error.
  return labels.cast<std::vector<int32_t>>();
}

std::vector<int32_t> labels_from_list(pyb::list const& labels, LabelRules const& rules) {
  std::vector<int32_t> values;
  values.reserve(labels.size());
  for (pyb::handle item : labels) {
    try {
      values.push_back(item.cast<int32_t>());
    } catch (pyb::cast_error const&) {
      // The cast error is swallowed here, so a list always fails with the rules' exception.
      not_integers(rules);
    }
  }
  return values;
}

}  // namespace velmo::py
