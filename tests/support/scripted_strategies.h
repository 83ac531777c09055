#pragma once
// The four generation objects for mapping tests, with scripted answers: a rule checker
// whose failures a test lists by layer name (and whose sequence rule is a function), a
// memory sizer whose sizes say which call made them, and the scripted recorders of the
// program fixtures. ScriptedBackend bundles them into a version-specific backend, and
// ScriptedHardwareBackend is a runtime Backend that maps with them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/hardware_backend.h>
#include <velmo/ip_version_backend.h>
#include <velmo/model.h>

#include "support/program_fixtures.h"
#include "support/scripted_checker.h"

namespace velmo::test {

class ScriptedRules : public ScriptedChecker {
 public:
  using ScriptedChecker::ScriptedChecker;
  using SequenceRule = std::function<MappingStatus(std::vector<std::string> const& names)>;

  MappingStatus check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                          HwVersion version) const override;
  MappingStatus check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                     HwVersion version) const override;
  MappingStatus check_layer_mappings(Layer const& layer, std::vector<hw::Component> const& components) const override;

  // By layer name: the status check_layer_compatibility / check_layer_mappings return.
  std::map<std::string, MappingStatus> layer_failures;
  std::map<std::string, MappingStatus> mapping_failures;
  // Answers check_layer_sequence from the names of the run; success when unset. An
  // empty run fails with "Empty layer sequence" as the real checkers do.
  SequenceRule sequence_rule;

  mutable std::vector<std::vector<std::string>> sequence_calls;
  // (layer, previous layer or "") of every check_layer_compatibility call.
  mutable std::vector<std::pair<std::string, std::string>> compatibility_calls;
};

// Sizes that tell the call apart: input 1000 + the component's column, weight 2000 +
// column, external 3000 + column, + 100 for a dual output, + 10 for a multi-pass
// sequence. The first-layer argument of every input-size call is recorded.
class ScriptedMemorySizer : public MemorySizer {
 public:
  uint32_t get_input_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                 std::shared_ptr<Layer> const& first_layer) const override;
  uint32_t get_weight_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component) const override;
  uint32_t get_external_memory_size(std::shared_ptr<Layer> const& layer, hw::Component const& component,
                                    bool dual_output, bool multi_pass) const override;

  static MemoryInfo expected(hw::Component const& component, bool dual_output, bool multi_pass);

  mutable std::vector<std::string> first_layers;
};

// A version-specific backend for the device with the scripted objects; the raw
// pointers stay valid as long as `backend` lives. The device must outlive it.
struct ScriptedBackend {
  explicit ScriptedBackend(std::shared_ptr<Device> device);

  std::shared_ptr<Device> device;
  ScriptedRules* rules = nullptr;
  ScriptedMemorySizer* sizer = nullptr;
  testing::ScriptedIoRecorder* io = nullptr;
  testing::ScriptedLayerRecorder* recorder = nullptr;
  std::unique_ptr<IpVersionSpecificHardwareBackend> backend;
};

// A runtime Backend mapping through map_layers with scripted objects for the
// constraints' device (made afresh on every map call and kept until the next one).
class ScriptedHardwareBackend : public Backend {
 public:
  MappingStatus map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                    std::shared_ptr<MapConstraints> constraints) override;
  BackendType type() const override { return BackendType::Hardware; }

  // Applied to each new set of scripted objects before mapping.
  std::function<void(ScriptedBackend&)> configure;
  // Called at the start of every map call (to observe the model at that moment).
  std::function<void(std::vector<std::shared_ptr<Layer>> const&)> on_map;
  std::unique_ptr<ScriptedBackend> last;
  std::vector<std::vector<std::string>> mapped_names;
};

std::vector<std::string> names_of(std::vector<std::shared_ptr<Layer>> const& layers);

}  // namespace velmo::test
