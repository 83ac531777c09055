/*
 * Tests how a model's layer graph is built, queried, compiled for learning and serialized. The
 * graph tests add layers through a builder, remove the last one with pop_layer, and check the
 * inbound and outbound links on both ends in order. They also check that a refused change leaves
 * the graph as it was. The serialization tests write buffers byte by byte with the little-endian
 * Bytes writer and compare them to what the model writes. They then damage, cut or flip those
 * bytes and expect the single message "Invalid model buffer". A load counts as successful when
 * load_error yields the text "<no exception>".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmo/hw.h>
#include <velmo/layers.h>
#include <velmo/model.h>

#include "support/expect_message.h"
#include "support/layer_fixtures.h"

using namespace velmo;
using namespace velmo::test;

namespace {

// Keeps the order of the list, so a test checks the order of the links and not just which layers
// are linked.
std::vector<std::string> names_of(std::vector<std::shared_ptr<Layer>> const& layers) {
  std::vector<std::string> names;
  for (auto const& l : layers) names.push_back(l->get_name());
  return names;
}

// Every parameter the learning rule is programmed from.
std::shared_ptr<LearningParams> learning(double num_weights = 3) {
  // The parameters are the five keys that small_model_bytes and the plasticity_decay case rely on.
  // num_weights is a double so a caller can pass 5 or 3.5 and tell the parameter sets apart.
  return LearningParams::create(LearningType::VelmoUnsupervised,
                                {{"num_weights", num_weights}, {"initial_plasticity", 1}, {"learning_competition", 0},
                                 {"min_plasticity", 0.1}, {"plasticity_decay", 0.25}});
}

// ---------------------------------------------------------------------------------------
// Graph building

TEST(ModelAdd, LinksTheLastLayerWhenNoInboundIsGiven) {
  // "a" has no inbound given, so it links to the last layer added. "b" names "input" explicitly,
  // so input's outbound list is a then b, in the order they were added.
  ModelBuilder b;
  b.input(8, 8, 3);
  b.conv("a");
  b.conv("b", {"input"});
  EXPECT_EQ(names_of(b["a"]->inbound_layers()), (std::vector<std::string>{"input"}));
  EXPECT_EQ(names_of(b["b"]->inbound_layers()), (std::vector<std::string>{"input"}));
  EXPECT_EQ(names_of(b["input"]->outbound_layers()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(b["input"]->inbound_layers().empty());
  EXPECT_EQ(names_of(b.model().layers()), (std::vector<std::string>{"input", "a", "b"}));
  EXPECT_EQ(b.model().layer_count(), 3u);
}

// The last checks show that each refused add leaves no layer and no half-made link behind.
TEST(ModelAdd, Refusals) {
  ModelBuilder other;
  other.input(8, 8, 3);
  auto foreign = other.conv("foreign");

  ModelBuilder b;
  // The layer is made before the model has an input layer, so the first add is refused.
  auto conv = make_layer(LayerType::Conv2D, conv2d_params(4), "c");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(conv); }),
            "Model: the first layer 'c' is not an input layer");
  b.input(8, 8, 3);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(conv, {foreign}); }),
            "Model: an inbound layer of 'c' is not in the model");
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { b.model().add(make_layer(LayerType::Conv2D, conv2d_params(4), "input")); }),
            "Model: a layer named 'input' is already in the model");
  // "foreign" still belongs to the live model held by `other`, so it cannot join a second model.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(foreign); }),
            "Layer 'foreign': the layer already belongs to a model");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().add(nullptr); }), "Model: not a layer of this library");
  // Merge layers take two inputs of matching size.
  b.conv("a");
  // "a" came out as (8, 8, 8) and "b" as (8, 8, 4), so an Add over them has mismatched shapes.
  b.conv("b", {"input"}, 4);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_merge("add", "a", "b"); }),
            "Layer 'add': inputs of different shapes (8, 8, 8) and (8, 8, 4)");
  // With no inbound given, the Add gets only the last layer, one inbound where two are needed. The
  // second InputData likewise gets one inbound where none is allowed.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add("one", LayerType::Add, {}); }),
            "Layer 'one': takes 2 inbound layer(s), got 1");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add("in2", LayerType::InputData, input_params(2, 2, 1)); }),
            "Layer 'in2': takes 0 inbound layer(s), got 1");
  // Nothing of a refused layer stays behind.
  EXPECT_EQ(names_of(b.model().layers()), (std::vector<std::string>{"input", "a", "b"}));
  // "a" would have been the first producer of the refused Add, so its empty outbound list proves
  // the link was undone.
  EXPECT_EQ(names_of(b["a"]->outbound_layers()), std::vector<std::string>{});
  EXPECT_TRUE(b["b"]->outbound_layers().empty());
}

// Once the builder goes out of scope, the layer no longer belongs to a model. It can then be added
// to another model, where it links to that model's input and takes the 4x4x8 shape.
TEST(ModelAdd, ALayerOfADroppedModelMayJoinAnother) {
  std::shared_ptr<Layer> kept;
  {
    auto b = chain_graph();
    kept = b["c"];
  }
  ModelBuilder b;
  b.input(4, 4, 8);
  b.model().add(kept);
  EXPECT_EQ(names_of(kept->inbound_layers()), (std::vector<std::string>{"input"}));
  EXPECT_EQ(kept->output_dimensions().to_string(), "(4, 4, 8)");
}

// The residual graph has five layers, so one pop leaves four. Both sides of the removed link are
// cleared: add's outbound list and z's inbound list.
TEST(ModelPop, RemovesTheLastLayerAndItsLinks) {
  auto b = residual_graph();
  auto z = b["z"];
  b.model().pop_layer();
  EXPECT_EQ(b.model().layer_count(), 4u);
  EXPECT_TRUE(b["add"]->outbound_layers().empty());
  EXPECT_TRUE(z->inbound_layers().empty());
  // After the Add is gone, x still feeds y, so only the link to the Add was dropped.
  b.model().pop_layer();  // the Add: both producers forget it
  EXPECT_EQ(names_of(b["y"]->outbound_layers()), std::vector<std::string>{});
  EXPECT_EQ(names_of(b["x"]->outbound_layers()), (std::vector<std::string>{"y"}));
  // A removed layer may be added again.
  b.model().add(z);
  EXPECT_EQ(names_of(z->inbound_layers()), (std::vector<std::string>{"y"}));

  // An empty model has nothing to pop, which raises runtime_error rather than invalid_argument.
  auto empty = Model::create();
  EXPECT_EQ(message_of<std::runtime_error>([&] { empty->pop_layer(); }), "Model: there is no layer to remove");
}

// compile attaches the shared parameter object to both the model and its FullyConnected last
// layer, and the pointer comparisons show it is not copied.
TEST(ModelCompile, LastFullyConnectedLayerLearns) {
  ModelBuilder b;
  b.input(4, 4, 1);
  b.add("fc", LayerType::FullyConnected, fully_connected_params(4));
  auto fc = b["fc"];
  EXPECT_FALSE(fc->can_learn());
  EXPECT_EQ(b.model().learning(), nullptr);

  auto params = learning();
  b.model().compile(params);
  EXPECT_EQ(b.model().learning(), params);
  EXPECT_EQ(fc->learning(), params);
  EXPECT_TRUE(fc->can_learn());

  // The layer only refers to the parameters: a recompile replaces them.
  auto again = learning(5);
  b.model().compile(again);
  EXPECT_EQ(fc->learning(), again);
  // A count of 1 means neither the model nor the layer still holds the replaced parameters.
  EXPECT_EQ(params.use_count(), 1);

  // Removing the compiled layer drops the learning; the caller's copy stays usable.
  b.model().pop_layer();
  EXPECT_EQ(b.model().learning(), nullptr);
  EXPECT_EQ(fc->learning(), nullptr);
  EXPECT_EQ(again->get("num_weights"), 5);

  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.model().compile(learning()); }),
            "Model: only a FullyConnected last layer can be compiled");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { Model::create()->compile(learning()); }),
            "Model: only a FullyConnected last layer can be compiled");
}

// Index lookups past the end return null, including the largest uint32. A lookup by a name that
// does not exist throws instead.
TEST(ModelQueries, LayersShapesAndVersion) {
  auto m = every_layer_type_model();
  EXPECT_EQ(m->layer_count(), 19u);
  EXPECT_EQ(m->get_layer(0u)->get_name(), "in");
  EXPECT_EQ(m->get_layer(18u)->get_name(), "fc");
  EXPECT_EQ(m->get_layer(19u), nullptr);
  EXPECT_EQ(m->get_layer(4294967295u), nullptr);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { m->get_layer("nope"); }), "Model: no layer named 'nope'");
  EXPECT_EQ(m->input_shape().to_string(), "(8, 8, 3)");
  EXPECT_EQ(m->output_shape().to_string(), "(1, 1, 3)");
  EXPECT_FALSE(m->input_signed());

  auto empty = Model::create();
  EXPECT_EQ(empty->get_layer(empty->layer_count() - 1), nullptr);  // index wraps to 4294967295
  EXPECT_EQ(empty->input_shape().ndims(), 0u);
  EXPECT_EQ(empty->output_shape().ndims(), 0u);
  EXPECT_EQ(empty->ip_version(), IpVersion::none);
  EXPECT_EQ(empty->macs(), 0u);

  ModelBuilder signed_input;
  // The arguments are 4x4x1, 8 bits and signed. A model holding only an input layer has no IP
  // version.
  signed_input.input(4, 4, 1, 8, true);
  EXPECT_TRUE(signed_input.model().input_signed());
  EXPECT_EQ(signed_input.model().ip_version(), IpVersion::none);
  EXPECT_EQ(conv2d_model(8, 8, 3, conv2d_params(4))->ip_version(), IpVersion::v2);
  EXPECT_EQ(hrc_probe_model()->ip_version(), IpVersion::v1);
  EXPECT_EQ(m->ip_version(), IpVersion::v1);  // first-generation types win

  // A conv2d 8x8x3 -> 16 (Same, 3x3) and a 1x1x16 -> 2 dense layer.
  ModelBuilder two;
  two.input(8, 8, 3);
  two.conv("c", {}, 16);
  two.add("d", LayerType::Dense1D, dense1d_params(2));
  // The expected value is 8*8*9*3*16 = 27648 plus 8*8*16*2 = 2048, giving 29696.
  EXPECT_EQ(two.model().macs(), 8ull * 8 * 9 * 3 * 16 + 8 * 8 * 16 * 2);
}

// ---------------------------------------------------------------------------------------
// Serialization

class Bytes {
 public:
  // Appends little-endian values. u16 writes the low byte first and u32 the low half first, so
  // u32(2) gives 02 00 00 00.
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  // A string is a u32 length followed by its raw bytes, with no terminator.
  Bytes& str(std::string const& s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A parameter record is the key string followed by the value as a two's-complement u32.
  Bytes& param(std::string const& key, int32_t v) { return str(key).u32(static_cast<uint32_t>(v)); }
  size_t size() const { return b.size(); }
  std::vector<uint8_t> b;
};

// input "i" (2 x 1 x 1) -> "dq" (Dequantizer, "scales" = [1.0]); offsets of the fields
// the malformed-buffer cases damage.
struct Golden {
  std::vector<uint8_t> bytes;
  // Each offset is the position of the first byte of the named field in `bytes`.
  size_t dq_type, dq_inbound_name, scales_record, learning_flag;
};

// The header is "VLMO" at offsets 0 to 3, format version 1 as a u16 at offset 4, and a layer count
// of 2 as a u32 at offset 6. The damage cases for version and layer count rely on these offsets.
Golden golden() {
  Golden g;
  Bytes w;
  w.u8('V').u8('L').u8('M').u8('O').u16(1).u32(2);
  w.u32(1).str("i").u32(5);  // InputData, its five params in key order
  w.param("input_bits", 8).param("input_channels", 1).param("input_height", 1).param("input_signed", 0);
  w.param("input_width", 2);
  w.u32(0).u32(0);  // no inbound, no variables
  g.dq_type = w.size();
  // 19 is the Dequantizer type code, the same value OnlyWhatTheWriterProducesLoads uses.
  w.u32(19).str("dq").u32(0);  // Dequantizer, no params
  w.u32(1);
  // Adding 4 skips the u32 length of "i", so the offset lands on the character itself. Changing it
  // to 'j' names a layer that does not exist.
  g.dq_inbound_name = w.size() + 4;
  w.str("i");
  w.u32(1).str("scales");
  // A tensor record is type (+0), layout (+1), ndims (+2), four u32 extents (+3 to +18), a u32
  // byte count (+19), then the data. The damage cases index into this layout.
  g.scales_record = w.size();
  // float32 (1), RowMajor (0), 1 dim: [1, 0, 0, 0], 4 bytes: 1.0f = 0x3F800000.
  w.u8(1).u8(0).u8(1).u32(1).u32(0).u32(0).u32(0).u32(4).u32(0x3F800000);
  g.learning_flag = w.size();
  // This final 0 means the buffer carries no learning data.
  w.u8(0);
  g.bytes = w.b;
  return g;
}

// This wraps from_buffer and returns the invalid_argument message it raised.
std::string load_error(std::vector<uint8_t> const& bytes) {
  return message_of<std::invalid_argument>([&] { Model::from_buffer(bytes.data(), bytes.size()); });
}

// The model sets no variables, yet it writes the golden bytes, so the default "scales" serializes
// as [1.0f]. Reading the bytes back and writing again must reproduce them exactly.
TEST(ModelBuffer, LayoutOfASmallModel) {
  auto model = Model::create();
  model->add(make_layer(LayerType::InputData, input_params(2, 1, 1), "i"));
  model->add(make_layer(LayerType::Dequantizer, {}, "dq"));
  EXPECT_EQ(model->to_buffer(), golden().bytes);

  auto loaded = Model::from_buffer(golden().bytes.data(), golden().bytes.size());
  EXPECT_EQ(names_of(loaded->layers()), (std::vector<std::string>{"i", "dq"}));
  EXPECT_EQ(loaded->get_layer("dq")->variables()->get("scales")->at<float>({0}), 1.0f);
  EXPECT_EQ(loaded->to_buffer(), golden().bytes);
}

// The caller's buffer must be exactly buffer_size() bytes: one byte short, one byte over and zero
// bytes are all refused.
TEST(ModelBuffer, WritesIntoACallersBufferOfExactlyItsSize) {
  auto model = Model::create();
  model->add(make_layer(LayerType::InputData, input_params(2, 1, 1), "i"));
  model->add(make_layer(LayerType::Dequantizer, {}, "dq"));
  const std::vector<uint8_t> expected = golden().bytes;
  ASSERT_EQ(model->buffer_size(), expected.size());
  std::vector<uint8_t> out(expected.size());
  model->to_buffer(out.data(), out.size());
  EXPECT_EQ(out, expected);

  const std::string wrong = "Model: the buffer does not have the size of the serialization";
  for (size_t size : {expected.size() - 1, expected.size() + 1, size_t(0)}) {
    SCOPED_TRACE(size);
    // The extra 0xAA byte sits just past the size handed over and shows that a refused write
    // touches nothing beyond it.
    std::vector<uint8_t> other(size + 1, 0xAA);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model->to_buffer(other.data(), size); }), wrong);
    EXPECT_EQ(other.back(), 0xAA);  // nothing written past the size given
  }
  EXPECT_EQ(message_of<std::invalid_argument>([&] { model->to_buffer(nullptr, expected.size()); }),
            "Model: no buffer to serialize into");
}

// Each case overwrites one byte of the golden buffer, and every case must fail with the same
// generic message.
TEST(ModelBuffer, MalformedFieldsAreRefused) {
  const Golden g = golden();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"magic", 0, 'X'},
      {"format version", 4, 2},
      {"unknown layer type 8", g.dq_type, 8},
      {"layer type 0", g.dq_type, 0},
      {"unknown inbound name", g.dq_inbound_name, 'j'},
      {"tensor type 10", g.scales_record, 10},
      {"layout 2", g.scales_record + 1, 2},
      {"ndims 0", g.scales_record + 2, 0},
      {"ndims 5", g.scales_record + 2, 5},
      {"zero extent", g.scales_record + 3, 0},
      {"unused extent set", g.scales_record + 7, 1},
      {"byte count", g.scales_record + 19, 5},
      {"learning flag 2", g.learning_flag, 2},
      {"learning flag set without learning data", g.learning_flag, 1},
      {"layer count", 6, 3},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = g.bytes;
    bytes[c.offset] = c.value;
    EXPECT_EQ(load_error(bytes), "Invalid model buffer");
  }
  // A single extra byte after a complete model is refused too.
  auto trailing = g.bytes;
  trailing.push_back(0);
  EXPECT_EQ(load_error(trailing), "Invalid model buffer");
  EXPECT_EQ(message_of<std::invalid_argument>([] { Model::from_buffer(nullptr, 0); }), "Invalid model buffer");

  // Keys must come sorted and once, as the writer stores them.
  Bytes unsorted;
  // This layer writes input_width before input_bits, the reverse of the sorted order the writer
  // uses.
  unsorted.u8('V').u8('L').u8('M').u8('O').u16(1).u32(1).u32(1).str("i").u32(2);
  unsorted.param("input_width", 2).param("input_bits", 8).u32(0).u32(0).u8(0);
  EXPECT_EQ(load_error(unsorted.b), "Invalid model buffer");
  // A layer the library refuses to build (no "input_width") is malformed too.
  Bytes unbuildable;
  // The InputData layer has zero params, zero inbound layers and zero variables.
  unbuildable.u8('V').u8('L').u8('M').u8('O').u16(1).u32(1).u32(1).str("i").u32(0).u32(0).u32(0).u8(0);
  EXPECT_EQ(load_error(unbuildable.b), "Invalid model buffer");
}

// input "i" (2 x 1 x 1) -> one layer of the given type, name and params, fed by "i",
// holding the given variables (name, then the tensor record).
std::vector<uint8_t> two_layer_bytes(uint32_t type, std::string const& name,
                                     std::vector<std::pair<std::string, int32_t>> const& params,
                                     std::vector<std::pair<std::string, std::vector<uint8_t>>> const& variables) {
  // Same header and input layer as golden(). Each variable is its name followed by a prebuilt
  // record, and the buffer ends with learning flag 0.
  Bytes w;
  w.u8('V').u8('L').u8('M').u8('O').u16(1).u32(2);
  w.u32(1).str("i").u32(5);
  w.param("input_bits", 8).param("input_channels", 1).param("input_height", 1).param("input_signed", 0);
  w.param("input_width", 2);
  w.u32(0).u32(0);
  w.u32(type).str(name).u32(static_cast<uint32_t>(params.size()));
  for (auto const& [key, value] : params) w.param(key, value);
  w.u32(1).str("i");
  w.u32(static_cast<uint32_t>(variables.size()));
  for (auto const& [var, record] : variables) {
    w.str(var);
    w.b.insert(w.b.end(), record.begin(), record.end());
  }
  w.u8(0);
  return w.b;
}

// A tensor record: type, layout, extents (up to four), the bytes (zero).
std::vector<uint8_t> tensor_record(TensorType type, std::vector<uint32_t> const& extents,
                                   Dense::Layout layout = Dense::Layout::RowMajor) {
  // The byte count is the element size times the product of the extents: float32 {1} gives 4 and
  // int32 {2} gives 8. Unused extents are written as 0 and the data is zero-filled.
  Bytes w;
  w.u8(static_cast<uint8_t>(type)).u8(static_cast<uint8_t>(layout)).u8(static_cast<uint8_t>(extents.size()));
  uint32_t count = static_cast<uint32_t>(tensor_type_size(type));
  for (size_t i = 0; i < 4; ++i) {
    w.u32(i < extents.size() ? extents[i] : 0);
    if (i < extents.size()) count *= extents[i];
  }
  w.u32(count);
  w.b.resize(w.b.size() + count, 0);
  return w.b;
}

TEST(ModelBuffer, OnlyWhatTheWriterProducesLoads) {
  const uint32_t dequantizer = 19, fully_connected = 3;
  const auto scales = tensor_record(TensorType::float32, {1});
  // FullyConnected of 2 units over the 2 inputs: weights (2, 2) ColMajor, then
  // "threshold", "act_step", "threshold_learning", "thswap" per unit.
  auto fc_variables = [](std::vector<uint8_t> const& weights) {
    return std::vector<std::pair<std::string, std::vector<uint8_t>>>{
        {"weights", weights},
        {"threshold", tensor_record(TensorType::int32, {2})},
        {"act_step", tensor_record(TensorType::float32, {2})},
        {"threshold_learning", tensor_record(TensorType::int32, {2})},
        {"thswap", tensor_record(TensorType::int32, {2})}};
  };
  const auto fc_weights = tensor_record(TensorType::int8, {2, 2}, Dense::Layout::ColMajor);
  const std::vector<std::pair<std::string, int32_t>> fc_params = {{"act_bits", 1}, {"activation", 1}, {"units", 2}};

  // The learning read-back stores the per-neuron state column-major: one dimension is
  // the same bytes in either layout.
  auto fc_learned = fc_variables(fc_weights);
  // Entries 3 and 4 are "threshold_learning" and "thswap".
  fc_learned[3].second = tensor_record(TensorType::int32, {2}, Dense::Layout::ColMajor);
  fc_learned[4].second = tensor_record(TensorType::int32, {2}, Dense::Layout::ColMajor);

  // The sound forms load and write back the same bytes.
  for (auto const& sound : {two_layer_bytes(dequantizer, "dq", {}, {{"scales", scales}}),
                            two_layer_bytes(dequantizer, "dq", {}, {{"scales", tensor_record(TensorType::float32, {1}, Dense::Layout::ColMajor)}}),
                            two_layer_bytes(fully_connected, "fc", fc_params, fc_learned),
                            two_layer_bytes(dequantizer, "d\xc3\xa9q", {}, {{"scales", scales}}),
                            two_layer_bytes(fully_connected, "fc", fc_params, fc_variables(fc_weights))}) {
    EXPECT_EQ(load_error(sound), "<no exception>");
    auto loaded = Model::from_buffer(sound.data(), sound.size());
    EXPECT_EQ(loaded->to_buffer(), sound);
  }

  auto fc_swapped = fc_variables(fc_weights);
  // This swaps "threshold" and "act_step", so the variables are no longer in the writer's order.
  std::swap(fc_swapped[1], fc_swapped[2]);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"unknown variable name", two_layer_bytes(dequantizer, "dq", {}, {{"scalex", scales}})},
      {"variable of another shape", two_layer_bytes(dequantizer, "dq", {}, {{"scales", tensor_record(TensorType::float32, {2})}})},
      {"variable of another element type", two_layer_bytes(dequantizer, "dq", {}, {{"scales", tensor_record(TensorType::int32, {1})}})},
      {"missing variable", two_layer_bytes(dequantizer, "dq", {}, {})},
      // Refused before its defaults (four int32/float32 tensors of 2^27 units, 2 GiB)
      // are made.
      {"missing variables of a large layer", two_layer_bytes(fully_connected, "fc", {{"units", 1 << 27}}, {})},
      {"extra variable", two_layer_bytes(dequantizer, "dq", {}, {{"scales", scales}, {"extra", scales}})},
      {"layer name not UTF-8", two_layer_bytes(dequantizer, "d\xffq", {}, {{"scales", scales}})},
      {"overlong UTF-8", two_layer_bytes(dequantizer, "d\xc0\xafq", {}, {{"scales", scales}})},
      {"UTF-8 surrogate", two_layer_bytes(dequantizer, "d\xed\xa0\x80", {}, {{"scales", scales}})},
      {"cut UTF-8 sequence", two_layer_bytes(dequantizer, "dq\xc3", {}, {{"scales", scales}})},
      {"key not UTF-8", two_layer_bytes(dequantizer, "dq", {{"\xfe", 1}}, {{"scales", scales}})},
      {"variables out of order", two_layer_bytes(fully_connected, "fc", fc_params, fc_swapped)},
      // Row-major weights of the canonical shape: the build transposes them, so they
      // would not write back as read.
      {"first-generation weights row-major",
       two_layer_bytes(fully_connected, "fc", fc_params, fc_variables(tensor_record(TensorType::int8, {2, 2})))},
      // The output bit width of an activated first-generation layer is "act_bits".
      {"activation without act_bits",
       two_layer_bytes(fully_connected, "fc", {{"activation", 1}, {"units", 2}}, fc_variables(fc_weights))},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_error(c.bytes), "Invalid model buffer");
  }

  // Learning parameters without "plasticity_decay", which the rule is programmed from.
  ModelBuilder b;
  b.input(2, 1, 1);
  b.add("fc", LayerType::FullyConnected, fully_connected_params(2));
  b.model().compile(LearningParams::create(
      LearningType::VelmoUnsupervised,
      {{"num_weights", 2}, {"initial_plasticity", 1}, {"learning_competition", 0}, {"min_plasticity", 0.1}}));
  EXPECT_EQ(load_error(b.model().to_buffer()), "Invalid model buffer");
}

// Compares raw stored bytes, so a NaN must keep its bits and the element order must follow the
// layout. A float comparison would treat NaN as unequal to itself.
std::vector<uint8_t> stored_bytes(Dense const& t) {
  return {t.buffer().data(), t.buffer().data() + t.size_bytes()};
}

TEST(ModelBuffer, EveryLayerTypeRoundTripsByteForByte) {
  auto model = every_layer_type_model();
  // Non-default contents: weights values, a row-major first-generation weights tensor
  // (stored filter-fastest), a NaN in a float variable.
  auto c2w = model->get_layer("c2")->variables()->get("weights");
  for (size_t i = 0; i < c2w->size(); ++i) c2w->set_index<int8_t>(i, static_cast<int8_t>(i * 7));
  std::vector<int8_t> conv_weights(4 * 4 * 3 * 3);
  // The 144 values cycle from -7 to 7, which all fit int4.
  for (size_t i = 0; i < conv_weights.size(); ++i) conv_weights[i] = static_cast<int8_t>(i % 15 - 7);
  model->get_layer("conv")->variables()->set(
      "weights", Dense::copy(conv_weights.data(), conv_weights.size(), TensorType::int4, Shape{4, 4, 3, 3}));
  model->get_layer("fc")->variables()->get("act_step")->set_index<float>(1, std::nanf(""));

  const auto bytes = model->to_buffer();
  auto loaded = Model::from_buffer(bytes.data(), bytes.size());
  EXPECT_EQ(loaded->to_buffer(), bytes);

  ASSERT_EQ(loaded->layer_count(), model->layer_count());
  for (uint32_t i = 0; i < model->layer_count(); ++i) {
    auto a = model->get_layer(i);
    auto b = loaded->get_layer(i);
    SCOPED_TRACE(a->get_name());
    EXPECT_EQ(b->get_name(), a->get_name());
    EXPECT_EQ(b->params()->layer_type(), a->params()->layer_type());
    EXPECT_EQ(names_of(b->inbound_layers()), names_of(a->inbound_layers()));
    EXPECT_EQ(names_of(b->outbound_layers()), names_of(a->outbound_layers()));
    EXPECT_EQ(b->output_dimensions(), a->output_dimensions());
    EXPECT_EQ(b->variables()->names(), a->variables()->names());
    for (auto const& name : a->variables()->names()) {
      auto va = a->variables()->get(name);
      auto vb = b->variables()->get(name);
      EXPECT_EQ(vb->layout(), va->layout()) << name;
      EXPECT_EQ(stored_bytes(*vb), stored_bytes(*va)) << name;
    }
  }
  // The learning parameters belong to every_layer_type_model and must survive the round trip.
  ASSERT_NE(loaded->learning(), nullptr);
  EXPECT_EQ(loaded->learning()->get("num_classes"), 3);
  EXPECT_TRUE(loaded->get_layer("fc")->can_learn());
  // The conv weights set row-major above report ColMajor after loading.
  EXPECT_EQ(loaded->get_layer("conv")->variables()->get("weights")->layout(), Dense::Layout::ColMajor);
}

// A 2x2x1 input feeding a two-unit FullyConnected layer, compiled with num_weights 3.5, so the
// buffer ends with learning data. Both the truncation test and the flip test use it.
std::vector<uint8_t> small_model_bytes() {
  ModelBuilder b;
  b.input(2, 2, 1);
  b.add("fc", LayerType::FullyConnected, fully_connected_params(2));
  b.model().compile(learning(3.5));
  return b.model().to_buffer();
}

TEST(ModelBuffer, EveryTruncationIsRefused) {
  const auto bytes = small_model_bytes();
  // Every prefix from 0 bytes up to one byte short of the full buffer must be refused with the
  // model-buffer message.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    ASSERT_EQ(load_error(prefix), "Invalid model buffer") << "prefix of " << n << " bytes";
  }
  EXPECT_EQ(load_error(bytes), "<no exception>");
}

TEST(ModelBuffer, FlippedBytesLoadOrAreRefusedCleanly) {
  // Flipping a byte of a tensor's contents still gives a valid model; flipping one of
  // its structure must give the model-buffer error, never another failure.
  const auto bytes = small_model_bytes();
  size_t refused = 0, loaded = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte gets three variants: all bits flipped, only the lowest bit and only the highest
    // bit.
    for (uint8_t mask : {0xFF, 0x01, 0x80}) {
      auto flipped = bytes;
      flipped[i] ^= mask;
      const std::string error = load_error(flipped);
      if (error == "<no exception>") {
        ++loaded;
      } else {
        ASSERT_EQ(error, "Invalid model buffer") << "byte " << i << " mask " << int(mask);
        ++refused;
      }
    }
  }
  // Both counts must be nonzero, so the flips have hit both data bytes and structure bytes.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u);
}

}  // namespace
