// The HRC time-out probe of Halvo_v2 chips: a one-layer input convolution mapped on the
// chip and run once on a constant input. A run that fails means the chip's HRC is
// stuck, and enumeration creates the device again.

#include <velmo/host_device.h>

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/model.h>
#include <velmo/tensor.h>

namespace velmo {

namespace {

constexpr uint64_t kMaxShapeSize = 4294967295u;

const std::map<std::string, int> kProbeParams = {
    {"input_width", 8},      {"input_height", 8},     {"input_channels", 1},   {"kernel_width", 3},
    {"kernel_height", 3},    {"padding", 1},          {"stride_x", 2},         {"stride_y", 2},
    {"filters", 1},          {"weights_bits", 1},     {"padding_value", 0},    {"activation", 1},
    {"act_bits", 1},         {"pooling_width", 2},    {"pooling_height", 2},   {"pool_type", 1},
    {"pooling_stride_x", 2}, {"pooling_stride_y", 2},
};

// The probe maps with the device's default constraints, in hardware only: a probe
// that cannot be put on the chip fails enumeration instead of running in software.
void map_probe_model(Model& model, std::shared_ptr<Device> const& device) { model.map(device, true, nullptr); }

void run_probe_model(Model& model, std::shared_ptr<Dense> const& inputs) { model.forward(inputs, 0); }

// d0 * d1 * d2 without wrapping: a product past 64 bits saturates, so that it is
// refused as too large instead of passing as a small wrapped value.
uint64_t element_count(uint32_t d0, uint32_t d1, uint32_t d2) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(uint64_t(d0), uint64_t(d1), &count) ||
      __builtin_mul_overflow(count, uint64_t(d2), &count)) {
    return UINT64_MAX;
  }
  return count;
}

}  // namespace

std::unique_ptr<Model> make_hrc_probe_model() {
  auto model = Model::create();
  auto params = LayerParams::create(LayerType::InputConvolutional, kProbeParams);
  std::shared_ptr<Layer> layer = Layer::create(*params, "inputconv");
  if (!layer) throw std::runtime_error("The HRC probe layer cannot be created");
  model->add(layer, {});
  const std::vector<int8_t> ones(9, 1);
  layer->variables()->set("weights", Dense::copy(ones.data(), ones.size(), TensorType::int8, Shape{3, 3, 1, 1},
                                                 Dense::Layout::RowMajor));
  return model;
}

std::unique_ptr<Model> build_hrc_probe_model(std::shared_ptr<Device> device) {
  std::unique_ptr<Model> model = make_hrc_probe_model();
  map_probe_model(*model, device);
  return model;
}

bool hrc_check_timeout(std::shared_ptr<Device> device) {
  std::unique_ptr<Model> model = build_hrc_probe_model(device);
  std::shared_ptr<Dense> inputs = get_constant_inputs(*model);
  try {
    run_probe_model(*model, inputs);
  } catch (std::exception const&) {
    return true;
  }
  return false;
}

std::shared_ptr<Dense> get_constant_inputs(const Model& model) {
  const Shape shape = model.input_shape();
  const uint32_t d0 = shape[0], d1 = shape[1], d2 = shape[2];
  if (d0 == 0 || d1 == 0 || d2 == 0) panic("Cannot have a shape with a dimension set to 0");
  const uint64_t count = element_count(d0, d1, d2);
  if (count > kMaxShapeSize) {
    panic("Tensor shape size %lu exceeds maximum shape size (%u)", static_cast<unsigned long>(count),
          static_cast<unsigned>(kMaxShapeSize));
  }
  const std::vector<uint8_t> ones(count, 1);
  return Dense::copy(ones.data(), ones.size(), TensorType::uint8, Shape{1, d0, d1, d2}, Dense::Layout::RowMajor);
}

}  // namespace velmo
