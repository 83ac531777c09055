#include <gtest/gtest.h>

#include <velmo/mapping_status.h>

#include "support/layer_fixtures.h"

TEST(MappingStatus, LayerErrorNamesTheLayer) {
  auto layer = velmo::test::make_layer(velmo::LayerType::Conv2D, velmo::test::conv2d_params(4), "conv_1");
  const auto status = velmo::LayerMappingError(*layer, "Kernel size must be 1, 3, 5 or 7");
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.message, "Error when mapping layer 'conv_1': Kernel size must be 1, 3, 5 or 7");
  EXPECT_EQ(velmo::LayerMappingError(*layer, "").message, "Error when mapping layer 'conv_1': ");
}
