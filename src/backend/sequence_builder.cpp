#include <velmo/sequence_builder.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include <velmo/graph_queries.h>
#include <velmo/host_hooks.h>
#include <velmo/layer.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_generated.h>
#include <velmo/runtime_info.h>
#include <velmo/sequence_serializer.h>
#include <velmo/tensor.h>

namespace velmo {

namespace {

// The hardware reads a sequence's descriptors from slots × passes table entries, with
// the slot count held in 8 bits.
constexpr uint64_t kMaxDescriptorEntries = 256;
constexpr uint64_t kMaxDescriptorSlots = 255;
// Bytes of an FNP's input rows that its input memory holds in the padded format.
constexpr uint32_t kPaddedRowBytesLimit = 2048;

// A table of (largest pass + 1) slots per pass, for every pass, must fit the hardware.
bool over_descriptor_budget(uint64_t largest, size_t pass_count) {
  const uint64_t slots = largest + 1;
  return slots > kMaxDescriptorSlots || slots * pass_count > kMaxDescriptorEntries;
}

// The skip-DMA engines of a multi-pass sequence are reconfigured in every pass: the
// descriptors that takes for the layer's stores and load.
uint64_t skipdma_reconfiguration_descriptors(Layer const& layer) {
  auto const mapping = layer_mapping(layer);
  if (!mapping) return 0;
  return (mapping->skipdma_store_info ? 4 : 0) + (mapping->skipdma_store_dual_output_info ? 4 : 0) +
         (mapping->skipdma_load_info ? 1 : 0);
}

// A lower bound on the descriptors build_sequence counts for the layers' programs in a
// pass; `multi_pass` when the sequence is certain to have several passes (the layers'
// skip-DMA information is set when their pass is added and stays). Learning layers are
// recorded another way and count for nothing here.
uint64_t descriptor_floor(LayerRecorder const& recorder, std::vector<std::shared_ptr<Layer>> const& layers,
                          bool multi_pass) {
  uint64_t floor = 0;
  for (auto const& layer : layers) {
    if (layer->can_learn()) continue;
    floor += recorder.min_pass_descriptors(*layer);
    if (multi_pass) floor += skipdma_reconfiguration_descriptors(*layer);
  }
  return floor;
}

bool is_type(Layer const& layer, LayerType type) {
  auto params = layer.params();
  return params && params->layer_type() == type;
}

bool is_merge(Layer const& layer) { return layer.is_target_component(ComponentKind::SKIP_DMA); }

std::vector<hw::Component>* components_of(std::shared_ptr<Layer> const& layer) {
  if (!layer) return nullptr;
  auto mapping = layer->mapping();
  return mapping && mapping->components ? mapping->components.get() : nullptr;
}

// A Dense1D layer reads its input as one row: 1 x 1 x (w * h * c).
Shape dense1d_input_shape(Shape const& input) {
  const uint64_t count = uint64_t(input[0]) * input[1] * input[2];
  if (count > 0xffffffffu) {
    panic("Tensor shape size %lu exceeds maximum shape size (%u)", static_cast<unsigned long>(count), 0xffffffffu);
  }
  return Shape{1, 1, static_cast<uint32_t>(count)};
}

// The two values the input/output block needs of a sequence that starts on the HRC.
std::pair<uint32_t, uint32_t> hrc_conv_params(Layer const& layer) {
  auto const* conv = dynamic_cast<HasConvParams const*>(&layer);
  if (conv == nullptr) throw std::runtime_error("The layer " + layer.get_name() + " has no convolution parameters");
  ConvCalculatedParams const& params = conv->conv_calculated_params();
  return {params.out_width, params.out_height};
}

// The conversion the host applies to the sequence's raw output: a Dequantizer's scales
// with zero thresholds, or, for a last layer without activation, its thresholds with the
// inverse activation steps (a step of 0 stays 0).
void output_conversion(Layer const& last, std::vector<int32_t>* thresholds, std::vector<float>* scales) {
  auto variables = last.variables();
  if (!variables) return;
  if (is_type(last, LayerType::Dequantizer)) {
    auto const values = variables->get("scales");
    const uint32_t n = values->dimensions()[0];
    for (uint32_t i = 0; i < n; ++i) scales->push_back(values->at_index<float>(i));
    thresholds->assign(n, 0);
  } else if (!last.has_activation() && variables->has("threshold")) {
    auto const threshold = variables->get("threshold");
    const uint32_t n = threshold->dimensions()[0];
    for (uint32_t i = 0; i < n; ++i) thresholds->push_back(threshold->at_index<int32_t>(i));
    auto const steps = variables->get("act_step");
    for (uint32_t i = 0; i < n; ++i) {
      const float step = steps->at_index<float>(i);
      scales->push_back(step == 0.0f ? 0.0f : 1.0f / step);
    }
  }
}

}  // namespace

HardwareSequenceBuilder::HardwareSequenceBuilder(std::shared_ptr<Device> device, HardwareConstraints const& constraints,
                                                 IoRecorder const& io_recorder, LayerRecorder const& layer_recorder)
    : device(std::move(device)), constraints(constraints), io_recorder(io_recorder), layer_recorder(layer_recorder) {}

void HardwareSequenceBuilder::add_layers(LayerList pass_layers, LayerList const& all_layers,
                                         ComponentLists components) {
  if (pending) {
    pass_layers.insert(pass_layers.begin(), pending->first);
    components.insert(components.begin(), pending->second);
    pending.reset();
  }
  if (!pass_layers.empty() && is_merge(*pass_layers.back())) {
    std::vector<hw::Component> held;
    if (components.size() >= pass_layers.size()) {
      held = std::move(components[pass_layers.size() - 1]);
      components.erase(components.begin() + std::ptrdiff_t(pass_layers.size() - 1));
    }
    pending.emplace(pass_layers.back(), std::move(held));
    pass_layers.pop_back();
  }
  if (pass_layers.empty()) return;

  layers.insert(layers.end(), pass_layers.begin(), pass_layers.end());
  std::shared_ptr<HardwarePass> pass;
  if (passes.empty()) {
    pass = std::make_shared<HardwarePass>(pass_layers, all_layers, components, device->mesh().dma_event,
                                          layer_recorder.alternate_readers());
  } else {
    pass = std::make_shared<HardwarePass>(pass_layers, all_layers, components, last_pass(),
                                          layer_recorder.alternate_readers());
  }
  // The pass's layers now hold their mappings. The first pass also carries the
  // sequence's input/output block, one descriptor. The floor serves only when another
  // pass follows: the sequence then has several.
  const uint64_t floor = (passes.empty() ? 1 : 0) + descriptor_floor(layer_recorder, pass->layers, true);
  largest_pass_floor_ = std::max(largest_pass_floor_, floor);
  passes.push_back(std::move(pass));
}

bool HardwareSequenceBuilder::over_descriptor_budget_with_more_passes(size_t more) const {
  // build_sequence counts every layer of every pass, so each pass's count is at least
  // its floor, and the table grows with both the largest pass and the pass count.
  return over_descriptor_budget(largest_pass_floor_, passes.size() + more);
}

bool over_descriptor_budget_as_one_sequence(std::vector<std::shared_ptr<Layer>> const& layers,
                                            LayerRecorder const& layer_recorder) {
  // The sequence's P passes hold every layer (a merge layer held back records nothing)
  // and the first pass the input/output block, so together they count at least `floor`
  // descriptors; the largest pass has at least floor / P of them, and a table of
  // (largest + 1) x P entries at least floor + P > floor.
  const uint64_t floor = 1 + descriptor_floor(layer_recorder, layers, false);
  return floor >= kMaxDescriptorEntries;
}

std::shared_ptr<HardwarePass> HardwareSequenceBuilder::hardware_pass(size_t index) const {
  if (index >= passes.size()) return nullptr;
  return std::dynamic_pointer_cast<HardwarePass>(passes[index]);
}

std::shared_ptr<HardwarePass> HardwareSequenceBuilder::last_pass() const {
  return passes.empty() ? nullptr : hardware_pass(passes.size() - 1);
}

void HardwareSequenceBuilder::clear() {
  layers.clear();
  passes.clear();
  program.clear();
  largest_pass_floor_ = 0;
}

std::pair<MappingStatus, std::shared_ptr<HardwareSequence>> HardwareSequenceBuilder::build_sequence() {
  if (passes.empty()) {
    clear();
    return {{1, "The sequence has no layer to program"}, nullptr};
  }
  const GraphFactsScope facts(layers);
  // Every pass's facts live for the whole build: a pass's first layer is asked for by the
  // pass itself, by the pass before it and for the EPG column range.
  std::deque<GraphFactsScope> pass_facts;
  for (auto const& pass : passes) pass_facts.emplace_back(pass->layers);
  set_multi_pass_buffer_modes(passes);

  SequenceSerializer serializer(layer_recorder, io_recorder);
  serializer.serialize_version(device->version());

  // Facts of the sequence as a whole.
  std::shared_ptr<Layer> const first = layers.front();
  std::shared_ptr<Layer> const last = layers.back();
  const fb::IoType input_type = io_recorder.get_input_type(*first);
  const fb::IoType output_type = io_recorder.get_output_type(*last, input_type);
  const bool last_is_dequantizer = is_type(*last, LayerType::Dequantizer);
  const uint8_t output_bits = last_is_dequantizer ? last->input_bits() : last->output_bits();
  const bool input_on_hrc = first->is_target_component(ComponentKind::HRC);
  const bool hrc_only = input_on_hrc && layers.size() == 1;
  Shape input_shape = first->input_dimensions().at(0);
  if (is_type(*first, LayerType::Dense1D)) input_shape = dense1d_input_shape(input_shape);
  const Shape output_shape = last->output_dimensions();
  uint32_t r0 = 0, r1 = 0;
  if (input_on_hrc) std::tie(r0, r1) = hrc_conv_params(*first);
  const bool last_has_activation = last->has_activation();
  const bool output_8bit = last_is_dequantizer    ? last->input_bits() <= 8
                           : last_has_activation ? false
                                                 : last->output_bits() <= 8;
  const bool input_type_zero = input_type == fb::IoType::Type0;

  // Every pass's programs. Descriptor counts are summed without wrapping, so that a pass
  // past the budget is never taken for a small one.
  const size_t pass_count = passes.size();
  std::shared_ptr<Layer> const sequence_first = first_mappable_layer(passes.front()->layers);
  uint64_t largest = 0;
  for (size_t u = 0; u < pass_count; ++u) {
    LayerList const& pass_layers = passes[u]->layers;
    std::shared_ptr<Layer> const next_pass_layer =
        u + 1 < pass_count ? first_mappable_layer(passes[u + 1]->layers) : nullptr;
    uint64_t sum = 0;
    if (u == 0) {
      sum = serializer.serialize_scc_program(input_on_hrc, input_type_zero, hrc_only,
                                             output_type == fb::IoType::Type0, output_8bit, input_shape, output_shape);
    }
    std::shared_ptr<Layer> const pass_first = first_mappable_layer(pass_layers);
    std::shared_ptr<Layer> const pass_last = last_mappable_layer(pass_layers);
    for (auto const& layer : pass_layers) {
      const bool pass_input = u != 0 && layer == pass_first;
      const bool pass_output = u != pass_count - 1 && layer == pass_last;
      uint64_t count = 0;
      if (layer->can_learn()) {
        count = serializer.serialize_learning_layer_program(*layer, pass_input);
      } else {
        count = serializer.serialize_layer_program(*layer, *sequence_first, next_pass_layer, pass_input, pass_output,
                                                   {}, false, is_padded_output(layer, pass_layers));
        if (pass_count > 1) count += skipdma_reconfiguration_descriptors(*layer);
      }
      sum += count;
    }
    if (next_pass_layer) {
      std::vector<hw::Ident> used;
      for (auto const& layer : pass_layers) {
        if (auto const* components = components_of(layer)) {
          for (auto const& component : *components) used.push_back(component.ident);
        }
      }
      sum += serializer.serialize_unused_nps_program(next_pass_layer, sequence_first, used);
    }
    largest = std::max(largest, sum);
    // The largest pass only grows: once over the budget, the passes left cannot bring
    // the sequence back under it, so they are not recorded.
    if (over_descriptor_budget(largest, pass_count)) break;
    serializer.finalize_pass();
  }

  if (over_descriptor_budget(largest, pass_count)) {
    clear();
    return {{1, kDescriptorBudgetExceeded}, nullptr};
  }
  const uint64_t slots = largest + 1;

  if (output_type != fb::IoType::Type3) {
    uint8_t first_col = 0xff, last_col = 0;
    for (auto const& pass : passes) {
      const uint16_t range = pass_epg_track_range(*pass);
      first_col = std::min<uint8_t>(first_col, uint8_t(range & 0xff));
      last_col = std::max<uint8_t>(last_col, uint8_t(range >> 8));
    }
    // No pass has a column: the range of a lone HRC layer.
    if (first_col > last_col) first_col = last_col = 0;
    serializer.serialize_epg_tracks(*first, first_col, last_col, 1, hrc_only, pass_count > 1, input_type_zero);
  }

  std::vector<int32_t> thresholds;
  std::vector<float> scales;
  output_conversion(*last, &thresholds, &scales);

  serializer.record_dummy_desc_hdr(pass_count > 1);
  ProgramSizes sizes = serializer.finalize(velmo::version(), input_shape, output_shape,
                                           static_cast<int8_t>(input_type), static_cast<int8_t>(output_type),
                                           output_bits, last_has_activation, r1, r0, thresholds, scales,
                                           static_cast<uint8_t>(slots), &program, passes);

  auto sequence = std::make_shared<HardwareSequence>(device, constraints, layers, passes, std::move(program),
                                                     std::move(sizes));
  clear();
  return {MappingSuccess(), std::move(sequence)};
}

void set_multi_pass_buffer_modes(std::vector<std::shared_ptr<Sequence::Pass>> const& passes) {
  if (passes.size() <= 1) return;
  for (auto const& pass : passes) {
    for (auto const& layer : pass->layers) {
      if (auto* components = components_of(layer)) {
        for (auto& component : *components) {
          if (component.np_details) component.np_details->single_buffer = true;
        }
      }
    }
  }
  for (size_t i = 0; i + 1 < passes.size(); ++i) {
    if (passes[i]->layers.empty() || passes[i + 1]->layers.empty()) continue;
    auto* handing = components_of(last_mappable_layer(passes[i]->layers));
    auto* taking = components_of(first_mappable_layer(passes[i + 1]->layers));
    if (!handing || !taking) continue;
    for (auto& component : *handing) {
      if (!component.np_details) continue;
      auto same = std::find_if(taking->begin(), taking->end(),
                               [&component](hw::Component const& other) { return other.ident == component.ident; });
      if (same == taking->end()) continue;
      component.np_details->single_buffer = false;
      if (same->np_details) same->np_details->single_buffer = false;
    }
  }
}

uint16_t pass_epg_track_range(Sequence::Pass const& pass) {
  if (pass.layers.empty()) return kNoEpgTrackRange;
  std::shared_ptr<Layer> const first = first_mappable_layer(pass.layers);
  std::vector<hw::Component> const* components = nullptr;
  if (!first->is_target_component(ComponentKind::HRC)) {
    components = components_of(first);
  } else if (pass.layers.size() > 1) {
    components = components_of(first->outbound_layers().at(0));
  } else {
    return 0;
  }
  if (!components || components->empty()) return kNoEpgTrackRange;
  uint8_t low = 0xff, high = 0;
  for (auto const& component : *components) {
    low = std::min(low, component.ident.col);
    high = std::max(high, component.ident.col);
  }
  return uint16_t(low | uint16_t(high) << 8);
}

uint32_t fnp_input_padding(uint32_t count, uint8_t bits) {
  const uint32_t bytes = (count * uint32_t(bits) + 7u) / 8u;
  const uint32_t padded = (bytes + 3u) & ~3u;
  if (padded < bytes) throw std::runtime_error("Error when formatting the FNP inputs, the padding is undefined.");
  return padded - bytes;
}

bool is_padded_output(std::shared_ptr<Layer> const& layer, std::vector<std::shared_ptr<Layer>> const& pass_layers) {
  if (layer->data_mode() != 2) return false;
  std::shared_ptr<Layer> const next = next_mappable_layer(layer, pass_layers);
  if (!next) return false;
  if (next->is_target_component(ComponentKind::TNP_B)) return true;
  if (!layer->is_target_component(ComponentKind::CNP) || !next->is_target_component(ComponentKind::FNP)) return false;
  if (layer->output_bits() == 4) return true;

  // An FNP after a CNP: padded rows are worth it when they fit the FNP's input memory.
  const Shape input = next->input_dimensions().at(0);
  const uint32_t w = input[0], h = input[1], c = input[2];
  const uint8_t input_bits = next->input_bits();
  const int weights_bits = next->params()->get("weights_bits");
  std::shared_ptr<Layer> const inbound = next->inbound_layers().at(0);
  const bool from_np =
      inbound->is_target_component(ComponentKind::CNP) || inbound->is_target_component(ComponentKind::TNP_B);
  if (!from_np && !inbound->is_target_component(ComponentKind::HRC)) {
    fnp_input_padding(w * h * c, input_bits);  // only for its error
    return false;
  }
  if (from_np && input_bits == 8 && weights_bits == 8 && (w + fnp_input_padding(w, 8)) * h * c <= kPaddedRowBytesLimit) {
    return false;
  }
  const uint32_t row = w * c;
  return (row + fnp_input_padding(row, input_bits)) * h <= kPaddedRowBytesLimit;
}

}  // namespace velmo
