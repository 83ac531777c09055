// Rules on the components chosen for a first-generation convolution.

#include "v1/rules/mapping_rules.h"

#include <cstdint>
#include <string>

#include "v1/bounded_fields.h"
#include "v1/program/cnp_registers.h"
#include "v1/rules/pool_params.h"

namespace velmo::v1 {

namespace {

constexpr const char* kStrideAndMaxPool =
    "Cannot have convolution stride > 1 and max pooling if the layer is mapped on multiple NPs";
constexpr const char* kPoolOverlap =
    "Cannot have pooling size > pooling stride if the layer is mapped spatially on multiple NPs";
constexpr const char* kOneChannelFilters = "With one input channel, the number of neurons per NP / 8 must be even";
constexpr const char* kNpInputWidth = " exceeds the maximum value for NP input width: ";

// An NP's input part, rounded up to its row container, within the split caps.
constexpr uint32_t kMaxNpInputWidth = kNpSplitCaps.width;
constexpr int kOneChannelSplitFilters = 16;

bool is_cnp(hw::Component const& component) {
  return component.type == hw::Type::CNP1 || component.type == hw::Type::CNP2;
}

// A component without NP details has no input share, so it is not a spatial cut.
bool starts_away_from_origin(hw::Component const& component) {
  if (!component.np_details) return false;
  NpSpace const& part = component.np_details->spatial_partition;
  return part.x != 0 || part.y != 0;
}

bool any_away_from_origin(std::vector<hw::Component> const& components) {
  for (auto const& component : components) {
    if (starts_away_from_origin(component)) return true;
  }
  return false;
}

// A convolution of stride above 1 with max pooling, cut spatially.
bool strided_max_pooling_cut(LayerParams const& params, std::vector<hw::Component> const& components) {
  const bool strided = params.get("stride_x") > 1 || params.get("stride_y") > 1;
  return strided && pool_type(params) == static_cast<int>(PoolType::Max) && any_away_from_origin(components);
}

// Whether two of the layer's NPs are told overlapping blocks of pooled outputs. Each NP
// pools the convolution outputs of its own part: when a strided convolution's part
// starts inside a pooling window, that window is written by the NPs on both sides of
// the cut, each from its own share of the window.
bool pooled_blocks_overlap(Layer const& layer, std::vector<hw::Component> const& components) {
  struct Block {
    uint64_t x, y, f, w, h, n;
  };
  std::vector<Block> blocks;
  for (auto const& component : components) {
    if (!is_cnp(component) || !component.np_details) continue;
    hw::NpDetails const& details = *component.np_details;
    const NpSplit split = cnp_split(layer, details);
    blocks.push_back({split.out_orig_x, split.out_orig_y, details.start_neuron, split.out_width, split.out_height,
                      details.filters});
  }
  auto meet = [](uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; };
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      Block const& a = blocks[i];
      Block const& b = blocks[j];
      if (meet(a.x, a.w, b.x, b.w) && meet(a.y, a.h, b.y, b.h) && meet(a.f, a.n, b.f, b.n)) return true;
    }
  }
  return false;
}

}  // namespace

MappingStatus check_std_cnp_mappings(Layer const& layer, std::vector<hw::Component> const& components,
                                     HwVersion version) {
  LayerParams const& params = *layer.params();
  if (strided_max_pooling_cut(params, components)) return MappingError(kStrideAndMaxPool);

  MappingStatus status = check_pooling_on_multiple_nps(params, components);
  if (!status.ok()) return status;

  // Halvo_v2 feeds a one-channel input to its NPs in pairs of eight-filter groups.
  if (version == Halvo_v2 && layer.input_dimensions().at(0)[2] == 1 &&
      params.get("filters") > kOneChannelSplitFilters) {
    for (auto const& component : components) {
      if (!component.np_details) continue;
      const uint32_t groups = (uint64_t{component.np_details->filters} + 7) / 8;
      if (groups % 2 != 0) return MappingError(kOneChannelFilters);
    }
  }
  return MappingSuccess();
}

MappingStatus check_sep_cnp_mappings(Layer const& layer, std::vector<hw::Component> const& components) {
  LayerParams const& params = *layer.params();
  MappingStatus status = check_pooling_on_multiple_nps(params, components);
  if (!status.ok()) return status;
  // Where a standard convolution refuses every such cut, a separable one is refused
  // only when two NPs would write the same pooled outputs.
  if (strided_max_pooling_cut(params, components) && pooled_blocks_overlap(layer, components)) {
    return MappingError(kStrideAndMaxPool);
  }
  return MappingSuccess();
}

MappingStatus check_pooling_on_multiple_nps(LayerParams const& params, std::vector<hw::Component> const& components) {
  if (!any_away_from_origin(components)) return MappingSuccess();
  if (pool_type(params) != static_cast<int>(PoolType::Max)) return MappingSuccess();
  // Overlapping windows would need the rows or columns of a neighbouring NP. The strides
  // are compared as given: a negative one, which the layer reads as its window, is
  // refused here too. A missing stride is the window.
  const int stride_x = params.get_or("pooling_stride_x", pool_width(params));
  const int stride_y = params.get_or("pooling_stride_y", pool_height(params));
  if (stride_x < pool_width(params) || stride_y < pool_height(params)) {
    return MappingError(kPoolOverlap);
  }
  return MappingSuccess();
}

MappingStatus check_cnp_input_widths(std::vector<hw::Component> const& components) {
  MappingStatus status = MappingSuccess();
  for (auto const& component : components) {
    if (!is_cnp(component) || !component.np_details) continue;
    const uint64_t width = (uint64_t{component.np_details->spatial_partition.shape[0]} + 3) / 4 * 4;
    if (width > kMaxNpInputWidth) {
      status = MappingError(std::to_string(width) + kNpInputWidth + std::to_string(kMaxNpInputWidth));
    }
  }
  return status;
}

}  // namespace velmo::v1
