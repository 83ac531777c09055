#pragma once
// The hardware implementation of the runtime library's backend: maps a model's layer
// list onto a device as hardware sequences. It first tries the whole list as one
// sequence of several passes, otherwise it maps one single-pass sequence after another
// from the front of the list.

#include <memory>
#include <vector>

#include <velmo/hardware_constraints.h>
#include <velmo/ip_version_backend.h>
#include <velmo/map_constraints.h>
#include <velmo/mapping_status.h>
#include <velmo/sequence.h>

namespace velmo {

class HardwareBackend : public Backend {
 public:
  // Maps *layers onto the device of `constraints`: the mapped layers are removed from the
  // front of *layers and one hardware sequence per sequence is appended to *sequences.
  // Returns the last status. std::runtime_error "Map constraints must be specified" for
  // empty constraints.
  MappingStatus map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                    std::shared_ptr<MapConstraints> constraints) override;
  BackendType type() const override { return BackendType::Hardware; }
};

// What map does once it has the generation objects of the device: the whole-list
// attempt (never on a Halvo_v2 device), then sequence by sequence. An empty list maps
// to nothing, successfully. A library exception (std::logic_error or
// std::runtime_error) that one layer's rule or mapping step throws names that layer
// (naming_layer; a rule on a run of layers that throws is the run's last layer's). When
// an attempt throws while a layer left in *layers is refused by its own rules, the
// answer is that refusal, of the first such layer in order, as the status: the cause
// to mend rather than what the attempt ran into after it.
MappingStatus map_layers(IpVersionSpecificHardwareBackend const& backend,
                         std::shared_ptr<MapConstraints> const& constraints,
                         std::vector<std::shared_ptr<Layer>>* layers,
                         std::vector<std::shared_ptr<Sequence>>* sequences);

// Maps one sequence from the front of *layers: the whole list as passes (`whole`) or
// one pass up to the first point where it cannot go on. On success it has appended
// exactly one sequence and erased its layers from the front of *layers. A merge layer
// that ends the sequence stays in *layers for the next one; a run that holds nothing but
// such a merge layer is no sequence (the failure that ended the run, or "<first> ->
// <last>: could not find a compatible sequence"), so that the builder is never asked
// to build a sequence without a pass. One piece at a time, when every layer was placed,
// no run from the first layer holds and the rules on that layer's own run refuse it by
// name, that refusal is the answer, naming the layer that could not be placed (a CNP
// layer with max pooling that nothing after it may follow, say), rather than what a
// longer run ran into; a layer's own rules, the mapper or a new pass that stopped the
// scan first keep their answer. `hardware_constraints` is `backend.constraints`.
MappingStatus map_next_sequence(HardwareConstraints const& hardware_constraints,
                                std::shared_ptr<MapConstraints> const& constraints,
                                IpVersionSpecificHardwareBackend const& backend,
                                std::vector<std::shared_ptr<Layer>>* layers,
                                std::vector<std::shared_ptr<Sequence>>* sequences, bool whole);

namespace rt {
// The backend the runtime library maps models with.
std::unique_ptr<Backend> make_hardware_backend();
}  // namespace rt

}  // namespace velmo
