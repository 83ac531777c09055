// How long a run keeps each output: sequences standing in for chips record what they
// receive, so a test can see which earlier outputs are still held when a step runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layers.h>
#include <velmo/mapped_run.h>
#include <velmo/model.h>
#include <velmo/sequence.h>
#include <velmo/software_sequence.h>
#include <velmo/tensor.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

using namespace velmo;

namespace {

// A sequence that answers each sample with its last layer's output shape, every value
// the first value it read + 1, and records the samples it received.
class RecordingSequence : public ForwardableSequence {
 public:
  RecordingSequence(std::string name, std::vector<std::shared_ptr<Layer>> layers) : name_(std::move(name)) {
    auto pass = std::make_shared<Pass>();
    pass->layers = std::move(layers);
    passes_.push_back(pass);
  }

  std::vector<std::shared_ptr<Pass>> const& passes() const override { return passes_; }
  BackendType backend() const override { return BackendType::Hardware; }
  Bytes program() const override { return {}; }
  ProgramParts program_parts() const override { return {}; }
  ProgramSizes program_sizes() const override { return {}; }
  std::string name() const override { return name_; }

  std::vector<std::shared_ptr<const Tensor>> forward_samples(std::vector<std::shared_ptr<const Tensor>> const& inputs,
                                                             std::vector<int> const*) override {
    if (on_run) on_run();
    std::vector<std::shared_ptr<const Tensor>> outputs;
    for (auto const& input : inputs) {
      auto dense = Tensor::ensure_dense(input);
      received.push_back(dense);
      std::shared_ptr<Dense> out =
          Dense::create(TensorType::int32, passes_.front()->layers.back()->output_dimensions());
      const int32_t first =
          dense->type() == TensorType::uint8 ? dense->at_index<uint8_t>(0) : dense->at_index<int32_t>(0);
      for (size_t i = 0; i < out->size(); ++i) out->set_index<int32_t>(i, first + 1);
      outputs.push_back(out);
    }
    return outputs;
  }

  std::function<void()> on_run;
  std::vector<std::weak_ptr<const Dense>> received;

 private:
  std::string name_;
  std::vector<std::shared_ptr<Pass>> passes_;
};

std::vector<std::shared_ptr<const Tensor>> one_sample(uint8_t value) {
  std::shared_ptr<Dense> sample = Dense::create(TensorType::uint8, Shape{2, 2, 1});
  for (size_t i = 0; i < sample->size(); ++i) sample->set_index<uint8_t>(i, value);
  return {sample};
}

}  // namespace

TEST(MappedRunReleases, AnOutputGoesOnceItsLastReaderRan) {
  // input -> a -> b -> c, each on its own chip sequence; d (software) adds c and a.
  test::ModelBuilder b;
  b.input(2, 2, 1);
  b.conv("a", {}, 1);
  b.conv("b", {}, 1);
  b.conv("c", {}, 1);
  b.add_merge("d", "c", "a");
  auto seq_a = std::make_shared<RecordingSequence>("HW/a", b.list({"a"}));
  auto seq_b = std::make_shared<RecordingSequence>("HW/b", b.list({"b"}));
  auto seq_c = std::make_shared<RecordingSequence>("HW/c", b.list({"c"}));
  auto software = std::make_shared<SoftwareSequence>(b.list({"d"}));
  const MappedRun run = MappedRun::of_sequences(b.model().layers(), {seq_a, seq_b, seq_c, software});

  // When c's sequence runs, the sample (read last by a's sequence) and b's input (a's
  // output, still read by d) are decided on: the first is gone, the second kept.
  bool checked = false;
  seq_c->on_run = [&] {
    ASSERT_EQ(seq_a->received.size(), 1u);
    ASSERT_EQ(seq_b->received.size(), 1u);
    EXPECT_TRUE(seq_a->received[0].expired());
    EXPECT_FALSE(seq_b->received[0].expired());
    checked = true;
  };
  auto outputs = run.run(one_sample(5), nullptr, 0);
  EXPECT_TRUE(checked);
  // a: 6, b: 7, c: 8; d adds c and a: 14.
  ASSERT_EQ(outputs.size(), 1u);
  auto out = Tensor::ensure_dense(outputs[0]);
  EXPECT_EQ(out->dimensions(), (Shape{2, 2, 1}));
  EXPECT_EQ(out->at_index<int32_t>(0), 14);
  // Every output but the model's own is gone once the run returns.
  EXPECT_TRUE(seq_b->received[0].expired());
  EXPECT_TRUE(seq_c->received[0].expired());
}

TEST(MappedRunRefusals, AVariableOfALayerOnTheChipSetSinceTheMap) {
  // input -> a (chip) -> b (host).
  test::ModelBuilder b;
  b.input(2, 2, 1);
  b.conv("a", {}, 1);
  b.conv("b", {}, 1);
  auto chip = std::make_shared<RecordingSequence>("HW/a", b.list({"a"}));
  auto host = std::make_shared<SoftwareSequence>(b.list({"b"}));
  const MappedRun run = MappedRun::of_sequences(b.model().layers(), {chip, host});
  auto bias = [](int8_t value) { return Dense::copy(&value, 1, TensorType::int8, Shape{1}); };

  // The host computes b with whatever it holds; what the library writes back does not
  // count either.
  b["b"]->variables()->assign("bias", bias(3));
  b["a"]->variables()->set("bias", bias(4));
  EXPECT_NO_THROW(run.run(one_sample(1), nullptr, 0));
  EXPECT_EQ(chip->received.size(), 1u);

  b["a"]->variables()->assign("bias", bias(5));
  EXPECT_EQ(message_of<std::runtime_error>([&] { run.run(one_sample(1), nullptr, 0); }),
            "Model: variable 'bias' of layer 'a' was set after the model was mapped; map the model again");
  EXPECT_EQ(chip->received.size(), 1u);
  // What a map does.
  b["a"]->variables()->forget_assigned();
  EXPECT_NO_THROW(run.run(one_sample(1), nullptr, 0));
  EXPECT_EQ(chip->received.size(), 2u);
}
