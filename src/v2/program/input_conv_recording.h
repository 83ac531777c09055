#pragma once
// Recording of an InputConv2D layer on the HRC of a second-generation mesh. The HRC has
// no NP register image: a five-word register block at byte offset 8 of the
// configuration registers of component {0, 0, 0, 0}, and SRAM areas (three weight
// banks, the lookup table, the activation variables), each written after a select word
// at offset 32 that names the area.
//
// HRC register block (besides the named HRC_ fields):
//   word 0: {0} start (initially 1)  {6-4} kernel code  {9-8} output width code
//           {10} ReLU  {11} LUT  {12} one input channel  {13} valid padding  {15} LUT
//           {20}, {21} valid padding  {27-24}, {31-28} pool size
//   word 3: {1-0} leading x  {5-4} trailing x  {9-8} leading y  {13-12} trailing y padding
//   word 4: {24-16} filters - 1

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/host_hooks.h>
#include <velmo/layer.h>
#include <velmo/register_field.h>
#include <velmo/shape.h>
#include <velmo/shared_rules.h>
#include <velmo/tensor.h>

#include "v2/program/bounded_fields.h"

namespace velmo::program {
struct Record;
}

// The recorder itself, record_program_input_conv2d_layer, is declared with the other
// recorders in recorders.h.
namespace velmo::v2 {

// The HRC reads one channel (word 0 {12} set) or three: no other count has a code.
inline bool hrc_takes_channels(uint32_t channels) { return channels == 1 || channels == 3; }

// The HRC pools by maximum or not at all: its pooling enable bits have no code for any
// other pool type.
inline bool hrc_takes_pool_type(int pool_type) { return pool_type == 0 || pool_type == 1; }

// Pool size and pool stride each fill fields of one width (word 0 {27-24}, {31-28};
// word 1); a value of 0 or below is written as 0.
constexpr int kHrcMaxPoolField = static_cast<int>(field_max(Field::HrcPoolSizeLow));
static_assert(field_max(Field::HrcPoolSizeHigh) == field_max(Field::HrcPoolSizeLow) &&
                  field_max(Field::HrcPoolStrideHor) == field_max(Field::HrcPoolSizeLow) &&
                  field_max(Field::HrcPoolStrideVer) == field_max(Field::HrcPoolSizeLow),
              "one limit for every pool field");
inline bool hrc_takes_pool_window(int pool_size, int pool_stride) {
  return pool_size <= kHrcMaxPoolField && pool_stride <= kHrcMaxPoolField;
}

// Word 4 holds the filter count less one: 1 to 512 filters.
inline constexpr int kHrcMaxFilters = static_cast<int>(field_max(Field::HrcFiltersMinusOne)) + 1;

// The largest kernel (7): its stride and its Same padding (3 on a side) fit their fields.
inline constexpr int kHrcMaxKernel = 7;
static_assert(kHrcMaxKernel <= field_max(Field::HrcKernelStrideHor) &&
                  kHrcMaxKernel <= field_max(Field::HrcKernelStrideVer),
              "every stride up to the kernel fits");
static_assert(kHrcMaxKernel / 2 <= field_max(Field::HrcPadLeadX) && kHrcMaxKernel / 2 <= field_max(Field::HrcPadTrailX) &&
                  kHrcMaxKernel / 2 <= field_max(Field::HrcPadLeadY) &&
                  kHrcMaxKernel / 2 <= field_max(Field::HrcPadTrailY),
              "Same padding of every kernel fits");

// The kernel stride is written as it is into unsigned fields; the layer computes a stride
// of 0 as 1, which the fields would not hold: the stride is at least 1.
inline constexpr int kHrcMinKernelStride = 1;
inline bool hrc_takes_kernel_stride(int stride) { return stride >= kHrcMinKernelStride; }

// Fills the five-word block `regs` (initially {1, 0, 0, 0, 0}).
VELMO_EXPORT void format_hrc_registers(std::vector<uint32_t>* regs, uint32_t kernel_size, uint8_t output_bits,
                                       int activation, Shape const& input_shape, int padding, int pool_type,
                                       int pool_size, int pool_stride, int kernel_stride, Dense const& padding_value,
                                       ConvCalculatedParams const& conv_padding, uint32_t filters);

// One SRAM area: the select word (the value 1 in `select`) at offset 32, then `data` to
// the HRC's SRAM. Nothing for empty data. Takes the words: a weight bank is released as
// soon as the record holds it.
VELMO_EXPORT void write_hrc_sram(program::Record& record, RegDetail const& select, std::vector<uint32_t> data);

// 32-bit words of the layer's weight banks and activation variables (XL-rounded), what
// the HRC's SRAM holds apart from a lookup table.
VELMO_EXPORT uint32_t get_hrc_sram_size(Layer const& layer);

}  // namespace velmo::v2
