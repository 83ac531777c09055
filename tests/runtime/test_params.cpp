/*
 * Checks the two keyed parameter sets, LayerParams (integer values) and LearningParams (double
 * values), and pins the numbers behind several enums. Each set is built from a type and initial
 * key/value pairs, then read through get, get_or, has and keys. clone gives a copy whose set calls
 * leave the source untouched.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/layer_params.h>
#include <velmo/learning_params.h>

#include "support/expect_message.h"

using velmo::LayerParams;
using velmo::LayerType;
using velmo::LearningParams;
using velmo::LearningType;

TEST(LayerParams, StoresAnyKeySorted) {
  auto p = LayerParams::create(LayerType::Conv2D, {{"kernel_width", 3}, {"filters", 8}, {"activation", 1}});
  EXPECT_EQ(p->layer_type(), LayerType::Conv2D);
  EXPECT_EQ(p->get("kernel_width"), 3);
  EXPECT_TRUE(p->has("filters"));
  EXPECT_FALSE(p->has("kernel_size"));
  // keys() comes back in alphabetical order, not in the order the pairs were given.
  EXPECT_EQ(p->keys(), (std::vector<std::string>{"activation", "filters", "kernel_width"}));
  // get_or falls back to its default only for an absent key; a present key returns its stored 8.
  EXPECT_EQ(p->get_or("pool_type", 0), 0);
  EXPECT_EQ(p->get_or("filters", 0), 8);

  // Lookup is case-sensitive: "Kernel_width" misses the stored "kernel_width", so get throws and
  // names the key in the message.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { p->get("Kernel_width"); }),
            "LayerParams: no key 'Kernel_width'");
  EXPECT_EQ(LayerParams::create(LayerType::Unknown, {})->keys(), std::vector<std::string>{});
}

TEST(LayerParams, CloneIsIndependent) {
  auto p = LayerParams::create(LayerType::Dense1D, {{"units", 10}});
  auto q = p->clone();
  q->set("units", 20);
  // set on the clone can add a key as well as overwrite one.
  q->set("weights_bits", 4);
  EXPECT_EQ(p->get("units"), 10);
  EXPECT_FALSE(p->has("weights_bits"));
  EXPECT_EQ(q->get("units"), 20);
  EXPECT_EQ(q->layer_type(), LayerType::Dense1D);
}

// Fixed numbers, so renumbering any of these enums fails here.
TEST(LayerTypes, FixedValues) {
  EXPECT_EQ(static_cast<int>(LayerType::Concatenate), 12);
  EXPECT_EQ(static_cast<int>(LayerType::Conv2D), 14);
  EXPECT_EQ(static_cast<int>(LayerType::StatefulRecurrentLegacy), 23);
  EXPECT_EQ(static_cast<int>(LayerType::Dense1D), 25);
  EXPECT_EQ(static_cast<int>(velmo::Padding::Same), 1);
  EXPECT_EQ(static_cast<int>(velmo::PoolType::Average), 2);
  EXPECT_EQ(static_cast<int>(velmo::ActivationType::LUT), 2);
}

TEST(LearningParams, GetKeysCloneAndErrors) {
  auto p = LearningParams::create(LearningType::VelmoUnsupervised,
                                  {{"num_weights", 200.0}, {"min_plasticity", 0.10000000149011612}});
  EXPECT_EQ(p->learning_type(), LearningType::VelmoUnsupervised);
  EXPECT_EQ(static_cast<int>(p->learning_type()), 0);
  EXPECT_DOUBLE_EQ(p->get("num_weights"), 200.0);
  // Exact equality, not EXPECT_DOUBLE_EQ: the stored double must come back unchanged.
  EXPECT_EQ(p->get("min_plasticity"), 0.10000000149011612);
  EXPECT_TRUE(p->has("num_weights"));
  EXPECT_EQ(p->keys(), (std::vector<std::string>{"min_plasticity", "num_weights"}));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { p->get("num_classes"); }),
            "LearningParams: no key 'num_classes'");

  auto q = p->clone();
  q->set("num_weights", 5.0);
  EXPECT_EQ(p->get("num_weights"), 200.0);
  EXPECT_EQ(q->get("num_weights"), 5.0);
}
