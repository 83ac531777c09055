/*
 * Checks end to end that a mapped model's programs address what its layers' mappings say, and runs
 * samples through a model. expect_layers_where_mapped decodes each hardware sequence's program
 * bytes, then walks its passes alongside the decoded passes. For each layer, the NP idents a
 * record sends blocks to and the idents its mapping names are both reduced to sorted sets. The two
 * sets are compared as text, so a mismatch prints both lists.
 */
#include "support/sim_chip.h"

#include <gtest/gtest.h>

#include <set>

#include <velmo/hardware_device.h>
#include <velmo/layer_mapping.h>
#include <velmo/program_info.h>

#include "support/test_devices.h"
#include "support/told_layers.h"

namespace velmo::test {

using velmo::testing::DecodedProgram;
using velmo::testing::DecodedRecord;

// driver_ is declared before device_, so the driver is built first and destroyed after device_.
SimChip::SimChip(sim::SimDeviceConfig config) : driver_(sim::make_driver(std::move(config))) {
  install_sim_program_reader();
  device_ = make_sim_host_device(driver_.get());
}

std::shared_ptr<MapConstraints> cnp_limits(SimChip const& chip, uint32_t max_width, uint32_t max_filters) {
  auto constraints = std::make_shared<MapConstraints>(chip.device());
  if (max_width != 0) constraints->set_cnp_max_width(max_width);
  if (max_filters != 0) constraints->set_cnp_max_filters(max_filters);
  return constraints;
}

std::vector<uint8_t> program_bytes(Sequence const& sequence) {
  const Bytes program = sequence.program();
  // A sequence without a program gives an empty vector rather than copying from null.
  if (program.data == nullptr) return {};
  return std::vector<uint8_t>(program.data, program.data + program.size);
}

std::vector<hw::Ident> idents_of(DecodedRecord const& record) {
  std::set<hw::Ident> idents;
  // The set drops duplicates and sorts by hw::Ident's ordering, as mapped_idents does, so the two
  // lists compare in order.
  for (auto const& block : record.blocks()) idents.insert(block.np);
  if (auto const& f = record.fnp2_filters) idents.insert(hw::Ident{f->col, f->row, f->id, 0});
  return {idents.begin(), idents.end()};
}

namespace {

// What a layer's mapping says its record addresses.
std::vector<hw::Ident> mapped_idents(Layer const& layer) {
  std::set<hw::Ident> idents;
  auto mapping = std::dynamic_pointer_cast<const LayerMapping>(layer.mapping());
  // A layer without a LayerMapping addresses nothing.
  if (!mapping) return {};
  if (mapping->components) {
    for (auto const& component : *mapping->components) {
      // The HRC is programmed through the configuration register block.
      idents.insert(component.type == hw::Type::HRC ? hw::Ident{0, 0, 0, 0} : component.ident);
    }
  }
  for (auto const& store : mapping->skipdma_stores) idents.insert(store.ident);
  for (auto const& load : mapping->skipdma_loads) idents.insert(load.ident);
  return {idents.begin(), idents.end()};
}

std::string describe(std::vector<hw::Ident> const& idents) {
  std::string text;
  for (auto const& ident : idents) {
    text += " (" + std::to_string(ident.col) + ", " + std::to_string(ident.row) + ", " + std::to_string(ident.id) +
            ", ch " + std::to_string(ident.channel) + ")";
  }
  return text;
}

}  // namespace

namespace {

void expect_pass_where_mapped(Sequence::Pass const& pass, std::vector<DecodedRecord> const& records,
                              DecodedProgram const& decoded, bool first, bool last) {
  // On the first pass, record 0 is the sequence input/output record, so layer records start at 1.
  size_t at = first ? 1 : 0;
  for (auto const& layer : pass.layers) {
    // A learning layer takes no record in the pass; its three records sit in decoded.learning
    // instead.
    if (layer->can_learn()) {
      auto mapping = layer->mapping();
      // ASSERT_* returns from this function, so a missing learning record stops the checks of this
      // pass.
      ASSERT_TRUE(decoded.learning.has_value()) << layer->get_name();
      ASSERT_TRUE(mapping && mapping->components && mapping->components->size() == 1) << layer->get_name();
      // Its three records, outside the pass, all go to its one NP.
      auto const& learning = *decoded.learning;
      const std::string np = describe({mapping->components->front().ident});
      EXPECT_EQ(describe({hw::Ident{learning.col, learning.row, learning.id, 0}}), np) << layer->get_name();
      for (auto const* record : {&learning.learn_registers, &learning.infer_registers, &learning.memory}) {
        EXPECT_EQ(describe(idents_of(*record)), np) << layer->get_name();
      }
      continue;
    }
    ASSERT_LT(at, records.size()) << "no record for " << layer->get_name();
    EXPECT_EQ(describe(idents_of(records[at])), describe(mapped_idents(*layer))) << layer->get_name();
    ++at;
  }
  // The next pass's unused NPs, then nothing else.
  if (!last) ++at;
  EXPECT_EQ(records.size(), at);
}

}  // namespace

std::vector<DecodedProgram> expect_layers_where_mapped(Model const& model) {
  std::vector<DecodedProgram> programs;
  for (auto const& sequence : model.sequences()) {
    if (sequence->backend() != BackendType::Hardware) continue;
    SCOPED_TRACE(sequence->name());
    DecodedProgram decoded;
    try {
      decoded = velmo::testing::decode_program(program_bytes(*sequence));
    } catch (std::exception const& e) {
      ADD_FAILURE() << "the program does not decode: " << e.what();
    }
    auto const& passes = sequence->passes();
    EXPECT_EQ(decoded.passes.size(), passes.size());
    for (size_t p = 0; p < passes.size() && p < decoded.passes.size(); ++p) {
      SCOPED_TRACE("pass " + std::to_string(p));
      expect_pass_where_mapped(*passes[p], decoded.passes[p], decoded, p == 0, p + 1 == passes.size());
    }
    programs.push_back(std::move(decoded));
  }
  // And each layer on the chip is told what the host computes.
  for (auto const& difference : velmo::testing::told_differences(model)) ADD_FAILURE() << difference;
  return programs;
}

std::shared_ptr<Dense> counting_samples(Model const& model, uint32_t samples) {
  const Shape input = model.input_shape();
  std::vector<uint32_t> dims{samples};
  // The sample count goes first: 2 samples of a 4 x 4 x 3 input give shape {2, 4, 4, 3} and bytes
  // 0 to 95.
  for (uint32_t i = 0; i < input.ndims(); ++i) dims.push_back(input[i]);
  std::shared_ptr<Dense> batch = Dense::create(TensorType::uint8, Shape(dims));
  // The uint8_t cast wraps, so element 300 holds 44.
  for (size_t i = 0; i < batch->size(); ++i) batch->set_index<uint8_t>(i, uint8_t(i));
  return batch;
}

void expect_runs_to_output_shape(Model& model, uint32_t samples) {
  auto out = Tensor::ensure_dense(model.forward(counting_samples(model, samples)));
  const Shape output = model.output_shape();
  // The expected shape is the sample count followed by the model's output shape.
  std::vector<uint32_t> dims{samples};
  for (uint32_t i = 0; i < output.ndims(); ++i) dims.push_back(output[i]);
  EXPECT_EQ(out->dimensions(), Shape(dims));
}

}  // namespace velmo::test
