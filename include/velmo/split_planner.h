#pragma once
// Cuts a convolutional layer that does not fit one NP into a grid of NP shares: input
// columns, input rows and filters are split into chunks, and every combination of a
// column chunk, a row chunk and a filter chunk becomes one NP component. The
// generation's rule checker supplies the kernel margins and pooling of the layer and
// says whether a share fits one NP. Failing to find a split is a returned status; NP
// identifiers are left at zero for the mesh mapper to assign.

#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/hw.h>
#include <velmo/layer.h>
#include <velmo/mapping_status.h>
#include <velmo/np_split_params.h>

namespace velmo {

// How one dimension (input width, input height or filters) is cut. All five fields 0:
// the empty split, meaning failure.
struct DimensionSplit {
  uint32_t count = 0;      // number of chunks
  uint32_t chunk = 0;      // size of every chunk but possibly the last
  uint32_t total = 0;      // size of the dimension
  uint32_t max_chunk = 0;  // largest chunk allowed
  uint32_t step = 0;       // from 2 on, chunk sizes are multiples of it

  bool operator==(DimensionSplit const& o) const {
    return count == o.count && chunk == o.chunk && total == o.total && max_chunk == o.max_chunk && step == o.step;
  }
  bool operator!=(DimensionSplit const& o) const { return !(*this == o); }
};

// Chunk counts of the three dimensions, read by the search as (columns, rows, filters).
struct SplitsNumChunks {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t third = 0;

  bool operator<(SplitsNumChunks const& o) const {
    return std::tie(first, second, third) < std::tie(o.first, o.second, o.third);
  }
  bool operator==(SplitsNumChunks const& o) const {
    return first == o.first && second == o.second && third == o.third;
  }

  // Every triple of factors of n, each stored sorted ascending.
  static std::set<SplitsNumChunks> factor_triplets(uint32_t n);
  // Every ordered triple whose product is n, once each, in descending lexicographic order.
  static std::vector<SplitsNumChunks> get_splits_number(uint32_t n);
};

enum : uint32_t { kBufferModeNone = 0, kBufferModeDual = 1, kBufferModeSingle = 2 };

struct SplitPlan {
  bool found = false;
  DimensionSplit width;
  DimensionSplit height;
  DimensionSplit filters;
  uint32_t buffer_mode = kBufferModeNone;  // 1 dual input buffer, 2 single input buffer
};

using ComponentsAndStatus = std::tuple<std::vector<hw::Component>, MappingStatus>;

// (n / d, d) for every divisor d of n with d * d <= n; empty for 0.
std::set<std::pair<uint32_t, uint32_t>> factor_pairs(uint32_t n);

// Initial cut of the input height: maximum max_height, aligned on the pooling width
// when the layer has max pooling.
DimensionSplit split_by_height(Layer const& layer, NpSplitParams const& params, uint32_t max_height);

// Raises the filter chunk count one by one until one chunk's weights fit an NP; the
// empty split when even single filters do not fit.
DimensionSplit split_to_fit_weights(Layer const& layer, CompatibilityChecker const& checker,
                                    DimensionSplit const& filters);

// Searches chunk counts, from the product of the given counts upwards, for the first
// triple whose NP input share fits the input memory, dual-buffered before
// single-buffered. `pool_padding` is the layer's pooling padding: where its leading
// entries make make_split_components add a chunk, the shares of that layout are the
// ones checked, so that no share handed out is larger than the one the checker accepted.
SplitPlan split_to_fit_inputs(uint32_t channels, uint8_t input_bits, NpSplitParams const& params,
                              CompatibilityChecker const& checker, DimensionSplit const& height,
                              DimensionSplit const& width, DimensionSplit const& filters, uint32_t fifo_size,
                              hw::Type type, bool dual_buffer_only, uint32_t reserved_words, bool depthwise,
                              bool allow_height_split, bool on_tnp_b, PaddingParams const& pool_padding = {});

// One component per (column chunk, row chunk, filter chunk), in that nesting order, with
// its spatial and overlapped partitions. The partitions tile the input exactly: the
// first column (row) chunk gives way to the leading pooling padding, and a chunk is
// added where that leaves the far end uncovered. The filters are params.filters, or the
// input channels for a depthwise layer.
std::vector<hw::Component> make_split_components(Layer const& layer, NpSplitParams const& params,
                                                 DimensionSplit const& width, DimensionSplit const& height,
                                                 DimensionSplit const& filters, bool single_buffer,
                                                 hw::Type type);

ComponentsAndStatus split_conv_layer(Layer const& layer, CompatibilityChecker const& checker, uint32_t max_height,
                                     uint32_t max_width, uint32_t max_filters, hw::Type type,
                                     bool dual_buffer_only);
ComponentsAndStatus split_depthwise_conv_layer(Layer const& layer, CompatibilityChecker const& checker,
                                               uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                               hw::Type type, bool dual_buffer_only);
ComponentsAndStatus split_transposed_conv2d_layer(Layer const& layer, CompatibilityChecker const& checker,
                                                  uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                                  bool dual_buffer_only);
ComponentsAndStatus split_transposed_dwconv2d_layer(Layer const& layer, CompatibilityChecker const& checker,
                                                    uint32_t max_height, uint32_t max_width,
                                                    uint32_t max_filters, bool dual_buffer_only);

// Skip-DMA stores a layer needs: one for a TNP-B layer, one for a skip source, one for a
// dual output.
std::vector<hw::Component> request_skipdma_store(std::shared_ptr<Layer> const& layer,
                                                 std::vector<std::shared_ptr<Layer>> const& layers);
std::vector<hw::Component> request_skipdma_load();
// Appends the skip-DMA components for every entry of `types` after the first (the
// layer's NP type).
void request_skipdma(std::vector<hw::Component>* components, std::vector<hw::Type> const& types,
                     std::shared_ptr<Layer> const& layer, std::vector<std::shared_ptr<Layer>> const& layers);

namespace v2 {
// Input memory words kept free for an Add result: 512 when the first inbound layer is an
// Add layer, else 0.
uint32_t get_add_pksram_shift(Layer const& layer);
}  // namespace v2

}  // namespace velmo
