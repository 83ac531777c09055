// The second generation's list of bounded fields, walked: for every field that a
// layer's value reaches, a model at the field's edge (its highest value as the list's
// width and signedness give it, or the rule's when the rule stops inside the field)
// maps with hw_only onto a simulated bench_v2 chip and runs, and one past the edge is
// refused by a rule naming the layer (never by a failed register write), the layer then
// going to the host without hw_only; a signed field likewise at its lowest value. The
// fields of a split NP's part are held by the split caps, which a layer larger than
// them reaches; the channel field of the output word is only written while the
// channels fit. Every entry of the list needs a case here.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmo/layer_mapping.h>
#include <velmo/sim/presets.h>

#include "e2e/chip_models.h"
#include "support/field_edges.h"
#include "support/layer_fixtures.h"
#include "support/mapped_model.h"
#include "support/sim_chip.h"
#include "v2/program/bounded_fields.h"

using namespace velmo;
using velmo::v2::Field;

namespace {

using MappedCase = test::FieldEdgeCase;

// input (w x h x c) -> conv (Conv2D of `params`).
std::unique_ptr<Model> conv_model(uint32_t width, uint32_t height, uint32_t channels, test::Params const& params) {
  test::ModelBuilder b;
  b.input(width, height, channels);
  b.add("conv", LayerType::Conv2D, params);
  return b.release();
}

// ic (InputConv2D 32 x 32 x 3, `params` over a plain one of 8 filters, all weights 1,
// variable `name` filled with `value` when given) -> c (Conv2D).
std::unique_ptr<Model> hrc_model(test::Params const& params, std::string const& name = "", int value = 0) {
  test::ModelBuilder b;
  auto ic = b.add("ic", LayerType::InputConv2D,
                  test::input_conv2d_params(32, 32, 3, 8,
                                            test::with({{"output_bits", 8}, {"pool_size", 0}, {"pool_stride", 0}},
                                                       params)));
  test::fill_variable(*ic, "weights", 1);
  if (!name.empty()) test::fill_with(*ic, name, value);
  b.conv("c");
  return b.release();
}

const test::Params kLut = {{"activation", 2}};

// input (8 x 8 x 8) -> conv (Conv2D of 8 filters, `params` over the plain ones) with
// every element of `name` set to `value`.
std::unique_ptr<Model> conv_with(std::string const& name, int value, test::Params const& params = {}) {
  test::ModelBuilder b;
  b.input(8, 8, 8);
  auto conv = b.add("conv", LayerType::Conv2D, test::conv2d_params(8, params));
  test::fill_with(*conv, name, value);
  return b.release();
}

// input -> a -> b -> add (Add of b and a, shifts a_shift, b_shift, output_shift on
// every channel) -> c, all Conv2D of 8 filters.
std::unique_ptr<Model> merge_model(int a_shift, int b_shift, int output_shift) {
  test::ModelBuilder b;
  b.input(8, 8, 8);
  b.conv("a");
  b.conv("b");
  auto add = b.add_merge("add", "b", "a");
  test::fill_with(*add, "a_shift", a_shift);
  test::fill_with(*add, "b_shift", b_shift);
  test::fill_with(*add, "output_shift", output_shift);
  b.conv("c");
  return b.release();
}

// The texts of the shift rules: the bits a value one past the field takes exceed the
// field's.
std::string shift_text(const char* name, int bits) {
  return std::string(name) + " should only contain unsigned values that use no more than " + std::to_string(bits) +
         " bit, " + std::to_string(bits + 1) + " detected";
}

// The text of the rule on a lookup table's signed variables, for a value of bits + 1 bits.
std::string signed_text(const char* name, int bits) {
  const int64_t high = (int64_t{1} << (bits - 1)) - 1;
  return std::string(name) + " should only contain signed values that use no more than " + std::to_string(bits) +
         " bit (" + std::to_string(-high - 1) + " to " + std::to_string(high) + "), " + std::to_string(bits + 1) +
         " detected";
}

// The stand-in computes no layer with a lookup table on the host: a map without
// hw_only that leaves one there fails with this text.
std::string host_cannot(std::string const& layer, std::string const& type) {
  return "Model: layer '" + layer + "' is left to the host, which cannot compute it: software forward: layer '" +
         layer + "' of type " + type + " has a lookup-table activation, which the runtime stand-in does not implement";
}

MappedCase pool_window_case(bool size) {
  return {[size](int64_t v) {
            return hrc_model({{"pool_size", size ? int(v) : 2}, {"pool_stride", size ? 2 : int(v)}});
          },
          "ic",
          std::string("Unsupported pooling size, pooling stride combinaison. Pool_size and Pool_stride should be at "
                      "most 15. Received (") +
              (size ? "16, 2)." : "2, 16)."),
          "HW/ic-c", "SW/ic-c"};
}

// Kernel 7 takes strides up to 6.
MappedCase kernel_stride_case() {
  return {[](int64_t v) { return hrc_model({{"kernel_size", 7}, {"kernel_stride", int(v)}}); }, "ic",
          "For a kernel size 7, the kernel stride must be smaller than 6", "HW/ic-c", "SW/ic-c", 6};
}

// Same padding pads k / 2 on each side: kernel 7 pads 3, kernel 9 (refused) 4.
MappedCase padding_case() {
  return {[](int64_t v) { return hrc_model({{"kernel_size", int(2 * v + 1)}}); }, "ic",
          "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7.9 given.", "HW/ic-c", "SW/ic-c"};
}

// A Conv2D with a lookup table, whose activation shift (6 signed bits, -32 to 31) is
// written as its bits 0-4 and, in the next word, its sign: `part` of the shift taken to
// `v`, the other part at its extreme (a sign v gives a shift of 32v + 31 for v >= 0, 32v
// below).
MappedCase activation_shift_case(bool sign) {
  return {[sign](int64_t v) {
            const int64_t shift = !sign ? v : v >= 0 ? 32 * v + 31 : 32 * v;
            return conv_with("activation_shift", int(shift), kLut);
          },
          "conv", signed_text("activation_shift", 6), "HW/conv", host_cannot("conv", "Conv2D"), std::nullopt,
          sign ? signed_text("activation_shift", 6) : ""};
}

// input -> conv (1 x 1 Conv2D on 8 x rows x 8), the output's rows x channels `v`: 1023 x
// 1025 = 1048575, 1024 x 1024 = 2^20.
std::unique_ptr<Model> tall_model(int64_t v) {
  const uint32_t channels = v % 1025 == 0 ? 1025 : 1024;
  test::ModelBuilder b;
  b.input(8, uint32_t(v / channels), 8);
  b.add("conv", LayerType::Conv2D, test::conv2d_params(int(channels), {{"kernel_size", 1}}));
  return b.release();
}

const std::map<Field, MappedCase>& mapped_cases() {
  static const std::map<Field, MappedCase> cases = {
      {Field::SequenceOutputRowsChannels,
       {tall_model, "conv", "The maximum output height x channels is 1048575 (got 1048576)", "HW/conv", "SW/conv"}},
      // The layers' own channel rules hold the input word far inside its 18 bits.
      {Field::SequenceInputChannels,
       {[](int64_t v) { return conv_model(1, 1, uint32_t(v), test::conv2d_params(2, {{"kernel_size", 1}})); }, "conv",
        "The maximum input channel value is 2048 (got 2049)", "HW/conv", "SW/conv", 2048}},
      // 2047 channels are declared; 2048 are not, and map all the same.
      {Field::SequenceOutputChannels,
       {[](int64_t v) { return conv_model(8, 2, 8, test::conv2d_params(int(v), {{"kernel_size", 1}})); }, "conv", "",
        "HW/conv", "HW/conv"}},
      // Strides 1 and 2; the bit holds the stride less 1.
      {Field::CnpKernelStride,
       {[](int64_t v) { return conv_model(8, 8, 8, test::conv2d_params(8, {{"kernel_stride", int(v + 1)}})); }, "conv",
        "Unsupported kernel stride. The kernel stride should be 1 or 2. 3 given.", "HW/conv", "SW/conv"}},
      // Windows of 15 (without pooling, the fields are written all the same).
      {Field::HrcPoolSizeLow, pool_window_case(true)},
      {Field::HrcPoolSizeHigh, pool_window_case(true)},
      {Field::HrcPoolStrideHor, pool_window_case(false)},
      {Field::HrcPoolStrideVer, pool_window_case(false)},
      {Field::HrcKernelStrideHor, kernel_stride_case()},
      {Field::HrcKernelStrideVer, kernel_stride_case()},
      {Field::HrcPadLeadX, padding_case()},
      {Field::HrcPadTrailX, padding_case()},
      {Field::HrcPadLeadY, padding_case()},
      {Field::HrcPadTrailY, padding_case()},
      // 512 filters are written as 511.
      {Field::HrcFiltersMinusOne,
       {[](int64_t v) { return hrc_model({{"filters", int(v + 1)}}); }, "ic",
        "The filters number should be set between 1 and 512 513 given.", "HW/ic-c", "SW/ic-c"}},
      // Signed 6-bit shifts end at 31 and -32, unsigned 5-bit ones at 31.
      {Field::HrcOutputShift,
       {[](int64_t v) { return hrc_model({}, "output_shift", int(v)); }, "ic", shift_text("output_shift", 6),
        "HW/ic-c", "SW/ic-c", std::nullopt, shift_text("output_shift", 6)}},
      {Field::HrcClipShift,
       {[](int64_t v) { return hrc_model({}, "max_value_shift", int(v)); }, "ic", shift_text("max_value_shift", 5),
        "HW/ic-c", "SW/ic-c"}},
      {Field::HrcBiasShift,
       {[](int64_t v) { return hrc_model({}, "bias_shift", int(v)); }, "ic", shift_text("bias_shift", 5), "HW/ic-c",
        "SW/ic-c"}},
      {Field::HrcActivationShift,
       {[](int64_t v) { return hrc_model(kLut, "activation_shift", int(v)); }, "ic",
        signed_text("activation_shift", 6), "HW/ic-c", host_cannot("ic", "InputConv2D"), std::nullopt,
        signed_text("activation_shift", 6)}},
      // The per-filter words: unsigned 5-bit bias and clipping shifts, a signed 6-bit
      // output shift.
      {Field::BiasShift,
       {[](int64_t v) { return conv_with("bias_shift", int(v)); }, "conv", shift_text("bias_shift", 5), "HW/conv",
        "SW/conv"}},
      {Field::OutputShift,
       {[](int64_t v) { return conv_with("output_shift", int(v)); }, "conv", shift_text("output_shift", 6), "HW/conv",
        "SW/conv", std::nullopt, shift_text("output_shift", 6)}},
      {Field::ClipShift,
       {[](int64_t v) { return conv_with("max_value_shift", int(v)); }, "conv", shift_text("max_value_shift", 5),
        "HW/conv", "SW/conv"}},
      {Field::ActivationShiftLow, activation_shift_case(false)},
      {Field::ActivationShiftSign, activation_shift_case(true)},
      {Field::LutEntry,
       {[](int64_t v) { return conv_with("lut_values", int(v), kLut); }, "conv", signed_text("lut_values", 14),
        "HW/conv", host_cannot("conv", "Conv2D"), std::nullopt, signed_text("lut_values", 14)}},
      // Input shifts v apart, the output shift bringing the sum's shift back to 0.
      {Field::MergeShiftGap,
       {[](int64_t v) { return merge_model(int(v), 0, int(-v)); }, "add",
        "This model cannot be mapped in hardware, Add input shift is out of range.", "HW/a-c", "SW/a-c"}},
      // The sum's shift: the larger input shift (0) plus the output shift, in -4..3.
      {Field::MergeOutputShift,
       {[](int64_t v) { return merge_model(0, 0, int(v)); }, "add",
        "This model cannot be mapped in hardware, Add output shift is out of range.", "HW/a-c", "SW/a-c",
        std::nullopt, "This model cannot be mapped in hardware, Add output shift is out of range."}},
  };
  return cases;
}

}  // namespace

TEST(V2BoundedFields, EveryFieldHoldsAtItsEdgeAndIsRefusedPastIt) {
  for (BoundedField const& entry : v2::kBoundedFields) {
    const Field id = static_cast<Field>(entry.id);
    if (held_by_split_caps(entry)) continue;  // the split caps, below
    auto const found = mapped_cases().find(id);
    if (found == mapped_cases().end()) {
      ADD_FAILURE() << "no case for " << entry.name;
      continue;
    }
    test::expect_field_edge(found->second, entry, sim::presets::bench_v2(), entry.name);
  }
}

TEST(V2BoundedFields, EntriesAreWellFormed) {
  test::expect_entries_well_formed(std::begin(v2::kBoundedFields), std::end(v2::kBoundedFields));
}

// A layer twice the caps in each direction, and one with twice their filters, are split
// into NPs whose parts reach the caps; both map and run.
TEST(V2BoundedFields, SplitPartsReachTheCaps) {
  test::SimChip chip(sim::presets::bench_v2());
  auto spatial = conv_model(2 * v2::kNpSplitCaps.width, 2 * v2::kNpSplitCaps.height, 1,
                            test::conv2d_params(8, {{"kernel_size", 1}}));
  auto filtered = conv_model(8, 8, 8, test::conv2d_params(int(2 * v2::kNpSplitCaps.filters), {{"kernel_size", 1}}));
  uint32_t width = 0, height = 0, filters = 0;
  for (Model* model : {spatial.get(), filtered.get()}) {
    model->map(chip.device(), true);
    for (auto const& component : *model->get_layer("conv")->mapping()->components) {
      width = std::max(width, component.np_details->spatial_partition.shape[0]);
      height = std::max(height, component.np_details->spatial_partition.shape[1]);
      filters = std::max(filters, component.np_details->filters);
    }
    test::expect_layers_where_mapped(*model);
    test::expect_runs_to_output_shape(*model);
  }
  EXPECT_EQ(width, v2::kNpSplitCaps.width);
  EXPECT_EQ(height, v2::kNpSplitCaps.height);
  EXPECT_EQ(filters, v2::kNpSplitCaps.filters);
}
