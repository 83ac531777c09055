/*
 * Reads back what mapping left in a model: sequence names in model order, and gtest expectations
 * that no sequence, device or layer mapping remains.
 */
#include "support/mapped_model.h"

#include <gtest/gtest.h>

#include <velmo/layer.h>
#include <velmo/sequence.h>

namespace velmo::test {

std::vector<std::string> sequence_names(Model const& model) {
  std::vector<std::string> names;
  for (auto const& sequence : model.sequences()) names.push_back(sequence->name());
  return names;
}

void expect_unmapped(Model const& model) {
  EXPECT_TRUE(model.sequences().empty());
  EXPECT_EQ(model.device(), nullptr);
  // The streamed name tells a failing test which layer still holds a mapping.
  for (auto const& layer : model.layers()) EXPECT_EQ(layer->mapping(), nullptr) << layer->get_name();
}

}  // namespace velmo::test
