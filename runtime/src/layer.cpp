// LayerImpl: what every layer type shares, and the factory.

#include <velmo/layers.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmo {

namespace {

// Default variables larger than this are refused rather than allocated: a damaged model
// buffer or a typo in a parameter must not ask for gigabytes.
constexpr uint64_t kMaxDefaultVariableElements = uint64_t(1) << 28;

// Each element gets `value` converted to T; size() elements are written from data().
template <class T>
void fill_as(Dense* tensor, double value) {
  T* data = tensor->data<T>();
  std::fill(data, data + tensor->size(), static_cast<T>(value));
}

std::shared_ptr<Dense> make_filled(DefaultVariable const& wanted) {
  std::shared_ptr<Dense> tensor = Dense::create(wanted.type, wanted.shape, wanted.layout);
  // A fill of 0 needs no writing, since the tensor is created zero-filled.
  if (wanted.fill == 0) return tensor;  // created zero-filled
  switch (wanted.type) {
    case TensorType::float32: fill_as<float>(tensor.get(), wanted.fill); break;
    case TensorType::int32: fill_as<int32_t>(tensor.get(), wanted.fill); break;
    case TensorType::int16: fill_as<int16_t>(tensor.get(), wanted.fill); break;
    case TensorType::uint8:
    case TensorType::uint4:
    // uint4 and uint2 are filled through uint8 elements. The default case fills every remaining
    // type as int8.
    case TensorType::uint2: fill_as<uint8_t>(tensor.get(), wanted.fill); break;
    default: fill_as<int8_t>(tensor.get(), wanted.fill); break;
  }
  return tensor;
}

}  // namespace

// Each known type gets its own class; Unknown, or any value outside these cases, returns null,
// which callers must test.
std::shared_ptr<Layer> Layer::create(LayerParams const& params, std::string name) {
  switch (params.layer_type()) {
    case LayerType::InputData: return std::make_shared<InputData>(params, std::move(name));
    case LayerType::InputConvolutional: return std::make_shared<InputConvolutional>(params, std::move(name));
    case LayerType::FullyConnected: return std::make_shared<FullyConnected>(params, std::move(name));
    case LayerType::Convolutional: return std::make_shared<Convolutional>(params, std::move(name));
    case LayerType::SeparableConvolutional:
      return std::make_shared<SeparableConvolutional>(params, std::move(name));
    case LayerType::Add: return std::make_shared<Add>(params, std::move(name));
    case LayerType::Dense2D: return std::make_shared<Dense2D>(params, std::move(name));
    case LayerType::Concatenate: return std::make_shared<Concatenate>(params, std::move(name));
    case LayerType::Conv2D: return std::make_shared<Conv2D>(params, std::move(name));
    case LayerType::InputConv2D: return std::make_shared<InputConv2D>(params, std::move(name));
    case LayerType::DepthwiseConv2D: return std::make_shared<DepthwiseConv2D>(params, std::move(name));
    case LayerType::Conv2DTranspose: return std::make_shared<Conv2DTranspose>(params, std::move(name));
    case LayerType::ExtractToken: return std::make_shared<ExtractToken>(params, std::move(name));
    case LayerType::Dequantizer: return std::make_shared<Dequantizer>(params, std::move(name));
    case LayerType::DepthwiseConv2DTranspose:
      return std::make_shared<DepthwiseConv2DTranspose>(params, std::move(name));
    case LayerType::BufferTempConv: return std::make_shared<BufferTempConv>(params, std::move(name));
    case LayerType::DepthwiseBufferTempConv:
      return std::make_shared<DepthwiseBufferTempConv>(params, std::move(name));
    case LayerType::StatefulRecurrentLegacy:
      return std::make_shared<StatefulRecurrentLegacy>(params, std::move(name));
    case LayerType::Dense1D: return std::make_shared<Dense1D>(params, std::move(name));
    case LayerType::Unknown: break;
  }
  return nullptr;
}

// The parameters are cloned, so later changes to the caller's object do not reach the layer; the
// variables start empty.
LayerImpl::LayerImpl(LayerParams const& params, std::string name, ComponentKind kind)
    : name_(std::move(name)),
      kind_(kind),
      params_(params.clone()),
      variables_(std::make_shared<VariablesImpl>()) {}

LayerImpl::~LayerImpl() = default;

std::vector<Shape> LayerImpl::input_dimensions() const {
  // Inputs are set only by build, so this throws for a layer not yet built.
  if (inputs_.empty()) throw std::runtime_error("Cannot get input size before it is set.");
  return inputs_;
}

Shape LayerImpl::output_dimensions() const {
  // A zero-dimensional output is returned as it is, without a refusal.
  if (output_.ndims() == 0) return output_;
  // Thrown as a panic is, but whole: a long name would not fit a panic's 256 characters.
  const std::string oversize = output_size_refusal();
  // The oversize refusal comes before the element count, so an oversized shape is refused by name
  // and not as unset.
  if (!oversize.empty()) throw std::runtime_error(oversize);
  if (output_.num_elements() == 0) throw std::runtime_error("Cannot get output size before it is set.");
  return output_;
}

std::string LayerImpl::output_size_refusal() const {
  const std::string oversize = output_.oversize_message();
  // An empty string means the size is acceptable; otherwise the shape's message gets the layer's
  // name in front.
  return oversize.empty() ? oversize : "Layer '" + name_ + "': " + oversize;
}

uint8_t LayerImpl::input_bits() const {
  // The input layer reads its own parameter (8 by default); others take the first inbound's output
  // bits; an HRC layer without inbound gets 8, and anything else gets 0.
  if (layer_type() == LayerType::InputData) return static_cast<uint8_t>(param_or("input_bits", 8));
  if (auto in = first_inbound()) return in->output_bits();
  if (kind_ == ComponentKind::HRC) return 8;
  return 0;
}

uint8_t LayerImpl::output_bits() const {
  if (params_->has("output_bits")) return static_cast<uint8_t>(params_->get("output_bits"));
  return default_output_bits();
}

uint8_t LayerImpl::default_output_bits() const {
  // This relies on enum order: every type from Conv2D on outputs 8 bits with an activation;
  // earlier types take act_bits; without an activation both output 32.
  if (static_cast<uint32_t>(layer_type()) >= static_cast<uint32_t>(LayerType::Conv2D))
    return has_activation() ? 8 : 32;
  return has_activation() ? static_cast<uint8_t>(params_->get("act_bits")) : 32;
}

bool LayerImpl::output_signed() const { return default_output_signed(); }

// The code is 2 for signed input and 1 for unsigned. It is 0 when there is neither an inbound
// layer nor an input layer to say which.
int LayerImpl::format_code() const {
  bool is_signed;
  if (auto in = first_inbound()) {
    is_signed = in->output_signed();
  } else if (is_input_layer()) {
    is_signed = param_or("input_signed", 0) != 0;
  } else {
    return 0;
  }
  return is_signed ? 2 : 1;
}

int LayerImpl::data_mode() const {
  // As in default_output_bits, types from Conv2D on in enum order give mode 2, earlier ones mode
  // 1.
  return static_cast<uint32_t>(layer_type()) >= static_cast<uint32_t>(LayerType::Conv2D) ? 2 : 1;
}

bool LayerImpl::splittable() const { return kind_ == ComponentKind::CNP || kind_ == ComponentKind::TNP_B; }

bool LayerImpl::is_depthwise() const {
  switch (layer_type()) {
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
    case LayerType::DepthwiseBufferTempConv: return true;
    default: return false;
  }
}

bool LayerImpl::is_input_layer() const {
  switch (layer_type()) {
    case LayerType::InputData:
    case LayerType::InputConvolutional:
    case LayerType::InputConv2D: return true;
    default: return false;
  }
}

bool LayerImpl::has_activation() const { return param_or("activation", 0) != 0; }

bool LayerImpl::has_activation_type(ActivationType type) const {
  return param_or("activation", 0) == static_cast<int>(type);
}

bool LayerImpl::has_pool_type(PoolType type) const { return param_or("pool_type", 0) == static_cast<int>(type); }

std::vector<std::shared_ptr<Layer>> LayerImpl::outbound_layers() const {
  std::vector<std::shared_ptr<Layer>> layers;
  layers.reserve(outbound_.size());
  for (auto const& weak : outbound_) {
    // Links whose layer has expired are skipped, so the result may be shorter than outbound_.
    if (auto layer = weak.lock()) layers.push_back(std::move(layer));
  }
  return layers;
}

// Before build there is no geometry to count, so the count is 0.
uint64_t LayerImpl::macs() const { return built_ ? compute_macs() : 0; }

void LayerImpl::set_mapping(std::shared_ptr<Mapping> mapping) {
  // Swap first so that the old mapping is destroyed after the layer holds the new one:
  // its destructor may look at this layer.
  std::shared_ptr<Mapping> old = std::move(mapping_);
  mapping_ = std::move(mapping);
  old.reset();
}

Shape LayerImpl::own_input_shape() const {
  // The order is width, height, channels; each must be positive.
  return Shape{positive_param("input_width"), positive_param("input_height"), positive_param("input_channels")};
}

uint32_t LayerImpl::positive_param(std::string const& key) const {
  const int value = params_->get(key);
  // refuse throws, so the cast below only ever sees a value of 1 or more; 0 and negatives are
  // refused with the key's name.
  if (value < 1) refuse("parameter '" + key + "' must be positive, got " + std::to_string(value));
  return static_cast<uint32_t>(value);
}

void LayerImpl::refuse(std::string const& what) const {
  // Every refusal is invalid_argument, prefixed with the layer's name.
  throw std::invalid_argument("Layer '" + name_ + "': " + what);
}

void LayerImpl::build(std::vector<std::shared_ptr<Layer>> const& inbound, std::shared_ptr<Layer> const& self) {
  // A layer joins one model only; unlink clears this flag.
  if (in_model_) refuse("the layer already belongs to a model");
  if (inbound.size() < min_inbound() || inbound.size() > max_inbound()) {
    std::string expected = std::to_string(min_inbound());
    if (max_inbound() != min_inbound()) expected += " to " + std::to_string(max_inbound());
    // Example: min 1 and max 2 give "takes 1 to 2 inbound layer(s), got 3".
    refuse("takes " + expected + " inbound layer(s), got " + std::to_string(inbound.size()));
  }

  // Everything is computed before anything is stored, so a refused layer is unchanged.
  std::vector<Shape> inputs;
  if (inbound.empty()) {
    // A layer without inbound layers reads its input shape from its own parameters.
    inputs.push_back(own_input_shape());
  } else {
    for (auto const& in : inbound) {
      Shape shape = in->output_dimensions();
      // Only three-dimensional inbound outputs are accepted; output_dimensions may already have
      // thrown for an unset or oversized one.
      if (shape.ndims() != 3) refuse("inbound layer '" + in->get_name() + "' has no three-dimensional output");
      inputs.push_back(shape);
    }
  }
  const Shape output = compute_output(inputs);
  // A kernel larger than its input without padding leaves no position to compute: the
  // layer is refused here, by name, rather than by whatever reads its output next.
  if (output.ndims() > 0 && output.num_elements() == 0) {
    refuse("its output shape " + output.to_string() + " is empty (input shape " + inputs.front().to_string() + ")");
  }

  std::vector<DefaultVariable> vars = default_variables(inputs);
  for (auto const& wanted : vars) {
    // The 2^28 element limit is checked for every variable before any is allocated.
    if (wanted.shape.num_elements() > kMaxDefaultVariableElements)
      refuse("variable '" + wanted.name + "' of shape " + wanted.shape.to_string() + " is too large");
  }
  std::vector<std::pair<std::string, std::shared_ptr<Dense>>> created;
  std::vector<VariableForm> forms;
  forms.reserve(vars.size());
  for (auto const& wanted : vars) {
    // Missing variables are refused in their own pass, before make_filled allocates anything.
    if (require_variables_ && !variables_->has(wanted.name)) refuse("variable '" + wanted.name + "' is missing");
  }
  for (auto const& wanted : vars) {
    // Variables already held are kept as they are; only the missing ones are created with their
    // default fill.
    if (!variables_->has(wanted.name)) created.emplace_back(wanted.name, make_filled(wanted));
    forms.push_back({wanted.name, wanted.shape, wanted.layout});
  }

  // Commit.
  inputs_ = std::move(inputs);
  output_ = output;
  store_geometry(inputs_);
  variables_->set_forms(name_, std::move(forms));
  for (auto& [name, tensor] : created) variables_->set(name, std::move(tensor));
  // Variables set before the build were never compared with their canonical form:
  // setting them again normalises the RowMajor forms of a ColMajor variable.
  for (auto const& wanted : vars) {
    if (wanted.layout == Dense::Layout::ColMajor) variables_->set(wanted.name, variables_->get(wanted.name));
  }
  inbound_ = inbound;
  for (auto const& in : inbound_) {
    // Each inbound LayerImpl gets a weak link back to this layer, so a producer never keeps its
    // consumers alive. Inbound layers of other classes get no back-link.
    if (auto impl = std::dynamic_pointer_cast<LayerImpl>(in)) impl->outbound_.push_back(self);
  }
  built_ = true;
  in_model_ = true;
}

std::vector<DefaultVariable> LayerImpl::needed_variables() const {
  // Before build there are no inputs to size the variables, so nothing is needed.
  if (!built_) return {};
  return default_variables(inputs_);
}

void LayerImpl::check_variables() const {
  // Each needed variable must exist and match the default form's shape and element type. Its
  // layout must match too, unless it has one dimension or none.
  for (auto const& wanted : needed_variables()) {
    const std::string what = "variable '" + wanted.name + "'";
    if (!variables_->has(wanted.name)) refuse(what + " is missing");
    auto const held = variables_->get(wanted.name);
    if (held->dimensions() != wanted.shape)
      refuse(what + " has the shape " + held->dimensions().to_string() + ", expected " + wanted.shape.to_string());
    if (held->type() != wanted.type)
      refuse(what + " holds " + tensor_type_name(held->type()) + ", expected " + tensor_type_name(wanted.type));
    // One dimension is stored alike in either layout (the learning read-back writes its
    // per-neuron state column-major).
    if (held->layout() != wanted.layout && held->dimensions().ndims() > 1)
      refuse(what + " is stored " + (held->layout() == Dense::Layout::ColMajor ? "column" : "row") +
             "-major, expected " + (wanted.layout == Dense::Layout::ColMajor ? "column" : "row") + "-major");
  }
}

void LayerImpl::unlink() {
  // This layer is removed from each inbound's outbound list before its own lists are cleared, so
  // no producer keeps a link to it.
  for (auto const& in : inbound_) {
    if (auto impl = std::dynamic_pointer_cast<LayerImpl>(in)) impl->remove_outbound(this);
  }
  inbound_.clear();
  outbound_.clear();
  learning_.reset();
  in_model_ = false;
}

void LayerImpl::remove_outbound(const Layer* layer) {
  // One entry per link: an Add fed twice by the same layer appears twice.
  outbound_.erase(std::remove_if(outbound_.begin(), outbound_.end(),
                                 [layer](std::weak_ptr<Layer> const& weak) {
                                   auto locked = weak.lock();
                                   return !locked || locked.get() == layer;
                                 }),
                  outbound_.end());
}

}  // namespace velmo
