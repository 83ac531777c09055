#pragma once
// The second-generation layers the told-layer tests map on a simulated bench_v2 chip,
// one row a format: every weight layout, the output stages and input shifts of every
// kind (plain and lookup-table activations), and the splits over NPs; each row's model
// with weights and variables that differ from one element to the next.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmo/model.h>

#include "support/sim_chip.h"

namespace velmo::test {

struct ToldRow {
  std::string name;
  std::function<std::unique_ptr<Model>()> build;  // its layer under test is "layer"
  uint32_t max_width = 0;    // CNP width cap, to split a layer over NPs (0: the chip's)
  uint32_t max_filters = 0;  // CNP filter cap (0: the chip's)
  size_t min_nps = 1;        // NPs "layer" must be split over
};

std::vector<ToldRow> told_rows();
ToldRow const& told_row(std::vector<ToldRow> const& rows, std::string const& name);

// Weights that differ from one storage position to the next, inside the width the
// layer's weights take, and the same for the output-stage variables and input shifts
// inside the ranges the rules allow (a 3-bit shift differing 8 and 16 channels on too).
void pattern_variables(Layer& layer);
// The row's model, patterned, mapped with hw_only (a refusal throws).
std::unique_ptr<Model> mapped(SimChip const& chip, ToldRow const& row);

// One text a line, for a failure message.
std::string joined(std::vector<std::string> const& texts);

}  // namespace velmo::test
