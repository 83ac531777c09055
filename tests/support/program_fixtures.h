#pragma once
// Test doubles for serializing programs without real recorders: a layer with settable
// answers and its own mapping, and recorders that hand out scripted records and log
// the arguments of every call.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/device.h>
#include <velmo/hardware_constraints.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_generated.h>
#include <velmo/program_record.h>
#include <velmo/sequence.h>

namespace velmo::testing {

class FakeDevice : public Device {
 public:
  explicit FakeDevice(HwVersion version = Bench_v2) : version_(version) {}
  HwVersion version() const override { return version_; }
  const char* desc() const override { return "fake"; }
  const Mesh& mesh() const override { return mesh_; }
  HardwareDevice* hardware() const override { return nullptr; }

 private:
  HwVersion version_;
  Mesh mesh_;
};

// A layer whose sizes, bit widths and component kinds are plain fields.
class FakeLayer : public Layer {
 public:
  explicit FakeLayer(std::string name) : name(std::move(name)) {}

  // Stores a new mapping running the layer on `components` and returns it.
  LayerMapping& map(std::vector<hw::Component> components = {});

  std::string name;
  std::vector<Shape> inputs;  // none: input_dimensions() throws as a real layer does
  Shape output;
  uint8_t in_bits = 8;
  uint8_t out_bits = 8;
  std::set<ComponentKind> kinds;
  std::shared_ptr<Layer::Mapping> stored_mapping;

  std::string get_name() const override { return name; }
  std::vector<Shape> input_dimensions() const override;
  Shape output_dimensions() const override { return output; }
  uint8_t input_bits() const override { return in_bits; }
  uint8_t output_bits() const override { return out_bits; }
  bool output_signed() const override { return false; }
  int format_code() const override { return 1; }
  int data_mode() const override { return 2; }
  bool is_target_component(ComponentKind kind) const override { return kinds.count(kind) != 0; }
  bool splittable() const override { return false; }
  bool is_depthwise() const override { return false; }
  bool is_input_layer() const override { return false; }
  std::shared_ptr<const LayerParams> params() const override { return nullptr; }
  std::shared_ptr<LayerParams> params() override { return nullptr; }
  std::shared_ptr<const Variables> variables() const override { return nullptr; }
  std::shared_ptr<Variables> variables() override { return nullptr; }
  std::shared_ptr<const LearningParams> learning() const override { return nullptr; }
  bool can_learn() const override { return false; }
  bool has_activation() const override { return false; }
  bool has_activation_type(ActivationType) const override { return false; }
  bool has_pool_type(PoolType) const override { return false; }
  std::vector<std::shared_ptr<Layer>> inbound_layers() const override { return {}; }
  std::vector<std::shared_ptr<Layer>> outbound_layers() const override { return {}; }
  std::shared_ptr<const Mapping> mapping() const override { return stored_mapping; }
  std::shared_ptr<Mapping> mapping() override { return stored_mapping; }
  uint64_t macs() const override { return 0; }
};

// A component of the given type and identifier, without NP details.
hw::Component component(hw::Type type, hw::Ident ident);

// Arguments of one record_layer call, layers by name ("" for none), and the np_layer
// the layer's mapping held during the call (-1 without mapping).
struct LayerCall {
  std::string layer;
  std::string first_layer;
  std::string next_pass_layer;
  bool pass_input = false;
  bool pass_output = false;
  std::vector<hw::Ident> excluded_nps;
  bool registers_only = false;
  bool padded_output = false;
  int np_layer = -1;
};

class ScriptedLayerRecorder : public LayerRecorder {
 public:
  ScriptedLayerRecorder(Device const& device, HardwareConstraints const& constraints)
      : LayerRecorder(device, constraints) {}

  // Default: an empty record of the device's version.
  std::function<std::unique_ptr<program::Record>(Layer const& layer)> on_record;
  // Default: for the first NP of the layer's mapping, the register words {1} with
  // learning and {2} without, and the memory image {4, 5, 6} in its FNP RAM.
  std::function<program::LearnRecordsPtr(Layer const& layer)> on_learning;

  mutable std::vector<LayerCall> calls;
  mutable std::vector<std::pair<std::string, bool>> learning_calls;

  std::unique_ptr<program::Record> record_layer(Layer const& layer, Layer const& first_layer,
                                                std::shared_ptr<Layer> next_pass_layer, bool pass_input,
                                                bool pass_output, std::vector<hw::Ident> const& excluded_nps,
                                                bool registers_only, bool padded_output) const override;
  program::LearnRecordsPtr record_learning_layer(Layer const& layer, bool pass_input) const override;
  void sync_learning_vars(std::shared_ptr<Layer>) const override {}
  // Default: 0, no floor.
  std::function<uint64_t(Layer const& layer)> on_min_descriptors;
  uint64_t min_pass_descriptors(Layer const& layer) const override {
    return on_min_descriptors ? on_min_descriptors(layer) : 0;
  }
};

struct SccCall {
  bool input_on_hrc, input_type_zero, hrc_only, output_type_zero, output_8bit;
  Shape input_shape, output_shape;
};

struct EpgCall {
  std::string first_layer;
  uint8_t first_col, last_col, count;
  bool hrc_only, multi_pass, input_type_zero;
};

class ScriptedIoRecorder : public IoRecorder {
 public:
  explicit ScriptedIoRecorder(Device const& device) : IoRecorder(device) {}

  // Default: an empty record of the device's version.
  std::function<std::unique_ptr<program::Record>()> on_scc;
  std::vector<epg::epg_track> epg;

  mutable std::vector<SccCall> scc_calls;
  mutable std::vector<EpgCall> epg_calls;

  std::unique_ptr<program::Record> record_scc(bool input_on_hrc, bool input_type_zero, bool hrc_only,
                                              bool output_type_zero, bool output_8bit, Shape input_shape,
                                              Shape output_shape) const override;
  std::unique_ptr<std::vector<epg::epg_track>> record_epg(Layer const& first_layer, uint8_t first_col,
                                                          uint8_t last_col, uint8_t count, bool hrc_only,
                                                          bool multi_pass, bool input_type_zero) const override;
  fb::IoType get_input_type(Layer const&) const override { return fb::IoType::Type0; }
  fb::IoType get_output_type(Layer const&, fb::IoType) const override { return fb::IoType::Type0; }
};

// A pass of the given layers, as a sequence builder hands it to the serializer.
std::shared_ptr<Sequence::Pass> make_pass(std::vector<std::shared_ptr<Layer>> layers = {});

// A record holding `tracks` tracks, track i one register block of one word (i) for NP
// (1, 1, 0); the blocks are put in separate tracks directly, as a recorder whose
// blocks did not fit together would leave them.
std::unique_ptr<program::Record> record_of_tracks(size_t tracks, HwVersion version = Bench_v2);

}  // namespace velmo::testing
