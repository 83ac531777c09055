#include "e2e/told_v2_rows.h"

#include <stdexcept>

#include <velmo/layers.h>
#include <velmo/variables.h>

#include "support/layer_fixtures.h"

namespace velmo::test {

namespace {

// Weights that differ from one storage position to the next, inside the width the
// layer's weights take.
void pattern_weights(Layer& layer) {
  auto weights = layer.variables()->find("weights");
  if (!weights) return;
  const bool narrow = layer.params()->has("weights_bits") && layer.params()->get("weights_bits") == 4;
  for (size_t i = 0; i < weights->size(); ++i) {
    const int value = narrow ? int((i * 5 + 3) % 16) - 8 : int((i * 37 + 11) % 256) - 128;
    weights->set_index<int8_t>(i, static_cast<int8_t>(value));
  }
}

// The output-stage variables and input shifts, each element its own value.
int stage_pattern(std::string const& name, size_t i) {
  if (name == "input_shift") return int((i * 5 + i / 8 * 3 + 1) % 8);
  if (name == "bias") return int((i * 37 + 11) % 200) - 100;
  if (name == "bias_shift") return int((i * 3 + 1) % 32);
  if (name == "output_shift") return int((i * 5) % 40) - 20;
  if (name == "output_scales") return int((i * 11 + 1) % 256);
  if (name == "max_value") return int((i * 13 + 5) % 256);
  if (name == "max_value_shift") return int((i * 7 + 2) % 32);
  if (name == "activation_shift") return int((i * 5) % 60) - 30;
  if (name == "activation_scales") return int((i * 9 + 3) % 256);
  return int((i * 37) % 16000) - 8000;  // lut_values
}

// input (w x h x c, `bits`) -> "layer" -> "next" (a Conv2D of `next_weights_bits`).
std::function<std::unique_ptr<Model>()> single(LayerType type, Params params, uint32_t width = 8, uint32_t height = 8,
                                               uint32_t channels = 8, int bits = 8, int next_weights_bits = 8) {
  return [=] {
    ModelBuilder b;
    b.input(width, height, channels, bits);
    b.add("layer", type, params);
    b.add("next", LayerType::Conv2D, conv2d_params(8, {{"weights_bits", next_weights_bits}}));
    return b.release();
  };
}

// input (8 x 8 x 8) -> a (Conv2D of `channels` filters) -> "layer" (a TNP-B layer) ->
// c (Conv2D): the TNP-B reads `channels` channels.
std::function<std::unique_ptr<Model>()> buffered(LayerType type, Params params, int channels = 8) {
  return [=] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a", {}, channels);
    b.add("layer", type, params);
    b.conv("c");
    return b.release();
  };
}

// input (8 x 8 x 8) -> a (Conv2D of 4 filters) -> x (Conv2D) -> "layer" (a TNP-B layer of
// 8 filters) -> cat (Concatenate of a and layer) -> c (Conv2D): the deeper layer's
// output follows a's 4 channels.
std::function<std::unique_ptr<Model>()> concatenated_behind(LayerType type, Params params) {
  return [=] {
    ModelBuilder b;
    b.input(8, 8, 8);
    b.conv("a", {}, 4);
    b.conv("x");
    b.add("layer", type, params);
    b.concat("cat", "a", "layer");
    b.conv("c");
    return b.release();
  };
}

// input (w x h x 8, `bits`) [-> a (Conv2D of `bits` weights and outputs)] -> "layer"
// (Dense1D, reading `bits`-bit inputs) [-> second (Dense1D, on the other FNP)].
std::function<std::unique_ptr<Model>()> dense(Params params, bool first, int bits = 8, uint32_t width = 4,
                                              uint32_t height = 4, bool second = false) {
  return [=] {
    ModelBuilder b;
    b.input(width, height, 8, bits);
    if (!first) b.add("a", LayerType::Conv2D, conv2d_params(8, {{"weights_bits", bits}, {"output_bits", bits}}));
    b.add("layer", LayerType::Dense1D, params);
    if (second) b.add("second", LayerType::Dense1D, dense1d_params(6));
    return b.release();
  };
}

// "layer" (InputConv2D over 16 x 16 x `channels`, 8-bit output) -> next (Conv2D).
std::function<std::unique_ptr<Model>()> input_conv(uint32_t channels, int filters, Params overrides) {
  return [=] {
    ModelBuilder b;
    b.add("layer", LayerType::InputConv2D,
          input_conv2d_params(16, 16, channels, filters,
                              with({{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}}, overrides)));
    b.conv("next");
    return b.release();
  };
}

std::string p(std::string const& name, int value) { return name + " " + std::to_string(value); }

}  // namespace

std::vector<ToldRow> told_rows() {
  std::vector<ToldRow> t;
  // Standard convolutions: each 8-bit and 4-bit layout, more filters than a group holds
  // (kernel 4 is the transposed layers').
  auto conv = [](int filters, Params over) { return conv2d_params(filters, over); };
  for (int k : {1, 3, 5, 7}) {
    const int filters = k == 1 ? 30 : 10;
    t.push_back({p("Conv2D 8-bit kernel", k), single(LayerType::Conv2D, conv(filters, {{"kernel_size", k}}))});
    t.push_back({p("Conv2D 4-bit kernel", k),
                 single(LayerType::Conv2D, conv(filters, {{"kernel_size", k}, {"weights_bits", 4}}))});
  }
  t.push_back({"Conv2D split over filters and width", single(LayerType::Conv2D, conv(32, {{"kernel_size", 5}}), 40, 24),
               16, 16, 6});
  t.push_back({"Conv2D 4-bit split over filters",
               single(LayerType::Conv2D, conv(24, {{"weights_bits", 4}}), 8, 8, 8, 4), 0, 8, 3});
  // Depthwise convolutions: each layout (kernel 4 is the transposed layer's), and a
  // split over channel groups.
  auto dw = [](Params over) { return depthwise_conv2d_params(over); };
  for (int k : {3, 5, 7}) {
    t.push_back({p("DepthwiseConv2D 8-bit kernel", k),
                 single(LayerType::DepthwiseConv2D, dw({{"kernel_size", k}, {"kernel_stride", 1}}))});
    t.push_back({p("DepthwiseConv2D 4-bit kernel", k),
                 single(LayerType::DepthwiseConv2D,
                        dw({{"kernel_size", k}, {"kernel_stride", 1}, {"weights_bits", 4}, {"output_bits", 4}}), 8, 8,
                        8, 8, 4)});
  }
  t.push_back({"DepthwiseConv2D split over channel groups", single(LayerType::DepthwiseConv2D, dw({}), 8, 8, 64), 0, 16,
               4});
  // Transposed convolutions, split over filters (channels) and width.
  for (int k : {3, 4}) {
    t.push_back({p("Conv2DTranspose kernel", k),
                 single(LayerType::Conv2DTranspose, conv2d_transpose_params(10, {{"kernel_size", k}}))});
    t.push_back({p("DepthwiseConv2DTranspose kernel", k),
                 single(LayerType::DepthwiseConv2DTranspose,
                        depthwise_conv2d_transpose_params({{"kernel_size", k}}))});
  }
  t.push_back({"Conv2DTranspose split over filters and width",
               single(LayerType::Conv2DTranspose, conv2d_transpose_params(16), 24, 8), 8, 8, 6});
  t.push_back({"DepthwiseConv2DTranspose split over channel groups",
               single(LayerType::DepthwiseConv2DTranspose, depthwise_conv2d_transpose_params(), 8, 8, 32), 0, 8,
               4});
  // TNP-B layers: FIFO depths, more filters than a channel container's group, and
  // inputs of 1 and 5 channels (a frame line of 1 and 2 words; one channel fewer would
  // give 0 and 1).
  for (int f : {1, 3, 12}) {
    t.push_back({p("BufferTempConv fifo", f),
                 buffered(LayerType::BufferTempConv, buffer_temp_conv_params(30, {{"fifo_size", f}}))});
    t.push_back({p("DepthwiseBufferTempConv fifo", f),
                 buffered(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params({{"fifo_size", f}}))});
  }
  for (int c : {1, 5}) {
    t.push_back({p("BufferTempConv input channels", c),
                 buffered(LayerType::BufferTempConv, buffer_temp_conv_params(8), c)});
    t.push_back({p("DepthwiseBufferTempConv input channels", c),
                 buffered(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(), c)});
  }
  // Behind a Concatenate, split over both TNP-Bs: the second NP's first filter (4) is
  // as large as the output offset.
  t.push_back({"BufferTempConv behind a Concatenate",
               concatenated_behind(LayerType::BufferTempConv, buffer_temp_conv_params(8)), 0, 4, 2});
  t.push_back({"DepthwiseBufferTempConv behind a Concatenate",
               concatenated_behind(LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params()), 0, 4, 2});
  // Dense1D: a flat input (first layer), each row layout after a CNP, and a second
  // Dense1D on the other FNP.
  t.push_back({"Dense1D flat", dense(dense1d_params(10), true)});
  t.push_back({"Dense1D flat 4-bit", dense(dense1d_params(10, {{"weights_bits", 4}, {"output_bits", 4}}), true, 4)});
  t.push_back({"Dense1D channel rows padded", dense(dense1d_params(10), false, 8, 3, 2)});
  t.push_back({"Dense1D rows padded, 4-bit weights",
               dense(dense1d_params(10, {{"weights_bits", 4}, {"output_bits", 4}}), false, 8, 3, 2)});
  t.push_back({"Dense1D rows padded, 4-bit inputs",
               dense(dense1d_params(10, {{"weights_bits", 4}, {"output_bits", 4}}), false, 4, 3, 2)});
  t.push_back({"Dense1D then Dense1D", dense(dense1d_params(10), false, 8, 4, 4, true)});
  // The output stages: lookup-table activations on CNPs, and the HRC's input
  // convolution (its weight banks of three channels and of one, and a lookup table).
  const Params lut = {{"activation", 2}};
  t.push_back({"Conv2D lookup table", single(LayerType::Conv2D, conv2d_params(8, lut))});
  t.push_back({"DepthwiseConv2D lookup table", single(LayerType::DepthwiseConv2D, depthwise_conv2d_params(lut))});
  t.push_back({"InputConv2D three channels", input_conv(3, 8, {{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}})});
  t.push_back({"InputConv2D one channel kernel 5", input_conv(1, 4, {{"kernel_size", 5}})});
  t.push_back({"InputConv2D lookup table", input_conv(3, 8, lut)});
  return t;
}

void pattern_variables(Layer& layer) {
  pattern_weights(layer);
  for (const char* name : {"input_shift", "bias", "bias_shift", "output_shift", "output_scales", "max_value",
                           "max_value_shift", "activation_shift", "activation_scales", "lut_values"}) {
    auto tensor = layer.variables()->find(name);
    if (!tensor) continue;
    for (size_t i = 0; i < tensor->size(); ++i) {
      const int value = stage_pattern(name, i);
      switch (tensor->type()) {
        case TensorType::int32: tensor->set_index<int32_t>(i, value); break;
        case TensorType::uint8: tensor->set_index<uint8_t>(i, static_cast<uint8_t>(value)); break;
        default: tensor->set_index<int8_t>(i, static_cast<int8_t>(value)); break;
      }
    }
  }
}

ToldRow const& told_row(std::vector<ToldRow> const& rows, std::string const& name) {
  for (auto const& row : rows) {
    if (row.name == name) return row;
  }
  throw std::runtime_error("no row " + name);
}

std::unique_ptr<Model> mapped(SimChip const& chip, ToldRow const& row) {
  auto model = row.build();
  for (auto const& layer : model->layers()) pattern_variables(*layer);
  model->map(chip.device(), true, cnp_limits(chip, row.max_width, row.max_filters));
  return model;
}

std::string joined(std::vector<std::string> const& texts) {
  std::string all;
  for (auto const& text : texts) all += "\n  " + text;
  return all;
}

}  // namespace velmo::test
