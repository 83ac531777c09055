#pragma once
// Programs of first-generation InputConvolutional layers, which run on the HRC. The HRC
// is programmed through the device's configuration register block (component {0, 0, 0,
// 0}): its eight register words at byte offset 8, then each SRAM load as a select word
// at offset 32 (one HRC_SRAM_SELECT_* bit) followed by the data at HrcSram offset 40,
// then register word 0 again with bit 0 clear and the writes 1 and 0 at offset 0.
//
// HRC register words:
//   word 0: {0} 1  {5-4} kernel (3: 0, 5: 1, 7: 2)  {9-8} act bits >> 1  {12} not 3 channels
//           {13} Valid padding  {16} 2-row max pooling  {17} 2-column max pooling
//           {20} {21} Valid padding
//   word 1: {2-0} stride_y  {6-4} stride_x
//   word 2: {7-0} {15-8} {23-16} padding value
//   word 3: {2-0} lead x  {6-4} trail x  {10-8} lead y  {14-12} trail y padding
//   word 4: {24-16} filters - 1

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/layer.h>
#include <velmo/program_record.h>
#include <velmo/register_field.h>
#include <velmo/tensor.h>

#include "v1/bounded_fields.h"

namespace velmo::v1 {

// The limits of the fields below, which the HRC rules hold a layer to.
//   thresholds: 24-bit two's complement; activation steps: 24-bit unsigned sixteenths;
//   padding value: 8 bits, unsigned.
inline constexpr uint32_t kHrcThresholdBits = field_of(Field::HrcThreshold).width;
inline constexpr uint32_t kHrcActStepBits = field_of(Field::HrcActStep).width;
inline constexpr uint32_t kHrcPaddingValueBits = field_of(Field::HrcPaddingValue).width;

std::unique_ptr<program::Record> record_program_hrc_layer(Device const& device, Layer const& layer);

std::vector<uint32_t> format_hrc_registers(LayerParams const* params, ConvCalculatedParams const* conv);

// Two words per neuron (one per threshold element): {23-0} threshold (24-bit two's
// complement), then {23-0} the activation step in sixteenths. A threshold outside its
// field panics ("<value> cannot fit in a 24 bits signed integer"); a step outside its
// field throws std::logic_error.
std::vector<uint32_t> format_hrc_thresholds(Dense const& thresholds, Dense const& act_steps);

// Loads `data` into the HRC SRAM that `select` names; nothing for empty data. Takes the
// words: a weight bank is released as soon as the record holds it.
void write_hrc_sram(program::Record& record, RegDetail const& select, std::vector<uint32_t> data);

// HRC SRAM words the layer's weight banks and threshold block take (rounded up to 16
// when their DMA block takes the XL form).
uint32_t get_hrc_sram_size(Layer const& layer);

}  // namespace velmo::v1
