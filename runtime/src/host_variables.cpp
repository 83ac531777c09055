// A layer's variables as the software forward reads them.

#include "host_variables.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <velmo/runtime_info.h>
#include <velmo/variables.h>

#include "host_check.h"
#include "host_integers.h"
#include "host_memory.h"

namespace velmo::host_forward {

namespace {

// The result is null when the layer has no variable of that name; every caller here tests for it.
std::shared_ptr<const Dense> variable(Layer const& layer, const char* name) { return layer.variables()->find(name); }

// Refuses with the layer's text when the variable is absent, for variables the computation cannot
// default.
std::shared_ptr<const Dense> required_variable(Layer const& layer, const char* name) {
  auto tensor = variable(layer, name);
  if (!tensor) throw std::runtime_error(layer_text(layer) + " has no variable '" + name + "'");
  return tensor;
}

std::string shape_refusal(Layer const& layer, const char* name, Shape const& held, Shape const& expected) {
  return "software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() + "' has the shape " +
         held.to_string() + ", expected " + expected.to_string();
}

// The layer's variable of that name as it is stored, checked to hold `count` values in
// one dimension, the shape the map checks too; null when the layer does not hold it.
std::shared_ptr<const Dense> counted_variable(Layer const& layer, const char* name, uint32_t count) {
  auto tensor = variable(layer, name);
  if (!tensor) return tensor;
  // The count is checked before the rank. A variable of shape (2, 3) for a count of 6 passes the
  // count and is then refused by shape, with (6) expected.
  if (tensor->size() != count) {
    throw std::runtime_error("software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() +
                             "' holds " + std::to_string(tensor->size()) + " values, expected " +
                             std::to_string(count));
  }
  if (tensor->dimensions().ndims() != 1)
    throw std::runtime_error(shape_refusal(layer, name, tensor->dimensions(), Shape{count}));
  return tensor;
}

}  // namespace

std::vector<int64_t> per_channel(Layer const& layer, const char* name, uint32_t count, int64_t fallback,
                                 Reading reading) {
  auto const tensor = counted_variable(layer, name, count);
  // The check sees existence, count, rank and integer element type, the same refusals the values
  // path meets, and copies nothing.
  if (reading == Reading::Check) {
    if (tensor) require_integers(*tensor);
    return {};
  }
  // An absent variable yields `count` copies of the fallback, allocated through the test limit
  // like the copy below.
  if (!tensor) return host_memory::values_of<int64_t>(count, fallback);
  auto const rows = row_major(tensor);
  std::vector<int64_t> values = host_memory::values_of<int64_t>(count);
  // The reader is built once on the row-major tensor and indexed per channel; each element is
  // assigned into int64.
  const IntegerReader read(*rows);
  for (uint32_t i = 0; i < count; ++i) values[i] = read[i];
  return values;
}

InputShifts shifts_if_any(Layer const& layer, const char* name, uint32_t count, Reading reading) {
  InputShifts shifts;
  if (reading == Reading::Check) {
    // The check goes through per_channel, so shifts meet the same count, rank and integer-type
    // refusals.
    per_channel(layer, name, count, 0, reading);
    return shifts;
  }
  auto const tensor = counted_variable(layer, name, count);
  if (!tensor) return shifts;
  auto rows = row_major(tensor);
  IntegerReader(*rows).with_elements(count, [&](auto const* stored) {
    // In the storage type, which the compiler takes several elements at a time.
    std::remove_const_t<std::remove_pointer_t<decltype(stored)>> high = 0;
    for (uint32_t i = 0; i < count; ++i) high = stored[i] > high ? stored[i] : high;
    shifts.largest = high;
  });
  // A shift of 0 or less shifts nothing.
  if (shifts.largest > 0) shifts.tensor = std::move(rows);
  return shifts;
}

std::vector<int64_t> same_per_channel(uint32_t count, int64_t value, Reading reading) {
  if (reading == Reading::Check) return {};
  return host_memory::values_of<int64_t>(count, value);
}

std::vector<double> per_channel_float(Layer const& layer, const char* name, uint32_t count, double fallback,
                                      Reading reading) {
  auto const tensor = counted_variable(layer, name, count);
  if (reading == Reading::Check) {
    // float32 is accepted as it is; any other element type must be integer.
    if (tensor && tensor->type() != TensorType::float32) require_integers(*tensor);
    return {};
  }
  if (!tensor) return host_memory::values_of<double>(count, fallback);
  auto const rows = row_major(tensor);
  std::vector<double> values = host_memory::values_of<double>(count);
  // float_at reads each element of the row-major copy as a double, whatever its stored type.
  for (uint32_t i = 0; i < count; ++i) values[i] = float_at(*rows, i);
  return values;
}

std::vector<int64_t> per_channel_steps_t16(Layer const& layer, uint32_t count, Reading reading) {
  auto const tensor = counted_variable(layer, "act_step", count);
  if (reading == Reading::Check) return {};
  // 16 sixteenths is a step of 1 for every filter.
  if (!tensor) return host_memory::values_of<int64_t>(count, 16);
  // The steps are converted through the recorders' conversion and read back as int32.
  auto const steps = get_threshold_t16_from_act_steps(*row_major(tensor));
  std::vector<int64_t> values = host_memory::values_of<int64_t>(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = steps->at_index<int32_t>(i);
  return values;
}

std::shared_ptr<const Dense> weights(Layer const& layer, const char* name, Shape const& expected) {
  auto tensor = required_variable(layer, name);
  // The shape must match exactly, then float32 alone is refused; any other element type is
  // returned as stored.
  if (tensor->dimensions() != expected) throw std::runtime_error(shape_refusal(layer, name, tensor->dimensions(), expected));
  if (tensor->type() == TensorType::float32) {
    throw std::runtime_error("software forward: variable '" + std::string(name) + "' of layer '" + layer.get_name() +
                             "' holds float32 values");
  }
  return tensor;
}

}  // namespace velmo::host_forward
