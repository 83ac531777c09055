#include <velmo/split_planner.h>

#include <algorithm>
#include <queue>

#include <velmo/graph_queries.h>
#include <velmo/layer.h>

namespace velmo {

namespace {

constexpr uint32_t kAddPksramWords = 512;

// Sizes are unsigned 32-bit, but every intermediate product or rounded value is taken
// in 64 bits so that nothing wraps into a small, falsely fitting size.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up(uint64_t value, uint64_t step) { return ceil_div(value, step) * step; }
uint32_t saturate32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : uint32_t(value); }

uint32_t alignment_step(NpSplitParams const& params) { return params.pool_type == 1 ? params.pool_width : 1; }

// First cut of a dimension: as few chunks of at most max_chunk as possible, aligned on
// the step when there are several.
DimensionSplit initial_split(uint32_t total, uint32_t max_chunk, uint32_t step) {
  if (max_chunk < step || max_chunk == 0) return {};
  DimensionSplit split{0, 0, total, max_chunk, step};
  if (total <= max_chunk) {
    split.count = total > 0 ? 1 : 0;
    split.chunk = total;
    return split;
  }
  uint64_t count = ceil_div(total, max_chunk);
  uint64_t chunk = ceil_div(total, count);
  if (count >= 2 && step >= 2) {
    chunk = round_up(chunk, step);
    if (chunk > max_chunk) {
      chunk -= step;
      count = ceil_div(total, chunk);
    }
  }
  split.count = uint32_t(count);
  split.chunk = uint32_t(chunk);
  return split;
}

bool is_failed(DimensionSplit const& split) { return split.count == 0 || split.chunk == 0; }

// A requested chunk count of one dimension that the chunking rule accepts, with the
// count and chunk it becomes.
struct CountChoice {
  uint32_t requested = 0;
  uint32_t count = 0;
  uint32_t chunk = 0;
};

// Every requested count in [min_count, max_count] that the chunking rule accepts for
// the split, ascending. The rule depends on k only through ceil(total / k), so the
// counts are walked in runs of equal quotient: a dimension of T has O(sqrt(T)) runs,
// and a run contributes the counts that keep every chunk non-empty.
std::vector<CountChoice> accepted_counts(DimensionSplit const& split, uint64_t min_count, uint64_t max_count) {
  std::vector<CountChoice> choices;
  const uint64_t total = split.total;
  const uint64_t step = split.step;
  const uint64_t hi = std::min(max_count, total);
  uint64_t k = std::max<uint64_t>(min_count, 1);
  while (k <= hi) {
    if (k == 1) {
      choices.push_back({1, 1, uint32_t(total)});
      k = 2;
      continue;
    }
    const uint64_t quotient = (total - 1) / k;  // ceil(total / k) - 1
    const uint64_t run_end = std::min(quotient == 0 ? total : (total - 1) / quotient, hi);
    uint64_t chunk = quotient + 1;
    uint64_t last_accepted = run_end;
    uint64_t fixed_count = 0;  // 0: the count stays the requested one
    if (step >= 2) {
      chunk = round_up(chunk, step);
      if (chunk > split.max_chunk) {
        chunk -= step;
        if (chunk == 0) {
          k = run_end + 1;
          continue;
        }
        fixed_count = ceil_div(total, chunk);
      }
    }
    if (fixed_count == 0) last_accepted = std::min(run_end, (total - 1) / chunk + 1);
    for (uint64_t c = k; c <= last_accepted; ++c) {
      choices.push_back({uint32_t(c), uint32_t(fixed_count == 0 ? c : fixed_count), uint32_t(chunk)});
    }
    k = run_end + 1;
  }
  return choices;
}

// Kernel margins an NP share adds to its chunk along one direction.
uint64_t margin_for(uint32_t count, uint32_t lead, uint32_t trail) {
  if (count >= 3) return uint64_t(lead) + trail;
  if (count == 2) return std::max(lead, trail);
  return 0;
}

// Size of the first chunk along one direction: shortened by the leading pooling padding
// so that the chunks after it start on a pooling window.
uint64_t first_chunk_size(uint32_t total, DimensionSplit const& split, uint32_t lead_pad) {
  uint64_t size = std::min<uint64_t>(split.chunk, total);
  if (size < total && lead_pad > 0 && lead_pad < size) size -= lead_pad;
  return size;
}

// Whether the split's chunks, the first one shortened, leave the far end of the
// dimension uncovered, so that the layout needs chunks beyond the split's count.
bool needs_extra_chunks(uint32_t total, DimensionSplit const& split, uint32_t lead_pad) {
  if (split.count == 0 || split.chunk == 0) return false;
  return first_chunk_size(total, split, lead_pad) + uint64_t(split.count - 1) * split.chunk < total;
}

// Position and size of the chunks along one direction. The first chunk gives way to the
// leading pooling padding; chunks are then added until the whole dimension is covered,
// since the shortening can leave the far end without a chunk.
std::vector<std::pair<uint32_t, uint32_t>> chunk_intervals(uint32_t total, DimensionSplit const& split,
                                                           uint32_t lead_pad) {
  std::vector<std::pair<uint32_t, uint32_t>> intervals;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < split.count; ++i) {
    const uint64_t rest = pos < total ? total - pos : 0;
    const uint64_t size = i == 0 ? first_chunk_size(total, split, lead_pad) : std::min<uint64_t>(split.chunk, rest);
    intervals.emplace_back(saturate32(pos), uint32_t(size));
    pos += size;
  }
  if (split.count > 0 && split.chunk > 0) {
    while (pos < total) {
      const uint64_t size = std::min<uint64_t>(split.chunk, total - pos);
      intervals.emplace_back(uint32_t(pos), uint32_t(size));
      pos += size;
    }
  }
  return intervals;
}

// Start and size of a chunk widened by the margins it borrows, kept inside the input.
std::pair<uint32_t, uint32_t> overlapped_interval(uint32_t pos, uint32_t size, uint32_t lead, uint32_t trail,
                                                  uint32_t total) {
  const uint32_t start = pos - std::min(lead, pos);
  const uint64_t end = std::min<uint64_t>(uint64_t(pos) + size + trail, std::max<uint64_t>(total, pos + size));
  return {start, uint32_t(end - start)};
}

// The overlapped interval of every chunk: all but the first borrow `lead` before, all
// but the last `trail` after.
std::vector<std::pair<uint32_t, uint32_t>> overlapped_intervals(
    std::vector<std::pair<uint32_t, uint32_t>> const& chunks, uint32_t lead, uint32_t trail, uint32_t total) {
  std::vector<std::pair<uint32_t, uint32_t>> overlapped;
  for (size_t i = 0; i < chunks.size(); ++i) {
    overlapped.push_back(overlapped_interval(chunks[i].first, chunks[i].second, i == 0 ? 0 : lead,
                                             i + 1 == chunks.size() ? 0 : trail, total));
  }
  return overlapped;
}

// Size of an NP input along one direction that the search asks the checker about: the
// chunk with the margins its count borrows. When the first chunk gives way to the
// pooling padding so far that the layout needs a further chunk, the shares borrow as
// that layout does (when two chunks become three, the middle one borrows on both
// sides), so the widest share of the layout is asked about when it is wider.
uint32_t checked_share_size(uint32_t total, DimensionSplit const& split, uint32_t lead_pad, uint32_t lead,
                            uint32_t trail) {
  const uint32_t size = saturate32(split.chunk + margin_for(split.count, lead, trail));
  if (!needs_extra_chunks(total, split, lead_pad)) return size;
  uint32_t widest = size;
  for (auto const& share : overlapped_intervals(chunk_intervals(total, split, lead_pad), lead, trail, total)) {
    widest = std::max(widest, share.second);
  }
  return widest;
}

PaddingParams pool_padding_of(Layer const& layer) {
  if (auto pool = dynamic_cast<HasPoolParams const*>(&layer)) return pool->pool_calculated_params().padding;
  return {};
}

Shape input_shape_of(Layer const& layer) { return layer.input_dimensions().at(0); }

uint32_t fifo_size_of(Layer const& layer) {
  auto params = layer.params();
  return params->has("fifo_size") ? uint32_t(params->get("fifo_size")) : 0;
}

// What differs between the four layer functions.
struct SplitSetup {
  NpSplitParams params;
  uint32_t filters_total = 0;
  uint32_t filters_step = 1;
  uint32_t fifo_size = 0;
  bool depthwise = false;
  bool transposed = false;
  hw::Type type{};
};

// A failed split: no component and the fixed message.
ComponentsAndStatus split_failure(char const* message) {
  return {std::vector<hw::Component>{}, MappingStatus{1, message}};
}

ComponentsAndStatus split_layer(Layer const& layer, CompatibilityChecker const& checker, SplitSetup const& setup,
                                uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                bool dual_buffer_only) {
  const Shape input = input_shape_of(layer);
  const DimensionSplit height = split_by_height(layer, setup.params, max_height);
  if (setup.transposed) {
    if (height.count != 1 || height.chunk == 0) return split_failure("Split by height is not supported.");
  } else if (is_failed(height)) {
    return split_failure("Cannot split by height.");
  }
  const DimensionSplit width = initial_split(input[0], max_width, alignment_step(setup.params));
  if (is_failed(width)) return split_failure("Cannot split by width.");
  const DimensionSplit filters = initial_split(setup.filters_total, max_filters, setup.filters_step);
  if (is_failed(filters)) return split_failure("Cannot split by neurons.");
  const DimensionSplit weights = split_to_fit_weights(layer, checker, filters);
  if (is_failed(weights)) return split_failure("Cannot split to fit weights in ram.");

  const SplitPlan plan =
      split_to_fit_inputs(input[2], layer.input_bits(), setup.params, checker, height, width, weights,
                          setup.fifo_size, setup.type, dual_buffer_only, v2::get_add_pksram_shift(layer),
                          setup.depthwise, !setup.transposed, layer.is_target_component(ComponentKind::TNP_B),
                          pool_padding_of(layer));
  if (!plan.found) return split_failure("Cannot split to fit inputs in ram.");
  return {make_split_components(layer, setup.params, plan.width, plan.height, plan.filters,
                                plan.buffer_mode == kBufferModeSingle, setup.type),
          MappingSuccess()};
}

// Margins of a transposed convolution: one row or column before, k - 3 after. Kernels
// below 3 (refused by the rules) borrow nothing after rather than a wrapped amount.
NpSplitParams transposed_split_params(Layer const& layer, uint32_t filters) {
  const uint32_t kernel = uint32_t(layer.params()->get("kernel_size"));
  const uint32_t after = kernel >= 3 ? kernel - 3 : 0;
  NpSplitParams params;
  params.margin_left = 1;
  params.margin_right = after;
  params.margin_top = 1;
  params.margin_bottom = after;
  params.filters = filters;
  return params;
}

uint32_t depthwise_filter_step(Layer const& layer) {
  return layer.is_target_component(ComponentKind::TNP_B) ? 4 : 1;
}

}  // namespace

std::set<std::pair<uint32_t, uint32_t>> factor_pairs(uint32_t n) {
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (uint64_t d = 1; d * d <= n; ++d) {
    if (n % d == 0) pairs.emplace(uint32_t(n / d), uint32_t(d));
  }
  return pairs;
}

std::set<SplitsNumChunks> SplitsNumChunks::factor_triplets(uint32_t n) {
  std::set<SplitsNumChunks> triplets;
  auto insert_sorted = [&triplets](uint32_t a, uint32_t b, uint32_t c) {
    uint32_t v[3] = {a, b, c};
    std::sort(v, v + 3);
    triplets.insert({v[0], v[1], v[2]});
  };
  for (auto const& [a, b] : factor_pairs(n)) {
    for (auto const& [c, d] : factor_pairs(b)) insert_sorted(a, c, d);
    for (auto const& [c, d] : factor_pairs(a)) insert_sorted(c, d, b);
  }
  return triplets;
}

std::vector<SplitsNumChunks> SplitsNumChunks::get_splits_number(uint32_t n) {
  std::set<SplitsNumChunks> all;
  for (auto const& triplet : factor_triplets(n)) {
    uint32_t v[3] = {triplet.first, triplet.second, triplet.third};
    do {
      all.insert({v[0], v[1], v[2]});
    } while (std::next_permutation(v, v + 3));
  }
  return std::vector<SplitsNumChunks>(all.rbegin(), all.rend());
}

DimensionSplit split_by_height(Layer const& layer, NpSplitParams const& params, uint32_t max_height) {
  return initial_split(input_shape_of(layer)[1], max_height, alignment_step(params));
}

DimensionSplit split_to_fit_weights(Layer const& layer, CompatibilityChecker const& checker,
                                    DimensionSplit const& filters) {
  DimensionSplit current = filters;
  const uint64_t total = filters.total;
  const uint64_t step = filters.step;
  uint64_t k = filters.count;
  for (;;) {
    if (checker.is_weights_size_fit_np(layer, current.chunk)) return current;
    if (k >= total) return {};
    // Candidate with one more chunk; taken only when every chunk stays non-empty.
    uint64_t count = k + 1;
    uint64_t chunk = ceil_div(total, count);
    bool taken = false;
    if (k == 0) {
      count = 1;
      chunk = total;
      taken = true;
    } else if (step >= 2) {
      chunk = round_up(chunk, step);
      if (chunk > filters.max_chunk) {
        chunk -= step;
        count = chunk == 0 ? 0 : ceil_div(total, chunk);
      }
      taken = chunk > 0 && (count - 1) * chunk < total;
    } else {
      taken = k * chunk < total;
    }
    if (taken) {
      current.count = uint32_t(count);
      current.chunk = uint32_t(chunk);
    }
    ++k;
  }
}

SplitPlan split_to_fit_inputs(uint32_t channels, uint8_t input_bits, NpSplitParams const& params,
                              CompatibilityChecker const& checker, DimensionSplit const& height,
                              DimensionSplit const& width, DimensionSplit const& filters, uint32_t fifo_size,
                              hw::Type type, bool dual_buffer_only, uint32_t reserved_words, bool depthwise,
                              bool allow_height_split, bool on_tnp_b, PaddingParams const& pool_padding) {
  SplitPlan plan;
  // The totals n = a * b * c are tried from the product of the initial counts upwards,
  // and within one total the triples in descending order. Only triples whose three
  // counts the chunking rule accepts can fit, so the search walks exactly those, in the
  // same order, by merging the three accepted count lists lazily: no total is factored
  // and no product can wrap (the totals are compared in 128 bits).
  const auto cols = accepted_counts(width, width.count, UINT64_MAX);
  const auto rows = accepted_counts(height, height.count, allow_height_split ? UINT64_MAX : 1);
  const auto filts = accepted_counts(filters, filters.count, UINT64_MAX);
  if (cols.empty() || rows.empty() || filts.empty()) return plan;

  using Product = unsigned __int128;
  struct Node {
    Product total;
    uint32_t i, j, k;
  };
  // Lowest total first; for equal totals the larger column, then row, then filter count
  // (the counts grow with the index).
  auto later = [](Node const& a, Node const& b) {
    if (a.total != b.total) return a.total > b.total;
    return std::tie(a.i, a.j, a.k) < std::tie(b.i, b.j, b.k);
  };
  auto make_node = [&](uint32_t i, uint32_t j, uint32_t k) {
    return Node{Product(cols[i].requested) * rows[j].requested * filts[k].requested, i, j, k};
  };
  std::priority_queue<Node, std::vector<Node>, decltype(later)> queue(later);
  queue.push(make_node(0, 0, 0));
  while (!queue.empty()) {
    const Node node = queue.top();
    queue.pop();
    // Every triple has one parent with a smaller total, so each is queued once and
    // before it is due.
    if (node.k + 1 < filts.size()) queue.push(make_node(node.i, node.j, node.k + 1));
    if (node.k == 0 && node.j + 1 < rows.size()) queue.push(make_node(node.i, node.j + 1, 0));
    if (node.k == 0 && node.j == 0 && node.i + 1 < cols.size()) queue.push(make_node(node.i + 1, 0, 0));

    CountChoice const& col = cols[node.i];
    CountChoice const& row = rows[node.j];
    CountChoice const& filt = filts[node.k];
    if (depthwise && on_tnp_b && filt.count > 1) {
      const uint32_t last = filters.total - (filt.count - 1) * filt.chunk;
      if (filters.step == 0 || last % filters.step != 0) continue;
    }
    const uint32_t np_width = checked_share_size(width.total, {col.count, col.chunk}, pool_padding.lead_x,
                                                 params.margin_left, params.margin_right);
    const uint32_t np_height = checked_share_size(height.total, {row.count, row.chunk}, pool_padding.lead_y,
                                                  params.margin_top, params.margin_bottom);
    const uint32_t np_channels = depthwise ? filt.chunk : channels;
    if (checker.is_sram_input_fit_dual_buffer(type, np_height, np_width, np_channels, fifo_size, input_bits,
                                              reserved_words)) {
      plan.buffer_mode = kBufferModeDual;
    } else if (!dual_buffer_only && checker.is_sram_input_fit_single_buffer(type, np_height, np_width, np_channels,
                                                                           fifo_size, input_bits, reserved_words)) {
      plan.buffer_mode = kBufferModeSingle;
    } else {
      continue;
    }
    plan.found = true;
    plan.width = {col.count, col.chunk, width.total, width.max_chunk, width.step};
    plan.height = {row.count, row.chunk, height.total, height.max_chunk, height.step};
    plan.filters = {filt.count, filt.chunk, filters.total, filters.max_chunk, filters.step};
    return plan;
  }
  return plan;
}

std::vector<hw::Component> make_split_components(Layer const& layer, NpSplitParams const& params,
                                                 DimensionSplit const& width, DimensionSplit const& height,
                                                 DimensionSplit const& filters, bool single_buffer,
                                                 hw::Type type) {
  const Shape input = input_shape_of(layer);
  const uint32_t in_width = input[0];
  const uint32_t in_height = input[1];
  const uint32_t in_channels = input[2];
  const bool depthwise = layer.is_depthwise();
  const PaddingParams pool_padding = pool_padding_of(layer);
  // A depthwise layer has one filter per input channel; rule checkers need not report
  // it (a layer without a "filters" parameter gets 0), and 0 would leave every share empty.
  const uint32_t total_filters = depthwise ? in_channels : params.filters;

  const auto cols = chunk_intervals(in_width, width, pool_padding.lead_x);
  const auto rows = chunk_intervals(in_height, height, pool_padding.lead_y);
  const auto overlapped_cols = overlapped_intervals(cols, params.margin_left, params.margin_right, in_width);
  const auto overlapped_rows = overlapped_intervals(rows, params.margin_top, params.margin_bottom, in_height);
  std::vector<hw::Component> components;
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto [x, w] = cols[i];
    const auto [ox, ow] = overlapped_cols[i];
    for (size_t j = 0; j < rows.size(); ++j) {
      const auto [y, r] = rows[j];
      const auto [oy, oh] = overlapped_rows[j];
      uint32_t first_filter = 0;
      uint32_t remaining = total_filters;
      for (uint32_t k = 0; k < filters.count; ++k) {
        const uint32_t count = std::min(filters.chunk, remaining);
        const uint32_t channels = depthwise ? count : in_channels;
        hw::NpDetails details;
        details.start_neuron = first_filter;
        details.filters = count;
        details.spatial_partition = NpSpace{x, y, Shape{w, r, channels}};
        details.overlapped_partition = NpSpace{ox, oy, Shape{ow, oh, channels}};
        details.single_buffer = single_buffer;
        hw::Component component;
        component.type = type;
        component.np_details = details;
        components.push_back(component);
        first_filter += filters.chunk;
        remaining -= std::min(remaining, filters.chunk);
      }
    }
  }
  return components;
}

ComponentsAndStatus split_conv_layer(Layer const& layer, CompatibilityChecker const& checker, uint32_t max_height,
                                     uint32_t max_width, uint32_t max_filters, hw::Type type,
                                     bool dual_buffer_only) {
  SplitSetup setup;
  setup.params = checker.np_split_params(type, *layer.params());
  setup.filters_total = setup.params.filters;
  setup.fifo_size = fifo_size_of(layer);
  setup.type = type;
  return split_layer(layer, checker, setup, max_height, max_width, max_filters, dual_buffer_only);
}

ComponentsAndStatus split_depthwise_conv_layer(Layer const& layer, CompatibilityChecker const& checker,
                                               uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                               hw::Type type, bool dual_buffer_only) {
  SplitSetup setup;
  setup.params = checker.np_split_params(type, *layer.params());
  setup.filters_total = input_shape_of(layer)[2];
  setup.filters_step = depthwise_filter_step(layer);
  setup.fifo_size = fifo_size_of(layer);
  setup.depthwise = true;
  setup.type = type;
  return split_layer(layer, checker, setup, max_height, max_width, max_filters, dual_buffer_only);
}

ComponentsAndStatus split_transposed_conv2d_layer(Layer const& layer, CompatibilityChecker const& checker,
                                                  uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                                  bool dual_buffer_only) {
  SplitSetup setup;
  setup.params = transposed_split_params(layer, uint32_t(layer.params()->get("filters")));
  setup.filters_total = setup.params.filters;
  setup.transposed = true;
  setup.type = hw::Type::CNP1;
  return split_layer(layer, checker, setup, max_height, max_width, max_filters, dual_buffer_only);
}

ComponentsAndStatus split_transposed_dwconv2d_layer(Layer const& layer, CompatibilityChecker const& checker,
                                                    uint32_t max_height, uint32_t max_width,
                                                    uint32_t max_filters, bool dual_buffer_only) {
  SplitSetup setup;
  const uint32_t channels = input_shape_of(layer)[2];
  setup.params = transposed_split_params(layer, channels);
  setup.filters_total = channels;
  setup.filters_step = depthwise_filter_step(layer);
  setup.depthwise = true;
  setup.transposed = true;
  setup.type = hw::Type::CNP1;
  return split_layer(layer, checker, setup, max_height, max_width, max_filters, dual_buffer_only);
}

std::vector<hw::Component> request_skipdma_store(std::shared_ptr<Layer> const& layer,
                                                 std::vector<std::shared_ptr<Layer>> const& layers) {
  size_t count = 0;
  if (layer->is_target_component(ComponentKind::TNP_B)) ++count;
  if (is_skip_layer(layer, layers)) ++count;
  if (is_dual_output_layer(layer)) ++count;
  hw::Component store;
  store.type = hw::Type::SKIP_DMA_STORE;
  return std::vector<hw::Component>(count, store);
}

std::vector<hw::Component> request_skipdma_load() {
  hw::Component load;
  load.type = hw::Type::SKIP_DMA_LOAD;
  return {load};
}

void request_skipdma(std::vector<hw::Component>* components, std::vector<hw::Type> const& types,
                     std::shared_ptr<Layer> const& layer, std::vector<std::shared_ptr<Layer>> const& layers) {
  for (size_t i = 1; i < types.size(); ++i) {
    const auto extra = types[i] == hw::Type::SKIP_DMA_STORE ? request_skipdma_store(layer, layers)
                                                            : request_skipdma_load();
    components->insert(components->end(), extra.begin(), extra.end());
  }
}

namespace v2 {

uint32_t get_add_pksram_shift(Layer const& layer) {
  const auto inbound = layer.inbound_layers();
  if (!inbound.empty() && inbound.front()->params()->layer_type() == LayerType::Add) return kAddPksramWords;
  return 0;
}

}  // namespace v2

}  // namespace velmo
