#pragma once
// Labels for the fit methods, read from a float, a numpy array or a list. The model and
// the hardware device read them alike; they differ only in the Python exception a
// label that is not an integer raises, in what a float beyond the int32 range does and
// in which array dtypes count as integers.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace velmo::py {

namespace pyb = pybind11;

struct LabelRules {
  // TypeError when true, else ValueError, with "fit method expects integers as labels".
  bool type_error = true;
  // A float beyond the int32 range takes the nearest limit (then must convert back to
  // the same float); when false it is refused.
  bool clamp_float = true;
  // Array dtypes: numpy's own notion of an integer dtype (numpy.issubdtype with
  // numpy.integer) when true, else exactly the eight dtypes int8 to uint64.
  bool numpy_integer_dtypes = true;
};

// One label: the float truncated toward zero, which must convert back to the same
// float (NaN never does).
std::vector<int32_t> labels_from_float(float label, LabelRules const& rules);
// The array's dtype must be an integer dtype (see LabelRules); the elements along the first axis are then converted one by one, a value beyond the
// int32 range (or a row) failing with the binding library's cast error.
std::vector<int32_t> labels_from_array(pyb::array const& labels, LabelRules const& rules);
// Each element converted to int32; any failure is the rules' error.
std::vector<int32_t> labels_from_list(pyb::list const& labels, LabelRules const& rules);

}  // namespace velmo::py
