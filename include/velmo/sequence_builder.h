#pragma once
// Collects the passes of one hardware sequence while mapping cuts them, then records
// and serializes them into the sequence's program bytes and makes the sequence. It owns
// the order in which every piece of a program is written and the descriptor budget of a
// sequence.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/device.h>
#include <velmo/hardware_constraints.h>
#include <velmo/hardware_pass.h>
#include <velmo/hardware_sequence.h>
#include <velmo/hw.h>
#include <velmo/mapping_status.h>
#include <velmo/sequence.h>

namespace velmo {

class HardwareSequenceBuilder {
 public:
  using LayerList = std::vector<std::shared_ptr<Layer>>;
  using ComponentLists = std::vector<std::vector<hw::Component>>;

  // Keeps references to the constraints and the recorders: they must outlive the builder.
  HardwareSequenceBuilder(std::shared_ptr<Device> device, HardwareConstraints const& constraints,
                          IoRecorder const& io_recorder, LayerRecorder const& layer_recorder);

  HardwareSequenceBuilder(HardwareSequenceBuilder const&) = delete;
  HardwareSequenceBuilder& operator=(HardwareSequenceBuilder const&) = delete;

  // Appends one pass; components[i] belongs to pass_layers[i], all_layers is the whole
  // list being mapped. A pass never ends on a merge layer: one found last is held back
  // and opens the next pass (a merge layer held back by the last call belongs to no pass
  // of the sequence). A call that is left with no layer once the merge layer is held
  // back adds no pass.
  void add_layers(LayerList pass_layers, LayerList const& all_layers, ComponentLists components);

  // Whether the passes added so far and `more` passes after them cannot fit the
  // descriptor table, whatever those passes hold: build_sequence would then refuse the
  // sequence. Judged from the layer recorder's lower bounds (min_pass_descriptors), so a
  // false answer promises nothing.
  bool over_descriptor_budget_with_more_passes(size_t more) const;

  // The pass at `index`, or empty when there is none there.
  std::shared_ptr<HardwarePass> hardware_pass(size_t index) const;
  std::shared_ptr<HardwarePass> first_pass() const { return hardware_pass(0); }
  std::shared_ptr<HardwarePass> last_pass() const;

  // Empties layers, passes (which clears their layers' mappings) and program; a held-back
  // merge layer stays.
  void clear();

  // Records and serializes the passes and makes the sequence. Over the descriptor budget
  // it clears itself and returns code 1 "the maximum number of descriptors is more than
  // allowed" with no sequence. Without any pass (nothing added, or only a merge layer,
  // held back) there is nothing to record: code 1 "The sequence has no layer to program"
  // and no sequence; map_next_sequence never builds such a run. The builder is empty
  // afterwards either way.
  std::pair<MappingStatus, std::shared_ptr<HardwareSequence>> build_sequence();

  std::shared_ptr<Device> device;
  HardwareConstraints const& constraints;
  IoRecorder const& io_recorder;
  LayerRecorder const& layer_recorder;
  LayerList layers;
  std::vector<std::shared_ptr<Sequence::Pass>> passes;
  std::vector<uint8_t> program;
  std::optional<std::pair<std::shared_ptr<Layer>, std::vector<hw::Component>>> pending;

 private:
  // The largest lower bound on a pass's descriptors among the passes add_layers added.
  uint64_t largest_pass_floor_ = 0;
};

// The refusal of a sequence whose descriptors do not fit the hardware's table.
inline constexpr const char* kDescriptorBudgetExceeded = "the maximum number of descriptors is more than allowed";

// Whether one sequence holding all of `layers` once they are mapped is certain to exceed
// the descriptor table, however it is cut into passes (judged from the recorder's
// min_pass_descriptors): build_sequence would refuse it. False promises nothing.
bool over_descriptor_budget_as_one_sequence(std::vector<std::shared_ptr<Layer>> const& layers,
                                            LayerRecorder const& layer_recorder);

// In a sequence of several passes every NP runs single-buffered, except an NP that hands
// one pass over to itself (the last mappable layer of a pass and the first mappable layer
// of the next one both run on it), which keeps dual buffering on both sides. A single
// pass keeps the modes the mesh mapper chose.
void set_multi_pass_buffer_modes(std::vector<std::shared_ptr<Sequence::Pass>> const& passes);

// The mesh columns the pass's first mappable layer runs on: the smallest in the low
// byte, the largest in the high byte. For a first layer on the HRC the columns of its
// first outbound layer are taken, or 0 when the HRC layer is alone in the pass.
// A first layer without any component (a Dequantizer, say) has no range: the result is
// kNoEpgTrackRange, low byte 255 above high byte 0, which leaves the smallest-first,
// largest-last fold over a sequence's passes unchanged.
inline constexpr uint16_t kNoEpgTrackRange = 0x00ff;
uint16_t pass_epg_track_range(Sequence::Pass const& pass);

// Bytes that pad a row of `count` values of `bits` bits to a multiple of 4 bytes
// (32-bit arithmetic); std::runtime_error "Error when formatting the FNP inputs, the
// padding is undefined." when rounding up wraps.
uint32_t fnp_input_padding(uint32_t count, uint8_t bits);

// Whether the layer writes its output in the padded format for the next mappable layer
// of the pass (a TNP-B, or an FNP whose padded rows fit its input memory).
bool is_padded_output(std::shared_ptr<Layer> const& layer, std::vector<std::shared_ptr<Layer>> const& pass_layers);

}  // namespace velmo
