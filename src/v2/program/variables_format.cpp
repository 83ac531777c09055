/*
 * Turns a layer's small per-filter and per-channel tensors into word images: per-filter variable
 * pairs, input-shift bytes, merge-shift bytes and lookup tables. Optional per-filter tensors are
 * read through FilterColumn, which checks each element type once and falls back to the tensor's
 * checked read past its stored data; required ones go through present(), which throws a
 * missing-variable message on null. Signed values are stored as two's complement of their field
 * width by signed_field_value.
 */
#include "v2/program/variables_format.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <velmo/host_hooks.h>
#include <velmo/register_field.h>

#include "v2/program/layer_variable.h"
#include "v2/program/np_registers.h"
#include "v2/program/size_arithmetic.h"
#include "v2/program/weight_image.h"

namespace velmo::v2 {

namespace {

// Fields of the two per-filter words.
constexpr RegDetail VAR0_OUTPUT_SCALE{0, 8};
// The int8 bias is stored as its byte: -3 becomes 0xFD.
constexpr RegDetail VAR0_BIAS{8, 8};
constexpr RegDetail VAR0_BIAS_SHIFT = field_of(Field::BiasShift);
constexpr RegDetail VAR0_OUTPUT_SHIFT = field_of(Field::OutputShift);
constexpr RegDetail VAR0_CLIP_SHIFT = field_of(Field::ClipShift);
// The activation shift's low bits below its sign, which word 1 holds.
constexpr RegDetail VAR0_ACT_SHIFT_LOW = field_of(Field::ActivationShiftLow);
// Bit 0 of word 1 carries the activation shift's bit above the low bits word 0 holds.
constexpr RegDetail VAR1_ACT_SHIFT_SIGN = field_of(Field::ActivationShiftSign);
// Activation scale in bits 8-1 overlaps the clipping value's bits 7-0 below; the two pairs are not
// meant to come together.
constexpr RegDetail VAR1_ACT_SCALE{1, 8};
constexpr RegDetail VAR1_CLIP_VALUE{0, 8};

constexpr int kLutEntries = 2048;
constexpr const char* kWrongLutSize = "Wrong size for LUT.";

// A per-filter tensor (null: absent) read through its storage, fetched once with the
// element type checked; an index past its end takes the tensor's own checked read, which
// fails as any read past the end does.
template <class T>
class FilterColumn {
 public:
  // data<T>() runs here, so a wrong element type fails before any value is read.
  explicit FilterColumn(Dense const* tensor)
      : tensor_(tensor), data_(tensor ? tensor->data<T>() : nullptr), size_(tensor ? tensor->size() : 0) {}

  explicit operator bool() const { return tensor_ != nullptr; }
  // An index past the stored elements goes through at_index and fails with the tensor's own error.
  T operator[](size_t i) const { return i < size_ ? data_[i] : tensor_->at_index<T>(i); }

 private:
  Dense const* tensor_;
  const T* data_;
  size_t size_;
};

// Two words per started 8 shifts: 10 shifts give 4 words with bytes 10-15 left 0, and 0 shifts
// give an empty block.
std::vector<uint32_t> shift_bytes(Dense const& input_shift, uint64_t first, uint64_t count) {
  const uint8_t* shifts = input_shift.data<uint8_t>();
  std::vector<uint32_t> block(saturate32(2 * ceil_div(count, 8)), 0u);
  // The last shift is read first, with the tensor's own range check: the ones before it
  // are then in range, and the block (a multiple of 8 bytes) holds them all.
  if (count != 0) input_shift.at_index<uint8_t>(first + count - 1);
  for (uint64_t j = 0; j < count; ++j) put_byte_unchecked(block.data(), j, shifts[first + j]);
  return block;
}

Dense const& present(Dense const* tensor, const char* name) {
  if (!tensor) throw std::runtime_error(missing_variable_message(name));
  return *tensor;
}

}  // namespace

std::vector<uint32_t> format_cnp_tnp_variables(Dense const* max_value, Dense const* max_value_shift,
                                               Dense const* activation_shift, Dense const* activation_scales,
                                               Dense const* output_shift, Dense const* bias_shift, Dense const* bias,
                                               Dense const* output_scales, uint32_t first, uint32_t count) {
  // The element types are checked in this order before any value is read.
  const FilterColumn<uint8_t> scales(output_scales);
  const FilterColumn<int8_t> biases(bias);
  const FilterColumn<uint8_t> bias_shifts(bias_shift);
  const FilterColumn<uint8_t> clip_shifts(max_value_shift);
  const FilterColumn<uint8_t> clip_values(max_value);
  const FilterColumn<int8_t> output_shifts(output_shift);
  const FilterColumn<int8_t> activation_shifts(activation_shift);
  const FilterColumn<uint8_t> activation_scale_values(activation_scales);

  // Both words start at 0, so an absent variable leaves its fields 0.
  std::vector<uint32_t> words(2 * size_t{count}, 0u);
  for (uint32_t n = 0; n < count; ++n) {
    const size_t i = size_t{first} + n;
    uint32_t* w0 = &words[2 * n];
    uint32_t* w1 = &words[2 * n + 1];
    if (scales) set_field(w0, VAR0_OUTPUT_SCALE, scales[i]);
    if (biases) set_field(w0, VAR0_BIAS, static_cast<uint8_t>(biases[i]));
    if (bias_shifts) set_field(w0, VAR0_BIAS_SHIFT, bias_shifts[i]);
    if (output_shifts) set_field(w0, VAR0_OUTPUT_SHIFT, signed_field_value(output_shifts[i], kOutputShiftBits));
    if (clip_shifts) set_field(w0, VAR0_CLIP_SHIFT, clip_shifts[i]);
    if (activation_shifts) {
      // 6-bit two's complement split over both words: -3 becomes 61 (0b111101); its low 5 bits,
      // 29, go to word 0 and its top bit, 1, to bit 0 of word 1.
      const uint32_t shift = signed_field_value(activation_shifts[i], kActivationShiftBits);
      set_field(w0, VAR0_ACT_SHIFT_LOW, shift & field_mask(VAR0_ACT_SHIFT_LOW.width));
      set_field(w1, VAR1_ACT_SHIFT_SIGN, shift >> VAR0_ACT_SHIFT_LOW.width);
    }
    if (activation_scale_values) set_field(w1, VAR1_ACT_SCALE, activation_scale_values[i]);
    if (clip_values) set_field(w1, VAR1_CLIP_VALUE, clip_values[i]);
  }
  return words;
}

// One 24-bit word per started 8 shifts: 20 shifts need 3 words.
uint32_t cnp_tnp_input_shift_24b_size(Dense const& input_shift) { return saturate32(ceil_div(input_shift.size(), 8)); }

std::vector<uint32_t> format_input_shift(Dense const& input_shift, uint32_t first, uint32_t count) {
  return shift_bytes(input_shift, first, count == 0 ? input_shift.size() : count);
}

std::vector<uint32_t> format_input_shift(Dense const& input_shift) { return format_input_shift(input_shift, 0, 0); }

std::vector<uint32_t> format_merge_layer_shift(std::shared_ptr<Dense const> const& a_shift,
                                               std::shared_ptr<Dense const> const& b_shift,
                                               std::shared_ptr<Dense const> const& output_shift, uint32_t first,
                                               uint32_t count) {
  Dense const& a_tensor = present(a_shift.get(), "a_shift");
  Dense const& b_tensor = present(b_shift.get(), "b_shift");
  Dense const& o_tensor = present(output_shift.get(), "output_shift");
  std::vector<uint32_t> words(saturate32(ceil_div(count, 4)), 0u);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t c = first + n;
    // at() reads each element with the tensor's own type and range checks.
    const int a = a_tensor.at<uint8_t>({c});
    const int b = b_tensor.at<uint8_t>({c});
    const int o = o_tensor.at<int8_t>({c});
    // max(a, b) + output shift in 3-bit two's complement: a 5, b 2, output -4 give 1.
    const uint32_t m = signed_field_value(std::max(a, b) + o, kMergeOutputShiftBits);
    // A larger difference would spill into the output shift (the Add rules never let
    // one through).
    const auto difference = static_cast<uint32_t>(std::abs(a - b));
    check_field_value(difference, kMergeShiftGapBits);
    // Continuing the example: difference 3, a > b, so the byte is 0x13; a 2, b 5, output -6 give 3
    // | 7 << 4 | 0x80 = 0xF3. Equal shifts set bit 7.
    put_byte(words, n, static_cast<uint8_t>(difference | m << kMergeShiftGapBits | (a <= b ? 0x80u : 0u)));
  }
  return words;
}

std::vector<uint32_t> format_lut_values_for_cnp(Dense const* lut_values) {
  Dense const& lut = present(lut_values, "lut_values");
  // Halving the size accepts 2048 or 2049 entries; any other count throws.
  if (lut.size() / 2 != kLutEntries / 2) throw std::runtime_error(kWrongLutSize);
  std::vector<uint32_t> words(kLutEntries / 2, 0u);
  for (size_t k = 0; k < words.size(); ++k) {
    const uint32_t even = signed_field_value(lut.at_index<int32_t>(2 * k), kLutEntryBits);
    const uint32_t odd = signed_field_value(lut.at_index<int32_t>(2 * k + 1), kLutEntryBits);
    // Even entry in bits 0-15, odd entry in bits 16-31, each in its low 14 bits: -1 is stored as
    // 0x3FFF.
    words[k] = even | odd << 16;
  }
  return words;
}

std::vector<uint32_t> format_lut_values_for_hrc(Dense const* lut_values) {
  Dense const& lut = present(lut_values, "lut_values");
  // The HRC takes exactly 2048 entries, one per word.
  if (lut.size() != kLutEntries) throw std::runtime_error(kWrongLutSize);
  std::vector<uint32_t> words(kLutEntries, 0u);
  for (size_t k = 0; k < words.size(); ++k) words[k] = signed_field_value(lut.at_index<int32_t>(k), kLutEntryBits);
  return words;
}

}  // namespace velmo::v2
