/*
 * Tests the layer library one behaviour at a time: output shapes and calculated convolution and
 * pooling geometry, refusal of empty or oversized outputs, component kinds and flags, bit widths
 * and format codes, MAC counts, default variables, error texts, casts, inbound and outbound links,
 * and the mapping slot. Most tests are tables of cases. Each case is built into a small model
 * through ModelBuilder or the helpers in support/layer_fixtures.h and checked under SCOPED_TRACE,
 * so a failure names its case. A layer made with make_layer stays loose and unbuilt until a model
 * adds it, and several tests rely on that difference. message_of returns the text of the exception
 * type it is given.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <velmo/layers.h>
#include <velmo/model.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using namespace velmo::test;
using Layout = Dense::Layout;

namespace {

// Shapes are compared through their text form, so a failing EXPECT_EQ prints both shapes as
// readable dimension lists.
std::string describe(Shape const& s) { return s.to_string(); }

// ---------------------------------------------------------------------------------------
// Output shapes and computed parameters

struct ShapeCase {
  // Label shown by SCOPED_TRACE, so a failing row of the table can be found.
  const char* what;
  LayerType type;
  Params params;
  Shape input;  // (w, h, c) of the InputData in front; Shape() for an input layer alone
  Shape output;
  // Expected convolution geometry; an empty optional means the layer must not implement
  // HasConvParams, and the test asserts exactly that.
  std::optional<ConvCalculatedParams> conv;
  // Expected pooling geometry; an empty optional means the layer must not implement HasPoolParams.
  // Convolution layers without pooling still report it, as no_pool describes.
  std::optional<PoolingCalculatedParams> pool;
};

// Pooling geometry that a convolution layer reports when it does not pool: window stride 1 x 1,
// output equal to the convolution output (w, h), no padding, not global.
PoolingCalculatedParams no_pool(uint32_t w, uint32_t h) { return {1, 1, w, h, {0, 0, 0, 0}, false}; }

// Padding arrays list the y axis (leading, trailing) and then the x axis (leading, trailing). The
// 7 wide x 8 high case shows this: y pads 0/1 and x pads 1/1, giving {0, 1, 1, 1}. When the total
// padding is odd, the trailing side takes the extra unit. conv2d_params without a "padding" key
// gives Same, as the first case shows.
std::vector<ShapeCase> shape_cases() {
  // pool_type 1 selects Max and 2 Average (LayerFlags checks this mapping). A pool_size of -1 with
  // Average pools globally to 1 x 1.
  const Params max2 = {{"pool_type", 1}, {"pool_size", 2}};
  return {
      // Same, stride 1: total padding (8-1)*1 + 3 - 8 = 2 on each axis, split 1/1.
      {"conv2d same", LayerType::Conv2D, conv2d_params(16), Shape{8, 8, 3}, Shape{8, 8, 16},
       ConvCalculatedParams{8, 8, {1, 1, 1, 1}}, no_pool(8, 8)},
      // Valid: (8 - 3) / 1 + 1 = 6.
      {"conv2d valid", LayerType::Conv2D, conv2d_params(16, {{"padding", 0}}), Shape{8, 8, 3}, Shape{6, 6, 16},
       ConvCalculatedParams{6, 6, {0, 0, 0, 0}}, no_pool(6, 6)},
      // Same, stride 2 on 7 wide x 8 high: out ceil(7/2) = 4 and ceil(8/2) = 4; padding x
      // 3*2 + 3 - 7 = 2 (1/1), y 3*2 + 3 - 8 = 1 (0 leading, 1 trailing).
      {"conv2d same stride 2", LayerType::Conv2D, conv2d_params(4, {{"kernel_stride", 2}}), Shape{7, 8, 3},
       Shape{4, 4, 4}, ConvCalculatedParams{4, 4, {0, 1, 1, 1}}, no_pool(4, 4)},
      // Valid, stride 2: (8 - 3) / 2 + 1 = 3.
      {"conv2d valid stride 2", LayerType::Conv2D, conv2d_params(4, {{"padding", 0}, {"kernel_stride", 2}}),
       Shape{8, 8, 3}, Shape{3, 3, 4}, ConvCalculatedParams{3, 3, {0, 0, 0, 0}}, no_pool(3, 3)},
      // Max pooling 2 (stride = pool size): 8 -> 4, padding 3*2 + 2 - 8 = 0.
      {"conv2d max pool", LayerType::Conv2D, conv2d_params(4, max2), Shape{8, 8, 3}, Shape{4, 4, 4},
       ConvCalculatedParams{8, 8, {1, 1, 1, 1}}, PoolingCalculatedParams{2, 2, 4, 4, {0, 0, 0, 0}, false}},
      // Pooling 7 -> ceil(7/2) = 4, pool padding 3*2 + 2 - 7 = 1, trailing.
      {"conv2d max pool odd", LayerType::Conv2D, conv2d_params(4, max2), Shape{7, 7, 3}, Shape{4, 4, 4},
       ConvCalculatedParams{7, 7, {1, 1, 1, 1}}, PoolingCalculatedParams{2, 2, 4, 4, {0, 1, 0, 1}, false}},
      {"conv2d global average", LayerType::Conv2D, conv2d_params(4, {{"pool_type", 2}, {"pool_size", -1}}),
       Shape{8, 8, 3}, Shape{1, 1, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}},
       PoolingCalculatedParams{1, 1, 1, 1, {0, 0, 0, 0}, true}},
      // Average with a positive size pools like Max.
      {"conv2d average pool 2", LayerType::Conv2D, conv2d_params(4, {{"pool_type", 2}, {"pool_size", 2}}),
       Shape{8, 8, 3}, Shape{4, 4, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}},
       PoolingCalculatedParams{2, 2, 4, 4, {0, 0, 0, 0}, false}},
      // InputConv2D takes its pooling stride from "pool_stride": window 2, stride 1 gives
      // 8 -> 8 with pool padding 7*1 + 2 - 8 = 1, trailing.
      {"input conv2d pool stride", LayerType::InputConv2D,
       input_conv2d_params(8, 8, 3, 4, {{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 1}}), Shape(),
       Shape{8, 8, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}},
       PoolingCalculatedParams{1, 1, 8, 8, {0, 1, 0, 1}, false}},
      {"depthwise keeps channels", LayerType::DepthwiseConv2D, depthwise_conv2d_params(), Shape{8, 8, 3},
       Shape{8, 8, 3}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}}, no_pool(8, 8)},
      // Transposed: out = in * stride; padding (4 - 2) / 2 = 1 each side.
      {"transposed", LayerType::Conv2DTranspose, conv2d_transpose_params(6, {{"kernel_size", 4}}), Shape{4, 5, 3},
       Shape{8, 10, 6}, ConvCalculatedParams{8, 10, {1, 1, 1, 1}}, no_pool(8, 10)},
      // Kernel 3, stride 2: padding max(3 - 2, 0) / 2 = 0.
      {"depthwise transposed", LayerType::DepthwiseConv2DTranspose, depthwise_conv2d_transpose_params(),
       Shape{4, 4, 3}, Shape{8, 8, 3}, ConvCalculatedParams{8, 8, {0, 0, 0, 0}}, no_pool(8, 8)},
      // First generation: a negative pooling stride stands for the window (2).
      {"convolutional max pool", LayerType::Convolutional,
       convolutional_params(4, {{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2},
                                {"pooling_stride_x", -1}, {"pooling_stride_y", -1}}),
       Shape{8, 8, 3}, Shape{4, 4, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}},
       PoolingCalculatedParams{2, 2, 4, 4, {0, 0, 0, 0}, false}},
      // Pooling stride 1 with window 3: 8 -> 8, padding 7 + 3 - 8 = 2 (1/1).
      {"convolutional pool stride 1", LayerType::Convolutional,
       convolutional_params(4, {{"pool_type", 1}, {"pooling_width", 3}, {"pooling_height", 3},
                                {"pooling_stride_x", 1}, {"pooling_stride_y", 1}}),
       Shape{8, 8, 3}, Shape{8, 8, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}},
       PoolingCalculatedParams{1, 1, 8, 8, {1, 1, 1, 1}, false}},
      {"convolutional global average", LayerType::Convolutional,
       convolutional_params(4, {{"pool_type", 2}, {"pooling_width", -1}, {"pooling_height", -1}}), Shape{8, 8, 3},
       Shape{1, 1, 4}, ConvCalculatedParams{8, 8, {1, 1, 1, 1}}, PoolingCalculatedParams{1, 1, 1, 1, {}, true}},
      // Non-square kernel: x (8 - 3) + 1 = 6, y (8 - 5) + 1 = 4.
      {"separable valid", LayerType::SeparableConvolutional,
       separable_convolutional_params(4, {{"padding", 0}, {"kernel_height", 5}}), Shape{8, 8, 3}, Shape{6, 4, 4},
       ConvCalculatedParams{6, 4, {0, 0, 0, 0}}, no_pool(6, 4)},
      // The HRC probe: 8x8, Same, kernel 3, stride 2 -> 4x4 (padding 3*2 + 3 - 8 = 1,
      // trailing), then max pool 2/2 -> 2x2.
      {"input convolutional probe", LayerType::InputConvolutional, input_convolutional_params(), Shape(),
       Shape{2, 2, 1}, ConvCalculatedParams{4, 4, {0, 1, 0, 1}},
       PoolingCalculatedParams{2, 2, 2, 2, {0, 0, 0, 0}, false}},
      {"input data", LayerType::InputData, input_params(8, 6, 3), Shape(), Shape{8, 6, 3}, {}, {}},
      {"fully connected", LayerType::FullyConnected, fully_connected_params(10), Shape{4, 4, 2}, Shape{1, 1, 10}, {}, {}},
      {"dense1d", LayerType::Dense1D, dense1d_params(5), Shape{4, 4, 2}, Shape{1, 1, 5}, {}, {}},
      {"dense2d", LayerType::Dense2D, {{"units", 7}}, Shape{8, 6, 3}, Shape{8, 6, 7}, {}, {}},
      {"extract token", LayerType::ExtractToken, {}, Shape{8, 6, 3}, Shape{1, 1, 3}, {}, {}},
      {"dequantizer", LayerType::Dequantizer, {}, Shape{8, 6, 3}, Shape{8, 6, 3}, {}, {}},
      {"buffer temp conv", LayerType::BufferTempConv, buffer_temp_conv_params(4), Shape{8, 6, 3}, Shape{8, 6, 4}, {}, {}},
      {"depthwise buffer temp conv", LayerType::DepthwiseBufferTempConv, depthwise_buffer_temp_conv_params(),
       Shape{8, 6, 3}, Shape{8, 6, 3}, {}, {}},
      {"stateful recurrent", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(16, 12), Shape{8, 1, 3},
       Shape{8, 1, 12}, {}, {}},
  };
}

// Puts an InputData of the case's input shape in front of the layer when the case has one.
// Otherwise the layer under test is itself the model's input layer and reads no inbound. The layer
// is always named "layer", so the test can look it up.
std::unique_ptr<Model> model_for(ShapeCase const& c) {
  ModelBuilder b;
  if (c.input.ndims() != 0) b.input(c.input[0], c.input[1], c.input[2]);
  b.add("layer", c.type, c.params);
  return b.release();
}

// Builds one model per case and compares the output shape, the input shape (only when an InputData
// was put in front) and any calculated convolution and pooling parameters.
TEST(LayerShapes, OutputAndComputedParameters) {
  for (auto const& c : shape_cases()) {
    SCOPED_TRACE(c.what);
    auto model = model_for(c);
    auto layer = model->get_layer("layer");
    EXPECT_EQ(describe(layer->output_dimensions()), describe(c.output));
    if (c.input.ndims() != 0) {
      EXPECT_EQ(describe(layer->input_dimensions().at(0)), describe(c.input));
    }
    // dynamic_cast yields null for layers without that geometry, such as dense and input-data
    // layers. Presence is compared against the case's optionals before anything is dereferenced.
    auto const* conv = dynamic_cast<HasConvParams const*>(layer.get());
    auto const* pool = dynamic_cast<HasPoolParams const*>(layer.get());
    // ASSERT returns from the whole test on a mismatch, so later cases do not run. This keeps
    // c.conv-> and c.pool-> below from touching an empty optional.
    ASSERT_EQ(conv != nullptr, c.conv.has_value());
    ASSERT_EQ(pool != nullptr, c.pool.has_value());
    if (conv) {
      auto const& got = conv->conv_calculated_params();
      EXPECT_EQ(got.out_width, c.conv->out_width);
      EXPECT_EQ(got.out_height, c.conv->out_height);
      EXPECT_EQ(got.padding, c.conv->padding);
    }
    if (pool) {
      auto const& got = pool->pool_calculated_params();
      EXPECT_EQ(got.stride_x, c.pool->stride_x);
      EXPECT_EQ(got.stride_y, c.pool->stride_y);
      EXPECT_EQ(got.out_width, c.pool->out_width);
      EXPECT_EQ(got.out_height, c.pool->out_height);
      EXPECT_EQ(got.padding, c.pool->padding);
      EXPECT_EQ(got.global, c.pool->global);
    }
  }
}

// same_axis, valid_axis and transposed_axis take (input length, kernel, stride) and give {out,
// lead, trail}. Two examples: same_axis(4, 7, 1) pads (4-1)*1 + 7 - 4 = 6, split 3/3;
// transposed_axis(5, 5, 1) pads (5 - 1) / 2 = 2 on each side.
TEST(LayerShapes, AxisArithmetic) {
  struct Case {
    const char* what;
    // got is computed when the array is initialised, so a throw from these calls would surface
    // before any case is traced.
    AxisGeometry got, want;
  };
  // valid_axis(3, 3, 2) gives (3 - 3) / 2 + 1 = 1. same_axis(8, 2, 2) gives ceil(8/2) = 4 with 3*2
  // + 2 - 8 = 0 padding.
  const Case cases[] = {
      {"same 1", same_axis(1, 3, 1), {1, 1, 1}},
      {"same exact", same_axis(8, 2, 2), {4, 0, 0}},
      {"same kernel 1 stride 2", same_axis(7, 1, 2), {4, 0, 0}},
      {"same big kernel", same_axis(4, 7, 1), {4, 3, 3}},
      {"valid smaller than kernel", valid_axis(2, 3, 1), {0, 0, 0}},
      {"valid equal", valid_axis(3, 3, 2), {1, 0, 0}},
      {"transposed kernel below stride", transposed_axis(5, 1, 2), {10, 0, 0}},
      {"transposed", transposed_axis(5, 5, 1), {5, 2, 2}},
      // Values the rules refuse never break the arithmetic.
      {"stride 0 counts as 1", same_axis(5, 3, 0), {5, 1, 1}},
      {"negative kernel counts as 0", valid_axis(5, -4, 1), {6, 0, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.out, c.want.out);
    EXPECT_EQ(c.got.lead, c.want.lead);
    EXPECT_EQ(c.got.trail, c.want.trail);
  }
  // 2^31 input positions times stride 2 is 2^32, one past the largest 32-bit unsigned value. The
  // call must throw invalid_argument rather than wrap.
  EXPECT_THROW(transposed_axis(0x80000000u, 3, 2), std::invalid_argument);
}

// A layer whose output would have no element is refused when it is added, naming it,
// its output and its input; the model keeps what it held and takes further layers. Every
// empty output comes from a kernel that does not fit its input without padding, whatever
// comes after it (stride, pooling); a kernel the size of its input gives one position.
TEST(LayerShapes, EmptyOutputIsRefusedAtAdd) {
  // padding 0 selects Valid, so the kernel must fit inside the input.
  const Params valid = {{"padding", 0}};
  const Params max2 = {{"padding", 0}, {"pool_type", 1}, {"pool_size", 2}};
  struct Case {
    const char* what;
    Shape input;  // of the InputData in front; Shape() for an input layer alone
    LayerType type;
    Params params;
    // An empty string marks a case the model accepts.
    std::string refusal;  // "" when the layer is added
  };
  const Case cases[] = {
      {"3x3 on 2x2x4", Shape{2, 2, 4}, LayerType::Conv2D, conv2d_params(8, valid),
       "Layer 'layer': its output shape (0, 0, 8) is empty (input shape (2, 2, 4))"},
      {"3x3 on 3x3x4", Shape{3, 3, 4}, LayerType::Conv2D, conv2d_params(8, valid), ""},
      // One axis is enough: (8 - 3) + 1 columns, no row.
      {"3x3 on 8x2", Shape{8, 2, 1}, LayerType::Conv2D, conv2d_params(8, valid),
       "Layer 'layer': its output shape (6, 0, 8) is empty (input shape (8, 2, 1))"},
      {"stride 2", Shape{2, 2, 4}, LayerType::Conv2D, conv2d_params(8, with(valid, {{"kernel_stride", 2}})),
       "Layer 'layer': its output shape (0, 0, 8) is empty (input shape (2, 2, 4))"},
      {"max pooled", Shape{2, 2, 4}, LayerType::Conv2D, conv2d_params(8, max2),
       "Layer 'layer': its output shape (0, 0, 8) is empty (input shape (2, 2, 4))"},
      {"same", Shape{2, 2, 4}, LayerType::Conv2D, conv2d_params(8, {{"kernel_size", 5}}), ""},
      // A global average of no value is no value; over one position it is that value.
      {"global average", Shape{2, 2, 4}, LayerType::Conv2D,
       conv2d_params(8, {{"padding", 0}, {"pool_type", 2}, {"pool_size", -1}}),
       "Layer 'layer': its output shape (0, 0, 8) is empty (input shape (2, 2, 4))"},
      {"global average of one position", Shape{3, 3, 4}, LayerType::Conv2D,
       conv2d_params(8, {{"padding", 0}, {"pool_type", 2}, {"pool_size", -1}}), ""},
      {"depthwise 5x5 on 4x4x3", Shape{4, 4, 3}, LayerType::DepthwiseConv2D,
       depthwise_conv2d_params({{"padding", 0}, {"kernel_size", 5}}),
       "Layer 'layer': its output shape (0, 0, 3) is empty (input shape (4, 4, 3))"},
      {"input convolution", Shape(), LayerType::InputConv2D, input_conv2d_params(2, 5, 3, 8, valid),
       "Layer 'layer': its output shape (0, 3, 8) is empty (input shape (2, 5, 3))"},
      // First generation: width and height apart.
      {"3x5 on 4x4", Shape{4, 4, 2}, LayerType::Convolutional,
       convolutional_params(6, {{"padding", 0}, {"kernel_height", 5}}),
       "Layer 'layer': its output shape (2, 0, 6) is empty (input shape (4, 4, 2))"},
      {"3x4 on 4x4", Shape{4, 4, 2}, LayerType::Convolutional,
       convolutional_params(6, {{"padding", 0}, {"kernel_height", 4}}), ""},
      {"first-generation global average", Shape{4, 4, 2}, LayerType::Convolutional,
       convolutional_params(6, {{"padding", 0}, {"kernel_height", 5}, {"pool_type", 2},
                                {"pooling_width", -1}, {"pooling_height", -1}}),
       "Layer 'layer': its output shape (0, 0, 6) is empty (input shape (4, 4, 2))"},
      {"separable", Shape{2, 2, 2}, LayerType::SeparableConvolutional, separable_convolutional_params(4, valid),
       "Layer 'layer': its output shape (0, 0, 4) is empty (input shape (2, 2, 2))"},
      {"first-generation input convolution", Shape(), LayerType::InputConvolutional,
       input_convolutional_params({{"padding", 0}, {"input_width", 2}, {"input_height", 2}}),
       "Layer 'layer': its output shape (0, 0, 1) is empty (input shape (2, 2, 1))"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    if (c.input.ndims() > 0) b.input(c.input[0], c.input[1], c.input[2]);
    // before is 1 when an InputData was put in front and 0 when the layer under test is an input
    // layer on its own.
    const size_t before = b.model().layer_count();
    // The layer is made loose and then added, so the test still holds it after a refused add and
    // can inspect its state.
    auto layer = make_layer(c.type, c.params, "layer");
    // For an accepted case, the only check is that the built output has at least one element.
    if (c.refusal.empty()) {
      b.model().add(layer);
      EXPECT_GT(layer->output_dimensions().num_elements(), 0u);
      continue;
    }
    // The refusal throws invalid_argument whose text names the layer, its empty output shape and
    // its input shape exactly.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(layer); }), c.refusal);
    // A refused add leaves no partial state: the layer count is unchanged, the layer stays
    // unbuilt, and no default variables were created.
    EXPECT_EQ(b.model().layer_count(), before);
    EXPECT_FALSE(static_cast<LayerImpl&>(*layer).is_built());
    EXPECT_TRUE(layer->variables()->names().empty());
    // Without an InputData there is no "input" layer to look at, so the link checks below are
    // skipped.
    if (before == 0) continue;
    // The input must not have gained an outbound link to the refused layer.
    EXPECT_TRUE(b["input"]->outbound_layers().empty());
    // The model takes a layer that fits, which reads the input.
    b.add("fits", LayerType::Conv2D, conv2d_params(8));
    // Its only inbound is the input, so the refused layer was not left as the layer that later
    // adds read from.
    EXPECT_EQ(b["fits"]->inbound_layers(), b.list({"input"}));
    EXPECT_EQ(b.model().output_shape(), (Shape{c.input[0], c.input[1], 8}));
  }
}

// Read, an output of more than 4294967295 elements names its layer and its exact size;
// a layer added after it, which reads it, is refused with that text. One of exactly
// 4294967295 elements is a shape (only read: nothing of that size is allocated).
TEST(LayerShapes, OutputAboveFourGigaElementsNamesItsLayer) {
  // Suffix shared by every oversized-output message; the number shown is 2^32 - 1.
  const char* const over = " exceeds maximum shape size (4294967295)";
  struct Case {
    uint32_t width, height, channels;
    // Text of the exact element count the message must carry.
    const char* size;  // null: the output fits
  };
  const Case cases[] = {
      {65536, 65536, 1, "4294967296"},
      {100000, 100000, 3, "30000000000"},
      // Past 2^64.
      {0x7fffffff, 0x7fffffff, 0x7fffffff, "9903520300447984150353281023"},
      // 65537 x 65535 = 2^32 - 1.
      {65537, 65535, 1, nullptr},
  };
  for (auto const& c : cases) {
    ModelBuilder b;
    // Named "in", 8 bits, unsigned. The input layer is the layer whose own output is too large.
    b.input(c.width, c.height, c.channels, 8, false, "in");
    if (c.size == nullptr) {
      EXPECT_EQ(b["in"]->output_dimensions(), (Shape{c.width, c.height, c.channels}));
      // A shape that fits gives an empty refusal text and a normal output_dimensions.
      EXPECT_EQ(dynamic_cast<LayerImpl&>(*b["in"]).output_size_refusal(), "");
      continue;
    }
    const std::string expected = std::string("Layer 'in': Tensor shape size ") + c.size + over;
    // output_size_refusal returns the text without throwing. output_dimensions throws
    // runtime_error with the same text.
    EXPECT_EQ(dynamic_cast<LayerImpl&>(*b["in"]).output_size_refusal(), expected);
    EXPECT_EQ(message_of<std::runtime_error>([&] { b["in"]->output_dimensions(); }), expected);
    // Adding any consumer reads the oversized output and fails with the producer's message,
    // whatever the consumer's type.
    EXPECT_EQ(message_of<std::runtime_error>([&] { b.add("dense", LayerType::Dense1D, dense1d_params(8)); }),
              expected);
    EXPECT_EQ(message_of<std::runtime_error>([&] { b.add("conv", LayerType::Conv2D, conv2d_params(8)); }), expected);
    // Neither refused consumer stayed in the model.
    EXPECT_EQ(b.model().layers().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------
// Kinds, bit widths and flags

struct KindCase {
  LayerType type;
  ComponentKind kind;
  // splittable, depthwise and input_layer are compared against the layer's answers of the same
  // names.
  bool splittable, depthwise, input_layer;
  // In the table, the types listed before Conv2D report 1 and the rest report 2.
  int data_mode;
};

// The layers are made loose with empty parameters, so kind, flags and data mode must be answerable
// without building or any parameter.
TEST(LayerKinds, EveryTypeAnswersItsKind) {
  const KindCase cases[] = {
      {LayerType::InputData, ComponentKind::NONE, false, false, true, 1},
      {LayerType::InputConvolutional, ComponentKind::HRC, false, false, true, 1},
      {LayerType::FullyConnected, ComponentKind::FNP, false, false, false, 1},
      {LayerType::Convolutional, ComponentKind::CNP, true, false, false, 1},
      {LayerType::SeparableConvolutional, ComponentKind::CNP, true, false, false, 1},
      {LayerType::Add, ComponentKind::SKIP_DMA, false, false, false, 1},
      {LayerType::Dense2D, ComponentKind::NONE, false, false, false, 1},
      {LayerType::Concatenate, ComponentKind::SKIP_DMA, false, false, false, 1},
      {LayerType::Conv2D, ComponentKind::CNP, true, false, false, 2},
      {LayerType::InputConv2D, ComponentKind::HRC, false, false, true, 2},
      {LayerType::DepthwiseConv2D, ComponentKind::CNP, true, true, false, 2},
      {LayerType::Conv2DTranspose, ComponentKind::CNP, true, false, false, 2},
      {LayerType::ExtractToken, ComponentKind::NONE, false, false, false, 2},
      {LayerType::Dequantizer, ComponentKind::NONE, false, false, false, 2},
      {LayerType::DepthwiseConv2DTranspose, ComponentKind::CNP, true, true, false, 2},
      {LayerType::BufferTempConv, ComponentKind::TNP_B, true, false, false, 2},
      {LayerType::DepthwiseBufferTempConv, ComponentKind::TNP_B, true, true, false, 2},
      {LayerType::StatefulRecurrentLegacy, ComponentKind::TNP_R, false, false, false, 2},
      {LayerType::Dense1D, ComponentKind::FNP, false, false, false, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto layer = make_layer(c.type, {}, "l");
    // Each value 0 to 7 is tried as a ComponentKind. Only the case's own kind may answer true, and
    // that includes NONE for layers with no component.
    for (uint32_t k = 0; k <= 7; ++k) {
      EXPECT_EQ(layer->is_target_component(static_cast<ComponentKind>(k)), static_cast<ComponentKind>(k) == c.kind)
          << "kind " << k;
    }
    EXPECT_EQ(layer->splittable(), c.splittable);
    EXPECT_EQ(layer->is_depthwise(), c.depthwise);
    EXPECT_EQ(layer->is_input_layer(), c.input_layer);
    EXPECT_EQ(layer->data_mode(), c.data_mode);
    EXPECT_EQ(layer->params()->layer_type(), c.type);
  }
}

TEST(LayerKinds, FactoryGivesNoLayerForUnknownTypes) {
  // LayerParams::create accepts these raw values, but Layer::create must return null for them
  // instead of a layer.
  for (uint32_t value : {0u, 8u, 11u, 13u, 24u, 26u}) {
    EXPECT_EQ(Layer::create(*LayerParams::create(static_cast<LayerType>(value), {}), "x"), nullptr) << value;
  }
}

struct BitsCase {
  const char* what;
  LayerType type;
  Params params;
  // Bits and signedness given to the InputData in front of the layer under test.
  int input_bits;  // of the InputData in front
  bool input_signed;
  uint8_t want_in, want_out;
  bool want_signed;
  // Expected format_code. In every row it is 2 when the InputData is signed and 1 when it is
  // unsigned.
  int want_format;
};

// Rows with no activation produce 32-bit signed output. With an activation, the output width comes
// from output_bits or act_bits, or otherwise follows the input. ExtractToken passes the input's
// bits and sign through unchanged.
TEST(LayerBits, WidthsSignednessAndFormat) {
  const BitsCase cases[] = {
      {"conv2d relu", LayerType::Conv2D, conv2d_params(4), 8, false, 8, 8, false, 1},
      {"conv2d no activation", LayerType::Conv2D, conv2d_params(4, {{"activation", 0}}), 8, true, 8, 32, true, 2},
      {"conv2d output_bits", LayerType::Conv2D, conv2d_params(4, {{"output_bits", 4}}), 4, false, 4, 4, false, 1},
      {"convolutional act_bits", LayerType::Convolutional, convolutional_params(4, {{"act_bits", 2}}), 8, false, 8, 2,
       false, 1},
      {"convolutional no activation", LayerType::Convolutional, convolutional_params(4, {{"activation", 0}}), 8, false,
       8, 32, true, 1},
      {"fully connected", LayerType::FullyConnected, fully_connected_params(3, {{"act_bits", 4}}), 1, false, 1, 4,
       false, 1},
      {"dequantizer", LayerType::Dequantizer, {}, 8, false, 8, 32, true, 1},
      {"dense1d no activation", LayerType::Dense1D, dense1d_params(3, {{"activation", 0}}), 8, false, 8, 32, true, 1},
      {"recurrent 16-bit input", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(4, 4), 16, true, 16,
       32, true, 2},
      {"extract token passes through", LayerType::ExtractToken, {}, 4, true, 4, 4, true, 2},
      {"buffer temp conv output_bits", LayerType::BufferTempConv, buffer_temp_conv_params(4, {{"output_bits", 16}}),
       8, false, 8, 16, false, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    b.input(4, 4, 3, c.input_bits, c.input_signed);
    auto layer = b.add("layer", c.type, c.params);
    EXPECT_EQ(layer->input_bits(), c.want_in);
    EXPECT_EQ(layer->output_bits(), c.want_out);
    EXPECT_EQ(layer->output_signed(), c.want_signed);
    EXPECT_EQ(layer->format_code(), c.want_format);
  }
}

TEST(LayerBits, InputLayers) {
  ModelBuilder b;
  // An InputData reports its own bits and sign for both input and output.
  b.input(4, 4, 1, 16, true);
  auto input = b["input"];
  EXPECT_EQ(input->input_bits(), 16);
  EXPECT_EQ(input->output_bits(), 16);
  EXPECT_TRUE(input->output_signed());
  EXPECT_EQ(input->format_code(), 2);

  // HRC layers without inbound read 8-bit data; their format follows "input_signed".
  auto probe = hrc_probe_model();
  auto conv = probe->get_layer("inputconv");
  EXPECT_EQ(conv->input_bits(), 8);
  EXPECT_EQ(conv->output_bits(), 1);  // act_bits
  EXPECT_EQ(conv->format_code(), 1);
  // Behind an InputData, the InputData's signedness counts.
  auto behind = single_layer_model(LayerType::InputConv2D, input_conv2d_params(8, 8, 3, 4, {{"input_signed", 1}}));
  EXPECT_EQ(behind->get_layer("layer")->format_code(), 1);
  // With nothing in front, the layer's own "input_signed" parameter sets the format to 2.
  ModelBuilder alone;
  auto hrc = alone.add("hrc", LayerType::InputConv2D, input_conv2d_params(8, 8, 3, 4, {{"input_signed", 1}}));
  EXPECT_EQ(hrc->input_bits(), 8);
  EXPECT_EQ(hrc->format_code(), 2);

  // A layer that was never added has no input.
  auto loose = make_layer(LayerType::Conv2D, conv2d_params(4), "loose");
  // Format 0 and 0 input bits mean the layer is not connected to anything.
  EXPECT_EQ(loose->format_code(), 0);
  EXPECT_EQ(loose->input_bits(), 0);
}

TEST(LayerBits, MergeLayers) {
  ModelBuilder b;
  b.input(4, 4, 2, 8, true);
  // No activation with "output_bits" 6 gives 6-bit signed outputs; output_bits takes precedence
  // over the 32 bits a missing activation gives.
  b.add("a", LayerType::Conv2D, conv2d_params(2, {{"activation", 0}, {"output_bits", 6}}));
  b.add("b", LayerType::Conv2D, conv2d_params(2, {{"activation", 0}, {"output_bits", 6}}));
  auto add = b.add_merge("add", "b", "a");
  auto cat = b.concat("cat", "b", "a");
  // Add reads the 6-bit inputs and reports 8-bit output. Concatenate keeps the first input's 6
  // bits and sign, and its channels add up to 2 + 2 = 4.
  EXPECT_EQ(add->output_bits(), 8);
  EXPECT_EQ(add->input_bits(), 6);
  EXPECT_EQ(cat->output_bits(), 6);  // passes the first input through
  EXPECT_TRUE(cat->output_signed());
  EXPECT_EQ(describe(cat->output_dimensions()), "(4, 4, 4)");
  // output_bits is read from the parameters when asked, so changing it after the build takes
  // effect at once.
  add->params()->set("output_bits", 16);
  EXPECT_EQ(add->output_bits(), 16);
}

TEST(LayerFlags, ActivationAndPoolingFollowTheParameters) {
  // activation 2 selects LUT, and pool_type 1 selects Max.
  auto layer = make_layer(LayerType::Conv2D, conv2d_params(4, {{"activation", 2}, {"pool_type", 1}}), "c");
  EXPECT_TRUE(layer->has_activation());
  EXPECT_TRUE(layer->has_activation_type(ActivationType::LUT));
  EXPECT_FALSE(layer->has_activation_type(ActivationType::ReLU));
  EXPECT_TRUE(layer->has_pool_type(PoolType::Max));
  // The flags follow parameter changes made after the layer exists. activation 0 reads as
  // NoActivation, and pool_type 2 reads as Average.
  layer->params()->set("activation", 0);
  layer->params()->set("pool_type", 2);
  EXPECT_FALSE(layer->has_activation());
  EXPECT_TRUE(layer->has_activation_type(ActivationType::NoActivation));
  EXPECT_TRUE(layer->has_pool_type(PoolType::Average));

  // Missing keys count as 0.
  auto bare = make_layer(LayerType::Add, {}, "a");
  EXPECT_FALSE(bare->has_activation());
  EXPECT_TRUE(bare->has_activation_type(ActivationType::NoActivation));
  EXPECT_TRUE(bare->has_pool_type(PoolType::NoPooling));
}

TEST(LayerFlags, ParametersAreTheLayersOwnCopy) {
  auto params = LayerParams::create(LayerType::Conv2D, conv2d_params(4));
  // Layer::create copies the parameters, so the later change to params leaves the layer's
  // "filters" at 4.
  auto layer = Layer::create(*params, "c");
  params->set("filters", 99);
  EXPECT_EQ(layer->params()->get("filters"), 4);
  EXPECT_EQ(layer->get_name(), "c");
}

// MAC counts come from the built geometry and input shape; a layer that was never added reports 0.
TEST(LayerMacs, PerFamily) {
  struct Case {
    const char* what;
    LayerType type;
    Params params;
    Shape input;
    uint64_t macs;
  };
  const Case cases[] = {
      // 8*8 positions x 3*3*3 x 16 filters.
      {"conv2d", LayerType::Conv2D, conv2d_params(16), Shape{8, 8, 3}, 8ull * 8 * 9 * 3 * 16},
      // Pooling does not change the convolution's positions.
      {"conv2d pooled", LayerType::Conv2D, conv2d_params(16, {{"pool_type", 1}, {"pool_size", 2}}), Shape{8, 8, 3},
       8ull * 8 * 9 * 3 * 16},
      {"depthwise", LayerType::DepthwiseConv2D, depthwise_conv2d_params(), Shape{8, 8, 3}, 8ull * 8 * 3 * 9},
      // Every input position meets the whole 3x3x3x2 kernel.
      {"transposed", LayerType::Conv2DTranspose, conv2d_transpose_params(2), Shape{4, 4, 3}, 16ull * 9 * 3 * 2},
      // 6x6 positions x (3*3*3 depthwise + 3*4 pointwise).
      {"separable", LayerType::SeparableConvolutional, separable_convolutional_params(4, {{"padding", 0}}),
       Shape{8, 8, 3}, 36ull * (27 + 12)},
      {"dense1d", LayerType::Dense1D, dense1d_params(3), Shape{4, 4, 2}, 32ull * 3},
      {"fully connected", LayerType::FullyConnected, fully_connected_params(3), Shape{4, 4, 2}, 32ull * 3},
      // 4*4*2 inputs x fifo 2 x 5 filters.
      {"buffer temp conv", LayerType::BufferTempConv, buffer_temp_conv_params(5), Shape{4, 4, 2}, 32ull * 2 * 5},
      {"dequantizer", LayerType::Dequantizer, {}, Shape{4, 4, 2}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // single_layer_model puts an InputData of the case's shape in front of the layer, which it
    // names "layer".
    auto model = single_layer_model(c.type, c.params, c.input[0], c.input[1], c.input[2]);
    EXPECT_EQ(model->get_layer("layer")->macs(), c.macs);
  }
  // A loose layer has no input, so its count is 0 rather than an error.
  EXPECT_EQ(make_layer(LayerType::Conv2D, conv2d_params(4), "loose")->macs(), 0u);
}

// ---------------------------------------------------------------------------------------
// Default variables

struct WantedVariable {
  const char* name;
  TensorType type;
  // Expected dimensions; second-generation weights are [kh, kw, C, F] and first-generation weights
  // are [F, C, kh, kw].
  Shape shape;
  Layout layout;
  // Value every element must hold after the build.
  double fill;
};

// Reads element i as a double according to the tensor's type. Any type not listed, including the
// int4, int2 and bit weights in the tables, is read as int8.
double element(Dense const& t, size_t i) {
  switch (t.type()) {
    case TensorType::float32: return t.at_index<float>(i);
    case TensorType::int32: return t.at_index<int32_t>(i);
    case TensorType::int16: return t.at_index<int16_t>(i);
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return t.at_index<uint8_t>(i);
    default: return t.at_index<int8_t>(i);
  }
}

struct VariablesCase {
  const char* what;
  LayerType type;
  Params params;
  std::vector<WantedVariable> vars;
};

// Per-filter variables of the second-generation layers, in the order names() must return them,
// since the test compares names as an ordered list. output_scales starts at 1 and the rest at 0.
// Only ReLU layers add max_value and max_value_shift.
std::vector<WantedVariable> v2_per_filter(uint32_t n, bool relu) {
  std::vector<WantedVariable> v = {{"bias", TensorType::int8, Shape{n}, Layout::RowMajor, 0},
                            {"bias_shift", TensorType::uint8, Shape{n}, Layout::RowMajor, 0},
                            {"output_shift", TensorType::int8, Shape{n}, Layout::RowMajor, 0},
                            {"output_scales", TensorType::uint8, Shape{n}, Layout::RowMajor, 1}};
  if (relu) {
    v.push_back({"max_value", TensorType::uint8, Shape{n}, Layout::RowMajor, 0});
    v.push_back({"max_value_shift", TensorType::uint8, Shape{n}, Layout::RowMajor, 0});
  }
  return v;
}

// Takes a by value and appends b, keeping both orders, so the expected name order can be built up
// piece by piece.
std::vector<WantedVariable> concat(std::vector<WantedVariable> a, std::vector<WantedVariable> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every case runs on a 4 x 4 x 2 input (C = 2).
std::vector<VariablesCase> variables_cases() {
  const auto R = Layout::RowMajor;
  const auto C = Layout::ColMajor;
  // Empty lists expect no variables at all. "weights_bits" picks the weight type: 4 gives int4, 2
  // gives int2, 1 gives bit, and no key gives int8 on second-generation layers.
  return {
      {"input data", LayerType::InputData, {}, {}},
      {"fully connected", LayerType::FullyConnected, fully_connected_params(3),
       {{"weights", TensorType::bit, Shape{3, 32}, C, 0},
        {"threshold", TensorType::int32, Shape{3}, R, 0},
        {"act_step", TensorType::float32, Shape{3}, R, 1.0},
        {"threshold_learning", TensorType::int32, Shape{3}, R, 0},
        {"thswap", TensorType::int32, Shape{3}, R, 0}}},
      {"convolutional", LayerType::Convolutional, convolutional_params(5),
       {{"weights", TensorType::int4, Shape{5, 2, 3, 3}, C, 0},
        {"threshold", TensorType::int32, Shape{5}, R, 0},
        {"act_step", TensorType::float32, Shape{5}, R, 1.0}}},
      {"separable", LayerType::SeparableConvolutional, separable_convolutional_params(5, {{"weights_bits", 2}}),
       {{"weights", TensorType::int2, Shape{1, 2, 3, 3}, C, 0},
        {"weights_pw", TensorType::int2, Shape{5, 2, 1, 1}, C, 0},
        {"threshold", TensorType::int32, Shape{5}, R, 0},
        {"act_step", TensorType::float32, Shape{5}, R, 1.0}}},
      {"add", LayerType::Add, {}, {}},  // built separately below (two inputs)
      {"dense2d", LayerType::Dense2D, {{"units", 2}}, {}},
      {"conv2d relu", LayerType::Conv2D, conv2d_params(5),
       concat({{"weights", TensorType::int8, Shape{3, 3, 2, 5}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(5, true))},
      {"conv2d lut 4-bit", LayerType::Conv2D, conv2d_params(5, {{"activation", 2}, {"weights_bits", 4}}),
       concat(concat({{"weights", TensorType::int4, Shape{3, 3, 2, 5}, R, 0},
                      {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
                     v2_per_filter(5, false)),
              {{"activation_shift", TensorType::int8, Shape{5}, R, 0},
               {"activation_scales", TensorType::uint8, Shape{5}, R, 0},
               {"lut_values", TensorType::int32, Shape{2048}, R, 0}})},
      {"conv2d no activation", LayerType::Conv2D, conv2d_params(5, {{"activation", 0}, {"weights_bits", 1}}),
       concat({{"weights", TensorType::bit, Shape{3, 3, 2, 5}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(5, false))},
      {"input conv2d", LayerType::InputConv2D, input_conv2d_params(4, 4, 2, 5),
       concat({{"weights", TensorType::int8, Shape{3, 3, 2, 5}, R, 0},
               {"padding_value", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(5, true))},
      {"depthwise", LayerType::DepthwiseConv2D, depthwise_conv2d_params({{"weights_bits", 4}}),
       concat({{"weights", TensorType::int4, Shape{3, 3, 1, 2}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(2, true))},
      {"transposed", LayerType::Conv2DTranspose, conv2d_transpose_params(5),
       concat({{"weights", TensorType::int8, Shape{3, 3, 2, 5}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(5, true))},
      {"depthwise transposed", LayerType::DepthwiseConv2DTranspose, depthwise_conv2d_transpose_params(),
       concat({{"weights", TensorType::int8, Shape{3, 3, 1, 2}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(2, true))},
      {"extract token", LayerType::ExtractToken, {}, {}},
      {"dequantizer", LayerType::Dequantizer, {}, {{"scales", TensorType::float32, Shape{2}, R, 1.0}}},
      // fifo 2 x 2 channels = 4 rows.
      {"buffer temp conv", LayerType::BufferTempConv, buffer_temp_conv_params(5),
       concat({{"weights", TensorType::int8, Shape{1, 1, 4, 5}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(5, true))},
      {"depthwise buffer temp conv", LayerType::DepthwiseBufferTempConv,
       depthwise_buffer_temp_conv_params({{"fifo_size", 3}}),
       concat({{"weights", TensorType::int8, Shape{1, 1, 3, 2}, R, 0},
               {"input_shift", TensorType::uint8, Shape{2}, R, 0}},
              v2_per_filter(2, true))},
      {"stateful recurrent", LayerType::StatefulRecurrentLegacy, stateful_recurrent_params(4, 4), {}},
      // 4*4*2 = 32 inputs; no lookup-table variables on a dense layer.
      {"dense1d", LayerType::Dense1D, dense1d_params(3, {{"weights_bits", 4}}),
       concat({{"weights", TensorType::int4, Shape{32, 3}, R, 0},
               {"input_shift", TensorType::uint8, Shape{32}, R, 0}},
              v2_per_filter(3, true))},
      {"dense1d lut", LayerType::Dense1D, dense1d_params(3, {{"activation", 2}}),
       concat({{"weights", TensorType::int8, Shape{32, 3}, R, 0},
               {"input_shift", TensorType::uint8, Shape{32}, R, 0}},
              v2_per_filter(3, false))},
  };
}

// Compares the ordered name list first. Each wanted variable that exists is then checked for type,
// shape, layout and a uniform fill. A missing variable is skipped because the name comparison has
// already reported it.
void expect_variables(Layer const& layer, std::vector<WantedVariable> const& want) {
  auto const& vars = *layer.variables();
  std::vector<std::string> want_names;
  for (auto const& v : want) want_names.push_back(v.name);
  EXPECT_EQ(vars.names(), want_names);
  for (auto const& v : want) {
    SCOPED_TRACE(v.name);
    if (!vars.has(v.name)) continue;
    auto t = vars.get(v.name);
    EXPECT_EQ(t->type(), v.type);
    EXPECT_EQ(describe(t->dimensions()), describe(v.shape));
    EXPECT_EQ(t->layout(), v.layout);
    bool all = true;
    for (size_t i = 0; i < t->size(); ++i) all = all && element(*t, i) == v.fill;
    EXPECT_TRUE(all) << "every element should be " << v.fill;
  }
}

TEST(LayerVariables, DefaultsCreatedAtBuild) {
  for (auto const& c : variables_cases()) {
    SCOPED_TRACE(c.what);
    // Add needs two inputs and is checked after the loop.
    if (c.type == LayerType::Add) continue;
    // Input layers are built alone, with input_params(4, 4, 2) added to their parameters through
    // with(). Every other type sits behind a 4 x 4 x 2 InputData.
    std::unique_ptr<Model> model = c.type == LayerType::InputData || c.type == LayerType::InputConv2D
                                       ? [&] {
                                           ModelBuilder b;
                                           b.add("layer", c.type, with(c.params, input_params(4, 4, 2)));
                                           return b.release();
                                         }()
                                       : single_layer_model(c.type, c.params, 4, 4, 2);
    expect_variables(*model->get_layer("layer"), c.vars);
  }
  // The probe's input convolution: int8 [kh, kw, C, F] whatever "weights_bits" says.
  ModelBuilder b;
  // Default probe parameters, with a single channel and a single filter.
  auto hrc = b.add("hrc", LayerType::InputConvolutional, input_convolutional_params());
  expect_variables(*hrc, {{"weights", TensorType::int8, Shape{3, 3, 1, 1}, Layout::RowMajor, 0},
                          {"threshold", TensorType::int32, Shape{1}, Layout::RowMajor, 0},
                          {"act_step", TensorType::float32, Shape{1}, Layout::RowMajor, 1.0}});
  // Add: per channel of its inputs.
  ModelBuilder m;
  m.input(4, 4, 2);
  // Two filters make "a" match the input's 2 channels, so Add's three variables each hold one
  // entry per channel.
  m.conv("a", {}, 2);
  auto add = m.add_merge("add", "a", "input");
  expect_variables(*add, {{"a_shift", TensorType::uint8, Shape{2}, Layout::RowMajor, 0},
                          {"b_shift", TensorType::uint8, Shape{2}, Layout::RowMajor, 0},
                          {"output_shift", TensorType::int8, Shape{2}, Layout::RowMajor, 0}});
}

TEST(LayerVariables, HeldVariablesKeepTheirPlaceAndMissingOnesFollow) {
  auto layer = make_layer(LayerType::Dequantizer, {}, "dq");
  const std::vector<float> scales = {0.5f, 2.0f};
  // "extra" is not a default name. It is set first, so it must stay ahead of the defaults after
  // the build.
  layer->variables()->set("extra", Dense::create(TensorType::int8, Shape{1}));
  // 8 is the byte size of the two floats.
  layer->variables()->set("scales", Dense::copy(scales.data(), 8, TensorType::float32, Shape{2}));
  ModelBuilder b;
  b.input(4, 4, 2);
  b.model().add(layer);
  // The build keeps both held variables in place and creates no second "scales".
  EXPECT_EQ(layer->variables()->names(), (std::vector<std::string>{"extra", "scales"}));
  // The held scales keep their values instead of being reset to the default 1.0.
  EXPECT_EQ(layer->variables()->get("scales")->at<float>({1}), 2.0f);
}

TEST(LayerVariables, FirstGenerationWeightsStayFilterFastest) {
  // Weights [F, C, kh, kw] = [2, 3, 1, 1] arriving row-major (as from numpy).
  auto model = single_layer_model(LayerType::Convolutional,
                                  convolutional_params(2, {{"kernel_width", 1}, {"kernel_height", 1}}), 4, 4, 3);
  auto layer = model->get_layer("layer");
  // Row-major values w[f][c] = 10 f + c.
  const std::vector<int8_t> row_major = {0, 1, 2, 10, 11, 12};
  // Set on a built layer, the row-major tensor is converted at once to the column-major layout
  // that first-generation weights use.
  layer->variables()->set("weights", Dense::copy(row_major.data(), 6, TensorType::int8, Shape{2, 3, 1, 1}));
  auto w = layer->variables()->get("weights");
  EXPECT_EQ(w->layout(), Layout::ColMajor);
  EXPECT_EQ(describe(w->dimensions()), "(2, 3, 1, 1)");
  // Filter fastest: channel 0 of filters 0 and 1, then channel 1 ...
  const std::vector<int8_t> storage(w->data<int8_t>(), w->data<int8_t>() + 6);
  // Column-major on (2, 3, 1, 1) puts the first index fastest: storage index f + 2c, so w[1][0] =
  // 10 comes second.
  EXPECT_EQ(storage, (std::vector<int8_t>{0, 10, 1, 11, 2, 12}));

  // Set before the layer is added, the same tensor is normalised when it is built.
  auto loose = make_layer(LayerType::Convolutional, convolutional_params(2, {{"kernel_width", 1}, {"kernel_height", 1}}),
                          "loose");
  loose->variables()->set("weights", Dense::copy(row_major.data(), 6, TensorType::int8, Shape{2, 3, 1, 1}));
  // An unbuilt layer stores what it is given.
  EXPECT_EQ(loose->variables()->get("weights")->layout(), Layout::RowMajor);
  // Adding with an explicit inbound builds the layer, and the build converts the held weights.
  model->add(loose, {model->get_layer("input")});
  auto normalised = loose->variables()->get("weights");
  EXPECT_EQ(normalised->layout(), Layout::ColMajor);
  EXPECT_EQ(std::vector<int8_t>(normalised->data<int8_t>(), normalised->data<int8_t>() + 6),
            (std::vector<int8_t>{0, 10, 1, 11, 2, 12}));
  // The held weights keep first place, and the default threshold and act_step follow it.
  EXPECT_EQ(loose->variables()->names().front(), "weights");
}

// ---------------------------------------------------------------------------------------
// Errors, casts, links and the mapping slot

TEST(LayerErrors, NotBuilt) {
  auto conv = make_layer(LayerType::Conv2D, conv2d_params(4), "c1");
  auto dw = make_layer(LayerType::DepthwiseConv2D, depthwise_conv2d_params(), "dw");
  // Calculated geometry is only available after a build; the message carries the layer name.
  EXPECT_EQ(message_of<std::runtime_error>([&] { dynamic_cast<HasConvParams&>(*conv).conv_calculated_params(); }),
            "The layer c1 is not built");
  EXPECT_EQ(message_of<std::runtime_error>([&] { dynamic_cast<DepthwiseConv2D&>(*dw).pool_calculated_params(); }),
            "The layer dw is not built");
  EXPECT_EQ(message_of<std::runtime_error>([&] { conv->input_dimensions(); }),
            "Cannot get input size before it is set.");
  // output_dimensions on an unbuilt layer gives an empty shape instead of throwing, while
  // input_dimensions throws.
  EXPECT_EQ(conv->output_dimensions().ndims(), 0u);
  EXPECT_FALSE(static_cast<LayerImpl&>(*conv).is_built());
}

TEST(LayerErrors, WrongCastIsBadCast) {
  auto model = single_layer_model(LayerType::Dense1D, dense1d_params(3));
  auto const& dense = *model->get_layer("layer");
  // A dynamic_cast to a reference throws std::bad_cast when the object is not of that type, so
  // these lines check the class of each layer.
  EXPECT_THROW((void)dynamic_cast<Conv2D const&>(dense), std::bad_cast);
  EXPECT_THROW((void)dynamic_cast<HasConvParams const&>(dense), std::bad_cast);
  EXPECT_THROW((void)dynamic_cast<HasPoolParams const&>(dense), std::bad_cast);
  auto conv = make_layer(LayerType::Conv2D, conv2d_params(4), "c");
  EXPECT_THROW((void)dynamic_cast<Convolutional&>(*conv), std::bad_cast);
  EXPECT_THROW((void)dynamic_cast<DepthwiseConv2D&>(*conv), std::bad_cast);
  // The static_cast<LayerImpl&> calls elsewhere in these tests rely on layers made by make_layer
  // being LayerImpl.
  EXPECT_NO_THROW((void)dynamic_cast<LayerImpl&>(*conv));
  auto v1 = make_layer(LayerType::SeparableConvolutional, separable_convolutional_params(4), "s");
  // SeparableConvolutional is its own class and not a Convolutional.
  EXPECT_THROW((void)dynamic_cast<Convolutional&>(*v1), std::bad_cast);
  EXPECT_NO_THROW((void)dynamic_cast<SeparableConvolutional&>(*v1));
}

TEST(LayerErrors, BadParametersRefuseTheBuild) {
  struct Case {
    const char* what;
    LayerType type;
    Params params;
    std::string message;
  };
  const Case cases[] = {
      {"no filters", LayerType::Conv2D, conv2d_params(4, {{"filters", kRemove}}), "LayerParams: no key 'filters'"},
      {"zero filters", LayerType::Conv2D, conv2d_params(0), "Layer 'layer': parameter 'filters' must be positive, got 0"},
      {"no kernel", LayerType::Conv2D, conv2d_params(4, {{"kernel_size", kRemove}}),
       "LayerParams: no key 'kernel_size'"},
      {"negative kernel", LayerType::Conv2D, conv2d_params(4, {{"kernel_size", -3}}),
       "Layer 'layer': parameter 'kernel_size' must be positive, got -3"},
      {"negative units", LayerType::Dense1D, dense1d_params(-1), "Layer 'layer': parameter 'units' must be positive, got -1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    b.input(4, 4, 2);
    auto layer = make_layer(c.type, c.params, "layer");
    // Every refusal throws invalid_argument, and the checks below show it leaves no trace. The
    // model holds only the input, the layer is unbuilt and without variables, and the input has no
    // outbound link.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(layer); }), c.message);
    EXPECT_EQ(b.model().layer_count(), 1u);
    EXPECT_FALSE(static_cast<LayerImpl&>(*layer).is_built());
    EXPECT_TRUE(layer->variables()->names().empty());
    EXPECT_TRUE(b["input"]->outbound_layers().empty());
  }
  // A 2^16 x 2^16 input to a dense layer would need 2^32 weights per neuron.
  ModelBuilder big;
  // 65536 * 32768 * 1 = 2147483648 inputs, so one unit needs weights of shape (2147483648, 1). The
  // add is refused naming that variable.
  big.input(65536, 32768, 1);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { big.add("d", LayerType::Dense1D, dense1d_params(1)); }),
            "Layer 'd': variable 'weights' of shape (2147483648, 1) is too large");
}

TEST(LayerLinks, InboundAndOutboundOrder) {
  // split_graph is a fixture in which layer "s" feeds two branches, l1 -> l2 and r1 -> r2.
  auto b = split_graph();
  // Outbound links list consumers in the order they were added.
  EXPECT_EQ(b["s"]->outbound_layers(), b.list({"l1", "r1"}));
  EXPECT_EQ(b["l1"]->inbound_layers(), b.list({"s"}));
  EXPECT_TRUE(b["r2"]->outbound_layers().empty());
  auto add = b.add_merge("add", "r2", "l2");
  // Inbound order follows the argument order of add_merge, not the order in which the producers
  // were created.
  EXPECT_EQ(add->inbound_layers(), b.list({"r2", "l2"}));
  EXPECT_EQ(b["l2"]->outbound_layers(), b.list({"add"}));
}

TEST(LayerLinks, OutboundLinksDoNotOwn) {
  std::weak_ptr<Layer> consumer;
  std::shared_ptr<Layer> producer;
  {
    auto b = chain_graph();
    producer = b["b"];
    consumer = b["c"];
    // Inside the scope, the builder's model keeps all its layers alive.
    EXPECT_EQ(producer->outbound_layers().size(), 1u);
  }
  // The model held the consumer; the producer's link does not keep it alive.
  EXPECT_TRUE(consumer.expired());
  // The expired consumer no longer appears in the outbound list.
  EXPECT_TRUE(producer->outbound_layers().empty());
  EXPECT_EQ(producer->inbound_layers().size(), 1u);  // inbound links own their layers
}

TEST(LayerMapping, SetMappingReplacesAndReleases) {
  auto layer = make_layer(LayerType::Conv2D, conv2d_params(4), "c");
  auto& impl = static_cast<LayerImpl&>(*layer);
  EXPECT_EQ(layer->mapping(), nullptr);

  // The stand-in only stores mappings, so any owner will do: watch its lifetime.
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  // The aliasing constructor shares owner's control block, so watch reports when the last copy of
  // mapping is gone. The test only compares this pointer.
  std::shared_ptr<Layer::Mapping> mapping(owner, reinterpret_cast<Layer::Mapping*>(owner.get()));
  owner.reset();
  impl.set_mapping(mapping);
  EXPECT_EQ(layer->mapping(), mapping);
  // The const overload of mapping returns the same pointer.
  EXPECT_EQ(std::as_const(*layer).mapping().get(), mapping.get());
  mapping.reset();
  // After the owner and the local copy are both reset, only the layer's stored copy keeps the
  // object alive.
  EXPECT_FALSE(watch.expired());  // the layer holds it
  // Passing null releases the stored copy, which is the last reference.
  impl.set_mapping(nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(layer->mapping(), nullptr);
}

}  // namespace
