/*
 * Implements the test doubles for serializing programs without real recorders. FakeLayer::map
 * attaches a fresh LayerMapping that the layer then reports as its own. The scripted recorders
 * first log each call's arguments into their mutable call lists, then return what the test's hook
 * produces or, with no hook set, a default record for the device's version. make_pass and
 * record_of_tracks build a pass and a multi-track record directly for serializer tests.
 */
#include "support/program_fixtures.h"

#include <stdexcept>

namespace velmo::testing {

// Replaces any earlier mapping; the returned reference refers to the object stored_mapping now
// owns.
LayerMapping& FakeLayer::map(std::vector<hw::Component> components) {
  auto mapping = std::make_shared<LayerMapping>();
  mapping->components = std::make_shared<std::vector<hw::Component>>(std::move(components));
  stored_mapping = mapping;
  return *mapping;
}

std::vector<Shape> FakeLayer::input_dimensions() const {
  if (inputs.empty()) throw std::runtime_error("Cannot get input size before it is set.");
  return inputs;
}

hw::Component component(hw::Type type, hw::Ident ident) {
  hw::Component c;
  c.type = type;
  c.ident = ident;
  return c;
}

namespace {

// A null next-pass layer is logged as an empty name.
std::string name_of(std::shared_ptr<Layer> const& layer) { return layer ? layer->get_name() : std::string(); }

}  // namespace

std::unique_ptr<program::Record> ScriptedLayerRecorder::record_layer(
    Layer const& layer, Layer const& first_layer, std::shared_ptr<Layer> next_pass_layer, bool pass_input,
    bool pass_output, std::vector<hw::Ident> const& excluded_nps, bool registers_only, bool padded_output) const {
  // dynamic_pointer_cast gives null for a missing mapping or one of another type, and both log
  // np_layer -1.
  auto mapping = std::dynamic_pointer_cast<LayerMapping const>(layer.mapping());
  calls.push_back({layer.get_name(), first_layer.get_name(), name_of(next_pass_layer), pass_input, pass_output,
                   excluded_nps, registers_only, padded_output, mapping ? int(mapping->np_layer) : -1});
  // The call is logged before the hook runs, so it is recorded even if the hook throws.
  if (on_record) return on_record(layer);
  return program::new_record(device.version());
}

program::LearnRecordsPtr ScriptedLayerRecorder::record_learning_layer(Layer const& layer, bool pass_input) const {
  learning_calls.emplace_back(layer.get_name(), pass_input);
  if (on_learning) return on_learning(layer);
  // The default needs the layer mapped with at least one component; at(0) throws on an empty
  // component list.
  const hw::Ident np = layer.mapping()->components->at(0).ident;
  program::LearnRecordsPtr records;
  records.learn_registers = program::new_record(device.version());
  records.learn_registers->add_np_track(np, dma::Target::NpRegisters, 0, {1});
  records.infer_registers = program::new_record(device.version());
  records.infer_registers->add_np_track(np, dma::Target::NpRegisters, 0, {2});
  records.memory = program::new_record(device.version());
  records.memory->add_np_track(np, dma::Target::FnpRam, 0, {4, 5, 6});
  // memory_size counts the three memory words written just above.
  records.memory_size = 3;
  return records;
}

std::unique_ptr<program::Record> ScriptedIoRecorder::record_scc(bool input_on_hrc, bool input_type_zero,
                                                                bool hrc_only, bool output_type_zero,
                                                                bool output_8bit, Shape input_shape,
                                                                Shape output_shape) const {
  scc_calls.push_back({input_on_hrc, input_type_zero, hrc_only, output_type_zero, output_8bit, input_shape,
                       output_shape});
  if (on_scc) return on_scc();
  return program::new_record(device.version());
}

std::unique_ptr<std::vector<epg::epg_track>> ScriptedIoRecorder::record_epg(Layer const& first_layer,
                                                                            uint8_t first_col, uint8_t last_col,
                                                                            uint8_t count, bool hrc_only,
                                                                            bool multi_pass,
                                                                            bool input_type_zero) const {
  epg_calls.push_back({first_layer.get_name(), first_col, last_col, count, hrc_only, multi_pass, input_type_zero});
  // Each call returns its own copy of the scripted tracks, so a caller changing them leaves the
  // script intact.
  return std::make_unique<std::vector<epg::epg_track>>(epg);
}

std::shared_ptr<Sequence::Pass> make_pass(std::vector<std::shared_ptr<Layer>> layers) {
  auto pass = std::make_shared<Sequence::Pass>();
  pass->layers = std::move(layers);
  return pass;
}

std::unique_ptr<program::Record> record_of_tracks(size_t tracks, HwVersion version) {
  auto record = program::new_record(version);
  for (size_t i = 0; i < tracks; ++i) {
    program::NpTrack track;
    // Each track is built alone and pushed directly, so no blocks are merged; track 2 carries the
    // single word 2.
    track.append(hw::Ident{1, 1, 0, 0}, dma::Target::NpRegisters, 0, {static_cast<uint32_t>(i)}, false);
    record->tracks.push_back(std::move(track));
  }
  return record;
}

}  // namespace velmo::testing
