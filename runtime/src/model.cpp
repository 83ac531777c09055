/*
 * Keeps a model's layers in the order they were added, the first an input layer, each built
 * against inbound layers the model already holds. Adding, popping or compiling a layer drops any
 * mapping. compile hands the learning parameters to the last layer alone, which must be
 * FullyConnected. The queries read shapes, input signedness, the MAC total and the IP generation
 * from the held layers.
 */
#include <velmo/model.h>

#include <algorithm>
#include <stdexcept>

#include <velmo/hw.h>
#include <velmo/layers.h>

namespace velmo {

std::unique_ptr<Model> Model::create() { return std::make_unique<Model>(); }

Model::~Model() {
  // Release from the last layer back: each layer then goes while its producers are still
  // held here, so freeing a long chain never recurses through every inbound link. The
  // layers someone else still holds may join another model.
  while (!layers_.empty()) {
    static_cast<LayerImpl&>(*layers_.back()).in_model_ = false;
    layers_.pop_back();
  }
}

bool Model::contains(Layer const* layer) const {
  return std::any_of(layers_.begin(), layers_.end(), [layer](auto const& held) { return held.get() == layer; });
}

// The name must not be held yet. After the first layer, no inbound list means the last layer added
// is read: adding 'dense' to [input, conv] with none given builds it on conv.
void Model::add(std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbound) {
  auto impl = std::dynamic_pointer_cast<LayerImpl>(layer);
  if (!impl) throw std::invalid_argument("Model: not a layer of this library");
  const std::string name = impl->get_name();
  for (auto const& held : layers_) {
    if (held->get_name() == name) throw std::invalid_argument("Model: a layer named '" + name + "' is already in the model");
  }
  if (layers_.empty()) {
    if (!impl->is_input_layer())
      throw std::invalid_argument("Model: the first layer '" + name + "' is not an input layer");
  } else if (inbound.empty()) {
    inbound.push_back(layers_.back());
  }
  for (auto const& in : inbound) {
    if (!in || !contains(in.get()))
      throw std::invalid_argument("Model: an inbound layer of '" + name + "' is not in the model");
  }
  // build runs before the push, so a build that throws leaves layers_ unchanged.
  impl->build(inbound, layer);
  layers_.push_back(std::move(layer));
  drop_mapping();
}

void Model::pop_layer() {
  if (layers_.empty()) throw std::runtime_error("Model: there is no layer to remove");
  auto impl = std::static_pointer_cast<LayerImpl>(layers_.back());
  // The model's learning parameters are dropped only when the removed layer holds those very
  // parameters.
  if (impl->can_learn() && impl->learning() == learning_) learning_.reset();
  impl->unlink();
  layers_.pop_back();
  drop_mapping();
}

void Model::compile(std::shared_ptr<LearningParams> learning) {
  if (!learning) throw std::invalid_argument("Model: no learning parameters given");
  if (layers_.empty() || static_cast<LayerImpl&>(*layers_.back()).layer_type() != LayerType::FullyConnected)
    throw std::invalid_argument("Model: only a FullyConnected last layer can be compiled");
  // Only the last layer learns: an earlier compile's layer forgets its parameters.
  for (auto const& layer : layers_) static_cast<LayerImpl&>(*layer).set_learning({});
  learning_ = std::move(learning);
  static_cast<LayerImpl&>(*layers_.back()).set_learning(learning_);
  // The programs of a map carry the learning settings they were written with.
  drop_mapping();
}

std::shared_ptr<Layer> Model::get_layer(std::string const& name) const {
  for (auto const& layer : layers_) {
    if (layer->get_name() == name) return layer;
  }
  throw std::invalid_argument("Model: no layer named '" + name + "'");
}

// An index past the end gives null rather than throwing, unlike the lookup by name.
std::shared_ptr<Layer> Model::get_layer(uint32_t index) const {
  return index < layers_.size() ? layers_[index] : nullptr;
}

Shape Model::input_shape() const {
  if (layers_.empty()) return Shape();
  return layers_.front()->input_dimensions().front();
}

Shape Model::output_shape() const {
  if (layers_.empty()) return Shape();
  return layers_.back()->output_dimensions();
}

bool Model::input_signed() const {
  if (layers_.empty()) return false;
  auto const& params = *layers_.front()->params();
  // get_or defaults to 0, so an InputData layer without the "input_signed" entry counts as
  // unsigned.
  return params.layer_type() == LayerType::InputData && params.get_or("input_signed", 0) == 1;
}

uint64_t Model::macs() const {
  uint64_t total = 0;
  for (auto const& layer : layers_) total += layer->macs();
  return total;
}

IpVersion Model::ip_version() const {
  auto any_type = [this](auto&& predicate) {
    return std::any_of(layers_.begin(), layers_.end(),
                       [&](auto const& layer) { return predicate(static_cast<uint32_t>(layer->params()->layer_type())); });
  };
  // Types 2 to 5 are checked first: a model holding any of them is v1 even when it also holds a
  // type of 14 or above; with neither, none.
  if (any_type([](uint32_t t) { return t >= 2 && t <= 5; })) return IpVersion::v1;
  if (any_type([](uint32_t t) { return t >= 14; })) return IpVersion::v2;
  return IpVersion::none;
}

}  // namespace velmo
