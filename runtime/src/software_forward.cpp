// The software forward: a small integer reference that runs one sample through a run of
// layers on the host. It is what an unmapped model, a model mapped on a virtual device
// and the trailing software sequence of a mapped model compute. Its parts, in files of
// their own: what the host can compute (host_check), reading and storing integers
// (host_integers, host_variables), the output stages (host_output_stages), the
// convolution and pooling kernels (host_kernels), and each kind's setup and run
// (host_layer_kinds). Here: the runs.
//
// Activations are (w, h, c) and read in row-major order. Convolutions sum their products
// over their computed padding (zeros, or the layer's padding value) exactly and saturate
// each sum to int64, the accumulator; they pool the accumulators (max, or the floored
// mean of the valid window positions), then apply the output stage of their generation
// per filter (every shift, product and sum there saturating to int64 too):
//   second generation, acc' = acc + (bias << bias_shift):
//     no activation: acc' as int32;
//     ReLU: clamp((acc' * output_scales) >> output_shift, 0, 2^bits - 1), a negative
//           shift shifting left, clipped at max_value << max_value_shift when max_value
//           is not 0 (0 leaves the range to the output bits);
//   first generation:
//     with activation: acc <= threshold ? 0 : min(floor(16 (acc - threshold) / t16) + 1,
//                      2^act_bits - 1), t16 the step in sixteenths as the chip stores it
//                      (get_threshold_t16_from_act_steps);
//     without: acc as int32.
// Dense layers flatten their input in row-major (x, y, c) order. Weights are read by
// their logical coordinates, so any storage layout works:
//   Conv2D, InputConv2D [x, y, c, f]; DepthwiseConv2D [x, y, 0, c];
//   Convolutional [f, c, y, x]; SeparableConvolutional [0, c, y, x] then pointwise
//   [f, c, 0, 0]; InputConvolutional [y, x, c, f]; Dense1D [i, u]; FullyConnected [u, i].
// "input_shift" (second generation) shifts every input value left before the sums.
// Outputs are uint8 when the layer has an activation and at most 8 output bits (int8
// when it says its output is signed), else int32; Dequantizer gives float32, InputData
// and Concatenate keep their input's type.

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <velmo/layer.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "host_check.h"
#include "host_layer_kinds.h"
#include "host_memory.h"

namespace velmo {

namespace {

using host_forward::Reading;
using host_forward::Setup;
using host_memory::within_layer;

// What a layer's setup read can have changed: counts of its parameters and variables.
struct Stamp {
  uint64_t params = 0, variables = 0;
  explicit Stamp(Layer const& layer) : params(layer.params()->changes()), variables(layer.variables()->changes()) {}
  bool operator==(Stamp const& other) const { return params == other.params && variables == other.variables; }
};

// Whether a run may keep the layer's setup for the next: its variables are small.
bool keeps_setup(Layer const& layer) {
  Variables const& variables = *layer.variables();
  uint64_t bytes = 0;
  for (auto const& name : variables.names()) {
    if (Dense const* tensor = variables.find_in_place(name)) bytes += tensor->size_bytes();
  }
  return bytes <= kKeptSetupBytes;
}

class PreparedLayer final : public HostLayer {
 public:
  // `stamp` taken before the setup read anything.
  PreparedLayer(Layer const& layer, Setup setup, Stamp stamp)
      : layer_(layer), setup_(std::move(setup)), stamp_(stamp), kept_(keeps_setup(layer)) {}

  std::shared_ptr<const Dense> forward(std::vector<std::shared_ptr<const Dense>> const& inputs) const override {
    return within_layer(layer_, [&] { return host_forward::run_layer(layer_, setup_, inputs); });
  }

  bool current() const override { return kept_ && Stamp(layer_) == stamp_; }

  std::shared_ptr<const Dense> forward_batch(std::shared_ptr<const Dense> const& batch) const override {
    return within_layer(layer_, [&] { return host_forward::run_batch(layer_, setup_, batch); });
  }

 private:
  Layer const& layer_;
  Setup setup_;
  Stamp stamp_;
  bool kept_;
};

}  // namespace

std::unique_ptr<const HostLayer> prepare_on_host(Layer const& layer) {
  return within_layer(layer, [&] {
    const Stamp stamp(layer);
    Setup setup;
    if (HostRefusal refusal = host_forward::prepare(layer, Reading::Values, &setup)) refusal.raise();
    return std::make_unique<PreparedLayer>(layer, std::move(setup), stamp);
  });
}

bool runs_batches_on_host(Layer const& layer) { return host_forward::runs_batches(layer); }

std::shared_ptr<const Dense> software_layer_forward(Layer const& layer,
                                                    std::vector<std::shared_ptr<const Dense>> const& inputs) {
  return prepare_on_host(layer)->forward(inputs);
}

std::shared_ptr<Dense> software_forward(std::vector<std::shared_ptr<Layer>> const& layers,
                                        std::shared_ptr<const Dense> const& sample) {
  if (!sample) throw std::invalid_argument("software forward: no input sample");
  for (auto const& layer : layers) refuse_on_host(*layer);
  std::map<Layer const*, std::shared_ptr<const Dense>> outputs;
  std::shared_ptr<const Dense> current = sample;
  for (auto const& layer : layers) {
    // Each input is its inbound layer's output when that layer ran here, else the sample
    // (the run's input); a merge takes two.
    const auto inbound = layer->inbound_layers();
    std::vector<std::shared_ptr<const Dense>> in;
    for (auto const& source : inbound) {
      auto found = outputs.find(source.get());
      in.push_back(found != outputs.end() ? found->second : sample);
    }
    const size_t needed = layer->params()->layer_type() == LayerType::Add ||
                                  layer->params()->layer_type() == LayerType::Concatenate
                              ? 2
                              : 1;
    while (in.size() < needed) in.push_back(sample);
    current = prepare_on_host(*layer)->forward(in);
    outputs[layer.get()] = current;
  }
  if (layers.empty()) return current->clone();
  // The caller's own copy of the last output.
  return within_layer(*layers.back(), [&] { return current->clone(); });
}

}  // namespace velmo
