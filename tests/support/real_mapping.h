#pragma once
// Test helper: maps a layer list with a device's own rules, recorders and mesh mapper
// (as the runtime library's map call does) into one sequence, and decodes its program.

#include <memory>
#include <vector>

#include <velmo/device.h>
#include <velmo/layer.h>
#include <velmo/sequence.h>

#include "support/program_decode.h"

namespace velmo::test {

struct MappedSequence {
  std::shared_ptr<Device> device;  // outlives the sequence that uses it
  // Keeps the layers' mappings alive: a pass clears them when it is destroyed.
  std::vector<std::shared_ptr<Sequence>> sequences;
  testing::DecodedProgram program;
};

// std::runtime_error with the mapping message unless the list maps into one sequence.
MappedSequence map_one_sequence(std::shared_ptr<Device> const& device, std::vector<std::shared_ptr<Layer>> layers);

}  // namespace velmo::test
