#pragma once
// The rule on a sequence's output size word, shared by every IP generation: an output
// that is not a 1 x 1 vector is declared as its rows x channels in a field of the
// mesh configuration, and a larger output would only fail when programmed.

#include <cstdint>
#include <string>

#include <velmo/layer.h>
#include <velmo/mapping_status.h>
#include <velmo/register_field.h>

namespace velmo {

// A 1 x 1 output (a vector) needs no size.
inline bool output_needs_size(Shape const& output) { return output[0] != 1 || output[1] != 1; }
inline uint64_t output_rows_channels(Shape const& output) { return uint64_t{output[1]} * output[2]; }

// Refuses `last` when `output` needs a size that `field` cannot hold: "The maximum
// output height x channels is <max> (got <rows x channels>)".
inline MappingStatus check_output_rows_channels(Layer const& last, Shape const& output, RegDetail const& field) {
  if (!output_needs_size(output)) return MappingSuccess();
  const uint64_t rows_channels = output_rows_channels(output);
  const uint32_t max_rows_channels = field_mask(field.width);
  if (rows_channels <= max_rows_channels) return MappingSuccess();
  return LayerMappingError(last, "The maximum output height x channels is " + std::to_string(max_rows_channels) +
                                     " (got " + std::to_string(rows_channels) + ")");
}

}  // namespace velmo
