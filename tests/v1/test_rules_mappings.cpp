// Rules on the components chosen for a first-generation layer: spatial cuts with
// strides and pooling, the one-channel filter split of Halvo_v2, and the CNP input
// width, through the free functions and through check_layer_mappings.

#include <gtest/gtest.h>

#include <vector>

#include "v1/rules/mapping_rules.h"
#include "test_rules_support.h"

namespace velmo::test {
namespace {

using namespace velmo::v1;

const char* kStrideAndMaxPool =
    "Cannot have convolution stride > 1 and max pooling if the layer is mapped on multiple NPs";
const char* kPoolOverlap = "Cannot have pooling size > pooling stride if the layer is mapped spatially on multiple NPs";
const char* kOneChannel = "With one input channel, the number of neurons per NP / 8 must be even";

// One NP's share: its input part starting at (x, y), `width` columns wide, and its
// filters.
hw::Component np(uint32_t x, uint32_t y, uint32_t width = 8, uint32_t filters = 8, hw::Type type = hw::Type::CNP1) {
  hw::Component component;
  component.type = type;
  component.ident = hw::Ident{2, 1, 0, 0};
  hw::NpDetails details;
  details.filters = filters;
  details.spatial_partition = NpSpace{x, y, Shape{width, 8, 3}};
  details.overlapped_partition = details.spatial_partition;
  component.np_details = details;
  return component;
}

// Filters split over two NPs, or the input cut in two halves side by side.
std::vector<hw::Component> by_filters(uint32_t first = 8, uint32_t second = 8) {
  return {np(0, 0, 8, first), np(0, 0, 8, second)};
}
std::vector<hw::Component> spatial() { return {np(0, 0, 4), np(4, 0, 4)}; }
std::vector<hw::Component> spatial_rows() { return {np(0, 0), np(0, 4)}; }

Params max_pool(int size, Params more = {}) {
  return with({{"pool_type", 1}, {"pooling_width", size}, {"pooling_height", size}}, more);
}

TEST(V1MappingRules, PoolingOnMultipleNps) {
  struct Case {
    const char* label;
    Params params;
    std::vector<hw::Component> components;
    const char* expected;
  };
  const Params overlapping = max_pool(3, {{"pooling_stride_x", 2}, {"pooling_stride_y", 2}});
  const Case cases[] = {
      {"overlapping, split by filters", overlapping, by_filters(), ""},
      {"overlapping, cut by columns", overlapping, spatial(), kPoolOverlap},
      {"overlapping, cut by rows", overlapping, spatial_rows(), kPoolOverlap},
      {"one NP", overlapping, {np(0, 0)}, ""},
      {"stride_y below the height", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 1}}), spatial(),
       kPoolOverlap},
      {"stride equal to the window", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 2}}), spatial(), ""},
      {"stride above the window", max_pool(2, {{"pooling_stride_x", 3}, {"pooling_stride_y", 3}}), spatial(), ""},
      // The strides are compared as given, signed: a negative one is below the window.
      {"strides -1", max_pool(2, {{"pooling_stride_x", -1}, {"pooling_stride_y", -1}}), spatial(), kPoolOverlap},
      {"stride_y -1", max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", -1}}), spatial_rows(), kPoolOverlap},
      {"strides -1, split by filters", max_pool(2, {{"pooling_stride_x", -1}, {"pooling_stride_y", -1}}), by_filters(),
       ""},
      // A missing stride is the window itself.
      {"no stride keys", max_pool(2), spatial(), ""},
      {"average pooling", {{"pool_type", 2}, {"pooling_width", 3}, {"pooling_height", 3}, {"pooling_stride_x", 1}},
       spatial(), ""},
      {"no pooling", {{"pool_type", 0}}, spatial(), ""},
  };
  for (auto const& c : cases) {
    const auto params = LayerParams::create(LayerType::Convolutional, convolutional_params(8, c.params));
    expect_plain(check_pooling_on_multiple_nps(*params, c.components), c.expected, c.label);
  }
}

TEST(V1MappingRules, StandardConvolution) {
  struct Case {
    const char* label;
    Params overrides;
    std::vector<hw::Component> components;
    const char* expected;
  };
  const Params stride2 = {{"stride_x", 2}, {"stride_y", 2}};
  const Case cases[] = {
      {"stride 2, max pool, cut", with(stride2, max_pool(2)), spatial(), kStrideAndMaxPool},
      {"stride 2, max pool, cut by rows", with(stride2, max_pool(2)), spatial_rows(), kStrideAndMaxPool},
      {"stride 2, max pool, by filters", with(stride2, max_pool(2)), by_filters(), ""},
      {"stride 2, no pooling, cut", stride2, spatial(), ""},
      {"stride 1, max pool, cut", max_pool(2), spatial(), ""},
      {"stride_y 2 alone", with({{"stride_y", 2}}, max_pool(2)), spatial(), kStrideAndMaxPool},
      // The stride rule comes before the pooling rule.
      {"stride 2, overlapping pool, cut", with(stride2, max_pool(3, {{"pooling_stride_x", 2}})), spatial(),
       kStrideAndMaxPool},
      {"overlapping pool, cut", max_pool(3, {{"pooling_stride_x", 2}}), spatial(), kPoolOverlap},
  };
  for (auto const& c : cases) {
    auto built = build({c.label, LayerType::Convolutional, convolutional_params(8, c.overrides)});
    expect_plain(check_std_cnp_mappings(*built.layer, c.components, Duet_v1), c.expected, c.label);
  }
}

TEST(V1MappingRules, OneChannelFilterSplitOnHalvoV2) {
  struct Case {
    const char* label;
    int filters;
    uint32_t channels;
    std::vector<hw::Component> components;
    HwVersion version;
    const char* expected;
  };
  const Case cases[] = {
      // (24 + 7) / 8 = 3 groups: odd.
      {"24 + 8", 32, 1, by_filters(24, 8), Halvo_v2, kOneChannel},
      {"16 + 24: the second NP", 40, 1, by_filters(16, 24), Halvo_v2, kOneChannel},
      {"16 + 16", 32, 1, by_filters(16, 16), Halvo_v2, ""},
      // (9 + 7) / 8 = 2 groups: even.
      {"9 + 16", 25, 1, by_filters(9, 16), Halvo_v2, ""},
      {"16 filters in all", 16, 1, by_filters(8, 8), Halvo_v2, ""},
      {"17 filters: 8 + 9", 17, 1, by_filters(8, 9), Halvo_v2, kOneChannel},
      {"three channels", 32, 3, by_filters(24, 8), Halvo_v2, ""},
      {"another version", 32, 1, by_filters(24, 8), Duet_v1, ""},
      {"Halvo_v1", 32, 1, by_filters(24, 8), Halvo_v1, ""},
  };
  for (auto const& c : cases) {
    auto built = build({c.label, LayerType::Convolutional, convolutional_params(c.filters), 8, 8, c.channels});
    expect_plain(check_std_cnp_mappings(*built.layer, c.components, c.version), c.expected, c.label);
  }
}

// A separable convolution of stride 2 and max pooling is refused only where the cut
// would give two NPs the same pooled outputs: 8 x 8, kernel 3, Same padding, so the
// convolution's 4 outputs a side centre on columns (rows) 1, 3, 5 and 7; a part from
// column 4 computes outputs 2 and 3, one from column 2 outputs 1 to 3. Windows of 2 pool
// outputs 0-1 and 2-3; windows of 3 (padded by one ahead) -1 to 1 and 2 to 4.
TEST(V1MappingRules, SeparableConvolution) {
  // Two NPs side by side (cut at column `at`) or one above the other (cut at row `at`).
  const auto columns = [](uint32_t at) { return std::vector<hw::Component>{np(0, 0, at), np(at, 0, 8 - at)}; };
  const auto rows = [](uint32_t at) {
    std::vector<hw::Component> parts = {np(0, 0), np(0, at)};
    parts[0].np_details->spatial_partition.shape = Shape{8, at, 3};
    parts[1].np_details->spatial_partition.shape = Shape{8, 8 - at, 3};
    for (auto& part : parts) part.np_details->overlapped_partition = part.np_details->spatial_partition;
    return parts;
  };
  // The same cut, each part's filters split over two NPs (0 to 3 and 4 to 7).
  const auto columns_by_filters = [&columns](uint32_t at) {
    std::vector<hw::Component> parts;
    for (hw::Component const& part : columns(at)) {
      for (uint32_t start : {0u, 4u}) {
        parts.push_back(part);
        parts.back().np_details->start_neuron = start;
        parts.back().np_details->filters = 4;
      }
    }
    return parts;
  };
  struct Case {
    const char* label;
    Params pooling;
    std::vector<hw::Component> components;
    const char* expected;
  };
  const Params window2 = max_pool(2, {{"pooling_stride_x", 2}, {"pooling_stride_y", 2}});
  const Params window3 = max_pool(3, {{"pooling_stride_x", 3}, {"pooling_stride_y", 3}});
  const Case cases[] = {
      // The pooling rule comes first.
      {"overlapping windows, cut", max_pool(3, {{"pooling_stride_x", 2}}), columns(4), kPoolOverlap},
      {"overlapping windows, by filters", max_pool(3, {{"pooling_stride_x", 2}}), by_filters(), ""},
      {"windows of 2, cut between windows", window2, columns(4), ""},
      {"windows of 2, cut inside a window", window2, columns(2), kStrideAndMaxPool},
      {"windows of 2, rows cut between windows", window2, rows(4), ""},
      {"windows of 2, rows cut inside a window", window2, rows(2), kStrideAndMaxPool},
      {"windows of 3, cut between windows", window3, columns(4), ""},
      {"windows of 3, cut inside a window", window3, columns(2), kStrideAndMaxPool},
      {"windows of 3, by filters", window3, by_filters(), ""},
      // Cut between windows and by filters: the NPs of a part write the same pooled
      // outputs, but of other filters.
      {"windows of 2, cut between windows and by filters", window2, columns_by_filters(4), ""},
      {"average pooling, cut inside a window", {{"pool_type", 2}, {"pooling_width", 2}, {"pooling_height", 2}},
       columns(2), ""},
  };
  for (auto const& c : cases) {
    auto built = build({c.label, LayerType::SeparableConvolutional,
                        separable_convolutional_params(8, with({{"stride_x", 2}, {"stride_y", 2}}, c.pooling))});
    expect_plain(check_sep_cnp_mappings(*built.layer, c.components), c.expected, c.label);
  }
  // Stride 1 is not looked at: the split planner cuts such a layer on whole windows.
  auto stride1 = build({"stride 1", LayerType::SeparableConvolutional, separable_convolutional_params(8, window3)});
  expect_plain(check_sep_cnp_mappings(*stride1.layer, columns(2)), "", "stride 1, windows of 3, cut");
}

TEST(V1MappingRules, CnpInputWidths) {
  struct Case {
    const char* label;
    std::vector<hw::Component> components;
    const char* expected;
  };
  const Case cases[] = {
      {"32 columns", {np(0, 0, 32)}, ""},
      // 33 rounds up to 36.
      {"33 columns", {np(0, 0, 33)}, "36 exceeds the maximum value for NP input width: 32"},
      {"29 columns round to 32", {np(0, 0, 29)}, ""},
      {"CNP2", {np(0, 0, 40, 8, hw::Type::CNP2)}, "40 exceeds the maximum value for NP input width: 32"},
      // Every component is looked at; the last offender is reported.
      {"33 then 40", {np(0, 0, 33), np(0, 0, 8), np(33, 0, 40)}, "40 exceeds the maximum value for NP input width: 32"},
      {"40 then 33", {np(0, 0, 40), np(40, 0, 33), np(0, 0, 8)}, "36 exceeds the maximum value for NP input width: 32"},
      {"other NP types", {np(0, 0, 64, 8, hw::Type::FNP2), np(0, 0, 64, 8, hw::Type::FNP3)}, ""},
      {"none", {}, ""},
  };
  for (auto const& c : cases) expect_plain(check_cnp_input_widths(c.components), c.expected, c.label);

  // A component without NP details has no input share to measure.
  hw::Component bare;
  bare.type = hw::Type::CNP1;
  expect_plain(check_cnp_input_widths({bare}), "", "no details");
}

TEST(V1MappingRules, ThroughTheChecker) {
  V1Checker duet;
  V1Checker halvo(Halvo_v2);
  auto conv = build({"conv", LayerType::Convolutional,
                     convolutional_params(8, with({{"stride_x", 2}, {"stride_y", 2}}, max_pool(2)))});
  expect_named(duet.checker.check_layer_mappings(*conv.layer, by_filters()), "", "accepted");
  expect_named(duet.checker.check_layer_mappings(*conv.layer, spatial()), kStrideAndMaxPool, "stride rule");
  expect_named(duet.checker.check_layer_mappings(*conv.layer, {np(0, 0, 33)}),
               "36 exceeds the maximum value for NP input width: 32", "width rule");
  // The type's rules come before the widths.
  expect_named(duet.checker.check_layer_mappings(*conv.layer, {np(0, 0, 33), np(4, 0, 40)}), kStrideAndMaxPool,
               "stride rule before widths");

  // The version is the device's.
  auto one_channel = build({"one channel", LayerType::Convolutional, convolutional_params(32), 8, 8, 1});
  expect_named(halvo.checker.check_layer_mappings(*one_channel.layer, by_filters(24, 8)), kOneChannel, "Halvo_v2");
  expect_named(duet.checker.check_layer_mappings(*one_channel.layer, by_filters(24, 8)), "", "Duet_v1");

  auto sep = build({"sep", LayerType::SeparableConvolutional,
                    separable_convolutional_params(8, max_pool(3, {{"pooling_stride_x", 2}}))});
  expect_named(duet.checker.check_layer_mappings(*sep.layer, spatial()), kPoolOverlap, "separable");

  // Fully connected and input convolutions have no mapping rules of their own.
  auto fc = build({"fc", LayerType::FullyConnected, fully_connected_params(4)});
  expect_named(duet.checker.check_layer_mappings(*fc.layer, {np(0, 0, 64, 4, hw::Type::FNP2)}), "", "fully connected");
  ModelBuilder b;
  auto hrc = b.add("inputconv", LayerType::InputConvolutional, input_convolutional_params());
  expect_named(duet.checker.check_layer_mappings(*hrc, {}), "", "input convolution", "inputconv");

  // Any other type is unknown here.
  ModelBuilder r;
  r.input(8, 8, 8);
  r.conv("x");
  r.conv("y");
  auto add = r.add_merge("add_1", "y", "x");
  expect_named(duet.checker.check_layer_mappings(*add, {}), "Unknown Layer type", "Add", "add_1");
}

}  // namespace
}  // namespace velmo::test
