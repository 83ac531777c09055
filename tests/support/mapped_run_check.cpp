// The output a mapped model must give on a simulated chip, layer by layer.

#include "support/mapped_run_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

namespace velmo::test {

using Names = std::vector<std::string>;

// Weights -1, 0, 1, -1, 0, 1 ... in every layer that has them (values every weight width
// of 2 bits or more stores), so that each output depends on what the layer reads.
void weigh(Model& model) {
  for (auto const& layer : model.layers()) {
    auto held = layer->variables()->find("weights");
    if (!held) continue;
    std::shared_ptr<Dense> weights = held->clone();
    for (size_t i = 0; i < weights->size(); ++i) weights->set_index<int8_t>(i, int8_t(int(i % 3) - 1));
    layer->variables()->set("weights", weights);
  }
}

// The model `graph` builds, weighed.
std::unique_ptr<Model> weighed_model(std::function<void(ModelBuilder&)> const& graph) {
  ModelBuilder b;
  graph(b);
  auto model = b.release();
  weigh(*model);
  return model;
}

namespace {

// The chip's answer for a sequence ending with `last` that reads `input`.
std::shared_ptr<const Dense> chip_answer(Layer const& last, Dense const& input) {
  uint64_t sum = 0;
  for (size_t i = 0; i < input.size_bytes(); ++i) sum += input.buffer().data()[i];
  const uint32_t bits = last.output_bits();
  const uint64_t mask = bits >= 32 ? 0xffffffffu : (uint64_t(1) << bits) - 1;
  const bool narrow = last.has_activation() && bits <= 8;
  std::shared_ptr<Dense> out = Dense::create(narrow ? TensorType::uint8 : TensorType::int32, last.output_dimensions());
  for (size_t i = 0; i < out->size(); ++i) {
    if (narrow) {
      out->set_index<uint8_t>(i, uint8_t((sum + i) & mask));
    } else {
      out->set_index<int32_t>(i, int32_t(uint32_t((sum + i) & mask)));
    }
  }
  return out;
}

// What the model's output must be for one sample when the hardware sequences are
// `hardware` (layer names, in order): each layer computed from its inbound layers'
// outputs in software, except the last layer of a hardware sequence, which takes the
// chip's answer for the output its sequence's first layer reads.
std::shared_ptr<const Dense> expected_output(Model const& model, std::vector<Names> const& hardware,
                                             std::shared_ptr<const Dense> const& sample) {
  std::map<std::string, std::string> source_of_last;  // last layer -> first layer
  for (auto const& names : hardware) source_of_last[names.back()] = names.front();
  std::map<Layer const*, std::shared_ptr<const Dense>> done;
  std::function<std::shared_ptr<const Dense>(std::shared_ptr<Layer> const&)> output_of;
  auto read = [&](std::shared_ptr<Layer> const& layer) {
    std::vector<std::shared_ptr<const Dense>> inputs;
    for (auto const& in : layer->inbound_layers()) inputs.push_back(output_of(in));
    if (inputs.empty()) inputs.push_back(sample);
    return inputs;
  };
  output_of = [&](std::shared_ptr<Layer> const& layer) {
    auto found = done.find(layer.get());
    if (found != done.end()) return found->second;
    auto last = source_of_last.find(layer->get_name());
    std::shared_ptr<const Dense> out =
        last == source_of_last.end() ? software_layer_forward(*layer, read(layer))
                                     : chip_answer(*layer, *read(model.get_layer(last->second)).front());
    done[layer.get()] = out;
    return out;
  };
  return output_of(model.layers().back());
}

// The bytes of a row-major tensor, as numbers (so that a mismatch prints readably).
std::vector<int> bytes_of(Dense const& t) {
  EXPECT_EQ(t.layout(), Dense::Layout::RowMajor);
  return std::vector<int>(t.buffer().data(), t.buffer().data() + t.size_bytes());
}

}  // namespace

// n samples of the model's input shape, values 0..3.
std::shared_ptr<Dense> samples(Model const& model, uint32_t n) {
  const Shape in = model.input_shape();
  std::shared_ptr<Dense> batch = Dense::create(TensorType::uint8, Shape{n, in[0], in[1], in[2]});
  for (size_t i = 0; i < batch->size(); ++i) batch->set_index<uint8_t>(i, uint8_t((i * 5 + i / 7) % 4));
  return batch;
}

// Runs three samples through the mapped model, at once and in chunks of two, and
// compares each output with expected_output.
void expect_forward_as_documented(Model& model, std::vector<Names> const& hardware) {
  auto batch = samples(model, 3);
  auto parts = Dense::split(*batch);
  for (uint32_t chunk : {0u, 2u}) {
    auto out = Tensor::ensure_dense(model.forward(batch, chunk));
    ASSERT_EQ(out->dimensions()[0], 3u);
    auto rows = Dense::split(*out);
    for (size_t i = 0; i < rows.size(); ++i) {
      auto expected = expected_output(model, hardware, std::shared_ptr<const Dense>(parts[i]));
      EXPECT_EQ(rows[i]->type(), expected->type()) << "sample " << i << ", chunk " << chunk;
      EXPECT_EQ(rows[i]->dimensions(), expected->dimensions()) << "sample " << i << ", chunk " << chunk;
      EXPECT_EQ(bytes_of(*rows[i]), bytes_of(*expected)) << "sample " << i << ", chunk " << chunk;
    }
  }
}

}  // namespace velmo::test
