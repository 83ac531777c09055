/*
 * Runs its layers wholly on the host through `software_forward`, one sample at a time, with no
 * hardware passes.
 */
#include <velmo/software_sequence.h>

#include <string>

#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/tensor.h>

namespace velmo {

SoftwareSequence::SoftwareSequence(std::vector<std::shared_ptr<Layer>> layers) : layers_(std::move(layers)) {}

std::vector<std::shared_ptr<Sequence::Pass>> const& SoftwareSequence::passes() const {
  // A static empty list, so a reference to it can be returned.
  static const std::vector<std::shared_ptr<Pass>> none;
  return none;
}

BackendType SoftwareSequence::backend() const { return BackendType::Software; }

std::string SoftwareSequence::name() const {
  std::string name = "SW/";
  if (layers_.empty()) return name;
  name += layers_.front()->get_name();
  // A layer run named conv1 to dense gives "SW/conv1-dense", and a single layer gives "SW/conv1".
  if (layers_.size() > 1) name += "-" + layers_.back()->get_name();
  return name;
}

std::vector<std::shared_ptr<const Tensor>> SoftwareSequence::forward_samples(
    std::vector<std::shared_ptr<const Tensor>> const& inputs, std::vector<int> const* labels) {
  std::vector<std::shared_ptr<const Tensor>> outputs;
  outputs.reserve(inputs.size());
  // Labels are ignored. An input that is not dense makes `ensure_dense` throw, and a null input
  // reaches `software_forward`, which throws.
  for (auto const& input : inputs) outputs.push_back(software_forward(layers_, Tensor::ensure_dense(input)));
  return outputs;
}

}  // namespace velmo
