/*
 * Gives the scripted rule checker and memory sizer their answers and records, and wires them with
 * the program-fixture recorders into one version-specific backend. The runtime Backend's map call
 * drives that backend. Each map call builds a fresh ScriptedBackend for the constraints' device,
 * lets the test configure it, then maps through map_layers. A test reads `last` after the call to
 * see what that mapping asked.
 */
#include "support/scripted_strategies.h"

#include <velmo/layer.h>
#include <velmo/sequence.h>

namespace velmo::test {

std::vector<std::string> names_of(std::vector<std::shared_ptr<Layer>> const& layers) {
  std::vector<std::string> names;
  // A null layer gives an empty name, which keeps positions aligned with the list.
  for (auto const& layer : layers) names.push_back(layer ? layer->get_name() : std::string());
  return names;
}

MappingStatus ScriptedRules::check_layer_compatibility(Layer const& layer, std::shared_ptr<Layer> const& previous,
                                                       HwVersion) const {
  // Recorded before the lookup, so failing layers appear in compatibility_calls too.
  compatibility_calls.emplace_back(layer.get_name(), previous ? previous->get_name() : std::string());
  auto found = layer_failures.find(layer.get_name());
  return found == layer_failures.end() ? MappingSuccess() : found->second;
}

MappingStatus ScriptedRules::check_layer_sequence(LayerList::const_iterator first, LayerList::const_iterator last,
                                                  HwVersion) const {
  // The range is copied into a LayerList to reuse names_of; the call is recorded before the empty
  // check, so an empty run shows up as an empty entry.
  const auto names = names_of(LayerList(first, last));
  sequence_calls.push_back(names);
  if (names.empty()) return {1, "Empty layer sequence"};
  return sequence_rule ? sequence_rule(names) : MappingSuccess();
}

MappingStatus ScriptedRules::check_layer_mappings(Layer const& layer, std::vector<hw::Component> const&) const {
  auto found = mapping_failures.find(layer.get_name());
  return found == mapping_failures.end() ? MappingSuccess() : found->second;
}

MemoryInfo ScriptedMemorySizer::expected(hw::Component const& component, bool dual_output, bool multi_pass) {
  const uint32_t col = component.ident.col;
  // For example, column 3 with a dual output in a multi-pass sequence gives {1003, 2003, 3113}.
  return {1000 + col, 2000 + col, 3000 + col + (dual_output ? 100u : 0u) + (multi_pass ? 10u : 0u)};
}

uint32_t ScriptedMemorySizer::get_input_memory_size(std::shared_ptr<Layer> const&, hw::Component const& component,
                                                    std::shared_ptr<Layer> const& first_layer) const {
  first_layers.push_back(first_layer ? first_layer->get_name() : std::string());
  return expected(component, false, false).input_size;
}

uint32_t ScriptedMemorySizer::get_weight_memory_size(std::shared_ptr<Layer> const&,
                                                     hw::Component const& component) const {
  return expected(component, false, false).weight_size;
}

uint32_t ScriptedMemorySizer::get_external_memory_size(std::shared_ptr<Layer> const&, hw::Component const& component,
                                                       bool dual_output, bool multi_pass) const {
  return expected(component, dual_output, multi_pass).external_size;
}

namespace {

HardwareConstraints const& recorder_constraints() {
  static const HardwareConstraints constraints{};
  return constraints;
}

}  // namespace

ScriptedBackend::ScriptedBackend(std::shared_ptr<Device> device_in) : device(std::move(device_in)) {
  // Each raw pointer is taken before its unique_ptr is moved into the backend, which then owns the
  // objects; the heap objects do not move, so the pointers stay valid while `backend` lives.
  auto rules_object = std::make_unique<ScriptedRules>(*device);
  auto sizer_object = std::make_unique<ScriptedMemorySizer>();
  auto io_object = std::make_unique<testing::ScriptedIoRecorder>(*device);
  auto recorder_object = std::make_unique<testing::ScriptedLayerRecorder>(*device, recorder_constraints());
  rules = rules_object.get();
  sizer = sizer_object.get();
  io = io_object.get();
  recorder = recorder_object.get();
  backend = std::make_unique<IpVersionSpecificHardwareBackend>(*device, std::move(rules_object), std::move(sizer_object),
                                                               std::move(io_object), std::move(recorder_object));
}

MappingStatus ScriptedHardwareBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                           std::vector<std::shared_ptr<Sequence>>* sequences,
                                           std::shared_ptr<MapConstraints> constraints) {
  // `layers` and `constraints` are dereferenced without checks, so neither may be null.
  if (on_map) on_map(*layers);
  mapped_names.push_back(names_of(*layers));
  // Replacing `last` destroys the previous call's scripted objects, so pointers taken from them
  // before this call no longer hold.
  last = std::make_unique<ScriptedBackend>(constraints->device());
  if (configure) configure(*last);
  return map_layers(*last->backend, constraints, layers, sequences);
}

}  // namespace velmo::test
