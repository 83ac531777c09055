#pragma once
// Places the layers of one sequence on the components of a device's mesh. For every
// component type it keeps the mesh's components of that type, in preference order, with
// two flags each; for one layer at a time it works out the components the layer needs
// (NP shares from the split planner, one fully connected NP, skip-DMA stores and loads),
// lets the user's map constraints choose among the free ones, and marks them taken.
// When the free components run out it releases every allocation and tells its caller
// that the layer opens a new pass.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <velmo/backend_interfaces.h>
#include <velmo/hw.h>
#include <velmo/layer_types.h>
#include <velmo/map_constraints.h>
#include <velmo/mapping_status.h>

namespace velmo {

class Layer;

struct ComponentStatus {
  hw::Ident ident;  // for skip-DMA channels, the engine with the channel in `channel`
  bool reserved = false;   // withheld from the layer being mapped
  bool allocated = false;  // taken by a layer of the current pass
};

class MeshMapper {
 public:
  // Priority flags of an NP: shares a node with an FNP3-capable NP, is FNP3-capable,
  // is FNP2-capable. NPs with fewer flags are preferred for convolutions.
  using PriorityFlags = std::map<hw::Ident, uint8_t>;
  enum : uint8_t { kNodeHasFnp3 = 1, kIsFnp3 = 2, kIsFnp2 = 4 };

  // Keeps both references; they must outlive the mapper.
  MeshMapper(CompatibilityChecker const& checker, MapConstraints const& constraints);

  // Rebuilds every list from the device's mesh, with no reservation and no allocation.
  void reset();
  // Marks reserved exactly the statuses whose identifier is listed.
  void reserve_nps(std::vector<hw::Ident> const& reserved);
  // Type 0: the identifier in every list; another type: in that type's list only.
  void allocate_np(hw::Ident ident, hw::Type type);
  // Clears every allocation; reservations stay.
  void deallocate_nps();
  // Unreserved components of the type, free or not.
  uint32_t max_nps(hw::Type type) const;
  // Components of the type neither reserved nor allocated, in preference order.
  std::vector<hw::Ident> available_nps(hw::Type type) const;
  // How many of them there are, without listing them.
  uint32_t available_count(hw::Type type) const;
  // Whether the mesh has no component of the type at all, reserved or not.
  bool has_no_component(hw::Type type) const;
  // FNP3 or FNP2 for a fully connected layer, free ones first; 0 when the mesh has none.
  hw::Type get_compatible_fnp_type(Layer const& layer) const;

  // Works out and allocates the components of one layer. `reserved` is withheld from it,
  // `layers` is the caller's layer list; *new_pass tells whether the layer starts a new
  // pass. A refusal is the split planner's fixed text, one of the mapper's own naming no
  // layer, one naming the layer as names_mapped_layer tells, or NoSkipDmaEngineError
  // naming the merge the layer serves.
  std::tuple<std::vector<hw::Component>, MappingStatus> map_layer(std::shared_ptr<Layer> const& layer,
                                                                  std::vector<hw::Ident> const& reserved,
                                                                  bool dual_buffer_only, bool* new_pass,
                                                                  std::vector<std::shared_ptr<Layer>> const& layers);

  // The sort order of reset: lower flags first, then identifier order.
  static bool np_priority_less(PriorityFlags const& flags, hw::Ident const& a, hw::Ident const& b);

  std::map<hw::Type, std::vector<ComponentStatus>> nps;
  CompatibilityChecker const& checker;
  MapConstraints const& constraints;
};

// The layer types the mesh mapper places through the split planner (the convolution
// kinds): each takes at least one component of every type get_required_hw_types names.
bool is_split_layer_type(LayerType type);

// The component types a CNP or TNP-B layer needs: its NP type, then SKIP_DMA_STORE and
// SKIP_DMA_LOAD when it stores or loads through a skip DMA.
std::vector<hw::Type> get_required_hw_types(std::shared_ptr<Layer> const& layer,
                                            std::vector<std::shared_ptr<Layer>> const& layers);

// "<name> : not enough NPs available. <needed> are needed but only <available> are
// available."
MappingStatus NotEnoughNpsError(std::string const& layer_name, uint64_t needed, uint64_t available);

// A merge layer on a device whose mesh has no skip-DMA engine: the layers that would
// store its inputs or load its output cannot be placed, and the refusal names the merge
// rather than the layer being placed. "Error when mapping layer '<merge>': " in front.
constexpr const char* kNoSkipDmaEngine = "The device has no skip-DMA engine for this merge layer.";
MappingStatus NoSkipDmaEngineError(Layer const& merge);

// Whether a refusal of map_layer names the layer `layer_name`: "<name> : " in front
// (NotEnoughNpsError, a select_nps answer naming no component of the mesh) or
// "MeshMapper cannot map layer <name>.". The split planner's texts and the mapper's
// other ones name no layer.
bool names_mapped_layer(MappingStatus const& status, std::string const& layer_name);

}  // namespace velmo
