#pragma once
// The layer interface: one node of a model's graph with its parameters, variables,
// sizes, bit widths and, once mapped, its hardware mapping. The implementation classes
// (LayerImpl and one class per type) are in <velmo/layers.h>.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmo/layer_params.h>
#include <velmo/layer_types.h>
#include <velmo/learning_params.h>
#include <velmo/shape.h>
#include <velmo/variables.h>

namespace velmo {

// The kind of hardware component a layer runs on.
enum class ComponentKind : uint32_t {
  NONE = 0,  // no hardware: InputData, Dense2D, ExtractToken, Dequantizer
  HRC = 1,
  CNP = 2,
  FNP = 3,
  SKIP_DMA = 4,  // merge layers: Add, Concatenate
  TNP_B = 5,
  TNP_R = 6,
  DMA = 7,
};

struct PaddingParams {
  uint32_t lead_y = 0;
  uint32_t trail_y = 0;
  uint32_t lead_x = 0;
  uint32_t trail_x = 0;

  bool operator==(PaddingParams const& o) const {
    return lead_y == o.lead_y && trail_y == o.trail_y && lead_x == o.lead_x && trail_x == o.trail_x;
  }
  bool operator!=(PaddingParams const& o) const { return !(*this == o); }
};

// Output of the convolution alone (before pooling) and its padding.
struct ConvCalculatedParams {
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  PaddingParams padding;

  bool operator==(ConvCalculatedParams const& o) const {
    return out_width == o.out_width && out_height == o.out_height && padding == o.padding;
  }
  bool operator!=(ConvCalculatedParams const& o) const { return !(*this == o); }
};

// Pooling after the convolution; `global` is a global average pooling (output 1x1).
struct PoolingCalculatedParams {
  int8_t stride_x = 1;
  int8_t stride_y = 1;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  PaddingParams padding;
  bool global = false;

  bool operator==(PoolingCalculatedParams const& o) const {
    return stride_x == o.stride_x && stride_y == o.stride_y && out_width == o.out_width &&
           out_height == o.out_height && padding == o.padding && global == o.global;
  }
  bool operator!=(PoolingCalculatedParams const& o) const { return !(*this == o); }
};

class Layer {
 public:
  // The hardware mapping of the layer. Defined by the backend; the layer only stores it.
  class Mapping;

  // Picks the class by params.layer_type(); null for Unknown and for a type without a
  // class.
  static std::shared_ptr<Layer> create(LayerParams const& params, std::string name);

  Layer() = default;
  Layer(Layer const&) = delete;
  Layer& operator=(Layer const&) = delete;
  virtual ~Layer() = default;

  virtual std::string get_name() const = 0;

  // One shape per input; std::runtime_error("Cannot get input size before it is set.")
  // when the layer has no input yet.
  virtual std::vector<Shape> input_dimensions() const = 0;
  // Shape() when the layer is not built. With at least one dimension, a product above
  // 4294967295 throws std::runtime_error("Layer '<name>': Tensor shape size <product>
  // exceeds maximum shape size (4294967295)"), the product exact, and a product of 0
  // std::runtime_error("Cannot get output size before it is set.").
  virtual Shape output_dimensions() const = 0;

  virtual uint8_t input_bits() const = 0;
  virtual uint8_t output_bits() const = 0;
  virtual bool output_signed() const = 0;
  // 2: the layer's input is signed, 1: unsigned, 0: no input.
  virtual int format_code() const = 0;
  // 2 for the second-generation types (LayerType values from 14 on), 1 otherwise.
  virtual int data_mode() const = 0;

  virtual bool is_target_component(ComponentKind kind) const = 0;
  virtual bool splittable() const = 0;
  virtual bool is_depthwise() const = 0;
  virtual bool is_input_layer() const = 0;

  // The layer's own objects, not copies.
  virtual std::shared_ptr<const LayerParams> params() const = 0;
  virtual std::shared_ptr<LayerParams> params() = 0;
  virtual std::shared_ptr<const Variables> variables() const = 0;
  virtual std::shared_ptr<Variables> variables() = 0;

  // The learning parameters a compiled model gave its last layer, while they live; null
  // otherwise.
  virtual std::shared_ptr<const LearningParams> learning() const = 0;
  virtual bool can_learn() const = 0;

  // "activation" != 0, "activation" == type, "pool_type" == type; a missing key is 0.
  virtual bool has_activation() const = 0;
  virtual bool has_activation_type(ActivationType type) const = 0;
  virtual bool has_pool_type(PoolType type) const = 0;

  // Copies of the lists: inbound layers in the order they were given, outbound layers in
  // the order their consumers were added.
  virtual std::vector<std::shared_ptr<Layer>> inbound_layers() const = 0;
  virtual std::vector<std::shared_ptr<Layer>> outbound_layers() const = 0;

  // The stored mapping, shared; empty when there is none.
  virtual std::shared_ptr<const Mapping> mapping() const = 0;
  virtual std::shared_ptr<Mapping> mapping() = 0;

  // Multiply-accumulate operations of one inference.
  virtual uint64_t macs() const = 0;
};

// Implemented by the layers that compute convolution parameters when built. Both
// throw std::runtime_error("The layer <name> is not built") before that.
class HasConvParams {
 public:
  virtual ~HasConvParams() = default;
  virtual ConvCalculatedParams const& conv_calculated_params() const = 0;
};

class HasPoolParams {
 public:
  virtual ~HasPoolParams() = default;
  virtual PoolingCalculatedParams const& pool_calculated_params() const = 0;
};

}  // namespace velmo
