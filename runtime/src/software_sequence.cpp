#include <velmo/software_sequence.h>

#include <map>
#include <stdexcept>
#include <string>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/tensor.h>

namespace velmo {

namespace {

float value_as_float(Dense const& tensor, size_t index) {
  switch (tensor.type()) {
    case TensorType::float32:
      return tensor.at_index<float>(index);
    case TensorType::int32:
      return float(tensor.at_index<int32_t>(index));
    case TensorType::int16:
      return float(tensor.at_index<int16_t>(index));
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
      return float(tensor.at_index<uint8_t>(index));
    default:
      return float(tensor.at_index<int8_t>(index));
  }
}

std::shared_ptr<const Dense> row_major(std::shared_ptr<const Dense> tensor) {
  if (tensor->layout() == Dense::Layout::RowMajor) return tensor;
  return tensor->relayout(Dense::Layout::RowMajor);
}

// The leading extents of `shape`, as many as `reference` has.
bool same_extents(Shape const& sample, Shape const& reference) {
  return sample.extents() == reference.extents();
}

std::shared_ptr<const Dense> input_data(Layer const& layer, std::shared_ptr<const Dense> const& in) {
  const Shape expected = layer.output_dimensions();
  if (!same_extents(in->dimensions(), expected)) {
    throw std::invalid_argument("Input shape " + in->dimensions().to_string() + " does not match the shape " +
                                expected.to_string() + " of layer '" + layer.get_name() + "'");
  }
  return in;
}

// x * scales[c], c the index along the last dimension.
std::shared_ptr<const Dense> dequantize(Layer const& layer, std::shared_ptr<const Dense> const& in) {
  auto const scales = layer.variables()->get("scales");
  const Shape shape = in->dimensions();
  const uint32_t channels = shape[shape.ndims() - 1];
  auto const source = row_major(in);
  std::shared_ptr<Dense> out = Dense::create(TensorType::float32, shape);
  float* values = out->data<float>();
  for (size_t i = 0; i < out->size(); ++i) {
    values[i] = value_as_float(*source, i) * scales->at_index<float>(i % channels);
  }
  return out;
}

}  // namespace

SoftwareSequence::SoftwareSequence(std::vector<std::shared_ptr<Layer>> layers) : layers_(std::move(layers)) {}

std::vector<std::shared_ptr<Sequence::Pass>> const& SoftwareSequence::passes() const {
  static const std::vector<std::shared_ptr<Pass>> none;
  return none;
}

BackendType SoftwareSequence::backend() const { return BackendType::Software; }

std::string SoftwareSequence::name() const {
  std::string name = "SW/";
  if (layers_.empty()) return name;
  name += layers_.front()->get_name();
  if (layers_.size() > 1) name += "-" + layers_.back()->get_name();
  return name;
}

std::vector<std::shared_ptr<const Tensor>> SoftwareSequence::forward_samples(
    std::vector<std::shared_ptr<const Tensor>> const& inputs, std::vector<int> const* labels) {
  std::vector<std::shared_ptr<const Tensor>> outputs;
  outputs.reserve(inputs.size());
  for (auto const& input : inputs) outputs.push_back(software_forward(layers_, Tensor::ensure_dense(input)));
  return outputs;
}

std::shared_ptr<Dense> software_forward(std::vector<std::shared_ptr<Layer>> const& layers,
                                        std::shared_ptr<const Dense> const& sample) {
  if (!sample) throw std::invalid_argument("software forward: no input sample");
  std::map<Layer const*, std::shared_ptr<const Dense>> outputs;
  std::shared_ptr<const Dense> current = sample;
  for (auto const& layer : layers) {
    std::shared_ptr<const Dense> in = sample;
    const auto inbound = layer->inbound_layers();
    if (!inbound.empty()) {
      auto found = outputs.find(inbound.front().get());
      if (found != outputs.end()) in = found->second;
    }
    const LayerType type = layer->params()->layer_type();
    switch (type) {
      case LayerType::InputData:
        current = input_data(*layer, in);
        break;
      case LayerType::Dequantizer:
        current = dequantize(*layer, in);
        break;
      default:
        throw std::runtime_error("software forward of layer type " + std::to_string(static_cast<int>(type)) +
                                 " is not implemented by the runtime stand-in");
    }
    outputs[layer.get()] = current;
  }
  return current->clone();
}

}  // namespace velmo
