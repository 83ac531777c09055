#pragma once
// Each kind of layer the host computes: what its setup reads from the layer's parameters
// and variables, and its run on one sample.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmo/layer.h>
#include <velmo/tensor.h>

#include "host_dense_sums.h"
#include "host_kernels.h"
#include "host_output_stages.h"
#include "host_variables.h"
#include "saturating.h"

namespace velmo::host_forward {

// Everything a layer's computation reads from its parameters and variables, read before
// it sees a sample, once per run (Reading::Values). The layer's check reads the same in
// the same order with Reading::Check, copying no value, so that whatever of these would
// refuse a run refuses the map first.
struct Setup {
  TensorType out_type = TensorType::int32;           // layers computing on integers
  ConvKernel kernel;                                  // convolutions
  uint32_t units = 0;                                 // dense layers; separable: its filters
  DenseWeights dense;                                 // dense layers
  InputShifts dense_shifts;                           // Dense1D
  std::vector<int64_t> input_shift;                   // Conv2D, DepthwiseConv2D
  std::vector<int64_t> mix;                           // separable pointwise weights, [f * C + c]
  sat::wide mix_magnitude = 0;                        // the largest magnitude in `mix`
  std::shared_ptr<const OutputStage> stage;           // convolutions and dense layers
  std::vector<int64_t> a_shift, b_shift, out_shift;   // Add
  int64_t low = 0, high = 0;                          // Add's output range
  std::vector<double> scales;                         // Dequantizer
};

// What the layer's computation reads, as `reading` says (the check's Reading::Check
// reads the same in the same order); throws what reading it meets.
Setup setup_of(Layer const& layer, Reading reading);

// The layer on one sample: the outputs of its inbound layers, in their order.
std::shared_ptr<const Dense> run_layer(Layer const& layer, Setup const& s,
                                       std::vector<std::shared_ptr<const Dense>> const& in);

// The sums a dense layer holds at a time over a batch: as many samples' as make at most
// this many values (one at least), taken through the output stage and stored together.
constexpr size_t kDenseGroupValues = 4096;

// Whether run_batch takes the layer: an input layer or a dense layer, whose sample costs
// little more than the bookkeeping of a tensor of its own.
bool runs_batches(Layer const& layer);

// The layer on a batch: its one input as (n, sample...), the n outputs as one
// (n, output...) tensor, each sample's as run_layer computes it and with its refusals.
std::shared_ptr<const Dense> run_batch(Layer const& layer, Setup const& s, std::shared_ptr<const Dense> const& batch);

}  // namespace velmo::host_forward
