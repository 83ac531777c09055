/*
 * Checks what a first-generation program tells a fully connected NP against the host layer,
 * recording each mismatch in a Differences. check_fnp_layer finds the layer's one NP and decodes
 * its register image into a ToldFnp. It then compares the registers, the reconfiguration for the
 * next layer and the memory image. That image comes from the FnpRam blocks, or from the record's
 * fnp2 filter list for an fnp2 NP. check_learning_layer does the same for both register images of
 * a learning record, compares learning parameters derived from the layer's LearningParams, then
 * each decoded neuron's label and learning fields.
 */
#include "support/told_v1_compare.h"

#include <algorithm>
#include <cmath>

#include <velmo/layers.h>
#include <velmo/learning_params.h>

#include "support/told_v1_weights.h"

// The FNP layers of the first-generation told check: an FNP's registers and memory
// image, and a learning layer's learning and inference images and neuron headers.

namespace velmo::testing::v1::detail {

namespace {

// `reconfigured`: the image describes the next pass's layer to the NP (words 32-35).
void compare_fnp_registers(Layer const& layer, ToldFnp const& t, bool reconfigured, Differences* d) {
  LayerParams const& params = *layer.params();
  const Shape input = layer.input_dimensions().at(0);
  const bool activation = layer.has_activation();
  d->add("input bits", t.input_bits, host_input_bits(layer));
  d->add("weights bits", t.weights_bits, params.get("weights_bits"));
  d->add("activation", yes_no(t.activation), yes_no(activation));
  d->add("activation of the neurons", yes_no(t.neuron_activation), yes_no(activation));
  // The activation-bits field is compared only when the layer has an activation; otherwise the
  // register value is left unchecked.
  if (activation) d->add("activation bits", t.act_bits, layer.output_bits());
  d->add("NPs of the layer", t.np_count, 1);
  d->add("input width", t.input_width, input[0]);
  d->add("input height", t.input_height, input[1]);
  d->add("input width x height", t.input_plane, uint64_t{input[0]} * input[1]);
  // The packet SRAM holds the input at one bit a value; an NP that reconfigures itself
  // for the next pass keeps the larger size that layer's input may need.
  const std::string packet = "input words (" + std::to_string(input[2]) + " channels)";
  // One bit a value, rounded up to whole words: a 5x5x3 input is 75 values, (75 + 31) / 32 = 3
  // words.
  const uint64_t input_words = (uint64_t{input[0]} * input[1] * input[2] + 31) / 32;
  // Without reconfiguration the size must match exactly; with it, only a packet smaller than this
  // layer's input is a difference, since a larger one may serve the next pass.
  if (!reconfigured) {
    d->add(packet, t.packet_words, static_cast<int64_t>(input_words));
  } else if (t.packet_words < input_words) {
    d->add(packet, std::to_string(t.packet_words), "at least " + std::to_string(input_words));
  }
  d->add("units", t.units, params.get("units"));
}

// Compares the memory image's block layout with the layer's weights shape, then the neuron
// headers, then the weights one by one; an absent image is recorded as missing.
void compare_fnp_memory(Layer const& layer, ToldFnp const& t, std::optional<std::vector<uint32_t>> const& memory,
                        Differences* d) {
  if (!memory) {
    d->missing("its NP has no memory image");
    return;
  }
  // Blocks of four header words and the weight planes, one word each for every 32 inputs.
  const Shape weights = layer.variables()->get("weights")->dimensions();
  // Inputs in groups of 32: 100 inputs give (100 + 31) / 32 = 4 groups.
  const uint64_t groups = (uint64_t{weights[1]} + 31) / 32;
  const size_t block_words = fnp_block_words(memory->size(), t);
  d->add("memory words of the neurons", static_cast<int64_t>(block_words),
         static_cast<int64_t>(uint64_t{weights[0]} * (fnp_weight_planes(t) * groups + 4)));
  if (memory->size() < block_words) {
    d->add("memory image words", std::to_string(memory->size()), "at least " + std::to_string(block_words));
  }
  d->add("input groups of a neuron's block", fnp_memory_groups(memory->size(), t), static_cast<int64_t>(groups));
  // Blocks of another size put the neurons elsewhere: that difference is told.
  if (fnp_memory_groups(memory->size(), t) != groups) return;
  const std::vector<ToldNeuron> neurons = decode_fnp_memory(*memory, t);
  d->add("neurons in the memory image", neurons.size(), t.units);
  // Neuron headers are compared only for a layer with an activation.
  if (layer.has_activation()) compare_neurons(layer, neurons, 0, "neuron", d);
  // Weights of another width are read by another layout: that difference is told.
  if (t.weights_bits != uint32_t(layer.params()->get("weights_bits"))) return;
  const HostWeights host_weights(layer, "weights");
  // Bounded by both the decoded neuron count and the host's units, so neither side is indexed past
  // its end.
  for (uint32_t n = 0; n < neurons.size() && n < weights[0]; ++n) {
    for (uint32_t j = 0; j < weights[1]; ++j) {
      const int32_t chip = fnp_weight(*memory, t, n, j);
      const int32_t host = host_weights({n, j});
      if (chip != host) {
        // Returns at the first differing weight, so one wrong layout yields one message instead of
        // one per weight.
        return d->add("weight (neuron " + std::to_string(n) + ", input " + std::to_string(j) + ")", chip, host);
      }
    }
  }
}

// An fnp2 NP's image is the record's fnp2 filter list, and none when the record has no such list;
// any other NP's image is the payload of its blocks aimed at FnpRam.
std::optional<std::vector<uint32_t>> fnp_memory(DecodedRecord const& record, hw::Ident const& np, bool fnp2) {
  if (fnp2) {
    if (record.fnp2_filters) return record.fnp2_filters->filters;
    return std::nullopt;
  }
  return payload(blocks_of(record, np), dma::Target::FnpRam);
}

// round, halves away from zero; ceil; as the learning words take their parameters.
int64_t rounded(double v) { return static_cast<int64_t>(std::llround(v)); }
int64_t ceiled(double v) { return static_cast<int64_t>(std::ceil(v)); }

}  // namespace

void check_fnp_layer(Layer const& layer, DecodedRecord const& record, Layer const* next,
                     DecodedRecord const* next_record, Differences* d) {
  const auto components = components_of(layer);
  // A layer spread over two NPs, for example, is not checked further: only the single-NP layout is
  // read here.
  if (components.size() != 1) {
    d->missing("runs on " + std::to_string(components.size()) + " NPs, not one");
    return;
  }
  const hw::Ident np = components.front().ident;
  const auto regs = payload(blocks_of(record, np), dma::Target::NpRegisters);
  if (!regs) {
    d->missing("its NP has no register image");
    return;
  }
  const ToldFnp t = decode_fnp(*regs);
  // Whether the image carries a reconfiguration decides how strictly the packet size is compared.
  compare_fnp_registers(layer, t, decode_reconfiguration(*regs).present, d);
  check_reconfiguration(np, *regs, next, next_record, d);
  // A layer checked here does not learn, so its image must say learning "no".
  d->add("learning", yes_no(t.learning), "no");
  compare_fnp_memory(layer, t, fnp_memory(record, np, t.fnp2), d);
}

void check_learning_layer(Layer const& layer, std::optional<DecodedLearning> const& learning, Differences* d) {
  if (!learning) {
    d->missing("learns, and the program has no learning records");
    return;
  }
  // The NP is named by the learning record's column, row and id, with the last field 0.
  const hw::Ident np{learning->col, learning->row, learning->id, 0};
  const auto learn_regs = payload(blocks_of(learning->learn_registers, np), dma::Target::NpRegisters);
  const auto infer_regs = payload(blocks_of(learning->infer_registers, np), dma::Target::NpRegisters);
  if (!learn_regs || !infer_regs) {
    d->missing("its NP has no learning register images");
    return;
  }
  const ToldFnp learn = decode_fnp(*learn_regs);
  const ToldFnp infer = decode_fnp(*infer_regs);
  // Both images must describe the same layer; they differ only in the learning flag compared
  // below.
  compare_fnp_registers(layer, learn, decode_reconfiguration(*learn_regs).present, d);
  compare_fnp_registers(layer, infer, decode_reconfiguration(*infer_regs).present, d);
  d->add("learning (learning image)", yes_no(learn.learning), "yes");
  d->add("learning (inference image)", yes_no(infer.learning), "no");

  LearningParams const& params = *layer.learning();
  const double num_weights = params.get("num_weights");
  // With 100 weights and a competition of 0.25, winners = round(0.75 x 100) = 75.
  d->add("learning winners", learn.winners, rounded((1 - params.get("learning_competition")) * num_weights));
  // With 100 weights and a minimum plasticity of 0.105, ceil(10.5) = 11.
  d->add("minimum plasticity", learn.min_plasticity, ceiled(num_weights * params.get("min_plasticity")));
  // The initial plasticity count is rounded and clamped at 0, then decayed and rounded up: 100
  // weights x 1.0 = 100, x 0.25 decay = 25.
  d->add("plasticity after decay", learn.decayed_plasticity,
         ceiled(double(std::max<int64_t>(rounded(num_weights * params.get("initial_plasticity")), 0)) *
                params.get("plasticity_decay")));

  // The memory is located and decoded by the learning image's fields.
  const auto memory = fnp_memory(learning->memory, np, learn.fnp2);
  compare_fnp_memory(layer, learn, memory, d);
  // compare_fnp_memory has already recorded a missing image, so there are no neurons to read.
  if (!memory) return;
  const std::vector<ToldNeuron> neurons = decode_fnp_memory(*memory, learn);
  const uint32_t units = static_cast<uint32_t>(layer.params()->get("units"));
  // A negative class count is clamped to 0, which gives every neuron label 0.
  const int64_t classes = static_cast<int64_t>(std::max(params.get("num_classes"), 0.0));
  for (size_t n = 0; n < neurons.size(); ++n) {
    const std::string which = " (neuron " + std::to_string(n) + ")";
    // The class of neuron n: units / classes neurons a class, from 1; none for one class.
    const int64_t label = classes > 1 ? int64_t(n) / (units / classes) + 1 : 0;
    d->add("class label" + which, neurons[n].label, label);
    d->add("num_weights" + which, neurons[n].num_weights, static_cast<int64_t>(num_weights));
    d->add("threshold_learning" + which, neurons[n].threshold_learning,
           static_cast<int64_t>(host_value(layer, "threshold_learning", n)));
    d->add("thswap" + which, neurons[n].thswap, static_cast<int64_t>(host_value(layer, "thswap", n)));
  }
}

}  // namespace velmo::testing::v1::detail
