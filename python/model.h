#pragma once
// The model as Python sees it: one runtime model plus what the Python side keeps
// between calls, the power events and the metrics of the last inference.
// model.cpp binds it and holds the construction from layers and add_classes;
// model_file.cpp reads and writes the model file; inference.cpp runs data through it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/model.h>
#include <velmo/power_meter.h>

#include "metrics.h"

namespace velmo::py {

namespace pyb = pybind11;

class PyModel {
 public:
  // A step of an inference: the input tensor in, the output tensor out.
  using Step = std::function<std::shared_ptr<Tensor>(std::shared_ptr<Dense>)>;
  using Int32Array = pyb::array_t<int32_t, pyb::array::forcecast>;

  // A new model holding copies of the layers (with an input layer first when the first
  // layer is not one). std::runtime_error "Invalid layer received" for a null layer.
  explicit PyModel(std::vector<std::shared_ptr<Layer>> const& layers);
  // Reads a model file (model_file.cpp).
  explicit PyModel(std::string const& filename);

  PyModel(PyModel const&) = delete;
  PyModel& operator=(PyModel const&) = delete;

  // Writes the model file (model_file.cpp).
  void save(std::string const& path) const;

  // Adds classes to the compiled FullyConnected last layer, keeping what it learned.
  void add_classes(int32_t num_add_classes);

  // Checks and converts the input, runs the step with the clock counter and timing
  // around it, and records the metrics and power events (inference.cpp).
  std::shared_ptr<Tensor> run_inference(pyb::array const& inputs, Step const& step);

  pyb::array fit(pyb::array const& inputs, std::vector<int32_t> labels, uint32_t batch_size);
  pyb::array forward(pyb::array const& inputs, uint32_t batch_size);
  pyb::array predict(pyb::array const& inputs, uint32_t batch_size);
  // The accuracy on the inputs; inputs of a dtype the runner does not take are converted
  // when every value fits (inference.cpp).
  float evaluate(pyb::object const& inputs, Int32Array const& labels, uint32_t num_classes, uint32_t batch_size);
  // The class predicted for every sample (-1 when no value beats the start value).
  std::vector<int32_t> predict_labels(pyb::array const& inputs, uint32_t num_classes, uint32_t batch_size);

  // Steps.
  Step fit_step(std::vector<int32_t> labels, uint32_t batch_size);
  Step forward_step(uint32_t batch_size);
  Step predict_step(uint32_t batch_size);
  Step predict_labels_predict_step(uint32_t batch_size);
  Step predict_labels_forward_step(uint32_t batch_size);

  std::unique_ptr<Model> model;
  std::vector<PowerMeter::PowerEvent> power_events;
  PyMetrics metrics;
};

// Registration of the Python members that live in the other sources; the Model
// registration calls them in member order.
// Model file: __init__(filename) and save.
void bind_model_file_constructor(pyb::class_<PyModel>& cls);
void bind_model_save(pyb::class_<PyModel>& cls);
// Inference: fit (three overloads), forward, predict; then, later in the order, evaluate.
void bind_model_runs(pyb::class_<PyModel>& cls);
void bind_model_evaluate(pyb::class_<PyModel>& cls);

}  // namespace velmo::py
