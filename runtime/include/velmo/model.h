#pragma once
// A model: layers in the order they were added, each linked to the layers it takes its
// input from, and the learning parameters of its last layer once compiled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/layer.h>

namespace velmo {

enum class IpVersion : uint32_t;
class Backend;
class Dense;
class Device;
class MapConstraints;
class MappedRun;
class Sequence;
class Tensor;

class Model {
 public:
  static std::unique_ptr<Model> create();
  // Rebuilds a model from to_buffer's bytes; accepts only what to_buffer produces, so
  // that to_buffer(from_buffer(b)) == b. Anything else (bad header, a length past the
  // end, an unknown type, a shape that does not match its bytes, an unknown inbound
  // name, a name that is not UTF-8, a variable the layer does not need or of another
  // shape than it needs, a missing variable or parameter, trailing bytes ...) throws
  // std::invalid_argument("Invalid model buffer").
  static std::unique_ptr<Model> from_buffer(const uint8_t* data, size_t size);

  Model() = default;
  Model(Model const&) = delete;
  Model& operator=(Model const&) = delete;
  ~Model();

  // Appends and builds the layer. Without inbound layers, a layer added to a non-empty
  // model takes the last layer as its inbound. std::invalid_argument for: an inbound
  // layer not in the model, a first layer that is not an input layer, a name already
  // used, a layer that already belongs to a model, a layer the layer class refuses.
  void add(std::shared_ptr<Layer> layer, std::vector<std::shared_ptr<Layer>> inbound = {});
  // Removes the last layer and its links (std::runtime_error on an empty model); the
  // learning parameters go with it when it was the compiled layer.
  void pop_layer();
  // The last layer must be FullyConnected (std::invalid_argument otherwise). It refers
  // weakly to the parameters, which the model keeps.
  void compile(std::shared_ptr<LearningParams> learning);
  std::shared_ptr<LearningParams> learning() const { return learning_; }

  // std::invalid_argument when no layer has that name.
  std::shared_ptr<Layer> get_layer(std::string const& name) const;
  // Null when out of range; never throws.
  std::shared_ptr<Layer> get_layer(uint32_t index) const;
  std::vector<std::shared_ptr<Layer>> const& layers() const { return layers_; }
  uint32_t layer_count() const { return static_cast<uint32_t>(layers_.size()); }

  // (w, h, c) of the first layer's input and of the last layer's output; Shape() for an
  // empty model.
  Shape input_shape() const;
  Shape output_shape() const;
  // The first layer is an InputData whose "input_signed" is 1.
  bool input_signed() const;
  uint64_t macs() const;
  // Inferred from the layer types: a first-generation type (2 to 5) gives v1, a
  // second-generation type (14 and above) v2, otherwise none.
  IpVersion ip_version() const;

  std::vector<uint8_t> to_buffer() const;
  // The size of to_buffer's bytes, and the same bytes written into the caller's buffer
  // of exactly that size (std::invalid_argument "Model: the buffer does not have the
  // size of the serialization" otherwise, the bytes that fit already written), so that
  // a caller keeps its one copy of the serialization in memory of its own.
  size_t buffer_size() const;
  void to_buffer(uint8_t* out, size_t size) const;

  // Mapping and running (model_map.cpp).
  //
  // Maps the model onto the device of `constraints`, or, without constraints, onto
  // `device` with its default constraints. The previous sequences are released first.
  // Leading InputData layers stay on the host and form no sequence. With `hw_only` a
  // failing mapping throws std::runtime_error with the status message, and what the
  // backend throws goes through, the model left unmapped. Otherwise a failed status and
  // a std::runtime_error or std::logic_error thrown by the backend are refusals: the
  // hardware sequences completed before stay and the other layers run in one trailing
  // SoftwareSequence, holding no mapping (any other exception, a Python one from a
  // constraints hook say, goes through, the model left unmapped). A layer whose
  // variables differ from what it needs (LayerImpl::check_variables) is refused first,
  // with nothing changed. On a device with a chip the run is worked out too
  // (MappedRun::of_sequences). Without `hw_only` a hardware sequence the run cannot
  // feed goes to the host with the sequences after it; any other refusal of the run
  // (std::runtime_error naming the layer: one the output needs that the host cannot
  // compute, say) leaves the model unmapped.
  void map(std::shared_ptr<Device> device, bool hw_only = false,
           std::shared_ptr<MapConstraints> constraints = nullptr);
  // The same through a given backend (constraints required: std::invalid_argument).
  void map_with(Backend& backend, std::shared_ptr<MapConstraints> constraints, bool hw_only = false);
  // The device of the last successful map, or null.
  std::shared_ptr<Device> device() const { return device_; }
  std::vector<std::shared_ptr<Sequence>> const& sequences() const { return sequences_; }

  // Each returns one output per sample, stacked as (n, w, h, c). `inputs` holds n
  // samples along its first dimension; `batch` 0 runs them in one call per sequence,
  // k > 0 in chunks of k. A model mapped on a device with a chip runs its sequences in
  // order, each layer reading its own inbound layers' outputs (MappedRun); otherwise
  // the whole model runs in software. A mapped run refuses (std::runtime_error "Model:
  // variable '<v>' of layer '<name>' was set after the model was mapped; map the model
  // again") while a layer of a hardware sequence holds a variable assigned since the
  // map (Variables::assigned): its program holds the old values. A map forgets every
  // layer's assigned variables once their shapes are checked. The layers the host
  // computes stay set up from one call to the next while their parameters and
  // variables are unchanged (HostLayer::current): a write to a variable's tensor made
  // after a call through a pointer taken before it is not seen; write through the
  // tensor (set_index, or a pointer data<T>() gives after the call).
  std::shared_ptr<Tensor> forward(std::shared_ptr<Dense> inputs, uint32_t batch = 0);
  // A forward whose result is float32 (values converted with float(x)).
  std::shared_ptr<Tensor> predict(std::shared_ptr<Dense> inputs, uint32_t batch = 0);
  // A forward that learns: 0, 1 or n labels (std::invalid_argument otherwise), sliced
  // with the chunks, a single label going to every chunk. The labels go to the last
  // sequence, which holds the learning layer.
  std::shared_ptr<Tensor> fit(std::shared_ptr<Dense> inputs, std::vector<int32_t> labels, uint32_t batch = 0);

 private:
  bool contains(Layer const* layer) const;
  // Forgets the sequences and the device; the sequences' passes clear their mappings.
  void drop_mapping();
  std::shared_ptr<Tensor> run(std::shared_ptr<Dense> const& inputs, std::vector<int32_t> const* labels,
                              uint32_t batch);

  std::vector<std::shared_ptr<Layer>> layers_;
  std::shared_ptr<LearningParams> learning_;
  std::shared_ptr<Device> device_;
  std::vector<std::shared_ptr<Sequence>> sequences_;
  // How the sequences hand outputs to each other, when the device has a chip.
  std::shared_ptr<const MappedRun> mapped_run_;
  // The whole model on the host, planned at its first run since the layers last changed.
  std::shared_ptr<const MappedRun> host_run_;
};

}  // namespace velmo
