// Time to plan the NP split of realistic convolutions, and to place them on a full mesh.
//
// The rule checker here sizes shares the way a second-generation device roughly does
// (input words = ceil(width x channels x bits / 32) x rows against the input SRAM of
// one buffer, weights in 100-bit words against the weight memory), so that the search
// runs as far as it would on a device. Run: build/<dir>/bench/bench_split_planner

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/hardware_constraints.h>
#include <velmo/layer.h>
#include <velmo/layer_params.h>
#include <velmo/map_constraints.h>
#include <velmo/mesh_mapper.h>
#include <velmo/model.h>
#include <velmo/split_planner.h>

#include "chipless_device.h"

using namespace velmo;

namespace {

// 4 columns x 5 rows x 4 slots = 80 CNPs.
Mesh full_mesh() {
  std::vector<np::Info> nps;
  for (uint8_t col = 1; col <= 4; ++col)
    for (uint8_t row = 1; row <= 5; ++row)
      for (uint8_t slot = 0; slot < 4; ++slot) nps.push_back({hw::Ident{col, row, slot, 0}, {hw::Type::CNP1}, true});
  return Mesh(IpVersion::v2, hw::Ident{1, 1, 4, 0}, hw::Ident{1, 1, 5, 0}, true, std::move(nps), {});
}

// Accepts every layer, sequence and mapping outright and only sizes memory, so the split search is
// limited by input SRAM and weight words alone; with never_fits set, every input-fit test fails
// and the planner runs its search without ever finding a fit.
class SizingChecker : public CompatibilityChecker {
 public:
  SizingChecker(Device const& device, HardwareConstraints const& constraints, bool never_fits)
      : CompatibilityChecker(device, constraints), never_fits_(never_fits) {}

  MappingStatus check_layer_compatibility(Layer const&, std::shared_ptr<Layer> const&, HwVersion) const override {
    return MappingSuccess();
  }
  MappingStatus check_layer_sequence(LayerList::const_iterator, LayerList::const_iterator, HwVersion) const override {
    return MappingSuccess();
  }
  MappingStatus check_layer_mappings(Layer const&, std::vector<hw::Component> const&) const override {
    return MappingSuccess();
  }
  // Single and dual buffers share one sizing rule and differ only in the word limit taken from the
  // constraints.
  bool is_sram_input_fit_single_buffer(hw::Type, uint32_t h, uint32_t w, uint32_t c, uint32_t fifo, uint8_t bits,
                                       uint32_t reserved) const override {
    return fits(constraints.input_sram_single_words, h, w, c, fifo, bits, reserved);
  }
  bool is_sram_input_fit_dual_buffer(hw::Type, uint32_t h, uint32_t w, uint32_t c, uint32_t fifo, uint8_t bits,
                                     uint32_t reserved) const override {
    return fits(constraints.input_sram_dual_words, h, w, c, fifo, bits, reserved);
  }
  // Weight bits are k x k x channels x filters x weight bits, rounded up to whole 100-bit words;
  // e.g. 3x3, 64 channels, 64 filters, 8 bits gives 294912 bits, so 2950 words. A depthwise layer
  // counts one channel per filter.
  bool is_weights_size_fit_np(Layer const& layer, uint32_t filters) const override {
    const uint64_t k = uint64_t(layer.params()->get_or("kernel_size", 1));
    // Channels come from the third entry of the first input's dimensions.
    const uint64_t channels = layer.is_depthwise() ? 1 : layer.input_dimensions()[0][2];
    const uint64_t bits = k * k * channels * filters * uint64_t(layer.params()->get_or("weights_bits", 8));
    return (bits + 99) / 100 <= constraints.weight_mem_words;
  }
  // Margins split the kernel's extent around the centre: k=3 gives 1 on each side, k=4 gives 1
  // left and top and 2 right and bottom. Missing pool or filter parameters default to 0.
  NpSplitParams np_split_params(hw::Type, LayerParams const& params) const override {
    const uint32_t k = uint32_t(params.get_or("kernel_size", 1));
    NpSplitParams p;
    p.margin_left = p.margin_top = (k - 1) / 2;
    p.margin_right = p.margin_bottom = k / 2;
    p.pool_type = uint32_t(params.get_or("pool_type", 0));
    p.pool_width = p.pool_height = uint32_t(params.get_or("pool_size", 0));
    p.filters = uint32_t(params.get_or("filters", 0));
    return p;
  }
  bool check_fnp3_sram_size(HardwareConstraints const&, Layer const&) const override { return true; }

 private:
  // Reserved is compared first so that limit - reserved cannot wrap around as unsigned. A row is
  // rounded up to 32-bit words, e.g. 224 wide x 3 channels x 8 bits = 5376 bits = 168 words, then
  // multiplied by the rows and by the FIFO depth, a depth of 0 counting as 1. The 64-bit products
  // keep wide shares from overflowing.
  bool fits(uint32_t limit, uint32_t h, uint32_t w, uint32_t c, uint32_t fifo, uint8_t bits, uint32_t reserved) const {
    if (never_fits_ || reserved > limit) return false;
    const uint64_t row_words = (uint64_t(w) * c * bits + 31) / 32;
    return row_words * h * (fifo ? fifo : 1) <= limit - reserved;
  }
  bool never_fits_;
};

// One benchmark row: input shape, layer type and parameters, and whether the checker must reject
// every input share.
struct Case {
  const char* name;
  LayerType type;
  uint32_t width, height, channels;
  std::map<std::string, int> params;
  bool never_fits;
};

// The model holds an 8-bit input layer of the case's shape, followed by one layer named "layer",
// which main looks up by that name.
std::unique_ptr<Model> model_of(Case const& c) {
  auto model = Model::create();
  model->add(Layer::create(*LayerParams::create(LayerType::InputData, {{"input_width", int(c.width)},
                                                                        {"input_height", int(c.height)},
                                                                        {"input_channels", int(c.channels)},
                                                                        {"input_bits", 8}}),
                           "input"));
  model->add(Layer::create(*LayerParams::create(c.type, c.params), "layer"));
  return model;
}

// Mean time of one call, repeated for at least 0.3 s.
template <class F>
double mean_us(F&& f) {
  using clock = std::chrono::steady_clock;
  // The do-while makes at least one call, so runs is never zero when it divides the total elapsed
  // time.
  const auto start = clock::now();
  int runs = 0;
  do {
    f();
    ++runs;
  } while (clock::now() - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::micro>(clock::now() - start).count() / runs;
}

}  // namespace

int main() {
  const std::map<std::string, int> conv3 = {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 1},
                                            {"weights_bits", 8}, {"activation", 1}};
  // base is taken by value, so each case gets its own copy of conv3 with the extra keys added or
  // overridden.
  auto with = [](std::map<std::string, int> base, std::map<std::string, int> const& more) {
    for (auto const& [k, v] : more) base[k] = v;
    return base;
  };
  const Case cases[] = {
      {"conv 224x224x3 -> 64", LayerType::Conv2D, 224, 224, 3, with(conv3, {{"filters", 64}}), false},
      {"conv 224x224x64 -> 64", LayerType::Conv2D, 224, 224, 64, with(conv3, {{"filters", 64}}), false},
      {"conv 112x112x128 -> 128, maxpool 2", LayerType::Conv2D, 112, 112, 128,
       with(conv3, {{"filters", 128}, {"pool_type", 1}, {"pool_size", 2}}), false},
      {"conv 56x56x256 -> 256", LayerType::Conv2D, 56, 56, 256, with(conv3, {{"filters", 256}}), false},
      {"conv 28x28x512 -> 512", LayerType::Conv2D, 28, 28, 512, with(conv3, {{"filters", 512}}), false},
      {"depthwise 112x112x128", LayerType::DepthwiseConv2D, 112, 112, 128, conv3, false},
      {"conv 224x224x64 -> 64, nothing fits", LayerType::Conv2D, 224, 224, 64, with(conv3, {{"filters", 64}}), true},
  };

  auto device = std::make_shared<bench::ChiplessDevice>(Bench_v2, full_mesh());
  const HardwareConstraints limits = make_hardware_constraints(IpVersion::v2, SramSize_v2);
  MapConstraints constraints(device);

  std::printf("%-40s %12s %8s %14s %12s  %s\n", "layer", "plan (us)", "NPs", "cols x rows x f", "map (us)",
              "mapping status");
  // A new checker is built for each case because never_fits differs from case to case.
  for (Case const& c : cases) {
    auto model = model_of(c);
    auto layer = model->get_layer("layer");
    SizingChecker checker(*device, limits, c.never_fits);
    const bool depthwise = c.type == LayerType::DepthwiseConv2D;
    // Depthwise and ordinary convolutions go to different planners, both asked for CNP1 shares
    // within the mesh constraints' height, width and filter limits.
    auto plan = [&] {
      return depthwise ? split_depthwise_conv_layer(*layer, checker, constraints.cnp_max_height(),
                                                    constraints.cnp_max_width(), constraints.cnp_max_filters(),
                                                    hw::Type::CNP1, false)
                       : split_conv_layer(*layer, checker, constraints.cnp_max_height(), constraints.cnp_max_width(),
                                          constraints.cnp_max_filters(), hw::Type::CNP1, false);
    };
    const double plan_us = mean_us(plan);
    // One more call outside the timing keeps its components and status for printing.
    auto [components, status] = plan();
    // Grid shape: distinct column starts, row starts, filter starts.
    std::map<uint32_t, int> xs, ys, fs;
    // operator[] inserts a key with value 0, so each map's size becomes the count of distinct
    // column, row or filter starts.
    for (auto const& comp : components) {
      xs[comp.np_details->spatial_partition.x];
      ys[comp.np_details->spatial_partition.y];
      fs[comp.np_details->start_neuron];
    }
    char grid[32];
    // "%zu x %zu x %zu" for counts up to three digits fits easily in 32 bytes, and snprintf
    // truncates rather than overruns.
    std::snprintf(grid, sizeof grid, "%zu x %zu x %zu", xs.size(), ys.size(), fs.size());

    MeshMapper mapper(checker, constraints);
    MappingStatus mapped;
    const double map_us = mean_us([&] {
      // Resetting before each timed run makes every run map onto an empty mapper, and mapped keeps
      // the status of the last run.
      mapper.reset();
      bool new_pass = false;
      mapped = std::get<1>(mapper.map_layer(layer, {}, false, &new_pass, model->layers()));
    });
    // The grid shape is printed only when planning succeeded; otherwise a dash stands in its
    // place.
    std::printf("%-40s %12.1f %8zu %14s %12.1f  %s\n", c.name, plan_us, components.size(),
                status.ok() ? grid : "-", map_us, mapped.message.c_str());
  }
  return 0;
}
