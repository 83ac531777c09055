// Running data through a model from Python: fit, forward, predict and evaluate, and the
// runner behind them, which checks and converts the input, times the call, reads the
// device's clock counter around it and collects the metrics and power events.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmo/device.h>
#include <velmo/driver.h>
#include <velmo/hardware_device.h>
#include <velmo/host_hooks.h>
#include <velmo/layer.h>
#include <velmo/tensor.h>

#include "labels.h"
#include "memory_errors.h"
#include "model.h"
#include "numpy_conversion.h"

namespace velmo::py {

namespace {

// Called first by run_inference and by predict_labels, which reads output_shape() and
// layers().back() and so needs at least one layer.
void check_not_empty(Model const& model) {
  if (model.layer_count() == 0) throw std::invalid_argument("Cannot perform an inference on a model with no layers");
}

// Model.fit: a label that is not an integer is a TypeError; floats clamp to the int32
// range.
const LabelRules kModelLabels{true, true, true};

// The value kind evaluate reads an output as.
enum class ValueKind { Float, Int32, Byte };

// Chooses the element type arg_max reads; the signed narrow types throw, and the throw after the
// switch covers a value outside every listed enumerator.
ValueKind value_kind(TensorType type) {
  switch (type) {
    case TensorType::float32: return ValueKind::Float;
    case TensorType::int32: return ValueKind::Int32;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit: return ValueKind::Byte;
    case TensorType::int16:
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
      throw std::runtime_error(std::string("cannot evaluate on a Tensor of type ") + tensor_type_name(type));
  }
  throw std::runtime_error("cannot evaluate on a Tensor of type unknown");
}

// Arg-max over the classes of every sample: class j of sample i owns the G values from
// storage index i * classes * G + j * G.
template <class T>
void arg_max(Dense const& output, uint32_t classes, uint32_t samples, T start, std::vector<int32_t>* predictions) {
  // Worked case: 3 classes, 2 samples and 12 values give a group of 2, and class 2 of sample 1
  // owns indices 1*3*2 + 2*2 = 10 and 11.
  const T* values = output.data<T>();
  const size_t count = output.size();
  const size_t per_sample = size_t(classes) * samples;
  // Fewer values than classes times samples leave every prediction at -1.
  if (count < per_sample) return;
  // The group size is rounded down, so values beyond group * classes * samples are never read.
  const size_t group = count / per_sample;
  for (uint32_t i = 0; i < samples; ++i) {
    T best = start;
    for (uint32_t j = 0; j < classes; ++j) {
      for (size_t k = 0; k < group; ++k) {
        const T value = values[size_t(i) * classes * group + size_t(j) * group + k];
        // A strict comparison keeps the first class on ties, and a value not above `start` never
        // sets a class, which leaves the -1 that predict_labels starts with.
        if (value > best) {
          best = value;
          (*predictions)[i] = int32_t(j);
        }
      }
    }
  }
}

// Element i of the labels along their first axis (the first element of its row when
// the labels have more axes), with bounds tests.
int32_t label_at(PyModel::Int32Array const& labels, uint32_t i) {
  // Rank 0 has no first axis to index, so it is refused before any shape is read.
  const pyb::ssize_t rank = labels.ndim();
  if (rank == 0) throw pyb::index_error("index " + std::to_string(i) + " is out of bounds for the labels");
  // Checks index i on axis 0 and index 0 on every later axis, so an axis of size 0 anywhere is
  // also an IndexError.
  for (pyb::ssize_t axis = 0; axis < rank; ++axis) {
    const pyb::ssize_t index = axis == 0 ? pyb::ssize_t(i) : 0;
    if (index >= labels.shape(axis)) {
      throw pyb::index_error("index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                             " with size " + std::to_string(labels.shape(axis)));
    }
  }
  const auto* base = reinterpret_cast<const char*>(labels.data());
  // Only the first stride is applied because every later index is 0; a strided or non-contiguous
  // label array is read correctly.
  return *reinterpret_cast<const int32_t*>(base + pyb::ssize_t(i) * labels.strides(0));
}

// Whether each value of `flat`, a one-dimensional array of booleans, integers or floats
// (numpy kind `kind`), is an integer in [low, high]. Floats are compared in float64 or
// wider, where both bounds are exact (float16 rounds 32767 up to 32768); NaN fails every
// comparison.
pyb::object fitting(pyb::module_ const& numpy, pyb::object const& flat, char kind, long long low, long long high) {
  // Float bounds are numpy float64 so the comparison happens in float64; integer and boolean data
  // compare against Python ints, which are exact for any width.
  const pyb::object lowest = kind == 'f' ? numpy.attr("float64")(low) : pyb::int_(low);
  const pyb::object highest = kind == 'f' ? numpy.attr("float64")(high) : pyb::int_(high);
  pyb::object fits = numpy.attr("logical_and")(numpy.attr("greater_equal")(flat, lowest),
                                               numpy.attr("less_equal")(flat, highest));
  // For floats the value must also equal its floor, which rejects fractions; infinities already
  // fail the bounds and NaN fails every test.
  if (kind == 'f') fits = numpy.attr("logical_and")(fits, numpy.attr("equal")(numpy.attr("floor")(flat), flat));
  return fits;
}

// numpy kind codes for booleans, signed and unsigned integers and floats; every other kind
// (complex, strings, objects) is checked value by value in runner_inputs.
bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// evaluate's inputs as the runner takes them. An array of a dtype the runner takes
// (uint8 for an unsigned input, int8 or int16 for a signed one) goes as it is; anything
// else becomes uint8, or int16 for a signed input, only when every value is an integer
// that type holds, so that no value reaches the model other than the caller gave it.
pyb::array runner_inputs(Model const& model, pyb::handle inputs) {
  // Whether the model takes a signed input decides both the dtypes passed through untouched and
  // the type everything else is converted to.
  const bool is_signed = model.input_signed();
  if (pyb::isinstance<pyb::array>(inputs)) {
    const pyb::dtype dtype = pyb::reinterpret_borrow<pyb::array>(inputs).dtype();
    const bool taken = is_signed ? dtype.equal(pyb::dtype::of<int8_t>()) || dtype.equal(pyb::dtype::of<int16_t>())
                                 : dtype.equal(pyb::dtype::of<uint8_t>());
    // An accepted dtype goes on as the same array, without a copy or a range check.
    if (taken) return pyb::reinterpret_borrow<pyb::array>(inputs);
  }
  const pyb::module_ numpy = pyb::module_::import("numpy");
  const pyb::array values = numpy.attr("asarray")(inputs);
  const pyb::dtype target = is_signed ? pyb::dtype::of<int16_t>() : pyb::dtype::of<uint8_t>();
  // The accepted range is -32768 to 32767 for a signed input, 0 to 255 otherwise.
  const long long low = is_signed ? std::numeric_limits<int16_t>::min() : 0;
  const long long high = is_signed ? std::numeric_limits<int16_t>::max() : std::numeric_limits<uint8_t>::max();
  // The size of the converted copy, named by a MemoryError: 1000 values converted to int16 give
  // 2000 bytes.
  const uint64_t copy_bytes = uint64_t(values.size()) * uint64_t(target.itemsize());
  return holding([&] { return model_copy_shortage(copy_bytes, false); }, [&]() -> pyb::array {
    const pyb::object flat = values.attr("ravel")();
    const char kind = values.dtype().kind();
    pyb::object misfit;  // the first value that does not fit, if any
    if (numeric_kind(kind)) {
      const pyb::object misfits =
          numpy.attr("flatnonzero")(numpy.attr("logical_not")(fitting(numpy, flat, kind, low, high)));
      // flatnonzero lists the failing positions in order, so the first one is reported; item()
      // turns it into a Python scalar for the message.
      if (pyb::len(misfits) > 0) misfit = flat[misfits[pyb::int_(0)]].attr("item")();
    } else {
      // Strings, complex numbers, objects: one by one, as Python values. A numpy scalar
      // (np.float32(3.0), np.bool_(True) ...) is looked at as the array of one it is.
      const pyb::object generic = numpy.attr("generic");
      // tolist gives Python values, and for an object array the stored objects themselves, so each
      // is tested by what it is.
      for (pyb::handle value : pyb::list(flat.attr("tolist")())) {
        bool fits = false;
        // Kind 0 marks a value that is not a numpy scalar, which numeric_kind rejects.
        const char scalar_kind = pyb::isinstance(value, generic) ? value.attr("dtype").attr("kind").cast<char>() : 0;
        if (numeric_kind(scalar_kind)) {
          const pyb::object one = numpy.attr("asarray")(value).attr("reshape")(1);
          fits = fitting(numpy, one, scalar_kind, low, high)[pyb::int_(0)].cast<bool>();
        } else if (PyIndex_Check(value.ptr())) {
          // PyNumber_Index returns a new reference, hence the steal; a null result carries a
          // Python error that is rethrown.
          const pyb::int_ integer = pyb::reinterpret_steal<pyb::int_>(PyNumber_Index(value.ptr()));
          if (!integer) throw pyb::error_already_set();
          fits = integer >= pyb::int_(low) && integer <= pyb::int_(high);
        } else if (PyFloat_Check(value.ptr())) {
          const double number = PyFloat_AsDouble(value.ptr());
          // NaN fails the floor equality, so it never fits.
          fits = std::floor(number) == number && number >= double(low) && number <= double(high);
        }
        if (!fits) {
          misfit = pyb::reinterpret_borrow<pyb::object>(value);
          break;
        }
      }
    }
    // Nothing has been converted yet, so the error leaves the caller's data untouched and nothing
    // runs.
    if (misfit) {
      throw std::invalid_argument("evaluate: input of dtype " + std::string(pyb::str(values.dtype())) + " holds " +
                                  std::string(pyb::repr(misfit)) + ", which does not fit " +
                                  std::string(pyb::str(target)));
    }
    // Every value was shown to be an integer within the target's range, so this cast keeps each
    // value exactly.
    return values.attr("astype")(target);
  });
}

}  // namespace

// Converts the inputs to a tensor, runs `step` on it once and records frames, wall-clock times
// and, when the model's device has a chip, the clock counts and power events.
std::shared_ptr<Tensor> PyModel::run_inference(pyb::array const& inputs, Step const& step) {
  check_not_empty(*model);
  using Converter = std::shared_ptr<Dense> (*)(pyb::handle, TensorType);
  Converter convert = nullptr;
  TensorType type = TensorType::uint8;
  const pyb::dtype dtype = inputs.dtype();
  // An unsigned input takes only uint8; a signed one takes int8 or int16, and the tensor type
  // follows the dtype chosen.
  if (!model->input_signed()) {
    if (!dtype.equal(pyb::dtype::of<uint8_t>())) throw std::invalid_argument("Input dtype should be uint8");
    convert = &dense_from_numpy_uint8;
  } else if (dtype.equal(pyb::dtype::of<int8_t>())) {
    convert = &dense_from_numpy_int8;
    type = TensorType::int8;
  } else if (dtype.equal(pyb::dtype::of<int16_t>())) {
    convert = &dense_from_numpy_int16;
    type = TensorType::int16;
  } else {
    throw std::invalid_argument("Input dtype should be int8 or int16");
  }
  // The MemoryError for a failed conversion names the input's byte size.
  const std::shared_ptr<Dense> tensor =
      holding([&] { return model_copy_shortage(uint64_t(inputs.nbytes()), false); },
              [&] { return convert(inputs, type); });
  // Cleared before the run, so a run that records no power events does not keep those of an
  // earlier run.
  power_events.clear();
  // The first dimension counts the samples, stored as "inference_frames".
  const uint32_t frames = tensor->dimensions()[0];

  const std::shared_ptr<Device> device = model->device();
  // A model without a device, or whose device has no chip, runs without clock metrics or power
  // events.
  HardwareDevice* chip = device ? device->hardware() : nullptr;
  uint32_t clock_start = 0;
  // The counter is enabled before its start value is read so that it counts during the step.
  if (chip != nullptr) {
    chip->set_clock_counter_enabled(true);
    clock_start = chip->clock_counter();
  }
  const long time_start = time_ms();
  std::shared_ptr<Tensor> output = step(tensor);
  const long time_end = time_ms();
  if (chip != nullptr) {
    const uint32_t clock_end = chip->clock_counter();
    chip->set_clock_counter_enabled(false);
    // An unsigned difference: a counter that wrapped in between still gives the count.
    metrics.set("inference_clk", int64_t(uint32_t(clock_end - clock_start)));
    // Read after the step, so it reflects whatever programming the run did.
    metrics.set("program_clk", int64_t(chip->program_clock_count()));
  }
  metrics.set("inference_frames", int64_t(frames));
  metrics.set("inference_start", int64_t(time_start));
  metrics.set("inference_end", int64_t(time_end));
  if (chip != nullptr) {
    // Power events come only from a SoC driver that has a power meter.
    if (auto* soc = dynamic_cast<SocDriver*>(chip->driver())) {
      if (std::shared_ptr<PowerMeter> meter = soc->power_meter()) power_events = meter->events();
    }
  }
  return output;
}

// The labels are moved into the closure; the step holds `this`, so it must not outlive this
// PyModel.
PyModel::Step PyModel::fit_step(std::vector<int32_t> labels, uint32_t batch_size) {
  return [this, labels = std::move(labels), batch_size](std::shared_ptr<Dense> inputs) {
    return model->fit(std::move(inputs), labels, batch_size);
  };
}

PyModel::Step PyModel::forward_step(uint32_t batch_size) {
  return [this, batch_size](std::shared_ptr<Dense> inputs) { return model->forward(std::move(inputs), batch_size); };
}

PyModel::Step PyModel::predict_step(uint32_t batch_size) {
  return [this, batch_size](std::shared_ptr<Dense> inputs) { return model->predict(std::move(inputs), batch_size); };
}

// Used by predict_labels when the last layer has no activation.
PyModel::Step PyModel::predict_labels_predict_step(uint32_t batch_size) { return predict_step(batch_size); }

// Used by predict_labels when the last layer has an activation.
PyModel::Step PyModel::predict_labels_forward_step(uint32_t batch_size) { return forward_step(batch_size); }

namespace {

// Copies the output into a new numpy array; a MemoryError names the array's size, 0 for a null
// output.
pyb::array output_array(std::shared_ptr<const Tensor> const& output) {
  return holding([&] { return model_copy_shortage(output ? numpy_size_bytes(*output) : 0, true); },
                 [&] { return numpy_from_tensor(output); });
}

// The same array, taking over the output when nothing else holds it.
pyb::array output_taken(std::shared_ptr<const Tensor> output) {
  // The size is taken before the pointer is moved, since the move leaves `output` empty.
  const uint64_t bytes = output ? numpy_size_bytes(*output) : 0;
  return holding([&] { return model_copy_shortage(bytes, true); },
                 [&] { return numpy_taking_tensor(std::move(output)); });
}

}  // namespace

// fit and predict copy their output, while forward hands its output to output_taken.
pyb::array PyModel::fit(pyb::array const& inputs, std::vector<int32_t> labels, uint32_t batch_size) {
  return output_array(run_inference(inputs, fit_step(std::move(labels), batch_size)));
}

pyb::array PyModel::forward(pyb::array const& inputs, uint32_t batch_size) {
  return output_taken(run_inference(inputs, forward_step(batch_size)));
}

pyb::array PyModel::predict(pyb::array const& inputs, uint32_t batch_size) {
  return output_array(run_inference(inputs, predict_step(batch_size)));
}

std::vector<int32_t> PyModel::predict_labels(pyb::array const& inputs, uint32_t num_classes, uint32_t batch_size) {
  // An empty model has no output shape to take the class count from.
  check_not_empty(*model);
  // With num_classes 0 the class count is the third extent of the model's output shape.
  if (num_classes == 0) num_classes = model->output_shape()[2];
  // Forward is run when the last layer has an activation, predict otherwise.
  const bool forward = model->layers().back()->has_activation();
  const Step step = forward ? predict_labels_forward_step(batch_size) : predict_labels_predict_step(batch_size);
  const std::shared_ptr<const Dense> output = Tensor::ensure_dense(std::shared_ptr<const Tensor>(run_inference(inputs, step)));

  // An output type that cannot be evaluated throws here, before the class count is checked.
  const ValueKind kind = value_kind(output->type());
  if (num_classes < 2) {
    throw std::invalid_argument("Cannot classify with " + std::to_string(num_classes) + "class(es).");
  }
  const Shape shape = output->dimensions();
  const uint32_t neurons = shape[3];
  // With 10 neurons and 5 classes each class owns 2 neurons; 10 neurons and 3 classes are refused.
  if (neurons % num_classes != 0) {
    throw std::invalid_argument("The number of neurons [" + std::to_string(neurons) + "] is not a multiple of " +
                                " the number of classes [" + std::to_string(num_classes) + "].");
  }
  const uint32_t samples = shape[0];
  // -1 stays for a sample whose values never rise above arg_max's start value.
  std::vector<int32_t> predictions(samples, -1);
  switch (kind) {
    case ValueKind::Float:
      arg_max<float>(*output, num_classes, samples, std::numeric_limits<float>::lowest(), &predictions);
      break;
    case ValueKind::Int32:
      arg_max<int32_t>(*output, num_classes, samples, std::numeric_limits<int32_t>::min(), &predictions);
      break;
    case ValueKind::Byte: arg_max<uint8_t>(*output, num_classes, samples, uint8_t(0), &predictions); break;
  }
  return predictions;
}

float PyModel::evaluate(pyb::object const& given_inputs, Int32Array const& labels, uint32_t num_classes,
                        uint32_t batch_size) {
  // Converting first means a value that does not fit raises before the sizes are compared or
  // anything runs.
  const pyb::array inputs = runner_inputs(*model, given_inputs);
  // Arrays without a dimension hold no samples to compare.
  if (inputs.ndim() == 0 || labels.ndim() == 0 || inputs.shape(0) != labels.shape(0)) {
    throw std::invalid_argument("Inputs and labels must have the same size.");
  }
  const std::vector<int32_t> predictions = predict_labels(inputs, num_classes, batch_size);
  uint32_t correct = 0;
  for (uint32_t i = 0; i < predictions.size(); ++i) {
    if (predictions[i] == label_at(labels, i)) ++correct;
  }
  // labels.size() counts every element of the labels: a one-dimensional array of 10 labels with 8
  // matches gives 0.8.
  return float(correct) / float(labels.size());
}

namespace {

// What forward, predict, fit and evaluate say of a host that runs out of memory.
const std::string kRunMemoryError =
    "When the host cannot allocate what the run needs, it raises MemoryError naming what it could not hold: "
    "\"Model: the host cannot allocate <n> bytes for a copy of its input\" (or \"... to split its input into "
    "samples\", \"... to gather its output\", \"... for a copy of its output\"), or for a layer the host computes "
    "(every layer of an unmapped model, those a map leaves to the host) \"Layer '<name>': the host cannot allocate "
    "<n> bytes to compute it\", n the size of the request that failed (\"the memory\" in place of \"<n> bytes\" "
    "where that size is not known); what the run allocated is released and the model stays as it was.";

}  // namespace

// Binds fit, forward and predict with their docstrings; batch_size defaults to 0 throughout.
void bind_model_runs(pyb::class_<PyModel>& cls) {
  const std::string fit_doc =
      "Trains the last layer of the model on the inputs.\n\n"
      "Only a first-generation model compiled before its map learns, on the chip: on the host (an unmapped model, "
      "a layer left to the host) fit runs as forward does. On a chip, a model without a learning layer raises "
      "RuntimeError \"Sequence <name> has no learning layer: the model must be compiled before it is mapped\", "
      "or on a second-generation chip \"Sequence <name> has no learning layer: the layers of a second-generation "
      "model do not learn\".\n\n"
      "On a mapped model it refuses, as forward does, a variable of a layer on the chip set since the map; the "
      "values learning writes back to the layer's variables are the model's own and never count.\n\n" +
      kRunMemoryError +
      "\n\n"
      ":param inputs: a numpy array of samples along its first axis\n"
      ":param input_labels: the integer label of every sample, or one label for all\n"
      ":param batch_size: how many samples run at a time (0: all at once)\n"
      ":return: the outputs of the model, as a numpy array";
  // Three fit overloads, tried in the order bound: one number as the label, a numpy array of
  // labels, or a list of labels, which defaults to an empty list.
  cls.def(
      "fit",
      [](PyModel& self, pyb::array const& inputs, float input_labels, uint32_t batch_size) {
        // The one label goes through the model's label rules before the run, so a label they
        // refuse raises before anything runs.
        return self.fit(inputs, labels_from_float(input_labels, kModelLabels), batch_size);
      },
      pyb::arg("inputs"), pyb::arg("input_labels"), pyb::arg("batch_size") = 0u, fit_doc.c_str());
  cls.def(
      "fit",
      [](PyModel& self, pyb::array const& inputs, pyb::array const& input_labels, uint32_t batch_size) {
        // Array labels are converted under the same rules as a single label.
        return self.fit(inputs, labels_from_array(input_labels, kModelLabels), batch_size);
      },
      pyb::arg("inputs"), pyb::arg("input_labels"), pyb::arg("batch_size") = 0u, fit_doc.c_str());
  cls.def(
      "fit",
      [](PyModel& self, pyb::array const& inputs, pyb::list const& input_labels, uint32_t batch_size) {
        // The list form is the one chosen when no labels are given, since it alone has a default.
        return self.fit(inputs, labels_from_list(input_labels, kModelLabels), batch_size);
      },
      pyb::arg("inputs"), pyb::arg("input_labels") = pyb::list(), pyb::arg("batch_size") = 0u, fit_doc.c_str());
  const std::string forward_doc =
      "Runs the inputs through the model.\n\n"
      "A mapped model runs on its device with the programs of its map: when a variable of a layer on the "
      "chip has been set since (see Variables.__setitem__), this, predict, evaluate and fit raise "
      "RuntimeError \"Model: variable '<name>' of layer '<layer>' was set after the model was mapped; map "
      "the model again\" until the model is mapped again.\n\n" +
      kRunMemoryError +
      "\n\n"
      ":param inputs: a numpy array of samples along its first axis\n"
      ":param batch_size: how many samples run at a time (0: all at once)\n"
      ":return: the outputs of the model, as a numpy array";
  // forward binds the member directly; its output array takes over the tensor when nothing else
  // holds it.
  cls.def("forward", &PyModel::forward, pyb::arg("inputs"), pyb::arg("batch_size") = 0u, forward_doc.c_str());
  const std::string predict_doc =
      "Runs the inputs through the model and returns float values.\n\n"
      "On a mapped model it refuses, as forward does, a variable of a layer on the chip set since the map.\n\n" +
      kRunMemoryError +
      "\n\n"
      ":param inputs: a numpy array of samples along its first axis\n"
      ":param batch_size: how many samples run at a time (0: all at once)\n"
      ":return: the outputs of the model, as a numpy array of float values";
  // predict copies its output, as fit does.
  cls.def("predict", &PyModel::predict, pyb::arg("inputs"), pyb::arg("batch_size") = 0u, predict_doc.c_str());
}

void bind_model_evaluate(pyb::class_<PyModel>& cls) {
  const std::string doc =
      std::string("Returns the accuracy of the model on the inputs.\n\n") +
      "Each class owns a contiguous block of the output neurons: with K neurons and num_classes C (K a "
      "multiple of C, C at least 2), class j owns neurons j * K / C to (j + 1) * K / C - 1 (an output "
      "wider than 1 x 1 is cut in C equal blocks of its values in storage order). The class of a sample is "
      "the one that owns its largest output value, the first on ties, counting only a value above 0 for a "
      "uint8 output and above -2^31 for an int32 one: a sample whose uint8 outputs are all 0 gets no class "
      "and counts as wrong, while an all-zero int32 output is class 0. On a mapped model it refuses, as "
      "forward does, a variable of a layer on the chip set since the map.\n\n"
      "The inputs are those forward takes: a numpy array of uint8 values, or of int8 or int16 values for a "
      "signed input, goes to the model as it is. Any other input (an array of another dtype, a list, numpy "
      "scalars such as np.float32(3.0) or np.bool_(True) in an object array) is converted to uint8, or to int16 "
      "for a signed input, when every value is an integer that type holds; otherwise ValueError \"evaluate: "
      "input of dtype <dtype> holds <value>, which does not fit <type>\" names the first value that does not "
      "(\"evaluate: input of dtype int16 holds 256, which does not fit uint8\"), and nothing runs.\n\n" +
      kRunMemoryError +
      "\n\n"
      ":param inputs: the samples along the first axis\n"
      ":param labels: the int32 class of every sample\n"
      ":param num_classes: the number of classes (0: one per output neuron)\n"
      ":param batch_size: how many samples run at a time (0: all at once)\n"
      ":return: the fraction of samples whose class was predicted";
  // num_classes 0 lets predict_labels take the class count from the model's output shape.
  cls.def("evaluate", &PyModel::evaluate, pyb::arg("inputs"), pyb::arg("labels"), pyb::arg("num_classes") = 0u,
          pyb::arg("batch_size") = 0u, doc.c_str());
}

}  // namespace velmo::py
